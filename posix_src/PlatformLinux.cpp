// The POSIX half's system calls for Linux (posix_src/Platform.h):
// /proc for the own image, the process scan and a kernel without statx's
// mount id; execveat, statx, getrandom and O_PATH, each made as the
// system call where Debian 12's musl (1.2.3) has no wrapper.

#include "Platform.h"
#include "Directories.h"
#include "EntryPath.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

// 100-ns units from 1601 to 1970, as a run tree's name counts.
static const uint64_t FILETIME_UNIX_EPOCH = 116444736000000000ULL;

// ---------------------------------------------------------------------------
// Own file
// ---------------------------------------------------------------------------

// The kernel's link to the running image. The name first, so that errno
// is the open's when it fails.
int openOwnImage(char *path, size_t capacity) {
    ssize_t length = readlink("/proc/self/exe", path, capacity - 1);
    if (length <= 0) {
        snprintf(path, capacity, "%s", "/proc/self/exe");
    } else {
        path[length] = 0;
    }
    return open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
}

// ---------------------------------------------------------------------------
// Temporary and extraction directories
// ---------------------------------------------------------------------------

// secure_getenv: NULL under AT_SECURE, in musl as in glibc.
const char *trustedVariable(const char *name) {
    return secure_getenv(name);
}

// O_PATH: only search permission is needed, as for mkdir itself; mkdirat,
// openat, unlinkat, fstat and fstatat all take such a descriptor.
int openSearchableDirectory(int at, const char *path, bool follow_link) {
    return openat(at, path, O_PATH | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
}

// musl has no renameat2 wrapper; RENAME_NOREPLACE from linux/fs.h.
int renameWithoutReplacing(int dir_fd, const char *from, const char *to) {
    return (int)syscall(SYS_renameat2, dir_fd, from, dir_fd, to, 1u);
}

// At most 256 bytes never come back short (getrandom(2)).
bool fillRandomBits(void *bits, size_t size) {
    return getrandom(bits, size, 0) == (ssize_t)size;
}

// ---------------------------------------------------------------------------
// Program start and signals
// ---------------------------------------------------------------------------

// "/proc/self/fd/" and the largest int's digits.
#define PROC_FD_PREFIX "/proc/self/fd/"
static const size_t PROC_FD_PATH_CAPACITY = sizeof(PROC_FD_PREFIX) + 10 + 1 + ENTRY_PATH_CAPACITY;

// execveat (musl has no wrapper). Where the system has none (ENOSYS: Linux
// before 3.19, qemu-user 7.2) or a seccomp filter refuses it (ENOSYS or
// EPERM, as filters commonly answer), execve of
// /proc/self/fd/<directory_fd>/<name> instead, which starts the same file:
// /proc/self/fd/<n> is a link that the kernel resolves to the file open as
// n itself, not by a name (proc_fd_link, "magic" links in path_resolution(7)),
// so a directory renamed and replaced meanwhile is not the one it reaches,
// and name is then looked up inside that directory as execveat looks it up.
// /proc is there: the launcher found its own image through /proc/self/exe.
// A script's interpreter gets that path, the descriptor kept open for it
// as for execveat's /dev/fd/<n>/<name>. EPERM of the kernel's own checks
// comes back from execve just the same. Called in a vfork child: the path
// is built on its stack by hand, without the C library.
void executeAt(int directory_fd, const char *name, char **argv, char **envp) {
    syscall(SYS_execveat, directory_fd, name, argv, envp, 0);
    if ((errno != ENOSYS && errno != EPERM) || directory_fd < 0) {
        return;
    }
    char path[PROC_FD_PATH_CAPACITY];
    size_t length = 0;
    for (const char *c = PROC_FD_PREFIX; *c != 0; ++c) {
        path[length++] = *c;
    }
    char digits[10];
    size_t count = 0;
    for (unsigned value = (unsigned)directory_fd; count == 0 || value != 0; value /= 10) {
        digits[count++] = (char)('0' + value % 10);
    }
    while (count > 0) {
        path[length++] = digits[--count];
    }
    path[length++] = '/';
    for (const char *c = name; *c != 0; ++c) {
        if (length + 1 >= sizeof(path)) {
            errno = ENAMETOOLONG;
            return;
        }
        path[length++] = *c;
    }
    path[length] = 0;
    execve(path, argv, envp);
}

bool mountedNoExec(int fd) {
    struct statvfs file_system;
    return fstatvfs(fd, &file_system) == 0 && (file_system.f_flag & ST_NOEXEC) != 0;
}

// The kernel's real-time signals begin at 32. The C libraries keep the
// first ones for themselves (musl 32 to 34: timers that start threads,
// thread cancellation, and calls made on every thread, such as setxid and
// setrlimit where prlimit is missing; glibc 32 and 33) and start SIGRTMIN
// after them. The launcher uses none of those features (its own calls are
// prlimit, never setrlimit, and no cancellation), so it takes these
// signals as any other real-time one, through the system calls below.
static const int KERNEL_SIGRTMIN = 32;

// PR_SET_PDEATHSIG follows the thread that forked, not the process, and
// is lost across the exec of a set-user-ID or set-group-ID program. A
// parent that died before the prctl has made the child an orphan, whose
// parent is then another process: getppid() tells.
bool endWithParent(pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    return getppid() == parent;
}

int systemRunSignal(size_t index) {
    static const int LINUX_SIGNALS[] = {SIGPOLL, SIGSTKFLT, SIGPWR};
    static const size_t COUNT = sizeof(LINUX_SIGNALS) / sizeof(LINUX_SIGNALS[0]);
    if (index < COUNT) {
        return LINUX_SIGNALS[index];
    }
    size_t real_time = index - COUNT;
    if (real_time <= (size_t)(SIGRTMAX - KERNEL_SIGRTMIN)) {
        return KERNEL_SIGRTMIN + (int)real_time;
    }
    return 0;
}

// The kernel's sigset: bit sig - 1, in 64-bit words of the machine's order,
// the first 8 bytes of the C library's sigset_t (musl and glibc alike).
static const size_t KERNEL_SIGSET_BYTES = 8;

void addSignal(sigset_t *set, int sig) {
    uint64_t bits;
    memcpy(&bits, set, sizeof(bits));
    bits |= (uint64_t)1 << (sig - 1);
    memcpy(set, &bits, sizeof(bits));
}

// glibc's sigprocmask leaves its own signals out of the mask it sets, and
// musl's out of the mask it returns.
int maskSignals(int how, const sigset_t *set, sigset_t *old) {
    return (int)syscall(SYS_rt_sigprocmask, how, set, old, KERNEL_SIGSET_BYTES);
}

int takeSignal(const sigset_t *set, siginfo_t *info, const struct timespec *timeout) {
    return (int)syscall(SYS_rt_sigtimedwait, set, info, timeout, KERNEL_SIGSET_BYTES);
}

// The kernel's struct sigaction, as rt_sigaction(2) reads and writes it.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)(void);
    uint64_t mask;
};

