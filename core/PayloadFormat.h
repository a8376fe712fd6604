// The payload format: the one statement of it, for the launchers' reader
// (PayloadReader.h), the packer's writer (packer/payload/PayloadWriter.h),
// the fuzz target and the tests. Plain macros, so that the launchers' C-style
// code and the packer use the same names.
//
// A packed file (all numbers little-endian):
//   [launcher image][ "ZUQ" ][ options block, when there are options ]
//   [ the zstd frames holding the entry stream ][ zero filler ]
//   [ uint64 payload start S: the offset of "ZUQ" ][ certificate table,
//   when signed ]
// The launcher image is as it is. The filler makes the whole file end at a
// multiple of 8, because Authenticode signing pads the file to 8 before it
// appends the certificate table, and the launcher reads the trailer from
// the 8 bytes right before that table (or the file's end). Only the
// trailer's low 32 bits name the start; the launcher seeks with signed
// 32-bit distances and reads positions back as unsigned 32-bit values.
//
// Entry stream: { name: UTF-16LE units, then one zero unit; uint64 size;
// the entry's attributes, with OPTION_ENTRY_ATTRIBUTES; that many data
// bytes }*, then one zero unit where the next name would begin (the end
// marker). A name holds 1 to ENTRY_NAME_UNITS_LIMIT units. The first entry
// is the program to run.
//
// The entry stream is the content of one zstd frame or of several back to
// back, each complete in itself (no frame refers to another's content), so
// that zstd -d of the stream region gives exactly the entry stream. A frame
// declares no dictionary id and a window of at most 2^27 bytes (descriptor
// byte 0x88), the most that the launcher's decoder accepts with its default
// limit; with a frame table (OPTION_FRAME_TABLE) at most FRAME_CONTENT_LIMIT,
// the frame's content size being in its header. Every frame carries a
// content checksum unless packed with --no-checksum. The end marker ends
// the last frame, alone in its last block, which with the checksum lies
// inside one of the launcher's 131,075-byte read portions, counted from the
// first byte after the magic and, with an options block, from the first
// frame's first byte too; empty raw blocks (three zero bytes each) before
// it move it there when needed. The last frame's end is the stream's end:
// the filler follows it.
//
// Options block: a zstd skippable frame, so that a reader that knows only
// the entry stream (zstd -d of the stream region, an older launcher) skips
// it and still decodes exactly the entry stream. A payload without options
// has none.
//   offset size
//   0      4    magic 0x184D2A5E (bytes 5E 2A 4D 18)
//   4      4    N, the content's size: 4 <= N <= OPTIONS_BLOCK_LIMIT
//   8      N    "ZOPT", then records back to back, filling the content
//               exactly: uint16 kind, uint16 length L, L bytes of value;
//               at most OPTIONS_RECORD_LIMIT records
// A kind with bit 15 (OPTION_ANCILLARY) set may be skipped by a reader that
// does not know it; any other unknown kind is critical, and the launcher
// refuses the file (one line, status 3) before it extracts anything. The low
// 15 bits number the option. A block that breaks these rules is damage.
//   kind    name           value
//   0x8001  format record  the writer's name and version, UTF-8, 1 to
//                          FORMAT_RECORD_LIMIT bytes ("onefile-pack 0.1.0";
//                          written with --format-record, for tests)
//   0x0002  argument       one fixed argument, UTF-8, 0 to ARGUMENT_LIMIT
//                          bytes; in order, before the caller's own
//                          arguments; at most ARGUMENTS_LIMIT
//   0x0003  variable       "NAME=VALUE", UTF-8, at most
//                          VARIABLE_RECORD_LIMIT bytes; NAME 1 to
//                          VARIABLE_NAME_LIMIT bytes without '=', taken
//                          literally; set in order after
//                          ZALTEN_ONEFILE_DIRECTORY, a later one of a name
//                          winning; at most VARIABLES_LIMIT
// In an argument and in a variable's VALUE, "{dir}" stands for the
// unpacked folder's full path, "{{" and "}}" for one brace each; any other
// brace, a text that is not UTF-8, or a zero byte is damage. A launcher
// checks the expanded texts against its own limits (the Windows command
// line, the Linux text size) and refuses the run, with nothing started.
//   0x0004  cache key      the payload's key in the reusable cache, exactly
//                          CACHE_KEY_SIZE lowercase hex digits
//                          (core/CacheRules.h has the cache's rules,
//                          packer/payload/CacheKey.h what the key hashes)
//   0x0005  links          Linux trees: the tree's symbolic links that stay
//                          inside it, back to back, filling the one record:
//                          uint16 P, P bytes of the link's path (UTF-8,
//                          relative, '/' between names), uint16 T, T bytes
//                          of its target as the link holds it (relative, 1
//                          to LINK_TARGET_LIMIT)
// A link's path must not leave the folder (no empty, '.' or '..' name, no
// leading '/', within ENTRY_PATH_CAPACITY), and its target must not leave
// it at any step read from the link's own folder (no leading '/', never
// more '..' than the names before them) nor pass through a link of the
// record (a name of it followed by more of the target is no link's path);
// a zero byte in either is damage.
//   0x0006  entry attributes  an empty record (a value, or a second record,
//                          is damage): every entry of the stream carries,
//                          between its size and its data:
//     offset size
//     0      8    int64 modification time, seconds since 1970-01-01 UTC:
//                 ENTRY_TIME_EARLIEST to ENTRY_TIME_LATEST
//     8      4    uint32 nanoseconds within it, below 1,000,000,000
//     12     2    uint16 mode bits: permissions only, at most ENTRY_MODE_BITS
//                 (never set-user-ID, set-group-ID or sticky)
// Any value out of range is damage. The range is what both launchers can
// set: Windows' FILETIME counts 100 ns from 1601 (a Windows half rounds the
// nanoseconds down to it, and the packer writes multiples of 100 from either
// host), and 9999 is the last year its calendar conversions take. The Linux
// launcher applies mode and time to the open file before it closes it; the
// Windows launcher applies the time only.
//   0x0007  list variable  one mode byte, LIST_VARIABLE_PREPEND or
//                          LIST_VARIABLE_APPEND, then "NAME=VALUE" as in a
//                          variable record (same rules and limits, the mode
//                          byte not counted); in order with the variables,
//                          sharing their VARIABLES_LIMIT: VALUE, expanded,
//                          goes before or after the value NAME has at that
//                          point, with the system's list separator (':' on
//                          Linux, ';' on Windows) between them, and alone
//                          when NAME is unset or empty
//   0x8008  frame table    the frames of the entry stream, in order, 8
//                          bytes each: uint32 compressed size (the frame's
//                          bytes in the file, its header to its checksum),
//                          uint32 content size (1 to FRAME_CONTENT_LIMIT);
//                          at most one record, at least one frame
// The frames a table lists begin right after the options block and follow
// one another with nothing between them; the last ends fewer than
// PAYLOAD_TRAILER_SIZE bytes before the trailer. A launcher that reads the
// table holds each frame to its sizes and refuses the file, as damage, at
// the first frame that decodes to other sizes, and a table that breaks
// these rules before it decodes anything: a table cannot make it skip a
// frame, a checksum or bytes of the stream. It may decode the frames on
// several threads, holding at most FRAME_CONTENT_LIMIT bytes for each. A
// launcher that does not know the kind skips it and reads the frames one
// after the other, each checked by its own checksum.
//
// Options levels: each kind comes with the lowest launcher options level
// that reads it (PAYLOAD_OPTION_LEVELS). A launcher image carries the text
// "ZALTEN_ONEFILE_OPTIONS_LEVEL=<n>" and a zero byte, n the highest level
// whose kinds it all reads; one without the text has level 0. The packer
// writes no critical kind that needs a higher level than the image states.
#ifndef ONEFILE_CORE_PAYLOAD_FORMAT_H
#define ONEFILE_CORE_PAYLOAD_FORMAT_H

