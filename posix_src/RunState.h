// The run's shared state (RunState.cpp defines it) and the steps that the
// step list in OnefileBootstrap.cpp runs, each defined in its room: own file
// (OwnFile), extraction directory (ExtractDirectory), entry files
// (EntryFiles), signals and child (Child), reports and ends (Reports).
#ifndef ONEFILE_POSIX_RUN_STATE_H
#define ONEFILE_POSIX_RUN_STATE_H

#include "Constants.h"
#include "EntryWriter.h"
#include "EntryPath.h"
#include "PayloadReader.h"
#include "RunTreeName.h"

#include <signal.h>
#include <stdint.h>
#include <sys/types.h>

// The Windows launcher's template "%TEMP%\onefile_%PID%_%TIME%", with $TMPDIR
// (else /tmp) for the temporary directory. The name is expanded by the
// template's shared rules; it is made inside the temporary directory's
// descriptor, so the directory is not part of it.
//
// The template's names are predictable: someone who knows the pid and the
// clock can create them all first. After EXTRACT_DIR_ATTEMPTS of them, up to
// EXTRACT_DIR_RANDOM_ATTEMPTS names get RANDOM_NAME_BYTES of random bits as
// a suffix: "onefile_<pid>_<time>_<16 lowercase hex digits>". The pid and
// the time stay in the name, so that whatever recognises a launcher's tree
// by them (which launcher made it, and whether it still runs) reads either
// form alike.
#define NAME_TEMPLATE EXTRACT_NAME_TEMPLATE
#define PATH_TEMPLATE "%TMPDIR%/" NAME_TEMPLATE
#define EXTRACT_DIR_RANDOM_ATTEMPTS 16
#define RANDOM_NAME_BYTES (RUN_TREE_SUFFIX_DIGITS / 2)
#define PATH_CAPACITY 4096
// Bytes of one fixed argument or one "NAME=VALUE" once {dir} is expanded;
// far below the kernel's own limit for one string (32 pages).
#define OPTION_TEXT_LIMIT 16384
// The longest TMPDIR taken: with "/" and the longest name it fills
// extract_dir exactly.
#define TEMP_DIR_LIMIT (PATH_CAPACITY - 1 - sizeof(extract_name))

extern int own_fd;
// The packed file's path, for messages about its contents.
extern char own_path[PATH_CAPACITY];
extern uint64_t own_size;
extern uint64_t own_position;

extern char temp_dir[PATH_CAPACITY];
extern int temp_fd;
extern char extract_name[64];
extern char extract_dir[PATH_CAPACITY];
extern bool extract_dir_created;
extern int extract_fd;

extern char entry_path[ENTRY_PATH_CAPACITY];
// The program: the first entry, relative to extract_fd (what is started),
// and in full (what messages name).
extern char launch_entry[ENTRY_PATH_CAPACITY];
extern char launch_path[PATH_CAPACITY + ENTRY_PATH_CAPACITY];
// The unpacked folder's full path, for the program (DIRECTORY_VARIABLE and
// {dir}) and a script's start.
extern char directory_path[PATH_CAPACITY];
// The open entry's size so far, and whether each complete one goes into a
// cache entry's manifest.
extern uint64_t entry_size;
extern bool recording_cache;

// The caller's umask, for the child (takeFileModes).
extern mode_t caller_umask;

// The signals that end the run, handled by the launcher while it runs:
// blocked on every thread and taken with rt_sigtimedwait (takeSignal), so
// that no handler runs in the middle of a step. One that the launcher's
// parent set to be ignored stays ignored and is not among them, for the
// launcher and, through exec, for the child.
extern sigset_t run_signals;
extern sigset_t original_mask;

// Reports: a line with the system's reason for errno, one that names a
// path; the ends (status 1 or 2 after a report; as the signal would end
// the launcher).
void reportSystemError(const char *message);
void reportPathError(const char *action, const char *path);
[[noreturn]] void endRefused(int status);
[[noreturn]] void endBySignal(int sig);
[[noreturn]] void endOnEntryFailure(EntryFailure failure, const char *path, int error);
// Waits for the entry writer unless the caller is it, before an end.
void settleEntryWriter();
// Ends the run here when a stop signal came meanwhile.
void stopOnSignal();

// OwnFile: the started file itself, and the stream region in it.
int openOwnFile();
void locatePayload();

// ExtractDirectory; removeExtractDir is the run's teardown of it.
int openTempDirectory();
int createExtractDirectory();
void removeExtractDir();

// EntryFiles: the program's full path once its entry is written, and the
// links record's links.
void placeLaunchPath();
void createLinks();

// Child: the signals and the file modes the run takes over, the program's
// arguments and environment, its start and the wait for it.
void takeStopRequests();
void takeFileModes();
char **prepareProgramStart(char **argv);
int launchChild(char **program_argv);

#endif
