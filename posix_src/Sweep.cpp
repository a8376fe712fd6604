#include "Sweep.h"

#include "Directories.h"
#include "Platform.h"
#include "Removal.h"
#include "RunTreeName.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// A few trees per start: a hundred killed runs are gone after a few dozen
// starts, and no start pays for all of them. The time limit ends the sweep
// between steps and inside a removal: a tree whose scan it cut short stays
// for a later start, and so does the rest of a tree too large to remove in
// time (100,000 levels deep), which later starts go on removing.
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

struct SweepCandidate {
    char name[64];
    // The tree's path as the process scan shows paths (symlinks in TMPDIR
    // resolved).
    char path[SWEEP_PATH_CAPACITY];
    size_t path_length;
    int fd;
    bool used;
};

static SweepCandidate candidates[SWEEP_MAX_TREES];
static int candidate_count;
static struct timespec sweep_started;
static const sigset_t *sweep_stop_signals;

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
    return stopSignalPending(sweep_stop_signals);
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
    if (!processStartTime(pid, &start)) {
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
    // The directory opened must be the one looked at.
    if (fstat(fd, &opened) != 0 || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino ||
        !pathOfDirectory(fd, candidate->path, sizeof(candidate->path), &candidate->path_length)) {
        close(fd);
        return;
    }
    memcpy(candidate->name, name, strlen(name) + 1);
    candidate->fd = fd;
    candidate->used = false;
    candidate_count++;
}

static void findCandidates(int temp_fd) {
    DIR *listing = openListing(temp_fd, ".");
    if (listing == NULL) {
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

// Marks every candidate that text, a path as the process scan shows it,
// lies in.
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

// Asked before each process the scan reads.
static ProcessScanTurn nextScanTurn() {
    if (allUsed()) {
        return SCAN_ENOUGH;
    }
    return overTime() || stopPending() ? SCAN_CUT_SHORT : SCAN_GO_ON;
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
    struct timespec deadline = sweep_started;
    deadline.tv_sec += SWEEP_TIME_LIMIT_MS / 1000;
    deadline.tv_nsec += (long)(SWEEP_TIME_LIMIT_MS % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000;
    }
    candidate_count = 0;
    findCandidates(temp_fd);
    // The scan only when there is something to prove: it reads every
    // process's links and maps, some milliseconds on a busy machine.
    bool proven = candidate_count > 0 && scanProcessPaths(noteUse, nextScanTurn);
    for (int i = 0; i < candidate_count; i++) {
        SweepCandidate *candidate = &candidates[i];
        // A process enters a tree after the scan only from one that was in
        // it, which the scan found (unless that one ended during the scan,
        // after starting a new process of an id already passed).
        bool removable = proven && !candidate->used && !overTime() && stillThere(temp_fd, candidate);
        close(candidate->fd);
        // The outcome is not examined, but for a stop (a signal, or the
        // time limit): what could not go (a mount inside, entries that
        // cannot be removed) stays for good, silently, and a later start
        // tries again.
        if (removable && removeTreeUntil(temp_fd, candidate->name, stop_signals, &deadline) == REMOVAL_STOPPED) {
            proven = false;
        }
    }
    errno = saved_errno;
}
