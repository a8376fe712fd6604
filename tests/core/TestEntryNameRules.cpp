// entryNameProblem: which names each launcher takes as a relative path
// inside its folder, under the Linux and the Windows rules, for the core's
// units and for wchar_t alike.
#include "EntryNameRules.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

namespace {

struct NameCase {
    const char16_t *name;
    EntryNameProblem linux_rules;
    EntryNameProblem windows_rules;
};

const EntryNameProblem PLAIN = ENTRY_NAME_PLAIN;
const EntryNameProblem LEAVES = ENTRY_NAME_LEAVES;
const EntryNameProblem NOT_PLAIN = ENTRY_NAME_NOT_PLAIN;
const EntryNameProblem CHANGED = ENTRY_NAME_CHANGED;

std::string shown(const char16_t *name) {
    std::string text;
    for (; *name != 0; name++) {
        text += *name < 0x80 ? (char)*name : '?';
    }
    return text;
}

void expectCases(const std::vector<NameCase> &cases) {
    for (const NameCase &c : cases) {
        SCOPED_TRACE(shown(c.name));
        std::vector<uint16_t> units(c.name, c.name + std::char_traits<char16_t>::length(c.name) + 1);
        std::vector<wchar_t> wide(units.begin(), units.end());
        EXPECT_EQ(c.linux_rules, entryNameProblem(units.data(), ENTRY_NAMES_LINUX));
        EXPECT_EQ(c.windows_rules, entryNameProblem(units.data(), ENTRY_NAMES_WINDOWS));
        EXPECT_EQ(c.windows_rules, entryNameProblem(wide.data(), ENTRY_NAMES_WINDOWS));
    }
}

TEST(EntryNameRules, PlainNamesPassBoth) {
    expectCases({
        {u"app.exe", PLAIN, PLAIN},
        {u"lib\\core.dll", PLAIN, PLAIN},
        {u"lib/core.dll", PLAIN, PLAIN},
        {u"...a\\..b\\.c\\a.b.c d e.tar.gz", PLAIN, PLAIN},
        {u"d\u00e9j\u00e0 vu\\\U0001F600.txt", PLAIN, PLAIN},
        // Names that only begin like a device name, or carry its digit 0.
        {u"CONSOLE\\NULL\\COM\\COM0\\LPT10\\AUXI.txt", PLAIN, PLAIN},
        {u"con-fig.txt", PLAIN, PLAIN},
        // A final separator names no file: creating it fails instead.
        {u"dir\\", PLAIN, PLAIN},
    });
}

TEST(EntryNameRules, NamesThatLeaveAreRefusedByBoth) {
    expectCases({
        {u"..", LEAVES, LEAVES},
        {u"..\\..\\x", LEAVES, LEAVES},
        {u"../x", LEAVES, LEAVES},
        {u"a/../../x", LEAVES, LEAVES},
        {u"a\\..\\x", LEAVES, LEAVES},
        {u"a\\..", LEAVES, LEAVES},
        {u"\\x", LEAVES, LEAVES},
        {u"/x", LEAVES, LEAVES},
        {u"\\\\server\\share\\x", LEAVES, LEAVES},
        {u"\\\\?\\C:\\x", LEAVES, LEAVES},
        // Leaving wins over what else is wrong, wherever the ".." is.
        {u"CON\\a:b\\..\\x", LEAVES, LEAVES},
        {u"a\\\\..\\x", LEAVES, LEAVES},
    });
}

TEST(EntryNameRules, NamesThatWindowsDoesNotTakeAsTheyAre) {
    expectCases({
        {u"C:\\x", PLAIN, NOT_PLAIN},
        {u"C:x", PLAIN, NOT_PLAIN},
        {u"a:stream", PLAIN, NOT_PLAIN},
        {u"a\\b:$DATA", PLAIN, NOT_PLAIN},
        {u"a\\\\b", PLAIN, NOT_PLAIN},
        {u".\\x", PLAIN, NOT_PLAIN},
        {u"a\\.\\x", PLAIN, NOT_PLAIN},
        {u"a\\.", PLAIN, NOT_PLAIN},
        {u"a\tb", PLAIN, NOT_PLAIN},
        {u"a\x1f", PLAIN, NOT_PLAIN},
        {u"a<b", PLAIN, NOT_PLAIN},
        {u"a>b", PLAIN, NOT_PLAIN},
        {u"a\"b", PLAIN, NOT_PLAIN},
        {u"a|b", PLAIN, NOT_PLAIN},
        {u"a?b", PLAIN, NOT_PLAIN},
        {u"a*b", PLAIN, NOT_PLAIN},
        {u"x.", PLAIN, CHANGED},
        {u"x ", PLAIN, CHANGED},
        {u"...", PLAIN, CHANGED},
        {u".. \\x", PLAIN, CHANGED},
        {u"a\\. .\\x", PLAIN, CHANGED},
        {u"CON", PLAIN, CHANGED},
        {u"con", PLAIN, CHANGED},
        {u"nul.txt", PLAIN, CHANGED},
        {u"Nul .tar.gz", PLAIN, CHANGED},
        {u"a\\AUX\\b", PLAIN, CHANGED},
        {u"prn", PLAIN, CHANGED},
        {u"COM1", PLAIN, CHANGED},
        {u"lpt9.log", PLAIN, CHANGED},
        {u"com\u00b9", PLAIN, CHANGED},
        {u"LPT\u00b3.txt", PLAIN, CHANGED},
        // The first problem of the components is the one reported.
        {u"x.\\a:b", PLAIN, CHANGED},
        {u"a:b\\x.", PLAIN, NOT_PLAIN},
    });
}

} // namespace
