// The cache's rules that both launchers share: member names, what a sweep
// takes, and the manifest's structure check and split, with names of one
// and of two bytes a unit as the halves write them.
#include "CacheRules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

typedef std::vector<unsigned char> Bytes;

// A manifest of records (size, name bytes) as a half writes one.
Bytes manifestOf(const std::vector<std::pair<uint64_t, Bytes>> &records) {
    ManifestBuffer manifest;
    startManifest(&manifest, false);
    static Bytes written;
    written.clear();
    for (const auto &record : records) {
        addManifestRecord(&manifest, record.second.data(), record.second.size(), record.first,
                          [](const unsigned char *data, size_t size) { written.insert(written.end(), data, data + size); });
    }
    EXPECT_FALSE(manifest.failed);
    // What was written out (the header's place first), then the rest; the
    // header goes in last, as the halves write it.
    Bytes whole = written;
    whole.insert(whole.end(), manifest.bytes, manifest.bytes + manifest.used);
    putManifestHeader(whole.data(), manifest.count);
    return whole;
}

Bytes bytesOf(const std::string &text) {
    return Bytes(text.begin(), text.end());
}

Bytes wideOf(const std::string &text) {
    Bytes units;
    for (char c : text) {
        units.push_back((unsigned char)c);
        units.push_back(0);
    }
    return units;
}

TEST(CacheRules, MemberNames) {
    const unsigned char bits[CACHE_RANDOM_BYTES] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    char narrow[CACHE_MEMBER_NAME_CAPACITY];
    wchar_t wide[CACHE_MEMBER_NAME_CAPACITY];
    putWorkFolderName(narrow, 40312ul, bits);
    EXPECT_STREQ(narrow, ".work-40312-0123456789abcdef");
    putWorkFolderName(wide, 7ul, bits);
    EXPECT_STREQ(wide, L".work-7-0123456789abcdef");
    putRandomMemberName(narrow, CACHE_ASIDE_PREFIX, bits);
    EXPECT_STREQ(narrow, ".old-0123456789abcdef");
    long long pid = 0;
    putWorkFolderName(narrow, 4294967295ul, bits);
    EXPECT_EQ(classifyCacheMember(narrow, "app-0000000000000000", &pid), CACHE_MEMBER_WORK);
    EXPECT_EQ(pid, 4294967295ll);
}

TEST(CacheRules, WhatASweepTakes) {
    const struct {
        CacheMember member;
        CacheSweepTake left_over, versions, daily;
    } cases[] = {
        {CACHE_MEMBER_OTHER, CACHE_TAKE_NOTHING, CACHE_TAKE_NOTHING, CACHE_TAKE_NOTHING},
        {CACHE_MEMBER_ENTRY, CACHE_TAKE_NOTHING, CACHE_TAKE_VERSION, CACHE_TAKE_VERSION},
        {CACHE_MEMBER_FOREIGN, CACHE_TAKE_NOTHING, CACHE_TAKE_NOTHING, CACHE_TAKE_EXPIRED},
        {CACHE_MEMBER_WORK, CACHE_TAKE_LEFTOVER, CACHE_TAKE_LEFTOVER, CACHE_TAKE_LEFTOVER},
        {CACHE_MEMBER_ASIDE, CACHE_TAKE_LEFTOVER, CACHE_TAKE_LEFTOVER, CACHE_TAKE_LEFTOVER},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(cacheSweepTake(c.member, CACHE_SWEEP_LEFT_OVER), c.left_over) << c.member;
        EXPECT_EQ(cacheSweepTake(c.member, CACHE_SWEEP_VERSIONS), c.versions) << c.member;
        EXPECT_EQ(cacheSweepTake(c.member, CACHE_SWEEP_DAILY), c.daily) << c.member;
    }
}

