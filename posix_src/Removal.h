// Removal of the extraction tree.
#ifndef ONEFILE_POSIX_REMOVAL_H
#define ONEFILE_POSIX_REMOVAL_H

#include <signal.h>
#include <time.h>

enum RemovalOutcome {
    // The tree is gone (or was not there).
    REMOVAL_DONE,
    // Something is mounted inside the tree (or on it): what holds a mount
    // stays, the rest of the tree went.
    REMOVAL_LEFT_MOUNT,
    // Entries that could not be removed, a tree changing under the removal
    // beyond its bounds, or a name that is not a directory: the rest went.
    REMOVAL_GAVE_UP,
    // One of the stop signals was pending, or the deadline passed: the
    // removal stopped where it was.
    REMOVAL_STOPPED
};

// Removes the directory name inside parent_fd and everything below it, of
// any depth and width, with a bounded number of descriptors, and ends.
// Relative to directory descriptors opened with O_NOFOLLOW | O_DIRECTORY:
// a symlink is unlinked, never followed, at any level, and a mount point
// (of another file system or a bind mount of the same one) is never
// entered. Entries that vanish meanwhile count as removed.
//
// stop_signals may be NULL; when one of them is pending (sigpending), the
// removal returns REMOVAL_STOPPED. The removal is silent: its caller words
// the outcome. Not reentrant (one tree at a time, as the launcher has).
RemovalOutcome removeTree(int parent_fd, const char *name, const sigset_t *stop_signals);

// The same, stopping (REMOVAL_STOPPED) also once CLOCK_MONOTONIC reaches
// deadline (may be NULL). What stays is a smaller tree of the same name,
// which a later removal takes on from there.
RemovalOutcome removeTreeUntil(int parent_fd, const char *name, const sigset_t *stop_signals,
                               const struct timespec *deadline);

// The same for a tree of the user's own that nothing of the user's may
// keep, as a cache entry no run holds: a folder whose modes close it to
// its owner (000, 0500) is given the owner's read, write and search bits
// on the way down, never through a link. removeTree leaves such a folder,
// as what the program made so is the program's to keep.
RemovalOutcome removeOwnedTree(int parent_fd, const char *name, const sigset_t *stop_signals);

// Whether one of stop_signals (may be NULL), which the caller keeps
// blocked, is pending.
bool stopSignalPending(const sigset_t *stop_signals);

#endif
