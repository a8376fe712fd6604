#include "Removal.h"

#include "Directories.h"
#include "Platform.h"
#include "PlatformHalf.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// How the removal stays bounded
//
// The walk keeps open only the directories from the tree's root down to the
// one being emptied, at most REMOVAL_OPEN_LEVELS of them. A directory that
// would be one level deeper is not entered but moved up: renamed into the
// root under a new name, where a later sweep of the root takes it. A rename
// stays inside the tree and on its mount (it cannot cross one), replaces at
// most an empty directory of the tree, and only shortens paths, so a chain
// of any depth is taken apart REMOVAL_OPEN_LEVELS levels at a time, in time
// linear in its size. Nothing grows with the depth: no descriptor cache to
// refill, no record per level, no chain of names, no path. Climbing back
// through ".." instead would need a dev/ino record of every level, to check
// where ".." leads (a process still running in the tree can rename a level
// elsewhere), and a re-open per level on the way up, where this walk only
// closes one.
//
// Each directory is read in sweeps, from its start to its end. A sweep that
// entered a directory below is followed by another: POSIX leaves open
// whether a listing shows entries added or removed while it runs, and moved
// directories arrive in the root mid-sweep. A sweep that met entries but
// entered none is followed by another at most REMOVAL_IDLE_SWEEPS times:
// entries that keep coming after that are someone else's doing and stay.
// A directory is entered once: after it, it is removed or kept, so the
// sweeps that enter something are bounded by the directories there are.
//
// Kept entries (a mount point, what could not be removed, a directory
// holding either) are skipped by name in their directory, for as long as
// that directory is open; a directory that keeps something is kept in turn
// by the one above. Past REMOVAL_KEPT_CAPACITY of them at once, the
// directory being emptied is kept as a whole; in the root, the walk gives
// up.
//
// On threads
//
// A tree with folders is removed by the caller's thread and up to
// REMOVAL_THREADS - 1 helpers, started at the tree's first subfolder. Each
// folder a walk enters at its first level (the root's, or a folder handed
// to it) goes, opened and checked as for entering it, to a queue of
// REMOVAL_TASKS tasks; any thread takes a task and walks it as above, its
// own folder the root of that walk (where it moves what is too deep, which
// stays inside the tree and on its mount). The thread that settles a task's
// last folder removes the task's folder through its parent's descriptor,
// which stays open until then, or tells the parent that it keeps
// something. The walk skips the folders it handed on, known by their inode,
// for as long as its task runs. With no task free, a folder is entered as
// on one thread. Corpus A (2,027 files in 300 folders) took 56 ms to remove
// on one thread, 19 on four (bench/README.md). None on one processor, nor
// with fewer descriptors than the tasks and the threads' levels may hold:
// there the one walk above does it all.
enum {
    REMOVAL_OPEN_LEVELS = 32,
    REMOVAL_KEPT_CAPACITY = 64,
    REMOVAL_IDLE_SWEEPS = 3,
    REMOVAL_MOVE_ATTEMPTS = 64,
    REMOVAL_THREADS = 4,
    REMOVAL_TASKS = 32,
    REMOVAL_HANDED_CAPACITY = 128,
    // The tasks' and the threads' levels, and the launcher's own.
    REMOVAL_DESCRIPTORS_FOR_THREADS = REMOVAL_TASKS + REMOVAL_THREADS * REMOVAL_OPEN_LEVELS + 64
};

struct Level {
    DIR *listing;
    char name[NAME_MAX + 1]; // its name in the level above
    bool found;              // the sweep under way met an entry not kept
    bool entered;            // ... and entered a directory below
    int idle_sweeps;
    bool exhausted; // given up on: entries kept coming, or too many stay
};

struct KeptEntry {
    int level;
    char name[NAME_MAX + 1];
};

// One thread's walk, of one task at a time.
struct Walker {
    Level levels[REMOVAL_OPEN_LEVELS];
    int depth;
    KeptEntry kept[REMOVAL_KEPT_CAPACITY];
    int kept_count;
    bool kept_mount;
    bool kept_overflow;
    unsigned moved_count;
    int task;
    // The inodes of the folders of the task's own that went to the queue.
    uint64_t handed[REMOVAL_HANDED_CAPACITY];
    int handed_count;
    pthread_t thread;
};

