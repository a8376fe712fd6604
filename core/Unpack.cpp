// The payload path as one call, for halves that read their own file through
// plain positions: the Linux launcher and the test and fuzz drivers. The
// Windows launcher finds its trailer with its own seeks (its limits are
// those of SetFilePointer's signed 32-bit distance) and then runs the same
// location, reader and entry stream.

#define INTERNAL_CHECK_FILE coreCheckFile("core/Unpack")

#include "Unpack.h"

#include "PayloadReader.h"

#include "InternalCheck.h"
#include "PlatformHalf.h"

void locatePayloadBefore(uint64_t region_end) {
    PAYLOAD_CHECK(region_end >= PAYLOAD_TRAILER_SIZE, PAYLOAD_BAD_TRAILER, 0);
    stream_end = region_end - PAYLOAD_TRAILER_SIZE;
    seekOwnFile(stream_end);
    locatePayloadAtTrailer();
}

void unpackPayload(uint64_t region_end) {
    locatePayloadBefore(region_end);
    if (dctx == NULL) {
        initDecoder();
    } else {
        restartDecoder();
    }
    readPayloadOptions();
    extractEntries();
}
