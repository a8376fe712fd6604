// The reusable cache on Linux (core/CacheRules.h has its names, manifest
// and ages): a per-user root, $ZALTEN_ONEFILE_CACHE_DIR, else
// $XDG_CACHE_HOME/onefile, else $HOME/.cache/onefile, private (0700), in
// which a payload with a cache key is unpacked once and reused.
//
// Holding: a run keeps a shared flock on the directory it runs from (an
// entry, or the working folder it unpacks into and then publishes), on a
// descriptor of its own that no child inherits, until it ends. Whatever
// removes an entry, a working folder or one renamed aside takes an
// exclusive flock without waiting first, and leaves it when that fails. The
// lock is the directory's own, so that it goes wherever the tree is renamed
// and needs no second file to clean up.
//
// Nothing is followed through a link: the root and everything in it are
// opened with O_NOFOLLOW, level by level. A root or entry that is a link,
// belongs to another user or may be written by others is never used; the
// run unpacks afresh into the temporary directory instead, silently.
#ifndef ONEFILE_POSIX_CACHE_H
#define ONEFILE_POSIX_CACHE_H

#include "CacheRules.h"

#include <stdint.h>

#define CACHE_PROGRAM_CAPACITY (CACHE_NAME_LIMIT + 1)

// Where a cached run's tree is (CacheStart and CachePublish in
// core/CacheRules.h say what it is).
struct CacheDir {
    int parent_fd;                        // the root's descriptor
    char name[CACHE_PATH_CAPACITY];       // the tree's name inside the root
    char path[CACHE_PATH_CAPACITY];       // its full path
    int fd;                               // its descriptor, one of the run's own (no lock on it)
    char program[CACHE_PROGRAM_CAPACITY]; // CACHE_START_REUSE: the program, relative to fd
    int error;                            // CACHE_FULL: the system's error (ENOSPC, EDQUOT)
};

// Finds this payload's entry for the packed file at own_path, checks it and
// holds it, or makes a working folder for it.
CacheStart openCache(const char *own_path, const char *key, CacheDir *dir);

// While unpacking into a working folder: one file of the tree, complete.
void recordCacheFile(const char *relative_path, uint64_t size);

// Once every file is written: the manifest, then the rename that publishes
// the working folder, then the removal of what the cache no longer needs.
CachePublish publishCacheEntry(CacheDir *dir);

#endif
