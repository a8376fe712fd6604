// --list: one line per entry in payload order, then one summary line. The
// payload stores no folders, modes or times yet: a line holds the type, the
// size and the path (a link's target after "->").
#include "inspect/InspectModes.h"

#include "PackError.h"

#include <cinttypes>
#include <cstdio>

namespace {

void printText(const std::vector<ListedEntry> &entries, const PayloadRead &read, uint64_t total) {
    for (const ListedEntry &entry : entries)
        std::printf("file %12" PRIu64 "  %s\n", entry.size, displayText(entry.path).c_str());
    for (const StoredLink &link : read.options.links)
        std::printf("link %12s  %s -> %s\n", "", displayText(link.path).c_str(), displayText(link.target).c_str());
    const size_t links = read.options.links.size();
    std::printf("%zu %s, %zu %s, %" PRIu64 " bytes; payload %" PRIu64 " bytes (%s)\n", entries.size(),
                entries.size() == 1 ? "file" : "files", links, links == 1 ? "link" : "links", total,
                payloadSize(read), percentOf(payloadSize(read), total).c_str());
}

void printJson(const std::filesystem::path &path, const PackedFile &packed, const std::vector<ListedEntry> &entries,
               const PayloadRead &read, uint64_t total) {
    JsonWriter json;
    json.beginObject();
    writeFileMembers(json, path, packed);
    json.key("entries").beginArray();
    for (size_t i = 0; i < entries.size(); ++i) {
        json.beginObject();
        json.key("type").string("file");
        json.key("path").string(entries[i].path);
        json.key("size").number(entries[i].size);
        json.key("program").boolean(i == 0);
        json.endObject();
    }
    for (const StoredLink &link : read.options.links) {
        json.beginObject();
        json.key("type").string("link");
        json.key("path").string(link.path);
        json.key("target").string(link.target);
        json.endObject();
    }
    json.endArray();
    json.key("files").number(entries.size());
    json.key("links").number(read.options.links.size());
    json.key("total_size").number(total);
    json.key("payload_size").number(payloadSize(read));
    json.endObject();
    std::fputs(json.text().c_str(), stdout);
}

} // namespace

int listPackedFile(InputFile &file, const PackedFile &packed, bool json) {
    EntryList entries;
    const PayloadRead read = readEntries(file, packed, entries, false);
    if (json)
        printJson(file.path(), packed, entries.entries(), read, entries.totalSize());
    else
        printText(entries.entries(), read, entries.totalSize());
    return EXIT_OK;
}
