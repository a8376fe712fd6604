// The run's shared state, defined once (RunState.h).

#include "RunState.h"

int own_fd = -1;
// The packed file's path, for messages about its contents.
char own_path[PATH_CAPACITY];
uint64_t own_size;
uint64_t own_position;

char temp_dir[PATH_CAPACITY];
int temp_fd = -1;
char extract_name[64];
char extract_dir[PATH_CAPACITY];
bool extract_dir_created;
int extract_fd = -1;

char entry_path[ENTRY_PATH_CAPACITY];
// The program: the first entry, relative to extract_fd (what is started),
// and in full (what messages name).
char launch_entry[ENTRY_PATH_CAPACITY];
char launch_path[PATH_CAPACITY + ENTRY_PATH_CAPACITY];
// The unpacked folder's full path, for the program (DIRECTORY_VARIABLE and
// {dir}) and a script's start.
char directory_path[PATH_CAPACITY];
// The open entry's size so far, and whether each complete one goes into a
// cache entry's manifest.
uint64_t entry_size;
bool recording_cache;

// The caller's umask, for the child (takeFileModes).
mode_t caller_umask;

// The signals that end the run, handled by the launcher while it runs:
// blocked on every thread and taken with rt_sigtimedwait (takeSignal), so
// that no handler runs in the middle of a step. One that the launcher's
// parent set to be ignored stays ignored and is not among them, for the
// launcher and, through exec, for the child.
sigset_t run_signals;
sigset_t original_mask;
