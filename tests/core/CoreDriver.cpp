#define INTERNAL_CHECK_FILE "tests/core/CoreDriver"

#include "CoreDriver.h"

#include "InternalCheck.h"
#include "PayloadReader.h"
#include "Unpack.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

jmp_buf driver_run_end;

static Bytes own_file;
static uint64_t own_position;

static unsigned char data_buffer[DRIVER_DATA_CAPACITY];
static size_t data_capacity = DRIVER_DATA_CAPACITY;
static bool data_lent;
static bool entry_open;

// The run being recorded. Filled before any long jump: nothing with a
// destructor may be alive in the frames that the jump leaves.
static CoreRun run;

void useOwnFile(const Bytes &bytes, size_t chunk_capacity) {
    // Frames that the last run left decoding ahead read the own file: they
    // end before it changes.
    stopFrameThreads();
    own_file = bytes;
    own_position = 0;
    data_capacity = chunk_capacity;
}

// The two flags are cleared here because a run that ended by a jump may have left an entry open or
// the buffer lent. The read position stays as useOwnFile set it.
void beginRun() {
    run = CoreRun();
    run.end = RUN_RETURNED;
    data_lent = false;
    entry_open = false;
}

void endRun(RunEnd end) {
    run.end = end;
}

CoreRun takeRun() {
    return run;
}

// The nonzero jump value makes runCore skip both the step and its RUN_RETURNED, so the end stored
// here stands.
[[noreturn]] static void leaveRun(RunEnd end) {
    endRun(end);
    longjmp(driver_run_end, 1);
}

// ---------------------------------------------------------------------------
// Ends
// ---------------------------------------------------------------------------

const char *coreCheckFile(const char *core_source) {
    // Each call overwrites the same buffer; the failure hooks keep the name by copying it into the
    // record's string.
    static char name[256];
    snprintf(name, sizeof(name), "%s%s", DRIVER_CORE_CHECK_PREFIX, core_source);
    return name;
}

void failInternalCheck(const char *condition, const char *file, int line) {
    (void)line;
    run.condition = condition;
    run.file = file;
    leaveRun(RUN_INTERNAL_CHECK);
}

void endAbnormally() {
    leaveRun(RUN_ENDED_ABNORMALLY);
}

void failPayloadCheck(PayloadFault fault, size_t decoder_result, const char *condition, const char *file,
                      int line) {
    (void)line;
    run.fault = fault;
    run.decoder_result = decoder_result;
    run.condition = condition;
    run.file = file;
    leaveRun(RUN_PAYLOAD_CHECK);
}

// ---------------------------------------------------------------------------
// Own file
// ---------------------------------------------------------------------------

void readOwnFile(void *buffer, uint64_t size) {
    // Counts the bytes asked for, not those delivered: 4 bytes requested at position 8 of a
    // 10-byte file give 12 here if stream_end lies above 8, while read_end becomes 10.
    if (own_position < stream_end && own_position + size > run.stream_read_end) {
        run.stream_read_end = own_position + size;
    }
    // A seek may have gone past the end; without the comparison the unsigned subtraction would
    // wrap to a huge count.
    uint64_t left = own_position < own_file.size() ? own_file.size() - own_position : 0;
    uint64_t read_size = size < left ? size : left;
    if (read_size != 0) {
        memcpy(buffer, own_file.data() + own_position, (size_t)read_size);
    }
    own_position += read_size;
    if (own_position > run.read_end) {
        run.read_end = own_position;
    }
    // Checked last, so that a short read has already been recorded when the run ends.
    INTERNAL_CHECK(read_size == size);
}

// Reads of the frame threads: not counted in read_end, which follows the
// calling thread's reads.
bool readOwnFileAt(void *buffer, size_t size, uint64_t position) {
    if (position > own_file.size() || size > own_file.size() - position) {
        return false;
    }
    memcpy(buffer, own_file.data() + position, size);
    return true;
}

