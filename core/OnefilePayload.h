// The payload path that no platform changes: the trailer and magic rules,
// the streaming reader over the own file's stream region, and the entry
// stream's parsing and limits. Each launcher is a platform half around it
// that supplies the operations of OnefilePlatform.h.
//
// Own file layout (little-endian):
//   [program image][ "ZUQ" ][ options block, when there are options ]
//   [ zstd frames of the entry stream ][ filler ]
//   [ uint64 payload start S ][ certificate table, when signed ]
// Entry stream: { UTF-16 name, 0x0000; uint64 size; [attributes]; data }*,
// then 0x0000. The attributes are there only with OPTION_ENTRY_ATTRIBUTES.
// The frame that holds the end marker ends right after it.
//
// Options block: a zstd skippable frame, so that a reader that knows only
// the entry stream (zstd -d of the stream region, an older launcher) skips
// it. A payload without options has none.
//   offset size
//   0      4    magic 0x184D2A5E (bytes 5E 2A 4D 18)
//   4      4    N, the content's size: 4 <= N <= OPTIONS_BLOCK_LIMIT
//   8      N    "ZOPT", then records back to back, filling the content:
//               uint16 kind, uint16 length L, L bytes of value;
//               at most OPTIONS_RECORD_LIMIT records
// A kind with bit 15 (OPTION_ANCILLARY) set may be skipped by a reader that
// does not know it; any other unknown kind is critical, and the launcher
// refuses the file before it extracts anything. A block that breaks these
// rules is damage.
//   kind    name           value
//   0x8001  format record  the writer's name and version, UTF-8, 1 to 255
//                          bytes (written on request, for tests)
//   0x0002  argument       (level 2) one fixed argument, UTF-8, 0 to
//                          ARGUMENT_LIMIT bytes; in order, before the
//                          caller's own arguments; at most ARGUMENTS_LIMIT
//   0x0003  variable       (level 2) "NAME=VALUE", UTF-8, at most
//                          VARIABLE_RECORD_LIMIT bytes; NAME 1 to
//                          VARIABLE_NAME_LIMIT bytes, taken literally;
//                          set in order after ZALTEN_ONEFILE_DIRECTORY, a
//                          later one of a name winning; at most
//                          VARIABLES_LIMIT
// In an argument and in a variable's VALUE, "{dir}" stands for the
// unpacked folder's full path, "{{" and "}}" for one brace each; any other
// brace, a text that is not UTF-8, or a zero byte is damage. A half checks
// the expanded texts against its own limits (the Windows command line, the
// Linux text size) and refuses the run, with nothing started.
//   0x0004  cache key      critical, level 3: the payload's key in the
//                          reusable cache, exactly 16 lowercase hex digits
//                          (core/OnefileCache.h has the cache's rules)
//   0x0005  links          (level 4, Linux trees) the tree's symbolic links,
//                          back to back, filling the record: uint16 P, P
//                          bytes of the link's path (relative, '/'
//                          between names), uint16 T, T bytes of its
//                          target (relative, 1 to LINK_TARGET_LIMIT)
// A link's path must not leave the folder (no empty, '.' or '..' name, no
// leading '/', within ENTRY_PATH_CAPACITY), and its target must not leave
// it at any step read from the link's own folder (no leading '/', never
// more '..' than the names before them); a zero byte in either is damage.
//   0x0006  entry attributes  (level 5) an empty record: every entry of
//                          the stream carries its attributes (below)
// A launcher image carries its options level text (options_level_text):
// the packer writes no critical kind that needs a higher level than the
// image states (no text: level 0, no critical kind at all).
//
// All state is process-wide, in fixed-size zero-filled storage; the only
// allocations are the decoder's two windows and its context, made once.
#ifndef __ONEFILE_PAYLOAD_H__
#define __ONEFILE_PAYLOAD_H__

#include <stddef.h>
#include <stdint.h>

#include <zstd.h>

#define PAYLOAD_TRAILER_SIZE 8
#define PAYLOAD_MAGIC_SIZE 3

// The trailer's low 32 bits, read as a signed distance by the Windows
// launcher's seek: a start at or above this limit is never valid.
#define PAYLOAD_START_LIMIT 0x80000000u

