// The payload's format rules, the streaming reader and the entry stream:
// everything between the own file's bytes and the platform half's files.

#define INTERNAL_CHECK_FILE coreCheckFile("core/PayloadReader")

#include "PayloadReader.h"

#include "InternalCheck.h"
#include "LittleEndian.h"
#include "CacheRules.h"
#include "FrameThreads.h"
#include "PlatformHalf.h"

#include <stdlib.h>
#include <string.h>

#include <zstd_errors.h>

uint64_t stream_end;
ZSTD_inBuffer input;
ZSTD_outBuffer output;
ZSTD_DCtx *dctx;
uint16_t entry_units[ENTRY_NAME_CAPACITY];

// Whether the last decoder call ended a frame and handed out all of it: its
// last block decoded and, when the frame has one, its checksum verified.
static bool frame_ended;

// With a frame table: the frame the decoder is in, and its compressed and
// decoded bytes so far, which its entry must reach exactly when it ends.
static size_t frame_index;
static uint64_t frame_consumed;
static uint64_t frame_decoded;
// Set when the options have decided the decoder's window limit, which it
// takes before its first call on the stream (a start that reads the options
// before it allocates the decoder).
static bool window_limit_due;
// The decoder's own output window, which output shows again after the
// frames decoded ahead (whose buffers it shows meanwhile).
static void *decoder_window;
// Whether the frames are decoded ahead on the frame threads, once the
// stream's first decode has decided it.
static bool frames_ahead;
static bool frames_ahead_decided;
// The stream region's first byte, where the reader's first portion begins.
static uint64_t region_start;


const char *payloadFaultWords(PayloadFault fault) {
    switch (fault) {
    case PAYLOAD_BAD_TRAILER:
        return "its trailer names no place inside the file";
    case PAYLOAD_BAD_MAGIC:
        return "no payload begins where its trailer points";
    case PAYLOAD_CUT_SHORT:
        return "the compressed data ends too early";
    case PAYLOAD_TRAILING_CONTENT:
        return "data follows the end of its list of files";
    case PAYLOAD_NAME_TOO_LONG:
        return "a file's name is longer than the format allows";
    case PAYLOAD_BAD_OPTIONS:
        return "its options block breaks the format's rules";
    case PAYLOAD_BAD_ATTRIBUTES:
        return "a file's time or mode is out of the format's range";
    case PAYLOAD_BAD_FRAMES:
        return "its frames are not what its table of frames says";
    case PAYLOAD_UNKNOWN_OPTION:
    case PAYLOAD_NO_PROGRAM:
    case PAYLOAD_DECODER_ERROR:
    case PAYLOAD_NO_MEMORY:
        break;
    }
    return NULL;
}

// ---------------------------------------------------------------------------
// Trailer and magic
// ---------------------------------------------------------------------------

uint32_t payloadStartOf(const unsigned char trailer[PAYLOAD_TRAILER_SIZE]) {
    return loadLittle32(trailer);
}

// The checks name the bytes themselves: their conditions are the texts that
// an internal-check report shows.
static_assert(PAYLOAD_MAGIC[0] == 'Z' && PAYLOAD_MAGIC[1] == 'U' && PAYLOAD_MAGIC[2] == 'Q' &&
                  sizeof PAYLOAD_MAGIC == PAYLOAD_MAGIC_SIZE + 1,
              "the magic checks below spell PAYLOAD_MAGIC");

void checkPayloadMagic(const char header[PAYLOAD_MAGIC_SIZE]) {
    PAYLOAD_CHECK(header[0] == 'Z', PAYLOAD_BAD_MAGIC, 0);
    PAYLOAD_CHECK(header[1] == 'U', PAYLOAD_BAD_MAGIC, 0);
    PAYLOAD_CHECK(header[2] == 'Q', PAYLOAD_BAD_MAGIC, 0);
}

