// The reusable cache on Windows (core/CacheRules.h has its names,
// manifest and ages): a per-user root, %ZALTEN_ONEFILE_CACHE_DIR%, else
// %LOCALAPPDATA%\onefile, made with the extraction directory's owner-only
// protected DACL, in which a payload with a cache key is unpacked once and
// reused.
//
// Holding: a run keeps a handle on the folder it runs from (an entry, or the
// working folder it unpacks into and then publishes) that does not share
// deletion, until it ends; the child does not inherit it. Whatever removes
// an entry, a working folder or one renamed aside first opens it for
// deletion sharing nothing, which fails while any run holds it, renames it
// aside on that handle and only then removes it. Handles end with their
// process, so a killed run holds nothing.
//
// Nothing is followed through a link: the root and every folder and file of
// an entry must be a real directory or file, no reparse point. A root or
// entry that is a link, belongs to another user or lets another user write
// is never used; the run unpacks afresh into the temporary directory, as
// without a key, silently.
#ifndef ONEFILE_WINDOWS_CACHE_H
#define ONEFILE_WINDOWS_CACHE_H

#include "CacheRules.h"

#include <windows.h>

#include <stdint.h>

// Finds this payload's entry for the packed file at own_path (a full path),
// checks it and holds it, or makes and holds a working folder for it. The
// tree's full path goes into tree (capacity units); for CACHE_START_REUSE
// the program's full path into program (capacity units).
CacheStart openCache(const wchar_t *own_path, const char *key, wchar_t *tree, wchar_t *program, size_t capacity);

// While unpacking into the working folder: one file of the tree, complete,
// its name relative to the folder.
void recordCacheFile(const wchar_t *relative_name, uint64_t size);

// Once every file is written: the manifest, then the rename that publishes
// the working folder, then the removal of what the cache no longer needs.
// CACHE_PUBLISHED leaves the entry's full path in tree; CACHE_FULL the
// system's error for GetLastError.
CachePublish publishCacheEntry(wchar_t *tree, size_t capacity);

// Ends the hold on the working folder, before the run removes it itself.
void releaseCacheHold();

#endif
