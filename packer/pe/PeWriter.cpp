#include "pe/PeWriter.h"

#include <algorithm>
#include <cstring>

namespace {

using pe::alignUp;

constexpr size_t SIZE_OF_HEADERS = 60; // in the optional header, as SizeOfImage at 56
// In the file header.
constexpr size_t NUMBER_OF_SECTIONS = 2;
constexpr size_t POINTER_TO_SYMBOL_TABLE = 8;
constexpr size_t NUMBER_OF_SYMBOLS = 12;
// Fills the header's eight-byte name field exactly, zero padded; it is copied by size and not as a
// terminated string.
const char RESOURCE_SECTION_NAME[8] = {'.', 'r', 's', 'r', 'c', 0, 0, 0};

// Subtracting one flips the lowest set bit and those below it: 0x200 & 0x1FF is 0, but 0x300 &
// 0x2FF leaves 0x200. Zero would pass that test, so it is excluded first.
bool isPowerOfTwo(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// A header may give a virtual size of zero; the raw size then stands in for it, so address ranges
// are never computed from that zero.
uint32_t virtualExtent(const PeSection &section) {
    return section.virtualSize != 0 ? section.virtualSize : section.rawSize;
}

// The first comparison keeps the unsigned subtraction from wrapping, and comparing the distance
// avoids an address plus size that could overflow 32 bits. The end is exclusive.
bool contains(const PeSection &section, uint32_t rva) {
    return rva >= section.virtualAddress && rva - section.virtualAddress < virtualExtent(section);
}

// Whether the resource section at index can be dropped and the sections after
// it moved down: nothing but their own data directory may point into them
// (the base relocations, which nothing else addresses), their data must
// follow in the file in table order, and no earlier section's data may lie
// behind the resource section's.
bool canDrop(const PeImage &image, size_t index) {
    const std::vector<PeSection> &sections = image.sections();
    const PeSection &resources = sections[index];
    const PeDirectory directory = image.directory(pe::DIRECTORY_RESOURCE);
    // The sum is made in 64 bits so that a large address plus size cannot wrap around and appear
    // to fit.
    if (resources.rawSize == 0 || uint64_t{directory.rva} + directory.size >
                                      uint64_t{resources.virtualAddress} + virtualExtent(resources))
        return false;
    // The copy of the earlier part stops at the resource section's file offset, so earlier data
    // reaching past it would be lost. Sections without raw data have nothing to lose.
    for (size_t k = 0; k < index; ++k)
        if (sections[k].rawSize != 0 && uint64_t{sections[k].rawPointer} + sections[k].rawSize > resources.rawPointer)
            return false;
    uint64_t rawEnd = uint64_t{resources.rawPointer} + resources.rawSize;
    uint64_t virtualEnd = uint64_t{resources.virtualAddress} + virtualExtent(resources);
    // Each later section must start at or after the end of the one before and also contain the
    // relocation directory's start. Ranges that do not overlap cannot both contain it, so at most
    // one later section passes, and a single shift describes the move.
    for (size_t j = index + 1; j < sections.size(); ++j) {
        const PeSection &later = sections[j];
        if (later.rawSize == 0 || later.rawPointer < rawEnd || later.virtualAddress < virtualEnd ||
            !contains(later, image.directory(pe::DIRECTORY_BASERELOC).rva))
            return false;
        rawEnd = uint64_t{later.rawPointer} + later.rawSize;
        virtualEnd = uint64_t{later.virtualAddress} + virtualExtent(later);
    }
    for (unsigned d = 0; d < image.directoryCount(); ++d) {
        const PeDirectory other = image.directory(d);
        // The security directory holds a file offset, not an address.
        if (d == pe::DIRECTORY_RESOURCE || d == pe::DIRECTORY_SECURITY || other.rva == 0)
            continue;
        // A directory starting in the resource section or behind it blocks the drop. Relocations
        // are exempt only in a later section; inside the resource section itself they would vanish
        // with it.
        for (size_t j = index; j < sections.size(); ++j)
            if (contains(sections[j], other.rva) && !(j > index && d == pe::DIRECTORY_BASERELOC))
                return false;
    }
    return true;
}

// Grows the vector first and reads straight into the new space. With a size of zero there is no
// element at that index to take the address of, hence the test.
void appendFileRange(std::vector<unsigned char> &out, InputFile &file, uint64_t offset, uint64_t size) {
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(size));
    if (size != 0)
        file.readAt(offset, &out[at], static_cast<size_t>(size));
}

} // namespace