#include <stdint.h>

#define PAYLOAD_MAGIC "ZUQ"
#define PAYLOAD_MAGIC_SIZE 3
#define PAYLOAD_TRAILER_SIZE 8
// The trailer's low 32 bits, read as a signed distance by the Windows
// launcher's seek: a start at or above this limit is never valid.
#define PAYLOAD_START_LIMIT 0x80000000u

// Units of an entry name, and the reader's room for one: the units and the
// terminator.
#define ENTRY_NAME_UNITS_LIMIT 1023
#define ENTRY_NAME_CAPACITY (ENTRY_NAME_UNITS_LIMIT + 1)
// The uint64 size that follows an entry's name.
#define ENTRY_SIZE_FIELD_SIZE 8

#define OPTIONS_FRAME_MAGIC 0x184D2A5Eu
#define OPTIONS_HEADER_SIZE 8
#define OPTIONS_SIGNATURE "ZOPT"
#define OPTIONS_SIGNATURE_SIZE 4
#define OPTIONS_RECORD_HEADER_SIZE 4
#define OPTIONS_BLOCK_LIMIT 65536
#define OPTIONS_RECORD_LIMIT 256
// The most value bytes one record can carry: a 16-bit length.
#define OPTION_VALUE_LIMIT 0xFFFF
#define OPTION_ANCILLARY 0x8000u

