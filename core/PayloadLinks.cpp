// The links record's rules, for the halves that place '/' paths (the Linux
// launcher and the drivers built like it): a link may neither lie nor point
// outside the extraction directory. The Windows launcher does not read the
// kind and supplies a checkLinksRecord that says so.

#define INTERNAL_CHECK_FILE coreCheckFile("core/PayloadLinks")

#include "EntryPath.h"
#include "InternalCheck.h"
#include "LittleEndian.h"
#include "PayloadReader.h"
#include "PlatformHalf.h"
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

// The length of text[0..length) before its last '/', 0 without one.
static size_t beforeLastSlash(const unsigned char *text, size_t length) {
    while (length > 0 && text[length - 1] != '/') {
        length--;
    }
    return length > 0 ? length - 1 : 0;
}

// Whether text[0..length) is the path of a link of the record (checked
// whole already).
static bool isRecordLink(const unsigned char *value, size_t size, const unsigned char *text, size_t length) {
    OptionLink link;
    for (size_t at = 0; at < size && readLink(value, size, &at, &link);) {
        if (link.path_length == length && memcmp(link.path, text, length) == 0) {
            return true;
        }
    }
    return false;
}

// Whether a link's target, read from the link's folder, never goes above
// the extraction directory and passes through no link of the record: each
// ".." takes one folder back, each other name (not "." or empty) goes one
// down, and a name that more of the target follows must not be a link.
// Through one, the kernel goes on from wherever that link leads, not from
// the name: with "d/up" -> "..", "d/up/.." is the directory's parent. A
// link as the target's last name is held to these rules itself. The place
// reached so far is kept as a path from the extraction directory.
static bool targetStaysInside(const unsigned char *value, size_t size, const OptionLink *link) {
    static unsigned char reached[ENTRY_PATH_CAPACITY + LINK_TARGET_LIMIT + 1];
    const unsigned char *text = link->target;
    size_t length = link->target_length;
    if (length == 0 || length > LINK_TARGET_LIMIT || text[0] == '/' || memchr(text, 0, length) != NULL) {
        return false;
    }
    size_t reached_length = beforeLastSlash(link->path, link->path_length);
    memcpy(reached, link->path, reached_length);
    for (size_t start = 0; start <= length;) {
        const unsigned char *cut = (const unsigned char *)memchr(text + start, '/', length - start);
        size_t name_length = (cut != NULL ? (size_t)(cut - text) : length) - start;
        if (name_length == 2 && text[start] == '.' && text[start + 1] == '.') {
            if (reached_length == 0) {
                return false;
            }
            reached_length = beforeLastSlash(reached, reached_length);
        } else if (name_length != 0 && !(name_length == 1 && text[start] == '.')) {
            if (reached_length != 0) {
                reached[reached_length++] = '/';
            }
            memcpy(reached + reached_length, text + start, name_length);
            reached_length += name_length;
            if (cut != NULL && isRecordLink(value, size, reached, reached_length)) {
                return false;
            }
        }
        start += name_length + 1;
    }
    return true;
}

bool checkLinksRecord(const unsigned char *value, size_t length) {
    PAYLOAD_CHECK(length != 0, PAYLOAD_BAD_OPTIONS, 0);
    for (size_t at = 0; at < length;) {
        OptionLink link;
        PAYLOAD_CHECK(readLink(value, length, &at, &link), PAYLOAD_BAD_OPTIONS, 0);
        PAYLOAD_CHECK(isLinkPath(link.path, link.path_length), PAYLOAD_BAD_OPTIONS, 0);
    }
    // Each target against all the links: every one exists once the program
    // runs, those after it in the record too.
    for (size_t at = 0; at < length;) {
        OptionLink link;
        INTERNAL_CHECK(readLink(value, length, &at, &link));
        PAYLOAD_CHECK(targetStaysInside(value, length, &link), PAYLOAD_BAD_OPTIONS, 0);
    }
    return true;
}
