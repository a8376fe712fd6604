// The PE optional header's CheckSum, computed as imagehlp's
// CheckSumMappedFile does: the whole file as little-endian 16-bit words
// (an odd last byte as a word of its own), the CheckSum field itself counted
// as zero, summed with the carries folded back into 16 bits, plus the file's
// length. The sum does not depend on how the file is cut into pieces, so it
// is taken while the packed file streams out, payload included: about
// 0.6 s of CPU per GiB (measured on a loaded 16-thread machine), next to
// several seconds per GiB for the compression.
#ifndef ONEFILE_PACKER_PE_CHECKSUM_H
#define ONEFILE_PACKER_PE_CHECKSUM_H

#include <cstddef>
#include <cstdint>

class PeChecksum {
public:
    // The bytes must hold zero where the CheckSum field lies.
    void add(const void *data, size_t size);
    // Takes size bytes at offset, added before as before, as after instead:
    // for a field written in place once the rest of the file is out.
    void amend(uint64_t offset, const unsigned char *before, const unsigned char *after, size_t size);
    uint32_t value() const;

private:
    uint64_t sum_ = 0;
    uint64_t length_ = 0;
};

#endif
