/*
 * Decides everything about names and manifest bytes in memory: it touches no files, allocates
 * nothing and keeps no state between calls. One digit test serves both for checking keys and for
 * recognising the names built from them. Manifest fields are written and read byte by byte, so the
 * layout does not depend on the host's byte order or alignment. A reader takes the header once,
 * then takes records one after another, moving on by *used each time.
 */
#include "OnefileCache.h"

#include <string.h>

static bool isLowerHex(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool isCacheKey(const unsigned char *value, size_t length) {
    if (length != CACHE_KEY_SIZE) {
        return false;
    }
    for (size_t i = 0; i < length; i++) {
        if (!isLowerHex(value[i])) {
            return false;
        }
    }
    return true;
}

// The key is copied unchecked, so it must have CACHE_KEY_SIZE readable bytes; it needs no
// terminator.
void cacheEntryName(const char *program, size_t length, const char *key, char *name) {
    size_t kept = length < CACHE_PROGRAM_NAME_LIMIT ? length : CACHE_PROGRAM_NAME_LIMIT;
    memcpy(name, program, kept);
    // classifyCacheMember never takes a dotted name for an entry, so ".tool" becomes
    // "_tool-<key>". With an empty program name[0] is not yet written, hence the test of kept.
    if (kept != 0 && name[0] == '.') {
        name[0] = '_';
    }
    name[kept] = '-';
    memcpy(name + kept + 1, key, CACHE_KEY_SIZE);
    name[kept + 1 + CACHE_KEY_SIZE] = 0;
}

// The digit test stops at a terminator, so a shorter string is not read past its end.
static bool isHexRun(const char *text, size_t length) {
    return isCacheKey((const unsigned char *)text, length) && text[length] == 0;
}

// *pid is written only for CACHE_MEMBER_WORK.
CacheMember classifyCacheMember(const char *name, const char *own_entry, long long *pid) {
    size_t length = strlen(name);
    size_t own_length = strlen(own_entry);
    if (strncmp(name, CACHE_WORK_PREFIX, strlen(CACHE_WORK_PREFIX)) == 0) {
        const char *at = name + strlen(CACHE_WORK_PREFIX);
        long long value = 0;
        size_t digits = 0;
        // Ten digits cannot overflow value; an eleventh stands where the dash must be, and the
        // name is refused.
        for (; at[digits] >= '0' && at[digits] <= '9' && digits < 10; digits++) {
            value = value * 10 + (at[digits] - '0');
        }
        if (digits == 0 || at[digits] != '-' || !isHexRun(at + digits + 1, CACHE_KEY_SIZE)) {
            return CACHE_MEMBER_OTHER;
        }
        *pid = value;
        return CACHE_MEMBER_WORK;
    }
    if (strncmp(name, CACHE_ASIDE_PREFIX, strlen(CACHE_ASIDE_PREFIX)) == 0) {
        return isHexRun(name + strlen(CACHE_ASIDE_PREFIX), CACHE_KEY_SIZE) ? CACHE_MEMBER_ASIDE : CACHE_MEMBER_OTHER;
    }
    // "<program>-<key>": a dash and 16 digits at the end, something before.
    if (name[0] == '.' || length < CACHE_KEY_SIZE + 2 || name[length - CACHE_KEY_SIZE - 1] != '-' ||
        !isHexRun(name + length - CACHE_KEY_SIZE, CACHE_KEY_SIZE)) {
        return CACHE_MEMBER_OTHER;
    }
    // The start's own entry counts as OTHER so that it is not offered for removal.
    if (strcmp(name, own_entry) == 0) {
        return CACHE_MEMBER_OTHER;
    }
    size_t program_length = length - CACHE_KEY_SIZE - 1;
    // Keys have a fixed size, so equal total lengths mean equally long program parts: for
    // "app-<key>" only the first 3 bytes are compared.
    if (own_length == length && strncmp(name, own_entry, program_length) == 0) {
        return CACHE_MEMBER_ENTRY;
    }
    return CACHE_MEMBER_FOREIGN;
}

static void putLittle(unsigned char *at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; i++) {
        at[i] = (unsigned char)(value >> (8 * i));
    }
}

static uint64_t takeLittle(const unsigned char *at, int bytes) {
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; i--) {
        value = (value << 8) | at[i];
    }
    return value;
}

void putManifestHeader(unsigned char header[CACHE_MANIFEST_HEADER_SIZE], uint32_t count) {
    memcpy(header, CACHE_MANIFEST_MAGIC, 4);
    putLittle(header + 4, count, 4);
}

void putManifestRecordHeader(unsigned char header[CACHE_RECORD_HEADER_SIZE], uint64_t size, size_t length) {
    putLittle(header, size, 8);
    putLittle(header + 8, length, 2);
}

bool takeManifestHeader(const unsigned char *header, size_t available, uint32_t *count) {
    if (available < CACHE_MANIFEST_HEADER_SIZE || memcmp(header, CACHE_MANIFEST_MAGIC, 4) != 0) {
        return false;
    }
    *count = (uint32_t)takeLittle(header + 4, 4);
    // A manifest without records has no program to run, so zero is refused.
    return *count != 0;
}

// The outputs are set only with MANIFEST_RECORD, and *name points into the caller's buffer. A
// 5-byte name gives *used = 15.
ManifestStep takeManifestRecord(const unsigned char *at, size_t available, uint64_t *size, const unsigned char **name,
                                size_t *length, size_t *used) {
    if (available < CACHE_RECORD_HEADER_SIZE) {
        return MANIFEST_NEED_MORE;
    }
    size_t name_length = (size_t)takeLittle(at + 8, 2);
    // Tested before the name has arrived, so a bad length is not answered with a request for more
    // bytes.
    if (name_length == 0 || name_length > CACHE_NAME_LIMIT) {
        return MANIFEST_BAD;
    }
    if (available - CACHE_RECORD_HEADER_SIZE < name_length) {
        return MANIFEST_NEED_MORE;
    }
    *size = takeLittle(at, 8);
    *name = at + CACHE_RECORD_HEADER_SIZE;
    *length = name_length;
    *used = CACHE_RECORD_HEADER_SIZE + name_length;
    return MANIFEST_RECORD;
}

// The limit itself is due: an entry expires at an age of 2592000 seconds, not at 2591999.
static bool isDue(long long then, long long now, long long interval) {
    // A time ahead of the clock counts as now.
    return then < now && now - then >= interval;
}

bool cacheEntryExpired(long long then, long long now) {
    return isDue(then, now, CACHE_ENTRY_MAX_AGE);
}

bool cacheSweepDue(long long then, long long now) {
    return isDue(then, now, CACHE_SWEEP_INTERVAL);
}

bool cacheTouchDue(long long then, long long now) {
    return isDue(then, now, CACHE_TOUCH_INTERVAL);
}
