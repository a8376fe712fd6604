// --extract: the tree the launcher would unpack, written into a new (or
// empty) folder: the files in payload order, then the links. A payload
// that turns out damaged, or an entry that cannot be made, removes what was
// written, as the launchers remove a refused payload's tree: the folder is
// either complete or gone (an empty folder given is left, empty).
#include "inspect/InspectModes.h"

#include "PackError.h"
#include "Unicode.h"
#include "inspect/ExtractTree.h"

#include <cstdio>

namespace {

class TreeEntries : public EntryHandler {
public:
    explicit TreeEntries(ExtractTree &tree) : tree_(tree) {}
    void beginEntry(const std::string &path, bool) override {
        tree_.createFile(path);
        ++files_;
    }
    void entryData(const unsigned char *data, size_t size) override {
        tree_.write(data, size);
        bytes_ += size;
    }
    void endEntry(const EntryAttributes *attributes) override { tree_.closeFile(attributes); }

    size_t files_ = 0;
    uint64_t bytes_ = 0;

private:
    ExtractTree &tree_;
};

} // namespace

int extractPackedFile(InputFile &file, const PackedFile &packed, const std::filesystem::path &directory) {
    ExtractTree tree(directory, launcherModes(packed.system));
    TreeEntries entries(tree);
    size_t links = 0, skipped = 0;
    try {
        const PayloadRead read = readPayload(file, packed.regionEnd, packed.name, packed.system, entries,
                                             [&](const PayloadRead &options) { checkLauncherReads(packed, options); });
        for (const StoredLink &link : read.options.links) {
            if (tree.createLink(link.path, link.target))
                ++links;
            else
                ++skipped;
        }
    } catch (...) {
        tree.removeAll();
        throw;
    }
    if (skipped != 0)
        std::fprintf(stderr, "onefile-pack: warning: %zu %s of the payload not made: this system makes no links\n",
                     skipped, skipped == 1 ? "link" : "links");
    std::fprintf(stderr, "onefile-pack: %s: %zu %s, %zu %s, %llu bytes\n", quoted(directory).c_str(), entries.files_,
                 entries.files_ == 1 ? "file" : "files", links, links == 1 ? "link" : "links",
                 static_cast<unsigned long long>(entries.bytes_));
    return EXIT_OK;
}
