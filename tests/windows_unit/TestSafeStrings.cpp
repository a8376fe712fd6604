// The bounded string helpers against their capacity rule, one table for all
// operations: each case runs in a buffer larger than its capacity, and apart
// from the result (and boundedCopyN's zero fill) no unit may change, at or
// beyond the capacity least of all. Overflows must end the process with exit
// status 3 and print nothing; only the failed conversion check reports.
#include "HelpersSafeStrings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace {

// The first four work on char buffers, the others on wchar_t buffers. A new narrow operation must
// also be listed in isNarrow, or runOperation drops what it wrote.
enum class Operation {
    Copy,
    CopyN,
    Append,
    AppendChar,
    CopyW,
    AppendW,
    AppendCharW,
    AppendNarrowCharW,
    AppendNarrowW,
};

// Only Result cases run in the test process and compare the buffer. The other two end the process,
// so they run as death tests and leave `expected` null.
enum class Outcome { Result, Overflow, ConversionCheck };

// Texts are written wide; the narrow operations get each unit as a byte.
struct SafeStringCase {
    const char *name;
    Operation operation;
    // Its length must stay below capacity + GUARD_UNITS, because initialBuffer writes the text and
    // its terminator without a bounds check.
    const wchar_t *initial; // destination before the call, placed even beyond capacity
    // Null for the one-character operations. CopyW and AppendW receive this pointer as it is,
    // while the others get a narrowed copy in which null has become an empty string.
    const wchar_t *source;  // the string operations
    wchar_t unit;           // the one-character operations
    size_t count;           // boundedCopyN
    size_t capacity;
    Outcome outcome;
    // Must be set for each Result case, since expectedBuffer builds a string from it.
    const wchar_t *expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// messages, where it would otherwise dump the bytes of the struct.
void PrintTo(const SafeStringCase &c, std::ostream *os) {
    *os << c.name;
}

// Extra units behind the capacity. A helper that writes too far lands here, still inside the
// vector, and the comparison shows it.
const size_t GUARD_UNITS = 8;
// Appears in none of the table's texts, so an overwritten unit is visible. It fits in one byte and
// so survives the trip through the narrow buffer.
const wchar_t SENTINEL = L'#';

bool isNarrow(Operation operation) {
    return operation == Operation::Copy || operation == Operation::CopyN ||
           operation == Operation::Append || operation == Operation::AppendChar;
}

// Keeps the low byte of each unit, so L"\xE9" becomes the single byte 0xE9, with no code page
// involved.
std::string narrowed(const wchar_t *text) {
    std::string result;
    for (; *text != 0; text++) {
        result += (char)*text;
    }
    return result;
}

// The destination buffer as wide units, whatever the operation's family.
std::vector<wchar_t> initialBuffer(const SafeStringCase &c) {
    // A capacity of 4 gives 12 units, of which the helper is told about the first 4.
    std::vector<wchar_t> buffer(c.capacity + GUARD_UNITS, SENTINEL);
    std::wstring initial(c.initial);
    std::copy(initial.begin(), initial.end(), buffer.begin());
    // With "abcd" and capacity 4 the terminator lands at index 4, the first guard unit, so the
    // helper finds no terminator within its capacity.
    buffer[initial.size()] = 0;
    return buffer;
}

// The buffer after a successful call: the result and its terminator over the
// initial contents.
std::vector<wchar_t> expectedBuffer(const SafeStringCase &c) {
    std::vector<wchar_t> buffer = initialBuffer(c);
    std::wstring expected(c.expected);
    std::copy(expected.begin(), expected.end(), buffer.begin());
    // boundedCopyN zeroes everything up to and including index count, the others write one
    // terminator. For "a" over "wxyz" with count 3, indices 1 to 3 become zero. For Copy of ""
    // over "xyz" only index 0 does, and the old 'y' and 'z' must still be there.
    size_t end = c.operation == Operation::CopyN ? c.count : expected.size();
    std::fill(buffer.begin() + expected.size(), buffer.begin() + end + 1, 0);
    return buffer;
}

// Runs one operation on `buffer`, whichever family it belongs to. Wide operations write to it
// directly; narrow ones work on a byte copy that is written back afterwards, so the caller
// compares wide units in both cases.
void runOperation(const SafeStringCase &c, std::vector<wchar_t> &buffer) {
    std::vector<char> narrow(buffer.begin(), buffer.end());
    std::string source = c.source ? narrowed(c.source) : std::string();
    switch (c.operation) {
    case Operation::Copy:
        boundedCopy(narrow.data(), source.c_str(), c.capacity);
        break;
    case Operation::CopyN:
        boundedCopyN(narrow.data(), source.c_str(), c.count, c.capacity);
        break;
    case Operation::Append:
        boundedAppend(narrow.data(), source.c_str(), c.capacity);
        break;
    case Operation::AppendChar:
        boundedAppendChar(narrow.data(), (char)c.unit, c.capacity);
        break;
    case Operation::CopyW:
        boundedCopyW(buffer.data(), c.source, c.capacity);
        break;
    case Operation::AppendW:
        boundedAppendW(buffer.data(), c.source, c.capacity);
        break;
    case Operation::AppendCharW:
        boundedAppendCharW(buffer.data(), c.unit, c.capacity);
        break;
    case Operation::AppendNarrowCharW:
        boundedAppendNarrowCharW(buffer.data(), (char)c.unit, c.capacity);
        break;
    case Operation::AppendNarrowW:
        // The destination is wide but the source is narrow, so this takes the narrowed text,
        // unlike the two wide string operations above.
        boundedAppendNarrowW(buffer.data(), source.c_str(), c.capacity);
        break;
    }
    if (isNarrow(c.operation)) {
        for (size_t i = 0; i < buffer.size(); i++) {
            // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended
            // into a different wide unit.
            buffer[i] = (unsigned char)narrow[i];
        }
    }
}

using O = Operation;
const Outcome OK = Outcome::Result;
const Outcome DIES = Outcome::Overflow;

// The capacity counts the terminator: "abc" fits in 4 and "abcd" does not. CopyN is stricter, as a
// count of 3 in a capacity of 4 must die even with an empty source, while 2 succeeds. Appending a
// zero unit or an empty text leaves the buffer as it was, yet still dies at capacity 0. The
// exception is AppendNarrowCharW, where a zero byte must fail the conversion check.
const SafeStringCase SAFE_STRING_CASES[] = {
    // name, operation, initial, source, unit, count, capacity, outcome, expected
    {"Copy_CapacityMinus1", O::Copy, L"", L"abc", 0, 0, 4, OK, L"abc"},
    {"Copy_Capacity", O::Copy, L"", L"abcd", 0, 0, 4, DIES, nullptr},
    {"Copy_CapacityPlus1", O::Copy, L"", L"abcde", 0, 0, 4, DIES, nullptr},
    {"Copy_EmptySource", O::Copy, L"xyz", L"", 0, 0, 1, OK, L""},
    {"Copy_Capacity0", O::Copy, L"", L"", 0, 0, 0, DIES, nullptr},
    {"CopyN_CountCapacityMinus2", O::CopyN, L"", L"abcdef", 0, 2, 4, OK, L"ab"},
    {"CopyN_ShortSourceZeroFilled", O::CopyN, L"wxyz", L"a", 0, 3, 5, OK, L"a"},
    {"CopyN_CountCapacityMinus1", O::CopyN, L"", L"abc", 0, 3, 4, DIES, nullptr},
    {"CopyN_CountCapacityMinus1_EmptySource", O::CopyN, L"", L"", 0, 3, 4, DIES, nullptr},
    {"CopyN_Capacity0", O::CopyN, L"", L"", 0, 0, 0, DIES, nullptr},
    {"Append_CapacityMinus1", O::Append, L"ab", L"c", 0, 0, 4, OK, L"abc"},
    {"Append_Capacity", O::Append, L"ab", L"cd", 0, 0, 4, DIES, nullptr},
    {"Append_CapacityPlus1", O::Append, L"ab", L"cde", 0, 0, 4, DIES, nullptr},
    {"Append_EmptySource", O::Append, L"ab", L"", 0, 0, 3, OK, L"ab"},
    {"Append_Capacity0", O::Append, L"", L"", 0, 0, 0, DIES, nullptr},
    {"Append_DestinationUnterminated", O::Append, L"abcd", L"", 0, 0, 4, DIES, nullptr},
    {"AppendChar_CapacityMinus1", O::AppendChar, L"ab", nullptr, L'c', 0, 4, OK, L"abc"},
    {"AppendChar_Capacity", O::AppendChar, L"abc", nullptr, L'd', 0, 4, DIES, nullptr},
    {"AppendChar_ZeroByte", O::AppendChar, L"abc", nullptr, 0, 0, 4, OK, L"abc"},
    {"AppendChar_ZeroByte_Capacity0", O::AppendChar, L"", nullptr, 0, 0, 0, DIES, nullptr},
    {"CopyW_CapacityMinus1", O::CopyW, L"", L"ab\x20AC", 0, 0, 4, OK, L"ab\x20AC"},
    {"CopyW_Capacity", O::CopyW, L"", L"abcd", 0, 0, 4, DIES, nullptr},
    {"CopyW_CapacityPlus1", O::CopyW, L"", L"abcde", 0, 0, 4, DIES, nullptr},
    {"CopyW_EmptySource", O::CopyW, L"xyz", L"", 0, 0, 1, OK, L""},
    {"CopyW_Capacity0", O::CopyW, L"", L"", 0, 0, 0, DIES, nullptr},
    {"AppendW_CapacityMinus1", O::AppendW, L"ab", L"c", 0, 0, 4, OK, L"abc"},
    {"AppendW_Capacity", O::AppendW, L"ab", L"cd", 0, 0, 4, DIES, nullptr},
    {"AppendW_CapacityPlus1", O::AppendW, L"ab", L"cde", 0, 0, 4, DIES, nullptr},
    {"AppendW_EmptySource", O::AppendW, L"ab", L"", 0, 0, 3, OK, L"ab"},
    {"AppendW_Capacity0", O::AppendW, L"", L"", 0, 0, 0, DIES, nullptr},
    {"AppendW_DestinationUnterminated", O::AppendW, L"abcd", L"", 0, 0, 4, DIES, nullptr},
    {"AppendCharW_CapacityMinus1", O::AppendCharW, L"ab", nullptr, 0x20AC, 0, 4, OK, L"ab\x20AC"},
    {"AppendCharW_Capacity", O::AppendCharW, L"abc", nullptr, L'd', 0, 4, DIES, nullptr},
    {"AppendCharW_ZeroUnit", O::AppendCharW, L"abc", nullptr, 0, 0, 4, OK, L"abc"},
    {"AppendCharW_ZeroUnit_Capacity0", O::AppendCharW, L"", nullptr, 0, 0, 0, DIES, nullptr},
    {"AppendNarrowW_Minus12_Capacity4", O::AppendNarrowW, L"", L"-12", 0, 0, 4, OK, L"-12"},
    {"AppendNarrowW_Minus12_Capacity3", O::AppendNarrowW, L"", L"-12", 0, 0, 3, DIES, nullptr},
    {"AppendNarrowW_AfterText", O::AppendNarrowW, L"ab", L"-12", 0, 0, 6, OK, L"ab-12"},
    {"AppendNarrowW_EmptySourceWritesNothing", O::AppendNarrowW, L"ab", L"", 0, 0, 3, OK, L"ab"},
    {"AppendNarrowW_Capacity0", O::AppendNarrowW, L"", L"", 0, 0, 0, DIES, nullptr},
    {"AppendNarrowW_ByteKeepsItsValue", O::AppendNarrowW, L"", L"\xE9", 0, 0, 2, OK, L"\xE9"},
    {"AppendNarrowCharW_CapacityMinus1", O::AppendNarrowCharW, L"ab", nullptr, L'7', 0, 4, OK, L"ab7"},
    {"AppendNarrowCharW_Capacity", O::AppendNarrowCharW, L"abc", nullptr, L'7', 0, 4, DIES, nullptr},
    {"AppendNarrowCharW_ZeroByte", O::AppendNarrowCharW, L"ab", nullptr, 0, 0, 4,
     Outcome::ConversionCheck, nullptr},
};

class SafeStrings : public testing::TestWithParam<SafeStringCase> {};

TEST_P(SafeStrings, FitsOrEndsTheProcess) {
    const SafeStringCase &c = GetParam();
    std::vector<wchar_t> buffer = initialBuffer(c);
    switch (c.outcome) {
    case Outcome::Result:
    {
        runOperation(c, buffer);
        std::vector<wchar_t> expected = expectedBuffer(c);
        // The strings are built from iterators, so zeros do not cut them short: the units after
        // the terminator and the guard units are compared as well.
        EXPECT_EQ(std::wstring(buffer.begin(), buffer.end()),
                  std::wstring(expected.begin(), expected.end()));
        break;
    }
    case Outcome::Overflow:
        // The pattern is matched against the child's stderr, so "^$" demands that nothing was
        // printed there. The write happens in the child process, so this buffer says nothing about
        // it afterwards.
        EXPECT_EXIT(runOperation(c, buffer), testing::ExitedWithCode(3), "^$");
        break;
    case Outcome::ConversionCheck:
        EXPECT_EXIT(runOperation(c, buffer), testing::ExitedWithCode(3),
                    "^Assertion failed: res == 1, file static_src/HelpersSafeStrings, line \\d+\n$");
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SafeStrings, testing::ValuesIn(SAFE_STRING_CASES),
                         [](const testing::TestParamInfo<SafeStringCase> &info) {
                             // GoogleTest accepts only letters, digits and underscores here and
                             // needs each name to be unique within the table.
                             return std::string(info.param.name);
                         });

} // namespace
