// --list: one line per entry in payload order, then one summary line. A
// line holds the type, the size, the mode and the time, and the path (a
// link's target after "->"); "-" for a mode or time the payload does not
// keep. Modes are shown for a Linux payload alone: the Windows launcher
// applies none. The payload records no folders, and no link's mode or time.
#include "inspect/InspectModes.h"

#include "PackError.h"

#include <cinttypes>
#include <cstdio>

namespace {

// Whether the file's launcher applies the stored mode bits.
bool modesApplied(const PackedFile &packed) { return packed.system == TargetSystem::Linux; }

std::string modeText(const ListedEntry &entry, const PackedFile &packed) {
    if (!entry.attributes || !modesApplied(packed))
        return "-";
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(entry.attributes->mode));
    return text;
}

std::string timeText(const ListedEntry &entry) { return entry.attributes ? entryTimeText(*entry.attributes) : "-"; }

// The time column's width: "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ".
constexpr int TIME_WIDTH = 30;

void printText(const std::vector<ListedEntry> &entries, const PackedFile &packed, const PayloadRead &read,
               uint64_t total) {
    for (const ListedEntry &entry : entries)
        std::printf("file %12" PRIu64 "  %-4s  %-*s  %s\n", entry.size, modeText(entry, packed).c_str(), TIME_WIDTH,
                    timeText(entry).c_str(), displayText(entry.path).c_str());
    for (const StoredLink &link : read.options.links)
        std::printf("link %12s  %-4s  %-*s  %s -> %s\n", "", "-", TIME_WIDTH, "-", displayText(link.path).c_str(),
                    displayText(link.target).c_str());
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
        const ListedEntry &entry = entries[i];
        json.beginObject();
        json.key("type").string("file");
        json.key("path").string(entry.path);
        json.key("size").number(entry.size);
        json.key("program").boolean(i == 0);
        json.key("mode");
        if (entry.attributes && modesApplied(packed))
            json.number(entry.attributes->mode);
        else
            json.null();
        // The text, and the time as two exact numbers: a count of
        // nanoseconds would pass 2^53, where many JSON readers round.
        json.key("mtime");
        if (entry.attributes)
            json.string(entryTimeText(*entry.attributes));
        else
            json.null();
        json.key("mtime_seconds");
        if (entry.attributes)
            json.signedNumber(entry.attributes->seconds);
        else
            json.null();
        json.key("mtime_nanoseconds");
        if (entry.attributes)
            json.number(entry.attributes->nanoseconds);
        else
            json.null();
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
        printText(entries.entries(), packed, read, entries.totalSize());
    return EXIT_OK;
}
