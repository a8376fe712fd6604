// The payload format, written in one place.
//
// A packed file is the launcher image as it is, then the magic "ZUQ", then
// the stream region: the options block when the file has options, and one
// zstd frame holding the entry stream; then zero filler, then the 8-byte
// trailer: the offset S of the magic, little-endian. The filler makes the
// whole file end at a multiple of 8, because Authenticode signing pads the
// file to 8 before it appends the certificate table, and the launcher reads
// the trailer from the 8 bytes right before that table.
//
// The options block is a zstd skippable frame, so that a reader that knows
// only the entry stream (an older launcher, or `zstd -d` of the stream
// region) skips it and still decodes exactly the entry stream. A file
// packed without options has no block at all.
//
//   offset  size  field
//   0       4     skippable-frame magic 0x184D2A5E, little-endian
//   4       4     N, the size of the content, little-endian:
//                 4 <= N <= OPTIONS_BLOCK_LIMIT
//   8       N     "ZOPT", then records back to back, filling the content
//                 exactly, at most OPTIONS_RECORD_LIMIT of them: uint16 kind,
//                 uint16 length L, L bytes of value (all little-endian)
//
// Bit 15 of a kind (OPTION_ANCILLARY) set: a reader that does not know the
// kind skips the record. Clear: the kind is critical, and a reader that does
// not know it refuses the file (one line, status 3) before it extracts
// anything. The low 15 bits number the option. A record that runs past the
// content, a content without "ZOPT", N out of range or too many records
// make the file damaged (status 3). Each kind comes with the lowest launcher
// options level that reads it (optionLevel()); a launcher declares its level
// with the text "ZALTEN_ONEFILE_OPTIONS_LEVEL=<n>" and a zero byte in its
// image, and one without the text has level 0.
//
// Kinds:
//   0x8001  format record, ancillary: UTF-8 text, the packer's name and
//           version ("onefile-pack 0.1.0"), 1 to 255 bytes. Written only
//           with --format-record, for tests that follow the block end to end.
//   0x0002  argument, critical, level 2: one fixed argument, UTF-8, 0 to
//           ARGUMENT_LIMIT bytes; in order, at most ARGUMENTS_LIMIT of them.
//           The launcher puts them before the caller's own arguments.
//   0x0003  variable, critical, level 2: "NAME=VALUE", UTF-8, NAME 1 to
//           VARIABLE_NAME_LIMIT bytes without '=', the whole at most
//           VARIABLE_RECORD_LIMIT bytes; in order, at most VARIABLES_LIMIT.
//           In an argument and in a VALUE, "{dir}" stands for the unpacked
//           folder's full path and "{{", "}}" for one brace each; no other
//           brace is allowed.
//   0x0005  links, critical, level 4, Linux programs only: the tree's
//           symbolic links that stay inside it, back to back, filling the
//           record: uint16 P, P bytes of the link's path (UTF-8, '/'
//           between components, relative to the root), uint16 T, T bytes of
//           its target as the link holds it (relative, 1 to
//           LINK_TARGET_LIMIT bytes). One record holds them all.
//   0x0006  entry attributes, critical, level 5: an empty record; every
//           entry carries its attributes (below).
//
// The entry stream is a sequence of entries, each a name (UTF-16LE units and
// one zero unit), a 64-bit little-endian size, its attributes when the
// options block has the entry attributes record, and that many data bytes,
// ended by one zero unit where the next name would begin.
//
// The frame declares a window of 2^27 bytes (descriptor byte 0x88), the most
// that the launcher's decoder accepts with its default limit, and no content
// size or dictionary id. It carries a content checksum unless told not to:
// the launcher's decoder verifies it, and without one a damaged payload
// unpacks damaged files and runs them without a word. The end marker is
// alone in the frame's last block, which with the checksum lies inside one
// of the launcher's 131,075-byte read portions, counted from the first byte
// after the magic and, with an options block, from the frame's first byte
// too; empty raw blocks (three zero bytes each) before it move it there when
// needed.
#ifndef ONEFILE_PACKER_PAYLOAD_WRITER_H
#define ONEFILE_PACKER_PAYLOAD_WRITER_H

#include "payload/CacheKey.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct ZSTD_CCtx_s;

