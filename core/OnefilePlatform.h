// What a platform half defines for the core (OnefilePayload.h): plain
// functions, one set per launcher, and one for each test or fuzz driver.
// The core calls them on the thread that runs it, in the order the entry
// stream gives. Together with failInternalCheck and endAbnormally
// (HelpersInternalCheck.h) they are everything the core needs.
#ifndef __ONEFILE_PLATFORM_H__
#define __ONEFILE_PLATFORM_H__

#include <stddef.h>
#include <stdint.h>

// The source name that a failed internal check of the core reports, given
// the core file's own name ("core/OnefilePayload"): a half may keep the name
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

// Moves the own file's position to position, or ends the run. Only halves
// that link OnefileUnpack.cpp (unpackPayload) define it.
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

// The open entry is complete.
void closeEntryFile();

#endif
