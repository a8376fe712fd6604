// The reusable cache's rules that no platform changes: the names of what
// lives in a cache root, the manifest that says an entry is complete, and
// the ages after which entries and sweeps are due. The platform halves
// (posix_src/Cache, static_src/Cache) do the file work around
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
// regular file of its size is an entry that may be reused. The manifest is
// written as CACHE_MANIFEST_PART_NAME and renamed when complete.
//
// Written once here, for both halves: the names, the manifest's format,
// its structure check and its split for the check on threads, the limits,
// and what a sweep takes; the halves do the file work (posix_src/Cache,
// static_src/Cache). Names go through templates over the unit type where
// the halves differ by it (wchar_t on Windows, char on POSIX).
#ifndef ONEFILE_CORE_CACHE_RULES_H
#define ONEFILE_CORE_CACHE_RULES_H

#include <stddef.h>
#include <stdint.h>

#include "PayloadFormat.h"

#define CACHE_MANIFEST_NAME ".onefile-manifest"
#define CACHE_MANIFEST_PART_NAME CACHE_MANIFEST_NAME ".part"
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
// The random bits of a working folder's or an aside entry's name.
#define CACHE_RANDOM_BYTES (CACHE_KEY_SIZE / 2)
// Room for those names, terminated: ".work-<pid>-<16 hex>", ".old-<16 hex>".
#define CACHE_MEMBER_NAME_CAPACITY 64
// A path in the cache: the root's, a member's, a file's in an entry (units
// of the half's own).
#define CACHE_PATH_CAPACITY 4096

// Attempts at an entry that changes under the run: another start removing
// or replacing it between the look and the hold.
#define CACHE_LOOKUP_ATTEMPTS 4
// The manifest is written through a buffer of this size, which holds the
// largest record many times over.
#define CACHE_MANIFEST_BUFFER_SIZE 65536
// A manifest larger than this is not one the launcher wrote (a record is at
// most 4 KiB, and a payload of 16,384 such files is far beyond any).
#define CACHE_MANIFEST_SIZE_LIMIT (64u << 20)
// Large trees are checked on threads, each a run of the manifest's records
// (bench/README.md has the figures); below this many files per thread a
// thread costs more than it saves. No half uses more than
// CACHE_CHECK_PARTS_LIMIT.
#define CACHE_CHECK_FILES_PER_THREAD 256
#define CACHE_CHECK_PARTS_LIMIT 8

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
// unpacked (the POSIX half's Cache.h and the Windows half's
// Cache.h say how).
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

// The manifest being written: records gather in bytes (the header's place
// first) and go out through the half's write when the next does not fit.
// failed is set by the half's write too; nothing is added after it.
struct ManifestBuffer {
    unsigned char bytes[CACHE_MANIFEST_BUFFER_SIZE];
    size_t used;
    uint32_t count;
    bool failed;
};

// A new manifest, failed from the start when its file could not be made.
void startManifest(ManifestBuffer *manifest, bool failed);

// Adds the record of a file of size bytes whose name is length bytes
// (1 to CACHE_NAME_LIMIT, else the manifest fails); write_out writes
// bytes[0, used) when the record does not fit behind them.
void addManifestRecord(ManifestBuffer *manifest, const void *name, size_t length, uint64_t size,
                       void (*write_out)(const unsigned char *data, size_t size));

enum ManifestStep {
    MANIFEST_RECORD,    // *size, *name and *length describe one record of *used bytes
    MANIFEST_NEED_MORE, // available holds only part of the next record
    MANIFEST_BAD,       // a record that breaks the rules
};

// The record at the start of available bytes.
ManifestStep takeManifestRecord(const unsigned char *at, size_t available, uint64_t *size, const unsigned char **name,
                                size_t *length, size_t *used);

// The record after the one at at, of a manifest whose structure was
// checked (splitManifest): its size and name.
const unsigned char *nextManifestRecord(const unsigned char *at, uint64_t *size, const unsigned char **name,
                                        size_t *length);