size_t driver_processors = 1;

size_t processorCount() {
    return driver_processors;
}

bool ownFilePosition(uint64_t *position) {
    *position = own_position;
    return true;
}

void seekOwnFile(uint64_t position) {
    own_position = position;
}

// ---------------------------------------------------------------------------
// Entries, in memory
// ---------------------------------------------------------------------------

void openEntryFile() {
    EXPECT_FALSE(entry_open) << "openEntryFile while an entry is open";
    size_t units = 0;
    while (units < ENTRY_NAME_CAPACITY && entry_units[units] != 0) {
        units++;
    }
    EXPECT_TRUE(units >= 1 && units < ENTRY_NAME_CAPACITY) << "openEntryFile with " << units << " units";
    RecordedEntry entry;
    entry.name.assign(entry_units, entry_units + units);
    entry.closed = false;
    entry.has_attributes = false;
    entry.seconds = 0;
    entry.nanoseconds = 0;
    entry.mode = 0;
    run.entries.push_back(entry);
    entry_open = true;
}

unsigned char *entryDataBuffer(size_t *capacity) {
    EXPECT_TRUE(entry_open) << "entryDataBuffer without an open entry";
    data_lent = true;
    *capacity = data_capacity;
    return data_buffer;
}

void writeEntryData(const unsigned char *data, size_t size) {
    EXPECT_TRUE(entry_open && data_lent && data == data_buffer && size >= 1 && size <= data_capacity)
        << "writeEntryData out of contract: " << size << " bytes";
    // One loan covers one write: the core has to call entryDataBuffer again before the next.
    data_lent = false;
    // A failed expectation does not stop the function, so back() needs this guard of its own.
    if (run.entries.empty()) {
        return;
    }
    RecordedEntry &entry = run.entries.back();
    entry.data.insert(entry.data.end(), data, data + size);
    entry.chunks.push_back(size);
}

// Bytes of a frame decoded ahead: recorded as a chunk of their own, which
// the core may hand over in pieces other than entryDataBuffer's.
void writeEntryDataInPlace(const unsigned char *data, size_t size) {
    EXPECT_TRUE(entry_open && !data_lent && size >= 1 && size <= IN_PLACE_LIMIT)
        << "writeEntryDataInPlace out of contract: " << size << " bytes";
    if (run.entries.empty()) {
        return;
    }
    RecordedEntry &entry = run.entries.back();
    entry.data.insert(entry.data.end(), data, data + size);
    entry.chunks.push_back(size);
}

void settleEntryData() {}

void closeEntryFile() {
    EXPECT_TRUE(entry_open) << "closeEntryFile without an open entry";
    entry_open = false;
    if (!run.entries.empty()) {
        RecordedEntry &entry = run.entries.back();
        entry.closed = true;
        entry.has_attributes = entry_attributes_present;
        entry.seconds = entry_attributes.seconds;
        entry.nanoseconds = entry_attributes.nanoseconds;
        entry.mode = entry_attributes.mode;
    }
}

// ---------------------------------------------------------------------------
// Runs
// ---------------------------------------------------------------------------

CoreRun runUnpack(const Bytes &bytes, uint64_t region_end, size_t chunk_capacity) {
    useOwnFile(bytes, chunk_capacity);
    uint64_t end = region_end == UINT64_MAX ? bytes.size() : region_end;
    // The step captures just a number, because the jump may skip destructors.
    return runCore([end] { unpackPayload(end); });
}

CoreRun startStream(const Bytes &bytes) {
    useOwnFile(bytes);
    uint64_t end = bytes.size();
    return runCore([end] {
        locatePayloadBefore(end);
        // The decoder outlives a run: the first start in the process creates it, later ones reset
        // it and so drop what a failed run left in it.
        if (dctx == NULL) {
            initDecoder();
        } else {
            restartDecoder();
        }
        readPayloadOptions();
    });
}
