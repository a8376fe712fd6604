#include "payload/PayloadWriter.h"

#include "core/LittleEndian.h"
#include "PackError.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace {

// 2^27: descriptor byte 0x88 in the frame header.
constexpr int WINDOW_LOG = 27;

// The library's own job size for a 2^27 window is 512 MiB, which leaves all
// but one worker idle for any smaller payload. It raises a smaller value to
// the overlap its level needs (16 MiB at level 3, 32 MiB at level 9). The
// output depends on the job size but not on the number of workers, so that
// it is the same on every machine as long as there is at least one.
constexpr int JOB_SIZE = 16 << 20;

// The launcher reads the stream region from its first byte in windows of
// ZSTD_DStreamInSize() bytes: the largest block and its header, fixed by the
// format (RFC 8878, 3.1.1.2).
constexpr uint64_t LAUNCHER_READ_SIZE = (128 << 10) + 3;
// A raw block of size 0 that is not the last: a block header of zero bits.
constexpr unsigned char EMPTY_BLOCK[3] = {0, 0, 0};

void check(size_t result, const char *what) {
    if (ZSTD_isError(result))
        throw PackError(std::string("compression failed (") + what + "): " + ZSTD_getErrorName(result));
}

} // namespace

int maxCompressionWorkers() { return ZSTD_cParam_getBounds(ZSTD_c_nbWorkers).upperBound; }

CompressionSettings defaultCompressionSettings() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return {DEFAULT_LEVEL, true, static_cast<int>(std::min(cores, MAX_DEFAULT_WORKERS))};
}

PayloadWriter::PayloadWriter(ByteSink &sink, const CompressionSettings &settings)
    : sink_(sink), out_(ZSTD_CStreamOutSize()), checksum_(settings.checksum) {
    cctx_ = ZSTD_createCCtx();
    if (cctx_ == nullptr)
        throw PackError("compression failed: out of memory");
    check(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, settings.level), "level");
    check(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_windowLog, WINDOW_LOG), "window");
    check(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_contentSizeFlag, 0), "content size flag");
    check(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_checksumFlag, settings.checksum ? 1 : 0), "checksum flag");
    check(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_dictIDFlag, 0), "dictionary id flag");
    check(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_nbWorkers, settings.workers), "workers");
    check(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_jobSize, JOB_SIZE), "job size");
}

PayloadWriter::~PayloadWriter() { ZSTD_freeCCtx(cctx_); }

void PayloadWriter::emit(const void *data, size_t size) {
    if (size > MAX_TRAILER_OFFSET - written_)
        throw PackError("the packed file would reach 4 GiB, beyond the file positions the launcher can read");
    sink_.write(data, size);
    written_ += size;
    if (cacheKey_ && stage_ != Stage::Image)
        cacheKey_->addFrameBytes(data, size);
}

std::string PayloadWriter::cacheKey() const {
    if (!cacheKey_ || stage_ != Stage::Finished)
        throw std::logic_error("cache key asked for without a key record or before the end");
    return cacheKey_->digits();
}

void PayloadWriter::writeImage(const void *data, size_t size) {
    if (stage_ != Stage::Image)
        throw std::logic_error("writeImage after beginEntries");
    emit(data, size);
}

unsigned optionLevel(uint16_t kind) {
    if ((kind & OPTION_ANCILLARY) != 0)
        return 0;
#define ONEFILE_LEVEL_OF_KIND(optionKind, level) \
    if (kind == (optionKind))                   \
        return (level);
    PAYLOAD_OPTION_LEVELS(ONEFILE_LEVEL_OF_KIND)
#undef ONEFILE_LEVEL_OF_KIND
    // Only a programming error makes a kind without a level.
    throw std::logic_error("critical payload option kind without a launcher level");
}

PayloadOption linksRecord(const std::vector<PayloadLink> &links) {
    PayloadOption record{OPTION_LINKS, {}};
    auto put = [&](const std::string &text) {
        unsigned char length[2];
        storeLittle16(length, static_cast<uint16_t>(text.size()));
        record.value.insert(record.value.end(), length, length + 2);
        record.value.insert(record.value.end(), text.begin(), text.end());
    };
    for (const PayloadLink &link : links) {
        put(link.path);
        put(link.target);
    }
    if (links.empty() || record.value.size() > OPTION_VALUE_LIMIT)
        throw std::logic_error("a links record that is empty or longer than a record can be");
    return record;
}

