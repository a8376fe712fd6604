// The streaming payload reader against hand-made zstd frames.
//
// Raw and RLE blocks decode to known bytes and known sizes, so a frame can
// be laid out to make a decoder call fill the output window exactly at the
// moment the input window is used up, the case in which the decoder still
// holds decoded bytes that must come out before the next read of the file.
#include "RunState.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

namespace {

typedef std::vector<unsigned char> Bytes;

const size_t IN_WINDOW = 131075;   // ZSTD_DStreamInSize()
const size_t OUT_WINDOW = 131072;  // ZSTD_DStreamOutSize()
const uint32_t REGION_START = 1000;

struct Frame {
    Bytes encoded;
    Bytes decoded;
};

void appendBlockHeader(Bytes &out, uint32_t size, int type, bool last) {
    uint32_t header = (size << 3) | ((uint32_t)type << 1) | (last ? 1u : 0u);
    out.push_back((unsigned char)header);
    out.push_back((unsigned char)(header >> 8));
    out.push_back((unsigned char)(header >> 16));
}

// Window byte 0x88 (2^27), no content size, no checksum.
Frame beginFrame(unsigned char window_byte = 0x88) {
    Frame frame;
    frame.encoded = {0x28, 0xB5, 0x2F, 0xFD, 0x00, window_byte};
    return frame;
}

Bytes pattern(size_t size, uint32_t seed) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; i++) {
        seed = seed * 1103515245u + 12345u;
        bytes[i] = (unsigned char)(seed >> 16);
    }
    return bytes;
}

void addRawBlock(Frame &frame, size_t size, bool last, uint32_t seed = 7) {
    Bytes data = pattern(size, seed);
    appendBlockHeader(frame.encoded, (uint32_t)size, 0, last);
    frame.encoded.insert(frame.encoded.end(), data.begin(), data.end());
    frame.decoded.insert(frame.decoded.end(), data.begin(), data.end());
}

void addRleBlock(Frame &frame, unsigned char value, size_t size, bool last) {
    appendBlockHeader(frame.encoded, (uint32_t)size, 1, last);
    frame.encoded.push_back(value);
    frame.decoded.insert(frame.decoded.end(), size, value);
}

// Raw block, then an RLE block, ending exactly at the end of the first input
// window: the call that reads that window fills the output window with the
// raw bytes and the first 10 RLE bytes, and still holds 131,062 RLE bytes.
Frame frameFillingAtWindowEnd(bool more_after) {
    Frame frame = beginFrame();
    addRawBlock(frame, IN_WINDOW - 6 - 3 - 4, false);
    addRleBlock(frame, 0xAB, OUT_WINDOW, !more_after);
    EXPECT_EQ(IN_WINDOW, frame.encoded.size());
    if (more_after) {
        addRawBlock(frame, 1000, true, 99);
    }
    return frame;
}

class PayloadReader : public ::testing::Test {
protected:
    std::string path;  // a fresh file, deleted when own_file closes

    void SetUp() override {
        char directory[MAX_PATH];
        char name[MAX_PATH];
        ASSERT_NE(0u, GetTempPathA(sizeof(directory), directory));
        // The file made here keeps the name ours until useRegion opens it
        // for good; other test processes draw names from the same place.
        ASSERT_NE(0u, GetTempFileNameA(directory, "prd", 0, name));
        path = name;
        if (dctx == NULL) {
            initDecoder();
        }
        ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
        input.size = input.pos = 0;
        output.size = output.pos = 0;
    }

    void TearDown() override {
        if (own_file != NULL && own_file != INVALID_HANDLE_VALUE) {
            CloseHandle(own_file);
        } else {
            DeleteFileA(path.c_str());
        }
        own_file = NULL;
    }

