// onefile-pack's look inside a packed file, of either platform, without
// running it: --list, --info, --verify and --extract, the first three also
// as one JSON document (--json). The payload is read through the core
// (PayloadReading.h); the rest only formats what it found.
//
// Exit status: 0 done; 1 not a packed file, an I/O error, a folder that
// cannot be used; 2 usage; 3 a payload the launchers refuse (damaged, cut
// off, altered, or holding what its launcher does not read).
#ifndef ONEFILE_PACKER_INSPECT_INSPECT_H
#define ONEFILE_PACKER_INSPECT_INSPECT_H

#include <filesystem>
#include <optional>

enum class InspectMode { None, List, Info, Verify, Extract };

struct InspectRequest {
    InspectMode mode = InspectMode::None;
    std::filesystem::path file;
    std::optional<std::filesystem::path> directory; // --extract's DIR
    bool json = false;
};

int runInspect(const InspectRequest &request);

#endif
