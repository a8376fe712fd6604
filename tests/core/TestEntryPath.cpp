// entryPathOf: payload names (UTF-16, '\' or '/' between components) as
// relative UTF-8 paths, or refused.
#include "EntryPath.h"
#include "PayloadReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks entryPathOf against names given as UTF-16 units. Each name gets a zero terminator before
// the call, because the function takes no length, and the path comes back in a caller's buffer
// whose capacity is passed along. The first two tests feed tables to one shared runner with a
// buffer of full capacity. The other two work out or set the sizes themselves, to probe the point
// where a path stops fitting.
typedef std::vector<uint16_t> Units;

// Works on a copy, so the table's own units stay unterminated and their size() still counts the
// name alone.
Units terminated(Units units) {
    units.push_back(0);
    return units;
}

// Stops before the zero byte, which terminated() supplies later. Where char is signed the cast
// keeps the value only for 7-bit text, so names beyond ASCII are written as lists of units
// instead.
Units ascii(const char *text) {
    Units units;
    for (const char *p = text; *p != 0; p++) {
        units.push_back((uint16_t)*p);
    }
    return units;
}

struct PathCase {
    const char *label;
    Units units;
    EntryPathResult result;
    std::string path;  // for ENTRY_PATH_OK
};

// EXPECT checks do not end the loop, so one run reports every failing row, each under its label.
void expectCases(const std::vector<PathCase> &cases) {
    for (const PathCase &c : cases) {
        SCOPED_TRACE(c.label);
        Units name = terminated(c.units);
        char path[ENTRY_PATH_CAPACITY];
        EXPECT_EQ(c.result, entryPathOf(name.data(), path, sizeof(path)));
        // Refused rows hold an empty path as filler only. What a refusal leaves in the buffer is
        // checked in CapacityCountsTheTerminator.
        if (c.result == ENTRY_PATH_OK) {
            EXPECT_EQ(c.path, std::string(path));
        }
    }
}

// Only a component of exactly two dots is refused, so "...", "..a" and "a.." pass. Nothing is
// resolved first: "a/../x" is refused although it would end up inside the directory.
TEST(EntryPath, SeparatorsAndComponentsThatLeaveTheDirectory) {
    expectCases({
        {"plain", ascii("app.exe"), ENTRY_PATH_OK, "app.exe"},
        {"backslash", ascii("lib\\core.dll"), ENTRY_PATH_OK, "lib/core.dll"},
        {"slash", ascii("lib/core.dll"), ENTRY_PATH_OK, "lib/core.dll"},
        {"mixed", ascii("a\\b/c\\d"), ENTRY_PATH_OK, "a/b/c/d"},
        {"dots inside names", ascii("...\\..a\\a..\\.x"), ENTRY_PATH_OK, ".../..a/a../.x"},
        {"absolute, backslash", ascii("\\etc\\passwd"), ENTRY_PATH_LEAVES, ""},
        {"absolute, slash", ascii("/etc/passwd"), ENTRY_PATH_LEAVES, ""},
        {"'..' alone", ascii(".."), ENTRY_PATH_LEAVES, ""},
        {"'..' first", ascii("..\\x"), ENTRY_PATH_LEAVES, ""},
        {"'..' first, slash", ascii("../x"), ENTRY_PATH_LEAVES, ""},
        {"'..' inside", ascii("a\\..\\..\\x"), ENTRY_PATH_LEAVES, ""},
        {"'..' inside, slash", ascii("a/../x"), ENTRY_PATH_LEAVES, ""},
        {"'..' last", ascii("a\\.."), ENTRY_PATH_LEAVES, ""},
        {"'..' after a doubled separator", ascii("a//..//x"), ENTRY_PATH_LEAVES, ""},
    });
}

// The rows sit on both sides of each change in UTF-8 length and of the surrogate range. A pair
// gives 0x10000 + (high - 0xD800) * 0x400 + (low - 0xDC00): D83D DE00 is 0x10000 + 0xF400 + 0x200
// = U+1F600. A high surrogate must be followed at once by a low one, so D83D D83D DE00 is refused
// although its last two units would pair.
TEST(EntryPath, UnitsBecomeUtf8AndUnpairedSurrogatesAreNotText) {
    expectCases({
        {"U+007F", {0x7F}, ENTRY_PATH_OK, "\x7F"},
        {"U+0080", {0x80}, ENTRY_PATH_OK, "\xC2\x80"},
        {"U+07FF", {0x7FF}, ENTRY_PATH_OK, "\xDF\xBF"},
        {"U+0800", {0x800}, ENTRY_PATH_OK, "\xE0\xA0\x80"},
        {"U+D7FF, below the surrogates", {0xD7FF}, ENTRY_PATH_OK, "\xED\x9F\xBF"},
        {"U+E000, above the surrogates", {0xE000}, ENTRY_PATH_OK, "\xEE\x80\x80"},
        {"U+FFFF", {0xFFFF}, ENTRY_PATH_OK, "\xEF\xBF\xBF"},
        {"pair, U+10000", {0xD800, 0xDC00}, ENTRY_PATH_OK, "\xF0\x90\x80\x80"},
        {"pair, U+1F600", {'a', 0xD83D, 0xDE00, 'b'}, ENTRY_PATH_OK, "a\xF0\x9F\x98\x80" "b"},
        {"pair, U+10FFFF", {0xDBFF, 0xDFFF}, ENTRY_PATH_OK, "\xF4\x8F\xBF\xBF"},
        {"pair before a separator", {0xD83D, 0xDE00, '\\', 'x'}, ENTRY_PATH_OK, "\xF0\x9F\x98\x80/x"},
        {"high surrogate last", {'a', 0xD83D}, ENTRY_PATH_NOT_TEXT, ""},
        {"high surrogate before a plain unit", {0xD83D, 'a'}, ENTRY_PATH_NOT_TEXT, ""},
        {"high surrogate before a separator", {0xD83D, '\\', 'a'}, ENTRY_PATH_NOT_TEXT, ""},
        {"two high surrogates, then a low one", {0xD83D, 0xD83D, 0xDE00}, ENTRY_PATH_NOT_TEXT, ""},
        {"low surrogate alone", {'a', 0xDE00}, ENTRY_PATH_NOT_TEXT, ""},
        {"low surrogate first", {0xDC00, 'a'}, ENTRY_PATH_NOT_TEXT, ""},
        {"low, then high", {0xDE00, 0xD83D}, ENTRY_PATH_NOT_TEXT, ""},
        {"pair, then a low surrogate", {0xD83D, 0xDE00, 0xDE00}, ENTRY_PATH_NOT_TEXT, ""},
        // A refusal for leaving comes first where a name has both faults.
        {"'..' before an unpaired surrogate", {'.', '.', '/', 0xDE00}, ENTRY_PATH_LEAVES, ""},
    });
}