void locatePayloadAtTrailer() {
    unsigned char trailer[PAYLOAD_TRAILER_SIZE];
    readOwnFile(trailer, sizeof(trailer));
    uint32_t payload_start = payloadStartOf(trailer);
    PAYLOAD_CHECK(payload_start < PAYLOAD_START_LIMIT, PAYLOAD_BAD_TRAILER, 0);
    seekOwnFile(payload_start);

    char header[PAYLOAD_MAGIC_SIZE];
    readOwnFile(header, sizeof(header));
    checkPayloadMagic(header);
}

// ---------------------------------------------------------------------------
// Streaming payload reader
// ---------------------------------------------------------------------------

void initInputWindow() {
    input.src = malloc(ZSTD_DStreamInSize());
    PAYLOAD_CHECK(input.src, PAYLOAD_NO_MEMORY, 0);
}

void initDecoder() {
    if (input.src == NULL) {
        initInputWindow();
    }
    decoder_window = malloc(ZSTD_DStreamOutSize());
    output.dst = decoder_window;
    PAYLOAD_CHECK(output.dst, PAYLOAD_NO_MEMORY, 0);
    dctx = ZSTD_createDCtx();
    PAYLOAD_CHECK(dctx != NULL, PAYLOAD_NO_MEMORY, 0);
}

void restartDecoder() {
    // Only fails for a null context, which initDecoder has ruled out.
    ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
    input.size = input.pos = 0;
    output.dst = decoder_window;
    output.size = output.pos = 0;
    frame_ended = false;
}

uint32_t frameCompressedSize(size_t index) {
    return loadLittle32(frame_table + index * FRAME_TABLE_ENTRY_SIZE);
}

uint32_t frameContentSize(size_t index) {
    return loadLittle32(frame_table + index * FRAME_TABLE_ENTRY_SIZE + 4);
}

// Holds the decoder's progress to the frame table: no frame beyond its
// sizes, each ending exactly at them, none beyond the table's last.
static void checkFrameProgress(size_t consumed, size_t decoded, bool ended) {
    if (frame_table_count == 0) {
        return;
    }
    frame_consumed += consumed;
    frame_decoded += decoded;
    PAYLOAD_CHECK(frame_index < frame_table_count, PAYLOAD_BAD_FRAMES, 0);
    PAYLOAD_CHECK(frame_consumed <= frameCompressedSize(frame_index), PAYLOAD_BAD_FRAMES, 0);
    PAYLOAD_CHECK(frame_decoded <= frameContentSize(frame_index), PAYLOAD_BAD_FRAMES, 0);
    if (ended) {
        PAYLOAD_CHECK(frame_consumed == frameCompressedSize(frame_index), PAYLOAD_BAD_FRAMES, 0);
        PAYLOAD_CHECK(frame_decoded == frameContentSize(frame_index), PAYLOAD_BAD_FRAMES, 0);
        frame_index++;
        frame_consumed = 0;
        frame_decoded = 0;
    }
}

// Reads the next portion of the stream region into the consumed input
// window: ZSTD_DStreamInSize() bytes, fewer only before stream_end.
static void refillInput() {
    INTERNAL_CHECK(input.size == input.pos);
    uint64_t position = 0;
    uint64_t left = (ownFilePosition(&position) && position < stream_end) ? stream_end - position : 0;
    PAYLOAD_CHECK(left != 0, PAYLOAD_CUT_SHORT, 0);
    size_t n = left < ZSTD_DStreamInSize() ? (size_t)left : ZSTD_DStreamInSize();
    readOwnFile((void *)input.src, n);
    input.size = n;
    input.pos = 0;
}

