// PeChecksum::amend: bytes replaced after they were summed give the sum of
// the file as it ends up, at even and odd offsets, at the start and the
// end, and over a word's two halves.
#include "pe/PeChecksum.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

uint32_t checksumOf(const std::vector<unsigned char> &file) {
    PeChecksum sum;
    sum.add(file.data(), file.size());
    return sum.value();
}

struct AmendCase {
    const char *name;
    size_t fileSize;
    size_t offset;
    size_t size;
};

class Amend : public testing::TestWithParam<AmendCase> {};

TEST_P(Amend, GivesTheSumOfTheNewBytes) {
    const AmendCase &c = GetParam();
    std::vector<unsigned char> file(c.fileSize);
    for (size_t i = 0; i < file.size(); ++i)
        file[i] = static_cast<unsigned char>(i * 37 + 11);
    const std::vector<unsigned char> before(file.begin() + c.offset, file.begin() + c.offset + c.size);
    std::vector<unsigned char> after(c.size);
    for (size_t i = 0; i < after.size(); ++i)
        after[i] = static_cast<unsigned char>(0xFF - i);

    PeChecksum sum;
    sum.add(file.data(), file.size());
    sum.amend(c.offset, before.data(), after.data(), after.size());
    std::copy(after.begin(), after.end(), file.begin() + c.offset);
    EXPECT_EQ(sum.value(), checksumOf(file));
}

INSTANTIATE_TEST_SUITE_P(PeChecksum, Amend,
                         testing::Values(AmendCase{"even_offset", 1000, 100, 16}, AmendCase{"odd_offset", 1000, 101, 16},
                                         AmendCase{"one_byte_odd", 1000, 999, 1}, AmendCase{"at_the_start", 64, 0, 16},
                                         AmendCase{"odd_sized_file_end", 1001, 985, 16}),
                         [](const testing::TestParamInfo<AmendCase> &info) { return std::string(info.param.name); });

} // namespace
