// The links of a payload's links record (OPTION_LINKS), for the halves
// that create them. checkLinksRecord (OnefilePlatform.h) is defined here
// for them: it holds every link to the rules in OnefilePayload.h.
#ifndef __ONEFILE_PAYLOAD_LINKS_H__
#define __ONEFILE_PAYLOAD_LINKS_H__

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
