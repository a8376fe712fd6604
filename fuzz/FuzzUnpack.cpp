// Fuzz target for the whole payload path: the input is the region appended
// to a launcher's image (magic, frames, filler, trailer), put behind a fixed
// stand-in image, and the shared core locates, decodes and extracts it into a
// throw-away directory, with real files.
//
// The half here supplies the platform operations. The own file is the
// buffer. Entry files are the Linux launcher's: entryPathOf makes each name a
// relative path or refuses it, and the Linux half's createEntryFile creates
// it below the directory, which is emptied after every input; the data are
// written here, on the calling thread, rather than through the launcher's
// writer thread, whose failures end the process. An abnormal end leaves the
// run by a long jump, so that one process runs input after input.
//
// Every name also goes through the Windows launcher's rules
// (EntryNameRules.h), held against a reference of their own; what they
// refuse does not change the run here, which is the Linux launcher's.
//
// Besides the sanitizers, the half checks after every call what the core
// promises (PlatformHalf.h), that an accepted path has no absolute start
// and no ".." component, that every created file lies below the directory
// and no file fails for want of a parent folder, and after every input that
// nothing was made beside it. It also holds what
// the core delivers against a reference reading of the same region: every
// frame decoded whole with zstd's own loop, the entry stream parsed plainly.
// Names and data must match it byte for byte, and a region whose entry
// stream the reference reads to its end marker must be extracted, unless a
// name was refused or its file could not be created. A broken promise
// aborts, which the fuzzer reports.
//
// The directory is $TMPDIR/onefile-fuzz-XXXXXX/unpack.

#define INTERNAL_CHECK_FILE "fuzz/FuzzUnpack"

#include "FuzzUnpack.h"

#include "EntryNameRules.h"
#include "EntryPath.h"
#include "InternalCheck.h"
#include "EntryWriter.h"
#include "FrameThreads.h"
#include "PayloadReader.h"
#include "Unpack.h"
#include "PlatformHalf.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

// Stands in for the launcher's image: the trailer's payload start counts
// from its first byte, so a seed's trailer holds IMAGE_SIZE. It contains no
// magic.
#define IMAGE_SIZE 64
static const unsigned char IMAGE[IMAGE_SIZE] = {0x7F, 'E', 'L', 'F', 2, 1, 1};

// An input whose entries deliver more data than this ends there: a few bytes
// of RLE blocks or long matches decode to a hundred megabytes, which would
// slow the fuzzer to a crawl, while 512 KiB already cross the reader's 128 KiB
// windows four times.
#define DELIVERY_BUDGET (512u << 10)

#define UNPACK_NAME "unpack"

// The reference reading decodes at most this much; beyond it, it holds
// nothing against the core. A reference read to its end fits the budget.
#define REFERENCE_CAPACITY DELIVERY_BUDGET

const char *coreCheckFile(const char *core_source) {
    return core_source;
}

static char sandbox_path[4096];
static char unpack_path[4096];
static int sandbox_fd = -1;
static int unpack_fd = -1;

static unsigned char *own_file;
static uint64_t own_size;
static uint64_t own_position;

static int entry_fd = -1;
static unsigned char *data_buffer;
static size_t data_capacity;
static bool data_lent;
static uint64_t delivered;

static jmp_buf run_end;
static FuzzOutcome outcome;

// The reference reading: the decoded bytes of every frame that decoded
// whole, up to the first that did not; whether its entry stream reaches the
// end marker; and where the core's deliveries stand in it. Checking stops
// where the reference's bytes end, since the core may decode part of a
// frame that the reference dropped.
static ZSTD_DCtx *reference_dctx;
static unsigned char *reference;
static size_t reference_size;
// Where frames end in the reference's bytes: the end marker counts only at
// one of them. Frames past the last entry the core needs are never decoded.
#define REFERENCE_FRAME_ENDS 4096
static size_t frame_ends[REFERENCE_FRAME_ENDS];
// And where they end in the region: the compressed bytes of each.
static size_t frame_input_ends[REFERENCE_FRAME_ENDS];
static size_t frame_end_count;
// The frame table record (0x8008), and the block's end in the region; what
// the reference makes of the table: refused for certain, taken for certain,
// or not known (frames the reference did not decode whole).
static const unsigned char *reference_table;
static size_t reference_table_length;
static size_t reference_block_end;
enum ReferenceTable { TABLE_NONE, TABLE_REFUSED, TABLE_TAKEN, TABLE_UNKNOWN };
static ReferenceTable reference_table_verdict;
// The reference's frames that end the table's last frame and the end
// marker: with a table they must be one.
static size_t reference_last_table_frame;
// The reference's frame that the table's first entry describes.
static size_t reference_first_table_frame;
static size_t reference_marker_frame;
static uint32_t referenceLittle(const unsigned char *p, int bytes);
static bool reference_complete;
static bool options_refused;
static bool checking;
static size_t cursor;
static uint64_t entry_size;
static uint64_t entry_delivered;
// The block holds the entry attributes record: every entry carries 14
// bytes of attributes after its size. The current entry's, as the
// reference reads them, and whether they are within the format's range.
static bool reference_attributes;
static int64_t expected_seconds;
static uint32_t expected_nanoseconds;
static uint32_t expected_mode;
static bool expected_attributes_valid;

[[noreturn]] static void failHarness(const char *what) {
    fprintf(stderr, "fuzz: %s\n", what);
    abort();
}

// ---------------------------------------------------------------------------
// Ends: back to the input's run
// ---------------------------------------------------------------------------

void failInternalCheck(const char *condition, const char *file, int line) {
    if (getenv("ONEFILE_FUZZ_VERBOSE") != NULL) {
        fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", condition, file, line);
    }
    longjmp(run_end, FUZZ_CHECK_FAILED);
}

void endAbnormally() {
    longjmp(run_end, FUZZ_ENDED_ABNORMALLY);
}

