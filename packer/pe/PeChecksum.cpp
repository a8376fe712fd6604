#include "pe/PeChecksum.h"

#include "core/LittleEndian.h"

namespace {

// A lane of 32 bits gains at most 0xFFFF per 8 bytes, so that 32768 steps
// (256 KiB) never carry into the next lane.
constexpr size_t BLOCK_STEPS = 32768;
constexpr uint64_t LOW_WORDS = 0x0000FFFF0000FFFFull;


} // namespace

// The words are summed in 64 bits and folded once at the end: end-around
// carry addition is associative, and a positive total never folds to zero,
// so the result equals CheckSumMappedFile's fold after every word. Four
// words at a time, in two accumulators of two 32-bit lanes each.
void PeChecksum::add(const void *data, size_t size) {
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    size_t i = 0;
    if (size != 0 && (length_ & 1)) {
        sum_ += uint64_t{bytes[0]} << 8; // the high half of a word begun before
        i = 1;
    }
    while (size - i >= 8) {
        uint64_t even = 0, odd = 0;
        for (size_t steps = 0; steps < BLOCK_STEPS && size - i >= 8; ++steps, i += 8) {
            const uint64_t words = loadLittle64(bytes + i);
            even += words & LOW_WORDS;
            odd += (words >> 16) & LOW_WORDS;
        }
        sum_ += (even & 0xFFFFFFFF) + (even >> 32) + (odd & 0xFFFFFFFF) + (odd >> 32);
    }
    for (; i + 1 < size; i += 2)
        sum_ += bytes[i] | uint32_t{bytes[i + 1]} << 8;
    if (i < size)
        sum_ += bytes[i];
    length_ += size;
}

// The sum is kept unfolded, so that a word's old value comes out of it
// exactly as it went in.
void PeChecksum::amend(uint64_t offset, const unsigned char *before, const unsigned char *after, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        const int shift = ((offset + i) & 1) != 0 ? 8 : 0;
        sum_ -= uint64_t{before[i]} << shift;
        sum_ += uint64_t{after[i]} << shift;
    }
}

uint32_t PeChecksum::value() const {
    uint64_t sum = sum_;
    while (sum > 0xFFFF)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint32_t>(sum + length_);
}
