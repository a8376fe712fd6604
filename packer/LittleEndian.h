// The little-endian fields of every format the packer reads or writes: PE
// images, ELF headers, .ico files, version resources and the payload itself.
// The caller has checked that the bytes are there.
#ifndef ONEFILE_PACKER_LITTLE_ENDIAN_H
#define ONEFILE_PACKER_LITTLE_ENDIAN_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace le {

inline uint16_t get16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t get32(const unsigned char *p) { return get16(p) | static_cast<uint32_t>(get16(p + 2)) << 16; }
inline uint64_t get64(const unsigned char *p) { return get32(p) | static_cast<uint64_t>(get32(p + 4)) << 32; }

inline void put16(unsigned char *p, uint16_t value) {
    p[0] = static_cast<unsigned char>(value);
    p[1] = static_cast<unsigned char>(value >> 8);
}
inline void put32(unsigned char *p, uint32_t value) {
    put16(p, static_cast<uint16_t>(value));
    put16(p + 2, static_cast<uint16_t>(value >> 16));
}
inline void put64(unsigned char *p, uint64_t value) {
    put32(p, static_cast<uint32_t>(value));
    put32(p + 4, static_cast<uint32_t>(value >> 32));
}

inline void append16(std::vector<unsigned char> &out, uint16_t value) {
    out.push_back(static_cast<unsigned char>(value));
    out.push_back(static_cast<unsigned char>(value >> 8));
}

} // namespace le

#endif
