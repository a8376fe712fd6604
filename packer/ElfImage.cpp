#include "ElfImage.h"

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

uint64_t littleEndian(const unsigned char *bytes, int count) {
    uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

bool hasInterpreter(InputFile &file, uint64_t table, uint64_t entry_size, uint64_t count) {
    const uint64_t size = file.size();
    if (entry_size < PROGRAM_HEADER_SIZE || count > MAX_PROGRAM_HEADERS || table > size ||
        (size - table) / entry_size < count)
        return false;
    for (uint64_t i = 0; i < count; ++i) {
        unsigned char type[4];
        file.readAt(table + i * entry_size, type, sizeof type);
        if (littleEndian(type, 4) == PT_INTERP)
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
    if (header[4] != ELFCLASS64 || header[5] != ELFDATA2LSB || littleEndian(header + 18, 2) != EM_X86_64)
        return false;
    const uint64_t type = littleEndian(header + 16, 2);
    if (type == ET_EXEC)
        return true;
    if (type != ET_DYN)
        return false;
    const uint64_t entry = littleEndian(header + 24, 8);
    return entry != 0 ||
           hasInterpreter(file, littleEndian(header + 32, 8), littleEndian(header + 54, 2), littleEndian(header + 56, 2));
}
