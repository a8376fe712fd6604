// The reusable cache's rules that no platform changes: the names of what
// lives in a cache root, the manifest that says an entry is complete, and
// the ages after which entries and sweeps are due. The platform halves
// (posix_src/PosixCache, static_src/HelpersCache) do the file work around
// them.
//
// A cache root holds, side by side:
//   <program>-<key>        an entry: a published unpacked tree, <key> the
//                          payload's 16 lowercase hex digits (option 0x0004),
//                          <program> the packed file's own name
//   .work-<pid>-<16 hex>   a working folder, into which a first start unpacks
//                          before it publishes it as an entry by one rename
//   .old-<16 hex>          an entry renamed aside to be replaced or removed
//   .swept                 a file whose time says when the last sweep ran
// Names that begin with '.' never collide with an entry: a packed file's
// name that begins with '.' has its dot replaced in the entry's name.
//
// Manifest, the file CACHE_MANIFEST_NAME inside an entry, written last
// (little-endian):
//   "ZMAN", uint32 record count, then that many records back to back that
//   end exactly at the file's end:
//     uint64 size, uint16 name length L (1 to CACHE_NAME_LIMIT), L bytes of
//     name: the file's path relative to the entry, in the half's own form
//     (POSIX: bytes with '/'; Windows: UTF-16LE units with '\\')
// The first record is the program. A file whose every record exists as a
// regular file of its size is an entry that may be reused.
#ifndef __ONEFILE_CACHE_H__
#define __ONEFILE_CACHE_H__

#include <stddef.h>
#include <stdint.h>

#include "PayloadFormat.h"

#define CACHE_MANIFEST_NAME ".onefile-manifest"
#define CACHE_MANIFEST_MAGIC "ZMAN"
#define CACHE_MANIFEST_HEADER_SIZE 8
#define CACHE_RECORD_HEADER_SIZE 10
#define CACHE_NAME_LIMIT 4096
// The longest part of the packed file's name that an entry's name keeps:
// with '-' and the key the entry's name stays far below the 255 bytes a
// file name may have.
#define CACHE_PROGRAM_NAME_LIMIT 200
#define CACHE_ENTRY_NAME_CAPACITY (CACHE_PROGRAM_NAME_LIMIT + 1 + CACHE_KEY_SIZE + 1)
#define CACHE_WORK_PREFIX ".work-"
#define CACHE_ASIDE_PREFIX ".old-"
#define CACHE_SWEEP_MARK ".swept"

// An entry not started for this long is removed by the next sweep; sweeps
// run at most once per CACHE_SWEEP_INTERVAL; a start brings its entry's
// time up to date once per CACHE_TOUCH_INTERVAL (one system call that
// every start would otherwise pay).
#define CACHE_ENTRY_MAX_AGE (30 * 86400LL)
#define CACHE_SWEEP_INTERVAL 86400LL
#define CACHE_TOUCH_INTERVAL 3600LL
// A sweep removes at most this many leftovers (working folders of killed
// starts, entries renamed aside), as the sweep of killed runs' trees does:
// a start pays for a few, and the next first start or daily sweep goes on.
#define CACHE_LEFTOVER_REMOVALS 4

// What a half's cache makes of a start, and of the publication of what it
// unpacked (the POSIX half's PosixCache.h and the Windows half's
// HelpersCache.h say how).
enum CacheStart {
    CACHE_START_REUSE,  // the tree is a complete entry, held: run its program
    CACHE_START_UNPACK, // the tree is a new working folder, held: unpack into it
    CACHE_START_FRESH,  // no usable cache: unpack into the temporary directory
};

enum CachePublish {
    CACHE_PUBLISHED,    // the tree is the entry now, held
    CACHE_LOST,         // another start published first: the working folder is gone
    CACHE_KEPT_PRIVATE, // the manifest or the rename failed: run from the working folder and remove it at the end
    CACHE_FULL,         // the disk or quota filled while the manifest was written: the run ends as on a full
                        // disk during the unpack (one line, status 2, the working folder removed)
};

// Whether value (length bytes) is a cache key: exactly CACHE_KEY_SIZE
// lowercase hexadecimal digits.
bool isCacheKey(const unsigned char *value, size_t length);

// The entry's name for a packed file called program (length bytes, its
// base name without folders) and key: "<program>-<key>", the program's part
// cut to CACHE_PROGRAM_NAME_LIMIT bytes and a leading '.' made '_'. Written
// into name (CACHE_ENTRY_NAME_CAPACITY bytes, terminated).
void cacheEntryName(const char *program, size_t length, const char *key, char *name);

enum CacheMember {
    CACHE_MEMBER_OTHER,   // nothing the cache made, or nothing a start removes
    CACHE_MEMBER_ENTRY,   // an entry of the program named, of another key
    CACHE_MEMBER_FOREIGN, // an entry of another program
    CACHE_MEMBER_WORK,    // a working folder; *pid is its maker's
    CACHE_MEMBER_ASIDE,   // an entry renamed aside
};

// What name, a member of a cache root, is, for a start whose own entry is
// called own_entry (the other entries of its program differ only in the key).
CacheMember classifyCacheMember(const char *name, const char *own_entry, long long *pid);

// The manifest's header for count records.
void putManifestHeader(unsigned char header[CACHE_MANIFEST_HEADER_SIZE], uint32_t count);

// Writes a record's header (size and name length) for a name of length
// bytes (1 to CACHE_NAME_LIMIT); the name follows it.
void putManifestRecordHeader(unsigned char header[CACHE_RECORD_HEADER_SIZE], uint64_t size, size_t length);

// Reads the header: false when it is not one. *count is the record count.
bool takeManifestHeader(const unsigned char *header, size_t available, uint32_t *count);

enum ManifestStep {
    MANIFEST_RECORD,    // *size, *name and *length describe one record of *used bytes
    MANIFEST_NEED_MORE, // available holds only part of the next record
    MANIFEST_BAD,       // a record that breaks the rules
};

// The record at the start of available bytes.
ManifestStep takeManifestRecord(const unsigned char *at, size_t available, uint64_t *size, const unsigned char **name,
                                size_t *length, size_t *used);

// Whether something last started (or swept) at the time then, in seconds,
// is due at now for removal, for a new sweep, for a new time stamp. A time
// in the future (a clock set back) counts as now.
bool cacheEntryExpired(long long then, long long now);
bool cacheSweepDue(long long then, long long now);
bool cacheTouchDue(long long then, long long now);

#endif