// A folder to empty and remove. listing is NULL when the task is free.
struct Task {
    DIR *listing;
    int fd;
    int parent; // -1 for the tree's root, which its caller removes
    // Its own walk, and each of its folders handed on and not settled.
    int pending;
    bool keeps;
    int next; // in the queue
    char name[NAME_MAX + 1];
};

static const sigset_t *stop_set;
static const struct timespec *stop_deadline;
static bool opening_up;
static EntryIdentity tree;
static bool sharing;
static bool stopped; // read and set with __atomic: any thread stops them all
static Walker walkers[REMOVAL_THREADS];
static int helpers;
// Guarded by tasks_lock: the tasks, the queue and how many are not settled.
static Task tasks[REMOVAL_TASKS];
static int queued;
static int unsettled;
static pthread_mutex_t tasks_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t tasks_changed = PTHREAD_COND_INITIALIZER;

// Every descriptor the removal opens is read-only: nothing is lost when
// closing one fails, so the result is not looked at.
static void closeDescriptor(int fd) {
    close(fd);
}

static void closeListing(DIR *listing) {
    closedir(listing);
}

// A directory of the user's own whose modes keep it closed to its owner (a
// program made a folder of its tree 0500 or 000): the owner may open them
// up, and removeOwnedTree does, on its way down, the owner's bits only. Never
// through a link: fchmod on a descriptor opened without following one, and
// fchmodat with AT_SYMLINK_NOFOLLOW, which refuses a link, for a directory
// that cannot be opened yet. Not examined: a mode that stays makes what is
// inside stay, as anything else that cannot be removed.
static void openUpDirectory(int fd) {
    struct stat status;
    if (opening_up && fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == geteuid() &&
        (status.st_mode & S_IRWXU) != S_IRWXU) {
        fchmod(fd, (status.st_mode & 07777) | S_IRWXU);
    }
}