constexpr char PAYLOAD_MAGIC[3] = {'Z', 'U', 'Q'};
constexpr size_t TRAILER_SIZE = 8;
// The launcher keeps each name in 1024 units, its terminator included.
constexpr size_t MAX_NAME_UNITS = 1023;
// The launcher seeks with signed 32-bit distances and reads positions back as
// unsigned 32-bit values.
constexpr uint64_t MAX_PAYLOAD_START = (uint64_t{1} << 31) - 1;
constexpr uint64_t MAX_TRAILER_OFFSET = (uint64_t{1} << 32) - 1;
// With a certificate table its offset less 8 is a signed 32-bit seek: the
// largest unsigned file that still starts once signed.
constexpr uint64_t MAX_SIGNABLE_SIZE = (uint64_t{1} << 31) + 7;

constexpr uint32_t OPTIONS_FRAME_MAGIC = 0x184D2A5E;
constexpr char OPTIONS_CONTENT_MAGIC[4] = {'Z', 'O', 'P', 'T'};
constexpr size_t OPTIONS_BLOCK_LIMIT = 65536;
constexpr size_t OPTIONS_RECORD_LIMIT = 256;
constexpr uint16_t OPTION_ANCILLARY = 0x8000;
constexpr uint16_t OPTION_FORMAT_RECORD = 0x8001;
constexpr size_t FORMAT_RECORD_LIMIT = 255;
constexpr uint16_t OPTION_ARGUMENT = 0x0002;
constexpr uint16_t OPTION_VARIABLE = 0x0003;
constexpr uint16_t OPTION_LINKS = 0x0005;
constexpr size_t ARGUMENT_LIMIT = 4096;
constexpr size_t ARGUMENTS_LIMIT = 256;
constexpr size_t VARIABLE_RECORD_LIMIT = 8192;
constexpr size_t VARIABLE_NAME_LIMIT = 255;
constexpr size_t VARIABLES_LIMIT = 256;
constexpr size_t LINK_TARGET_LIMIT = 4095;

// ---------------------------------------------------------------------------
// Entry attributes (OPTION_ENTRY_ATTRIBUTES, level 5). With the record,
// every entry has between its size and its data, little-endian:
//   int64  modification time, seconds since 1970-01-01 UTC, from
//          ENTRY_TIME_EARLIEST (1601-01-01, where Windows' FILETIME begins)
//          to ENTRY_TIME_LATEST (the end of 9999)
//   uint32 nanoseconds within that second, below 10^9 (this packer writes
//          multiples of 100, FILETIME's step, from either host)
//   uint16 mode: permission bits only (ENTRY_MODE_BITS), never set-user-ID,
//          set-group-ID or sticky
// A launcher refuses a value out of range as damage. The Linux launcher
// gives each file its mode and time; the Windows one its time.
constexpr uint16_t OPTION_ENTRY_ATTRIBUTES = 0x0006;
constexpr size_t ENTRY_ATTRIBUTES_SIZE = 14;
constexpr int64_t ENTRY_TIME_EARLIEST = -11644473600;
constexpr int64_t ENTRY_TIME_LATEST = 253402300799;
constexpr uint32_t ENTRY_NANOSECONDS_LIMIT = 1000000000;
constexpr uint16_t ENTRY_MODE_BITS = 0777;

struct EntryAttributes {
    int64_t seconds;
    uint32_t nanoseconds;
    uint16_t mode;
};
// ---------------------------------------------------------------------------
// A record's header: its kind and its length.
constexpr size_t OPTION_RECORD_HEADER = 4;
// The most value bytes one record can carry: a 16-bit length.
constexpr size_t OPTION_VALUE_LIMIT = 0xFFFF;

// One record of the options block.
struct PayloadOption {
    uint16_t kind;
    std::vector<unsigned char> value;
};

// One symbolic link of a Linux tree, as the links record holds it.
struct PayloadLink {
    std::string path;   // UTF-8, '/' between components, relative to the root
    std::string target; // the link's own bytes
};

// The bytes a link takes in the links record.
inline size_t linkRecordSize(const PayloadLink &link) { return 2 + link.path.size() + 2 + link.target.size(); }

