// What a platform half defines for the core (PayloadReader.h): plain
// functions, one set per launcher, and one for each test or fuzz driver.
// The core calls them on the thread that runs it, in the order the entry
// stream gives (the frame threads' own, below, on any thread). Together
// with failInternalCheck and endAbnormally (InternalCheck.h) they are
// everything the core needs.
#ifndef ONEFILE_CORE_PLATFORM_HALF_H
#define ONEFILE_CORE_PLATFORM_HALF_H

#include <stddef.h>
#include <stdint.h>

// The source name that a failed internal check of the core reports, given
// the core file's own name ("core/PayloadReader"): a half may keep the name
// its reports have always carried. Called only on the way to
// failInternalCheck.
const char *coreCheckFile(const char *core_source);

// Reads exactly size bytes of the own file at its current position and
// advances it, or ends the run (internal checks "bool_res" and
// "read_size == size").
void readOwnFile(void *buffer, uint64_t size);

// The own file's current position; false when it cannot be told, and the
// stream region then counts as used up.
bool ownFilePosition(uint64_t *position);

// Moves the own file's position to position, or ends the run: the trailer's
// position for locatePayloadBefore, the payload start (below
// PAYLOAD_START_LIMIT) for locatePayloadAtTrailer.
void seekOwnFile(uint64_t position);

// Creates the file for the entry whose name is in entry_units (at least one
// unit), replacing one of that name, or ends the run. A name the half
// cannot accept ends the run as a payload error.
void openEntryFile();

// Where the next chunk of the open entry's data goes: a buffer of at least
// one byte, whose size is stored in capacity.
unsigned char *entryDataBuffer(size_t *capacity);

// Writes size bytes of the open entry's data, the buffer entryDataBuffer
// gave last, filled; or ends the run.
void writeEntryData(const unsigned char *data, size_t size);

// Writes size bytes of the open entry's data straight from a frame decoded
// ahead (FrameThreads.h), at most IN_PLACE_LIMIT: the bytes stay as they
// are until the next settleEntryData has returned, so a half may write
// them later, on another thread. Ends the run as writeEntryData does.
#define IN_PLACE_LIMIT (1u << 20)
void writeEntryDataInPlace(const unsigned char *data, size_t size);

// Returns once the half reads none of the bytes writeEntryDataInPlace was
// given (they have been written, or a failure ends the run): before the
// core reuses a frame's buffer.
void settleEntryData();

// The open entry is complete; with entry_attributes_present, its
// attributes are in entry_attributes.
void closeEntryFile();

// Frames decoded ahead. With a frame table of more than one frame, the
// core decodes the frames on threads that the half starts, each into a
// buffer of its own, and hands their bytes on in the stream's order on the
// thread that runs it (FrameThreads.h). The functions below may be called
// on any of those threads.

// How many processors the run may use (its affinity), at least 1.
size_t processorCount();

// Starts a thread running run(index), with every signal or console event
// kept from it; false when none can be started (the core then decodes on
// the threads it has, or on its own).
bool startFrameThread(void (*run)(size_t), size_t index);

// Waits until the thread started for index has ended.
void joinFrameThread(size_t index);

// The lock over what the frame threads share, and its one condition:
// waitFrames, called with the lock held, releases it until wakeFrames is
// called (or earlier), then takes it again; wakeFrames wakes every waiter.
void lockFrames();
void unlockFrames();
void waitFrames();
void wakeFrames();

// Reads exactly size bytes of the own file at position, on any thread;
// false when they cannot be read (the core then reads them again through
// readOwnFile, which reports why). May move the position readOwnFile reads
// at: the core seeks before it reads there again.
bool readOwnFileAt(void *buffer, size_t size, uint64_t position);

// Checks the links record (OPTION_LINKS) and returns true, or ends the run
// as a payload error (PAYLOAD_BAD_OPTIONS) for a link that breaks its
// rules; false from a half that does not create links (Windows), for which
// the kind is then unknown and refuses the file. core/PayloadLinks.cpp
// defines it for the halves that do.
bool checkLinksRecord(const unsigned char *value, size_t length);

// What is wrong with a payload, or with the run's means to read it, when a
// check of the core fails.
enum PayloadFault {
    PAYLOAD_NO_MEMORY,        // the decoder's windows, context or history could not be allocated
    PAYLOAD_BAD_TRAILER,      // the trailer names no place inside the file
    PAYLOAD_BAD_MAGIC,        // the trailer's place does not hold the magic
    PAYLOAD_DECODER_ERROR,    // corrupt data, a checksum that does not match, a window too large
    PAYLOAD_CUT_SHORT,        // the stream region ends before the entry stream or its frame does
    PAYLOAD_TRAILING_CONTENT, // the frame goes on after the end marker
    PAYLOAD_NAME_TOO_LONG,    // an entry name of ENTRY_NAME_CAPACITY units or more
    PAYLOAD_BAD_OPTIONS,      // an options block that breaks the block's rules
    PAYLOAD_UNKNOWN_OPTION,   // a critical option this launcher does not read (its kind as decoder_result)
    PAYLOAD_NO_PROGRAM,       // an entry stream without any entry
    PAYLOAD_BAD_ATTRIBUTES,   // an entry's time or mode out of the format's range
    PAYLOAD_BAD_FRAMES,       // frames that are not what the frame table says
};

// A failed check of the payload: condition, file and line as an internal
// check reports them, and for PAYLOAD_DECODER_ERROR and PAYLOAD_NO_MEMORY the
// decoder's result (a zstd error code, or 0), for PAYLOAD_UNKNOWN_OPTION the
// option's kind. A half may report it as an
// internal check, or say what is wrong in words of its own. Never returns.
[[noreturn]] void failPayloadCheck(PayloadFault fault, size_t decoder_result, const char *condition,
                                   const char *file, int line);

// The core's checks of the payload, in the form of INTERNAL_CHECK.
#define PAYLOAD_CHECK(condition, fault, decoder_result)                                                   \
    ((condition) ? (void)0                                                                                 \
                 : failPayloadCheck(fault, decoder_result, #condition, INTERNAL_CHECK_FILE, __LINE__))

#endif
