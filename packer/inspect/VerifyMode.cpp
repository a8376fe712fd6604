// --verify: the whole payload read as its launcher reads it (every frame
// decoded and its checksum checked, the options block, every name by the
// core's rules, the end of the stream, the options its launcher reads);
// "ok" and a summary, or the one line that says what is wrong (status 3).
#include "inspect/InspectModes.h"

#include "PackError.h"
#include "Unicode.h"
#include "inspect/FrameFacts.h"

#include <cinttypes>
#include <cstdio>

namespace {

void printJson(const std::filesystem::path &path, const PackedFile &packed, const PayloadRead *read,
               const EntryList &entries, size_t frames, bool checksum, const PayloadDamage *damage) {
    JsonWriter json;
    json.beginObject();
    writeFileMembers(json, path, packed);
    json.key("ok").boolean(damage == nullptr);
    json.key("status").number(damage ? static_cast<uint64_t>(damage->status()) : 0);
    json.key("problem");
    if (damage)
        json.string(damage->what());
    else
        json.null();
    if (read != nullptr) {
        json.key("files").number(entries.entries().size());
        json.key("links").number(read->options.links.size());
        json.key("total_size").number(entries.totalSize());
        json.key("payload_size").number(payloadSize(*read));
        json.key("frames").number(frames);
        json.key("checksum").boolean(checksum);
    }
    json.endObject();
    std::fputs(json.text().c_str(), stdout);
}

} // namespace

int verifyPackedFile(InputFile &file, const PackedFile &packed, bool json) {
    EntryList entries;
    PayloadRead read;
    try {
        read = readEntries(file, packed, entries, true);
    } catch (const PayloadDamage &damage) {
        if (json)
            printJson(file.path(), packed, nullptr, entries, 0, false, &damage);
        throw;
    }
    const std::vector<FrameFacts> frames = framesOf(file, read.layout.frames, read.layout.framesEnd);
    bool checksum = !frames.empty();
    for (const FrameFacts &frame : frames)
        checksum = checksum && frame.checksum;
    if (json) {
        printJson(file.path(), packed, &read, entries, frames.size(), checksum, nullptr);
        return EXIT_OK;
    }
    const size_t files = entries.entries().size(), links = read.options.links.size();
    std::printf("ok: %s: %zu %s, %zu %s, %" PRIu64 " bytes in %zu %s, %s\n", packed.name.c_str(), files,
                files == 1 ? "file" : "files", links, links == 1 ? "link" : "links", entries.totalSize(),
                frames.size(), frames.size() == 1 ? "frame" : "frames",
                checksum ? "checksum verified"
                         : "no checksum (packed with --no-checksum: damage inside the files' data cannot be told)");
    return EXIT_OK;
}
