#include "PeChecksum.h"

// The words are summed in 64 bits and folded once at the end: end-around
// carry addition is associative, and a positive total never folds to zero,
// so the result equals CheckSumMappedFile's fold after every word. Summing
// word by word costs about 0.1 s per GB.
void PeChecksum::add(const void *data, size_t size) {
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    size_t i = 0;
    if (size != 0 && (length_ & 1)) {
        sum_ += uint64_t{bytes[0]} << 8; // the high half of a word begun before
        i = 1;
    }
    for (; i + 1 < size; i += 2)
        sum_ += bytes[i] | uint32_t{bytes[i + 1]} << 8;
    if (i < size)
        sum_ += bytes[i];
    length_ += size;
}

uint32_t PeChecksum::value() const {
    uint64_t sum = sum_;
    while (sum > 0xFFFF)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint32_t>(sum + length_);
}
