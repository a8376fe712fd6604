// Fixed arguments and variables of the options block (core/PayloadReader.h):
// their limits at limit - 1, limit and limit + 1, their text rules, the
// order in which they are kept, and the expansion of {dir} into a bounded
// buffer.
#include "CoreDriver.h"
#include "PayloadReader.h"
#include "PayloadBuilder.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

namespace {

// Checks how fixed arguments and variables pass from the options block into the option_arguments
// and option_variables lists, and how expandOptionText later fills in {dir}. Most tests build
// records, put them in a block ahead of one small entry, run the unpacker and then read the lists,
// which are global and hold the latest run's result. The texts are kept unexpanded; the last test
// calls the expansion directly, without a payload.
const std::vector<TestEntry> ENTRIES = {{unitsOf("bin\\app"), pattern(300, 5)}};

// Takes a std::string rather than a C string so that a zero byte inside a value reaches the
// record.
Bytes text(const std::string &value) {
    return Bytes(value.begin(), value.end());
}

// The block stands directly before the entry frame, so an accepted block lets the run go on to the
// entry and a refused one must stop it first.
CoreRun runWith(const std::vector<Bytes> &records) {
    return runUnpack(ownFileWith(concat({optionsBlock(optionsContent(records)), encodedFrame(entryStream(ENTRIES), true)})));
}

// Goes by the stored length, so the comparison does not depend on a zero byte after the text.
std::string kept(const OptionText &option) {
    return std::string((const char *)option.text, option.length);
}

TEST(OptionTexts, RecordsAtAndPastTheirLimits) {
    std::string name_255(VARIABLE_NAME_LIMIT, 'N');
    struct Case {
        const char *label;
        Bytes record;
        bool accepted;
    } cases[] = {
        {"an empty argument", optionRecord(OPTION_ARGUMENT, Bytes()), true},
        {"an argument of ARGUMENT_LIMIT - 1 bytes", optionRecord(OPTION_ARGUMENT, Bytes(ARGUMENT_LIMIT - 1, 'a')), true},
        {"an argument of ARGUMENT_LIMIT bytes", optionRecord(OPTION_ARGUMENT, Bytes(ARGUMENT_LIMIT, 'a')), true},
        {"an argument of ARGUMENT_LIMIT + 1 bytes", optionRecord(OPTION_ARGUMENT, Bytes(ARGUMENT_LIMIT + 1, 'a')),
         false},
        {"a variable of VARIABLE_RECORD_LIMIT - 1 bytes",
         optionRecord(OPTION_VARIABLE, text("N=" + std::string(VARIABLE_RECORD_LIMIT - 3, 'v'))), true},
        {"a variable of VARIABLE_RECORD_LIMIT bytes",
         optionRecord(OPTION_VARIABLE, text("N=" + std::string(VARIABLE_RECORD_LIMIT - 2, 'v'))), true},
        {"a variable of VARIABLE_RECORD_LIMIT + 1 bytes",
         optionRecord(OPTION_VARIABLE, text("N=" + std::string(VARIABLE_RECORD_LIMIT - 1, 'v'))), false},
        {"a name of 1 byte and no value", optionRecord(OPTION_VARIABLE, text("N=")), true},
        {"a name of VARIABLE_NAME_LIMIT - 1 bytes", optionRecord(OPTION_VARIABLE, text(name_255.substr(1) + "=v")),
         true},
        {"a name of VARIABLE_NAME_LIMIT bytes", optionRecord(OPTION_VARIABLE, text(name_255 + "=v")), true},
        {"a name of VARIABLE_NAME_LIMIT + 1 bytes", optionRecord(OPTION_VARIABLE, text(name_255 + "N=v")), false},
        {"an empty name", optionRecord(OPTION_VARIABLE, text("=v")), false},
        {"no '='", optionRecord(OPTION_VARIABLE, text("NAME")), false},
        {"an empty variable", optionRecord(OPTION_VARIABLE, Bytes()), false},
        // A list variable: its mode byte, then a variable's text, held to
        // the variable's limits without that byte.
        {"a list variable of VARIABLE_RECORD_LIMIT bytes after its mode",
         optionRecord(OPTION_LIST_VARIABLE, text("\x01N=" + std::string(VARIABLE_RECORD_LIMIT - 2, 'v'))), true},
        {"a list variable of VARIABLE_RECORD_LIMIT + 1 bytes after its mode",
         optionRecord(OPTION_LIST_VARIABLE, text("\x02N=" + std::string(VARIABLE_RECORD_LIMIT - 1, 'v'))), false},
        {"a list variable to append, without a value", optionRecord(OPTION_LIST_VARIABLE, text("\x02N=")), true},
        {"a list variable of a name of VARIABLE_NAME_LIMIT bytes",
         optionRecord(OPTION_LIST_VARIABLE, text("\x01" + name_255 + "=v")), true},
        {"a list variable of a name of VARIABLE_NAME_LIMIT + 1 bytes",
         optionRecord(OPTION_LIST_VARIABLE, text("\x01" + name_255 + "N=v")), false},
        {"a list variable of mode 0", optionRecord(OPTION_LIST_VARIABLE, text(std::string("\0PATH=x", 7))), false},
        {"a list variable of mode 3", optionRecord(OPTION_LIST_VARIABLE, text("\x03PATH=x")), false},
        {"a list variable of the mode's ASCII digit", optionRecord(OPTION_LIST_VARIABLE, text("1PATH=x")), false},
        {"a list variable without its mode", optionRecord(OPTION_LIST_VARIABLE, Bytes()), false},
        {"a list variable of its mode alone", optionRecord(OPTION_LIST_VARIABLE, text("\x01")), false},
        {"a list variable without '='", optionRecord(OPTION_LIST_VARIABLE, text("\x01PATH")), false},
        {"a list variable of an empty name", optionRecord(OPTION_LIST_VARIABLE, text("\x02=x")), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        CoreRun run = runWith({c.record});
        if (c.accepted) {
            ASSERT_EQ(RUN_RETURNED, run.end) << run.condition;
            EXPECT_EQ(1u, option_argument_count + option_variable_count);
        } else {
            ASSERT_EQ(RUN_PAYLOAD_CHECK, run.end);
            EXPECT_EQ(PAYLOAD_BAD_OPTIONS, run.fault) << run.condition;
            EXPECT_TRUE(run.entries.empty());
        }
    }
}

TEST(OptionTexts, TextRules) {
    struct Case {
        const char *label;
        std::string value;
        bool accepted;
    } cases[] = {
        {"plain ASCII", "--flag=1 two", true},
        {"two-, three- and four-byte UTF-8", "\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", true},
        {"the highest code point", "\xf4\x8f\xbf\xbf", true},
        {"above U+10FFFF", "\xf4\x90\x80\x80", false},
        {"an overlong '/'", "\xc0\xaf", false},
        {"an overlong three-byte form", "\xe0\x80\xaf", false},
        {"a surrogate", "\xed\xa0\x80", false},
        {"a lone continuation byte", "a\x80", false},
        {"a sequence cut at the end", "a\xe6\x97", false},
        {"a zero byte", std::string("a\0b", 3), false},
        {"{dir}, {{ and }}", "{dir}/x {{y}} {dir}{dir}", true},
        {"{{dir}} is literal text", "{{dir}}", true},
        {"another name in braces", "{directory}", false},
        {"a lone '{'", "a{b", false},
        {"a lone '}'", "a}b", false},
        {"'{' at the end", "{dir}{", false},
        {"'{{' then a lone '}'", "{{dir}", false},
        {"{dir} cut at the end", "{dir", false},
    };
    for (const Case &c : cases) {
        for (uint16_t kind :
             {(uint16_t)OPTION_ARGUMENT, (uint16_t)OPTION_VARIABLE, (uint16_t)OPTION_LIST_VARIABLE}) {
            SCOPED_TRACE(testing::Message() << c.label << ", kind " << kind);
            const std::string head = kind == OPTION_ARGUMENT ? "" : kind == OPTION_VARIABLE ? "NAME=" : "\x01NAME=";
            CoreRun run = runWith({optionRecord(kind, text(head + c.value))});
            if (c.accepted) {
                EXPECT_EQ(RUN_RETURNED, run.end) << run.condition;
            } else {
                ASSERT_EQ(RUN_PAYLOAD_CHECK, run.end);
                EXPECT_EQ(PAYLOAD_BAD_OPTIONS, run.fault) << run.condition;
            }
        }
    }
}

// A variable's name is taken literally: braces there are no placeholder,
// and a value may hold more '='.
TEST(OptionTexts, VariableNamesAreLiteral) {
    // The name ends at the first '=', so "A{b}" gives a length of 4 and the rest, "c=d{dir}", is
    // the value. {dir} is still unexpanded in the kept text.
    CoreRun run = runWith({optionRecord(OPTION_VARIABLE, text("A{b}=c=d{dir}"))});
    ASSERT_EQ(RUN_RETURNED, run.end) << run.condition;
    ASSERT_EQ(1u, option_variable_count);
    EXPECT_EQ(4u, option_variables[0].name_length);
    EXPECT_EQ("A{b}=c=d{dir}", kept(option_variables[0]));
}

// Variables and list variables in one list, in the block's order, each
// with how it is set; a list variable's text without its mode byte.
TEST(OptionTexts, ListVariablesKeptInOrderWithTheVariables) {
    CoreRun run = runWith({optionRecord(OPTION_LIST_VARIABLE, text("\x01PATH={dir}/bin")),
                           optionRecord(OPTION_VARIABLE, text("PATH=/usr/bin")),
                           optionRecord(OPTION_ARGUMENT, text("-x")),
                           optionRecord(OPTION_LIST_VARIABLE, text("\x02" "A{b}=c=d"))});
    ASSERT_EQ(RUN_RETURNED, run.end) << run.condition;
    ASSERT_EQ(1u, option_argument_count);
    ASSERT_EQ(3u, option_variable_count);
    struct Expected {
        const char *text;
        size_t name_length;
        unsigned list_mode;
    } expected[] = {{"PATH={dir}/bin", 4, LIST_VARIABLE_PREPEND},
                    {"PATH=/usr/bin", 4, VARIABLE_REPLACES},
                    {"A{b}=c=d", 4, LIST_VARIABLE_APPEND}};
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].text, kept(option_variables[i]));
        EXPECT_EQ(expected[i].name_length, option_variables[i].name_length);
        EXPECT_EQ(expected[i].list_mode, option_variables[i].list_mode);
    }
}

