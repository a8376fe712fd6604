// A platform half for the core that runs on the host, for the tests: the
// own file is a byte vector, entries are recorded in memory, and every end of
// a run (a payload check, an internal check, an abnormal end) leaves the
// core by a long jump back to runCore, which returns what happened. One
// process can so run the core's payload path case after case, as the fuzz
// driver does, and a test can look at the core's state after a failure.
//
// The half also holds the core to the calling contract of PlatformHalf.h
// (an entry opened once with a name of 1 to 1023 units, data only into the
// buffer it lent, no call out of order); a breach fails the running test.
#ifndef ONEFILE_TESTS_CORE_CORE_DRIVER_H
#define ONEFILE_TESTS_CORE_CORE_DRIVER_H

#include "FrameThreads.h"
#include "PlatformHalf.h"

#include <setjmp.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

typedef std::vector<unsigned char> Bytes;
typedef std::vector<uint16_t> Units;

struct RecordedEntry {
    Units name;  // without the terminator
    Bytes data;
    std::vector<size_t> chunks;  // the size of each writeEntryData
    bool closed;
    // At closeEntryFile: whether the payload's entries carry attributes, and
    // this entry's.
    bool has_attributes;
    int64_t seconds;
    uint32_t nanoseconds;
    uint16_t mode;
};

enum RunEnd {
    RUN_RETURNED,        // the step returned
    RUN_PAYLOAD_CHECK,   // failPayloadCheck
    RUN_INTERNAL_CHECK,  // failInternalCheck
    RUN_ENDED_ABNORMALLY,
};

struct CoreRun {
    RunEnd end;
    PayloadFault fault;      // for RUN_PAYLOAD_CHECK
    size_t decoder_result;   // for RUN_PAYLOAD_CHECK
    std::string condition;   // for either check
    std::string file;        // the source name the check reports
    std::vector<RecordedEntry> entries;
    uint64_t read_end;         // one past the highest byte of the own file read
    uint64_t stream_read_end;  // the same for reads inside the stream region
};

// The source name the half reports for the core's own checks: the core
// file's name behind this prefix, so a test sees that the hook is used.
#define DRIVER_CORE_CHECK_PREFIX "driver:"

// The largest chunk entryDataBuffer can lend.
#define DRIVER_DATA_CAPACITY (64u << 10)

// Makes bytes the own file, at position 0, and chunk_capacity (1 to
// DRIVER_DATA_CAPACITY) what entryDataBuffer lends.
void useOwnFile(const Bytes &bytes, size_t chunk_capacity = DRIVER_DATA_CAPACITY);

// The record of the run so far, for runCore.
void beginRun();
void endRun(RunEnd end);
CoreRun takeRun();
extern jmp_buf driver_run_end;
// What processorCount tells the core: 1 (the default) decodes every frame
// on the calling thread, more lets it decode frames ahead on threads.
extern size_t driver_processors;

// Runs step (a call into the core, holding no objects with destructors) and
// returns how it ended with what the half recorded.
template <typename Step>
CoreRun runCore(Step step) {
    beginRun();
    if (setjmp(driver_run_end) == 0) {
        step();
        endRun(RUN_RETURNED);
    }
    // No frame goes on decoding ahead after a run that failed.
    stopFrameThreads();
    return takeRun();
}

// The whole payload path on own_file, the region ending at region_end
// (default: the file's size).
CoreRun runUnpack(const Bytes &own_file, uint64_t region_end = UINT64_MAX,
                  size_t chunk_capacity = DRIVER_DATA_CAPACITY);

// The path up to the first entry: locates the payload, (re)starts the
// decoder and reads the options block, leaving the reader at the entry
// stream's first byte, for tests that draw bytes with takePayloadBytes.
CoreRun startStream(const Bytes &own_file);

#endif