// The next frame decoded ahead, whole: shown through output, its end that
// of a frame. One the threads could not decode is decoded here from its
// first byte, as are all after it.
static void takeFrameAhead() {
    // The buffer of the frame handed on last goes back to the threads.
    settleEntryData();
    const unsigned char *content = NULL;
    size_t size = 0;
    size_t frame = 0;
    uint64_t position = 0;
    if (takeDecodedFrame(&content, &size, &frame, &position)) {
        output.dst = (void *)content;
        output.size = size;
        output.pos = 0;
        frame_index = frame + 1;
        frame_ended = true;
        return;
    }
    // From the same portion of the region as a reader without threads, so
    // that a damaged frame hands out the same bytes before it is refused.
    uint64_t portion = ZSTD_DStreamInSize();
    uint64_t portion_start = region_start + (position - region_start) / portion * portion;
    frames_ahead = false;
    seekOwnFile(portion_start);
    restartDecoder();
    refillInput();
    input.pos = (size_t)(position - portion_start);
    frame_index = frame;
    frame_consumed = 0;
    frame_decoded = 0;
}

// One step towards more decoded bytes, once the output window has been
// delivered: a decoder call when there is input left or the last call filled
// the output window (the decoder may still hold decoded bytes), else a
// refill of the input window from the own file. *window_filled is the
// request's own flag.
static void advanceDecoder(bool *window_filled) {
    if (!frames_ahead_decided) {
        frames_ahead_decided = true;
        frames_ahead = startFrameThreads();
    }
    if (frames_ahead) {
        takeFrameAhead();
        return;
    }
    if (input.pos < input.size || *window_filled) {
        if (window_limit_due) {
            // The context is between streams: the call only fails for a
            // value out of the library's bounds.
            ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax,
                                   frame_table_count != 0 ? FRAME_WINDOW_LOG_LIMIT : PAYLOAD_WINDOW_LOG_LIMIT);
            window_limit_due = false;
        }
        output.size = ZSTD_DStreamOutSize();
        output.pos = 0;
        size_t consumed_from = input.pos;
        size_t ret = ZSTD_decompressStream(dctx, &output, &input);
        *window_filled = output.pos == output.size;
        PAYLOAD_CHECK(!ZSTD_isError(ret), ZSTD_getErrorCode(ret) == ZSTD_error_memory_allocation
                                              ? PAYLOAD_NO_MEMORY
                                              : PAYLOAD_DECODER_ERROR,
                      ret);
        frame_ended = ret == 0;
        checkFrameProgress(input.pos - consumed_from, output.pos, frame_ended);
        output.size = output.pos;
        output.pos = 0;
        return;
    }

    refillInput();
}

void takePayloadBytes(void *destination, uint64_t count) {
    unsigned char *target = (unsigned char *)destination;
    // Whether the last decoder call filled the output window: it may then
    // still hold decoded bytes, which must come out before the next refill.
    bool window_filled = false;

    for (;;) {
        size_t pending = output.size - output.pos;
        if (pending != 0) {
            size_t k = pending < count ? pending : (size_t)count;
            memcpy(target, (const unsigned char *)output.dst + output.pos, k);
            output.pos += k;
            target += k;
            count -= k;
            if (count == 0) {
                return;
            }
            continue;
        }
        advanceDecoder(&window_filled);
    }
}

// Up to count bytes of the entry stream where a frame decoded ahead holds
// them, at most IN_PLACE_LIMIT: *bytes, and the count returned. 0 when the
// frames are decoded on this thread, whose window the next decode reuses:
// the caller then copies them with takePayloadBytes.
static size_t payloadBytesInPlace(const unsigned char **bytes, uint64_t count) {
    bool window_filled = false;
    while (frames_ahead && output.pos == output.size) {
        advanceDecoder(&window_filled);
    }
    if (!frames_ahead) {
        return 0;
    }
    size_t n = output.size - output.pos;
    n = n < count ? n : (size_t)count;
    n = n < IN_PLACE_LIMIT ? n : IN_PLACE_LIMIT;
    *bytes = (const unsigned char *)output.dst + output.pos;
    output.pos += n;
    return n;
}