void failPayloadCheck(PayloadFault fault, size_t decoder_result, const char *condition, const char *file,
                      int line) {
    (void)decoder_result;
    if (fault == PAYLOAD_CUT_SHORT || fault == PAYLOAD_NAME_TOO_LONG) {
        endAbnormally();
    }
    if (fault == PAYLOAD_BAD_ATTRIBUTES) {
        longjmp(run_end, FUZZ_ATTRIBUTES_REFUSED);
    }
    if (fault == PAYLOAD_BAD_FRAMES) {
        longjmp(run_end, FUZZ_FRAMES_REFUSED);
    }
    if (fault == PAYLOAD_BAD_OPTIONS || fault == PAYLOAD_UNKNOWN_OPTION) {
        if (getenv("ONEFILE_FUZZ_VERBOSE") != NULL) {
            fprintf(stderr, "options refused: %s, line %d\n", condition, line);
        }
        longjmp(run_end, FUZZ_OPTIONS_REFUSED);
    }
    failInternalCheck(condition, file, line);
}

// ---------------------------------------------------------------------------
// Reference reading
// ---------------------------------------------------------------------------

static uint16_t referenceUnit(size_t offset) {
    return (uint16_t)(reference[offset] | (reference[offset + 1] << 8));
}

static uint64_t referenceSize(size_t offset) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; i--) {
        value = (value << 8) | reference[offset + i];
    }
    return value;
}

// The attributes at offset: seconds from 1601-01-01 to the end of 9999,
// nanoseconds below 10^9, nothing but permission bits in the mode.
static void readReferenceAttributes(size_t offset) {
    expected_seconds = (int64_t)referenceSize(offset);
    expected_nanoseconds = (uint32_t)(referenceSize(offset + 8) & 0xFFFFFFFFu);
    expected_mode = (uint32_t)(reference[offset + 12] | (reference[offset + 13] << 8));
    expected_attributes_valid = expected_seconds >= -11644473600LL && expected_seconds <= 253402300799LL &&
                                expected_nanoseconds < 1000000000u && expected_mode <= 0777;
}

static void decodeReference(const unsigned char *region, size_t size) {
    ZSTD_DCtx_reset(reference_dctx, ZSTD_reset_session_only);
    // With a table every frame's window is within the table's limit.
    ZSTD_DCtx_setParameter(reference_dctx, ZSTD_d_windowLogMax, reference_table != NULL ? 24 : 27);
    ZSTD_inBuffer in = {region, size, 0};
    reference_size = 0;
    frame_end_count = 0;
    while (in.pos < in.size) {
        ZSTD_outBuffer out = {reference, REFERENCE_CAPACITY, reference_size};
        size_t ret;
        for (;;) {
            size_t in_before = in.pos, out_before = out.pos;
            // At most the core's output window per call: the decoder takes a
            // frame whose declared content size fits the space it is given in
            // one go, and only then holds the frame to that size. A frame
            // that declares more than it holds passes in smaller windows.
            size_t room = REFERENCE_CAPACITY - out.pos;
            out.size = out.pos + (room < ZSTD_DStreamOutSize() ? room : ZSTD_DStreamOutSize());
            ret = ZSTD_decompressStream(reference_dctx, &out, &in);
            if (ZSTD_isError(ret) || ret == 0 || (in.pos == in_before && out.pos == out_before)) {
                break;
            }
        }
        if (ZSTD_isError(ret) || ret != 0) {
            return;
        }
        reference_size = out.pos;
        if (frame_end_count == REFERENCE_FRAME_ENDS) {
            return;
        }
        frame_input_ends[frame_end_count] = in.pos;
        frame_ends[frame_end_count++] = reference_size;
    }
}

// The table against the reference's frames: its entries each 1 to 2^32 - 1
// compressed bytes and 1 to 2^24 of content, together from the block's end
// to fewer than 8 bytes before the trailer; then each frame the reference
// decoded whole after the block, in order, of the entry's sizes, and as
// many of them.
static ReferenceTable judgeReferenceTable(size_t region_size) {
    if (reference_table == NULL) {
        return TABLE_NONE;
    }
    size_t count = reference_table_length / 8;
    uint64_t end = reference_block_end;
    for (size_t i = 0; i < count; i++) {
        uint32_t compressed = referenceLittle(reference_table + 8 * i, 4);
        uint32_t content = referenceLittle(reference_table + 8 * i + 4, 4);
        if (compressed == 0 || content == 0 || content > (1u << 24)) {
            return TABLE_REFUSED;
        }
        end += compressed;
    }
    if (end > region_size || region_size - end >= 8) {
        return TABLE_REFUSED;
    }
    // The skippable frame of the block is the reference's first frame.
    size_t first = 0;
    while (first < frame_end_count && frame_input_ends[first] <= reference_block_end) {
        first++;
    }
    reference_first_table_frame = first;
    size_t input_from = reference_block_end, output_from = first != 0 ? frame_ends[first - 1] : 0;
    for (size_t i = 0; i < count; i++) {
        if (first + i >= frame_end_count) {
            return TABLE_UNKNOWN;
        }
        size_t compressed = frame_input_ends[first + i] - input_from;
        size_t content = frame_ends[first + i] - output_from;
        if (compressed != referenceLittle(reference_table + 8 * i, 4) ||
            content != referenceLittle(reference_table + 8 * i + 4, 4)) {
            return TABLE_REFUSED;
        }
        input_from = frame_input_ends[first + i];
        output_from = frame_ends[first + i];
    }
    reference_last_table_frame = first + count - 1;
    return TABLE_TAKEN;
}

