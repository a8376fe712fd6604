// The links of a payload's links record (OPTION_LINKS), for the halves
// that create them. checkLinksRecord (PlatformHalf.h) is defined here
// for them: it holds every link to the rules in PayloadReader.h.
#ifndef ONEFILE_CORE_PAYLOAD_LINKS_H
#define ONEFILE_CORE_PAYLOAD_LINKS_H

#include <stddef.h>

struct OptionLink {
    const unsigned char *path;
    size_t path_length;
    const unsigned char *target;
    size_t target_length;
};

// Reads the link of the checked record at *at (0 for the first), moves *at
// past it and returns true; false after the last. The texts are not
// terminated.
bool nextOptionLink(size_t *at, OptionLink *link);

#endif