// The end marker counts only where its frame ends: after it the decoder must
// report the frame complete, with its checksum verified when it has one, and
// hand out nothing more. Zero bytes where a name begins read as an end
// marker, so a damaged frame would otherwise stop early and pass for whole,
// its checksum never reached. Filler after the frame is never decoded.
static void endEntryStream() {
    bool window_filled = false;
    for (;;) {
        PAYLOAD_CHECK(output.pos == output.size, PAYLOAD_TRAILING_CONTENT, 0);
        if (frame_ended) {
            // The end marker ends the last frame, not one the table has
            // more after.
            PAYLOAD_CHECK(frame_index == frame_table_count, PAYLOAD_BAD_FRAMES, 0);
            if (frames_ahead) {
                settleEntryData();
                stopFrameThreads();
            }
            return;
        }
        advanceDecoder(&window_filled);
    }
}

// ---------------------------------------------------------------------------
// Options block
// ---------------------------------------------------------------------------

unsigned char options_content[OPTIONS_BLOCK_LIMIT];
size_t options_size;
const unsigned char *format_record;
size_t format_record_length;
const char *cache_key;

OptionText option_arguments[ARGUMENTS_LIMIT];
size_t option_argument_count;
OptionText option_variables[VARIABLES_LIMIT];
size_t option_variable_count;

static const char DIRECTORY_PLACEHOLDER[] = "{dir}";
#define DIRECTORY_PLACEHOLDER_SIZE (sizeof(DIRECTORY_PLACEHOLDER) - 1)

// The length of the brace sequence at text[i]: "{dir}", "{{" or "}}";
// 0 for any other brace.
static size_t braceSequenceAt(const unsigned char *text, size_t length, size_t i) {
    size_t left = length - i;
    if (left >= 2 && text[i + 1] == text[i]) {
        return 2;
    }
    if (text[i] == '{' && left >= DIRECTORY_PLACEHOLDER_SIZE &&
        memcmp(text + i, DIRECTORY_PLACEHOLDER, DIRECTORY_PLACEHOLDER_SIZE) == 0) {
        return DIRECTORY_PLACEHOLDER_SIZE;
    }
    return 0;
}

