// The payload options block (core/PayloadReader.h): read before any entry,
// known records taken, unknown ancillary ones skipped, unknown critical ones
// and every broken form refused before the first entry is opened.
#include "CoreDriver.h"
#include "PayloadReader.h"
#include "PayloadBuilder.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

namespace {

// Checks how the unpacker treats an optional options block that stands before the entry frame.
// Each test builds a block, well formed or broken, puts it in a file, runs the unpacker and looks
// at the run's result and at the globals options_size and format_record. An accepted or absent
// block must leave the entries intact; a refused one must end the run with none opened. Because
// the globals outlive a run, they have to be read before the next one starts.
const std::vector<TestEntry> ENTRIES = {{unitsOf("app.exe"), pattern(5000, 21)}, {unitsOf("b"), Bytes()}};

// Stops at the first zero byte, so content holding zeros is written as Bytes instead.
Bytes text(const char *value) {
    return Bytes(value, value + strlen(value));
}

// An empty block gives a plain payload, and a broken one still has a good frame behind it, so a
// refusal can only come from the block.
Bytes withBlock(const Bytes &block) {
    return ownFileWith(concat({block, encodedFrame(entryStream(ENTRIES), true)}));
}

// A failed ASSERT here leaves only this helper; the calling test goes on to its own checks.
void expectExtracted(const CoreRun &run) {
    ASSERT_EQ(RUN_RETURNED, run.end) << (run.end == RUN_PAYLOAD_CHECK ? run.condition : "");
    ASSERT_EQ(ENTRIES.size(), run.entries.size());
    for (size_t i = 0; i < ENTRIES.size(); i++) {
        EXPECT_EQ(ENTRIES[i].name, run.entries[i].name);
        EXPECT_EQ(ENTRIES[i].data, run.entries[i].data);
    }
}

// Keeps a missing record, a null pointer, apart from one with text.
std::string formatRecord() {
    return format_record == NULL ? "(none)" : std::string((const char *)format_record, format_record_length);
}

TEST(OptionsBlock, ValidBlocksAreReadAndTheEntriesFollow) {
    std::vector<Bytes> many_ancillary;
    // One fewer than the limit, since the format record added last makes up the count. The kinds
    // all differ and the values are 0, 1 or 2 bytes long, so the reader must step over each by its
    // own length to reach the last record.
    for (int i = 0; i < OPTIONS_RECORD_LIMIT - 1; i++) {
        many_ancillary.push_back(optionRecord((uint16_t)(OPTION_ANCILLARY | (0x100 + i)), Bytes(i % 3, 'v')));
    }
    many_ancillary.push_back(optionRecord(OPTION_FORMAT_RECORD, text("last")));
    Bytes record_255(FORMAT_RECORD_LIMIT, 'r');
    // One record whose value fills the block up to OPTIONS_BLOCK_LIMIT.
    Bytes fills_limit = optionsContent(
        {optionRecord(OPTION_ANCILLARY | 0x7FF0,
                      Bytes(OPTIONS_BLOCK_LIMIT - OPTIONS_SIGNATURE_SIZE - 2 * OPTIONS_RECORD_HEADER_SIZE - 1, 'z')),
         optionRecord(OPTION_FORMAT_RECORD, text("x"))});
    // Confirms the sum: signature, two record headers, the long value and one byte for "x" make
    // exactly the limit.
    ASSERT_EQ((size_t)OPTIONS_BLOCK_LIMIT, fills_limit.size());

    struct ValidCase {
        const char *label;
        Bytes content;
        std::string format_record;
    } cases[] = {
        {"no records", optionsContent({}), "(none)"},
        {"the format record", optionsContent({optionRecord(OPTION_FORMAT_RECORD, text("onefile-pack 0.1.0"))}),
         "onefile-pack 0.1.0"},
        {"a format record of 1 byte", optionsContent({optionRecord(OPTION_FORMAT_RECORD, text("1"))}), "1"},
        {"a format record of FORMAT_RECORD_LIMIT bytes",
         optionsContent({optionRecord(OPTION_FORMAT_RECORD, record_255)}), std::string(FORMAT_RECORD_LIMIT, 'r')},
        {"unknown ancillary records around it, empty and not",
         optionsContent({optionRecord(0x8000, Bytes()), optionRecord(0xFFFF, pattern(300, 22)),
                         optionRecord(OPTION_FORMAT_RECORD, text("v")), optionRecord(0x8123, Bytes(4, 0))}),
         "v"},
        {"OPTIONS_RECORD_LIMIT records", optionsContent(many_ancillary), "last"},
        {"OPTIONS_BLOCK_LIMIT bytes", fills_limit, "x"},
    };
    for (const ValidCase &c : cases) {
        SCOPED_TRACE(c.label);
        CoreRun run = runUnpack(withBlock(optionsBlock(c.content)));
        expectExtracted(run);
        // options_size counts the content, signature and records, without the frame header before
        // it.
        EXPECT_EQ(c.content.size(), options_size);
        EXPECT_EQ(c.format_record, formatRecord());
    }
}

TEST(OptionsBlock, APayloadWithoutABlockHasNone) {
    // Left over from an earlier run with a block.
    runUnpack(withBlock(optionsBlock(optionsContent({optionRecord(OPTION_FORMAT_RECORD, text("old"))}))));
    // This run must clear what the one before it stored, or "old" would still be there.
    CoreRun run = runUnpack(withBlock(Bytes()));
    expectExtracted(run);
    EXPECT_EQ(0u, options_size);
    EXPECT_EQ("(none)", formatRecord());
}

TEST(OptionsBlock, AnotherSkippableFrameIsNotTheBlock) {
    // Skippable frames have sixteen magics; only one is the block's, the
    // others are left to the decoder, which skips them.
    Bytes other = optionsBlock(optionsContent({optionRecord(0x0001, Bytes(3, 1))}));
    // Only the first byte changes, so everything else is still a block. Its one record has the
    // critical kind 0x0001, which would end the run if the content were read as options.
    other[0] = 0x50;
    CoreRun run = runUnpack(withBlock(other));
    expectExtracted(run);
    EXPECT_EQ(0u, options_size);
}

// Kinds from 0x8000 up are ancillary and may be skipped; those below are critical, so an unknown
// one must stop the run. 0x0000 and 0x7FFF are the two ends of the critical range.
TEST(OptionsBlock, UnknownCriticalOptionsAreRefusedBeforeAnyEntry) {
    for (uint16_t kind : {(uint16_t)0x0000, (uint16_t)0x0001, (uint16_t)0x7FFF, (uint16_t)0x4000}) {
        SCOPED_TRACE(testing::Message() << "kind 0x" << std::hex << kind);
        // After a known record and an ancillary one: the refusal does not
        // depend on its place.
        Bytes content = optionsContent({optionRecord(OPTION_FORMAT_RECORD, text("v")), optionRecord(0x8555, Bytes(2, 0)),
                                        optionRecord(kind, Bytes(5, 0xCC))});
        CoreRun run = runUnpack(withBlock(optionsBlock(content)));
        ASSERT_EQ(RUN_PAYLOAD_CHECK, run.end);
        EXPECT_EQ(PAYLOAD_UNKNOWN_OPTION, run.fault);
        // For this fault decoder_result carries the refused kind, so a report can name it.
        EXPECT_EQ(kind, run.decoder_result);
        EXPECT_TRUE(run.entries.empty());
    }
}

TEST(OptionsBlock, EachBrokenFormIsRefusedBeforeAnyEntry) {
    Bytes good_record = optionRecord(OPTION_FORMAT_RECORD, text("v"));
    std::vector<Bytes> too_many(OPTIONS_RECORD_LIMIT + 1, optionRecord(OPTION_FORMAT_RECORD, text("v")));
    // After the signature come only zeros, which would read as records of the unknown critical
    // kind 0. Expecting PAYLOAD_BAD_OPTIONS therefore shows that the size is checked before any
    // record.
    Bytes over_limit(OPTIONS_BLOCK_LIMIT + 1, 0);
    memcpy(over_limit.data(), OPTIONS_SIGNATURE, OPTIONS_SIGNATURE_SIZE);

    // Record headers are four bytes, kind then length, each low byte first. 01 80 05 00 is kind
    // 0x8001 with length 5, but only the 4 bytes of "four" follow; 22 82 00 10 declares 0x1000
    // bytes and gets 0x0FFF. Both kinds are ancillary, so the length is at fault and not the kind.
    struct BrokenCase {
        const char *label;
        Bytes region_start;  // the block as it stands, then the entry frame
        PayloadFault fault;
    } cases[] = {
        {"content of 0 bytes", optionsBlockDeclaring(0, Bytes()), PAYLOAD_BAD_OPTIONS},
        {"content of 3 bytes", optionsBlockDeclaring(3, Bytes(OPTIONS_SIGNATURE, OPTIONS_SIGNATURE + 3)),
         PAYLOAD_BAD_OPTIONS},
        {"content over OPTIONS_BLOCK_LIMIT", optionsBlock(over_limit), PAYLOAD_BAD_OPTIONS},
        {"a declared size of 0xFFFFFFFF", optionsBlockDeclaring(0xFFFFFFFFu, optionsContent({})),
         PAYLOAD_BAD_OPTIONS},
        {"another signature", optionsBlock(concat({text("ZOPX"), good_record})), PAYLOAD_BAD_OPTIONS},
        {"lower-case signature", optionsBlock(concat({text("zopt"), good_record})), PAYLOAD_BAD_OPTIONS},
        {"a record header of 1 byte", optionsBlock(concat({optionsContent({good_record}), Bytes(1, 0x80)})),
         PAYLOAD_BAD_OPTIONS},
        {"a record header of 3 bytes", optionsBlock(concat({optionsContent({}), Bytes{0x01, 0x80, 0x00}})),
         PAYLOAD_BAD_OPTIONS},
        {"a record longer than the content",
         optionsBlock(concat({optionsContent({}), Bytes{0x01, 0x80, 0x05, 0x00}, text("four")})),
         PAYLOAD_BAD_OPTIONS},
        {"a record longer than the content, by its last byte",
         optionsBlock(concat({optionsContent({}), Bytes{0x22, 0x82, 0x00, 0x10}, Bytes(0x0FFF, 0)})),
         PAYLOAD_BAD_OPTIONS},
        {"OPTIONS_RECORD_LIMIT + 1 records", optionsBlock(optionsContent(too_many)), PAYLOAD_BAD_OPTIONS},
        {"an empty format record", optionsBlock(optionsContent({optionRecord(OPTION_FORMAT_RECORD, Bytes())})),
         PAYLOAD_BAD_OPTIONS},
        {"a format record over FORMAT_RECORD_LIMIT",
         optionsBlock(optionsContent({optionRecord(OPTION_FORMAT_RECORD, Bytes(FORMAT_RECORD_LIMIT + 1, 'r'))})),
         PAYLOAD_BAD_OPTIONS},
    };
    for (const BrokenCase &c : cases) {
        SCOPED_TRACE(c.label);
        CoreRun run = runUnpack(withBlock(c.region_start));
        ASSERT_EQ(RUN_PAYLOAD_CHECK, run.end);
        EXPECT_EQ(c.fault, run.fault) << run.condition;
        EXPECT_TRUE(run.entries.empty());
    }
}

// The region may be shorter than the reader's first window: it must then
// hold the whole block.
TEST(OptionsBlock, ABlockCutByTheRegionsEndIsRefused) {
    Bytes block = optionsBlock(optionsContent({optionRecord(OPTION_FORMAT_RECORD, text("cut"))}));
    // Cuts the last byte of content, then all but its first byte, then all of it. The header is
    // whole each time, so the block is recognised and its declared size exceeds what the region
    // holds.
    for (size_t keep : {block.size() - 1, (size_t)OPTIONS_HEADER_SIZE + 1, (size_t)OPTIONS_HEADER_SIZE}) {
        SCOPED_TRACE(testing::Message() << keep << " of " << block.size() << " bytes");
        CoreRun run = runUnpack(ownFileWith(Bytes(block.begin(), block.begin() + keep)));
        ASSERT_EQ(RUN_PAYLOAD_CHECK, run.end);
        EXPECT_EQ(PAYLOAD_BAD_OPTIONS, run.fault) << run.condition;
    }
    // Too short for a block's header: no block, and no entry stream either.
    CoreRun run = runUnpack(ownFileWith(Bytes(block.begin(), block.begin() + OPTIONS_HEADER_SIZE - 1)));
    ASSERT_EQ(RUN_PAYLOAD_CHECK, run.end);
    EXPECT_EQ(PAYLOAD_CUT_SHORT, run.fault) << run.condition;
    EXPECT_EQ(0u, options_size);
}

// The block takes up the first part of the reader's first window; the entry
// stream starts right behind it, inside that window, and goes on across the
// next ones.
TEST(OptionsBlock, TheEntryStreamGoesOnRightAfterTheBlockInTheSameWindow) {
    // The value is sized so that signature, one record header and value fill the limit exactly,
    // which puts the start of the entry stream as far into the window as a block can.
    Bytes big_block = optionsBlock(optionsContent(
        {optionRecord(OPTION_ANCILLARY | 0x0100,
                      Bytes(OPTIONS_BLOCK_LIMIT - OPTIONS_SIGNATURE_SIZE - OPTIONS_RECORD_HEADER_SIZE, 'z'))}));
    ASSERT_EQ(OPTIONS_HEADER_SIZE + OPTIONS_BLOCK_LIMIT, big_block.size());
    // Three windows of data cannot all lie in the first window beside the block, so the reader has
    // to refill in the middle of the entry.
    std::vector<TestEntry> entries = {{unitsOf("a"), pattern(3 * IN_WINDOW, 23)}};
    HandFrame frame = beginFrame();
    addRawBlocks(frame, entryStream(entries), true);
    // The largest block and the smallest, a bare signature, put the start of the stream at two
    // different places in the window.
    for (const Bytes &block : {big_block, optionsBlock(optionsContent({}))}) {
        SCOPED_TRACE(testing::Message() << "a block of " << block.size() << " bytes");
        CoreRun run = runUnpack(ownFileWith(concat({block, frame.encoded})));
        ASSERT_EQ(RUN_RETURNED, run.end) << run.condition;
        ASSERT_EQ(1u, run.entries.size());
        // Compares every byte, so a wrong offset behind the block or a slip at a refill would
        // show.
        EXPECT_EQ(entries[0].data, run.entries[0].data);
    }
}

}  // namespace