bool signalIgnored(int sig) {
    struct KernelSigaction current;
    return syscall(SYS_rt_sigaction, sig, NULL, &current, KERNEL_SIGSET_BYTES) == 0 && current.handler == SIG_IGN;
}

// The default action needs no restorer: no handler returns.
void restoreDefaultAction(int sig) {
    struct KernelSigaction action = {SIG_DFL, 0, NULL, 0};
    // Cannot fail for a signal that may be caught.
    syscall(SYS_rt_sigaction, sig, &action, NULL, KERNEL_SIGSET_BYTES);
}

// glibc's raise and pthread_kill refuse its own signals.
void raiseSignal(int sig) {
    syscall(SYS_tgkill, (pid_t)getpid(), (pid_t)syscall(SYS_gettid), sig);
}

// The reserved signals among the run signals.
static sigset_t reserved_run_signals;

void holdReservedSignals() {
    maskSignals(SIG_BLOCK, &reserved_run_signals, NULL);
}

// musl unblocks 33 and 34 in the thread that creates the first thread, and
// 33 in every new thread before its function runs; a reserved signal that
// arrives or waits there meanwhile lands here. It stays blocked on this
// thread once the handler returns, and goes back to the process, where the
// thread that takes the run signals finds it (its sender is then the
// launcher itself).
// The C library's first real-time signal, read once: the handler calls no
// function of the library but kill.
static int library_sigrtmin;

