// The end marker counts only where its frame ends: the decoder must report
// the frame complete, its checksum verified when it has one, with nothing
// decoded after the marker. What follows the frame is never decoded.
#include "CoreDriver.h"
#include "PayloadReader.h"
#include "PayloadBuilder.h"

#include <gtest/gtest.h>

#include <zstd.h>
#include <zstd_errors.h>

namespace {

// Name "a" (4 bytes with its terminator), size (8), data, end marker (2).
const size_t ENTRY_OVERHEAD = 4 + 8 + 2;

std::vector<TestEntry> oneEntryOf(size_t data_size, uint32_t seed = 31) {
    return {{unitsOf("a"), pattern(data_size, seed)}};
}

// An entry stream of exactly total bytes.
Bytes streamOfSize(size_t total) {
    return entryStream(oneEntryOf(total - ENTRY_OVERHEAD));
}

Bytes frameOf(const Bytes &stream, bool frame_ends = true) {
    HandFrame frame = beginFrame();
    addRawBlocks(frame, stream, frame_ends);
    return frame.encoded;
}

Bytes withoutLast(const Bytes &bytes, size_t count) {
    return Bytes(bytes.begin(), bytes.end() - count);
}

struct MarkerCase {
    const char *label;
    Bytes region;
    bool accepted;
    PayloadFault fault;
    size_t entries;  // opened before the run ended
};

void expectCases(const std::vector<MarkerCase> &cases) {
    for (const MarkerCase &c : cases) {
        SCOPED_TRACE(c.label);
        CoreRun run = runUnpack(ownFileWith(c.region));
        if (c.accepted) {
            EXPECT_EQ(RUN_RETURNED, run.end) << run.condition;
        } else {
            ASSERT_EQ(RUN_PAYLOAD_CHECK, run.end);
            EXPECT_EQ(c.fault, run.fault) << run.condition;
        }
        EXPECT_EQ(c.entries, run.entries.size());
    }
}

TEST(EndMarker, TheFrameEndingRightAfterTheMarkerIsAccepted) {
    Bytes stream = entryStream(oneEntryOf(3000));
    Bytes checked = encodedFrame(stream, true);
    Bytes marker_only = encodedFrame(entryStream({}), true);
    Bytes entry_only = encodedFrame(Bytes(stream.begin(), stream.end() - 2), false);
    expectCases({
        {"one frame with its checksum", checked, true, PAYLOAD_CUT_SHORT, 1},
        {"one frame without a checksum", encodedFrame(stream, false), true, PAYLOAD_CUT_SHORT, 1},
        {"zero filler after the frame", concat({checked, Bytes(7, 0)}), true, PAYLOAD_CUT_SHORT, 1},
        {"filler that is no frame at all", concat({checked, Bytes(100, 'F')}), true, PAYLOAD_CUT_SHORT, 1},
        {"a whole frame after it, never decoded", concat({checked, encodedFrame(stream, true)}), true,
         PAYLOAD_CUT_SHORT, 1},
        {"the marker alone in a frame of its own", concat({entry_only, marker_only}), true, PAYLOAD_CUT_SHORT, 1},
        {"the marker split across two frames",
         concat({encodedFrame(withoutLast(stream, 1), false), encodedFrame(Bytes(1, 0), true)}), true,
         PAYLOAD_CUT_SHORT, 1},
    });
}

TEST(EndMarker, ContentAfterTheMarkerInItsFrameIsRefused) {
    Bytes stream = entryStream(oneEntryOf(3000));
    std::vector<TestEntry> two = {oneEntryOf(3000)[0], {unitsOf("b"), pattern(50, 32)}};
    Bytes second = entryStream({two[1]});
    HandFrame later_block = beginFrame();
    addRawBlock(later_block, stream, false);
    addRawBlock(later_block, Bytes(1, 'x'), true);
    // A name zeroed by damage reads as the end marker, before the entry
    // that it began.
    Bytes zeroed = entryStream(two);
    size_t second_name = zeroed.size() - second.size();
    zeroed[second_name] = 0;
    expectCases({
        {"one more byte", encodedFrame(concat({stream, Bytes(1, 'x')}), true), false, PAYLOAD_TRAILING_CONTENT, 1},
        {"one more zero unit", encodedFrame(concat({stream, Bytes(2, 0)}), true), false, PAYLOAD_TRAILING_CONTENT, 1},
        {"a whole entry and marker after it", encodedFrame(concat({stream, second}), true), false,
         PAYLOAD_TRAILING_CONTENT, 1},
        {"a byte in a later block", later_block.encoded, false, PAYLOAD_TRAILING_CONTENT, 1},
        {"a name zeroed by damage", frameOf(zeroed), false, PAYLOAD_TRAILING_CONTENT, 1},
    });
}

TEST(EndMarker, AFrameCutAfterTheMarkerIsRefused) {
    Bytes stream = entryStream(oneEntryOf(3000));
    Bytes checked = encodedFrame(stream, true);
    const size_t CHECKSUM = 4;
    expectCases({
        {"the checksum missing at the region's end", withoutLast(checked, CHECKSUM), false, PAYLOAD_CUT_SHORT, 1},
        {"half the checksum", withoutLast(checked, 2), false, PAYLOAD_CUT_SHORT, 1},
        // The packer's filler then stands where the checksum would be.
        // The decoder verifies the checksum in the call that decodes the
        // frame's last block, before it hands out that block's bytes.
        {"zero filler where the checksum was", concat({withoutLast(checked, CHECKSUM), Bytes(4, 0)}), false,
         PAYLOAD_DECODER_ERROR, 0},
        {"the marker's block not the frame's last", frameOf(stream, false), false, PAYLOAD_CUT_SHORT, 1},
    });
}

TEST(EndMarker, AChecksumThatDoesNotMatchIsADecoderError) {
    // Incompressible data: the encoder stores it in raw blocks, so a
    // damaged data byte decodes and only the checksum tells. In a frame
    // larger than the output window the entry is opened and most of its
    // data handed out before the checksum is reached: the half hears of the
    // damage only through this failure.
    for (size_t data_size : {(size_t)3000, 3 * OUT_WINDOW}) {
        Bytes checked = encodedFrame(entryStream(oneEntryOf(data_size)), true);
        ASSERT_LT(data_size, checked.size());
        struct Damage {
            const char *label;
            size_t at;
        } damages[] = {{"checksum", checked.size() - 1}, {"data in the last block", checked.size() - 100}};
        for (const Damage &damage : damages) {
            SCOPED_TRACE(testing::Message() << damage.label << " damaged, " << data_size << " bytes of data");
            CoreRun run = runUnpack(ownFileWith(flipped(checked, damage.at)));
            ASSERT_EQ(RUN_PAYLOAD_CHECK, run.end);
            EXPECT_EQ(PAYLOAD_DECODER_ERROR, run.fault);
            EXPECT_EQ(ZSTD_error_checksum_wrong, ZSTD_getErrorCode(run.decoder_result))
                << ZSTD_getErrorName(run.decoder_result);
            if (data_size > OUT_WINDOW) {
                ASSERT_EQ(1u, run.entries.size());
                EXPECT_LT(OUT_WINDOW, run.entries[0].data.size());
            }
        }
    }
}

// ---------------------------------------------------------------------------
// At the edges of the reader's windows
// ---------------------------------------------------------------------------

// The marker is the last two bytes of an output window: the decoder has
// filled the window, and only another call tells whether the frame ends
// there or goes on.
TEST(EndMarker, AtTheEndOfAFullOutputWindow) {
    Bytes exact = streamOfSize(OUT_WINDOW);
    Bytes twice = streamOfSize(2 * OUT_WINDOW);
    HandFrame more = beginFrame();
    addRawBlock(more, exact, false);
    addRawBlock(more, Bytes(1, 'x'), true);
    expectCases({
        {"one window, frame ends", frameOf(exact), true, PAYLOAD_CUT_SHORT, 1},
        {"two windows, frame ends", frameOf(twice), true, PAYLOAD_CUT_SHORT, 1},
        {"one window, checksum after", encodedFrame(exact, true), true, PAYLOAD_CUT_SHORT, 1},
        {"content in the next window", more.encoded, false, PAYLOAD_TRAILING_CONTENT, 1},
        {"the frame not ended", frameOf(exact, false), false, PAYLOAD_CUT_SHORT, 1},
    });
}

// The block with the marker ends exactly where the reader's first input
// window ends; the frame's last block is in the next one, which must be read
// before the marker counts.
TEST(EndMarker, TheFramesEndInTheNextInputWindow) {
    const size_t FRAME_HEADER = 6, BLOCK_HEADER = 3;
    Bytes stream = streamOfSize(IN_WINDOW - FRAME_HEADER - BLOCK_HEADER);
    HandFrame frame = beginFrame();
    addRawBlock(frame, stream, false);
    ASSERT_EQ(IN_WINDOW, frame.encoded.size());
    Bytes window_only = frame.encoded;
    addRawBlock(frame, Bytes(), true);

    CoreRun run = runUnpack(ownFileWith(frame.encoded));
    EXPECT_EQ(RUN_RETURNED, run.end) << run.condition;
    EXPECT_EQ(IMAGE_SIZE + PAYLOAD_MAGIC_SIZE + frame.encoded.size(), run.stream_read_end);

    run = runUnpack(ownFileWith(window_only));
    ASSERT_EQ(RUN_PAYLOAD_CHECK, run.end);
    EXPECT_EQ(PAYLOAD_CUT_SHORT, run.fault);
    EXPECT_EQ(1u, run.entries.size());
}

}  // namespace
