// Resources of a PE image as plain data, read from an image's resource tree
// and written into a new resource section.
//
// The tree (Microsoft's PE format documentation, "The .rsrc Section") has
// three levels of IMAGE_RESOURCE_DIRECTORY tables: type, name, language.
// Each table lists its string-named entries first, in ascending order, then
// its numbered entries in ascending order; the leaves are
// IMAGE_RESOURCE_DATA_ENTRY records that give each resource's RVA, size and
// code page.
#ifndef ONEFILE_PACKER_PE_RESOURCES_H
#define ONEFILE_PACKER_PE_RESOURCES_H

#include "pe/PeImage.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace rt {
constexpr uint16_t ICON = 3;
constexpr uint16_t GROUP_ICON = 14;
constexpr uint16_t VERSION = 16;
constexpr uint16_t MANIFEST = 24;
} // namespace rt

// A type or a name: a number, or a string when text is not empty.
struct ResourceKey {
    uint16_t id = 0;
    std::u16string text;

    bool isText() const { return !text.empty(); }
    bool is(uint16_t number) const { return !isText() && id == number; }
    bool operator==(const ResourceKey &other) const { return id == other.id && text == other.text; }
};

struct Resource {
    ResourceKey type;
    ResourceKey name;
    uint16_t language = 0;
    uint32_t codePage = 0;
    std::vector<unsigned char> data;
};

using ResourceList = std::vector<Resource>;

// The order of the tree: text keys first, compared without regard to ASCII
// case (as the loader's lookup does), then numbers.
bool resourceKeyLess(const ResourceKey &a, const ResourceKey &b);

// Reads the resources of the types that wanted accepts (all when it is
// empty), in the tree's order. Throws PeFormatError when the tree is
// malformed: an offset outside the section, a leaf where a table belongs, a
// table where a leaf belongs, or more entries than the section could hold
// without tables shared between branches (such sharing is how a small
// hostile file would make the walk endless).
ResourceList readResources(const PeImage &image, const std::function<bool(const ResourceKey &)> &wanted = {});

// A resource section for the given resources at RVA sectionRva: the tables,
// then the strings, the leaves and the data, each resource's data aligned to
// 8 bytes. Time stamps are zero, so that the same resources give the same
// bytes. Throws std::logic_error when two resources share type, name and
// language.
std::vector<unsigned char> buildResourceSection(const ResourceList &resources, uint32_t sectionRva);

#endif
