// Entry attributes (OPTION_ENTRY_ATTRIBUTES): with the record, each entry's
// time and mode come between its size and its data, each field checked
// against the format's range at its edges; without it, none are read.
#include "CoreDriver.h"
#include "PayloadReader.h"
#include "PayloadBuilder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Attributes {
    int64_t seconds;
    uint32_t nanoseconds;
    uint16_t mode;
};

void appendField(Bytes &out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; i++) {
        out.push_back((unsigned char)(value >> (8 * i)));
    }
}

// One entry of the given name and data, with attributes, then the end marker.
Bytes streamWith(const std::vector<std::pair<TestEntry, Attributes>> &entries) {
    Bytes out;
    for (const auto &[entry, attributes] : entries) {
        for (uint16_t unit : entry.name) {
            appendField(out, unit, 2);
        }
        appendField(out, 0, 2);
        appendField(out, entry.data.size(), 8);
        appendField(out, (uint64_t)attributes.seconds, 8);
        appendField(out, attributes.nanoseconds, 4);
        appendField(out, attributes.mode, 2);
        out.insert(out.end(), entry.data.begin(), entry.data.end());
    }
    appendField(out, 0, 2);
    return out;
}

Bytes attributesRecord() {
    return optionRecord(OPTION_ENTRY_ATTRIBUTES, Bytes());
}

Bytes packedWith(const std::vector<Bytes> &records, const Bytes &stream) {
    return ownFileWith(concat({optionsBlock(optionsContent(records)), encodedFrame(stream, true)}));
}

std::string conditionOf(const CoreRun &run) {
    return run.end == RUN_PAYLOAD_CHECK ? run.condition : "(no payload check)";
}

TEST(EntryAttributes, EachEntryCarriesItsOwnAndTheDataFollowsThem) {
    std::vector<std::pair<TestEntry, Attributes>> entries = {
        {{unitsOf("bin\\tool"), pattern(70000, 1)}, {1000000000, 123456789, 0755}},
        {{unitsOf("read-only.txt"), Bytes()}, {-1, 999999999, 0444}},
        {{unitsOf("private"), pattern(3, 2)}, {0, 0, 0600}},
    };
    CoreRun run = runUnpack(packedWith({attributesRecord()}, streamWith(entries)));
    ASSERT_EQ(RUN_RETURNED, run.end) << conditionOf(run);
    ASSERT_EQ(entries.size(), run.entries.size());
    for (size_t i = 0; i < entries.size(); i++) {
        SCOPED_TRACE(testing::Message() << "entry " << i);
        const RecordedEntry &got = run.entries[i];
        EXPECT_EQ(entries[i].first.data, got.data);
        EXPECT_TRUE(got.has_attributes);
        EXPECT_EQ(entries[i].second.seconds, got.seconds);
        EXPECT_EQ(entries[i].second.nanoseconds, got.nanoseconds);
        EXPECT_EQ(entries[i].second.mode, got.mode);
    }
}

TEST(EntryAttributes, WithoutTheRecordNoneAreRead) {
    std::vector<TestEntry> entries = {{unitsOf("app"), pattern(20, 3)}};
    CoreRun run = runUnpack(ownFileWith(encodedFrame(entryStream(entries), true)));
    ASSERT_EQ(RUN_RETURNED, run.end) << conditionOf(run);
    ASSERT_EQ(1u, run.entries.size());
    EXPECT_FALSE(run.entries[0].has_attributes);
    EXPECT_EQ(entries[0].data, run.entries[0].data);
}

struct FieldCase {
    const char *what;
    Attributes attributes;
    bool accepted;
};

TEST(EntryAttributes, EveryFieldIsHeldToItsRange) {
    const FieldCase cases[] = {
        {"the earliest time, FILETIME's start", {ENTRY_TIME_EARLIEST, 0, 0644}, true},
        {"a second before it", {ENTRY_TIME_EARLIEST - 1, 0, 0644}, false},
        {"the last second of 9999", {ENTRY_TIME_LATEST, 999999999, 0644}, true},
        {"a second after it", {ENTRY_TIME_LATEST + 1, 0, 0644}, false},
        {"the most negative seconds", {INT64_MIN, 0, 0644}, false},
        {"a billion nanoseconds", {0, 1000000000, 0644}, false},
        {"every permission bit", {0, 0, 0777}, true},
        {"no permission bit", {0, 0, 0}, true},
        {"the sticky bit", {0, 0, 01777}, false},
        {"set-group-ID", {0, 0, 02755}, false},
        {"set-user-ID", {0, 0, 04755}, false},
        {"a file type's bits", {0, 0, 0100644}, false},
    };
    for (const FieldCase &c : cases) {
        SCOPED_TRACE(c.what);
        CoreRun run = runUnpack(packedWith({attributesRecord()}, streamWith({{{unitsOf("app"), pattern(5, 4)}, c.attributes}})));
        if (c.accepted) {
            ASSERT_EQ(RUN_RETURNED, run.end) << conditionOf(run);
            EXPECT_EQ(c.attributes.mode, run.entries.at(0).mode);
            EXPECT_EQ(c.attributes.seconds, run.entries.at(0).seconds);
        } else {
            ASSERT_EQ(RUN_PAYLOAD_CHECK, run.end);
            EXPECT_EQ(PAYLOAD_BAD_ATTRIBUTES, run.fault);
            // Refused before any of the entry's data reaches the half.
            EXPECT_TRUE(run.entries.at(0).data.empty());
        }
    }
}

TEST(EntryAttributes, TheRecordIsEmptyAndComesOnce) {
    const Bytes stream = streamWith({{{unitsOf("app"), pattern(5, 5)}, {0, 0, 0700}}});
    CoreRun with_value = runUnpack(packedWith({optionRecord(OPTION_ENTRY_ATTRIBUTES, Bytes(1, 0))}, stream));
    EXPECT_EQ(RUN_PAYLOAD_CHECK, with_value.end);
    EXPECT_EQ(PAYLOAD_BAD_OPTIONS, with_value.fault);
    CoreRun twice = runUnpack(packedWith({attributesRecord(), attributesRecord()}, stream));
    EXPECT_EQ(RUN_PAYLOAD_CHECK, twice.end);
    EXPECT_EQ(PAYLOAD_BAD_OPTIONS, twice.fault);
}

} // namespace
