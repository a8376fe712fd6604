#include "Removal.h"

#include "Directories.h"
#include "Platform.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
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
enum {
    REMOVAL_OPEN_LEVELS = 32,
    REMOVAL_KEPT_CAPACITY = 64,
    REMOVAL_IDLE_SWEEPS = 3,
    REMOVAL_MOVE_ATTEMPTS = 64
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

static const sigset_t *stop_set;
static const struct timespec *stop_deadline;
static bool opening_up;
static EntryIdentity tree;
static Level levels[REMOVAL_OPEN_LEVELS];
static int depth;
static KeptEntry kept[REMOVAL_KEPT_CAPACITY];
static int kept_count;
static bool kept_mount;
static bool kept_overflow;
static unsigned moved_count;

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
    return stopSignalPending(stop_set) || pastDeadline();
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

static bool isKept(const char *name) {
    for (int i = 0; i < kept_count; i++) {
        if (kept[i].level == depth && strcmp(kept[i].name, name) == 0) {
            return true;
        }
    }
    return false;
}

// name, in the directory being emptied, stays.
static void keep(const char *name, bool mount) {
    if (mount) {
        kept_mount = true;
    }
    if (isKept(name)) {
        return;
    }
    if (kept_count == REMOVAL_KEPT_CAPACITY || !copyName(kept[kept_count].name, name)) {
        kept_overflow = true;
        return;
    }
    kept[kept_count].level = depth;
    kept_count++;
}

// Forgets what level keeps; returns whether it kept anything.
static bool dropKept(int level) {
    bool any = false;
    int count = 0;
    for (int i = 0; i < kept_count; i++) {
        if (kept[i].level == level) {
            any = true;
        } else {
            kept[count++] = kept[i];
        }
    }
    kept_count = count;
    return any;
}

// The directory name is one level deeper than the walk keeps open: it goes
// up into the root under a new name (see the note at the top). A name that
// exists already (a tree of an earlier removal that stopped) is skipped;
// plain renameat replaces only an empty directory, and only of the tree.
static void moveToRoot(int fd, const char *name) {
    int root_fd = dirfd(levels[0].listing);
    int error = 0;
    for (int attempt = 0; attempt < REMOVAL_MOVE_ATTEMPTS; attempt++) {
        char moved[32];
        snprintf(moved, sizeof(moved), ".onefile-removal-%u", moved_count++);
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
    keep(name, error == EBUSY || error == EXDEV);
}

// Enters the directory name of the directory being emptied, unless it is a
// mount point. A name replaced by something else meanwhile is left to the
// next sweep, which the entry found makes due.
static void enterDirectory(int fd, const char *name) {
    EntryIdentity seen;
    if (!identifyEntry(fd, name, &seen)) {
        if (errno != ENOENT) {
            keep(name, false);
        }
        return;
    }
    if (!seen.directory) {
        return;
    }
    if (!onTreeMount(&seen)) {
        keep(name, true);
        return;
    }
    if (depth + 1 == REMOVAL_OPEN_LEVELS) {
        moveToRoot(fd, name);
        return;
    }
    int sub_fd = openat(fd, name, DIRECTORY_FLAGS);
    if (sub_fd < 0 && errno == EACCES && openUpNamed(fd, name)) {
        sub_fd = openat(fd, name, DIRECTORY_FLAGS);
    }
    if (sub_fd < 0) {
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) {
            return;
        }
        // Fewer descriptors than levels (a low RLIMIT_NOFILE): the same
        // way out as for depth.
        if ((errno == EMFILE || errno == ENFILE) && depth > 0) {
            moveToRoot(fd, name);
            return;
        }
        keep(name, false);
        return;
    }
    // The directory opened must be the one looked at, and of the tree's
    // mount: its mount id is known for certain only here.
    EntryIdentity opened;
    if (!identifyEntry(sub_fd, "", &opened) || !opened.directory || opened.device != seen.device ||
        opened.inode != seen.inode) {
        closeDescriptor(sub_fd);
        return;
    }
    if (!opened.mount_known || !onTreeMount(&opened)) {
        closeDescriptor(sub_fd);
        keep(name, opened.mount_known);
        return;
    }
    openUpDirectory(sub_fd);
    DIR *listing = fdopendir(sub_fd);
    if (listing == NULL) {
        closeDescriptor(sub_fd);
        keep(name, false);
        return;
    }
    levels[depth].entered = true;
    depth++;
    Level *level = &levels[depth];
    level->listing = listing;
    copyName(level->name, name);
    level->found = false;
    level->entered = false;
    level->idle_sweeps = 0;
    level->exhausted = false;
}

// Removes the entry name of the directory being emptied: unlinked if it is
// not a directory (a symlink included: never followed), removed at once if
// it is an empty one, entered otherwise. unlink and rmdir never reach into
// a mount: on a mount point they fail with EBUSY.
static void removeEntry(const char *name, unsigned char type) {
    int fd = dirfd(levels[depth].listing);
    if (type != DT_DIR) {
        if (unlinkat(fd, name, 0) == 0 || errno == ENOENT) {
            return;
        }
        if (errno != EISDIR) {
            keep(name, errno == EBUSY);
            return;
        }
    }
    if (unlinkat(fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) {
        return;
    }
    if (errno == ENOTDIR) {
        // Replaced by something else since the listing; the next sweep.
        return;
    }
    if (errno != ENOTEMPTY && errno != EEXIST) {
        keep(name, errno == EBUSY);
        return;
    }
    enterDirectory(fd, name);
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
static void leaveLevel() {
    Level *child = &levels[depth];
    bool keeps = dropKept(depth) || child->exhausted;
    closeListing(child->listing);
    child->listing = NULL;
    depth--;
    bool mount = false;
    if (!keeps) {
        if (unlinkat(dirfd(levels[depth].listing), child->name, AT_REMOVEDIR) == 0 || errno == ENOENT) {
            return;
        }
        // ENOTEMPTY: filled again by someone else since its last sweep;
        // EBUSY: mounted on since it was entered.
        mount = errno == EBUSY;
    }
    keep(child->name, mount);
}

enum WalkEnd { WALK_DONE, WALK_STOPPED, WALK_OVERFLOW };

static WalkEnd walk() {
    for (;;) {
        if (stopRequested()) {
            return WALK_STOPPED;
        }
        if (kept_overflow) {
            if (depth == 0) {
                return WALK_OVERFLOW;
            }
            // The directory being emptied stays as a whole, which frees
            // what it kept.
            kept_overflow = false;
            levels[depth].exhausted = true;
            leaveLevel();
            continue;
        }
        Level *level = &levels[depth];
        // NULL at the end of the listing, or when reading it failed: the
        // same bounds apply to both.
        struct dirent *entry = readdir(level->listing);
        if (entry != NULL) {
            if (!isDotName(entry->d_name) && !isKept(entry->d_name)) {
                level->found = true;
                removeEntry(entry->d_name, entry->d_type);
            }
            continue;
        }
        if (anotherSweep(level)) {
            rewinddir(level->listing);
            continue;
        }
        if (depth == 0) {
            return WALK_DONE;
        }
        leaveLevel();
    }
}

static RemovalOutcome removeWalking(int parent_fd, const char *name, const sigset_t *stop_signals,
                                     const struct timespec *deadline) {
    stop_set = stop_signals;
    stop_deadline = deadline;
    depth = 0;
    kept_count = 0;
    kept_mount = false;
    kept_overflow = false;
    moved_count = 0;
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
    Level *root = &levels[0];
    root->listing = fdopendir(root_fd);
    if (root->listing == NULL) {
        closeDescriptor(root_fd);
        return REMOVAL_GAVE_UP;
    }
    root->name[0] = 0;
    root->found = false;
    root->entered = false;
    root->idle_sweeps = 0;
    root->exhausted = false;

    WalkEnd end = walk();
    bool root_emptied = end == WALK_DONE && !root->exhausted && kept_count == 0;
    for (; depth >= 0; depth--) {
        closeListing(levels[depth].listing);
        levels[depth].listing = NULL;
    }
    if (end == WALK_STOPPED) {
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
