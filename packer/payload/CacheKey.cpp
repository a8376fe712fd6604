#include "payload/CacheKey.h"

#include "core/LittleEndian.h"

// zstd's copy of xxHash, its names prefixed with ZSTD_ (XXH_NAMESPACE);
// the state's layout is needed to keep one in place.
#define XXH_STATIC_LINKING_ONLY
#include <common/xxhash.h>

#include <cstdio>
#include <new>

// Defined here so that users of CacheKey.h need no xxHash header.
struct CacheKey::State {
    XXH64_state_t hash;
};

CacheKey::CacheKey() : state_(new State) { XXH64_reset(&state_->hash, 0); }

CacheKey::~CacheKey() { delete state_; }

void CacheKey::addRecord(uint16_t kind, const unsigned char *value, size_t size) {
    unsigned char header[4];
    storeLittle16(header, kind);
    storeLittle16(header + 2, static_cast<uint16_t>(size));
    XXH64_update(&state_->hash, header, sizeof header);
    XXH64_update(&state_->hash, value, size);
}

void CacheKey::addFrameBytes(const void *data, size_t size) { XXH64_update(&state_->hash, data, size); }

std::string CacheKey::digits() const {
    char text[CACHE_KEY_SIZE + 1];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(XXH64_digest(&state_->hash)));
    return text;
}

std::string cacheKeyPlaceholder() { return std::string(CACHE_KEY_SIZE, '0'); }
