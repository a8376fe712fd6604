#include "PayloadBuilder.h"

#include "PayloadReader.h"

#include <gtest/gtest.h>

#include <string.h>

#include <zstd.h>

// Lowest byte first: 0x1234 in 2 bytes gives 34 12. Bits above the given width are dropped.
static void appendLittle(Bytes &out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; i++) {
        out.push_back((unsigned char)(value >> (8 * i)));
    }
}

Units unitsOf(const char *ascii) {
    Units units;
    for (const char *p = ascii; *p != 0; p++) {
        // The cast through unsigned char keeps a byte from 0x80 up from being sign-extended to
        // 0xFFxx.
        units.push_back((uint16_t)(unsigned char)*p);
    }
    return units;
}

Bytes pattern(size_t size, uint32_t seed) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; i++) {
        // Wraps modulo 2^32, so a seed gives the same bytes on each run; seed 1 starts with 0xC6.
        // Bits 16 to 23 are used because the low bits of such a generator repeat after short
        // periods.
        seed = seed * 1103515245u + 12345u;
        bytes[i] = (unsigned char)(seed >> 16);
    }
    return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

Bytes flipped(const Bytes &bytes, size_t at) {
    Bytes out = bytes;
    EXPECT_LT(at, out.size());
    if (at < out.size()) {
        out[at] ^= 0x01;
    }
    return out;
}

Bytes entryStream(const std::vector<TestEntry> &entries) {
    Bytes out;
    for (const TestEntry &entry : entries) {
        for (uint16_t unit : entry.name) {
            appendLittle(out, unit, 2);
        }
        appendLittle(out, 0, 2);
        appendLittle(out, entry.data.size(), 8);
        out.insert(out.end(), entry.data.begin(), entry.data.end());
    }
    // A zero unit where a name would begin is the end marker, so an entry with an empty name would
    // read as one. Entry "a" with 3 data bytes makes 2 + 2 + 8 + 3 + 2 = 17 bytes.
    appendLittle(out, 0, 2);
    return out;
}

Bytes encodedFrame(const Bytes &content, bool checksum) {
    ZSTD_CCtx *cctx = ZSTD_createCCtx();
    EXPECT_NE(nullptr, cctx);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, checksum ? 1 : 0);
    // ZSTD_compress2 knows the whole size and would by default write it into the frame header.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    Bytes out(ZSTD_compressBound(content.size()));
    size_t size = ZSTD_compress2(cctx, out.data(), out.size(), content.data(), content.size());
    EXPECT_FALSE(ZSTD_isError(size)) << ZSTD_getErrorName(size);
    ZSTD_freeCCtx(cctx);
    // Cuts the worst-case buffer to the frame; a failed encoding yields an empty vector, since its
    // result is an error code and not a length.
    out.resize(ZSTD_isError(size) ? 0 : size);
    return out;
}

HandFrame beginFrame() {
    HandFrame frame;
    frame.encoded = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x88};
    return frame;
}

// A raw last block of 3000 bytes gives 3000 * 8 + 1 = 0x5DC1, stored as C1 5D 00. Three bytes
// leave 21 bits for the size.
static void appendBlockHeader(Bytes &out, size_t size, int type, bool last) {
    appendLittle(out, ((uint32_t)size << 3) | ((uint32_t)type << 1) | (last ? 1u : 0u), 3);
}

void addRawBlock(HandFrame &frame, const Bytes &content, bool last) {
    EXPECT_LE(content.size(), BLOCK_LIMIT);
    appendBlockHeader(frame.encoded, content.size(), 0, last);
    frame.encoded.insert(frame.encoded.end(), content.begin(), content.end());
    frame.decoded.insert(frame.decoded.end(), content.begin(), content.end());
}

void addRleBlock(HandFrame &frame, unsigned char value, size_t size, bool last) {
    // For this type the size is the repeat count; a single byte follows the header, however long
    // the run.
    appendBlockHeader(frame.encoded, size, 1, last);
    frame.encoded.push_back(value);
    frame.decoded.insert(frame.decoded.end(), size, value);
}

void addRawBlocks(HandFrame &frame, const Bytes &content, bool frame_ends) {
    size_t at = 0;
    // Runs at least once, so empty content still gives a block that can end the frame. 300000
    // bytes split into 131072, 131072 and 37856; an exact multiple gets no empty block after it.
    do {
        size_t n = content.size() - at < BLOCK_LIMIT ? content.size() - at : BLOCK_LIMIT;
        addRawBlock(frame, Bytes(content.begin() + at, content.begin() + at + n), frame_ends && at + n == content.size());
        at += n;
    } while (at < content.size());
}

Bytes optionsBlockDeclaring(uint32_t declared_size, const Bytes &content) {
    Bytes out;
    appendLittle(out, OPTIONS_FRAME_MAGIC, 4);
    // Written without comparison with content, so a test can declare more or less than follows.
    appendLittle(out, declared_size, 4);
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes optionsBlock(const Bytes &content) {
    return optionsBlockDeclaring((uint32_t)content.size(), content);
}

Bytes optionsContent(const std::vector<Bytes> &records) {
    Bytes out(OPTIONS_SIGNATURE, OPTIONS_SIGNATURE + OPTIONS_SIGNATURE_SIZE);
    for (const Bytes &record : records) {
        out.insert(out.end(), record.begin(), record.end());
    }
    return out;
}

Bytes optionRecord(uint16_t kind, const Bytes &value) {
    Bytes out;
    appendLittle(out, kind, 2);
    // The length field has 16 bits, so a value must stay below 65536 bytes to be described
    // correctly.
    appendLittle(out, value.size(), 2);
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

Bytes ownFileWith(const Bytes &region, const Bytes &after) {
    Bytes out;
    out.reserve(IMAGE_SIZE + PAYLOAD_MAGIC_SIZE + region.size() + PAYLOAD_TRAILER_SIZE + after.size());
    out.resize(IMAGE_SIZE, 'I');
    for (char c : {'Z', 'U', 'Q'}) {
        out.push_back((unsigned char)c);
    }
    out.insert(out.end(), region.begin(), region.end());
    // The magic directly follows the image, so its offset equals IMAGE_SIZE whatever the region
    // holds.
    appendLittle(out, IMAGE_SIZE, 8);
    out.insert(out.end(), after.begin(), after.end());
    return out;
}
