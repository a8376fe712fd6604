// The packer's writer of the payload format (core/PayloadFormat.h, which
// states it): the launcher image, the magic, the options block, the entry
// stream's frames and their table, the filler and the trailer.
#ifndef ONEFILE_PACKER_PAYLOAD_WRITER_H
#define ONEFILE_PACKER_PAYLOAD_WRITER_H

#include "ByteSink.h"
#include "core/PayloadFormat.h"
#include "payload/CacheKey.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct ZSTD_CCtx_s;

// The launcher reads positions back as unsigned 32-bit values.
constexpr uint64_t MAX_TRAILER_OFFSET = (uint64_t{1} << 32) - 1;
// With a certificate table its offset less 8 is a signed 32-bit seek: the
// largest unsigned file that still starts once signed.
constexpr uint64_t MAX_SIGNABLE_SIZE = (uint64_t{1} << 31) + 7;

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

struct CompressionSettings {
    int level;
    bool checksum;
    // At least 1: with 0 the library compresses on the calling thread and
    // writes other bytes than with any number of workers.
    int workers;
};

// Level 9: most of the size that higher levels save, at a fraction of their
// time; unpacking time hardly depends on the level. More than 8 workers gain
// little and cost memory (bench/README.md has the figures).
constexpr int DEFAULT_LEVEL = 9;
constexpr unsigned MAX_DEFAULT_WORKERS = 8;

// The content of each frame but the last: the largest a table allows, since
// each halving costs size (bench/README.md has the figures).
constexpr uint64_t FRAME_CONTENT_SIZE = FRAME_CONTENT_LIMIT;

// The bytes an entry's name, size and attributes take in the entry stream,
// and the end marker's.
uint64_t entryHeaderSize(const std::u16string &name, bool attributes);
constexpr uint64_t END_MARKER_SIZE = 2;
// The number of frames an entry stream of that many bytes (the end marker
// counted) is written as.
uint64_t frameCountOf(uint64_t streamBytes);

// The compression level and worker count a run uses when not told otherwise:
// DEFAULT_LEVEL on one worker per processor, at most MAX_DEFAULT_WORKERS.
CompressionSettings defaultCompressionSettings();
int maxCompressionWorkers();

// Writes one packed file to a sink, in order: writeImage() as often as
// needed, beginEntries() with the file's options, then for each entry
// beginEntry() and entryData() until the entry's size is reached, then
// finish(). Memory use does not depend on the amount of data: a frame's
// content and its compressed bytes for each worker.
//
// Given the entry stream's size (the end marker counted), beginEntries()
// adds the frame table when the stream takes more than one frame; it holds
// zeros until the caller writes frameTable() at frameTableOffset() after
// finish(), as for the cache key. The stream must then have exactly that
// size.
class PayloadWriter {
public:
    PayloadWriter(ByteSink &sink, const CompressionSettings &settings);
    ~PayloadWriter();
    PayloadWriter(const PayloadWriter &) = delete;
    PayloadWriter &operator=(const PayloadWriter &) = delete;

    void writeImage(const void *data, size_t size);
    void beginEntries(const std::vector<PayloadOption> &options = {}, uint64_t plannedStreamBytes = 0);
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
    std::optional<uint64_t> frameTableOffset() const { return frameTableOffset_; }
    const std::vector<unsigned char> &frameTable() const { return frameTable_; }
    uint64_t payloadStart() const { return payloadStart_; }

private:
    enum class Stage { Image, Entries, Data, Finished };

    void emit(const void *data, size_t size);
    void compress(const void *data, size_t size);
    void compressBatch();
    void noteFrame(uint64_t compressed, uint64_t content);
    void endLastFrame();

    ByteSink &sink_;
    // One context per worker, each compressing whole frames on its own.
    std::vector<ZSTD_CCtx_s *> cctxs_;
    std::vector<unsigned char> out_;
    std::vector<unsigned char> pending_;
    std::vector<std::vector<unsigned char>> batch_;
    std::vector<std::vector<unsigned char>> batchOut_;
    bool checksum_;
    Stage stage_ = Stage::Image;
    uint64_t written_ = 0;
    uint64_t payloadStart_ = 0;
    uint64_t frameStart_ = 0;
    uint64_t streamBytes_ = 0;
    uint64_t dataLeft_ = 0;
    bool attributes_ = false;
    std::optional<uint64_t> cacheKeyOffset_;
    std::optional<uint64_t> frameTableOffset_;
    uint64_t plannedStreamBytes_ = 0;
    std::vector<unsigned char> frameTable_;
    std::unique_ptr<CacheKey> cacheKey_;
};

// Where the launcher would look for a payload in a file whose last 8 bytes
// are trailer: the offset it would seek to, or nothing when it could not
// hold one. Only the low 32 bits count, as the launcher reads them.
std::optional<uint64_t> payloadStartFromTrailer(const unsigned char (&trailer)[PAYLOAD_TRAILER_SIZE], uint64_t fileSize);
bool isPayloadMagic(const unsigned char (&bytes)[PAYLOAD_MAGIC_SIZE]);

#endif
