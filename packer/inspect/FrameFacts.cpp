/*
 * Walks a byte range frame by frame and records each frame's place and header values without
 * decompressing anything. zstd's reader parses the frame header; the loop then hops from block
 * header to block header to find the frame's end. That end is where the next frame must start, so
 * the range may hold no gaps between frames.
 */
#define ZSTD_STATIC_LINKING_ONLY // ZSTD_getFrameHeader
#include "inspect/FrameFacts.h"

#include "PackError.h"

#include <zstd.h>

#include <algorithm>

namespace {

constexpr size_t BLOCK_HEADER_SIZE = 3;
constexpr size_t CHECKSUM_SIZE = 4;
constexpr unsigned BLOCK_RLE = 1;

} // namespace

std::vector<FrameFacts> framesOf(InputFile &file, uint64_t begin, uint64_t end) {
    std::vector<FrameFacts> frames;
    for (uint64_t at = begin; at < end;) {
        unsigned char header[ZSTD_FRAMEHEADERSIZE_MAX] = {};
        const size_t got = static_cast<size_t>(std::min<uint64_t>(sizeof header, end - at));
        file.readAt(at, header, got);
        ZSTD_frameHeader frame;
        if (ZSTD_getFrameHeader(&frame, header, got) != 0)
            throw PackError("internal check failed: no frame header at offset " + std::to_string(at));
        FrameFacts facts;
        facts.offset = at;
        facts.window = frame.windowSize;
        facts.checksum = frame.checksumFlag != 0;
        if (frame.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN)
            facts.contentSize = frame.frameContentSize;
        uint64_t position = at + frame.headerSize;
        if (frame.frameType == ZSTD_frame) {
            for (bool last = false; !last;) {
                unsigned char block[BLOCK_HEADER_SIZE];
                file.readAt(position, block, sizeof block);
                // Little-endian: bit 0 marks the last block, bits 1 and 2 hold the type, the rest
                // the size. Bytes 45 00 00 (hex) give 69: last, type 2, size 8, so position moves
                // by 3 + 8 = 11.
                const uint32_t value = block[0] | (block[1] << 8) | (static_cast<uint32_t>(block[2]) << 16);
                last = (value & 1) != 0;
                const unsigned type = (value >> 1) & 3;
                // An RLE block stores a single byte; its size field is the repeat count.
                position += BLOCK_HEADER_SIZE + (type == BLOCK_RLE ? 1 : value >> 3);
            }
            position += facts.checksum ? CHECKSUM_SIZE : 0;
        } else {
            position = at + ZSTD_SKIPPABLEHEADERSIZE + frame.frameContentSize;
        }
        facts.size = position - at;
        frames.push_back(facts);
        at = position;
    }
    return frames;
}