TEST(CacheRules, SplitCoversEveryRecordOnce) {
    // Enough records that the buffer is written out on the way.
    std::vector<std::pair<uint64_t, Bytes>> records;
    for (uint32_t i = 0; i < 3000; i++) {
        records.push_back({i, wideOf("dir" + std::to_string(i / 40) + "\\file" + std::to_string(i))});
    }
    Bytes manifest = manifestOf(records);
    ASSERT_GT(manifest.size(), (size_t)CACHE_MANIFEST_BUFFER_SIZE);
    const struct {
        int max_parts;
        long processors;
        int parts;
    } cases[] = {{2, 16, 2}, {8, 16, 8}, {8, 3, 3}, {8, 0, 8}, {1, 16, 1}};
    for (const auto &c : cases) {
        ManifestParts split;
        ASSERT_TRUE(splitManifest(manifest.data(), manifest.size(), 2, CACHE_NAME_LIMIT, c.max_parts, c.processors,
                                  &split));
        EXPECT_EQ(split.records, 3000u);
        ASSERT_EQ(split.parts, c.parts);
        EXPECT_EQ(Bytes(split.program_name, split.program_name + split.program_length), records[0].second);
        uint32_t next = 0;
        for (int k = 0; k < split.parts; k++) {
            const unsigned char *at = split.first[k];
            for (uint32_t i = 0; i < split.count[k]; i++, next++) {
                uint64_t size = 0;
                const unsigned char *name = NULL;
                size_t length = 0;
                at = nextManifestRecord(at, &size, &name, &length);
                ASSERT_EQ(size, records[next].first);
                ASSERT_EQ(Bytes(name, name + length), records[next].second);
            }
        }
        EXPECT_EQ(next, 3000u);
    }
    // Below two threads' worth, one part.
    ManifestParts split;
    Bytes small = manifestOf({{1, bytesOf("app")}, {2, bytesOf("lib/a.so")}});
    ASSERT_TRUE(splitManifest(small.data(), small.size(), 1, CACHE_NAME_LIMIT, 8, 16, &split));
    EXPECT_EQ(split.parts, 1);
}

TEST(CacheRules, StructureCheckRefuses) {
    Bytes good = manifestOf({{5, bytesOf("app")}, {7, bytesOf("data/x")}});
    Bytes wide = manifestOf({{5, wideOf("app")}});
    Bytes zero_unit = manifestOf({{5, Bytes{'a', 0, 0, 0}}});
    Bytes zero_byte = manifestOf({{5, Bytes{'a', 0, 'b'}}});
    Bytes odd = manifestOf({{5, Bytes{'a', 'b', 'c'}}});
    Bytes longer = good;
    longer.push_back(0);
    Bytes shorter(good.begin(), good.end() - 1);
    Bytes empty = manifestOf({});
    Bytes magic = good;
    magic[0] = 'X';
    const struct {
        const char *what;
        const Bytes &manifest;
        size_t unit;
        size_t limit;
        bool taken;
    } cases[] = {
        {"narrow", good, 1, CACHE_NAME_LIMIT, true},
        {"wide", wide, 2, CACHE_NAME_LIMIT, true},
        {"wide name over the limit", wide, 2, 4, false},
        {"zero unit", zero_unit, 2, CACHE_NAME_LIMIT, false},
        {"zero byte in a wide unit", zero_unit, 1, CACHE_NAME_LIMIT, false},
        {"zero byte", zero_byte, 1, CACHE_NAME_LIMIT, false},
        {"half a unit", odd, 2, CACHE_NAME_LIMIT, false},
        {"bytes after the last record", longer, 1, CACHE_NAME_LIMIT, false},
        {"last record cut", shorter, 1, CACHE_NAME_LIMIT, false},
        {"no records", empty, 1, CACHE_NAME_LIMIT, false},
        {"magic", magic, 1, CACHE_NAME_LIMIT, false},
    };
    for (const auto &c : cases) {
        ManifestParts split;
        EXPECT_EQ(splitManifest(c.manifest.data(), c.manifest.size(), c.unit, c.limit, 8, 1, &split), c.taken)
            << c.what;
    }
}

TEST(CacheRules, NameLengthsTheWriterTakes) {
    ManifestBuffer manifest;
    startManifest(&manifest, false);
    auto ignore = [](const unsigned char *, size_t) {};
    Bytes longest(CACHE_NAME_LIMIT, 'a');
    addManifestRecord(&manifest, longest.data(), longest.size(), 1, ignore);
    EXPECT_FALSE(manifest.failed);
    Bytes too_long(CACHE_NAME_LIMIT + 1, 'a');
    addManifestRecord(&manifest, too_long.data(), too_long.size(), 1, ignore);
    EXPECT_TRUE(manifest.failed);
    EXPECT_EQ(manifest.count, 1u);
    startManifest(&manifest, false);
    addManifestRecord(&manifest, "", 0, 1, ignore);
    EXPECT_TRUE(manifest.failed);
}

} // namespace