// A manifest's records split for the check: part k is count[k] records from
// first[k] on; the first record, the program, is program_name.
struct ManifestParts {
    uint32_t records;
    int parts;
    const unsigned char *first[CACHE_CHECK_PARTS_LIMIT];
    uint32_t count[CACHE_CHECK_PARTS_LIMIT];
    const unsigned char *program_name;
    size_t program_length;
};

// Checks the manifest of size bytes at map (the header's count of records
// that end exactly at its end, each name whole units of unit_size bytes,
// none of them zero, at most name_limit bytes), and splits its records into
// runs for up to max_parts threads, no more than processors (when known,
// above 0).
bool splitManifest(const unsigned char *map, size_t size, size_t unit_size, size_t name_limit, int max_parts,
                   long processors, ManifestParts *parts);

// What a sweep of the root removes, when no run holds it.
enum CacheSweepScope {
    CACHE_SWEEP_LEFT_OVER, // working folders whose maker is gone, entries renamed aside
    CACHE_SWEEP_VERSIONS,  // those, and the program's other entries
    CACHE_SWEEP_DAILY,     // those, and every entry not started for CACHE_ENTRY_MAX_AGE
};

enum CacheSweepTake {
    CACHE_TAKE_NOTHING,
    CACHE_TAKE_VERSION,  // another version of the program: one that a run holds is removed later
    CACHE_TAKE_LEFTOVER, // a working folder or an entry renamed aside, CACHE_LEFTOVER_REMOVALS a sweep
    CACHE_TAKE_EXPIRED,  // another program's entry, if it was not started for CACHE_ENTRY_MAX_AGE
};

// What a sweep of scope does with a member of the root.
CacheSweepTake cacheSweepTake(CacheMember member, CacheSweepScope scope);

// Whether something last started (or swept) at the time then, in seconds,
// is due at now for removal, for a new sweep, for a new time stamp. A time
// in the future (a clock set back) counts as now.
bool cacheEntryExpired(long long then, long long now);
bool cacheSweepDue(long long then, long long now);
bool cacheTouchDue(long long then, long long now);

// The half's random source: CACHE_RANDOM_BYTES bits for a member's name;
// false when the system gives none.
bool cacheRandomBits(unsigned char *bits);

// A member's name of random bits: "<prefix><16 lowercase hex digits>",
// terminated.
template <typename Unit> void putRandomMemberName(Unit *name, const char *prefix, const unsigned char *bits) {
    for (; *prefix != 0; prefix++) {
        *name++ = (Unit)*prefix;
    }
    for (int i = 0; i < CACHE_RANDOM_BYTES; i++) {
        *name++ = (Unit) "0123456789abcdef"[bits[i] >> 4];
        *name++ = (Unit) "0123456789abcdef"[bits[i] & 15];
    }
    *name = 0;
}

// A working folder's name: ".work-<pid>-<16 hex>", pid in decimal.
template <typename Unit> void putWorkFolderName(Unit *name, unsigned long pid, const unsigned char *bits) {
    char prefix[32] = CACHE_WORK_PREFIX;
    char digits[24];
    int count = 0;
    do {
        digits[count++] = (char)('0' + pid % 10);
        pid /= 10;
    } while (pid != 0);
    size_t at = sizeof(CACHE_WORK_PREFIX) - 1;
    while (count != 0) {
        prefix[at++] = digits[--count];
    }
    prefix[at++] = '-';
    prefix[at] = 0;
    putRandomMemberName(name, prefix, bits);
}

// An entry put aside: ".old-<16 hex>"; a working folder of the process pid.
// False when the half's random source gives nothing.
template <typename Unit> bool asideName(Unit *name) {
    unsigned char bits[CACHE_RANDOM_BYTES];
    if (!cacheRandomBits(bits)) {
        return false;
    }
    putRandomMemberName(name, CACHE_ASIDE_PREFIX, bits);
    return true;
}

template <typename Unit> bool workFolderName(Unit *name, unsigned long pid) {
    unsigned char bits[CACHE_RANDOM_BYTES];
    if (!cacheRandomBits(bits)) {
        return false;
    }
    putWorkFolderName(name, pid, bits);
    return true;
}

#endif