// name in parent_fd could not be opened (EACCES): opened up if it is a
// directory of the user's own; whether it was.
static bool openUpNamed(int parent_fd, const char *name) {
    struct stat status;
    return opening_up && fstatat(parent_fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode) &&
           status.st_uid == geteuid() && (status.st_mode & S_IRWXU) != S_IRWXU &&
           fchmodat(parent_fd, name, (status.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW) == 0;
}

static bool isDotName(const char *name) {
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// The stop signals are blocked by the caller (the launcher takes its run
// signals with takeSignal), so one that was sent waits in the pending set.
// About 0.2 us a call, against several for the unlink that follows.
bool stopSignalPending(const sigset_t *stop_signals) {
    if (stop_signals == NULL) {
        return false;
    }
    sigset_t pending;
    if (sigpending(&pending) != 0) {
        // Fails only for a bad pointer.
        return false;
    }
    for (int sig = 1; sig < NSIG; sig++) {
        if (sigismember(stop_signals, sig) == 1 && sigismember(&pending, sig) == 1) {
            return true;
        }
    }
    return false;
}

// About 20 ns a call through the vDSO.
static bool pastDeadline() {
    if (stop_deadline == NULL) {
        return false;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > stop_deadline->tv_sec ||
           (now.tv_sec == stop_deadline->tv_sec && now.tv_nsec >= stop_deadline->tv_nsec);
}

static bool stopRequested() {
    if (__atomic_load_n(&stopped, __ATOMIC_RELAXED)) {
        return true;
    }
    if (stopSignalPending(stop_set) || pastDeadline()) {
        __atomic_store_n(&stopped, true, __ATOMIC_RELAXED);
        return true;
    }
    return false;
}

// A directory of the tree's own mount. A mount point shows another mount
// id, a bind mount of the same file system too, which st_dev cannot tell.
// Where the id of a name is not known (no STATX_MNT_ID), the check made on
// the opened descriptor decides.
static bool onTreeMount(const EntryIdentity *found) {
    return found->device == tree.device && !found->mount_root && (!found->mount_known || found->mount == tree.mount);
}

static bool copyName(char *target, const char *name) {
    size_t length = strlen(name);
    if (length > NAME_MAX) {
        return false;
    }
    memcpy(target, name, length + 1);
    return true;
}

static bool isKept(const Walker *w, const char *name) {
    for (int i = 0; i < w->kept_count; i++) {
        if (w->kept[i].level == w->depth && strcmp(w->kept[i].name, name) == 0) {
            return true;
        }
    }
    return false;
}

// name, in the directory being emptied, stays.
static void keep(Walker *w, const char *name, bool mount) {
    if (mount) {
        w->kept_mount = true;
    }
    if (isKept(w, name)) {
        return;
    }
    if (w->kept_count == REMOVAL_KEPT_CAPACITY || !copyName(w->kept[w->kept_count].name, name)) {
        w->kept_overflow = true;
        return;
    }
    w->kept[w->kept_count].level = w->depth;
    w->kept_count++;
}

// Forgets what level keeps; returns whether it kept anything.
static bool dropKept(Walker *w, int level) {
    bool any = false;
    int count = 0;
    for (int i = 0; i < w->kept_count; i++) {
        if (w->kept[i].level == level) {
            any = true;
        } else {
            w->kept[count++] = w->kept[i];
        }
    }
    w->kept_count = count;
    return any;
}

// Whether the folder of that inode, at the first level of the task, went
// to another thread.
static bool isHanded(const Walker *w, uint64_t inode) {
    for (int i = 0; i < w->handed_count; i++) {
        if (w->handed[i] == inode) {
            return true;
        }
    }
    return false;
}

// The directory name is one level deeper than the walk keeps open: it goes
// up into the root under a new name (see the note at the top). A name that
// exists already (a tree of an earlier removal that stopped) is skipped;
// plain renameat replaces only an empty directory, and only of the tree.
static void moveToRoot(Walker *w, int fd, const char *name) {
    int root_fd = dirfd(w->levels[0].listing);
    int error = 0;
    for (int attempt = 0; attempt < REMOVAL_MOVE_ATTEMPTS; attempt++) {
        char moved[32];
        snprintf(moved, sizeof(moved), ".onefile-removal-%u", w->moved_count++);
        if (renameat(fd, name, root_fd, moved) == 0 || errno == ENOENT) {
            return;
        }
        error = errno;
        // EBUSY: a mount point of that name in the root, or the directory
        // was mounted on since it was looked at; the next name tells.
        if (error != EEXIST && error != ENOTEMPTY && error != ENOTDIR && error != EISDIR && error != EBUSY) {
            break;
        }
    }
    keep(w, name, error == EBUSY || error == EXDEV);
}

static void *runHelper(void *argument);

// As many helpers as can be started; none is no failure (the caller's
// thread takes every task).
static void startHelpers() {
    while (helpers < REMOVAL_THREADS - 1) {
        Walker *helper = &walkers[helpers + 1];
        if (startThread(&helper->thread, runHelper, helper) != 0) {
            return;
        }
        helpers++;
    }
}

// Queues the directory opened as listing, name in the walk's task folder,
// as a task of its own; false when no task is free. The caller's first
// one starts the helpers.
static bool handOn(Walker *w, DIR *listing, const char *name, uint64_t inode) {
    if (!sharing || w->handed_count == REMOVAL_HANDED_CAPACITY) {
        return false;
    }
    pthread_mutex_lock(&tasks_lock);
    int index = 0;
    while (index < REMOVAL_TASKS && tasks[index].listing != NULL) {
        index++;
    }
    if (index == REMOVAL_TASKS) {
        pthread_mutex_unlock(&tasks_lock);
        return false;
    }
    Task *task = &tasks[index];
    task->listing = listing;
    task->fd = dirfd(listing);
    task->parent = w->task;
    task->pending = 1;
    task->keeps = false;
    copyName(task->name, name);
    task->next = queued;
    queued = index;
    tasks[w->task].pending++;
    unsettled++;
    pthread_cond_signal(&tasks_changed);
    pthread_mutex_unlock(&tasks_lock);
    w->handed[w->handed_count++] = inode;
    if (w == &walkers[0] && helpers == 0) {
        startHelpers();
    }
    return true;
}

// Enters the directory name of the directory being emptied, unless it is a
// mount point, or hands it on at the task's first level. A name replaced
// by something else meanwhile is left to the next sweep, which the entry
// found makes due. false for a folder this walk handed on: not its own.
static bool enterDirectory(Walker *w, int fd, const char *name) {
    EntryIdentity seen;
    if (!identifyEntry(fd, name, &seen)) {
        if (errno != ENOENT) {
            keep(w, name, false);
        }
        return true;
    }
    if (!seen.directory) {
        return true;
    }
    if (w->depth == 0 && isHanded(w, seen.inode)) {
        return false;
    }
    if (!onTreeMount(&seen)) {
        keep(w, name, true);
        return true;
    }
    if (w->depth + 1 == REMOVAL_OPEN_LEVELS) {
        moveToRoot(w, fd, name);
        return true;
    }
    int sub_fd = openat(fd, name, DIRECTORY_FLAGS);
    if (sub_fd < 0 && errno == EACCES && openUpNamed(fd, name)) {
        sub_fd = openat(fd, name, DIRECTORY_FLAGS);
    }
    if (sub_fd < 0) {
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) {
            return true;
        }
        // Fewer descriptors than levels (a low RLIMIT_NOFILE): the same
        // way out as for depth.
        if ((errno == EMFILE || errno == ENFILE) && w->depth > 0) {
            moveToRoot(w, fd, name);
            return true;
        }
        keep(w, name, false);
        return true;
    }
    // The directory opened must be the one looked at, and of the tree's
    // mount: its mount id is known for certain only here.
    EntryIdentity opened;
    if (!identifyEntry(sub_fd, "", &opened) || !opened.directory || opened.device != seen.device ||
        opened.inode != seen.inode) {
        closeDescriptor(sub_fd);
        return true;
    }
    if (!opened.mount_known || !onTreeMount(&opened)) {
        closeDescriptor(sub_fd);
        keep(w, name, opened.mount_known);
        return true;
    }
    openUpDirectory(sub_fd);
    DIR *listing = fdopendir(sub_fd);
    if (listing == NULL) {
        closeDescriptor(sub_fd);
        keep(w, name, false);
        return true;
    }
    w->levels[w->depth].entered = true;
    if (w->depth == 0 && handOn(w, listing, name, opened.inode)) {
        return true;
    }
    w->depth++;
    Level *level = &w->levels[w->depth];
    level->listing = listing;
    copyName(level->name, name);
    level->found = false;
    level->entered = false;
    level->idle_sweeps = 0;
    level->exhausted = false;
    return true;
}

// Removes the entry name of the directory being emptied: unlinked if it is
// not a directory (a symlink included: never followed), removed at once if
// it is an empty one, entered otherwise. unlink and rmdir never reach into
// a mount: on a mount point they fail with EBUSY. false for a folder this
// walk handed on.
static bool removeEntry(Walker *w, const char *name, unsigned char type) {
    int fd = dirfd(w->levels[w->depth].listing);
    if (type != DT_DIR) {
        if (unlinkat(fd, name, 0) == 0 || errno == ENOENT) {
            return true;
        }
        if (errno != EISDIR) {
            keep(w, name, errno == EBUSY);
            return true;
        }
    }
    if (unlinkat(fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) {
        return true;
    }
    if (errno == ENOTDIR) {
        // Replaced by something else since the listing; the next sweep.
        return true;
    }
    if (errno != ENOTEMPTY && errno != EEXIST) {
        keep(w, name, errno == EBUSY);
        return true;
    }
    return enterDirectory(w, fd, name);
}

// At the end of a sweep of level: whether another is due (see the note at
// the top).
static bool anotherSweep(Level *level) {
    if (!level->found) {
        return false;
    }
    if (!level->entered && ++level->idle_sweeps >= REMOVAL_IDLE_SWEEPS) {
        level->exhausted = true;
        return false;
    }
    level->found = false;
    level->entered = false;
    return true;
}

// Back to the level above, which removes the emptied directory, or keeps it
// when anything inside stays.
static void leaveLevel(Walker *w) {
    Level *child = &w->levels[w->depth];
    bool keeps = dropKept(w, w->depth) || child->exhausted;
    closeListing(child->listing);
    child->listing = NULL;
    w->depth--;
    bool mount = false;
    if (!keeps) {
        if (unlinkat(dirfd(w->levels[w->depth].listing), child->name, AT_REMOVEDIR) == 0 || errno == ENOENT) {
            return;
        }
        // ENOTEMPTY: filled again by someone else since its last sweep;
        // EBUSY: mounted on since it was entered.
        mount = errno == EBUSY;
    }
    keep(w, child->name, mount);
}

enum WalkEnd { WALK_DONE, WALK_STOPPED, WALK_OVERFLOW };

static WalkEnd walk(Walker *w) {
    for (;;) {
        if (stopRequested()) {
            return WALK_STOPPED;
        }
        if (w->kept_overflow) {
            if (w->depth == 0) {
                return WALK_OVERFLOW;
            }
            // The directory being emptied stays as a whole, which frees
            // what it kept.
            w->kept_overflow = false;
            w->levels[w->depth].exhausted = true;
            leaveLevel(w);
            continue;
        }
        Level *level = &w->levels[w->depth];
        // NULL at the end of the listing, or when reading it failed: the
        // same bounds apply to both.
        struct dirent *entry = readdir(level->listing);
        if (entry != NULL) {
            // A folder handed on is known by its inode before any call;
            // where the listing's inode is not the folder's (an overlay),
            // enterDirectory tells.
            if (!isDotName(entry->d_name) && !isKept(w, entry->d_name) &&
                !(w->depth == 0 && entry->d_type == DT_DIR && isHanded(w, entry->d_ino)) &&
                removeEntry(w, entry->d_name, entry->d_type)) {
                level->found = true;
            }
            continue;
        }
        if (anotherSweep(level)) {
            rewinddir(level->listing);
            continue;
        }
        if (w->depth == 0) {
            return WALK_DONE;
        }
        leaveLevel(w);
    }
}

// Walks the task's folder, unless the removal stopped; what stays there
// keeps the task's folder.
static void runTask(Walker *w, int index) {
    if (stopRequested()) {
        return;
    }
    Task *task = &tasks[index];
    w->task = index;
    w->depth = 0;
    w->kept_count = 0;
    w->kept_overflow = false;
    w->moved_count = 0;
    w->handed_count = 0;
    Level *top = &w->levels[0];
    top->listing = task->listing;
    top->name[0] = 0;
    top->found = false;
    top->entered = false;
    top->idle_sweeps = 0;
    top->exhausted = false;
    WalkEnd end = walk(w);
    for (; w->depth > 0; w->depth--) {
        closeListing(w->levels[w->depth].listing);
        w->levels[w->depth].listing = NULL;
    }
    top->listing = NULL;
    if (end != WALK_DONE || top->exhausted || w->kept_count > 0) {
        pthread_mutex_lock(&tasks_lock);
        task->keeps = true;
        pthread_mutex_unlock(&tasks_lock);
    }
}

// One thing less inside the task's folder: the last one removes it (the
// root stays for its caller), which is one thing less inside its parent.
// Once stopped, nothing more is removed.
static void settleTask(Walker *w, int index) {
    while (index >= 0) {
        Task *task = &tasks[index];
        pthread_mutex_lock(&tasks_lock);
        bool last = --task->pending == 0;
        bool keeps = task->keeps;
        pthread_mutex_unlock(&tasks_lock);
        if (!last) {
            return;
        }
        int parent = task->parent;
        if (parent >= 0) {
            closeListing(task->listing);
            if (!keeps && !__atomic_load_n(&stopped, __ATOMIC_RELAXED) &&
                unlinkat(tasks[parent].fd, task->name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
                // As in leaveLevel.
                keeps = true;
                if (errno == EBUSY) {
                    w->kept_mount = true;
                }
            }
        }
        pthread_mutex_lock(&tasks_lock);
        if (parent >= 0) {
            task->listing = NULL;
            if (keeps) {
                tasks[parent].keeps = true;
            }
        }
        if (--unsettled == 0) {
            pthread_cond_broadcast(&tasks_changed);
        }
        pthread_mutex_unlock(&tasks_lock);
        index = parent;
    }
}

// Takes queued tasks until every one is settled.
static void takeTasks(Walker *w) {
    pthread_mutex_lock(&tasks_lock);
    for (;;) {
        while (queued < 0 && unsettled != 0) {
            pthread_cond_wait(&tasks_changed, &tasks_lock);
        }
        int index = queued;
        if (index < 0) {
            break;
        }
        queued = tasks[index].next;
        pthread_mutex_unlock(&tasks_lock);
        runTask(w, index);
        settleTask(w, index);
        pthread_mutex_lock(&tasks_lock);
    }
    pthread_mutex_unlock(&tasks_lock);
}

static void *runHelper(void *argument) {
    holdReservedSignals();
    takeTasks((Walker *)argument);
    return NULL;
}

// Whether folders may go to other threads: more than one processor, and
// descriptors for every task and level.
static bool threadsPay() {
    struct rlimit limit;
    return processorCount() > 1 && getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
           (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= REMOVAL_DESCRIPTORS_FOR_THREADS);
}

static RemovalOutcome removeWalking(int parent_fd, const char *name, const sigset_t *stop_signals,
                                     const struct timespec *deadline) {
    stop_set = stop_signals;
    stop_deadline = deadline;
    stopped = false;
    if (stopRequested()) {
        return REMOVAL_STOPPED;
    }
    int root_fd = openat(parent_fd, name, DIRECTORY_FLAGS);
    if (root_fd < 0 && errno == EACCES && openUpNamed(parent_fd, name)) {
        root_fd = openat(parent_fd, name, DIRECTORY_FLAGS);
    }
    if (root_fd < 0) {
        return errno == ENOENT ? REMOVAL_DONE : REMOVAL_GAVE_UP;
    }
    EntryIdentity parent;
    if (!identifyEntry(parent_fd, "", &parent) || !identifyEntry(root_fd, "", &tree) || !parent.mount_known ||
        !tree.mount_known) {
        closeDescriptor(root_fd);
        return REMOVAL_GAVE_UP;
    }
    // Something mounted on the tree itself: none of what shows there is
    // ours.
    if (tree.mount_root || tree.mount != parent.mount) {
        closeDescriptor(root_fd);
        return REMOVAL_LEFT_MOUNT;
    }
    openUpDirectory(root_fd);
    DIR *root_listing = fdopendir(root_fd);
    if (root_listing == NULL) {
        closeDescriptor(root_fd);
        return REMOVAL_GAVE_UP;
    }
    Task *root = &tasks[0];
    root->listing = root_listing;
    root->fd = root_fd;
    root->parent = -1;
    root->pending = 1;
    root->keeps = false;
    root->next = -1;
    queued = 0;
    unsettled = 1;
    helpers = 0;
    sharing = threadsPay();
    for (int i = 0; i < REMOVAL_THREADS; i++) {
        walkers[i].kept_mount = false;
    }

    takeTasks(&walkers[0]);
    bool kept_mount = walkers[0].kept_mount;
    for (int i = 1; i <= helpers; i++) {
        pthread_join(walkers[i].thread, NULL);
        kept_mount = kept_mount || walkers[i].kept_mount;
    }
    bool root_emptied = !root->keeps && !stopped;
    closeListing(root_listing);
    root->listing = NULL;
    if (stopped) {
        return REMOVAL_STOPPED;
    }
    if (root_emptied) {
        if (unlinkat(parent_fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) {
            return REMOVAL_DONE;
        }
        if (errno == EBUSY) {
            kept_mount = true;
        }
    }
    return kept_mount ? REMOVAL_LEFT_MOUNT : REMOVAL_GAVE_UP;
}

RemovalOutcome removeTree(int parent_fd, const char *name, const sigset_t *stop_signals) {
    return removeTreeUntil(parent_fd, name, stop_signals, NULL);
}

RemovalOutcome removeTreeUntil(int parent_fd, const char *name, const sigset_t *stop_signals,
                               const struct timespec *deadline) {
    opening_up = false;
    return removeWalking(parent_fd, name, stop_signals, deadline);
}

RemovalOutcome removeOwnedTree(int parent_fd, const char *name, const sigset_t *stop_signals) {
    opening_up = true;
    return removeWalking(parent_fd, name, stop_signals, NULL);
}
