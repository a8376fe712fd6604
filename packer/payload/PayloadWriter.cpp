#include "payload/PayloadWriter.h"

#include "core/LittleEndian.h"
#include "PackError.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace {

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

uint64_t entryHeaderSize(const std::u16string &name, bool attributes) {
    return 2 * (name.size() + 1) + ENTRY_SIZE_FIELD_SIZE + (attributes ? ENTRY_ATTRIBUTES_SIZE : 0);
}

// Frames are cut when a full frame's content is followed by more; the end
// marker goes into a frame of its own when it would not fit the last one.
uint64_t frameCountOf(uint64_t streamBytes) {
    const uint64_t content = streamBytes > END_MARKER_SIZE ? streamBytes - END_MARKER_SIZE : 0;
    const uint64_t full = content != 0 ? (content - 1) / FRAME_CONTENT_SIZE : 0;
    const uint64_t rest = content - full * FRAME_CONTENT_SIZE;
    return full + (rest + END_MARKER_SIZE > FRAME_CONTENT_SIZE ? 2 : 1);
}

// Every frame is compressed whole by one context on one thread, so that the
// output does not depend on the number of workers. The library sets the
// window to the frame's content, which it knows, and writes that size in
// the frame header.
PayloadWriter::PayloadWriter(ByteSink &sink, const CompressionSettings &settings)
    : sink_(sink), out_(ZSTD_CStreamOutSize()), checksum_(settings.checksum) {
    for (int i = 0; i < std::max(1, settings.workers); ++i) {
        ZSTD_CCtx *cctx = ZSTD_createCCtx();
        if (cctx == nullptr)
            throw PackError("compression failed: out of memory");
        cctxs_.push_back(cctx);
        check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, settings.level), "level");
        check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, FRAME_WINDOW_LOG_LIMIT), "window");
        check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 1), "content size flag");
        check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, settings.checksum ? 1 : 0), "checksum flag");
        check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_dictIDFlag, 0), "dictionary id flag");
    }
    pending_.reserve(FRAME_CONTENT_SIZE);
}

PayloadWriter::~PayloadWriter() {
    for (ZSTD_CCtx *cctx : cctxs_)
        ZSTD_freeCCtx(cctx);
}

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

void PayloadWriter::beginEntries(const std::vector<PayloadOption> &requested, uint64_t plannedStreamBytes) {
    if (stage_ != Stage::Image)
        throw std::logic_error("beginEntries twice");
    if (written_ >= PAYLOAD_START_LIMIT)
        throw PackError("the launcher image is 2 GiB or larger; the launcher cannot reach a payload after it");
    std::vector<PayloadOption> options = requested;
    plannedStreamBytes_ = plannedStreamBytes;
    if (plannedStreamBytes != 0 && frameCountOf(plannedStreamBytes) > 1) {
        const uint64_t frames = frameCountOf(plannedStreamBytes);
        if (frames > OPTION_VALUE_LIMIT / FRAME_TABLE_ENTRY_SIZE)
            throw PackError("the packed file would have more frames than its frame table can hold");
        options.push_back({OPTION_FRAME_TABLE, std::vector<unsigned char>(frames * FRAME_TABLE_ENTRY_SIZE)});
    }
    payloadStart_ = written_;
    emit(PAYLOAD_MAGIC, PAYLOAD_MAGIC_SIZE);
    const std::vector<unsigned char> block = optionsBlock(options);
    // The key hashes every other record but the frame table, which the
    // frames decide, then the frames from here on.
    size_t at = OPTIONS_HEADER_SIZE + OPTIONS_SIGNATURE_SIZE;
    for (const PayloadOption &option : options) {
        if (option.kind == OPTION_CACHE_KEY) {
            if (cacheKey_ || option.value.size() != CACHE_KEY_SIZE)
                throw std::logic_error("a second cache key record, or one of another size");
            cacheKey_ = std::make_unique<CacheKey>();
            cacheKeyOffset_ = written_ + at + OPTIONS_RECORD_HEADER_SIZE;
        }
        if (option.kind == OPTION_FRAME_TABLE) {
            if (frameTableOffset_)
                throw std::logic_error("a frame table among the requested options");
            frameTableOffset_ = written_ + at + OPTIONS_RECORD_HEADER_SIZE;
        }
        at += OPTIONS_RECORD_HEADER_SIZE + option.value.size();
        if (option.kind == OPTION_ENTRY_ATTRIBUTES)
            attributes_ = true;
    }
    for (const PayloadOption &option : options)
        if (cacheKey_ && option.kind != OPTION_CACHE_KEY && option.kind != OPTION_FRAME_TABLE)
            cacheKey_->addRecord(option.kind, option.value.data(), option.value.size());
    emit(block.data(), block.size());
    frameStart_ = written_;
    stage_ = Stage::Entries;
}

// The entry stream goes into frames of FRAME_CONTENT_SIZE bytes, a batch of
// one per worker compressed at once; the last frame waits for finish().
void PayloadWriter::compress(const void *data, size_t size) {
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    streamBytes_ += size;
    while (size != 0) {
        if (pending_.size() == FRAME_CONTENT_SIZE) {
            batch_.push_back(std::move(pending_));
            pending_ = {};
            pending_.reserve(FRAME_CONTENT_SIZE);
            if (batch_.size() == cctxs_.size())
                compressBatch();
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>(size, FRAME_CONTENT_SIZE - pending_.size()));
        pending_.insert(pending_.end(), bytes, bytes + n);
        bytes += n;
        size -= n;
    }
}

