#include "PosixSweep.h"

#include "PosixRemoval.h"
#include "RunTreeName.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// A few trees per start: a hundred killed runs are gone after a few dozen
// starts, and no start pays for all of them. The time limit ends the sweep
// between steps; a tree whose scan it cut short stays for a later start.
// The scan takes 50 to 60 ms here for 270 processes at a load of 20
// (3,500 links and 550 reads of maps); with a limit of 250 ms, trees stayed
// during a full test run among many Wine processes.
// Listing the temporary directory costs about 0.7 us an entry here (ext4,
// 2,200 entries in 1.5 ms, the same from Python), so the listing has a
// limit of its own: in a directory of many thousand entries a start looks
// at the first few thousand only, in the file system's order.
enum {
    SWEEP_MAX_TREES = 4,
    SWEEP_TIME_LIMIT_MS = 1000,
    SWEEP_LISTING_LIMIT_MS = 4,
    SWEEP_LISTING_CHECK_EVERY = 256,
    SWEEP_PATH_CAPACITY = 4096
};

static const int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// 100-ns units from 1601 to 1970, as the name's time counts.
static const uint64_t FILETIME_UNIX_EPOCH = 116444736000000000ULL;

struct SweepCandidate {
    char name[64];
    // The tree's path as the kernel shows it in /proc (symlinks in TMPDIR
    // resolved), which is what the links of other processes give.
    char path[SWEEP_PATH_CAPACITY];
    size_t path_length;
    int fd;
    bool used;
};

static SweepCandidate candidates[SWEEP_MAX_TREES];
static int candidate_count;
static struct timespec sweep_started;
static const sigset_t *sweep_stop_signals;

// A line of /proc/<pid>/maps, or a link's target.
static char scan_text[SWEEP_PATH_CAPACITY + 256];
static char maps_buffer[65536];

static bool overTime(int64_t limit_ms = SWEEP_TIME_LIMIT_MS) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t elapsed_us = (int64_t)(now.tv_sec - sweep_started.tv_sec) * 1000000 +
                         (now.tv_nsec - sweep_started.tv_nsec) / 1000;
    return elapsed_us >= limit_ms * 1000;
}

// A run signal that arrived meanwhile ends the sweep: the run then ends by
// it at its next step, as it would without a sweep.
static bool stopPending() {
    sigset_t pending;
    if (sweep_stop_signals == NULL || sigpending(&pending) != 0) {
        return false;
    }
    for (int sig = 1; sig < NSIG; sig++) {
        if (sigismember(sweep_stop_signals, sig) == 1 && sigismember(&pending, sig) == 1) {
            return true;
        }
    }
    return false;
}

static uint64_t clockIn100ns(clockid_t clock) {
    struct timespec now;
    clock_gettime(clock, &now);
    return (uint64_t)now.tv_sec * 10000000ULL + (uint64_t)now.tv_nsec / 100;
}

// The time a process started, in the name's units, from its start in clock
// ticks since boot (field 22 of /proc/<pid>/stat). A tick is 10 ms, and the
// value is rounded down: a process that started within a tick after the
// name's time may count as older than it, which keeps its tree, never the
// other way round. false when the process has ended meanwhile, or is a
// zombie, which holds nothing.
static bool processStart(uint32_t pid, uint64_t *start) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%u/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ssize_t length = read(fd, scan_text, sizeof(scan_text) - 1);
    close(fd);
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

// Gone: no process has the id, or the one that has it started after the
// tree was named, so it took the id over from the launcher.
static bool launcherGone(uint32_t pid, uint64_t time) {
    // No process id reaches 2^31; kill() would read a larger one as a
    // process group.
    if (pid > INT32_MAX) {
        return true;
    }
    if (kill((pid_t)pid, 0) != 0 && errno == ESRCH) {
        return true;
    }
    uint64_t start = 0;
    if (!processStart(pid, &start)) {
        return true;
    }
    return start > time;
}

// Takes name as a candidate when it is a real directory of this user whose
// launcher is gone, and the kernel can show its path.
static void considerTree(int temp_fd, const char *name) {
    uint32_t pid = 0;
    uint64_t time = 0;
    if (strlen(name) >= sizeof(candidates[0].name) || !parseRunTreeName(name, &pid, &time)) {
        return;
    }
    struct stat seen;
    if (fstatat(temp_fd, name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(seen.st_mode) ||
        seen.st_uid != geteuid() || !launcherGone(pid, time)) {
        return;
    }
    int fd = openat(temp_fd, name, DIRECTORY_FLAGS);
    if (fd < 0) {
        return;
    }
    struct stat opened;
    SweepCandidate *candidate = &candidates[candidate_count];
    char link[64];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, candidate->path, sizeof(candidate->path) - 1);
    // The directory opened must be the one looked at.
    if (fstat(fd, &opened) != 0 || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino || length <= 0 ||
        (size_t)length >= sizeof(candidate->path) - 1) {
        close(fd);
        return;
    }
    candidate->path[length] = 0;
    candidate->path_length = (size_t)length;
    memcpy(candidate->name, name, strlen(name) + 1);
    candidate->fd = fd;
    candidate->used = false;
    candidate_count++;
}