// Each kind keeps its own order whatever stands between its records. A repeated name is not
// merged: both A=1 and A=2 stay, in block order.
TEST(OptionTexts, KeptInOrderBesideOtherRecords) {
    CoreRun run = runWith({optionRecord(OPTION_ARGUMENT, text("-jar")), optionRecord(OPTION_VARIABLE, text("A=1")),
                           optionRecord(OPTION_FORMAT_RECORD, text("writer")), optionRecord(0x8777, text("skipped")),
                           optionRecord(OPTION_ARGUMENT, text("{dir}/app.jar")),
                           optionRecord(OPTION_VARIABLE, text("A=2"))});
    ASSERT_EQ(RUN_RETURNED, run.end) << run.condition;
    ASSERT_EQ(2u, option_argument_count);
    EXPECT_EQ("-jar", kept(option_arguments[0]));
    EXPECT_EQ("{dir}/app.jar", kept(option_arguments[1]));
    ASSERT_EQ(2u, option_variable_count);
    EXPECT_EQ("A=1", kept(option_variables[0]));
    EXPECT_EQ("A=2", kept(option_variables[1]));

    // Another payload in the same process starts from empty lists.
    run = runUnpack(ownFileWith(encodedFrame(entryStream(ENTRIES), true)));
    ASSERT_EQ(RUN_RETURNED, run.end) << run.condition;
    // The lists are global, so without a reset a payload with no block would inherit the two
    // arguments and two variables of the run above.
    EXPECT_EQ(0u, option_argument_count);
    EXPECT_EQ(0u, option_variable_count);
}

