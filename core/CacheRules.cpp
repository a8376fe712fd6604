#include "CacheRules.h"

#include "LittleEndian.h"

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

void cacheEntryName(const char *program, size_t length, const char *key, char *name) {
    size_t kept = length < CACHE_PROGRAM_NAME_LIMIT ? length : CACHE_PROGRAM_NAME_LIMIT;
    memcpy(name, program, kept);
    if (kept != 0 && name[0] == '.') {
        name[0] = '_';
    }
    name[kept] = '-';
    memcpy(name + kept + 1, key, CACHE_KEY_SIZE);
    name[kept + 1 + CACHE_KEY_SIZE] = 0;
}

static bool isHexRun(const char *text, size_t length) {
    return isCacheKey((const unsigned char *)text, length) && text[length] == 0;
}

CacheMember classifyCacheMember(const char *name, const char *own_entry, long long *pid) {
    size_t length = strlen(name);
    size_t own_length = strlen(own_entry);
    if (strncmp(name, CACHE_WORK_PREFIX, strlen(CACHE_WORK_PREFIX)) == 0) {
        const char *at = name + strlen(CACHE_WORK_PREFIX);
        long long value = 0;
        size_t digits = 0;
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
    if (strcmp(name, own_entry) == 0) {
        return CACHE_MEMBER_OTHER;
    }
    size_t program_length = length - CACHE_KEY_SIZE - 1;
    if (own_length == length && strncmp(name, own_entry, program_length) == 0) {
        return CACHE_MEMBER_ENTRY;
    }
    return CACHE_MEMBER_FOREIGN;
}

void putManifestHeader(unsigned char header[CACHE_MANIFEST_HEADER_SIZE], uint32_t count) {
    memcpy(header, CACHE_MANIFEST_MAGIC, 4);
    storeLittle32(header + 4, count);
}

void putManifestRecordHeader(unsigned char header[CACHE_RECORD_HEADER_SIZE], uint64_t size, size_t length) {
    storeLittle64(header, size);
    storeLittle16(header + 8, (uint16_t)length);
}

bool takeManifestHeader(const unsigned char *header, size_t available, uint32_t *count) {
    if (available < CACHE_MANIFEST_HEADER_SIZE || memcmp(header, CACHE_MANIFEST_MAGIC, 4) != 0) {
        return false;
    }
    *count = loadLittle32(header + 4);
    return *count != 0;
}

ManifestStep takeManifestRecord(const unsigned char *at, size_t available, uint64_t *size, const unsigned char **name,
                                size_t *length, size_t *used) {
    if (available < CACHE_RECORD_HEADER_SIZE) {
        return MANIFEST_NEED_MORE;
    }
    size_t name_length = loadLittle16(at + 8);
    if (name_length == 0 || name_length > CACHE_NAME_LIMIT) {
        return MANIFEST_BAD;
    }
    if (available - CACHE_RECORD_HEADER_SIZE < name_length) {
        return MANIFEST_NEED_MORE;
    }
    *size = loadLittle64(at);
    *name = at + CACHE_RECORD_HEADER_SIZE;
    *length = name_length;
    *used = CACHE_RECORD_HEADER_SIZE + name_length;
    return MANIFEST_RECORD;
}

void startManifest(ManifestBuffer *manifest, bool failed) {
    manifest->used = CACHE_MANIFEST_HEADER_SIZE;
    manifest->count = 0;
    manifest->failed = failed;
}

void addManifestRecord(ManifestBuffer *manifest, const void *name, size_t length, uint64_t size,
                       void (*write_out)(const unsigned char *data, size_t size)) {
    if (manifest->failed || length == 0 || length > CACHE_NAME_LIMIT) {
        manifest->failed = true;
        return;
    }
    if (sizeof(manifest->bytes) - manifest->used < CACHE_RECORD_HEADER_SIZE + length) {
        // The header's place at the start is written at the end.
        write_out(manifest->bytes, manifest->used);
        manifest->used = 0;
    }
    putManifestRecordHeader(manifest->bytes + manifest->used, size, length);
    memcpy(manifest->bytes + manifest->used + CACHE_RECORD_HEADER_SIZE, name, length);
    manifest->used += CACHE_RECORD_HEADER_SIZE + length;
    manifest->count++;
}

const unsigned char *nextManifestRecord(const unsigned char *at, uint64_t *size, const unsigned char **name,
                                        size_t *length) {
    size_t used = 0;
    // Cannot fail: the structure was checked first.
    takeManifestRecord(at, CACHE_RECORD_HEADER_SIZE + CACHE_NAME_LIMIT, size, name, length, &used);
    return at + used;
}

static bool hasZeroUnit(const unsigned char *name, size_t length, size_t unit_size) {
    for (size_t at = 0; at < length; at += unit_size) {
        size_t zero = 0;
        while (zero < unit_size && name[at + zero] == 0) {
            zero++;
        }
        if (zero == unit_size) {
            return true;
        }
    }
    return false;
}

// How many threads check count records: one per CACHE_CHECK_FILES_PER_THREAD,
// and one alone below twice that.
static int checkParts(uint32_t count, int max_parts, long processors) {
    if (count < 2 * CACHE_CHECK_FILES_PER_THREAD) {
        return 1;
    }
    int parts = (int)(count / CACHE_CHECK_FILES_PER_THREAD);
    parts = parts > max_parts ? max_parts : parts;
    parts = processors >= 1 && parts > processors ? (int)processors : parts;
    return parts < 1 ? 1 : parts;
}

bool splitManifest(const unsigned char *map, size_t size, size_t unit_size, size_t name_limit, int max_parts,
                   long processors, ManifestParts *parts) {
    uint32_t count = 0;
    if (!takeManifestHeader(map, size, &count)) {
        return false;
    }
    parts->records = count;
    parts->parts = checkParts(count, max_parts > CACHE_CHECK_PARTS_LIMIT ? CACHE_CHECK_PARTS_LIMIT : max_parts,
                              processors);
    size_t at = CACHE_MANIFEST_HEADER_SIZE;
    int part = 0;
    for (uint32_t i = 0; i < count; i++) {
        uint64_t file_size = 0;
        const unsigned char *name = NULL;
        size_t length = 0;
        size_t used = 0;
        if (takeManifestRecord(map + at, size - at, &file_size, &name, &length, &used) != MANIFEST_RECORD ||
            length % unit_size != 0 || length > name_limit || hasZeroUnit(name, length, unit_size)) {
            return false;
        }
        if (i == 0) {
            parts->program_name = name;
            parts->program_length = length;
        }
        // Part k begins at record k * count / parts.
        if (part < parts->parts && i == (uint32_t)((uint64_t)part * count / (uint64_t)parts->parts)) {
            parts->first[part] = map + at;
            uint64_t next = part + 1 == parts->parts ? count : (uint64_t)(part + 1) * count / (uint64_t)parts->parts;
            parts->count[part] = (uint32_t)(next - (uint64_t)part * count / (uint64_t)parts->parts);
            part++;
        }
        at += used;
    }
    return at == size;
}

CacheSweepTake cacheSweepTake(CacheMember member, CacheSweepScope scope) {
    switch (member) {
    case CACHE_MEMBER_ENTRY:
        return scope != CACHE_SWEEP_LEFT_OVER ? CACHE_TAKE_VERSION : CACHE_TAKE_NOTHING;
    case CACHE_MEMBER_WORK:
    case CACHE_MEMBER_ASIDE:
        return CACHE_TAKE_LEFTOVER;
    case CACHE_MEMBER_FOREIGN:
        return scope == CACHE_SWEEP_DAILY ? CACHE_TAKE_EXPIRED : CACHE_TAKE_NOTHING;
    case CACHE_MEMBER_OTHER:
        break;
    }
    return CACHE_TAKE_NOTHING;
}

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