// The links record for these links (at least one), in the order given. The
// caller keeps them within OPTION_VALUE_LIMIT bytes (linkRecordSize).
PayloadOption linksRecord(const std::vector<PayloadLink> &links);

// The lowest launcher options level that reads a kind: 0 for an ancillary
// one, which any launcher skips safely.
unsigned optionLevel(uint16_t kind);

// The whole options block for these records, or no bytes for none. Throws a
// PackError when they do not fit the block's limits.
std::vector<unsigned char> optionsBlock(const std::vector<PayloadOption> &options);

// Where the payload's output goes.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual void write(const void *data, size_t size) = 0;
};

struct CompressionSettings {
    int level;
    bool checksum;
    // At least 1: with 0 the library compresses on the calling thread and
    // writes other bytes than with any number of workers.
    int workers;
};

// Measured on a 300 MB application folder of 7,364 files (Windows DLLs,
// icons, message catalogs), 16 MiB jobs, 8 workers: level 3 gives 57.4 MB in
// 0.5-0.8 s, level 9 45.3 MB in 2.1-2.7 s, level 12 43.8 MB in 2.6-3.8 s,
// level 19 37.1 MB in 23 s. Unpacking time hardly depends on the level.
// More than 8 workers gained little and cost memory (level 9: 450 MB).
constexpr int DEFAULT_LEVEL = 9;
constexpr unsigned MAX_DEFAULT_WORKERS = 8;

// The compression level and worker count a run uses when not told otherwise:
// DEFAULT_LEVEL on one worker per processor, at most MAX_DEFAULT_WORKERS.
CompressionSettings defaultCompressionSettings();
int maxCompressionWorkers();

// Writes one packed file to a sink, in order: writeImage() as often as
// needed, beginEntries() with the file's options, then for each entry beginEntry() and entryData()
// until the entry's size is reached, then finish(). Memory use does not
// depend on the amount of data.
class PayloadWriter {
public:
    PayloadWriter(ByteSink &sink, const CompressionSettings &settings);
    ~PayloadWriter();
    PayloadWriter(const PayloadWriter &) = delete;
    PayloadWriter &operator=(const PayloadWriter &) = delete;

    void writeImage(const void *data, size_t size);
    void beginEntries(const std::vector<PayloadOption> &options = {});
    // With the entry attributes record among the options, every entry
    // needs its attributes; without it, none may be given.
    void beginEntry(const std::u16string &name, uint64_t size, const EntryAttributes *attributes = nullptr);
    void entryData(const void *data, size_t size);
    void finish();

    // Bytes handed to the sink so far, and the size of the entry stream.
    // The stream region's read portions count from the start of the frame,
    // after the options block.
    uint64_t bytesWritten() const { return written_; }
    // With a cache key record among the options: where its value lies in
    // the output, and once finish() has run, the key it must hold (the
    // record carries cacheKeyPlaceholder() until the caller writes it).
    std::optional<uint64_t> cacheKeyOffset() const { return cacheKeyOffset_; }
    std::string cacheKey() const;
    uint64_t streamBytes() const { return streamBytes_; }
    uint64_t payloadStart() const { return payloadStart_; }

private:
    enum class Stage { Image, Entries, Data, Finished };

    void emit(const void *data, size_t size);
    void compress(const void *data, size_t size);
    void endFrame();

    ByteSink &sink_;
    ZSTD_CCtx_s *cctx_ = nullptr;
    std::vector<unsigned char> out_;
    bool checksum_;
    Stage stage_ = Stage::Image;
    uint64_t written_ = 0;
    uint64_t payloadStart_ = 0;
    uint64_t frameStart_ = 0;
    uint64_t streamBytes_ = 0;
    uint64_t dataLeft_ = 0;
    bool attributes_ = false;
    std::optional<uint64_t> cacheKeyOffset_;
    std::unique_ptr<CacheKey> cacheKey_;
};

// Where the launcher would look for a payload in a file whose last 8 bytes
// are trailer: the offset it would seek to, or nothing when it could not
// hold one. Only the low 32 bits count, as the launcher reads them.
std::optional<uint64_t> payloadStartFromTrailer(const unsigned char (&trailer)[TRAILER_SIZE], uint64_t fileSize);
bool isPayloadMagic(const unsigned char (&bytes)[sizeof PAYLOAD_MAGIC]);

#endif
