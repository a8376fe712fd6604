#include "inspect/EntryList.h"

void EntryList::beginEntry(const std::string &path, bool) { entries_.push_back({path, 0}); }

void EntryList::entryData(const unsigned char *, size_t size) {
    entries_.back().size += size;
    total_ += size;
}
