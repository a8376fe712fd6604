// What the POSIX half needs of its system beyond POSIX: each call here is
// one that POSIX does not have, or has only in a form too weak for the
// launcher (a program started by its path, a process table it cannot
// read). One file per system defines them all: PlatformLinux.cpp for
// Linux; another system adds its own file of the same functions and
// selects it in posix_src/CMakeLists.txt, and the rest of the folder stays
// as it is.
#ifndef ONEFILE_POSIX_PLATFORM_H
#define ONEFILE_POSIX_PLATFORM_H

#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>

// ---------------------------------------------------------------------------
// Own file
// ---------------------------------------------------------------------------

// Opens the running image itself, read-only and close-on-exec: the very
// file that was started, even if the name it was started by has been
// replaced since. Its name, for messages, goes to path (capacity bytes,
// always terminated; a name of the system's when the real one is not
// known). Returns the descriptor, or -1 with errno set.
int openOwnImage(char *path, size_t capacity);

// ---------------------------------------------------------------------------
// Temporary and extraction directories
// ---------------------------------------------------------------------------

// The variable's value, or NULL when the launcher runs set-user-ID or
// set-group-ID: such a launcher must not take its directories from the
// caller, who chose and controls them.
const char *trustedVariable(const char *name);

// Opens the directory at path (relative to at, which may be AT_FDCWD) for
// use as the parent of what the launcher creates or looks up, needing only
// search permission there (a temporary directory of mode 1733 may be
// written but not listed); a link as its last part is followed only when
// follow_link is set. Returns the descriptor, or -1 with errno set.
int openSearchableDirectory(int at, const char *path, bool follow_link);

// Renames from to to, both inside dir_fd, only if to does not exist: one
// step, which no other process can come between. Returns 0, or -1 with
// errno set (EEXIST: to exists).
int renameWithoutReplacing(int dir_fd, const char *from, const char *to);

// Fills bits (at most 256 bytes) with random bits; false, with errno set,
// when the system gives none.
bool fillRandomBits(void *bits, size_t size);

// ---------------------------------------------------------------------------
// Program start and signals
// ---------------------------------------------------------------------------

// Replaces the process with the program name inside the directory open as
// directory_fd, named relative to that descriptor rather than by a path.
// Returns only on failure, with errno set.
void executeAt(int directory_fd, const char *name, char **argv, char **envp);

// Whether the file system holding fd forbids running programs from it.
bool mountedNoExec(int fd);

// Called in a new child before its exec: the child is ended (SIGKILL) when
// the thread that started it ends, which for the launcher's main thread is
// the launcher's own end. false when the parent, whose id is parent, has
// ended already, before the request took effect: the child must end then.
bool endWithParent(pid_t parent);

// The system's own signals whose default action ends a process and that a
// process may catch, beyond the ones POSIX names: the index-th, or 0 past
// the last one.
int systemRunSignal(size_t index);

// The signal calls for any signal the kernel has, including those that the
// C library keeps for itself and whose wrappers refuse them (the first
// real-time ones): sigaddset, sigprocmask, sigtimedwait (sigwaitinfo with
// a NULL timeout), whether sig is ignored, and its default action back.
void addSignal(sigset_t *set, int sig);
int maskSignals(int how, const sigset_t *set, sigset_t *old);
int takeSignal(const sigset_t *set, siginfo_t *info, const struct timespec *timeout);
bool signalIgnored(int sig);
void restoreDefaultAction(int sig);
void raiseSignal(int sig);

// The C library's threads start with some of its reserved signals
// unblocked. guardReservedSignals (once the run signals are blocked)
// catches any of them that arrives in such a thread and hands it back to
// the process; startThread creates a thread and blocks them again in its
// creator, holdReservedSignals in the thread itself, first of all. In a
// child before its exec, dropReservedSignalGuard puts back their default
// actions.
void guardReservedSignals(const sigset_t *run_signals);
void holdReservedSignals();
void dropReservedSignalGuard();
int startThread(pthread_t *thread, void *(*function)(void *), void *argument);

// Whether the signal came from the kernel itself (a terminal, a timer)
// rather than from a process.
bool sentByKernel(const siginfo_t *info);

// ---------------------------------------------------------------------------
// Removal
// ---------------------------------------------------------------------------

// What the removal needs to know of a directory entry.
struct EntryIdentity {
    bool directory;
    uint64_t device;
    uint64_t inode;
    // The mount it is on, where the system tells; a mount point shows
    // another mount than its directory, a bind mount of the same file
    // system too, which the device cannot tell.
    bool mount_known;
    uint64_t mount;
    bool mount_root;
};

// Looks at name inside dir_fd, or at dir_fd itself when name is "", never
// through a symlink and never triggering an automount. false with errno
// set when it cannot be looked at.
bool identifyEntry(int dir_fd, const char *name, EntryIdentity *found);

// ---------------------------------------------------------------------------
// Sweep of killed runs
// ---------------------------------------------------------------------------

// The time process pid started, in 100-ns units since 1601 (a FILETIME, as
// a run tree's name counts), rounded down; false when it has ended, or is
// a zombie, which holds nothing.
bool processStartTime(uint32_t pid, uint64_t *start);

// The path of the directory open as fd as the system shows the files that
// processes use (symlinks resolved): length bytes in path, terminated.
// false when it cannot tell, or the path does not fit.
bool pathOfDirectory(int fd, char *path, size_t capacity, size_t *length);

// What a scan of processes does next, asked before each process.
enum ProcessScanTurn {
    SCAN_GO_ON,
    SCAN_ENOUGH,   // everything asked about is found: the scan is complete
    SCAN_CUT_SHORT // out of time, or a stop signal: nothing is proven
};

// Hands every path that a process other than this one uses (its
// executable, current directory, root, open files and mapped files) to
// note, for every process this one may inspect: all of the user's, but one
// that made itself unreadable (a setuid program), and every one for root.
// turn is asked before each process. true when the scan is complete.
bool scanProcessPaths(void (*note)(const char *path), ProcessScanTurn (*turn)());

#endif
