// A PE image file as the packer reads it: the headers and the section table,
// parsed once, and bounds-checked reads of what they point at. Both the
// launcher and the program go through here, and the program is untrusted
// input: every offset and size is checked against the file before it is used.
//
// Layout (Microsoft's PE format documentation): the DOS header's e_lfanew at
// 0x3C gives the "PE\0\0" signature; the 20-byte COFF file header follows,
// then the optional header (PE32 or PE32+), its data directories, and the
// section table of 40-byte entries.
#ifndef ONEFILE_PACKER_PE_IMAGE_H
#define ONEFILE_PACKER_PE_IMAGE_H

#include "core/LittleEndian.h"
#include "FileIo.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// What a file turned out to be, when it is not a well-formed PE image. The
// message says what it is ("an ELF file ...", "... runs past the end of the
// file"); the caller names the file.
class PeFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace pe {
constexpr uint16_t MACHINE_I386 = 0x014C;
constexpr uint16_t MACHINE_AMD64 = 0x8664;
constexpr uint16_t MACHINE_ARM64 = 0xAA64;
constexpr uint16_t MACHINE_ARM64EC = 0xA641;
constexpr uint16_t FILE_DLL = 0x2000;
constexpr uint16_t PE32_MAGIC = 0x10B;
constexpr uint16_t PE32_PLUS_MAGIC = 0x20B;
constexpr uint16_t SUBSYSTEM_WINDOWS_GUI = 2;
constexpr uint16_t SUBSYSTEM_WINDOWS_CUI = 3;
constexpr unsigned DIRECTORY_RESOURCE = 2;
constexpr unsigned DIRECTORY_SECURITY = 4;
constexpr unsigned DIRECTORY_BASERELOC = 5;
constexpr unsigned DIRECTORY_LOAD_CONFIG = 10;
constexpr uint32_t SCN_CNT_INITIALIZED_DATA = 0x00000040;
constexpr uint32_t SCN_MEM_READ = 0x40000000;
constexpr size_t SECTION_HEADER_SIZE = 40;

std::string hex(uint32_t value); // "0x1c4"
// value rounded up to a multiple of alignment (not 0); the callers keep
// value far below the top of the range.
constexpr uint64_t alignUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }
} // namespace pe

struct PeSection {
    std::string name; // up to 8 bytes, as in the header
    uint32_t virtualSize;
    uint32_t virtualAddress;
    uint32_t rawSize;
    uint32_t rawPointer;
    uint32_t characteristics;
    unsigned char header[pe::SECTION_HEADER_SIZE]; // the entry as read
};

struct PeDirectory {
    uint32_t rva;
    uint32_t size;
};

class PeImage {
public:
    // Reads the headers and the section table. Throws PeFormatError when the
    // file is not a PE image; a DLL still reads (see isDll()).
    explicit PeImage(InputFile &file);

    InputFile &file() const { return *file_; }
    uint16_t machine() const { return machine_; }
    uint16_t characteristics() const { return characteristics_; }
    bool isDll() const { return (characteristics_ & pe::FILE_DLL) != 0; }
    bool isPe32Plus() const { return magic_ == pe::PE32_PLUS_MAGIC; }
    uint16_t subsystem() const { return subsystem_; }
    uint32_t fileAlignment() const { return fileAlignment_; }
    uint32_t sectionAlignment() const { return sectionAlignment_; }

    // The header bytes (SizeOfHeaders of them) and where fields lie in them.
    const std::vector<unsigned char> &headers() const { return headers_; }
    size_t fileHeaderOffset() const { return fileHeader_; }
    size_t optionalHeaderOffset() const { return optionalHeader_; }
    size_t checksumOffset() const { return optionalHeader_ + 64; }
    size_t sizeOfImageOffset() const { return optionalHeader_ + 56; }
    size_t sizeOfInitializedDataOffset() const { return optionalHeader_ + 8; }
    size_t directoryOffset(unsigned index) const { return directories_ + 8 * index; }
    size_t sectionTableOffset() const { return sectionTable_; }

    // A data directory, or {0, 0} beyond NumberOfRvaAndSizes.
    PeDirectory directory(unsigned index) const;
    unsigned directoryCount() const { return directoryCount_; }
    const std::vector<PeSection> &sections() const { return sections_; }
    // The section whose virtual range holds rva, or nullptr.
    const PeSection *sectionAt(uint32_t rva) const;
    // The end of the last section's raw data: where an overlay would begin.
    uint64_t imageFileEnd() const;

    // Reads size bytes at rva from the file; throws PeFormatError unless the
    // whole range lies in the file-backed part of one section.
    std::vector<unsigned char> readRva(uint32_t rva, uint32_t size) const;

private:
    InputFile *file_;
    uint16_t machine_ = 0, characteristics_ = 0, magic_ = 0, subsystem_ = 0;
    uint32_t fileAlignment_ = 0, sectionAlignment_ = 0;
    unsigned directoryCount_ = 0;
    size_t fileHeader_ = 0, optionalHeader_ = 0, directories_ = 0, sectionTable_ = 0;
    std::vector<unsigned char> headers_;
    std::vector<PeSection> sections_;
};

#endif
