#include "PackedFileWriter.h"

#include "FileIo.h"
#include "PackError.h"
#include "Progress.h"
#include "Unicode.h"
#include "core/LittleEndian.h"
#include "payload/PayloadWriter.h"
#include "pe/PeChecksum.h"

#include <algorithm>

namespace fs = std::filesystem;

namespace {

constexpr size_t READ_CHUNK = 1 << 20;

// Returns the number of data bytes packed. With rules, the entry carries its
// attributes, taken from the open file.
uint64_t packEntry(PayloadWriter &writer, const AppEntry &entry, const AttributeRules *rules, bool program,
                   std::vector<unsigned char> &buffer, Progress &progress) {
    InputFile file(entry.source);
    const uint64_t size = file.size();
    // The frame table was planned from the listed sizes.
    if (size != entry.size)
        throw PackError("the file " + quoted(entry.source) + " changed its size while the tree was being packed");
    if (rules != nullptr) {
        const EntryAttributes attributes = entryAttributes(file.stamp(), *rules, program);
        writer.beginEntry(entry.name, size, &attributes);
    } else {
        writer.beginEntry(entry.name, size);
    }
    for (uint64_t left = size; left > 0;) {
        checkInterrupted();
        const size_t got = file.read(buffer.data(), static_cast<size_t>(std::min<uint64_t>(buffer.size(), left)));
        if (got == 0)
            throw PackError("the file " + quoted(entry.source) + " shrank while it was being packed");
        writer.entryData(buffer.data(), got);
        left -= got;
        progress.advance(got);
    }
    unsigned char probe;
    if (file.read(&probe, 1) != 0)
        throw PackError("the file " + quoted(entry.source) + " grew while it was being packed");
    return size;
}

// Everything written also goes into the PE checksum.
class ChecksummingSink : public ByteSink {
public:
    explicit ChecksummingSink(ByteSink &out) : out_(out) {}
    void write(const void *data, size_t size) override {
        out_.write(data, size);
        checksum_.add(data, size);
    }
    uint32_t checksum() const { return checksum_.value(); }
    void amend(uint64_t offset, const unsigned char *before, const unsigned char *after, size_t size) {
        checksum_.amend(offset, before, after, size);
    }

private:
    ByteSink &out_;
    PeChecksum checksum_;
};

} // namespace

// The packed file: the image, the payload, then the PE checksum over both
// once everything is written. Nothing becomes the output before commit().
PackResult writePackedFile(const Options &options, const AppFolder &app, const PackedImage &image,
                           const std::vector<RequestedOption> &requested,
                           const std::optional<AttributeRules> &rules) {
    OutputFile output(options.output);
    ChecksummingSink sink(output);
    PayloadWriter writer(sink, options.compression);
    Progress progress(!options.quiet && standardErrorIsTerminal(), app.totalBytes);
    std::vector<unsigned char> buffer(READ_CHUNK);
    std::vector<PayloadOption> records;
    for (const RequestedOption &option : requested)
        records.push_back(option.record);

    writer.writeImage(image.bytes.data(), image.bytes.size());
    uint64_t streamBytes = END_MARKER_SIZE;
    for (const AppEntry &entry : app.entries)
        streamBytes += entryHeaderSize(entry.name, rules.has_value()) + entry.size;

    writer.beginEntries(records, streamBytes);
    PackResult result;
    for (const AppEntry &entry : app.entries)
        result.bytesIn += packEntry(writer, entry, rules ? &*rules : nullptr, &entry == &app.entries.front(), buffer,
                                    progress);
    writer.finish();
    if (const std::optional<uint64_t> keyOffset = writer.cacheKeyOffset()) {
        const std::string key = writer.cacheKey();
        const std::string placeholder = cacheKeyPlaceholder();
        output.writeAt(*keyOffset, key.data(), key.size());
        sink.amend(*keyOffset, reinterpret_cast<const unsigned char *>(placeholder.data()),
                   reinterpret_cast<const unsigned char *>(key.data()), key.size());
    }
    if (const std::optional<uint64_t> tableOffset = writer.frameTableOffset()) {
        const std::vector<unsigned char> &table = writer.frameTable();
        const std::vector<unsigned char> zeros(table.size());
        output.writeAt(*tableOffset, table.data(), table.size());
        sink.amend(*tableOffset, zeros.data(), table.data(), table.size());
    }
    if (image.checksumOffset != 0) {
        unsigned char checksum[4];
        storeLittle32(checksum, sink.checksum());
        output.writeAt(image.checksumOffset, checksum, sizeof checksum);
    }
    checkInterrupted();
    output.commit();
    progress.clear();
    result.bytesOut = writer.bytesWritten();
    result.fileSize = writer.bytesWritten();
    return result;
}
