// Entry names as relative paths for a platform whose paths are UTF-8 bytes
// with '/' separators.
//
// The payload's names are UTF-16 with '\' separators, as Windows takes them;
// '/' is a separator there too, so both become '/'. A name that would leave
// the directory it is unpacked into, an absolute one or one with a ".."
// component, is refused, as is one that is not text (an unpaired surrogate
// has no UTF-8 form). The rule for which names leave is EntryNameRules.h's.
#ifndef ONEFILE_CORE_ENTRY_PATH_H
#define ONEFILE_CORE_ENTRY_PATH_H

#include <stddef.h>
#include <stdint.h>

enum EntryPathResult {
    ENTRY_PATH_OK,
    ENTRY_PATH_LEAVES,
    ENTRY_PATH_NOT_TEXT,
    ENTRY_PATH_TOO_LONG,
};

// Enough for any name that fits the entry stream's limit: 1023 units, at
// most 3 bytes each (a surrogate pair is 2 units and 4 bytes), and the
// terminator.
#define ENTRY_PATH_CAPACITY 3072

// Writes units (ended by a zero unit) as a relative UTF-8 path into path,
// whose capacity counts bytes with the terminator. Only ENTRY_PATH_OK leaves
// a usable path; otherwise path holds a terminated prefix.
EntryPathResult entryPathOf(const uint16_t *units, char *path, size_t capacity);

// What the launchers and the packer's reader say of a name refused, after
// "whose name": NULL for ENTRY_PATH_OK and ENTRY_PATH_TOO_LONG, which
// cannot happen within the entry stream's name limit and ends a launcher
// abnormally, as its bounded buffers do.
const char *entryPathRefusal(EntryPathResult result);

#endif
