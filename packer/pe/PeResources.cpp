#include "pe/PeResources.h"

#include <algorithm>
#include <stdexcept>
#include <tuple>

namespace {

using pe::alignUp;

constexpr uint32_t HIGH_BIT = 0x80000000u; // a string name, or a table rather than a leaf
constexpr size_t TABLE_HEADER = 16;
constexpr size_t TABLE_ENTRY = 8;
constexpr size_t LEAF = 16;
constexpr size_t DATA_ALIGNMENT = 8;

// Changes only a to z; accented letters stay as they are, and no locale is consulted.
char16_t upperAscii(char16_t unit) { return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - 32) : unit; }

class TreeReader {
public:
    TreeReader(const PeImage &image, const std::function<bool(const ResourceKey &)> &wanted)
        : image_(image), wanted_(wanted) {
        const PeDirectory directory = image.directory(pe::DIRECTORY_RESOURCE);
        // No directory is not an error: present_ stays false and read() returns an empty list.
        if (directory.rva == 0)
            return;
        const PeSection *section = image.sectionAt(directory.rva);
        if (section == nullptr)
            throw PeFormatError("the resource directory lies outside every section");
        // The tree's offsets count from the directory's start and may reach
        // anywhere in the rest of its section.
        const uint64_t offset = uint64_t{directory.rva} - section->virtualAddress;
        // Bytes from the tree's start to the end of the file, compared before subtracting so the
        // result cannot wrap. With the section's data at 0x400, the tree 0x200 into it and a file
        // of 0x900 bytes, 0x300 are left; if the section claims 0x400 more, the smaller 0x300 is
        // read.
        const uint64_t fileLeft =
            image.file().size() > section->rawPointer + offset ? image.file().size() - section->rawPointer - offset : 0;
        const uint64_t length = std::min<uint64_t>(section->rawSize > offset ? section->rawSize - offset : 0, fileLeft);
        tree_ = image.readRva(directory.rva, static_cast<uint32_t>(length));
        // An entry takes 8 bytes, so tables that do not overlap cannot hold more entries than
        // this: 96 for a tree of 0x300 bytes.
        entriesLeft_ = tree_.size() / TABLE_ENTRY;
        dataLeft_ = image.file().size();
        present_ = true;
    }

    ResourceList read() {
        ResourceList list;
        if (!present_)
            return list;
        for (const Entry &type : table(0, "the type table")) {
            if (!type.table)
                throw PeFormatError("a resource type entry is a leaf, not a table");
            // An empty filter keeps every type. The test precedes the descent, so the tables below
            // an unwanted type are neither checked nor charged to the budget.
            if (wanted_ && !wanted_(type.key))
                continue;
            for (const Entry &name : table(type.offset, "a name table")) {
                if (!name.table)
                    throw PeFormatError("a resource name entry is a leaf, not a table");
                for (const Entry &language : table(name.offset, "a language table")) {
                    if (language.table || language.key.isText())
                        throw PeFormatError("a resource language entry is not a numbered leaf");
                    list.push_back(leaf(type.key, name.key, language.key.id, language.offset));
                }
            }
        }
        return list;
    }

private:
    struct Entry {
        ResourceKey key;
        uint32_t offset;
        bool table;
    };

    void need(uint64_t offset, uint64_t size, const char *what) const {
        // Written as a subtraction after the offset test, so that large offsets and sizes cannot
        // wrap around the comparison.
        if (offset > tree_.size() || tree_.size() - offset < size)
            throw PeFormatError(std::string(what) + " of the resource tree lies outside its section");
    }

    std::vector<Entry> table(uint32_t offset, const char *what) {
        need(offset, TABLE_HEADER, what);
        const unsigned char *header = &tree_[offset];
        const size_t count = size_t{loadLittle16(header + 12)} + loadLittle16(header + 14);
        if (count > entriesLeft_)
            throw PeFormatError("the resource tree has more entries than its section can hold");
        entriesLeft_ -= count;
        need(uint64_t{offset} + TABLE_HEADER, count * TABLE_ENTRY, what);
        std::vector<Entry> entries;
        for (size_t i = 0; i < count; ++i) {
            const unsigned char *entry = header + TABLE_HEADER + i * TABLE_ENTRY;
            const uint32_t name = loadLittle32(entry), target = loadLittle32(entry + 4);
            entries.push_back({key(name), target & ~HIGH_BIT, (target & HIGH_BIT) != 0});
        }
        return entries;
    }