// Whether the reference's entry stream reaches its end marker with every
// name within the core's limit.
static bool parseReference() {
    size_t at = 0;
    for (;;) {
        size_t units = 0;
        for (;; units++) {
            if (at + 2 > reference_size || units == ENTRY_NAME_CAPACITY) {
                return false;
            }
            uint16_t unit = referenceUnit(at);
            at += 2;
            if (unit == 0) {
                break;
            }
        }
        if (units == 0) {
            for (size_t i = 0; i < frame_end_count; i++) {
                if (frame_ends[i] == at) {
                    reference_marker_frame = i;
                    return true;
                }
            }
            return false;
        }
        if (reference_size - at < 8) {
            return false;
        }
        uint64_t size = referenceSize(at);
        at += 8;
        if (reference_attributes) {
            if (reference_size - at < 14) {
                return false;
            }
            readReferenceAttributes(at);
            if (!expected_attributes_valid) {
                return false;
            }
            at += 14;
        }
        if (size > reference_size - at) {
            return false;
        }
        at += (size_t)size;
    }
}

static uint32_t referenceLittle(const unsigned char *p, int bytes) {
    uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; i--) {
        value = (value << 8) | p[i];
    }
    return value;
}

// Well-formed UTF-8 by the table of well-formed byte sequences (the
// Unicode standard's table 3-7), without a zero byte.
static bool referenceIsText(const unsigned char *text, size_t length) {
    size_t at = 0;
    while (at < length) {
        unsigned char b = text[at];
        // The second byte's range, and the number of bytes after the first.
        unsigned char low = 0x80, high = 0xBF;
        size_t tail;
        if (b >= 0x01 && b <= 0x7F) {
            tail = 0;
        } else if (b >= 0xC2 && b <= 0xDF) {
            tail = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            tail = 2;
            low = b == 0xE0 ? 0xA0 : 0x80;
            high = b == 0xED ? 0x9F : 0xBF;
        } else if (b >= 0xF0 && b <= 0xF4) {
            tail = 3;
            low = b == 0xF0 ? 0x90 : 0x80;
            high = b == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (length - at <= tail) {
            return false;
        }
        for (size_t k = 1; k <= tail; k++) {
            unsigned char c = text[at + k];
            if (k == 1 ? c < low || c > high : c < 0x80 || c > 0xBF) {
                return false;
            }
        }
        at += 1 + tail;
    }
    return true;
}

// The text with "{dir}" as directory and "{{", "}}" as one brace, read by
// a two-state scan; false for any other brace. The expansion goes to out
// (at least the text's length times the directory's, plus one).
static bool referenceExpand(const unsigned char *text, size_t length, const char *directory, char *out,
                            size_t *out_length) {
    size_t written = 0;
    bool open = false, close = false;
    for (size_t i = 0; i < length; i++) {
        char c = (char)text[i];
        if (open) {
            open = false;
            if (c == '{') {
                out[written++] = '{';
                continue;
            }
            if (length - i < 4 || memcmp(text + i, "dir}", 4) != 0) {
                return false;
            }
            memcpy(out + written, directory, strlen(directory));
            written += strlen(directory);
            i += 3;
            continue;
        }
        if (close) {
            close = false;
            if (c != '}') {
                return false;
            }
            out[written++] = '}';
            continue;
        }
        if (c == '{') {
            open = true;
        } else if (c == '}') {
            close = true;
        } else {
            out[written++] = c;
        }
    }
    *out_length = written;
    return !open && !close;
}

// The directory the harness expands {dir} to, and room for the largest
// expansion of a record: every 5 bytes one directory.
#define REFERENCE_DIRECTORY "/tmp/onefile_1_2"
static char expected_text[65536 / 5 * (sizeof(REFERENCE_DIRECTORY) - 1) + 65536];

// What the block's fixed arguments and variables are, plainly: (kind,
// offset of the text in the region, length, and a list variable's mode),
// in order.
#define REFERENCE_TEXTS 256
static const unsigned char *reference_region;
static size_t reference_text_count;
static struct {
    uint32_t kind;
    size_t offset;
    size_t length;
    unsigned mode;
} reference_texts[REFERENCE_TEXTS];

// Whether an argument or a variable record breaks its rules: the size,
// the text, the name of a variable (1 to 255 bytes before its first '='),
// and the braces of an argument or a variable's value.
static bool referenceRefusesText(uint32_t kind, const unsigned char *value, size_t length) {
    size_t expanded = 0;
    if (!referenceIsText(value, length)) {
        return true;
    }
    if (kind == 2) {
        return length > 4096 || !referenceExpand(value, length, REFERENCE_DIRECTORY, expected_text, &expanded);
    }
    size_t name = 0;
    while (name < length && value[name] != '=') {
        name++;
    }
    return length > 8192 || name == length || name == 0 || name > 255 ||
           !referenceExpand(value + name + 1, length - name - 1, REFERENCE_DIRECTORY, expected_text, &expanded);
}

// Whether a cache key's value is exactly 16 lowercase hex digits.
static bool referenceIsCacheKey(const unsigned char *value, uint32_t length) {
    if (length != 16) {
        return false;
    }
    for (uint32_t i = 0; i < length; i++) {
        if (!((value[i] >= '0' && value[i] <= '9') || (value[i] >= 'a' && value[i] <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Whether name[0..length), one name of a link's path or target, is "." or
// "..": 1 or 2 then, else 0.
static int referenceDots(const unsigned char *name, size_t length) {
    if (length == 1 && name[0] == '.') {
        return 1;
    }
    return length == 2 && name[0] == '.' && name[1] == '.' ? 2 : 0;
}

// Whether a links record breaks its rules, read pair by pair: each path 1
// to 3,071 bytes of names that are neither empty, "." nor "..", each
// target 1 to 4,095 bytes, relative, never more ".." than names before
// them counted from the link's own folder; no zero byte in either; and no
// target that goes on through a link of the record: a name of it that more
// of the target follows, taken from the link's folder, is no link's path.
static bool referenceRefusesLinks(const unsigned char *value, size_t length) {
    if (length == 0) {
        return true;
    }
    std::vector<std::pair<std::string, std::string>> links;
    size_t at = 0;
    while (at < length) {
        if (length - at < 2) {
            return true;
        }
        size_t path_length = referenceLittle(value + at, 2);
        const unsigned char *path = value + at + 2;
        at += 2;
        if (path_length > length - at || length - at - path_length < 2) {
            return true;
        }
        at += path_length;
        size_t target_length = referenceLittle(value + at, 2);
        const unsigned char *target = value + at + 2;
        at += 2;
        if (target_length > length - at) {
            return true;
        }
        at += target_length;
        if (path_length == 0 || path_length > 3071 || target_length == 0 || target_length > 4095 ||
            target[0] == '/' || memchr(path, 0, path_length) || memchr(target, 0, target_length)) {
            return true;
        }
        size_t name_start = 0;
        for (size_t i = 0; i <= path_length; i++) {
            if (i == path_length || path[i] == '/') {
                if (i == name_start || referenceDots(path + name_start, i - name_start) != 0) {
                    return true;
                }
                name_start = i + 1;
            }
        }
        links.emplace_back(std::string((const char *)path, path_length), std::string((const char *)target, target_length));
    }
    for (const auto &link : links) {
        // The names reached so far, from the extraction directory.
        std::vector<std::string> reached;
        size_t name_start = 0;
        const std::string &path = link.first;
        for (size_t i = 0; i < path.size(); i++) {
            if (path[i] == '/') {
                reached.push_back(path.substr(name_start, i - name_start));
                name_start = i + 1;
            }
        }
        const std::string &target = link.second;
        name_start = 0;
        for (size_t i = 0; i <= target.size(); i++) {
            if (i != target.size() && target[i] != '/') {
                continue;
            }
            std::string name = target.substr(name_start, i - name_start);
            name_start = i + 1;
            int dots = referenceDots((const unsigned char *)name.data(), name.size());
            if (dots == 2) {
                if (reached.empty()) {
                    return true;
                }
                reached.pop_back();
            } else if (dots == 0 && !name.empty()) {
                reached.push_back(name);
                if (i != target.size()) {
                    std::string joined;
                    for (const std::string &part : reached) {
                        joined += (joined.empty() ? "" : "/") + part;
                    }
                    for (const auto &other : links) {
                        if (other.first == joined) {
                            return true;
                        }
                    }
                }
            }
        }
    }
    return false;
}

// Whether an options block at the region's start must be refused, read
// plainly from the block's rules: its size, its signature, its records, and
// the known kinds: the format record of 1 to 255 bytes, fixed arguments,
// variables and list variables, the cache key, one links record.
static bool referenceRefusesOptions(const unsigned char *region, size_t size) {
    reference_text_count = 0;
    if (size < 8 || referenceLittle(region, 4) != 0x184D2A5Eu) {
        return false;
    }
    reference_region = region;
    uint32_t content_size = referenceLittle(region + 4, 4);
    if (content_size < 4 || content_size > 65536 || content_size > size - 8) {
        return true;
    }
    const unsigned char *content = region + 8;
    if (memcmp(content, "ZOPT", 4) != 0) {
        return true;
    }
    size_t records = 0;
    bool links_seen = false;
    reference_attributes = false;
    reference_block_end = 8 + content_size;
    for (size_t at = 4; at < content_size; records++) {
        if (records == 256 || content_size - at < 4) {
            return true;
        }
        uint32_t kind = referenceLittle(content + at, 2);
        uint32_t length = referenceLittle(content + at + 2, 2);
        at += 4;
        if (length > content_size - at) {
            return true;
        }
        if (kind == 2 || kind == 3 || kind == 7) {
            // A list variable: a mode byte, 1 (prepend) or 2 (append), then
            // a variable's text.
            size_t mode = kind == 7 ? 1 : 0;
            if ((kind == 7 && (length == 0 || (content[at] != 1 && content[at] != 2))) ||
                referenceRefusesText(kind == 7 ? 3 : kind, content + at + mode, length - mode)) {
                return true;
            }
            reference_texts[reference_text_count].kind = kind;
            reference_texts[reference_text_count].offset = 8 + at + mode;
            reference_texts[reference_text_count].length = length - mode;
            reference_texts[reference_text_count].mode = kind == 7 ? content[at] : 0;
            reference_text_count++;
        } else if (kind == 5) {
            if (links_seen || referenceRefusesLinks(content + at, length)) {
                return true;
            }
            links_seen = true;
        } else if (kind == 6) {
            if (reference_attributes || length != 0) {
                return true;
            }
            reference_attributes = true;
        } else if (kind == 0x8008) {
            if (reference_table != NULL || length == 0 || length % 8 != 0) {
                return true;
            }
            reference_table = content + at;
            reference_table_length = length;
        } else if (kind == 0x0004 ? !referenceIsCacheKey(content + at, length)
                   : kind == 0x8001 ? length < 1 || length > 255
                                    : (kind & 0x8000) == 0) {
            return true;
        }
        at += length;
    }
    return false;
}

// The core's lists of arguments and variables against the reference's, and
// its expansion of each against the reference's, into a buffer of exactly
// the room it needs (which must do) and of one byte less (which must not),
// allocated to size so that a write past it is a sanitizer report.
static void checkOptionTexts(const unsigned char *region) {
    size_t arguments = 0, variables = 0;
    for (size_t i = 0; i < reference_text_count; i++) {
        uint32_t kind = reference_texts[i].kind;
        const unsigned char *value = region + reference_texts[i].offset;
        size_t length = reference_texts[i].length;
        const OptionText *kept = kind == 2 ? &option_arguments[arguments++] : &option_variables[variables++];
        if ((kind == 2 ? arguments > option_argument_count : variables > option_variable_count) ||
            kept->length != length || memcmp(kept->text, value, length) != 0 ||
            kept->list_mode != reference_texts[i].mode) {
            failHarness("the core's fixed arguments or variables differ from the block's records");
        }
        size_t skip = 0;
        if (kind != 2) {
            while (value[skip] != '=') {
                skip++;
            }
            if (kept->name_length != skip) {
                failHarness("the core's name of a variable differs from the reference's");
            }
            skip++;
        }
        size_t expected_length = 0;
        referenceExpand(value + skip, length - skip, REFERENCE_DIRECTORY, expected_text, &expected_length);
        for (size_t room = expected_length + 1; room >= expected_length && room != 0; room--) {
            char *out = (char *)malloc(room);
            size_t got = expandOptionText(value + skip, length - skip, REFERENCE_DIRECTORY,
                                          sizeof(REFERENCE_DIRECTORY) - 1, out, room);
            bool fits = room == expected_length + 1;
            if (fits ? got != expected_length || memcmp(out, expected_text, expected_length) != 0 ||
                           out[expected_length] != 0
                     : got != EXPANSION_TOO_LONG) {
                failHarness("expandOptionText differs from the reference expansion");
            }
            free(out);
            if (room == expected_length) {
                break;
            }
        }
    }
    if (arguments != option_argument_count || variables != option_variable_count) {
        failHarness("the core kept fixed arguments or variables that the block does not hold");
    }
}

// The region as the core will find it, when its trailer and magic are sound.
static void readReference() {
    reference_size = 0;
    options_refused = false;
    reference_attributes = false;
    reference_region = NULL;
    reference_text_count = 0;
    reference_table = NULL;
    reference_table_verdict = TABLE_NONE;
    if (own_size >= IMAGE_SIZE + PAYLOAD_TRAILER_SIZE) {
        uint64_t end = own_size - PAYLOAD_TRAILER_SIZE;
        uint64_t start = payloadStartOf(own_file + end);
        if (start + PAYLOAD_MAGIC_SIZE <= end && memcmp(own_file + start, "ZUQ", PAYLOAD_MAGIC_SIZE) == 0) {
            const unsigned char *region = own_file + start + PAYLOAD_MAGIC_SIZE;
            size_t region_size = (size_t)(end - start - PAYLOAD_MAGIC_SIZE);
            options_refused = referenceRefusesOptions(region, region_size);
            if (!options_refused) {
                decodeReference(region, region_size);
                reference_table_verdict = judgeReferenceTable(region_size);
            }
        }
    }
    reference_complete = parseReference();
    if (reference_complete && reference_table_verdict == TABLE_TAKEN &&
        reference_marker_frame != reference_last_table_frame) {
        reference_table_verdict = TABLE_REFUSED;
    }
    // Frames the reference could not decode whole come after those that
    // matched the table: when the end marker's frame is one of those, the
    // table lists frames after it, which the core refuses.
    if (reference_complete && reference_table_verdict == TABLE_UNKNOWN &&
        reference_marker_frame + 1 < reference_first_table_frame + reference_table_length / 8) {
        reference_table_verdict = TABLE_REFUSED;
    }
    checking = true;
    cursor = 0;
}

// Holds the name the core opens against the reference's next entry.
static void checkNameAgainstReference(size_t units) {
    if (!checking) {
        return;
    }
    size_t bytes = 2 * (units + 1);
    if (reference_size - cursor < bytes + 8) {
        checking = false;
        return;
    }
    for (size_t i = 0; i <= units; i++) {
        if (referenceUnit(cursor + 2 * i) != entry_units[i]) {
            failHarness("an entry name differs from the reference reading");
        }
    }
    cursor += bytes;
    entry_size = referenceSize(cursor);
    cursor += 8;
    entry_delivered = 0;
    if (reference_attributes) {
        if (reference_size - cursor < 14) {
            checking = false;
            return;
        }
        readReferenceAttributes(cursor);
        cursor += 14;
    }
}

static void checkDataAgainstReference(const unsigned char *data, size_t size) {
    if (!checking) {
        return;
    }
    if (size > entry_size - entry_delivered) {
        failHarness("more data than the entry's size");
    }
    size_t comparable = reference_size - cursor < size ? reference_size - cursor : size;
    if (memcmp(data, reference + cursor, comparable) != 0) {
        failHarness("entry data differs from the reference reading");
    }
    cursor += comparable;
    entry_delivered += comparable;
    checking = comparable == size;
}

static void checkCloseAgainstReference() {
    if (checking && entry_delivered != entry_size) {
        failHarness("an entry closed before its size was delivered");
    }
    if (checking && entry_attributes_present != reference_attributes) {
        failHarness("the core and the reference disagree on whether entries carry attributes");
    }
    if (checking && reference_attributes &&
        (!expected_attributes_valid || entry_attributes.seconds != expected_seconds ||
         entry_attributes.nanoseconds != expected_nanoseconds || entry_attributes.mode != expected_mode)) {
        failHarness("an entry's attributes differ from the reference reading");
    }
}

// The Linux half's application of the attributes, held against what the
// file then shows.
static void applyAndCheckAttributes() {
    if (applyEntryAttributes(entry_fd, &entry_attributes) != 0) {
        failHarness("applyEntryAttributes failed on an entry file");
    }
    // The time only within 32-bit seconds: file systems clamp times beyond
    // the range they store (ext4: 1901 to 2446) without an error.
    struct stat applied;
    if (fstat(entry_fd, &applied) != 0) {
        failHarness("cannot stat an entry file");
    }
    bool time_kept = entry_attributes.seconds < INT32_MIN || entry_attributes.seconds > INT32_MAX ||
                     ((int64_t)applied.st_mtim.tv_sec == entry_attributes.seconds &&
                      (uint32_t)applied.st_mtim.tv_nsec == entry_attributes.nanoseconds);
    if ((applied.st_mode & 07777) != entry_attributes.mode || !time_kept) {
        failHarness("an entry file does not show the attributes applied to it");
    }
}

static void checkOutcomeAgainstReference() {
    if ((outcome == FUZZ_OPTIONS_REFUSED) != options_refused) {
        failHarness(options_refused ? "the core took an options block that its rules refuse"
                                    : "the core refused an options block that its rules allow");
    }
    // The core's lists hold something only once it has read a block: the
    // harness empties them before each input.
    if (outcome == FUZZ_EXTRACTED && (reference_region != NULL) != (options_size != 0)) {
        failHarness("the core and the reference disagree on whether the region has an options block");
    }
    if (outcome != FUZZ_OPTIONS_REFUSED && options_size != 0 && reference_region != NULL) {
        checkOptionTexts(reference_region);
    }
    if (outcome == FUZZ_ATTRIBUTES_REFUSED && checking && expected_attributes_valid) {
        failHarness("the core refused attributes that the reference reads as within range");
    }
    if (outcome == FUZZ_FRAMES_REFUSED &&
        (reference_table_verdict == TABLE_NONE || reference_table_verdict == TABLE_TAKEN)) {
        failHarness("the core refused frames that their table, or no table, allows");
    }
    if (outcome == FUZZ_EXTRACTED && reference_table_verdict == TABLE_REFUSED) {
        failHarness("the core extracted a payload whose frames are not what its table says");
    }
    if (outcome == FUZZ_OVER_BUDGET || outcome == FUZZ_NAME_REFUSED || outcome == FUZZ_NOT_CREATED) {
        return;
    }
    if (reference_table_verdict == TABLE_REFUSED) {
        return;
    }
    if (reference_complete && outcome != FUZZ_EXTRACTED) {
        failHarness("the reference reads the whole entry stream, the core did not extract it");
    }
    if (outcome == FUZZ_EXTRACTED && checking && reference_size - cursor >= 2 && referenceUnit(cursor) != 0) {
        failHarness("the core ended the entry stream where the reference has none");
    }
    if (outcome == FUZZ_EXTRACTED && checking && !reference_complete) {
        failHarness("the core took an end marker that does not end its frame");
    }
}

// ---------------------------------------------------------------------------
// Own file: the image and the input, in memory
// ---------------------------------------------------------------------------

void readOwnFile(void *buffer, uint64_t size) {
    uint64_t read_size = 0;
    if (own_position < own_size) {
        uint64_t left = own_size - own_position;
        read_size = size < left ? size : left;
        memcpy(buffer, own_file + own_position, (size_t)read_size);
        own_position += read_size;
    }
    INTERNAL_CHECK(read_size == size);
}

bool readOwnFileAt(void *buffer, size_t size, uint64_t position) {
    if (position > own_size || size > own_size - position) {
        return false;
    }
    memcpy(buffer, own_file + position, size);
    return true;
}

bool ownFilePosition(uint64_t *position) {
    *position = own_position;
    return true;
}

void seekOwnFile(uint64_t position) {
    own_position = position;
}

// ---------------------------------------------------------------------------
// Entry files
// ---------------------------------------------------------------------------

// The units of the name the core hands over, which must be 1 to 1023 with
// their terminator.
static size_t entryNameUnits() {
    size_t units = 0;
    while (units < ENTRY_NAME_CAPACITY && entry_units[units] != 0) {
        units++;
    }
    if (units == 0 || units == ENTRY_NAME_CAPACITY) {
        failHarness("openEntryFile without a name of 1 to 1023 units and its terminator");
    }
    return units;
}

// A path that entryPathOf accepted stays below the directory: relative, and
// no component is "..".
static void checkAcceptedPath(const char *path) {
    if (path[0] == 0 || path[0] == '/') {
        fprintf(stderr, "fuzz: entryPathOf accepted an empty or absolute path: '%s'\n", path);
        abort();
    }
    for (const char *p = path; *p != 0;) {
        const char *end = strchr(p, '/');
        size_t length = end != NULL ? (size_t)(end - p) : strlen(p);
        if (length == 2 && p[0] == '.' && p[1] == '.') {
            fprintf(stderr, "fuzz: entryPathOf accepted a '..' component: '%s'\n", path);
            abort();
        }
        p += length;
        if (*p == '/') {
            p++;
        }
    }
}

// The created file's real path must lie below the unpacking directory.
static void checkCreatedBelow(int fd) {
    char link[64];
    char target[8192];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, target, sizeof(target) - 1);
    if (length < 0) {
        failHarness("readlink of an entry file failed");
    }
    target[length] = 0;
    size_t prefix = strlen(unpack_path);
    if ((size_t)length <= prefix || memcmp(target, unpack_path, prefix) != 0 || target[prefix] != '/') {
        fprintf(stderr, "fuzz: entry file created outside %s: %s\n", unpack_path, target);
        abort();
    }
}

// ---------------------------------------------------------------------------
// The Windows launcher's name rules
// ---------------------------------------------------------------------------

// Whether a name of the last input is one the Windows launcher refuses.
static bool windows_refused;

// The device names of Win32 path parsing, matched against a component's
// part before its first dot, trailing spaces dropped, in any case.
static const char16_t *const REFERENCE_DEVICES[] = {
    u"CON",  u"PRN",  u"AUX",  u"NUL",  u"COM1", u"COM2", u"COM3", u"COM4", u"COM5", u"COM6", u"COM7",
    u"COM8", u"COM9", u"LPT1", u"LPT2", u"LPT3", u"LPT4", u"LPT5", u"LPT6", u"LPT7", u"LPT8", u"LPT9",
    u"COM\u00b9", u"COM\u00b2", u"COM\u00b3", u"LPT\u00b9", u"LPT\u00b2", u"LPT\u00b3"};

static bool referenceDevice(const uint16_t *component, size_t length) {
    size_t base = 0;
    while (base < length && component[base] != '.') {
        base++;
    }
    while (base > 0 && component[base - 1] == ' ') {
        base--;
    }
    for (const char16_t *device : REFERENCE_DEVICES) {
        size_t i = 0;
        for (; i < base && device[i] != 0; i++) {
            uint16_t unit = component[i];
            if ((unit >= 'a' && unit <= 'z' ? unit - 32 : unit) != device[i]) {
                break;
            }
        }
        if (i == base && device[i] == 0) {
            return true;
        }
    }
    return false;
}

static EntryNameProblem referenceComponentProblem(const uint16_t *component, size_t length) {
    if (length == 0 || (length == 1 && component[0] == '.')) {
        return ENTRY_NAME_NOT_PLAIN;
    }
    for (size_t i = 0; i < length; i++) {
        if (component[i] < 0x20 || (component[i] < 0x80 && strchr(":<>\"|?*", (char)component[i]) != NULL)) {
            return ENTRY_NAME_NOT_PLAIN;
        }
    }
    if (component[length - 1] == '.' || component[length - 1] == ' ' || referenceDevice(component, length)) {
        return ENTRY_NAME_CHANGED;
    }
    return ENTRY_NAME_PLAIN;
}

// The Windows rules read plainly: the name cut at every separator; it
// leaves with a separator first or any ".." component, and is otherwise
// held to the first component Windows would not make as it is, except an
// empty one after a final separator.
static EntryNameProblem referenceWindowsProblem(const uint16_t *name, size_t units) {
    bool leaves = name[0] == '\\' || name[0] == '/';
    EntryNameProblem first = ENTRY_NAME_PLAIN;
    size_t start = 0;
    for (size_t i = 0; i <= units; i++) {
        if (i < units && name[i] != '\\' && name[i] != '/') {
            continue;
        }
        size_t length = i - start;
        if (length == 2 && name[start] == '.' && name[start + 1] == '.') {
            leaves = true;
        } else if (first == ENTRY_NAME_PLAIN && !(i == units && length == 0)) {
            first = referenceComponentProblem(name + start, length);
        }
        start = i + 1;
    }
    return leaves ? ENTRY_NAME_LEAVES : first;
}

static void checkWindowsRules(size_t units) {
    EntryNameProblem problem = entryNameProblem(entry_units, ENTRY_NAMES_WINDOWS);
    if (problem != referenceWindowsProblem(entry_units, units)) {
        fprintf(stderr, "fuzz: the Windows name rules say %d, the reference %d\n", (int)problem,
                (int)referenceWindowsProblem(entry_units, units));
        abort();
    }
    // The Windows rules refuse everything the Linux rules do.
    EntryNameProblem linux_problem = entryNameProblem(entry_units, ENTRY_NAMES_LINUX);
    if ((problem == ENTRY_NAME_LEAVES) != (linux_problem == ENTRY_NAME_LEAVES) ||
        (linux_problem != ENTRY_NAME_PLAIN && linux_problem != ENTRY_NAME_LEAVES)) {
        failHarness("the Linux name rules and the Windows ones disagree on a name that leaves");
    }
    windows_refused = windows_refused || problem != ENTRY_NAME_PLAIN;
}

void openEntryFile() {
    if (entry_fd >= 0) {
        failHarness("openEntryFile while an entry is open");
    }
    size_t units = entryNameUnits();
    checkNameAgainstReference(units);
    checkWindowsRules(units);
    static char path[ENTRY_PATH_CAPACITY];
    switch (entryPathOf(entry_units, path, sizeof(path))) {
    case ENTRY_PATH_OK:
        break;
    case ENTRY_PATH_LEAVES:
    case ENTRY_PATH_NOT_TEXT:
        longjmp(run_end, FUZZ_NAME_REFUSED);
    case ENTRY_PATH_TOO_LONG:
        failHarness("entryPathOf found a name within the limit too long for ENTRY_PATH_CAPACITY");
    }
    checkAcceptedPath(path);
    entry_fd = createEntryFile(unpack_fd, path);
    if (entry_fd < 0) {
        // The launcher ends with status 2 here: a name that a file or
        // directory before it already holds otherwise, or a component too
        // long. Never a missing folder: createEntryFile makes every parent,
        // and only a wrong idea of which ones exist already would skip one.
        if (errno == ENOENT) {
            fprintf(stderr, "fuzz: createEntryFile found a parent folder missing: '%s'\n", path);
            abort();
        }
        longjmp(run_end, FUZZ_NOT_CREATED);
    }
    checkCreatedBelow(entry_fd);
}

unsigned char *entryDataBuffer(size_t *capacity) {
    if (entry_fd < 0) {
        failHarness("entryDataBuffer without an open entry");
    }
    data_lent = true;
    *capacity = data_capacity;
    return data_buffer;
}

static void writeDelivered(const unsigned char *data, size_t size) {
    checkDataAgainstReference(data, size);
    delivered += size;
    if (delivered > DELIVERY_BUDGET) {
        longjmp(run_end, FUZZ_OVER_BUDGET);
    }
    for (size_t done = 0; done < size;) {
        ssize_t n = write(entry_fd, data + done, size - done);
        if (n <= 0) {
            failHarness("cannot write an entry file");
        }
        done += (size_t)n;
    }
}

void writeEntryData(const unsigned char *data, size_t size) {
    if (entry_fd < 0 || !data_lent || data != data_buffer || size == 0 || size > data_capacity) {
        failHarness("writeEntryData out of contract");
    }
    data_lent = false;
    writeDelivered(data, size);
}

void writeEntryDataInPlace(const unsigned char *data, size_t size) {
    if (entry_fd < 0 || data_lent || size == 0 || size > IN_PLACE_LIMIT) {
        failHarness("writeEntryDataInPlace out of contract");
    }
    writeDelivered(data, size);
}

void settleEntryData() {}

void closeEntryFile() {
    if (entry_fd < 0) {
        failHarness("closeEntryFile without an open entry");
    }
    checkCloseAgainstReference();
    if (entry_attributes_present) {
        applyAndCheckAttributes();
    }
    close(entry_fd);
    entry_fd = -1;
}

// ---------------------------------------------------------------------------
// The throw-away directory
// ---------------------------------------------------------------------------

// A listing of the directory fd from its first entry. Through a descriptor
// of its own: a dup() would share fd's position, which the last listing left
// at the end.
static DIR *listDirectory(int fd) {
    int own = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *listing = own >= 0 ? fdopendir(own) : NULL;
    if (listing == NULL) {
        failHarness("cannot list a directory of the sandbox");
    }
    return listing;
}

// Removes everything below the directory fd, following no link.
static void emptyDirectory(int fd) {
    DIR *listing = listDirectory(fd);
    while (struct dirent *item = readdir(listing)) {
        const char *name = item->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
            continue;
        }
        if (unlinkat(fd, name, 0) == 0) {
            continue;
        }
        int child = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
            failHarness("cannot remove an unpacked file");
        }
        emptyDirectory(child);
        close(child);
        if (unlinkat(fd, name, AT_REMOVEDIR) != 0) {
            failHarness("cannot remove an unpacked directory");
        }
    }
    closedir(listing);
}

// The sandbox holds the unpacking directory and nothing else, and that is
// still the directory the run started with.
static void checkNothingEscaped() {
    DIR *listing = listDirectory(sandbox_fd);
    while (struct dirent *item = readdir(listing)) {
        const char *name = item->d_name;
        if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && strcmp(name, UNPACK_NAME) != 0) {
            fprintf(stderr, "fuzz: created outside the unpacking directory: %s/%s\n", sandbox_path, name);
            abort();
        }
    }
    closedir(listing);
    struct stat now, opened;
    if (fstatat(sandbox_fd, UNPACK_NAME, &now, AT_SYMLINK_NOFOLLOW) != 0 || fstat(unpack_fd, &opened) != 0 ||
        now.st_dev != opened.st_dev || now.st_ino != opened.st_ino) {
        failHarness("the unpacking directory was replaced");
    }
}

// The next input starts from an empty directory.
static void checkEmptied() {
    DIR *listing = listDirectory(unpack_fd);
    while (struct dirent *item = readdir(listing)) {
        if (strcmp(item->d_name, ".") != 0 && strcmp(item->d_name, "..") != 0) {
            failHarness("the unpacking directory is not empty after emptying it");
        }
    }
    closedir(listing);
}

static void removeSandbox() {
    if (unpack_fd >= 0) {
        emptyDirectory(unpack_fd);
        close(unpack_fd);
        unlinkat(sandbox_fd, UNPACK_NAME, AT_REMOVEDIR);
        close(sandbox_fd);
        rmdir(sandbox_path);
    }
}

static void makeSandbox() {
    const char *temp = getenv("TMPDIR");
    snprintf(sandbox_path, sizeof(sandbox_path), "%s/onefile-fuzz-XXXXXX", temp && temp[0] ? temp : "/tmp");
    if (mkdtemp(sandbox_path) == NULL) {
        failHarness("cannot create the sandbox directory");
    }
    // The real path, as /proc/self/fd shows the files below it.
    char *real = realpath(sandbox_path, NULL);
    if (real == NULL) {
        failHarness("cannot resolve the sandbox directory");
    }
    snprintf(sandbox_path, sizeof(sandbox_path), "%s", real);
    free(real);
    snprintf(unpack_path, sizeof(unpack_path), "%s/" UNPACK_NAME, sandbox_path);
    sandbox_fd = open(sandbox_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (sandbox_fd < 0 || mkdirat(sandbox_fd, UNPACK_NAME, 0700) != 0) {
        failHarness("cannot create the unpacking directory");
    }
    unpack_fd = openat(sandbox_fd, UNPACK_NAME, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (unpack_fd < 0) {
        failHarness("cannot open the unpacking directory");
    }
    atexit(removeSandbox);
    reference_dctx = ZSTD_createDCtx();
    reference = (unsigned char *)malloc(REFERENCE_CAPACITY);
    if (reference_dctx == NULL || reference == NULL) {
        failHarness("no memory for the reference reading");
    }
}

// ---------------------------------------------------------------------------
// One input
// ---------------------------------------------------------------------------

// The chunk size the core is offered varies with the input, from 1 byte up,
// so that entries end at every position relative to a chunk. Allocated to
// the exact size: a write past it is a sanitizer report.
static size_t capacityFor(size_t size) {
    return 1 + (size_t)(((uint64_t)size * 2654435761u >> 7) % 9000);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (unpack_fd < 0) {
        makeSandbox();
    }
    own_size = IMAGE_SIZE + (uint64_t)size;
    own_file = (unsigned char *)malloc((size_t)own_size);
    memcpy(own_file, IMAGE, IMAGE_SIZE);
    if (size != 0) {
        memcpy(own_file + IMAGE_SIZE, data, size);
    }
    own_position = 0;
    data_capacity = capacityFor(size);
    data_buffer = (unsigned char *)malloc(data_capacity);
    data_lent = false;
    delivered = 0;
    windows_refused = false;
    readReference();
    options_size = 0;
    option_argument_count = 0;
    option_variable_count = 0;

    // volatile: read after the long jump back.
    volatile int end = setjmp(run_end);
    if (end == 0) {
        unpackPayload(own_size);
        if (entry_fd >= 0) {
            failHarness("unpackPayload returned with an entry open");
        }
        outcome = FUZZ_EXTRACTED;
    } else {
        outcome = (FuzzOutcome)end;
    }
    // A run that a failure left may have frames still decoding ahead, which
    // read the input: they end before it is freed.
    stopFrameThreads();

    if (entry_fd >= 0) {
        close(entry_fd);
        entry_fd = -1;
    }
    free(data_buffer);
    checkOutcomeAgainstReference();
    free(own_file);
    checkNothingEscaped();
    emptyDirectory(unpack_fd);
    checkEmptied();
    forgetMadeFolders();
    return 0;
}

FuzzOutcome lastFuzzOutcome() {
    return outcome;
}

bool lastWindowsNameRefused() {
    return windows_refused;
}