#define OPTION_FORMAT_RECORD 0x8001u
#define FORMAT_RECORD_LIMIT 255
#define OPTION_ARGUMENT 0x0002u
#define ARGUMENT_LIMIT 4096
#define ARGUMENTS_LIMIT 256
#define OPTION_VARIABLE 0x0003u
#define VARIABLE_RECORD_LIMIT 8192
#define VARIABLE_NAME_LIMIT 255
#define VARIABLES_LIMIT 256
#define OPTION_CACHE_KEY 0x0004u
#define CACHE_KEY_SIZE 16
#define OPTION_LINKS 0x0005u
#define LINK_TARGET_LIMIT 4095
#define OPTION_ENTRY_ATTRIBUTES 0x0006u
#define ENTRY_ATTRIBUTES_SIZE 14
#define ENTRY_TIME_EARLIEST (-11644473600LL) // 1601-01-01 00:00:00 UTC
#define ENTRY_TIME_LATEST 253402300799LL     // 9999-12-31 23:59:59 UTC
#define ENTRY_NANOSECONDS_LIMIT 1000000000u
#define ENTRY_MODE_BITS 0777u
// An entry's attributes, as the reader hands them to a half and the writer
// takes them.
struct EntryAttributes {
    int64_t seconds;
    uint32_t nanoseconds;
    uint16_t mode;
};
#define OPTION_LIST_VARIABLE 0x0007u
#define LIST_VARIABLE_PREPEND 0x01u
#define LIST_VARIABLE_APPEND 0x02u
#define OPTION_FRAME_TABLE 0x8008u
#define FRAME_TABLE_ENTRY_SIZE 8
// The most content a frame of a table holds, which is also its largest
// window: what each decoding thread keeps.
#define FRAME_WINDOW_LOG_LIMIT 24
#define FRAME_CONTENT_LIMIT (1u << FRAME_WINDOW_LOG_LIMIT)
// A frame without a table: the window of 2^27 bytes.
#define PAYLOAD_WINDOW_LOG_LIMIT 27
// No mode byte of a list variable: what the readers and the packer note for
// a variable record, which replaces the value.
#define VARIABLE_REPLACES 0x00u

// The levels, and the kind each critical kind needs: the one table, from
// which the packer's check (optionLevel()) and each launcher's level text
// are made. An ancillary kind needs no level.
#define OPTIONS_LEVEL_RUN_SETTINGS 2
#define OPTIONS_LEVEL_CACHE 3
#define OPTIONS_LEVEL_LINKS 4
#define OPTIONS_LEVEL_ATTRIBUTES 5
#define OPTIONS_LEVEL_LIST_VARIABLES 6
#define PAYLOAD_OPTION_LEVELS(LEVEL)                          \
    LEVEL(OPTION_ARGUMENT, OPTIONS_LEVEL_RUN_SETTINGS)        \
    LEVEL(OPTION_VARIABLE, OPTIONS_LEVEL_RUN_SETTINGS)        \
    LEVEL(OPTION_CACHE_KEY, OPTIONS_LEVEL_CACHE)              \
    LEVEL(OPTION_LINKS, OPTIONS_LEVEL_LINKS)                  \
    LEVEL(OPTION_ENTRY_ATTRIBUTES, OPTIONS_LEVEL_ATTRIBUTES)  \
    LEVEL(OPTION_LIST_VARIABLE, OPTIONS_LEVEL_LIST_VARIABLES)

// Both launchers read arguments, variables, the cache key, the entry
// attributes and list variables; the Linux launcher also makes links, which
// are a Linux tree's: the packer writes them for Linux programs only, and
// the Windows launcher refuses them whatever its level.
#define OPTIONS_LEVEL_WINDOWS OPTIONS_LEVEL_LIST_VARIABLES
#define OPTIONS_LEVEL_LINUX OPTIONS_LEVEL_LIST_VARIABLES
#define OPTIONS_LEVEL_PREFIX "ZALTEN_ONEFILE_OPTIONS_LEVEL="
#define OPTIONS_LEVEL_DIGITS_OF(level) #level
#define OPTIONS_LEVEL_TEXT_OF(level) OPTIONS_LEVEL_PREFIX OPTIONS_LEVEL_DIGITS_OF(level)
#define OPTIONS_LEVEL_TEXT_WINDOWS OPTIONS_LEVEL_TEXT_OF(OPTIONS_LEVEL_WINDOWS)
#define OPTIONS_LEVEL_TEXT_LINUX OPTIONS_LEVEL_TEXT_OF(OPTIONS_LEVEL_LINUX)

#endif