    // The own file: REGION_START bytes of image, the region, then `after`
    // (the trailer and whatever follows, never part of the region).
    // The own file: REGION_START bytes of image, the region, then `after`
    // (the trailer and whatever follows, never part of the region). It is
    // deleted when its handle closes, also in death tests that abort.
    void useRegion(const Bytes &region, size_t after = 8) {
        own_file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS,
                               FILE_FLAG_DELETE_ON_CLOSE, NULL);
        ASSERT_NE(INVALID_HANDLE_VALUE, own_file);
        Bytes image(REGION_START, 'I');
        Bytes trailer(after, 0xEE);
        const Bytes *parts[] = {&image, &region, &trailer};
        for (const Bytes *part : parts) {
            DWORD written = 0;
            ASSERT_TRUE(WriteFile(own_file, part->data(), (DWORD)part->size(), &written, NULL));
            ASSERT_EQ(part->size(), written);
        }
        ASSERT_EQ(REGION_START, SetFilePointer(own_file, REGION_START, NULL, FILE_BEGIN));
        stream_end = REGION_START + region.size();
    }

    Bytes take(size_t count) {
        Bytes bytes(count);
        takePayloadBytes(bytes.data(), count);
        return bytes;
    }

    DWORD position() { return SetFilePointer(own_file, 0, NULL, FILE_CURRENT); }
};

Bytes slice(const Bytes &bytes, size_t from, size_t count) {
    return Bytes(bytes.begin() + from, bytes.begin() + from + count);
}

TEST_F(PayloadReader, RequestsOfManySizesReturnTheStreamInOrder) {
    // Spans several output windows and several input windows.
    Frame frame = beginFrame();
    addRawBlock(frame, 131072, false, 1);
    addRleBlock(frame, 0x11, 70000, false);
    addRawBlock(frame, 131072, false, 2);
    addRawBlock(frame, 50001, true, 3);
    useRegion(frame.encoded);

    const size_t sizes[] = {1, 2, 8, 32768, 32768, 131071, 3, 131072, 100000};
    size_t at = 0;
    for (size_t size : sizes) {
        size = std::min(size, frame.decoded.size() - at);
        ASSERT_EQ(slice(frame.decoded, at, size), take(size)) << "request at " << at << " of " << size;
        at += size;
    }
    ASSERT_EQ(frame.decoded.size() - at, 0u) << "the table must consume the whole stream";
}

TEST_F(PayloadReader, A32KRequestSpanningTwoOutputWindowsIsContiguous) {
    Frame frame = beginFrame();
    addRawBlock(frame, 131072, false, 4);
    addRawBlock(frame, 131072, true, 5);
    useRegion(frame.encoded);

    ASSERT_EQ(slice(frame.decoded, 0, 131072 - 100), take(131072 - 100));
    ASSERT_EQ(slice(frame.decoded, 131072 - 100, 32768), take(32768));
}

TEST_F(PayloadReader, HeldBytesComeOutBeforeTheNextReadWithinOneRequest) {
    // The request needs exactly what the first input window decodes to. The
    // bytes still held after the window filled must be fetched by another
    // decoder call, not by reading on: the region ends right there, and
    // nothing beyond the first input window may be read.
    Frame frame = frameFillingAtWindowEnd(true);
    Bytes region(frame.encoded.begin(), frame.encoded.begin() + IN_WINDOW);
    useRegion(region);

    size_t decodable = frame.decoded.size() - 1000;
    ASSERT_EQ(slice(frame.decoded, 0, decodable), take(decodable));
    EXPECT_EQ(REGION_START + IN_WINDOW, position());
}

TEST_F(PayloadReader, HeldBytesComeOutFirstWhenALaterRequestRefills) {
    // The first request is met inside the full window; the next one delivers
    // the rest of it, then refills, and the decoder hands out what it held
    // before it decodes the new input.
    Frame frame = frameFillingAtWindowEnd(true);
    useRegion(frame.encoded);

    ASSERT_EQ(slice(frame.decoded, 0, 1000), take(1000));
    EXPECT_EQ(REGION_START + IN_WINDOW, position());
    size_t rest = frame.decoded.size() - 1000;
    ASSERT_EQ(slice(frame.decoded, 1000, rest), take(rest));
    EXPECT_EQ(REGION_START + frame.encoded.size(), position());
}