static void requeueReservedSignal(int sig, siginfo_t *, void *context) {
    // SIGRTMAX, which carries this handler for a moment below, may be one
    // that the parent ignored and so not blocked: it is dropped.
    if (sig >= library_sigrtmin) {
        return;
    }
    ucontext_t *interrupted = (ucontext_t *)context;
    for (int reserved = KERNEL_SIGRTMIN; reserved < library_sigrtmin; reserved++) {
        addSignal(&interrupted->uc_sigmask, reserved);
    }
    kill(getpid(), sig);
}

// The handler is installed with the C library's own restorer, the code a
// handler returns through, which the kernel needs on x86-64 and which libc
// does not export: taken from what its sigaction makes of an ordinary
// signal (SIGRTMAX, blocked meanwhile by the caller, its action restored).
void guardReservedSignals(const sigset_t *run_signals) {
    library_sigrtmin = SIGRTMIN;
    sigemptyset(&reserved_run_signals);
    for (int reserved = KERNEL_SIGRTMIN; reserved < SIGRTMIN; reserved++) {
        if (sigismember(run_signals, reserved) == 1) {
            addSignal(&reserved_run_signals, reserved);
        }
    }
    struct KernelSigaction saved, made;
    struct sigaction handler;
    memset(&handler, 0, sizeof(handler));
    handler.sa_sigaction = requeueReservedSignal;
    handler.sa_flags = SA_SIGINFO | SA_RESTART;
    sigfillset(&handler.sa_mask);
    if (syscall(SYS_rt_sigaction, SIGRTMAX, NULL, &saved, KERNEL_SIGSET_BYTES) != 0 ||
        sigaction(SIGRTMAX, &handler, NULL) != 0) {
        return;
    }
    bool taken = syscall(SYS_rt_sigaction, SIGRTMAX, NULL, &made, KERNEL_SIGSET_BYTES) == 0;
    syscall(SYS_rt_sigaction, SIGRTMAX, &saved, NULL, KERNEL_SIGSET_BYTES);
    if (!taken) {
        return;
    }
    // Every signal blocked while it runs, the reserved ones included.
    made.mask = ~(uint64_t)0;
    for (int reserved = KERNEL_SIGRTMIN; reserved < SIGRTMIN; reserved++) {
        if (sigismember(&reserved_run_signals, reserved) == 1) {
            syscall(SYS_rt_sigaction, reserved, &made, NULL, KERNEL_SIGSET_BYTES);
        }
    }
}

void dropReservedSignalGuard() {
    for (int reserved = KERNEL_SIGRTMIN; reserved < SIGRTMIN; reserved++) {
        if (sigismember(&reserved_run_signals, reserved) == 1) {
            restoreDefaultAction(reserved);
        }
    }
}

int startThread(pthread_t *thread, void *(*function)(void *), void *argument) {
    int result = pthread_create(thread, NULL, function, argument);
    holdReservedSignals();
    return result;
}

// A terminal's Ctrl-C, SIGQUIT and hang-up, and the interval timers, give
// SI_KERNEL; kill(2) and sigqueue give SI_USER and SI_QUEUE.
bool sentByKernel(const siginfo_t *info) {
    return info->si_code == SI_KERNEL;
}

// ---------------------------------------------------------------------------
// Removal
// ---------------------------------------------------------------------------

// Debian 12's musl (1.2.3) has no statx() wrapper, structure or flags, and
// glibc declares them only with _GNU_SOURCE: the system call is made
// directly, with the kernel's structure and values (include/uapi/linux/
// stat.h) under names of our own. STATX_MNT_ID and STATX_ATTR_MOUNT_ROOT
// came with Linux 5.8; an older kernel leaves them out of the masks it
// returns.
struct KernelStatxTime {
    int64_t seconds;
    uint32_t nanoseconds;
    int32_t reserved;
};

struct KernelStatx {
    uint32_t mask;
    uint32_t block_size;
    uint64_t attributes;
    uint32_t links;
    uint32_t uid;
    uint32_t gid;
    uint16_t mode;
    uint16_t spare0;
    uint64_t inode;
    uint64_t size;
    uint64_t blocks;
    uint64_t attributes_mask;
    KernelStatxTime times[4];
    uint32_t rdev_major;
    uint32_t rdev_minor;
    uint32_t dev_major;
    uint32_t dev_minor;
    uint64_t mount_id;
    uint64_t spare[13];
};
static_assert(sizeof(KernelStatx) == 256, "the kernel's struct statx is 256 bytes");