void PayloadWriter::noteFrame(uint64_t compressed, uint64_t content) {
    if (!frameTableOffset_)
        return;
    if (compressed > UINT32_MAX || frameTable_.size() + FRAME_TABLE_ENTRY_SIZE > frameCountOf(plannedStreamBytes_) * FRAME_TABLE_ENTRY_SIZE)
        throw std::logic_error("a frame that its table cannot describe");
    unsigned char entry[FRAME_TABLE_ENTRY_SIZE];
    storeLittle32(entry, static_cast<uint32_t>(compressed));
    storeLittle32(entry + 4, static_cast<uint32_t>(content));
    frameTable_.insert(frameTable_.end(), entry, entry + sizeof entry);
}

void PayloadWriter::compressBatch() {
    batchOut_.resize(batch_.size());
    std::vector<std::string> errors(batch_.size());
    auto one = [&](size_t i) {
        std::vector<unsigned char> &out = batchOut_[i];
        out.resize(ZSTD_compressBound(batch_[i].size()));
        ZSTD_CCtx_reset(cctxs_[i], ZSTD_reset_session_only);
        const size_t n = ZSTD_compress2(cctxs_[i], out.data(), out.size(), batch_[i].data(), batch_[i].size());
        if (ZSTD_isError(n))
            errors[i] = ZSTD_getErrorName(n);
        else
            out.resize(n);
    };
    if (batch_.size() == 1) {
        one(0);
    } else {
        std::vector<std::thread> threads;
        for (size_t i = 0; i < batch_.size(); ++i)
            threads.emplace_back(one, i);
        for (std::thread &thread : threads)
            thread.join();
    }
    for (size_t i = 0; i < batch_.size(); ++i) {
        if (!errors[i].empty())
            throw PackError("compression failed (frame): " + errors[i]);
        emit(batchOut_[i].data(), batchOut_[i].size());
        noteFrame(batchOut_[i].size(), batch_[i].size());
    }
    batch_.clear();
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
    if (header.size() != entryHeaderSize(name, attributes_))
        throw std::logic_error("an entry header of another size than entryHeaderSize");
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
// next window when they would straddle a boundary. The frames before the
// last end with their checksums inside the stream, which the decoder always
// reads before the next frame's first byte.
void PayloadWriter::endLastFrame() {
    if (pending_.size() + END_MARKER_SIZE > FRAME_CONTENT_SIZE) {
        batch_.push_back(std::move(pending_));
        pending_ = {};
    }
    if (!batch_.empty())
        compressBatch();
    ZSTD_CCtx *cctx = cctxs_.front();
    ZSTD_CCtx_reset(cctx, ZSTD_reset_session_only);
    check(ZSTD_CCtx_setPledgedSrcSize(cctx, pending_.size() + END_MARKER_SIZE), "content size");
    const uint64_t before = written_;
    ZSTD_inBuffer content = {pending_.data(), pending_.size(), 0};
    for (;;) {
        ZSTD_outBuffer out = {out_.data(), out_.size(), 0};
        const size_t remaining = ZSTD_compressStream2(cctx, &out, &content, ZSTD_e_flush);
        check(remaining, "flush");
        emit(out_.data(), out.pos);
        if (remaining == 0 && content.pos == content.size)
            break;
    }
    const unsigned char endMarker[END_MARKER_SIZE] = {0, 0};
    std::vector<unsigned char> tail;
    ZSTD_inBuffer in = {endMarker, sizeof endMarker, 0};
    for (size_t remaining = 1; remaining != 0;) {
        ZSTD_outBuffer out = {out_.data(), out_.size(), 0};
        remaining = ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end);
        check(remaining, "end");
        tail.insert(tail.end(), out_.data(), out_.data() + out.pos);
    }
    streamBytes_ += sizeof endMarker;
    // A launcher may count its portions from the stream region's first byte
    // (its decoder skips the options block) or from the first frame's, once
    // it has read the block itself: the tail must sit inside one portion
    // either way. Without a block the two are one count.
    const auto straddles = [&](uint64_t origin) {
        const uint64_t at = written_ - origin;
        return at / LAUNCHER_READ_SIZE != (at + tail.size() - 1) / LAUNCHER_READ_SIZE;
    };
    while (checksum_ && (straddles(payloadStart_ + PAYLOAD_MAGIC_SIZE) || straddles(frameStart_)))
        emit(EMPTY_BLOCK, sizeof EMPTY_BLOCK);
    emit(tail.data(), tail.size());
    noteFrame(written_ - before, pending_.size() + END_MARKER_SIZE);
    pending_.clear();
}

void PayloadWriter::finish() {
    if (stage_ != Stage::Entries)
        throw std::logic_error("finish before the entry stream or inside an entry");
    if (plannedStreamBytes_ != 0 && streamBytes_ + END_MARKER_SIZE != plannedStreamBytes_)
        throw std::logic_error("an entry stream of another size than planned");
    endLastFrame();
    if (frameTableOffset_ && frameTable_.size() != frameCountOf(plannedStreamBytes_) * FRAME_TABLE_ENTRY_SIZE)
        throw std::logic_error("fewer frames than their table holds");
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
