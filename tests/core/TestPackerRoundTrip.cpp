// The packer's writer against the core's reader: a file written by
// packer/payload/PayloadWriter with every option kind and a few entries,
// read back by the launchers' payload path, gives back what was written.
// The two sides share only core/PayloadFormat.h.
#include "CoreDriver.h"
#include "PayloadReader.h"
#include "payload/PayloadWriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class BytesSink : public ByteSink {
public:
    void write(const void *data, size_t size) override {
        const unsigned char *bytes = static_cast<const unsigned char *>(data);
        out.insert(out.end(), bytes, bytes + size);
    }
    Bytes out;
};

Bytes bytesOf(const std::string &text) { return Bytes(text.begin(), text.end()); }
std::string textOf(const unsigned char *text, size_t length) { return std::string(text, text + length); }

struct WrittenEntry {
    std::u16string name;
    Bytes data;
};

TEST(PackerRoundTrip, EveryOptionKindAndTheEntriesReadBackAsWritten) {
    const std::vector<WrittenEntry> entries = {
        {u"bin/app", bytesOf("#!/bin/sh\n")},
        {u"empty", {}},
        {u"d\u00f6c/\u00fcml\u00e4ut \U0001F600.txt", Bytes(300000, 'x')},
        {std::u16string(ENTRY_NAME_UNITS_LIMIT, u'n'), bytesOf("longest name")},
    };
    const std::vector<PayloadLink> links = {{"lib/current", "v1"}, {"bin/tool", "../lib/v1/tool"}};
    const std::string placeholder = cacheKeyPlaceholder();
    const std::vector<PayloadOption> options = {
        {OPTION_FORMAT_RECORD, bytesOf("onefile-pack 0.1.0")},
        {OPTION_ARGUMENT, bytesOf("--first")},
        {OPTION_ARGUMENT, bytesOf("{dir}/app.js")},
        {OPTION_VARIABLE, bytesOf("APP_HOME={dir}")},
        {OPTION_LIST_VARIABLE, bytesOf("\x01PATH={dir}/bin")},
        {OPTION_LIST_VARIABLE, bytesOf("\x02LD_LIBRARY_PATH={dir}/lib")},
        {OPTION_CACHE_KEY, bytesOf(placeholder)},
        linksRecord(links),
    };

    BytesSink sink;
    PayloadWriter writer(sink, {3, true, 1});
    const Bytes image(64, 0xCC);
    writer.writeImage(image.data(), image.size());
    writer.beginEntries(options);
    for (const WrittenEntry &entry : entries) {
        writer.beginEntry(entry.name, entry.data.size());
        if (!entry.data.empty())
            writer.entryData(entry.data.data(), entry.data.size());
    }
    writer.finish();
    const std::string key = writer.cacheKey();
    ASSERT_TRUE(writer.cacheKeyOffset());
    std::copy(key.begin(), key.end(), sink.out.begin() + static_cast<ptrdiff_t>(*writer.cacheKeyOffset()));

    const CoreRun run = runUnpack(sink.out);
    ASSERT_EQ(RUN_RETURNED, run.end) << run.condition;
    ASSERT_EQ(entries.size(), run.entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(Units(entries[i].name.begin(), entries[i].name.end()), run.entries[i].name) << i;
        EXPECT_EQ(entries[i].data, run.entries[i].data) << i;
    }
    EXPECT_EQ("onefile-pack 0.1.0", textOf(format_record, format_record_length));
    ASSERT_EQ(2u, option_argument_count);
    EXPECT_EQ("--first", textOf(option_arguments[0].text, option_arguments[0].length));
    EXPECT_EQ("{dir}/app.js", textOf(option_arguments[1].text, option_arguments[1].length));
    ASSERT_EQ(3u, option_variable_count);
    EXPECT_EQ("APP_HOME={dir}", textOf(option_variables[0].text, option_variables[0].length));
    EXPECT_EQ(8u, option_variables[0].name_length);
    EXPECT_EQ(VARIABLE_REPLACES, option_variables[0].list_mode);
    EXPECT_EQ("PATH={dir}/bin", textOf(option_variables[1].text, option_variables[1].length));
    EXPECT_EQ(LIST_VARIABLE_PREPEND, option_variables[1].list_mode);
    EXPECT_EQ("LD_LIBRARY_PATH={dir}/lib", textOf(option_variables[2].text, option_variables[2].length));
    EXPECT_EQ(15u, option_variables[2].name_length);
    EXPECT_EQ(LIST_VARIABLE_APPEND, option_variables[2].list_mode);
    ASSERT_NE(nullptr, cache_key);
    EXPECT_EQ(key, std::string(cache_key, CACHE_KEY_SIZE));
    const PayloadOption written = linksRecord(links);
    EXPECT_EQ(written.value, Bytes(option_links, option_links + option_links_size));
}

// The packer's check and the launchers' level texts come from one table:
// each launcher states the level of every kind it reads.
TEST(PackerRoundTrip, LauncherLevelsCoverTheKindsTheyRead) {
    EXPECT_STREQ("ZALTEN_ONEFILE_OPTIONS_LEVEL=6", OPTIONS_LEVEL_TEXT_WINDOWS);
    EXPECT_STREQ("ZALTEN_ONEFILE_OPTIONS_LEVEL=6", OPTIONS_LEVEL_TEXT_LINUX);
    for (uint16_t kind : {OPTION_ARGUMENT, OPTION_VARIABLE, OPTION_CACHE_KEY, OPTION_ENTRY_ATTRIBUTES,
                          OPTION_LIST_VARIABLE})
        EXPECT_LE(optionLevel(kind), unsigned{OPTIONS_LEVEL_WINDOWS}) << kind;
    for (uint16_t kind : {OPTION_ARGUMENT, OPTION_VARIABLE, OPTION_CACHE_KEY, OPTION_LINKS, OPTION_ENTRY_ATTRIBUTES,
                          OPTION_LIST_VARIABLE})
        EXPECT_LE(optionLevel(kind), unsigned{OPTIONS_LEVEL_LINUX}) << kind;
    EXPECT_EQ(unsigned{OPTIONS_LEVEL_LIST_VARIABLES}, optionLevel(OPTION_LIST_VARIABLE));
    EXPECT_EQ(0u, optionLevel(OPTION_FORMAT_RECORD));
}

} // namespace