static void findCandidates(int temp_fd) {
    int listing_fd = openat(temp_fd, ".", DIRECTORY_FLAGS);
    if (listing_fd < 0) {
        return;
    }
    DIR *listing = fdopendir(listing_fd);
    if (listing == NULL) {
        close(listing_fd);
        return;
    }
    static const size_t PREFIX_LENGTH = sizeof(RUN_TREE_PREFIX) - 1;
    for (unsigned listed = 1;; listed++) {
        struct dirent *found = readdir(listing);
        if (found == NULL || candidate_count == SWEEP_MAX_TREES ||
            (listed % SWEEP_LISTING_CHECK_EVERY == 0 && overTime(SWEEP_LISTING_LIMIT_MS))) {
            break;
        }
        if ((found->d_type == DT_DIR || found->d_type == DT_UNKNOWN) &&
            strncmp(found->d_name, RUN_TREE_PREFIX, PREFIX_LENGTH) == 0) {
            considerTree(temp_fd, found->d_name);
        }
    }
    closedir(listing);
}

// Marks every candidate that text, a path as /proc shows it, lies in.
static void noteUse(const char *text) {
    for (int i = 0; i < candidate_count; i++) {
        SweepCandidate *candidate = &candidates[i];
        if (strncmp(text, candidate->path, candidate->path_length) == 0 &&
            (text[candidate->path_length] == 0 || text[candidate->path_length] == '/')) {
            candidate->used = true;
        }
    }
}

static bool allUsed() {
    for (int i = 0; i < candidate_count; i++) {
        if (!candidates[i].used) {
            return false;
        }
    }
    return true;
}

// false when the link cannot be read: the process is not one this
// launcher may inspect, or it has no such link.
static bool noteLink(int directory_fd, const char *name) {
    ssize_t length = readlinkat(directory_fd, name, scan_text, sizeof(scan_text) - 1);
    if (length < 0) {
        return false;
    }
    scan_text[length] = 0;
    noteUse(scan_text);
    return true;
}

static void noteOpenFiles(int process_fd) {
    int fd_directory = openat(process_fd, "fd", DIRECTORY_FLAGS);
    if (fd_directory < 0) {
        return;
    }
    DIR *listing = fdopendir(fd_directory);
    if (listing == NULL) {
        close(fd_directory);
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
                noteUse(path);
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

// Scans every process this one may inspect: all of the user's, except one
// that made itself unreadable (a setuid program, PR_SET_DUMPABLE 0), as for
// any other tool that lists open files; root sees every process but those.
// false when time ran out, and nothing is proven.
static bool scanProcesses() {
    DIR *proc = opendir("/proc");
    if (proc == NULL) {
        return false;
    }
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
        if (overTime() || stopPending()) {
            complete = false;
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
        if (allUsed()) {
            break;
        }
    }
    closedir(proc);
    return complete;
}

// The name must still lead to the directory the scan looked at: only the
// user (or root) can have put another there since, but it would not be
// proven unused.
static bool stillThere(int temp_fd, const SweepCandidate *candidate) {
    struct stat named;
    struct stat opened;
    return fstatat(temp_fd, candidate->name, &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(candidate->fd, &opened) == 0 &&
           named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

void sweepKilledRuns(int temp_fd, const sigset_t *stop_signals) {
    int saved_errno = errno;
    sweep_stop_signals = stop_signals;
    clock_gettime(CLOCK_MONOTONIC, &sweep_started);
    candidate_count = 0;
    findCandidates(temp_fd);
    // The scan only when there is something to prove: it reads every
    // process's links and maps, some milliseconds on a busy machine.
    bool proven = candidate_count > 0 && scanProcesses();
    for (int i = 0; i < candidate_count; i++) {
        SweepCandidate *candidate = &candidates[i];
        // A process enters a tree after the scan only from one that was in
        // it, which the scan found (unless that one ended during the scan,
        // after starting a new process of an id already passed).
        bool removable = proven && !candidate->used && !overTime() && stillThere(temp_fd, candidate);
        close(candidate->fd);
        // The outcome is not examined, but for a stop: what could not go
        // (a mount inside, entries that cannot be removed) stays for good,
        // silently, and a later start tries again.
        if (removable && removeTree(temp_fd, candidate->name, stop_signals) == REMOVAL_STOPPED) {
            proven = false;
        }
    }
    errno = saved_errno;
}
