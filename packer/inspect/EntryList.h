// The entries of a payload as the core delivers them, without their data:
// what --list, --info and --verify report.
#ifndef ONEFILE_PACKER_INSPECT_ENTRY_LIST_H
#define ONEFILE_PACKER_INSPECT_ENTRY_LIST_H

#include "inspect/PayloadReading.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ListedEntry {
    std::string path; // by the core's rules: relative, '/'
    uint64_t size = 0;
    std::optional<EntryAttributes> attributes; // as stored, in a payload that keeps them
};

class EntryList : public EntryHandler {
public:
    void beginEntry(const std::string &path, bool program) override;
    void entryData(const unsigned char *data, size_t size) override;
    void endEntry(const EntryAttributes *attributes) override;

    const std::vector<ListedEntry> &entries() const { return entries_; }
    uint64_t totalSize() const { return total_; }

private:
    std::vector<ListedEntry> entries_;
    uint64_t total_ = 0;
};

// A stored time in ISO 8601, UTC, with all nine digits of its nanoseconds:
// "2001-09-09T01:46:40.123456700Z". Years 1601 to 9999, before 1970 too,
// whatever the host's own calendar functions take.
std::string entryTimeText(const EntryAttributes &attributes);

#endif
