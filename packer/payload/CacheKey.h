// The payload's key in the launchers' reusable cache (option 0x0004): 16
// lowercase hex digits of a 64-bit XXH64 hash, seed 0, over every other
// option record (kind, length and value, little-endian, in order) and then
// the entry frames exactly as written. The same payload packed twice hashes
// alike (the frames do not depend on the number of workers); any other
// difference in the files or options changes the frames or the records.
// XXH64 is zstd's own copy, part of the library the packer links already;
// the key guards against accidents, not against someone who packs a
// colliding payload on purpose (who could as well ship any program).
#ifndef ONEFILE_PACKER_CACHE_KEY_H
#define ONEFILE_PACKER_CACHE_KEY_H

#include "core/PayloadFormat.h"

#include <cstddef>
#include <cstdint>
#include <string>

class CacheKey {
public:
    CacheKey();
    ~CacheKey();
    CacheKey(const CacheKey &) = delete;
    CacheKey &operator=(const CacheKey &) = delete;

    void addRecord(uint16_t kind, const unsigned char *value, size_t size);
    void addFrameBytes(const void *data, size_t size);
    // The digits for everything added so far.
    std::string digits() const;

private:
    struct State;
    State *state_;
};

// What the key record holds until the frames are written: the same number
// of bytes, replaced in place afterwards.
std::string cacheKeyPlaceholder();

#endif
