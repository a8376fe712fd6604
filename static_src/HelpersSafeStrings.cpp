#define INTERNAL_CHECK_FILE "static_src/HelpersSafeStrings"

#include "HelpersSafeStrings.h"

#include "InternalCheck.h"

#include <stdlib.h>

// The narrow and wide families share these; each checks before it writes, so
// no unit at or beyond the capacity is ever touched.

// Length of the string in destination, whose terminator must lie inside capacity.
template <typename Unit> static size_t lengthWithin(const Unit *destination, size_t capacity) {
    for (size_t length = 0; length < capacity; length++) {
        if (destination[length] == 0) {
            return length;
        }
    }
    endAbnormally();
}

// Copies source with its terminator into a room of the given size.
template <typename Unit> static void copyInto(Unit *destination, const Unit *source, size_t room) {
    for (size_t i = 0;; i++) {
        if (i >= room) {
            endAbnormally();
        }
        destination[i] = source[i];
        if (source[i] == 0) {
            return;
        }
    }
}

template <typename Unit> static void appendUnit(Unit *destination, Unit c, size_t capacity) {
    size_t length = lengthWithin(destination, capacity);
    if (c == 0) {
        return;
    }
    if (capacity - length < 2) {
        endAbnormally();
    }
    destination[length] = c;
    destination[length + 1] = 0;
}

// Converts c into end, the terminator of a wide string with room units left.
static void convertNarrowChar(wchar_t *end, char c, size_t room) {
    if (room < 2) {
        endAbnormally();
    }
    char narrow[2] = {c, 0};
    // At most 2 units: the converted one and its terminator.
    size_t res = mbstowcs(end, narrow, 2);
    INTERNAL_CHECK(res == 1);
}

void boundedCopy(char *destination, const char *source, size_t capacity) {
    copyInto(destination, source, capacity);
}

void boundedCopyN(char *destination, const char *source, size_t count, size_t capacity) {
    if (capacity < 2 || count > capacity - 2) {
        endAbnormally();
    }
    size_t i = 0;
    for (; i < count && source[i] != 0; i++) {
        destination[i] = source[i];
    }
    for (; i <= count; i++) {
        destination[i] = 0;
    }
}

void boundedAppend(char *destination, const char *source, size_t capacity) {
    size_t length = lengthWithin(destination, capacity);
    copyInto(destination + length, source, capacity - length);
}

void boundedAppendChar(char *destination, char c, size_t capacity) {
    appendUnit(destination, c, capacity);
}

void boundedCopyW(wchar_t *destination, const wchar_t *source, size_t capacity) {
    copyInto(destination, source, capacity);
}

void boundedAppendW(wchar_t *destination, const wchar_t *source, size_t capacity) {
    size_t length = lengthWithin(destination, capacity);
    copyInto(destination + length, source, capacity - length);
}

void boundedAppendCharW(wchar_t *destination, wchar_t c, size_t capacity) {
    appendUnit(destination, c, capacity);
}

void boundedAppendNarrowCharW(wchar_t *destination, char c, size_t capacity) {
    size_t length = lengthWithin(destination, capacity);
    convertNarrowChar(destination + length, c, capacity - length);
}

void boundedAppendNarrowW(wchar_t *destination, const char *source, size_t capacity) {
    size_t length = lengthWithin(destination, capacity);
    for (; *source != 0; source++, length++) {
        convertNarrowChar(destination + length, *source, capacity - length);
    }
}