static const unsigned KERNEL_STATX_TYPE = 0x1;
static const unsigned KERNEL_STATX_INO = 0x100;
static const unsigned KERNEL_STATX_MNT_ID = 0x1000;
static const uint64_t KERNEL_STATX_ATTR_MOUNT_ROOT = 0x2000;

// /proc/self/fdinfo/N's "mnt_id:" (Linux 3.15), the mount id that
// /proc/self/mountinfo lists first, for a kernel whose statx lacks it. Asked
// of a descriptor rather than matched against mountinfo's mount points:
// those are paths, which a tree deeper than PATH_MAX does not have. /proc
// is there: the launcher opens its own file through it.
static bool mountOfDescriptor(int fd, uint64_t *mount) {
    char path[48];
    snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd);
    int info = open(path, O_RDONLY | O_CLOEXEC);
    if (info < 0) {
        return false;
    }
    // A directory's fdinfo is four short lines.
    char text[1024];
    ssize_t got = read(info, text, sizeof(text) - 1);
    close(info); // read-only: nothing to lose
    if (got <= 0) {
        return false;
    }
    text[got] = 0;
    const char *field = strstr(text, "mnt_id:");
    if (field == NULL) {
        return false;
    }
    *mount = strtoull(field + strlen("mnt_id:"), NULL, 10);
    return true;
}

bool identifyEntry(int dir_fd, const char *name, EntryIdentity *found) {
    int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name[0] == 0 ? AT_EMPTY_PATH : 0);
    KernelStatx status;
    if (syscall(SYS_statx, dir_fd, name, flags, KERNEL_STATX_TYPE | KERNEL_STATX_INO | KERNEL_STATX_MNT_ID,
                &status) == 0) {
        found->directory = S_ISDIR(status.mode);
        found->device = ((uint64_t)status.dev_major << 32) | status.dev_minor;
        found->inode = status.inode;
        found->mount_known = (status.mask & KERNEL_STATX_MNT_ID) != 0;
        found->mount = status.mount_id;
        found->mount_root = (status.attributes & status.attributes_mask & KERNEL_STATX_ATTR_MOUNT_ROOT) != 0;
        if (!found->mount_known && found->directory && name[0] == 0) {
            found->mount_known = mountOfDescriptor(dir_fd, &found->mount);
        }
        return true;
    }
    // ENOSYS: Linux before 4.11; EPERM: container seccomp filters of that
    // time, which did not know the call.
    if (errno != ENOSYS && errno != EPERM) {
        return false;
    }
    struct stat old_status;
    if (fstatat(dir_fd, name, &old_status, flags) != 0) {
        return false;
    }
    found->directory = S_ISDIR(old_status.st_mode);
    found->device = ((uint64_t)major(old_status.st_dev) << 32) | minor(old_status.st_dev);
    found->inode = old_status.st_ino;
    found->mount_root = false;
    found->mount_known = found->directory && name[0] == 0 && mountOfDescriptor(dir_fd, &found->mount);
    return true;
}

// ---------------------------------------------------------------------------
// Sweep of killed runs
// ---------------------------------------------------------------------------

// A line of /proc/<pid>/maps, or a link's target: a tree's path and more.
static char scan_text[4096 + 256];
static char maps_buffer[65536];

static uint64_t clockIn100ns(clockid_t clock) {
    struct timespec now;
    clock_gettime(clock, &now);
    return (uint64_t)now.tv_sec * 10000000ULL + (uint64_t)now.tv_nsec / 100;
}

