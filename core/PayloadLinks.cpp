// The links record's rules, for the halves that place '/' paths (the Linux
// launcher and the drivers built like it): a link may neither lie nor point
// outside the extraction directory. The Windows launcher does not read the
// kind and supplies a checkLinksRecord that says so.

#define INTERNAL_CHECK_FILE coreCheckFile("core/PayloadLinks")

#include "EntryPath.h"
#include "HelpersInternalCheck.h"
#include "LittleEndian.h"
#include "OnefilePayload.h"
#include "OnefilePlatform.h"
#include "PayloadLinks.h"

#include <string.h>

// Whether text[0..length) is a relative path of names, none of them empty,
// "." or "..", without a zero byte.
static bool isLinkPath(const unsigned char *text, size_t length) {
    if (length == 0 || length >= ENTRY_PATH_CAPACITY || memchr(text, 0, length) != NULL) {
        return false;
    }
    for (size_t start = 0; start <= length;) {
        const unsigned char *cut = (const unsigned char *)memchr(text + start, '/', length - start);
        size_t name_length = (cut != NULL ? (size_t)(cut - text) : length) - start;
        if (name_length == 0 || (name_length == 1 && text[start] == '.') ||
            (name_length == 2 && text[start] == '.' && text[start + 1] == '.')) {
            return false;
        }
        start += name_length + 1;
    }
    return true;
}

// Whether a link's target, read from the folder depth names below the
// extraction directory, never goes above it: each ".." takes one folder
// back, each other name (not "." or empty) goes one down.
static bool targetStaysInside(const unsigned char *text, size_t length, size_t depth) {
    if (length == 0 || length > LINK_TARGET_LIMIT || text[0] == '/' || memchr(text, 0, length) != NULL) {
        return false;
    }
    for (size_t start = 0; start <= length;) {
        const unsigned char *cut = (const unsigned char *)memchr(text + start, '/', length - start);
        size_t name_length = (cut != NULL ? (size_t)(cut - text) : length) - start;
        if (name_length == 2 && text[start] == '.' && text[start + 1] == '.') {
            if (depth == 0) {
                return false;
            }
            depth--;
        } else if (name_length != 0 && !(name_length == 1 && text[start] == '.')) {
            depth++;
        }
        start += name_length + 1;
    }
    return true;
}

// One length-prefixed text of the links record at *at.
static bool takeLinkText(const unsigned char *value, size_t size, size_t *at, const unsigned char **text,
                         size_t *length) {
    if (size - *at < 2) {
        return false;
    }
    *length = loadLittle16(value + *at);
    *at += 2;
    if (*length > size - *at) {
        return false;
    }
    *text = value + *at;
    *at += *length;
    return true;
}

static bool readLink(const unsigned char *value, size_t size, size_t *at, OptionLink *link) {
    return takeLinkText(value, size, at, &link->path, &link->path_length) &&
           takeLinkText(value, size, at, &link->target, &link->target_length);
}

bool nextOptionLink(size_t *at, OptionLink *link) {
    if (*at >= option_links_size) {
        return false;
    }
    // Checked whole when the block was read.
    INTERNAL_CHECK(readLink(option_links, option_links_size, at, link));
    return true;
}

bool checkLinksRecord(const unsigned char *value, size_t length) {
    PAYLOAD_CHECK(length != 0, PAYLOAD_BAD_OPTIONS, 0);
    for (size_t at = 0; at < length;) {
        OptionLink link;
        PAYLOAD_CHECK(readLink(value, length, &at, &link), PAYLOAD_BAD_OPTIONS, 0);
        PAYLOAD_CHECK(isLinkPath(link.path, link.path_length), PAYLOAD_BAD_OPTIONS, 0);
        size_t depth = 0;
        for (size_t i = 0; i < link.path_length; i++) {
            depth += link.path[i] == '/';
        }
        PAYLOAD_CHECK(targetStaysInside(link.target, link.target_length, depth), PAYLOAD_BAD_OPTIONS, 0);
    }
    return true;
}

