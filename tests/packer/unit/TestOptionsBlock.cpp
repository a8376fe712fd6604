// The packer's side of the payload options block, through its functions:
// the block's bytes and limits (at capacity - 1, capacity, capacity + 1),
// the level a kind needs, and the level a launcher image declares.
#include "LauncherImage.h"
#include "PackError.h"
#include "payload/PayloadWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Takes the length from the string, not from a terminator, so zero bytes inside a launcher image
// reach the code under test.
std::vector<unsigned char> bytes(const std::string &text) { return {text.begin(), text.end()}; }

// Record values that make a block of exactly size content bytes out of
// count records (count >= 1, size >= 4 + 4 * count).
std::vector<PayloadOption> recordsFilling(size_t count, size_t size) {
    std::vector<PayloadOption> records(count, PayloadOption{OPTION_FORMAT_RECORD, {}});
    // The content is 4 bytes of tag, a 4-byte header per record and the values. All values but the
    // last stay empty, so the last takes the rest: count 2 and size 20 leave 20 - 4 - 8 = 8 bytes.
    // A smaller size than the precondition allows would wrap around, as size_t is unsigned.
    records.back().value.resize(size - 4 - 4 * count, 'x');
    return records;
}

TEST(OptionsBlock, NoOptionsNoBlock) { EXPECT_TRUE(optionsBlock({}).empty()); }

TEST(OptionsBlock, FormatRecordBytes) {
    const std::vector<unsigned char> block = optionsBlock({{OPTION_FORMAT_RECORD, bytes("onefile-pack 0.1.0")}});
    const std::vector<unsigned char> expected = [] {
        // Byte 4 starts the little-endian content size, which leaves out the 8 bytes up to its own
        // end: 26 = 4 for the tag + 4 for the record header + 18 of text. The record header is the
        // kind, low byte first (0x8001), then the value's length.
        std::vector<unsigned char> b = {0x5E, 0x2A, 0x4D, 0x18, 26, 0, 0, 0, 'Z', 'O', 'P', 'T', 0x01, 0x80, 18, 0};
        const std::vector<unsigned char> text = bytes("onefile-pack 0.1.0");
        b.insert(b.end(), text.begin(), text.end());
        return b;
    }();
    EXPECT_EQ(block, expected);
}

struct LimitCase {
    const char *name;
    size_t records;
    size_t contentSize;
    bool fits;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in messages instead
// of a dump of its bytes.
void PrintTo(const LimitCase &c, std::ostream *out) { *out << c.name; }

class OptionsBlockLimits : public testing::TestWithParam<LimitCase> {};

TEST_P(OptionsBlockLimits, RefusedBeyondTheLimits) {
    const LimitCase &c = GetParam();
    const std::vector<PayloadOption> records = recordsFilling(c.records, c.contentSize);
    if (!c.fits) {
        EXPECT_THROW(optionsBlock(records), PackError);
        return;
    }
    const std::vector<unsigned char> block = optionsBlock(records);
    // Fatal on a mismatch, because the next check indexes the header bytes.
    ASSERT_EQ(block.size(), 8 + c.contentSize);
    // The top byte is widened before its shift, since a value of 0x80 or more shifted by 24 would
    // not fit in an int.
    EXPECT_EQ(block[4] | block[5] << 8 | block[6] << 16 | static_cast<size_t>(block[7]) << 24, c.contentSize);
}

// The record cases use the least content that holds OPTIONS_RECORD_LIMIT headers, so one record
// fewer leaves a 4-byte value in the last, and one more needs 4 bytes more content.
INSTANTIATE_TEST_SUITE_P(
    AtCapacity, OptionsBlockLimits,
    testing::Values(LimitCase{"content_limit_minus_1", 1, OPTIONS_BLOCK_LIMIT - 1, true},
                    LimitCase{"content_limit", 1, OPTIONS_BLOCK_LIMIT, true},
                    LimitCase{"content_limit_plus_1", 1, OPTIONS_BLOCK_LIMIT + 1, false},
                    LimitCase{"records_limit_minus_1", OPTIONS_RECORD_LIMIT - 1, 4 + 4 * OPTIONS_RECORD_LIMIT, true},
                    LimitCase{"records_limit", OPTIONS_RECORD_LIMIT, 4 + 4 * OPTIONS_RECORD_LIMIT, true},
                    LimitCase{"records_limit_plus_1", OPTIONS_RECORD_LIMIT + 1, 4 + 4 * OPTIONS_RECORD_LIMIT + 4,
                              false}),
    [](const testing::TestParamInfo<LimitCase> &info) { return std::string(info.param.name); });

TEST(OptionLevel, AncillaryKindsNeedNoLevel) {
    EXPECT_EQ(optionLevel(OPTION_FORMAT_RECORD), 0u);
    EXPECT_EQ(optionLevel(0xFFFF), 0u);
    // A critical kind must say which level reads it before it is written.
    EXPECT_THROW(optionLevel(0x0001), std::logic_error);
}

TEST(OptionLevel, CriticalKindsNeedTheLevelThatReadsThem) {
    EXPECT_EQ(optionLevel(OPTION_ARGUMENT), 2u);
    EXPECT_EQ(optionLevel(OPTION_VARIABLE), 2u);
    EXPECT_EQ(optionLevel(OPTION_CACHE_KEY), 3u);
    EXPECT_EQ(optionLevel(OPTION_LINKS), 4u);
    EXPECT_EQ(optionLevel(OPTION_LIST_VARIABLE), 6u);
}

struct LevelCase {
    const char *name;
    std::string image;
    unsigned level;
};

void PrintTo(const LevelCase &c, std::ostream *out) { *out << c.name; }

class LauncherLevel : public testing::TestWithParam<LevelCase> {};

TEST_P(LauncherLevel, ReadFromTheImage) {
    const LevelCase &c = GetParam();
    EXPECT_EQ(optionsLevelOf(bytes(c.image)), c.level);
}

const std::string TEXT = "ZALTEN_ONEFILE_OPTIONS_LEVEL=";
// Built by count, because a string made from the literal "\0" would end at once and be empty.
const std::string ZERO(1, '\0');

// A level counts only as one to four digits closed by a zero byte; otherwise the result is 0, the
// same as for no text at all. A broken occurrence doesn't end the search: in the last case "x" is
// passed over and the later "2" is found.
INSTANTIATE_TEST_SUITE_P(
    Images, LauncherLevel,
    testing::Values(LevelCase{"no_text", "MZ image without it", 0},
                    LevelCase{"level_1", "MZ\x01" + TEXT + "1" + ZERO + "more", 1},
                    LevelCase{"level_12", TEXT + "12" + ZERO, 12},
                    LevelCase{"four_digits", TEXT + "9999" + ZERO, 9999},
                    LevelCase{"five_digits", TEXT + "10000" + ZERO, 0},
                    LevelCase{"no_zero_byte", TEXT + "3x" + ZERO, 0},
                    LevelCase{"at_the_end", "MZ" + TEXT + "3", 0},
                    LevelCase{"no_digits", TEXT + ZERO, 0},
                    LevelCase{"first_one_broken", TEXT + "x" + ZERO + TEXT + "2" + ZERO, 2}),
    [](const testing::TestParamInfo<LevelCase> &info) { return std::string(info.param.name); });

} // namespace
