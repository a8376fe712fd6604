// By hand rather than through iconv: the conversion is a few lines, the
// core must behave the same wherever it is built, and musl's iconv would put
// its tables for every charset into a statically linked launcher.
#include "EntryPath.h"

#include "EntryNameRules.h"

EntryPathResult entryPathOf(const uint16_t *units, char *path, size_t capacity) {
    if (capacity == 0) {
        return ENTRY_PATH_TOO_LONG;
    }
    path[0] = 0;
    if (entryNameProblem(units, ENTRY_NAMES_LINUX) != ENTRY_NAME_PLAIN) {
        return ENTRY_PATH_LEAVES;
    }
    size_t length = 0;
    for (size_t i = 0; units[i] != 0; i++) {
        uint32_t code = units[i];
        if (code >= 0xD800 && code <= 0xDBFF && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            i++;
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            return ENTRY_PATH_NOT_TEXT;
        }

        unsigned char bytes[4];
        size_t count;
        if (isEntryNameSeparator(code)) {
            bytes[0] = '/';
            count = 1;
        } else if (code < 0x80) {
            bytes[0] = (unsigned char)code;
            count = 1;
        } else if (code < 0x800) {
            bytes[0] = (unsigned char)(0xC0 | (code >> 6));
            bytes[1] = (unsigned char)(0x80 | (code & 0x3F));
            count = 2;
        } else if (code < 0x10000) {
            bytes[0] = (unsigned char)(0xE0 | (code >> 12));
            bytes[1] = (unsigned char)(0x80 | ((code >> 6) & 0x3F));
            bytes[2] = (unsigned char)(0x80 | (code & 0x3F));
            count = 3;
        } else {
            bytes[0] = (unsigned char)(0xF0 | (code >> 18));
            bytes[1] = (unsigned char)(0x80 | ((code >> 12) & 0x3F));
            bytes[2] = (unsigned char)(0x80 | ((code >> 6) & 0x3F));
            bytes[3] = (unsigned char)(0x80 | (code & 0x3F));
            count = 4;
        }
        if (count >= capacity - length) {
            return ENTRY_PATH_TOO_LONG;
        }
        for (size_t k = 0; k < count; k++) {
            path[length++] = (char)bytes[k];
        }
        path[length] = 0;
    }
    return ENTRY_PATH_OK;
}

const char *entryPathRefusal(EntryPathResult result) {
    switch (result) {
    case ENTRY_PATH_LEAVES:
        return "leaves the extraction directory (an absolute path or a '..' component)";
    case ENTRY_PATH_NOT_TEXT:
        return "is not text (an unpaired UTF-16 surrogate)";
    case ENTRY_PATH_OK:
    case ENTRY_PATH_TOO_LONG:
        break;
    }
    return NULL;
}
