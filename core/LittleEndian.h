// Little-endian fields, as the payload and the PE headers hold them: the
// one set of loaders for the core and the halves.
#ifndef __ONEFILE_LITTLE_ENDIAN_H__
#define __ONEFILE_LITTLE_ENDIAN_H__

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

#endif
