// Own files for the core tests, built from their parts: entry streams,
// frames from the real encoder (the packer's zstd build) or laid out block by
// block, and options blocks, all in the format of core/PayloadFormat.h.
#ifndef ONEFILE_TESTS_CORE_PAYLOAD_BUILDER_H
#define ONEFILE_TESTS_CORE_PAYLOAD_BUILDER_H

#include "CoreDriver.h"

#include <stddef.h>
#include <stdint.h>

#include <vector>

// The reader's two windows (ZSTD_DStreamInSize(), ZSTD_DStreamOutSize()).
const size_t IN_WINDOW = 131075;
const size_t OUT_WINDOW = 131072;
// The largest block a raw block may hold.
const size_t BLOCK_LIMIT = 131072;

// The stand-in image before the payload: the trailer names this offset.
const size_t IMAGE_SIZE = 64;

struct TestEntry {
    Units name;
    Bytes data;
};

Units unitsOf(const char *ascii);
Bytes pattern(size_t size, uint32_t seed);
Bytes concat(std::initializer_list<Bytes> parts);
// bytes with one bit of bytes[at] inverted.
Bytes flipped(const Bytes &bytes, size_t at);

// The entries, then the end marker.
Bytes entryStream(const std::vector<TestEntry> &entries);

// content as one frame of the real encoder, level 3, without the content
// size, with a checksum if asked.
Bytes encodedFrame(const Bytes &content, bool checksum);

// A frame laid out by hand: window byte 0x88 (2^27), no content size, no
// checksum; raw and RLE blocks decode to known bytes at known places.
struct HandFrame {
    Bytes encoded;
    Bytes decoded;
};
HandFrame beginFrame();
void addRawBlock(HandFrame &frame, const Bytes &content, bool last);
void addRleBlock(HandFrame &frame, unsigned char value, size_t size, bool last);
// content in raw blocks of at most BLOCK_LIMIT bytes, the last one marked
// last when the frame ends with it.
void addRawBlocks(HandFrame &frame, const Bytes &content, bool frame_ends);

// An options block: its skippable-frame header declaring content.size()
// bytes (or declared_size), then content.
Bytes optionsBlock(const Bytes &content);
Bytes optionsBlockDeclaring(uint32_t declared_size, const Bytes &content);
// "ZOPT" and the records.
Bytes optionsContent(const std::vector<Bytes> &records);
Bytes optionRecord(uint16_t kind, const Bytes &value);

// The image, the magic, region, the trailer naming the magic's offset, then
// after (bytes behind the trailer, outside the region).
Bytes ownFileWith(const Bytes &region, const Bytes &after = Bytes());

#endif