std::vector<unsigned char> optionsBlock(const std::vector<PayloadOption> &options) {
    if (options.empty())
        return {};
    if (options.size() > OPTIONS_RECORD_LIMIT)
        throw PackError("the packed file would have " + std::to_string(options.size()) +
                        " options, more than the " + std::to_string(OPTIONS_RECORD_LIMIT) + " a payload can hold");
    std::vector<unsigned char> block(OPTIONS_HEADER_SIZE);
    block.insert(block.end(), OPTIONS_SIGNATURE, OPTIONS_SIGNATURE + OPTIONS_SIGNATURE_SIZE);
    for (const PayloadOption &option : options) {
        if (option.value.size() > OPTIONS_BLOCK_LIMIT ||
            block.size() - OPTIONS_HEADER_SIZE + OPTIONS_RECORD_HEADER_SIZE + option.value.size() > OPTIONS_BLOCK_LIMIT)
            throw PackError("the packed file's options would take more than the " +
                            std::to_string(OPTIONS_BLOCK_LIMIT) + " bytes a payload can hold");
        unsigned char header[OPTIONS_RECORD_HEADER_SIZE];
        storeLittle16(header, option.kind);
        storeLittle16(header + 2, static_cast<uint16_t>(option.value.size()));
        block.insert(block.end(), header, header + sizeof header);
        block.insert(block.end(), option.value.begin(), option.value.end());
    }
    storeLittle32(block.data(), OPTIONS_FRAME_MAGIC);
    storeLittle32(block.data() + 4, static_cast<uint32_t>(block.size() - OPTIONS_HEADER_SIZE));
    return block;
}

void PayloadWriter::beginEntries(const std::vector<PayloadOption> &options) {
    if (stage_ != Stage::Image)
        throw std::logic_error("beginEntries twice");
    if (written_ >= PAYLOAD_START_LIMIT)
        throw PackError("the launcher image is 2 GiB or larger; the launcher cannot reach a payload after it");
    payloadStart_ = written_;
    emit(PAYLOAD_MAGIC, PAYLOAD_MAGIC_SIZE);
    const std::vector<unsigned char> block = optionsBlock(options);
    // The key hashes every other record, then the frames from here on.
    size_t at = OPTIONS_HEADER_SIZE + OPTIONS_SIGNATURE_SIZE;
    for (const PayloadOption &option : options) {
        if (option.kind == OPTION_CACHE_KEY) {
            if (cacheKey_ || option.value.size() != CACHE_KEY_SIZE)
                throw std::logic_error("a second cache key record, or one of another size");
            cacheKey_ = std::make_unique<CacheKey>();
            cacheKeyOffset_ = written_ + at + OPTIONS_RECORD_HEADER_SIZE;
        }
        at += OPTIONS_RECORD_HEADER_SIZE + option.value.size();
        if (option.kind == OPTION_ENTRY_ATTRIBUTES)
            attributes_ = true;
    }
    for (const PayloadOption &option : options)
        if (cacheKey_ && option.kind != OPTION_CACHE_KEY)
            cacheKey_->addRecord(option.kind, option.value.data(), option.value.size());
    emit(block.data(), block.size());
    frameStart_ = written_;
    stage_ = Stage::Entries;
}

// Everything goes through ZSTD_e_continue until endFrame(). Were the first
// call ZSTD_e_end, the library would know the whole input's size and shrink
// the window below 2^27 for small payloads.
void PayloadWriter::compress(const void *data, size_t size) {
    ZSTD_inBuffer in = {data, size, 0};
    while (in.pos < in.size) {
        ZSTD_outBuffer out = {out_.data(), out_.size(), 0};
        check(ZSTD_compressStream2(cctx_, &out, &in, ZSTD_e_continue), "stream");
        emit(out_.data(), out.pos);
    }
    streamBytes_ += size;
}

void PayloadWriter::beginEntry(const std::u16string &name, uint64_t size, const EntryAttributes *attributes) {
    if (stage_ != Stage::Entries)
        throw std::logic_error("beginEntry outside the entry stream or before the last entry's end");
    if (name.empty() || name.size() > ENTRY_NAME_UNITS_LIMIT || name.find(u'\0') != std::u16string::npos)
        throw std::logic_error("entry name of a length or content the format cannot hold");
    if ((attributes != nullptr) != attributes_)
        throw std::logic_error("entry attributes given without their record, or missing with it");
    const size_t sizeAt = 2 * (name.size() + 1);
    std::vector<unsigned char> header(sizeAt + ENTRY_SIZE_FIELD_SIZE + (attributes_ ? ENTRY_ATTRIBUTES_SIZE : 0));
    for (size_t i = 0; i < name.size(); ++i) {
        header[2 * i] = static_cast<unsigned char>(name[i] & 0xFF);
        header[2 * i + 1] = static_cast<unsigned char>(name[i] >> 8);
    }
    storeLittle64(&header[sizeAt], size);
    if (attributes != nullptr) {
        if (attributes->seconds < ENTRY_TIME_EARLIEST || attributes->seconds > ENTRY_TIME_LATEST ||
            attributes->nanoseconds >= ENTRY_NANOSECONDS_LIMIT || (attributes->mode & ~ENTRY_MODE_BITS) != 0)
            throw std::logic_error("entry attributes out of the format's range");
        storeLittle64(&header[sizeAt + 8], static_cast<uint64_t>(attributes->seconds));
        storeLittle32(&header[sizeAt + 16], attributes->nanoseconds);
        storeLittle16(&header[sizeAt + 20], attributes->mode);
    }
    compress(header.data(), header.size());
    dataLeft_ = size;
    stage_ = size == 0 ? Stage::Entries : Stage::Data;
}

