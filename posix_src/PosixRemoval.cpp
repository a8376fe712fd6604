#include "PosixRemoval.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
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

static const int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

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

// What the removal needs to know of a directory entry.
struct Identity {
    bool directory;
    uint64_t device;
    uint64_t inode;
    bool mount_known;
    uint64_t mount;
    bool mount_root;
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
static Identity tree;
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

static bool isDotName(const char *name) {
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// The stop signals are blocked by the caller (the launcher takes its run
// signals with sigwaitinfo), so one that was sent waits in the pending set.
// About 0.2 us a call, against several for the unlink that follows.
static bool stopRequested() {
    if (stop_set == NULL) {
        return false;
    }
    sigset_t pending;
    if (sigpending(&pending) != 0) {
        // Fails only for a bad pointer.
        return false;
    }
    for (int sig = 1; sig < NSIG; sig++) {
        if (sigismember(stop_set, sig) == 1 && sigismember(&pending, sig) == 1) {
            return true;
        }
    }
    return false;
}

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
    closeDescriptor(info);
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

// Looks at name inside dir_fd, or at dir_fd itself when name is "", never
// through a symlink and never triggering an automount.
static bool identify(int dir_fd, const char *name, Identity *found) {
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

// A directory of the tree's own mount. A mount point shows another mount
// id, a bind mount of the same file system too, which st_dev cannot tell.
// Where the id of a name is not known (no STATX_MNT_ID), the check made on
// the opened descriptor decides.
static bool onTreeMount(const Identity *found) {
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
    Identity seen;
    if (!identify(fd, name, &seen)) {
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
    Identity opened;
    if (!identify(sub_fd, "", &opened) || !opened.directory || opened.device != seen.device ||
        opened.inode != seen.inode) {
        closeDescriptor(sub_fd);
        return;
    }
    if (!opened.mount_known || !onTreeMount(&opened)) {
        closeDescriptor(sub_fd);
        keep(name, opened.mount_known);
        return;
    }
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

RemovalOutcome removeTree(int parent_fd, const char *name, const sigset_t *stop_signals) {
    stop_set = stop_signals;
    depth = 0;
    kept_count = 0;
    kept_mount = false;
    kept_overflow = false;
    moved_count = 0;
    if (stopRequested()) {
        return REMOVAL_STOPPED;
    }
    int root_fd = openat(parent_fd, name, DIRECTORY_FLAGS);
    if (root_fd < 0) {
        return errno == ENOENT ? REMOVAL_DONE : REMOVAL_GAVE_UP;
    }
    Identity parent;
    if (!identify(parent_fd, "", &parent) || !identify(root_fd, "", &tree) || !parent.mount_known ||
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