    ResourceKey key(uint32_t field) const {
        ResourceKey key;
        if ((field & HIGH_BIT) == 0) {
            if (field > 0xFFFF)
                throw PeFormatError("a resource id is larger than 16 bits");
            key.id = static_cast<uint16_t>(field);
            return key;
        }
        const uint32_t offset = field & ~HIGH_BIT;
        need(offset, 2, "a resource name");
        const size_t length = loadLittle16(&tree_[offset]);
        need(uint64_t{offset} + 2, 2 * uint64_t{length}, "a resource name");
        if (length == 0)
            throw PeFormatError("a resource name is empty");
        for (size_t i = 0; i < length; ++i)
            key.text.push_back(static_cast<char16_t>(loadLittle16(&tree_[offset + 2 + 2 * i])));
        return key;
    }

    Resource leaf(const ResourceKey &type, const ResourceKey &name, uint16_t language, uint32_t offset) {
        need(offset, LEAF, "a resource leaf");
        const unsigned char *entry = &tree_[offset];
        const uint32_t rva = loadLittle32(entry), size = loadLittle32(entry + 4);
        // The resources of a well-formed file fit in it; more would mean
        // leaves that share data, which a copy would multiply.
        if (size > dataLeft_)
            throw PeFormatError("the resources add up to more bytes than the file holds");
        dataLeft_ -= size;
        Resource resource{type, name, language, loadLittle32(entry + 8), image_.readRva(rva, size)};
        return resource;
    }

    const PeImage &image_;
    const std::function<bool(const ResourceKey &)> &wanted_;
    std::vector<unsigned char> tree_;
    bool present_ = false;
    size_t entriesLeft_ = 0;
    uint64_t dataLeft_ = 0;
};

// The resources grouped as the tree's three levels, in the tree's order.
struct NameNode {
    ResourceKey key;
    // Points into the caller's list, which must stay unchanged while the section is built.
    std::vector<const Resource *> languages;
};
struct TypeNode {
    ResourceKey key;
    std::vector<NameNode> names;
};

void putTable(std::vector<unsigned char> &out, size_t offset, size_t named, size_t numbered) {
    storeLittle16(&out[offset + 12], static_cast<uint16_t>(named));
    storeLittle16(&out[offset + 14], static_cast<uint16_t>(numbered));
}

} // namespace

bool resourceKeyLess(const ResourceKey &a, const ResourceKey &b) {
    // Text sorts before numbers because a table lists its named entries first, which putTable's
    // two counts depend on.
    if (a.isText() != b.isText())
        return a.isText();
    if (!a.isText())
        return a.id < b.id;
    const auto upperLess = [](char16_t x, char16_t y) { return upperAscii(x) < upperAscii(y); };
    if (std::lexicographical_compare(a.text.begin(), a.text.end(), b.text.begin(), b.text.end(), upperLess))
        return true;
    // Settles the opposite case before the exact comparison below: "B" must not sort before "a",
    // though its code unit is smaller.
    if (std::lexicographical_compare(b.text.begin(), b.text.end(), a.text.begin(), a.text.end(), upperLess))
        return false;
    // Reached only by names that differ at most in case, to give them a fixed order: "ICON" comes
    // before "Icon".
    return a.text < b.text;
}

ResourceList readResources(const PeImage &image, const std::function<bool(const ResourceKey &)> &wanted) {
    return TreeReader(image, wanted).read();
}

