// The payload path on plain positions of the own file, for halves whose
// trailer is the last 8 bytes before a known end: the Linux launcher and the
// test and fuzz drivers.
#ifndef ONEFILE_CORE_UNPACK_H
#define ONEFILE_CORE_UNPACK_H

#include <stdint.h>

// Locates the payload whose trailer is the last 8 bytes before region_end
// (the own file's size, or the offset of a certificate table behind the
// trailer): sets stream_end, checks the start against PAYLOAD_START_LIMIT
// and the magic, and leaves the own file at the stream region's first byte.
// Needs seekOwnFile from the half.
void locatePayloadBefore(uint64_t region_end);

// The whole payload path on the own file of region_end bytes (the file's
// size, or the offset of a certificate table behind the trailer): locates
// the payload whose trailer is the last 8 bytes before region_end, checks the
// magic, (re)starts the decoder and extracts every entry. Can be called again
// in the same process after it returned or after the half left an abnormal
// end by a long jump. Needs seekOwnFile from the half.
void unpackPayload(uint64_t region_end);

#endif
