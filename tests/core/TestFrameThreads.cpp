// Frames decoded ahead on threads hand on what one thread reads: the same
// entries with the same bytes (written straight from the frames, in pieces
// of their own), and for a damaged file the same refusal, with the same
// condition, after the same entries (the last one with more of its bytes,
// those of the frames checked before the damaged one).
#include "CoreDriver.h"
#include "PayloadBuilder.h"
#include "PayloadFormat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

namespace {

struct Framed {
    Bytes file;
    // Each frame's place in the own file and its size.
    std::vector<std::pair<size_t, size_t>> frames;
};

// The stream cut into frames at the given content sizes (the rest in the
// last), each with its checksum, behind an options block whose table lists
// them; the filler to a multiple of 8 as the packer writes it.
Framed framed(const Bytes &stream, const std::vector<size_t> &cuts) {
    std::vector<Bytes> encoded;
    Bytes table;
    size_t at = 0;
    for (size_t i = 0; i <= cuts.size(); i++) {
        size_t size = i < cuts.size() ? cuts[i] : stream.size() - at;
        Bytes frame = encodedFrame(Bytes(stream.begin() + at, stream.begin() + at + size), true);
        at += size;
        Bytes entry;
        for (uint32_t v : {(uint32_t)frame.size(), (uint32_t)size}) {
            for (int k = 0; k < 4; k++) {
                entry.push_back((unsigned char)(v >> (8 * k)));
            }
        }
        table.insert(table.end(), entry.begin(), entry.end());
        encoded.push_back(frame);
    }
    Bytes region = optionsBlock(optionsContent({optionRecord(OPTION_FRAME_TABLE, table)}));
    Framed out;
    size_t place = IMAGE_SIZE + PAYLOAD_MAGIC_SIZE + region.size();
    for (const Bytes &frame : encoded) {
        out.frames.push_back({place, frame.size()});
        place += frame.size();
        region.insert(region.end(), frame.begin(), frame.end());
    }
    out.file = ownFileWith(region);
    return out;
}

CoreRun runOn(size_t processors, const Bytes &file) {
    driver_processors = processors;
    CoreRun run = runUnpack(file);
    driver_processors = 1;
    return run;
}

void expectSameRun(const CoreRun &alone, const CoreRun &ahead) {
    ASSERT_EQ(alone.end, ahead.end) << alone.condition << " / " << ahead.condition;
    if (alone.end == RUN_PAYLOAD_CHECK) {
        EXPECT_EQ(alone.fault, ahead.fault);
        EXPECT_EQ(alone.decoder_result, ahead.decoder_result);
        EXPECT_EQ(alone.condition, ahead.condition);
    }
    ASSERT_EQ(alone.entries.size(), ahead.entries.size());
    for (size_t i = 0; i < alone.entries.size(); i++) {
        const Bytes &mine = alone.entries[i].data;
        const Bytes &theirs = ahead.entries[i].data;
        EXPECT_EQ(alone.entries[i].name, ahead.entries[i].name);
        EXPECT_EQ(alone.entries[i].closed, ahead.entries[i].closed);
        if (alone.end == RUN_RETURNED || i + 1 < alone.entries.size()) {
            EXPECT_EQ(mine, theirs);
            continue;
        }
        // The entry the refusal came in: a reader without threads writes
        // whole chunks only, the threads all of a checked frame. Either
        // way what is written is what the payload holds.
        ASSERT_LE(mine.size(), theirs.size());
        EXPECT_TRUE(std::equal(mine.begin(), mine.end(), theirs.begin()));
    }
}

// Entries of several sizes, the largest across four frames, none of them
// at a frame's edge, and frames of unequal sizes.
Bytes sampleStream() {
    return entryStream({{unitsOf("app"), pattern(5000, 1)},
                        {unitsOf("lib/big.bin"), pattern(90000, 2)},
                        {unitsOf("lib/empty"), Bytes()},
                        {unitsOf("lib/small.txt"), pattern(300, 3)},
                        {unitsOf("data/mid.bin"), pattern(40000, 4)}});
}
const std::vector<size_t> SAMPLE_CUTS = {7000, 20000, 1, 30000, 25000, 13};

TEST(FrameThreads, FramesDecodedAheadGiveTheSameEntries) {
    Framed sample = framed(sampleStream(), SAMPLE_CUTS);
    CoreRun alone = runOn(1, sample.file);
    ASSERT_EQ(RUN_RETURNED, alone.end) << alone.condition;
    ASSERT_EQ(5u, alone.entries.size());
    for (size_t processors : {2, 3, 4, 16}) {
        SCOPED_TRACE(processors);
        expectSameRun(alone, runOn(processors, sample.file));
    }
}

TEST(FrameThreads, DamageIsRefusedWhereOneThreadRefusesIt) {
    Framed sample = framed(sampleStream(), SAMPLE_CUTS);
    std::vector<std::pair<std::string, Bytes>> cases;
    // A bit of every 29th byte, from the first frame's header to the last
    // frame's checksum.
    size_t first = sample.frames.front().first;
    size_t end = sample.frames.back().first + sample.frames.back().second;
    for (size_t at = first; at < end; at += 29) {
        cases.push_back({"bit at " + std::to_string(at), flipped(sample.file, at)});
    }
    // Whole frames zeroed, and two frames' bytes swapped (sizes that differ).
    for (size_t i = 0; i < sample.frames.size(); i++) {
        Bytes zeroed = sample.file;
        std::fill(zeroed.begin() + sample.frames[i].first,
                  zeroed.begin() + sample.frames[i].first + sample.frames[i].second, 0);
        cases.push_back({"frame " + std::to_string(i) + " zeroed", zeroed});
    }
    Framed swapped = framed(sampleStream(), {7000, 20000, 1, 25000, 30000, 13});
    Bytes moved = sample.file;
    std::copy(swapped.file.begin() + sample.frames[4].first, swapped.file.begin() + sample.frames[5].first + 0,
              moved.begin() + sample.frames[4].first);
    cases.push_back({"frames 4 and 5 from another cut", moved});
    // Whole frames that end before the entry stream does: the end marker
    // missing, or the last entry's data short.
    for (size_t missing : {2, 1000}) {
        Bytes cut = sampleStream();
        cut.resize(cut.size() - missing);
        cases.push_back(
            {"the stream's last " + std::to_string(missing) + " bytes missing", framed(cut, SAMPLE_CUTS).file});
    }
    ASSERT_GT(cases.size(), 100u);
    size_t refused = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        CoreRun alone = runOn(1, c.second);
        refused += alone.end == RUN_PAYLOAD_CHECK;
        expectSameRun(alone, runOn(4, c.second));
    }
    // Nearly every bit flip is caught by a checksum or the decoder.
    EXPECT_GT(refused, cases.size() * 9 / 10);
}

}  // namespace