std::vector<unsigned char> imageWithResources(const PeImage &image, const ResourceList &resources) {
    const uint32_t fileAlignment = image.fileAlignment(), sectionAlignment = image.sectionAlignment();
    if (!isPowerOfTwo(fileAlignment) || !isPowerOfTwo(sectionAlignment) || sectionAlignment < fileAlignment)
        throw PeFormatError("its section or file alignment is not a power of two");
    if (image.directoryCount() <= pe::DIRECTORY_BASERELOC)
        throw PeFormatError("it has too few data directories");
    InputFile &file = image.file();
    const uint64_t imageEnd = image.imageFileEnd();
    if (imageEnd > file.size())
        throw PeFormatError("its last section runs past the end of the file");

    const size_t optional = image.optionalHeaderOffset();
    const uint32_t sizeOfHeaders = loadLittle32(&image.headers()[optional + SIZE_OF_HEADERS]);
    const std::vector<PeSection> &sections = image.sections();
    const size_t tableEnd = image.sectionTableOffset() + sections.size() * pe::SECTION_HEADER_SIZE;
    uint64_t firstRaw = imageEnd;
    for (const PeSection &section : sections)
        if (section.rawSize != 0)
            firstRaw = std::min<uint64_t>(firstRaw, section.rawPointer);
    if (sizeOfHeaders < tableEnd || sizeOfHeaders > firstRaw)
        throw PeFormatError("its SizeOfHeaders does not cover its headers");

    std::vector<unsigned char> out;
    appendFileRange(out, file, 0, sizeOfHeaders);

    // Which section goes, and where the sections after it and the new one lie.
    const PeDirectory oldResources = image.directory(pe::DIRECTORY_RESOURCE);
    size_t dropped = sections.size();
    for (size_t i = 0; i < sections.size(); ++i)
        if (oldResources.rva != 0 && contains(sections[i], oldResources.rva) && canDrop(image, i))
            dropped = i;

    std::vector<PeSection> layout(sections.begin(), sections.begin() + static_cast<ptrdiff_t>(dropped));
    uint64_t nextVirtual = 0, nextRaw = 0;
    uint32_t relocationShift = 0;
    if (dropped < sections.size()) {
        appendFileRange(out, file, sizeOfHeaders, sections[dropped].rawPointer - uint64_t{sizeOfHeaders});
        nextVirtual = sections[dropped].virtualAddress;
        nextRaw = sections[dropped].rawPointer;
        for (size_t j = dropped + 1; j < sections.size(); ++j) {
            PeSection moved = sections[j];
            relocationShift = moved.virtualAddress - static_cast<uint32_t>(nextVirtual);
            moved.virtualAddress = static_cast<uint32_t>(nextVirtual);
            moved.rawPointer = static_cast<uint32_t>(nextRaw);
            appendFileRange(out, file, sections[j].rawPointer, moved.rawSize);
            out.resize(static_cast<size_t>(alignUp(out.size(), fileAlignment)));
            nextVirtual = alignUp(nextVirtual + virtualExtent(moved), sectionAlignment);
            nextRaw = out.size();
            layout.push_back(moved);
        }
    } else {
        appendFileRange(out, file, sizeOfHeaders, imageEnd - sizeOfHeaders);
        out.resize(static_cast<size_t>(alignUp(out.size(), fileAlignment)));
        for (const PeSection &section : sections)
            nextVirtual = std::max<uint64_t>(nextVirtual, uint64_t{section.virtualAddress} + virtualExtent(section));
        nextVirtual = alignUp(nextVirtual, sectionAlignment);
        nextRaw = out.size();
        for (size_t i = tableEnd; i < tableEnd + pe::SECTION_HEADER_SIZE; ++i)
            if (i >= sizeOfHeaders || out[i] != 0)
                throw PeFormatError("it has no room for another section header");
    }

    PeDirectory newResources = {0, 0};
    uint32_t addedRaw = 0;
    if (!resources.empty()) {
        if (nextVirtual > UINT32_MAX - sectionAlignment || nextRaw > UINT32_MAX - fileAlignment)
            throw PeFormatError("it is too large for another section");
        const std::vector<unsigned char> section = buildResourceSection(resources, static_cast<uint32_t>(nextVirtual));
        PeSection added{};
        std::memcpy(added.header, RESOURCE_SECTION_NAME, sizeof RESOURCE_SECTION_NAME);
        added.virtualSize = static_cast<uint32_t>(section.size());
        added.virtualAddress = static_cast<uint32_t>(nextVirtual);
        added.rawSize = static_cast<uint32_t>(alignUp(section.size(), fileAlignment));
        added.rawPointer = static_cast<uint32_t>(nextRaw);
        added.characteristics = pe::SCN_CNT_INITIALIZED_DATA | pe::SCN_MEM_READ;
        storeLittle32(added.header + 36, added.characteristics);
        storeLittle32(added.header + 8, added.virtualSize);
        storeLittle32(added.header + 16, added.rawSize);
        out.insert(out.end(), section.begin(), section.end());
        out.resize(out.size() + (added.rawSize - section.size()));
        newResources = {added.virtualAddress, added.virtualSize};
        addedRaw = added.rawSize;
        layout.push_back(added);
    }

    // The headers, from the layout.
    unsigned char *headers = out.data();
    storeLittle16(headers + image.fileHeaderOffset() + NUMBER_OF_SECTIONS, static_cast<uint16_t>(layout.size()));
    std::memset(headers + image.sectionTableOffset(), 0,
                std::max(layout.size(), sections.size()) * pe::SECTION_HEADER_SIZE);
    for (size_t i = 0; i < layout.size(); ++i) {
        unsigned char *entry = headers + image.sectionTableOffset() + i * pe::SECTION_HEADER_SIZE;
        std::memcpy(entry, layout[i].header, pe::SECTION_HEADER_SIZE);
        storeLittle32(entry + 12, layout[i].virtualAddress);
        storeLittle32(entry + 20, layout[i].rawPointer);
    }
    const PeSection &last = layout.back();
    storeLittle32(headers + image.sizeOfImageOffset(),
              static_cast<uint32_t>(alignUp(uint64_t{last.virtualAddress} + virtualExtent(last), sectionAlignment)));
    // Linkers count the raw size of every initialized-data section here;
    // only the two sections that changed change the sum.
    uint32_t initialized = loadLittle32(headers + image.sizeOfInitializedDataOffset());
    if (dropped < sections.size() && (sections[dropped].characteristics & pe::SCN_CNT_INITIALIZED_DATA))
        initialized -= std::min(initialized, sections[dropped].rawSize);
    storeLittle32(headers + image.sizeOfInitializedDataOffset(), initialized + addedRaw);
    storeLittle32(headers + image.directoryOffset(pe::DIRECTORY_RESOURCE), newResources.rva);
    storeLittle32(headers + image.directoryOffset(pe::DIRECTORY_RESOURCE) + 4, newResources.size);
    const PeDirectory relocations = image.directory(pe::DIRECTORY_BASERELOC);
    if (relocationShift != 0)
        storeLittle32(headers + image.directoryOffset(pe::DIRECTORY_BASERELOC), relocations.rva - relocationShift);
    // Bytes after the last section are no part of the image and are not
    // copied. Where they were a COFF symbol table (only a debugger reads one
    // in an image), its pointer goes too.
    if (loadLittle32(headers + image.fileHeaderOffset() + POINTER_TO_SYMBOL_TABLE) >= imageEnd) {
        storeLittle32(headers + image.fileHeaderOffset() + POINTER_TO_SYMBOL_TABLE, 0);
        storeLittle32(headers + image.fileHeaderOffset() + NUMBER_OF_SYMBOLS, 0);
    }
    storeLittle32(headers + image.checksumOffset(), 0);
    return out;
}
