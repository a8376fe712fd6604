// Little-endian fields, as the payload, the PE headers, ELF headers, .ico
// files and version resources hold them: the one set of loaders and stores
// for the core, the launchers' halves and the packer. The caller has checked
// that the bytes are there.
#ifndef ONEFILE_CORE_LITTLE_ENDIAN_H
#define ONEFILE_CORE_LITTLE_ENDIAN_H

#include <stdint.h>

static inline uint16_t loadLittle16(const unsigned char *p) {
    return (uint16_t)(p[0] | (p[1] << 8));
}

static inline uint32_t loadLittle32(const unsigned char *p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static inline uint64_t loadLittle64(const unsigned char *p) {
    return (uint64_t)loadLittle32(p) | ((uint64_t)loadLittle32(p + 4) << 32);
}

static inline void storeLittle16(unsigned char *p, uint16_t value) {
    p[0] = (unsigned char)value;
    p[1] = (unsigned char)(value >> 8);
}

static inline void storeLittle32(unsigned char *p, uint32_t value) {
    storeLittle16(p, (uint16_t)value);
    storeLittle16(p + 2, (uint16_t)(value >> 16));
}

static inline void storeLittle64(unsigned char *p, uint64_t value) {
    storeLittle32(p, (uint32_t)value);
    storeLittle32(p + 4, (uint32_t)(value >> 32));
}

#endif