// Names at the entry stream's limit (ENTRY_NAME_CAPACITY units with the
// terminator) in their widest UTF-8 forms: every name the reader accepts
// fits ENTRY_PATH_CAPACITY.
TEST(EntryPath, NamesAtTheStreamLimitFitThePathCapacity) {
    struct Width {
        const char *label;
        Units unit;  // repeated to fill the name
        // Averaged over the units: a surrogate pair takes four bytes for two units, hence 2.
        size_t bytes_per_unit;
    } widths[] = {
        {"ASCII", {'n'}, 1},
        {"three-byte units", {0x20AC}, 3},
        {"surrogate pairs", {0xD83D, 0xDE00}, 2},
    };
    for (const Width &width : widths) {
        for (size_t count : {(size_t)ENTRY_NAME_CAPACITY - 2, (size_t)ENTRY_NAME_CAPACITY - 1, (size_t)ENTRY_NAME_CAPACITY}) {
            SCOPED_TRACE(testing::Message() << width.label << ", " << count << " units");
            Units name;
            // Adds whole patterns only, so a surrogate pair is never split at the end of the name.
            while (name.size() + width.unit.size() <= count) {
                name.insert(name.end(), width.unit.begin(), width.unit.end());
            }
            // Runs only for pairs with an odd count, where one unit is left to fill.
            while (name.size() < count) {
                name.push_back('x');
            }
            // For pairs and 1023 units: 511 pairs are 1022 units of 2 bytes, 2044, plus one byte
            // for the 'x', 2045.
            size_t bytes = (count / width.unit.size()) * width.unit.size() * width.bytes_per_unit + count % width.unit.size();
            name.push_back(0);
            char path[ENTRY_PATH_CAPACITY];
            EntryPathResult result = entryPathOf(name.data(), path, sizeof(path));
            // Strictly less, because the terminator needs a byte too. 1023 three-byte units make
            // 3069 bytes and must fit; 1024 make 3072 and must not.
            if (bytes < ENTRY_PATH_CAPACITY) {
                ASSERT_EQ(ENTRY_PATH_OK, result);
                EXPECT_EQ(bytes, std::string(path).size());
            } else {
                // Only 1024 three-byte units, one more than a name may have.
                EXPECT_EQ((size_t)ENTRY_NAME_CAPACITY, count);
                EXPECT_EQ(ENTRY_PATH_TOO_LONG, result);
            }
        }
    }
}

// The capacity counts bytes with the terminator: a path of capacity - 1
// bytes fits, one of capacity bytes does not, and a refusal leaves the
// units converted before it, terminated.
TEST(EntryPath, CapacityCountsTheTerminator) {
    // A character goes in whole or not at all: "ab" and a pair need 2 + 4 + 1 = 7 bytes, so
    // capacity 6 leaves "ab" and no part of the pair.
    struct CapacityCase {
        Units units;
        size_t capacity;
        EntryPathResult result;
        std::string path;
    } cases[] = {
        {ascii("abc"), 0, ENTRY_PATH_TOO_LONG, ""},
        {ascii("abc"), 1, ENTRY_PATH_TOO_LONG, ""},
        {ascii("abc"), 3, ENTRY_PATH_TOO_LONG, "ab"},
        {ascii("abc"), 4, ENTRY_PATH_OK, "abc"},
        {ascii("abc"), 5, ENTRY_PATH_OK, "abc"},
        {{'a', 'b', 0xD83D, 0xDE00}, 6, ENTRY_PATH_TOO_LONG, "ab"},
        {{'a', 'b', 0xD83D, 0xDE00}, 7, ENTRY_PATH_OK, "ab\xF0\x9F\x98\x80"},
        {{0x20AC, 0x20AC}, 6, ENTRY_PATH_TOO_LONG, "\xE2\x82\xAC"},
        {{0x20AC, 0x20AC}, 7, ENTRY_PATH_OK, "\xE2\x82\xAC\xE2\x82\xAC"},
    };
    for (const CapacityCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.units.size() << " units, capacity " << c.capacity);
        Units name = terminated(c.units);
        // Larger than every capacity in the table, and filled beforehand so that a call that
        // writes nothing can be told from one that writes an empty string.
        char path[16] = "untouched";
        EXPECT_EQ(c.result, entryPathOf(name.data(), path, c.capacity));
        if (c.capacity != 0) {
            EXPECT_EQ(c.path, std::string(path));
        } else {
            // With capacity 0 there is no room even for a terminator, so the buffer must stay as
            // it was; capacity 1 gives an empty string.
            EXPECT_EQ(std::string("untouched"), std::string(path));
        }
    }
}

}  // namespace