std::vector<unsigned char> buildResourceSection(const ResourceList &resources, uint32_t sectionRva) {
    std::vector<const Resource *> sorted;
    for (const Resource &resource : resources)
        sorted.push_back(&resource);
    const auto less = [](const Resource *a, const Resource *b) {
        if (resourceKeyLess(a->type, b->type) || resourceKeyLess(b->type, a->type))
            return resourceKeyLess(a->type, b->type);
        if (resourceKeyLess(a->name, b->name) || resourceKeyLess(b->name, a->name))
            return resourceKeyLess(a->name, b->name);
        return a->language < b->language;
    };
    std::stable_sort(sorted.begin(), sorted.end(), less);

    std::vector<TypeNode> types;
    for (const Resource *resource : sorted) {
        if (types.empty() || !(types.back().key == resource->type))
            types.push_back({resource->type, {}});
        std::vector<NameNode> &names = types.back().names;
        if (names.empty() || !(names.back().key == resource->name))
            names.push_back({resource->name, {}});
        else if (names.back().languages.back()->language == resource->language)
            throw std::logic_error("two resources of the same type, name and language");
        names.back().languages.push_back(resource);
    }

    // Offsets of every part, in the order they are laid out.
    size_t tables = TABLE_HEADER + types.size() * TABLE_ENTRY;
    for (const TypeNode &type : types) {
        tables += TABLE_HEADER + type.names.size() * TABLE_ENTRY;
        for (const NameNode &name : type.names)
            tables += TABLE_HEADER + name.languages.size() * TABLE_ENTRY;
    }
    size_t strings = 0;
    for (const TypeNode &type : types) {
        strings += type.key.isText() ? 2 + 2 * type.key.text.size() : 0;
        for (const NameNode &name : type.names)
            strings += name.key.isText() ? 2 + 2 * name.key.text.size() : 0;
    }
    const size_t leaves = alignUp(tables + strings, 4);
    size_t dataSize = 0;
    for (const Resource *resource : sorted)
        dataSize += alignUp(resource->data.size(), DATA_ALIGNMENT);
    const size_t dataStart = alignUp(leaves + sorted.size() * LEAF, DATA_ALIGNMENT);
    std::vector<unsigned char> out(dataStart + dataSize);

    size_t nextTable = 0, nextString = tables, nextLeaf = leaves, nextData = dataStart;
    const auto allocateTable = [&](size_t entries) {
        const size_t offset = nextTable;
        nextTable += TABLE_HEADER + entries * TABLE_ENTRY;
        return offset;
    };
    const auto nameField = [&](const ResourceKey &key) -> uint32_t {
        if (!key.isText())
            return key.id;
        const size_t offset = nextString;
        storeLittle16(&out[offset], static_cast<uint16_t>(key.text.size()));
        for (size_t i = 0; i < key.text.size(); ++i)
            storeLittle16(&out[offset + 2 + 2 * i], key.text[i]);
        nextString += 2 + 2 * key.text.size();
        return HIGH_BIT | static_cast<uint32_t>(offset);
    };
    const auto countNamed = [](const auto &nodes) {
        return static_cast<size_t>(
            std::count_if(nodes.begin(), nodes.end(), [](const auto &node) { return node.key.isText(); }));
    };

    // Breadth first: the type table, then every name table, then every
    // language table, as resource compilers lay them out.
    const size_t root = allocateTable(types.size());
    putTable(out, root, countNamed(types), types.size() - countNamed(types));
    std::vector<size_t> nameTables;
    for (size_t t = 0; t < types.size(); ++t) {
        const size_t table = allocateTable(types[t].names.size());
        nameTables.push_back(table);
        putTable(out, table, countNamed(types[t].names), types[t].names.size() - countNamed(types[t].names));
        unsigned char *entry = &out[root + TABLE_HEADER + t * TABLE_ENTRY];
        storeLittle32(entry, nameField(types[t].key));
        storeLittle32(entry + 4, HIGH_BIT | static_cast<uint32_t>(table));
    }
    for (size_t t = 0; t < types.size(); ++t) {
        for (size_t n = 0; n < types[t].names.size(); ++n) {
            const NameNode &name = types[t].names[n];
            const size_t table = allocateTable(name.languages.size());
            putTable(out, table, 0, name.languages.size());
            unsigned char *entry = &out[nameTables[t] + TABLE_HEADER + n * TABLE_ENTRY];
            storeLittle32(entry, nameField(name.key));
            storeLittle32(entry + 4, HIGH_BIT | static_cast<uint32_t>(table));
            for (size_t l = 0; l < name.languages.size(); ++l) {
                const Resource &resource = *name.languages[l];
                unsigned char *languageEntry = &out[table + TABLE_HEADER + l * TABLE_ENTRY];
                storeLittle32(languageEntry, resource.language);
                storeLittle32(languageEntry + 4, static_cast<uint32_t>(nextLeaf));
                unsigned char *leaf = &out[nextLeaf];
                storeLittle32(leaf, sectionRva + static_cast<uint32_t>(nextData));
                storeLittle32(leaf + 4, static_cast<uint32_t>(resource.data.size()));
                storeLittle32(leaf + 8, resource.codePage);
                nextLeaf += LEAF;
                std::copy(resource.data.begin(), resource.data.end(), out.begin() + static_cast<ptrdiff_t>(nextData));
                nextData += alignUp(resource.data.size(), DATA_ALIGNMENT);
            }
        }
    }
    return out;
}