// From the start in clock ticks since boot (field 22 of /proc/<pid>/stat).
// A tick is 10 ms: a process that started within a tick after a tree's
// time may count as older than it, which keeps the tree, never the other
// way round.
bool processStartTime(uint32_t pid, uint64_t *start) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%u/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ssize_t length = read(fd, scan_text, sizeof(scan_text) - 1);
    close(fd); // read-only: nothing to lose
    if (length <= 0) {
        return false;
    }
    scan_text[length] = 0;
    // The command name in parentheses may hold anything, ')' included.
    char *at = strrchr(scan_text, ')');
    if (at == NULL || at[1] != ' ') {
        return false;
    }
    at += 2;
    if (*at == 'Z' || *at == 'X') {
        return false;
    }
    // The state is field 3; the start is 19 fields further.
    for (int field = 3; field < 22; field++) {
        at = strchr(at, ' ');
        if (at == NULL) {
            return false;
        }
        at++;
    }
    long ticks_per_second = sysconf(_SC_CLK_TCK);
    if (ticks_per_second <= 0) {
        ticks_per_second = 100;
    }
    uint64_t ticks = strtoull(at, NULL, 10);
    uint64_t boot = FILETIME_UNIX_EPOCH + clockIn100ns(CLOCK_REALTIME) - clockIn100ns(CLOCK_BOOTTIME);
    *start = boot + ticks * (10000000ULL / (uint64_t)ticks_per_second);
    return true;
}

// The same link that the scan reads of other processes' descriptors.
bool pathOfDirectory(int fd, char *path, size_t capacity, size_t *length) {
    char link[64];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    ssize_t got = readlink(link, path, capacity - 1);
    if (got <= 0 || (size_t)got >= capacity - 1) {
        return false;
    }
    path[got] = 0;
    *length = (size_t)got;
    return true;
}

static void (*note_path)(const char *path);

// false when the link cannot be read: the process is not one this
// launcher may inspect, or it has no such link.
static bool noteLink(int directory_fd, const char *name) {
    ssize_t length = readlinkat(directory_fd, name, scan_text, sizeof(scan_text) - 1);
    if (length < 0) {
        return false;
    }
    scan_text[length] = 0;
    note_path(scan_text);
    return true;
}

static void noteOpenFiles(int process_fd) {
    DIR *listing = openListing(process_fd, "fd");
    if (listing == NULL) {
        return;
    }
    for (;;) {
        struct dirent *found = readdir(listing);
        if (found == NULL) {
            break;
        }
        if (found->d_name[0] != '.') {
            noteLink(dirfd(listing), found->d_name);
        }
    }
    closedir(listing);
}

// The path of a mapping is the last column, and the only text of a line
// that starts with '/'.
static void noteMappedFiles(int process_fd) {
    int fd = openat(process_fd, "maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    size_t kept = 0;
    for (;;) {
        ssize_t got = read(fd, maps_buffer + kept, sizeof(maps_buffer) - 1 - kept);
        if (got <= 0) {
            break;
        }
        size_t filled = kept + (size_t)got;
        maps_buffer[filled] = 0;
        char *line = maps_buffer;
        for (char *end; (end = strchr(line, '\n')) != NULL; line = end + 1) {
            *end = 0;
            char *path = strchr(line, '/');
            if (path != NULL) {
                note_path(path);
            }
        }
        kept = filled - (size_t)(line - maps_buffer);
        // A line longer than the buffer has a path longer than any tree's
        // path can be a prefix of, within the kept part: dropped.
        if (kept == sizeof(maps_buffer) - 1) {
            kept = 0;
        }
        memmove(maps_buffer, line, kept);
    }
    close(fd);
}

// Every /proc/<pid> this process may read the links and maps of.
bool scanProcessPaths(void (*note)(const char *path), ProcessScanTurn (*turn)()) {
    DIR *proc = opendir("/proc");
    if (proc == NULL) {
        return false;
    }
    note_path = note;
    char own[16];
    snprintf(own, sizeof(own), "%d", (int)getpid());
    bool complete = true;
    for (;;) {
        struct dirent *found = readdir(proc);
        if (found == NULL) {
            break;
        }
        if (found->d_name[0] < '1' || found->d_name[0] > '9' || strcmp(found->d_name, own) == 0) {
            continue;
        }
        ProcessScanTurn next = turn();
        if (next != SCAN_GO_ON) {
            complete = next == SCAN_ENOUGH;
            break;
        }
        int process_fd = openat(dirfd(proc), found->d_name, DIRECTORY_FLAGS);
        if (process_fd < 0) {
            continue;
        }
        // No executable: a kernel thread or a process that has ended,
        // with nothing mapped and no file open; half the processes here.
        if (noteLink(process_fd, "exe")) {
            noteLink(process_fd, "cwd");
            noteLink(process_fd, "root");
            noteOpenFiles(process_fd);
            noteMappedFiles(process_fd);
        }
        close(process_fd);
    }
    closedir(proc);
    return complete;
}