// As many arguments as the block may hold records.
TEST(OptionTexts, ARecordLimitOfArguments) {
    // The count limit is the block's own; arguments have no lower one.
    std::vector<Bytes> records(OPTIONS_RECORD_LIMIT, optionRecord(OPTION_ARGUMENT, text("{dir}")));
    CoreRun run = runWith(records);
    ASSERT_EQ(RUN_RETURNED, run.end) << run.condition;
    EXPECT_EQ((size_t)OPTIONS_RECORD_LIMIT, option_argument_count);
}

// The result is the length without the zero byte, or EXPANSION_TOO_LONG. "{{dir}} {{ }}" becomes
// "{dir} { }", 9 bytes, so it needs a capacity of 10 and is tried with 11, 10, 9 and 0.
TEST(OptionTexts, ExpansionIntoABoundedBuffer) {
    const char *directory = "/tmp/onefile_12_34";
    size_t directory_length = strlen(directory);
    struct Case {
        const char *text;
        std::string expanded;
    } cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"{dir}", directory},
        {"--home={dir}/lib", std::string("--home=") + directory + "/lib"},
        {"{{dir}} {{ }}", "{dir} { }"},
        {"{dir}{dir}", std::string(directory) + directory},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        size_t length = strlen(c.text);
        size_t needed = c.expanded.size() + 1;
        // Room for the expansion and its zero byte, one byte less, none.
        for (size_t capacity : {needed + 1, needed, needed - 1, (size_t)0}) {
            SCOPED_TRACE(testing::Message() << "capacity " << capacity);
            // For the empty text needed is 1, so needed - 1 is the same case as the capacity 0
            // that follows.
            if (capacity == needed - 1 && needed == 1) {
                continue;
            }
            // One byte more than the capacity passed on, as a guard that shows a write past the
            // end. It also keeps &out[0] a real byte when the capacity is 0.
            std::string out(capacity + 1, '#');
            size_t got = expandOptionText((const unsigned char *)c.text, length, directory, directory_length, &out[0],
                                          capacity);
            if (capacity >= needed) {
                ASSERT_EQ(c.expanded.size(), got);
                EXPECT_EQ(c.expanded, out.substr(0, got));
                EXPECT_EQ('\0', out[got]);
            } else {
                EXPECT_EQ(EXPANSION_TOO_LONG, got);
            }
            // Nothing is written at or past the capacity.
            EXPECT_EQ('#', out[capacity]);
        }
    }
}

}  // namespace