// Whether text is well-formed UTF-8 without a zero byte (no overlong form,
// no surrogate, nothing above U+10FFFF) and every brace from template_from
// on belongs to "{dir}", "{{" or "}}", read left to right. Both halves then
// pass the same text on, the one as bytes and the other converted to
// UTF-16, which an ill-formed sequence would not survive alike; a zero byte
// would cut it short on both.
static bool isOptionText(const unsigned char *text, size_t length, size_t template_from) {
    for (size_t i = 0; i < length;) {
        unsigned char lead = text[i];
        if (lead == 0) {
            return false;
        }
        if ((lead == '{' || lead == '}') && i >= template_from) {
            size_t sequence = braceSequenceAt(text, length, i);
            if (sequence == 0) {
                return false;
            }
            i += sequence;
            continue;
        }
        if (lead < 0x80) {
            i++;
            continue;
        }
        // Continuation bytes after the lead, the smallest code point of that
        // form, and the lead's own bits.
        size_t more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
        uint32_t minimum = more == 3 ? 0x10000 : more == 2 ? 0x800 : 0x80;
        uint32_t code = lead & (0x3F >> more);
        if (lead < 0xC0 || lead > 0xF4 || more > length - i - 1) {
            return false;
        }
        for (size_t k = 1; k <= more; k++) {
            if ((text[i + k] & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (text[i + k] & 0x3F);
        }
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += 1 + more;
    }
    return true;
}

size_t expandOptionText(const unsigned char *text, size_t length, const char *directory, size_t directory_length,
                        char *out, size_t capacity) {
    if (capacity == 0) {
        return EXPANSION_TOO_LONG;
    }
    size_t at = 0;
    for (size_t i = 0; i < length;) {
        const char *piece = (const char *)text + i;
        size_t piece_length = 1;
        size_t sequence = (text[i] == '{' || text[i] == '}') ? braceSequenceAt(text, length, i) : 1;
        if (sequence == DIRECTORY_PLACEHOLDER_SIZE) {
            piece = directory;
            piece_length = directory_length;
        }
        i += sequence != 0 ? sequence : 1;
        // at < capacity holds throughout: room for the piece and the zero
        // byte after it.
        if (piece_length >= capacity - at) {
            out[at] = 0;
            return EXPANSION_TOO_LONG;
        }
        memcpy(out + at, piece, piece_length);
        at += piece_length;
    }
    out[at] = 0;
    return at;
}

// The length of a variable record's NAME, the bytes before its first '=';
// 0 when the record breaks a rule of its own: its size, its NAME's, or its
// text's.
static size_t variableNameLength(const unsigned char *value, size_t length) {
    const unsigned char *equals = length != 0 ? (const unsigned char *)memchr(value, '=', length) : NULL;
    size_t name_length = equals != NULL ? (size_t)(equals - value) : 0;
    if (length > VARIABLE_RECORD_LIMIT || name_length > VARIABLE_NAME_LIMIT ||
        !isOptionText(value, length, name_length + 1)) {
        return 0;
    }
    return name_length;
}

// Each list has a slot for every record the block may hold.
static_assert(ARGUMENTS_LIMIT >= OPTIONS_RECORD_LIMIT && VARIABLES_LIMIT >= OPTIONS_RECORD_LIMIT,
              "a list of option texts shorter than the record limit");

static void keepOptionText(OptionText *list, size_t *count, const unsigned char *text, size_t length,
                           size_t name_length, unsigned list_mode) {
    OptionText *kept = &list[(*count)++];
    kept->text = text;
    kept->length = length;
    kept->name_length = name_length;
    kept->list_mode = list_mode;
}

const unsigned char *option_links;
size_t option_links_size;
bool entry_attributes_present;
EntryAttributes entry_attributes;

// Checks one record of a known kind and takes what it says.
static bool takeOptionRecord(uint16_t kind, const unsigned char *value, size_t length) {
    switch (kind) {
    case OPTION_FORMAT_RECORD:
        PAYLOAD_CHECK(length >= 1 && length <= FORMAT_RECORD_LIMIT, PAYLOAD_BAD_OPTIONS, 0);
        format_record = value;
        format_record_length = length;
        return true;
    case OPTION_ARGUMENT:
        PAYLOAD_CHECK(length <= ARGUMENT_LIMIT && isOptionText(value, length, 0), PAYLOAD_BAD_OPTIONS, 0);
        keepOptionText(option_arguments, &option_argument_count, value, length, 0, VARIABLE_REPLACES);
        return true;
    case OPTION_VARIABLE:
    case OPTION_LIST_VARIABLE: {
        // A list variable: its mode byte, then a variable's text.
        unsigned list_mode = VARIABLE_REPLACES;
        if (kind == OPTION_LIST_VARIABLE) {
            list_mode = length >= 1 ? value[0] : VARIABLE_REPLACES;
            PAYLOAD_CHECK(list_mode == LIST_VARIABLE_PREPEND || list_mode == LIST_VARIABLE_APPEND,
                          PAYLOAD_BAD_OPTIONS, 0);
            value++;
            length--;
        }
        size_t name_length = variableNameLength(value, length);
        PAYLOAD_CHECK(name_length != 0, PAYLOAD_BAD_OPTIONS, 0);
        keepOptionText(option_variables, &option_variable_count, value, length, name_length, list_mode);
        return true;
    }
    case OPTION_CACHE_KEY:
        PAYLOAD_CHECK(isCacheKey(value, length), PAYLOAD_BAD_OPTIONS, 0);
        cache_key = (const char *)value;
        return true;
    case OPTION_LINKS:
        if (!checkLinksRecord(value, length)) {
            return false;
        }
        // One record holds every link.
        PAYLOAD_CHECK(option_links == NULL, PAYLOAD_BAD_OPTIONS, 0);
        option_links = value;
        option_links_size = length;
        return true;
    case OPTION_ENTRY_ATTRIBUTES:
        PAYLOAD_CHECK(length == 0 && !entry_attributes_present, PAYLOAD_BAD_OPTIONS, 0);
        entry_attributes_present = true;
        return true;
    case OPTION_FRAME_TABLE:
        PAYLOAD_CHECK(frame_table == NULL && length != 0 && length % FRAME_TABLE_ENTRY_SIZE == 0, PAYLOAD_BAD_OPTIONS,
                      0);
        frame_table = value;
        frame_table_count = length / FRAME_TABLE_ENTRY_SIZE;
        return true;
    default:
        return false;
    }
}

const unsigned char *frame_table;
size_t frame_table_count;
uint64_t frames_start;

// The table's frames, checked against the stream region before anything is
// decoded: each of a size a frame can have, the content within
// FRAME_CONTENT_LIMIT, together from frames_start to less than a trailer
// before stream_end (the filler). A count of them cannot overflow: at most
// OPTION_VALUE_LIMIT / FRAME_TABLE_ENTRY_SIZE sizes below 2^32.
static void checkFrameTable() {
    uint64_t end = frames_start;
    for (size_t i = 0; i < frame_table_count; i++) {
        uint32_t compressed = frameCompressedSize(i);
        uint32_t content = frameContentSize(i);
        PAYLOAD_CHECK(compressed != 0 && content != 0 && content <= FRAME_CONTENT_LIMIT, PAYLOAD_BAD_FRAMES, 0);
        end += compressed;
    }
    PAYLOAD_CHECK(end <= stream_end && stream_end - end < PAYLOAD_TRAILER_SIZE, PAYLOAD_BAD_FRAMES, 0);
}

void readPayloadOptions() {
    // Threads that a failure of the last stream left running.
    stopFrameThreads();
    frames_ahead = false;
    frames_ahead_decided = false;
    options_size = 0;
    frame_table = NULL;
    frame_table_count = 0;
    frame_index = 0;
    frame_consumed = 0;
    frame_decoded = 0;
    window_limit_due = true;
    format_record = NULL;
    format_record_length = 0;
    option_argument_count = 0;
    option_variable_count = 0;
    cache_key = NULL;
    option_links = NULL;
    option_links_size = 0;
    entry_attributes_present = false;
    // The first portion of the stream region: the reader's first refill,
    // made here. The block fits any full window, and a shorter region must
    // hold all of it.
    region_start = 0;
    if (!ownFilePosition(&region_start)) {
        region_start = stream_end;
    }
    frames_start = region_start;
    refillInput();
    const unsigned char *window = (const unsigned char *)input.src;
    if (input.size < OPTIONS_HEADER_SIZE || loadLittle32(window) != OPTIONS_FRAME_MAGIC) {
        return;
    }
    uint32_t size = loadLittle32(window + 4);
    PAYLOAD_CHECK(size >= OPTIONS_SIGNATURE_SIZE && size <= OPTIONS_BLOCK_LIMIT, PAYLOAD_BAD_OPTIONS, 0);
    PAYLOAD_CHECK(size <= input.size - OPTIONS_HEADER_SIZE, PAYLOAD_BAD_OPTIONS, 0);
    memcpy(options_content, window + OPTIONS_HEADER_SIZE, size);
    options_size = size;
    PAYLOAD_CHECK(memcmp(options_content, OPTIONS_SIGNATURE, OPTIONS_SIGNATURE_SIZE) == 0, PAYLOAD_BAD_OPTIONS, 0);

    size_t at = OPTIONS_SIGNATURE_SIZE;
    for (unsigned records = 0; at < size; records++) {
        PAYLOAD_CHECK(records < OPTIONS_RECORD_LIMIT, PAYLOAD_BAD_OPTIONS, 0);
        PAYLOAD_CHECK(size - at >= OPTIONS_RECORD_HEADER_SIZE, PAYLOAD_BAD_OPTIONS, 0);
        uint16_t kind = loadLittle16(options_content + at);
        size_t length = loadLittle16(options_content + at + 2);
        at += OPTIONS_RECORD_HEADER_SIZE;
        PAYLOAD_CHECK(length <= size - at, PAYLOAD_BAD_OPTIONS, 0);
        if (!takeOptionRecord(kind, options_content + at, length)) {
            // Unknown: skipped only when its kind says a reader may.
            PAYLOAD_CHECK((kind & OPTION_ANCILLARY) != 0, PAYLOAD_UNKNOWN_OPTION, kind);
        }
        at += length;
    }
    // The decoder goes on after the block; it would skip the skippable
    // frame by itself, but it never needs to see it.
    input.pos = OPTIONS_HEADER_SIZE + size;
    frames_start = region_start + input.pos;
    if (frame_table != NULL) {
        checkFrameTable();
    }
}

// ---------------------------------------------------------------------------
// Entry stream
// ---------------------------------------------------------------------------

static void readEntryName() {
    for (size_t i = 0;; i++) {
        unsigned char unit[2];
        takePayloadBytes(unit, sizeof(unit));
        uint16_t c = loadLittle16(unit);
        PAYLOAD_CHECK(i != ENTRY_NAME_CAPACITY - 1 || c == 0, PAYLOAD_NAME_TOO_LONG, 0);
        entry_units[i] = c;
        if (c == 0) {
            return;
        }
    }
}

// An entry's attributes, checked: each field within the format's range.
static void readEntryAttributes() {
    unsigned char field[ENTRY_ATTRIBUTES_SIZE];
    takePayloadBytes(field, sizeof(field));
    int64_t seconds = (int64_t)loadLittle64(field);
    uint32_t nanoseconds = loadLittle32(field + 8);
    uint16_t mode = loadLittle16(field + 12);
    PAYLOAD_CHECK(seconds >= ENTRY_TIME_EARLIEST && seconds <= ENTRY_TIME_LATEST, PAYLOAD_BAD_ATTRIBUTES, 0);
    PAYLOAD_CHECK(nanoseconds < ENTRY_NANOSECONDS_LIMIT, PAYLOAD_BAD_ATTRIBUTES, 0);
    PAYLOAD_CHECK((mode & ~ENTRY_MODE_BITS) == 0, PAYLOAD_BAD_ATTRIBUTES, 0);
    entry_attributes.seconds = seconds;
    entry_attributes.nanoseconds = nanoseconds;
    entry_attributes.mode = mode;
}

bool entry_is_program;
static bool program_seen;

void extractEntries() {
    program_seen = false;
    for (;;) {
        readEntryName();
        if (entry_units[0] == 0) {
            endEntryStream();
            return;
        }
        // The first entry is the program.
        entry_is_program = !program_seen;
        program_seen = true;
        // The file exists before its size is read: a stream cut short after
        // a name leaves that file behind, empty.
        openEntryFile();

        unsigned char size_field[ENTRY_SIZE_FIELD_SIZE];
        takePayloadBytes(size_field, sizeof(size_field));
        uint64_t size_left = loadLittle64(size_field);
        if (entry_attributes_present) {
            readEntryAttributes();
        }

        while (size_left != 0) {
            const unsigned char *in_place = NULL;
            size_t taken = payloadBytesInPlace(&in_place, size_left);
            if (taken != 0) {
                writeEntryDataInPlace(in_place, taken);
                size_left -= taken;
                continue;
            }
            size_t capacity = 0;
            unsigned char *chunk = entryDataBuffer(&capacity);
            size_t n = size_left < capacity ? (size_t)size_left : capacity;
            takePayloadBytes(chunk, n);
            writeEntryData(chunk, n);
            size_left -= n;
        }

        closeEntryFile();
    }
}

void requireProgram() {
    PAYLOAD_CHECK(program_seen, PAYLOAD_NO_PROGRAM, 0);
}
