/*
 * Opens the requested file, finds out what it is and hands it to the function for the chosen mode.
 * The helpers that the modes share stand here too: the read into an EntryList, the launcher check
 * and small calculations for the reports. Identification comes before any mode runs, so a file
 * that is not a packed one fails the same way in each of them.
 */
#include "inspect/Inspect.h"

#include "PackError.h"
#include "Unicode.h"
#include "inspect/InspectModes.h"
#include "payload/PayloadWriter.h"

#include <cstdio>
#include <system_error>

namespace fs = std::filesystem;

PayloadRead readEntries(InputFile &file, const PackedFile &packed, EntryList &entries, bool launcherCheck) {
    // The check travels into readPayload as a callback, so a refusal is thrown from within the
    // read and not after it.
    return readPayload(file, packed.regionEnd, packed.name, packed.system, entries, [&](const PayloadRead &read) {
        if (launcherCheck)
            checkLauncherReads(packed, read);
    });
}

void checkLauncherReads(const PackedFile &packed, const PayloadRead &read) {
    for (uint16_t kind : read.options.criticalKinds) {
        // A launcher reads the options up to its own level: at level 2, an option of level 2
        // passes and one of level 3 is refused. The first refused kind is the one named.
        if (optionLevel(kind) <= packed.optionsLevel)
            continue;
        char text[8];
        std::snprintf(text, sizeof text, "0x%04x", kind);
        throw PayloadDamage(packed.name + " does not start: its payload holds option " + text +
                                ", which its launcher (options level " + std::to_string(packed.optionsLevel) +
                                ") does not read",
                            EXIT_DAMAGED);
    }
}

// The trailer's offset is where it begins, so its own size is added to reach the payload's end.
uint64_t payloadSize(const PayloadRead &read) { return read.layout.trailer + PAYLOAD_TRAILER_SIZE - read.layout.start; }

std::string percentOf(uint64_t part, uint64_t whole) {
    char text[32];
    // An empty whole gives 0.0% instead of a division by zero; 1 of 8 gives 12.5%.
    std::snprintf(text, sizeof text, "%.1f%%", whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / whole);
    return text;
}

void writeFileMembers(JsonWriter &json, const fs::path &path, const PackedFile &packed) {
    json.key("file").string(displayPath(path));
    json.key("platform").string(packed.platformKey);
}

int runInspect(const InspectRequest &request) {
    std::error_code ec;
    const fs::file_status status = fs::status(request.file, ec);
    if (!fs::exists(status))
        throw PackError("the file " + quoted(request.file) + " does not exist");
    if (fs::is_directory(status))
        notPackedFile(request.file, "it is a folder");
    InputFile file(request.file);
    PackedFile packed;
    try {
        packed = identifyPackedFile(file);
    } catch (const PackError &error) {
        // A script that asked for a verdict gets one on standard output.
        if (request.mode == InspectMode::Verify && request.json) {
            JsonWriter json;
            json.beginObject();
            json.key("file").string(displayPath(request.file));
            json.key("ok").boolean(false);
            json.key("status").number(static_cast<uint64_t>(error.status()));
            json.key("problem").string(error.what());
            json.endObject();
            std::fputs(json.text().c_str(), stdout);
        }
        // Rethrown after the JSON verdict, so the caller still sees the failure and its status.
        throw;
    }
    switch (request.mode) {
    case InspectMode::List:
        return listPackedFile(file, packed, request.json);
    case InspectMode::Info:
        return describePackedFile(file, packed, request.json);
    case InspectMode::Verify:
        return verifyPackedFile(file, packed, request.json);
    case InspectMode::Extract:
        break;
    case InspectMode::None:
        return EXIT_USAGE;
    }
    fs::path directory;
    if (request.directory) {
        directory = *request.directory;
    } else {
        // A new folder in the current one, named after the file: "app.exe"
        // and "app" both give "app.unpacked".
        fs::path name = request.file.filename();
        if (name.extension() == ".exe" || name.extension() == ".EXE")
            name.replace_extension();
        directory = name;
        // Appends to the name itself, where "/" would add a folder level. Other extensions stay:
        // "tool.bin" gives "tool.bin.unpacked".
        directory += ".unpacked";
    }
    return extractPackedFile(file, packed, directory);
}
