// The payload path as a half runs it (unpackPayload): the trailer and magic,
// the entry stream with its name limit, and the entries handed to the half.
#include "CoreDriver.h"
#include "PayloadReader.h"
#include "PayloadBuilder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

Bytes packed(const std::vector<TestEntry> &entries) {
    return ownFileWith(encodedFrame(entryStream(entries), true));
}

void expectEntries(const std::vector<TestEntry> &expected, const CoreRun &run) {
    ASSERT_EQ(expected.size(), run.entries.size());
    for (size_t i = 0; i < expected.size(); i++) {
        SCOPED_TRACE(testing::Message() << "entry " << i);
        EXPECT_EQ(expected[i].name, run.entries[i].name);
        EXPECT_EQ(expected[i].data, run.entries[i].data);
        EXPECT_TRUE(run.entries[i].closed);
    }
}

std::string faultOf(const CoreRun &run) {
    return run.end == RUN_PAYLOAD_CHECK ? run.condition : "(no payload check)";
}

TEST(EntryStream, EntriesReachTheHalfWholeAndInOrder) {
    std::vector<TestEntry> entries = {
        {unitsOf("app.exe"), pattern(1000, 1)},
        {unitsOf("empty.txt"), Bytes()},
        // Crosses both windows several times, part of it compressible.
        {unitsOf("lib\\big.bin"), concat({pattern(300000, 2), Bytes(200000, 0x5A), pattern(77777, 3)})},
        {{0xD83D, 0xDE00, '.', 'd', 'a', 't'}, Bytes(1, 0xFF)},
    };
    CoreRun run = runUnpack(packed(entries));
    ASSERT_EQ(RUN_RETURNED, run.end) << faultOf(run);
    expectEntries(entries, run);
    EXPECT_EQ(0u, options_size);
}

TEST(EntryStream, DataComesInChunksOfTheLentCapacity) {
    std::vector<TestEntry> entries = {{unitsOf("a"), pattern(10000, 4)}, {unitsOf("b"), pattern(7, 5)}};
    for (size_t capacity : {(size_t)1, (size_t)7, (size_t)4096, (size_t)DRIVER_DATA_CAPACITY}) {
        SCOPED_TRACE(testing::Message() << "capacity " << capacity);
        CoreRun run = runUnpack(packed(entries), UINT64_MAX, capacity);
        ASSERT_EQ(RUN_RETURNED, run.end) << faultOf(run);
        expectEntries(entries, run);
        for (const RecordedEntry &entry : run.entries) {
            for (size_t i = 0; i < entry.chunks.size(); i++) {
                // Every chunk is full but the entry's last.
                if (i + 1 < entry.chunks.size()) {
                    EXPECT_EQ(capacity, entry.chunks[i]);
                }
            }
        }
    }
}

// ENTRY_NAME_CAPACITY units hold a name of 1023 units and its terminator.
// The reader hands the units over as the stream holds them: surrogates,
// paired or not, are the half's to judge.
TEST(EntryStream, NamesOf1022And1023UnitsPassAnd1024AreTooLong) {
    struct NameCase {
        const char *label;
        Units name;
        bool accepted;
    } cases[] = {
        {"1022 units", Units(1022, 'n'), true},
        {"1023 units", Units(1023, 'n'), true},
        {"1024 units", Units(1024, 'n'), false},
        {"1023 units of surrogate pairs and one more", Units(1023, 0xD83D), true},
        {"1024 units of surrogates", Units(1024, 0xDE00), false},
        {"unpaired high surrogate last", {'a', 0xD83D}, true},
        {"unpaired low surrogate", {0xDE00, 'a'}, true},
        {"reversed pair", {0xDE00, 0xD83D}, true},
    };
    for (size_t i = 1; i < 1023; i += 2) {
        cases[3].name[i] = 0xDE00;
    }
    for (const NameCase &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<TestEntry> entries = {{unitsOf("first"), pattern(10, 6)}, {c.name, pattern(20, 7)}};
        CoreRun run = runUnpack(packed(entries));
        if (c.accepted) {
            ASSERT_EQ(RUN_RETURNED, run.end) << faultOf(run);
            expectEntries(entries, run);
        } else {
            ASSERT_EQ(RUN_PAYLOAD_CHECK, run.end);
            EXPECT_EQ(PAYLOAD_NAME_TOO_LONG, run.fault);
            // The long name is never opened; the entry before it is whole.
            expectEntries({entries[0]}, run);
        }
    }
}

TEST(EntryStream, AStreamCutInsideAnEntryLeavesItsFileOpened) {
    Bytes stream = entryStream({{unitsOf("a"), pattern(5000, 8)}});
    HandFrame frame = beginFrame();
    addRawBlock(frame, Bytes(stream.begin(), stream.begin() + 3000), false);
    CoreRun run = runUnpack(ownFileWith(frame.encoded));
    ASSERT_EQ(RUN_PAYLOAD_CHECK, run.end);
    EXPECT_EQ(PAYLOAD_CUT_SHORT, run.fault);
    ASSERT_EQ(1u, run.entries.size());
    EXPECT_FALSE(run.entries[0].closed);
}

