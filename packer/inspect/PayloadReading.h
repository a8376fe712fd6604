// A packed file's payload read through the launchers' own core (core/): the
// location, the reader, the options block, the entry stream and the entry
// name rules are the code the launchers run and the fuzz target covers.
// This half supplies the core's platform operations over an InputFile and
// hands each entry to an EntryHandler; every check of the core that fails
// becomes a PayloadDamage, thrown out of the core (which holds nothing that
// needs unwinding). Nothing else in the packer parses a payload.
//
// The core keeps its state in process-wide storage: one payload at a time.
#ifndef ONEFILE_PACKER_INSPECT_PAYLOAD_READING_H
#define ONEFILE_PACKER_INSPECT_PAYLOAD_READING_H

#include "FileIo.h"
#include "PackError.h"
#include "TargetSystem.h"
#include "core/PayloadFormat.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The status of a payload that the launchers refuse: damaged, cut off,
// altered, or holding what a launcher does not read.
constexpr int EXIT_DAMAGED = 3;

// What the core found wrong, as the one line the Linux launcher prints for
// it (the file named as the caller names it), and the launcher's status.
class PayloadDamage : public PackError {
public:
    PayloadDamage(const std::string &message, int status) : PackError(message, status) {}
};

// A symbolic link of the links record, as stored.
struct StoredLink {
    std::string path;
    std::string target;
};

// What the options block says (all empty without one).
struct PayloadOptions {
    size_t blockSize = 0; // the block's content, "ZOPT" included; 0: no block
    std::optional<std::string> formatRecord;
    std::vector<std::string> arguments; // as stored: {dir} unexpanded
    std::vector<std::string> variables; // NAME=VALUE as stored
    // How each of them is set, in the same order: VARIABLE_REPLACES,
    // LIST_VARIABLE_PREPEND or LIST_VARIABLE_APPEND.
    std::vector<unsigned> variableModes;
    std::optional<std::string> cacheKey;
    std::vector<StoredLink> links;
    // Every entry carries its time and mode bits (OPTION_ENTRY_ATTRIBUTES).
    bool entryAttributes = false;
    // The critical kinds present (in kind order), for the level check.
    std::vector<uint16_t> criticalKinds;
};

// Where the parts lie, in file offsets.
struct PayloadLayout {
    uint64_t start = 0;       // the magic
    uint64_t trailer = 0;     // the trailer's offset: the stream region's end
    uint64_t frames = 0;      // the first frame of the entry stream, after the options block
    uint64_t framesEnd = 0;   // just after the last byte the reader consumed
};

// Receives the entries in payload order; path is the name by the core's
// rules, a relative UTF-8 path with '/'. The core reads an entry's
// attributes after its name and size, so they come with its end (for an
// empty file too): checked, or nullptr in a payload without them.
class EntryHandler {
public:
    virtual ~EntryHandler() = default;
    virtual void beginEntry(const std::string &path, bool program) = 0;
    virtual void entryData(const unsigned char *data, size_t size) = 0;
    virtual void endEntry(const EntryAttributes *attributes) = 0;
};

struct PayloadRead {
    PayloadOptions options;
    PayloadLayout layout;
};

// Reads the whole payload of file whose trailer is the 8 bytes before
// regionEnd (the file's size, or a certificate table's offset). afterOptions
// runs once the options block is read, before any entry (it may throw to
// refuse the file); then every entry goes to handler, and the end of the
// stream is checked as the launchers check it. Entry names follow the
// core's rules (entryPathOf), which refuse a name that leaves the folder in
// either platform's separators, and for a Windows payload first the Windows
// launcher's (EntryNameRules.h). fileName is the file as
// messages name it. Throws PayloadDamage.
PayloadRead readPayload(InputFile &file, uint64_t regionEnd, const std::string &fileName, TargetSystem system,
                        EntryHandler &handler, const std::function<void(const PayloadRead &)> &afterOptions);

// The payload's start as the trailer before regionEnd names it, if the magic
// is there: whether the file carries a payload at all.
std::optional<uint64_t> payloadStartAt(InputFile &file, uint64_t regionEnd);

// The cache entry's name a launcher called fileName (its base name, UTF-8)
// gives a payload of this key.
std::string cacheEntryNameOf(const std::string &fileName, const std::string &key);

#endif
