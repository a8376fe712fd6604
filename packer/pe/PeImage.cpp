#include "pe/PeImage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace pe {
std::string hex(uint32_t value) {
    // The longest result, "0xffffffff", takes 11 bytes with its terminator.
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}
} // namespace pe

namespace {

constexpr size_t DOS_HEADER_SIZE = 64;
constexpr size_t E_LFANEW = 0x3C;
constexpr size_t FILE_HEADER_SIZE = 20;
// Where the data directories start in each kind of optional header.
constexpr size_t PE32_DIRECTORIES = 96;
constexpr size_t PE32_PLUS_DIRECTORIES = 112;

// What a file that is no PE image most likely is, for the message.
std::string describeNonPe(const unsigned char *start, size_t length) {
    if (length >= 4 && std::memcmp(start, "\x7f" "ELF", 4) == 0)
        return "it is an ELF file (a Linux or Unix program)";
    if (length >= 2 && start[0] == '#' && start[1] == '!')
        return "it is a script";
    if (length >= 4 && (loadLittle32(start) == 0xFEEDFACF || loadLittle32(start) == 0xFEEDFACE ||
                        loadLittle32(start) == 0xBEBAFECA))
        return "it is a Mach-O file (a macOS program)";
    if (length == 0)
        return "it is empty";
    return "it does not start with an MZ header";
}

} // namespace

PeImage::PeImage(InputFile &file) : file_(&file) {
    const uint64_t fileSize = file.size();
    unsigned char dos[DOS_HEADER_SIZE] = {};
    const size_t dosLength = static_cast<size_t>(std::min<uint64_t>(fileSize, sizeof dos));
    file.readAt(0, dos, dosLength);
    if (dosLength < 2 || dos[0] != 'M' || dos[1] != 'Z')
        throw PeFormatError(describeNonPe(dos, dosLength));
    const std::string dosOnly = "it has an MZ header but no PE header (a DOS program or a damaged file)";
    if (dosLength < DOS_HEADER_SIZE)
        throw PeFormatError(dosOnly);
    const uint64_t nt = loadLittle32(dos + E_LFANEW);
    if (nt < DOS_HEADER_SIZE || nt > fileSize || fileSize - nt < 4 + FILE_HEADER_SIZE)
        throw PeFormatError(dosOnly);
    unsigned char signature[4 + FILE_HEADER_SIZE];
    file.readAt(nt, signature, sizeof signature);
    if (std::memcmp(signature, "PE\0\0", 4) != 0)
        throw PeFormatError(dosOnly);

    fileHeader_ = static_cast<size_t>(nt + 4);
    optionalHeader_ = fileHeader_ + FILE_HEADER_SIZE;
    const unsigned char *coff = signature + 4;
    machine_ = loadLittle16(coff);
    const unsigned sectionCount = loadLittle16(coff + 2);
    const size_t optionalSize = loadLittle16(coff + 16);
    characteristics_ = loadLittle16(coff + 18);
    sectionTable_ = optionalHeader_ + optionalSize;
    const uint64_t tableEnd = uint64_t{sectionTable_} + uint64_t{sectionCount} * pe::SECTION_HEADER_SIZE;
    if (tableEnd > fileSize)
        throw PeFormatError("its headers run past the end of the file");
    headers_.resize(static_cast<size_t>(tableEnd));
    file.readAt(0, headers_.data(), headers_.size());

    if (optionalSize < 2)
        throw PeFormatError("it has no optional header (an object file, not an image)");
    magic_ = loadLittle16(&headers_[optionalHeader_]);
    if (magic_ != pe::PE32_MAGIC && magic_ != pe::PE32_PLUS_MAGIC)
        throw PeFormatError("its optional header is neither PE32 nor PE32+ (magic " + pe::hex(magic_) + ")");
    const size_t directories = magic_ == pe::PE32_PLUS_MAGIC ? PE32_PLUS_DIRECTORIES : PE32_DIRECTORIES;
    if (optionalSize < directories)
        throw PeFormatError("its optional header is too short");
    const unsigned char *optional = &headers_[optionalHeader_];
    sectionAlignment_ = loadLittle32(optional + 32);
    fileAlignment_ = loadLittle32(optional + 36);
    subsystem_ = loadLittle16(optional + 68);
    const uint32_t declaredDirectories = loadLittle32(optional + directories - 4);
    directoryCount_ = static_cast<unsigned>(std::min<uint64_t>(declaredDirectories, (optionalSize - directories) / 8));
    directories_ = optionalHeader_ + directories;

    for (unsigned i = 0; i < sectionCount; ++i) {
        const unsigned char *entry = &headers_[sectionTable_ + i * pe::SECTION_HEADER_SIZE];
        PeSection section;
        section.name.assign(reinterpret_cast<const char *>(entry), strnlen(reinterpret_cast<const char *>(entry), 8));
        section.virtualSize = loadLittle32(entry + 8);
        section.virtualAddress = loadLittle32(entry + 12);
        section.rawSize = loadLittle32(entry + 16);
        section.rawPointer = loadLittle32(entry + 20);
        section.characteristics = loadLittle32(entry + 36);
        std::memcpy(section.header, entry, sizeof section.header);
        sections_.push_back(section);
    }
}

PeDirectory PeImage::directory(unsigned index) const {
    if (index >= directoryCount_)
        return {0, 0};
    const unsigned char *entry = &headers_[directories_ + 8 * index];
    return {loadLittle32(entry), loadLittle32(entry + 4)};
}

const PeSection *PeImage::sectionAt(uint32_t rva) const {
    for (const PeSection &section : sections_) {
        // Either size may be the larger, so the range covers both: 0x1234 virtual and 0x1400 raw
        // bytes at 0x1000 answer for addresses up to 0x23FF.
        const uint32_t extent = std::max(section.virtualSize, section.rawSize);
        // Subtracting after the first test avoids a sum that could wrap in 32 bits.
        if (rva >= section.virtualAddress && rva - section.virtualAddress < extent)
            return &section;
    }
    return nullptr;
}

uint64_t PeImage::imageFileEnd() const {
    // Starting from the headers gives an answer for an image without raw data. The maximum is
    // taken because the table need not follow file order.
    uint64_t end = headers_.size();
    for (const PeSection &section : sections_)
        if (section.rawSize != 0)
            end = std::max(end, uint64_t{section.rawPointer} + section.rawSize);
    return end;
}

std::vector<unsigned char> PeImage::readRva(uint32_t rva, uint32_t size) const {
    const PeSection *section = sectionAt(rva);
    const uint64_t offset = section ? uint64_t{rva} - section->virtualAddress : 0;
    // The sums are made in 64 bits so they cannot wrap. An address past rawSize can belong to a
    // section, as sectionAt allows, yet has no bytes in the file, so it is refused here.
    if (section == nullptr || offset + size > section->rawSize ||
        uint64_t{section->rawPointer} + offset + size > file_->size())
        throw PeFormatError("data at RVA " + pe::hex(rva) + " lies outside the file");
    std::vector<unsigned char> bytes(size);
    if (size != 0)
        file_->readAt(section->rawPointer + offset, bytes.data(), size);
    return bytes;
}