// A half may run the path again after a run that it left by a long jump in
// the middle of the stream: nothing of the last run is left over.
TEST(EntryStream, TheNextRunStartsCleanAfterAnAbandonedOne) {
    std::vector<TestEntry> entries = {{unitsOf("a"), pattern(200000, 9)}};
    Bytes whole = packed(entries);
    Bytes frame = encodedFrame(entryStream(entries), true);
    Bytes cut = ownFileWith(Bytes(frame.begin(), frame.begin() + frame.size() / 2));

    CoreRun abandoned = runUnpack(cut);
    ASSERT_EQ(RUN_PAYLOAD_CHECK, abandoned.end);
    CoreRun run = runUnpack(whole);
    ASSERT_EQ(RUN_RETURNED, run.end) << faultOf(run);
    expectEntries(entries, run);
}

// ---------------------------------------------------------------------------
// Trailer and magic
// ---------------------------------------------------------------------------

void setTrailer(Bytes &file, size_t trailer_at, uint64_t start) {
    for (int i = 0; i < 8; i++) {
        file[trailer_at + i] = (unsigned char)(start >> (8 * i));
    }
}

TEST(PayloadLocation, TheTrailerNamesTheMagicInsideTheRegion) {
    std::vector<TestEntry> entries = {{unitsOf("a"), pattern(100, 10)}};
    Bytes region = encodedFrame(entryStream(entries), true);
    // What stands behind the trailer (a certificate table) is not part of
    // the region.
    Bytes table = pattern(1000, 11);
    Bytes file = ownFileWith(region, table);
    size_t trailer_at = file.size() - table.size() - PAYLOAD_TRAILER_SIZE;
    uint64_t region_end = trailer_at + PAYLOAD_TRAILER_SIZE;

    // Where the start lands decides, as the reads find it: the magic read
    // from the trailer's own bytes is no magic, and a read past the file is
    // the half's (the Linux half reports it as a trailer out of place).
    struct LocationCase {
        const char *label;
        uint64_t start;
        RunEnd end;
        PayloadFault fault;
    } cases[] = {
        {"the magic's offset", IMAGE_SIZE, RUN_RETURNED, PAYLOAD_BAD_TRAILER},
        {"the high 32 bits play no part", IMAGE_SIZE | (0xFFFFFFFFull << 32), RUN_RETURNED, PAYLOAD_BAD_TRAILER},
        {"one byte early", IMAGE_SIZE - 1, RUN_PAYLOAD_CHECK, PAYLOAD_BAD_MAGIC},
        {"the file's start", 0, RUN_PAYLOAD_CHECK, PAYLOAD_BAD_MAGIC},
        {"the magic ending at the trailer", trailer_at - PAYLOAD_MAGIC_SIZE, RUN_PAYLOAD_CHECK, PAYLOAD_BAD_MAGIC},
        {"the magic crossing the trailer", trailer_at - PAYLOAD_MAGIC_SIZE + 1, RUN_PAYLOAD_CHECK, PAYLOAD_BAD_MAGIC},
        {"at the trailer", trailer_at, RUN_PAYLOAD_CHECK, PAYLOAD_BAD_MAGIC},
        {"past the file", file.size() + 100, RUN_INTERNAL_CHECK, PAYLOAD_BAD_TRAILER},
        {"PAYLOAD_START_LIMIT - 1", PAYLOAD_START_LIMIT - 1, RUN_INTERNAL_CHECK, PAYLOAD_BAD_TRAILER},
        {"PAYLOAD_START_LIMIT", PAYLOAD_START_LIMIT, RUN_PAYLOAD_CHECK, PAYLOAD_BAD_TRAILER},
        {"0xFFFFFFFF", 0xFFFFFFFFu, RUN_PAYLOAD_CHECK, PAYLOAD_BAD_TRAILER},
    };
    for (const LocationCase &c : cases) {
        SCOPED_TRACE(c.label);
        setTrailer(file, trailer_at, c.start);
        CoreRun run = runUnpack(file, region_end);
        ASSERT_EQ(c.end, run.end) << faultOf(run);
        if (c.end == RUN_RETURNED) {
            expectEntries(entries, run);
            EXPECT_LE(run.read_end, region_end);
        } else if (c.end == RUN_PAYLOAD_CHECK) {
            EXPECT_EQ(c.fault, run.fault) << run.condition;
            EXPECT_TRUE(run.entries.empty());
        } else {
            EXPECT_EQ("read_size == size", run.condition);
            EXPECT_TRUE(run.entries.empty());
        }
    }
}

TEST(PayloadLocation, EachMagicByteIsItsOwnCheck) {
    Bytes file = packed({{unitsOf("a"), Bytes()}});
    std::string conditions;
    for (size_t i = 0; i < PAYLOAD_MAGIC_SIZE; i++) {
        Bytes damaged = file;
        damaged[IMAGE_SIZE + i] ^= 0x20;
        CoreRun run = runUnpack(damaged);
        ASSERT_EQ(RUN_PAYLOAD_CHECK, run.end);
        EXPECT_EQ(PAYLOAD_BAD_MAGIC, run.fault);
        EXPECT_EQ(DRIVER_CORE_CHECK_PREFIX "core/PayloadReader", run.file);
        conditions += run.condition + ";";
    }
    EXPECT_EQ("header[0] == 'Z';header[1] == 'U';header[2] == 'Q';", conditions);
}

TEST(PayloadLocation, ARegionEndTooSmallForATrailerIsOutOfPlace) {
    CoreRun run = runUnpack(Bytes(7, 0), 7);
    ASSERT_EQ(RUN_PAYLOAD_CHECK, run.end);
    EXPECT_EQ(PAYLOAD_BAD_TRAILER, run.fault);
    EXPECT_EQ(DRIVER_CORE_CHECK_PREFIX "core/Unpack", run.file);
}

}  // namespace
