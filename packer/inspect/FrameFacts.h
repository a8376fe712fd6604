// The zstd frames of a payload that the core has read whole: each frame's
// place, size and header (window, checksum, content size), from zstd's own
// header reader and the frame's block headers (RFC 8878, 3.1.1.2). Called
// only after readPayload() succeeded, on the range it consumed.
#ifndef ONEFILE_PACKER_INSPECT_FRAME_FACTS_H
#define ONEFILE_PACKER_INSPECT_FRAME_FACTS_H

#include "FileIo.h"

#include <cstdint>
#include <optional>
#include <vector>

struct FrameFacts {
    uint64_t offset = 0;
    uint64_t size = 0;
    uint64_t window = 0;
    bool checksum = false;
    std::optional<uint64_t> contentSize;
};

std::vector<FrameFacts> framesOf(InputFile &file, uint64_t begin, uint64_t end);

#endif
