// --info: what the file is and what its payload holds, as stored.
#include "inspect/InspectModes.h"

#include "PackError.h"
#include "Unicode.h"
#include "core/PayloadFormat.h"
#include "inspect/FrameFacts.h"
#include "inspect/WindowsIdentity.h"

#include <cinttypes>
#include <cstdio>
#include <optional>

namespace {

// All that either report prints, gathered by describePackedFile before the first byte of output.
// cacheEntry is set exactly when the payload has a cache key, and identity only for a Windows
// file; the printers rely on both.
struct Description {
    PayloadRead read;
    std::vector<ListedEntry> entries;
    uint64_t total = 0;
    std::vector<FrameFacts> frames;
    std::optional<std::string> cacheEntry;
    std::optional<WindowsIdentity> identity;
};

// One frame without a checksum makes the answer false for the whole payload.
bool allFramesChecksummed(const std::vector<FrameFacts> &frames) {
    for (const FrameFacts &frame : frames)
        if (!frame.checksum)
            return false;
    // An empty list passes the loop untouched, so it is answered here: no frames means no
    // checksum, not "yes".
    return !frames.empty();
}

// Picks the largest unit that divides the window exactly, so the text never rounds: 8388608 gives
// "8 MiB", 1572864 gives "1536 KiB" because it is not a whole number of MiB, and 1500 gives "1500
// bytes".
std::string windowText(uint64_t window) {
    if (window >= (1u << 20) && window % (1u << 20) == 0)
        return std::to_string(window >> 20) + " MiB";
    if (window >= (1u << 10) && window % (1u << 10) == 0)
        return std::to_string(window >> 10) + " KiB";
    return std::to_string(window) + " bytes";
}

// After a list variable's NAME=VALUE: where VALUE goes.
std::string variableModeText(unsigned mode) {
    // Any other mode adds nothing here; the JSON report calls that case "replace".
    return mode == LIST_VARIABLE_PREPEND  ? " (before the value it has)"
           : mode == LIST_VARIABLE_APPEND ? " (after the value it has)"
                                          : "";
}

// What the entries carry besides their bytes, and what of it the launcher
// restores: the Windows launcher applies the time alone.
std::string attributesText(const PackedFile &packed, const PayloadOptions &options) {
    // This test comes first because without stored attributes the target system makes no
    // difference to the answer.
    if (!options.entryAttributes)
        return "no (the launcher's own modes and the time of unpacking)";
    return packed.system == TargetSystem::Linux ? "every entry's time and mode"
                                                : "every entry's time (the Windows launcher applies no mode)";
}

// Pads the label to 18 columns so that the values line up. A longer label is not cut; it pushes
// its value to the right.
void line(const char *name, const std::string &value) { std::printf("%-18s %s\n", name, value.c_str()); }

// The report for people. Paths, arguments, variables and version strings go through displayText,
// so control characters in them cannot break a row or reach the terminal raw.
void printText(const PackedFile &packed, const Description &d) {
    const PayloadOptions &options = d.read.options;
    const PayloadLayout &layout = d.read.layout;
    line("platform:", packed.platform);
    line("launcher:", packed.launcher + ", options level " + std::to_string(packed.optionsLevel));
    // The program is the first entry in payload order, so at least one entry must have been read.
    line("program:", displayText(d.entries.front().path));
    for (size_t i = 0; i < options.arguments.size(); ++i)
        line(("argument " + std::to_string(i + 1) + ":").c_str(), displayText(options.arguments[i]));
    // variables and variableModes run in parallel: the mode at index i belongs to the variable at
    // index i, and both must have the same length.
    for (size_t i = 0; i < options.variables.size(); ++i)
        line(("variable " + std::to_string(i + 1) + ":").c_str(),
             displayText(options.variables[i]) + variableModeText(options.variableModes[i]));
    // cacheEntry may be dereferenced here because describePackedFile fills it whenever cacheKey is
    // set.
    line("cache:", options.cacheKey ? "key " + *options.cacheKey + ", entry " + displayText(*d.cacheEntry)
                                    : std::string("no (a fresh folder per run)"));
    line("files:", std::to_string(d.entries.size()) + ", " + std::to_string(d.total) + " bytes");
    line("links:", std::to_string(options.links.size()));
    line("attributes:", attributesText(packed, options));
    line("frames:", std::to_string(d.frames.size()));
    for (const FrameFacts &frame : d.frames)
        std::printf("  %" PRIu64 " bytes at %" PRIu64 ", window %s, %s%s\n", frame.size, frame.offset,
                    windowText(frame.window).c_str(), frame.checksum ? "checksum" : "no checksum",
                    frame.contentSize ? (", content size " + std::to_string(*frame.contentSize)).c_str() : "");
    // A verdict over the whole payload, while the rows above give the flag of each single frame.
    line("checksum:", allFramesChecksummed(d.frames) ? "yes" : "no");
    line("signed:", packed.certificateTable ? "yes: certificate table of " + std::to_string(packed.certificateSize) +
                                                  " bytes at " + std::to_string(*packed.certificateTable)
                                            : std::string("no"));
    // The share compares the stored payload with the unpacked size of the files: 250 bytes for
    // files of 1000 bytes give 25.0%. It can pass 100% for small files, as the payload's own
    // structures count too.
    line("payload:", std::to_string(payloadSize(d.read)) + " bytes at " + std::to_string(layout.start) + " (" +
                         percentOf(payloadSize(d.read), d.total) + " of the files)");
    // A blockSize of 0 means that no options block is stored. Otherwise the block is shown as 8
    // bytes longer than blockSize, starting 3 bytes into the payload: with blockSize 40 and a
    // start of 1000, "48 bytes at 1003".
    line("  options block:", options.blockSize != 0 ? std::to_string(options.blockSize + 8) + " bytes at " +
                                                          std::to_string(layout.start + 3)
                                                    : std::string("none"));
    line("  frames:", std::to_string(layout.framesEnd - layout.frames) + " bytes at " + std::to_string(layout.frames));
    // The gap between the last frame and the trailer. Both are file offsets, so framesEnd 1000 and
    // trailer 1007 give 7 bytes; the subtraction is unsigned and needs the trailer not to lie
    // before framesEnd.
    const uint64_t filler = layout.trailer - layout.framesEnd;
    line("  filler:", std::to_string(filler) + (filler == 1 ? " byte" : " bytes"));
    line("  trailer:", "at " + std::to_string(layout.trailer));
    line("file size:", std::to_string(packed.fileSize));
    if (options.formatRecord)
        line("format record:", displayText(*options.formatRecord));
    // Everything below is about Windows files alone; a row meant for both platforms has to go
    // above this return.
    if (!d.identity)
        return;
    const WindowsIdentity &identity = *d.identity;
    // The number is shown for any subsystem, and a word is added for the two that are named here.
    line("subsystem:", std::to_string(packed.subsystem) + (packed.subsystem == 2   ? " (GUI)"
                                                           : packed.subsystem == 3 ? " (console)"
                                                                                   : ""));
    line("icons:", std::to_string(identity.iconGroups) + (identity.iconGroups == 1 ? " group, " : " groups, ") +
                       std::to_string(identity.iconImages) + (identity.iconImages == 1 ? " image" : " images"));
    line("execution level:", identity.executionLevel);
    if (!identity.versionTable.empty())
        line("version strings:", "language " + identity.versionTable);
    for (const auto &[name, value] : identity.versionStrings)
        std::printf("  %s: %s\n", displayText(name).c_str(), displayText(value).c_str());
    // Comes in addition to the rows above, which show whatever identity holds even when there was
    // a problem.
    if (!identity.problem.empty())
        line("resources:", "cannot be read: " + identity.problem);
}

// The same facts for scripts. Strings are passed on as they are, because JsonWriter does the
// escaping; running displayText here as well would be redundant. An optional fact that is absent
// is written as null, so a reader finds its key in either case.
void printJson(const std::filesystem::path &path, const PackedFile &packed, const Description &d) {
    const PayloadOptions &options = d.read.options;
    const PayloadLayout &layout = d.read.layout;
    JsonWriter json;
    json.beginObject();
    writeFileMembers(json, path, packed);
    json.key("launcher").beginObject();
    json.key("kind").string(packed.launcherKey);
    json.key("options_level").number(packed.optionsLevel);
    json.endObject();
    json.key("program").string(d.entries.front().path);
    json.key("arguments").beginArray();
    for (const std::string &argument : options.arguments)
        json.string(argument);
    json.endArray();
    // Two parallel arrays instead of the text report's suffix: the element of "variable_modes" at
    // an index tells how the variable at that index is applied.
    json.key("variables").beginArray();
    for (const std::string &variable : options.variables)
        json.string(variable);
    json.endArray();
    json.key("variable_modes").beginArray();
    for (unsigned mode : options.variableModes)
        json.string(mode == LIST_VARIABLE_PREPEND ? "prepend" : mode == LIST_VARIABLE_APPEND ? "append" : "replace");
    json.endArray();
    // The key is written before the branch, so each branch must write exactly one value: an object
    // or null. The other optional members below follow the same pattern.
    json.key("cache");
    if (options.cacheKey) {
        json.beginObject();
        json.key("key").string(*options.cacheKey);
        json.key("entry").string(*d.cacheEntry);
        json.endObject();
    } else {
        json.null();
    }
    json.key("files").number(d.entries.size());
    json.key("total_size").number(d.total);
    json.key("links").number(options.links.size());
    json.key("entry_attributes").boolean(options.entryAttributes);
    json.key("frames").beginArray();
    for (const FrameFacts &frame : d.frames) {
        json.beginObject();
        json.key("offset").number(frame.offset);
        json.key("size").number(frame.size);
        json.key("window").number(frame.window);
        json.key("checksum").boolean(frame.checksum);
        json.key("content_size");
        if (frame.contentSize)
            json.number(*frame.contentSize);
        else
            json.null();
        json.endObject();
    }
    json.endArray();
    json.key("checksum").boolean(allFramesChecksummed(d.frames));
    json.key("signed").boolean(packed.certificateTable.has_value());
    json.key("certificate_table");
    if (packed.certificateTable) {
        json.beginObject();
        json.key("offset").number(*packed.certificateTable);
        json.key("size").number(packed.certificateSize);
        json.endObject();
    } else {
        json.null();
    }
    json.key("payload").beginObject();
    json.key("start").number(layout.start);
    json.key("size").number(payloadSize(d.read));
    // Here a missing options block is the number 0, where the text report says "none".
    json.key("options_block").number(options.blockSize != 0 ? options.blockSize + 8 : 0);
    json.key("frames_start").number(layout.frames);
    json.key("frames_end").number(layout.framesEnd);
    json.key("filler").number(layout.trailer - layout.framesEnd);
    json.key("trailer").number(layout.trailer);
    json.endObject();
    json.key("file_size").number(packed.fileSize);
    json.key("format_record");
    if (options.formatRecord)
        json.string(*options.formatRecord);
    else
        json.null();
    // null for a Linux file. An object with a non-null "problem" means that reading the resources
    // met trouble.
    json.key("identity");
    if (d.identity) {
        const WindowsIdentity &identity = *d.identity;
        json.beginObject();
        json.key("subsystem").number(packed.subsystem);
        json.key("icon_groups").number(identity.iconGroups);
        json.key("icon_images").number(identity.iconImages);
        json.key("execution_level").string(identity.executionLevel);
        json.key("version_language").string(identity.versionTable);
        json.key("version_strings").beginObject();
        for (const auto &[name, value] : identity.versionStrings)
            json.key(name.c_str()).string(value);
        json.endObject();
        json.key("problem");
        if (identity.problem.empty())
            json.null();
        else
            json.string(identity.problem);
        json.endObject();
    } else {
        json.null();
    }
    json.endObject();
    std::fputs(json.text().c_str(), stdout);
}

} // namespace

// Collects everything first and prints last, so that an exception on the way leaves standard
// output empty instead of holding half a report.
int describePackedFile(InputFile &file, const PackedFile &packed, bool json) {
    EntryList entries;
    Description d;
    // No launcher check: --info also describes a payload whose options its own launcher would
    // refuse. This read has to come first, as the layout and options used below are its result.
    d.read = readEntries(file, packed, entries, false);
    d.entries = entries.entries();
    d.total = entries.totalSize();
    // The frames are walked a second time, in the file itself, over the range that the read above
    // has found.
    d.frames = framesOf(file, d.read.layout.frames, d.read.layout.framesEnd);
    if (d.read.options.cacheKey) {
        // The entry's name is worked out from the file's present name and the key, not read from
        // the payload.
        const std::string name = displayPath(file.path().filename());
        d.cacheEntry = cacheEntryNameOf(name, *d.read.options.cacheKey);
    }
    if (packed.system == TargetSystem::Windows)
        d.identity = windowsIdentityOf(file);
    if (json)
        printJson(file.path(), packed, d);
    else
        printText(packed, d);
    return EXIT_OK;
}
