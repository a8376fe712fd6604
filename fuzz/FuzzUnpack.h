// The payload fuzz target, shared by the libFuzzer build and the replay
// driver (FuzzReplay.cpp), which runs the same target over a corpus without
// libFuzzer.
#ifndef ONEFILE_FUZZ_FUZZ_UNPACK_H
#define ONEFILE_FUZZ_FUZZ_UNPACK_H

#include <stddef.h>
#include <stdint.h>

// How the last input's run ended.
enum FuzzOutcome {
    FUZZ_EXTRACTED,        // unpackPayload returned: every entry written
    FUZZ_CHECK_FAILED,     // an internal check of the core or the half
    FUZZ_ENDED_ABNORMALLY, // endAbnormally: a name too long, the region used up
    FUZZ_NAME_REFUSED,     // entryPathOf refused a name: it leaves the directory, or is not text
    FUZZ_NOT_CREATED,      // createEntryFile failed: the name is taken by a directory, or its parent by a file
    FUZZ_OVER_BUDGET,      // the harness stopped it: more entry data than it writes
    FUZZ_OPTIONS_REFUSED,  // the options block breaks its rules, or holds an unknown critical option
    FUZZ_ATTRIBUTES_REFUSED, // an entry's time or mode is out of the format's range
    FUZZ_FRAMES_REFUSED     // the frames are not what the frame table says, or the table breaks its rules
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

FuzzOutcome lastFuzzOutcome();

// Whether the Windows launcher's name rules refused a name of the last
// input (the run here goes on by the Linux launcher's).
bool lastWindowsNameRefused();

#endif