#define OPTIONS_FRAME_MAGIC 0x184D2A5Eu
#define OPTIONS_HEADER_SIZE 8
#define OPTIONS_SIGNATURE "ZOPT"
#define OPTIONS_SIGNATURE_SIZE 4
#define OPTIONS_RECORD_HEADER_SIZE 4
#define OPTIONS_BLOCK_LIMIT 65536
#define OPTIONS_RECORD_LIMIT 256
#define OPTION_ANCILLARY 0x8000u
#define OPTION_FORMAT_RECORD 0x8001u
#define FORMAT_RECORD_LIMIT 255
#define OPTION_ARGUMENT 0x0002u
#define OPTION_VARIABLE 0x0003u
#define ARGUMENT_LIMIT 4096
#define ARGUMENTS_LIMIT 256
#define VARIABLE_RECORD_LIMIT 8192
#define VARIABLE_NAME_LIMIT 255
#define VARIABLES_LIMIT 256
#define OPTION_CACHE_KEY 0x0004u
// A half that runs from the reusable cache compiles the core with
// ONEFILE_READS_CACHE_KEY (both launchers, and the core's own test and
// fuzz builds); in any other the cache key is an unknown critical option,
// and its image states a level below it, so that the packer refuses to
// write one for it.
#define OPTION_LINKS 0x0005u
#define LINK_TARGET_LIMIT 4095
// The level a launcher states is the highest whose kinds it all reads;
// each half defines options_level_text with its own. Both launchers read
// arguments and variables (level 2) and run from the cache (level 3); the
// Linux launcher also makes links (level 4). Both restore entry attributes
// (level 5); the Windows launcher states 5 too, though it refuses links,
// which the packer writes for Linux programs alone.
#define OPTIONS_LEVEL_TEXT_WINDOWS "ZALTEN_ONEFILE_OPTIONS_LEVEL=5"
#define OPTIONS_LEVEL_TEXT_LINUX "ZALTEN_ONEFILE_OPTIONS_LEVEL=5"

// ---------------------------------------------------------------------------
// Entry attributes (OPTION_ENTRY_ATTRIBUTES, level 5)
//
// With the record in the options block (empty; a value, or a second record,
// is damage), every entry carries, between its size and its data:
//   offset size
//   0      8    int64 modification time, seconds since 1970-01-01 UTC:
//               ENTRY_TIME_EARLIEST to ENTRY_TIME_LATEST
//   8      4    uint32 nanoseconds within it, below 1,000,000,000
//   12     2    uint16 mode bits: permissions only, at most ENTRY_MODE_BITS
//               (never set-user-ID, set-group-ID or sticky)
// Any value out of range is damage. The range is what both launchers can
// set: Windows' FILETIME counts 100 ns from 1601 (a Windows half rounds the
// nanoseconds down to it), and 9999 is the last year its calendar
// conversions take. The Linux launcher applies mode and time to the open
// file before it closes it; the Windows launcher applies the time only.
// ---------------------------------------------------------------------------
#define OPTION_ENTRY_ATTRIBUTES 0x0006u
#define ENTRY_ATTRIBUTES_SIZE 14
#define ENTRY_TIME_EARLIEST (-11644473600LL) // 1601-01-01 00:00:00 UTC
#define ENTRY_TIME_LATEST 253402300799LL     // 9999-12-31 23:59:59 UTC
#define ENTRY_NANOSECONDS_LIMIT 1000000000u
#define ENTRY_MODE_BITS 0777u

struct EntryAttributes {
    int64_t seconds;
    uint32_t nanoseconds;
    uint16_t mode;
};
// Whether the payload's entries carry attributes, from readPayloadOptions;
// and the current entry's, checked, from before its first writeEntryData
// to its closeEntryFile.
extern bool entry_attributes_present;
extern EntryAttributes entry_attributes;
// ---------------------------------------------------------------------------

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

// Units of an entry name, its terminator included.
#define ENTRY_NAME_CAPACITY 1024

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
// which the '=' follows.
struct OptionText {
    const unsigned char *text;
    size_t length;
    size_t name_length;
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

#endif