TEST_F(PayloadReader, AFrameEndingInAFullWindowDeliversEverything) {
    // The same layout as the last block of the frame, with the region ending
    // at the frame's end: requests of any split still see every byte.
    for (size_t first : {(size_t)1, (size_t)131072, (size_t)131073}) {
        TearDown();
        Frame frame = frameFillingAtWindowEnd(false);
        useRegion(frame.encoded);
        ASSERT_EQ(slice(frame.decoded, 0, first), take(first));
        size_t rest = frame.decoded.size() - first;
        ASSERT_EQ(slice(frame.decoded, first, rest), take(rest)) << "first request " << first;
    }
}

TEST_F(PayloadReader, FillerAfterTheFrameIsReadButNeverDecoded) {
    Frame frame = beginFrame();
    addRawBlock(frame, 5000, true);
    Bytes region = frame.encoded;
    region.insert(region.end(), 7, 0);
    useRegion(region);

    ASSERT_EQ(frame.decoded, take(frame.decoded.size()));
    EXPECT_EQ(REGION_START + region.size(), position());
}

TEST_F(PayloadReader, TwoFramesBackToBackFormOneStream) {
    Frame first = beginFrame();
    addRawBlock(first, 70000, true, 11);
    Frame second = beginFrame();
    addRleBlock(second, 0x5A, 3000, false);
    addRawBlock(second, 200000 - 131072, true, 12);
    Bytes region = first.encoded;
    region.insert(region.end(), second.encoded.begin(), second.encoded.end());
    useRegion(region);

    Bytes expected = first.decoded;
    expected.insert(expected.end(), second.decoded.begin(), second.decoded.end());
    ASSERT_EQ(slice(expected, 0, 69999), take(69999));
    ASSERT_EQ(slice(expected, 69999, expected.size() - 69999), take(expected.size() - 69999));
}

// The fatal outcomes end the process: each runs as a death test.

TEST_F(PayloadReader, AnEmptyRegionEndsTheRunAtTheFirstRequest) {
    useRegion(Bytes());
    EXPECT_EXIT(take(2), ::testing::ExitedWithCode(3), "payload ends before its last entry");
}

TEST_F(PayloadReader, ARegionCutShortEndsTheRunInsteadOfWaiting) {
    Frame frame = beginFrame();
    addRawBlock(frame, 200000 - 131072, false);
    addRawBlock(frame, 131072, true);
    Bytes region(frame.encoded.begin(), frame.encoded.begin() + 150000);
    useRegion(region);

    ASSERT_EQ(slice(frame.decoded, 0, 100000), take(100000));
    EXPECT_EXIT(take(100000), ::testing::ExitedWithCode(3), "payload ends before its last entry");
}

TEST_F(PayloadReader, DecodingFailuresFailTheDecodingCheck) {
    const char *check = "Assertion failed: !ZSTD_isError\\(ret\\), file static_src\\\\OnefileBootstrap, line";

    // A window above 2^27 + 1 bytes, which the default decoder refuses.
    Frame wide = beginFrame(0x89);
    addRawBlock(wide, 100, true);
    useRegion(wide.encoded);
    EXPECT_EXIT(take(1), ::testing::ExitedWithCode(3), check);
    TearDown();

    // Asking past the end of the frame hands the filler to the decoder.
    SetUp();
    Frame frame = beginFrame();
    addRawBlock(frame, 100, true);
    Bytes region = frame.encoded;
    region.insert(region.end(), 4, 0);
    useRegion(region);
    ASSERT_EQ(frame.decoded, take(100));
    EXPECT_EXIT(take(1), ::testing::ExitedWithCode(3), check);
}

}  // namespace
