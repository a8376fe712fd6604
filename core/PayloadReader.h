// The payload path that no platform changes: the trailer and magic rules,
// the streaming reader over the own file's stream region, and the entry
// stream's parsing and limits. Each launcher is a platform half around it
// that supplies the operations of PlatformHalf.h. The format itself is
// in PayloadFormat.h.
//
// All state is process-wide, in fixed-size zero-filled storage; the only
// allocations are the decoder's two windows and its context, made once.
#ifndef ONEFILE_CORE_PAYLOAD_READER_H
#define ONEFILE_CORE_PAYLOAD_READER_H

#include <stddef.h>
#include <stdint.h>

#include <zstd.h>

#include "PlatformHalf.h"
#include "PayloadFormat.h"
// Whether the payload's entries carry attributes, from readPayloadOptions;
// and the current entry's, checked, from before its first writeEntryData
// to its closeEntryFile.
extern bool entry_attributes_present;
extern EntryAttributes entry_attributes;

// What every packed program is told the unpacked folder's full path by.
#define DIRECTORY_VARIABLE "ZALTEN_ONEFILE_DIRECTORY"

// The launcher's options level, for the packer to find in the image: it
// writes no option that needs a higher one. Nothing refers to it, so on ELF
// it is marked to survive the linker's --gc-sections. Defined by the halves
// that are launchers, with KEPT_IN_IMAGE.
#if defined(__ELF__)
#define KEPT_IN_IMAGE __attribute__((used, retain))
#else
#define KEPT_IN_IMAGE __attribute__((used))
#endif
extern const char options_level_text[];

// Where the stream region ends: the payload trailer's position.
extern uint64_t stream_end;
extern ZSTD_inBuffer input;
extern ZSTD_outBuffer output;
extern ZSTD_DCtx *dctx;
// The current entry's name as the stream holds it: UTF-16 units, ended by a
// zero unit, never validated.
extern uint16_t entry_units[ENTRY_NAME_CAPACITY];

// The payload start that a trailer names: its low 32 bits. The high 32 bits
// play no part.
uint32_t payloadStartOf(const unsigned char trailer[PAYLOAD_TRAILER_SIZE]);

// Checks the three magic bytes, one check each.
void checkPayloadMagic(const char header[PAYLOAD_MAGIC_SIZE]);

// The payload's location once the half has put the own file at the trailer
// and set stream_end to that position (the last 8 bytes before the file's
// end or its certificate table): reads the trailer, checks the start
// against PAYLOAD_START_LIMIT, moves there through seekOwnFile and checks
// the magic, leaving the own file at the stream region's first byte.
void locatePayloadAtTrailer();

// The options block's content as the payload holds it (options_size 0:
// none), and what its known records say.
extern unsigned char options_content[OPTIONS_BLOCK_LIMIT];
extern size_t options_size;
extern const unsigned char *format_record;
extern size_t format_record_length;
// The cache key's CACHE_KEY_SIZE digits, or NULL: the payload is unpacked
// afresh at every start.
extern const char *cache_key;

// An argument or a variable record as the block holds it (checked, not
// expanded): text[0..length), and for a variable the length of its NAME,
// which the '=' follows, and how it is set: VARIABLE_REPLACES for a
// variable record, the mode byte (LIST_VARIABLE_PREPEND or
// LIST_VARIABLE_APPEND) for a list variable, whose text follows that byte.
// Variables and list variables share one list, in the block's order.
struct OptionText {
    const unsigned char *text;
    size_t length;
    size_t name_length;
    unsigned list_mode;
};
extern OptionText option_arguments[ARGUMENTS_LIMIT];
extern size_t option_argument_count;
extern OptionText option_variables[VARIABLES_LIMIT];
extern size_t option_variable_count;

// Writes text[0..length) (an argument, or a variable's VALUE, as checked
// when the block was read) with "{dir}" replaced by directory[0..
// directory_length) and "{{", "}}" by one brace, and a zero byte after it,
// into out. Returns the expanded length; EXPANSION_TOO_LONG when that and
// the zero byte do not fit capacity bytes (out then holds a prefix).
#define EXPANSION_TOO_LONG ((size_t)-1)
size_t expandOptionText(const unsigned char *text, size_t length, const char *directory, size_t directory_length,
                        char *out, size_t capacity);

// The links record's value as the block holds it, checked by the half's
// checkLinksRecord (option_links_size 0: none); read through
// PayloadLinks.h.
extern const unsigned char *option_links;
extern size_t option_links_size;

// The frame table's value as the block holds it, checked against the
// stream region (frame_table_count 0: none): frame_table_count entries of
// FRAME_TABLE_ENTRY_SIZE bytes, the first frame at frames_start.
extern const unsigned char *frame_table;
extern size_t frame_table_count;
extern uint64_t frames_start;
// A frame's sizes as the table lists them (index below frame_table_count).
uint32_t frameCompressedSize(size_t index);
uint32_t frameContentSize(size_t index);

// Makes the reader's first refill from the stream region's first byte and
// reads the options block if the region begins with one, before any entry:
// an unknown critical option or a broken block ends the run there. Called
// once per stream, after initInputWindow, initDecoder or restartDecoder.
void readPayloadOptions();

// Allocates the input window alone, once: all that reading the options
// takes, and all that a start from the cache allocates (no decoder).
void initInputWindow();

// Allocates the decoder's output window and its context, and the input
// window unless initInputWindow made it, once.
void initDecoder();

// Empties both windows and starts the decoder on a new stream, for a half
// that runs the payload path more than once in one process.
void restartDecoder();

// The decoder for an unpack: allocated once, and started on the stream
// again when an unpack into the cache came before (another start published
// first, and its entry is unusable after all); locate_payload is the half's
// step that leaves the own file at the stream region's first byte.
inline void prepareDecoder(void (*locate_payload)()) {
    if (dctx == NULL) {
        initDecoder();
        return;
    }
    locate_payload();
    restartDecoder();
    readPayloadOptions();
}

// Delivers the next count (at least 1) bytes of the entry stream into
// destination, or ends the run. Refills the input window from the own file
// through readOwnFile, up to stream_end.
void takePayloadBytes(void *destination, uint64_t count);

// Set while openEntryFile creates the first entry: the program to run.
extern bool entry_is_program;

// Reads every entry up to the end marker and hands each to the platform
// half: openEntryFile once its name is in entry_units, then its data in
// chunks, then closeEntryFile.
void extractEntries();

// After extractEntries: an entry stream without any entry holds no program
// to run, a payload failure (PAYLOAD_NO_PROGRAM).
void requireProgram();

// What a damaged payload lacks or has wrong, in the words of the one line
// that reports it ("... is damaged: <words>; ..."); NULL where only the
// decoder's own error says it (PAYLOAD_DECODER_ERROR), and for the faults
// that are not damage (no memory, an unknown option, no program).
const char *payloadFaultWords(PayloadFault fault);

#endif
