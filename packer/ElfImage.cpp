#include "ElfImage.h"

#include "LittleEndian.h"

namespace {

// ELF64 header and program header fields (the System V ABI, "ELF-64 Object
// File Format").
constexpr uint64_t ELF_HEADER_SIZE = 64;
constexpr unsigned char ELFCLASS64 = 2;
constexpr unsigned char ELFDATA2LSB = 1;
constexpr uint16_t ET_EXEC = 2;
constexpr uint16_t ET_DYN = 3;
constexpr uint16_t EM_X86_64 = 62;
constexpr uint32_t PT_INTERP = 3;
constexpr uint64_t PROGRAM_HEADER_SIZE = 56;
// Far more than any linker writes; a larger count is not an executable.
constexpr uint16_t MAX_PROGRAM_HEADERS = 512;

// The entry size is tested first because it is the divisor below. Dividing the remaining bytes
// avoids a product that could wrap: with size 1000, table 64 and entries of 56 bytes, 936 / 56
// leaves room for 16, so a count of 17 is refused.
bool hasInterpreter(InputFile &file, uint64_t table, uint64_t entry_size, uint64_t count) {
    const uint64_t size = file.size();
    if (entry_size < PROGRAM_HEADER_SIZE || count > MAX_PROGRAM_HEADERS || table > size ||
        (size - table) / entry_size < count)
        return false;
    for (uint64_t i = 0; i < count; ++i) {
        unsigned char type[4];
        file.readAt(table + i * entry_size, type, sizeof type);
        if (le::get32(type) == PT_INTERP)
            return true;
    }
    return false;
}

} // namespace

bool hasElfMagic(InputFile &file) {
    unsigned char magic[4];
    if (file.size() < sizeof magic)
        return false;
    file.readAt(0, magic, sizeof magic);
    return magic[0] == 0x7F && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
}

bool isElfExecutable(InputFile &file) {
    if (file.size() < ELF_HEADER_SIZE || !hasElfMagic(file))
        return false;
    unsigned char header[ELF_HEADER_SIZE];
    file.readAt(0, header, sizeof header);
    if (header[4] != ELFCLASS64 || header[5] != ELFDATA2LSB || le::get16(header + 18) != EM_X86_64)
        return false;
    const uint64_t type = le::get16(header + 16);
    if (type == ET_EXEC)
        return true;
    if (type != ET_DYN)
        return false;
    // An entry point settles it; the program headers are searched only when it is zero.
    const uint64_t entry = le::get64(header + 24);
    return entry != 0 ||
           hasInterpreter(file, le::get64(header + 32), le::get16(header + 54), le::get16(header + 56));
}