void PayloadWriter::entryData(const void *data, size_t size) {
    if (stage_ != Stage::Data || size > dataLeft_)
        throw std::logic_error("entry data beyond the entry's size");
    compress(data, size);
    dataLeft_ -= size;
    if (dataLeft_ == 0)
        stage_ = Stage::Entries;
}

// The launcher stops asking the decoder for bytes once it has the end
// marker, so the content checksum is verified only if the decoder finds it in
// the same input window as the block that ends the content. Measured with
// zstd 1.5.4: a frame whose checksum straddled a window boundary (3 frame
// lengths in 131,075) unpacked a damaged payload and ran it. So the end
// marker goes into a last block of its own, and empty blocks (3 bytes each,
// at most a dozen bytes in all) move that block and the checksum into the
// next window when they would straddle a boundary.
void PayloadWriter::endFrame() {
    for (;;) {
        ZSTD_inBuffer in = {nullptr, 0, 0};
        ZSTD_outBuffer out = {out_.data(), out_.size(), 0};
        const size_t remaining = ZSTD_compressStream2(cctx_, &out, &in, ZSTD_e_flush);
        check(remaining, "flush");
        emit(out_.data(), out.pos);
        if (remaining == 0)
            break;
    }
    const unsigned char endMarker[2] = {0, 0};
    std::vector<unsigned char> tail;
    ZSTD_inBuffer in = {endMarker, sizeof endMarker, 0};
    for (size_t remaining = 1; remaining != 0;) {
        ZSTD_outBuffer out = {out_.data(), out_.size(), 0};
        remaining = ZSTD_compressStream2(cctx_, &out, &in, ZSTD_e_end);
        check(remaining, "end");
        tail.insert(tail.end(), out_.data(), out_.data() + out.pos);
    }
    streamBytes_ += sizeof endMarker;
    // A launcher may count its portions from the stream region's first byte
    // (its decoder skips the options block) or from the frame's, once it
    // has read the block itself: the tail must sit inside one portion either
    // way. Without a block the two are one count.
    const auto straddles = [&](uint64_t origin) {
        const uint64_t at = written_ - origin;
        return at / LAUNCHER_READ_SIZE != (at + tail.size() - 1) / LAUNCHER_READ_SIZE;
    };
    while (checksum_ && (straddles(payloadStart_ + PAYLOAD_MAGIC_SIZE) || straddles(frameStart_)))
        emit(EMPTY_BLOCK, sizeof EMPTY_BLOCK);
    emit(tail.data(), tail.size());
}

void PayloadWriter::finish() {
    if (stage_ != Stage::Entries)
        throw std::logic_error("finish before the entry stream or inside an entry");
    endFrame();
    const unsigned char zeros[PAYLOAD_TRAILER_SIZE] = {};
    emit(zeros, (PAYLOAD_TRAILER_SIZE - (written_ + PAYLOAD_TRAILER_SIZE) % PAYLOAD_TRAILER_SIZE) % PAYLOAD_TRAILER_SIZE);
    // The trailer itself may reach past 4 GiB: only its position is read
    // back as a 32-bit value.
    unsigned char trailer[PAYLOAD_TRAILER_SIZE];
    storeLittle64(trailer, payloadStart_);
    sink_.write(trailer, sizeof trailer);
    written_ += sizeof trailer;
    stage_ = Stage::Finished;
}

std::optional<uint64_t> payloadStartFromTrailer(const unsigned char (&trailer)[PAYLOAD_TRAILER_SIZE], uint64_t fileSize) {
    uint64_t start = 0;
    for (int i = 3; i >= 0; --i)
        start = (start << 8) | trailer[i];
    if (start >= PAYLOAD_START_LIMIT || fileSize < PAYLOAD_TRAILER_SIZE || start + PAYLOAD_MAGIC_SIZE > fileSize - PAYLOAD_TRAILER_SIZE)
        return std::nullopt;
    return start;
}

bool isPayloadMagic(const unsigned char (&bytes)[PAYLOAD_MAGIC_SIZE]) {
    return std::memcmp(bytes, PAYLOAD_MAGIC, PAYLOAD_MAGIC_SIZE) == 0;
}
