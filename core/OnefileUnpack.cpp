// The payload path as one call, for halves that read their own file through
// plain positions: the Linux launcher and the test and fuzz drivers. The
// Windows launcher locates its payload with its own seeks (its limits are
// those of SetFilePointer's signed 32-bit distance) and then runs the same
// reader and entry stream.

#define INTERNAL_CHECK_FILE coreCheckFile("core/OnefileUnpack")

#include "OnefilePayload.h"

#include "HelpersInternalCheck.h"
#include "OnefilePlatform.h"

void locatePayloadBefore(uint64_t region_end) {
    INTERNAL_CHECK(region_end >= PAYLOAD_TRAILER_SIZE);
    stream_end = region_end - PAYLOAD_TRAILER_SIZE;
    seekOwnFile(stream_end);

    unsigned char trailer[PAYLOAD_TRAILER_SIZE];
    readOwnFile(trailer, sizeof(trailer));
    uint32_t payload_start = payloadStartOf(trailer);
    PAYLOAD_CHECK(payload_start < PAYLOAD_START_LIMIT, PAYLOAD_BAD_TRAILER, 0);
    PAYLOAD_CHECK(payload_start + PAYLOAD_MAGIC_SIZE <= stream_end, PAYLOAD_BAD_TRAILER, 0);
    seekOwnFile(payload_start);

    char header[PAYLOAD_MAGIC_SIZE];
    readOwnFile(header, sizeof(header));
    checkPayloadMagic(header);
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
