#include "PackSummary.h"

#include "Unicode.h"
#include "payload/PayloadWriter.h"

#include <cstdio>

namespace fs = std::filesystem;

// The count of links and of left-out files appears only when there are any.
static std::string treeFigures(const AppFolder &app) {
    std::string figures;
    if (!app.links.empty())
        figures += ", " + std::to_string(app.links.size()) + (app.links.size() == 1 ? " link" : " links");
    if (app.excludedFiles != 0)
        figures += ", " + std::to_string(app.excludedFiles) + (app.excludedFiles == 1 ? " file" : " files") +
                   " left out by --exclude";
    return figures;
}

void reportPacked(const Options &options, const AppFolder &app, const ProgramInfo &program,
                  const std::vector<std::string> &warnings, const LauncherChoice &choice, const PackedImage &image,
                  const PackResult &result) {
    if (!program.note.empty())
        std::fprintf(stderr, "onefile-pack: %s\n", program.note.c_str());
    for (const std::string &warning : warnings)
        std::fprintf(stderr, "onefile-pack: %s\n", warning.c_str());
    // Bytes out: the whole packed file, launcher included, so that the
    // figure is what the user ships.
    if (!options.quiet)
        std::fprintf(stderr, "onefile-pack: %s: %zu %s, %llu bytes in, %llu bytes out (%.1f%%)%s; %s\n",
                     displayPath(options.output).c_str(), app.entries.size(),
                     app.entries.size() == 1 ? "file" : "files", static_cast<unsigned long long>(result.bytesIn),
                     static_cast<unsigned long long>(result.bytesOut),
                     result.bytesIn == 0 ? 0.0 : 100.0 * result.bytesOut / result.bytesIn, treeFigures(app).c_str(),
                     choice.reason.c_str());
    const Identity &identity = image.identity;
    if (!options.quiet && image.checksumOffset != 0 && identity.executionLevel != "asInvoker")
        std::fprintf(stderr, "onefile-pack: execution level %s: %s\n", identity.executionLevel.c_str(),
                     identity.levelReason.c_str());
    if (result.fileSize > MAX_SIGNABLE_SIZE)
        std::fprintf(stderr, "onefile-pack: warning: %s is larger than 2 GiB; once signed it would not start\n",
                     displayPath(options.output).c_str());
}
