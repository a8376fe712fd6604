#include "program/ElfImage.h"

#include "core/LittleEndian.h"

#include <algorithm>
#include <cstdint>

namespace {

// ELF64 header and program header fields (the System V ABI, "ELF-64 Object
// File Format").
constexpr uint64_t ELF_HEADER_SIZE = 64;
constexpr unsigned char ELFCLASS64 = 2;
constexpr unsigned char ELFDATA2LSB = 1;
constexpr uint16_t ET_EXEC = 2;
constexpr uint16_t ET_DYN = 3;
constexpr uint32_t PT_LOAD = 1;
constexpr uint32_t PT_DYNAMIC = 2;
constexpr uint32_t PT_INTERP = 3;
constexpr int64_t DT_NULL = 0;
constexpr int64_t DT_STRTAB = 5;
constexpr int64_t DT_STRSZ = 10;
constexpr int64_t DT_RPATH = 15;
constexpr int64_t DT_RUNPATH = 29;
constexpr uint64_t DYNAMIC_ENTRY_SIZE = 16;
// Far more entries than a linker writes, and longer paths than a loader
// takes: bounds for a damaged file, not limits of the format.
constexpr uint64_t MAX_DYNAMIC_ENTRIES = 4096;
constexpr uint64_t MAX_SEARCH_PATH = 65536;
constexpr uint64_t PROGRAM_HEADER_SIZE = 56;
// Far more than any linker writes; a larger count is not an executable.
constexpr uint16_t MAX_PROGRAM_HEADERS = 512;

bool hasInterpreter(InputFile &file, uint64_t table, uint64_t entry_size, uint64_t count) {
    const uint64_t size = file.size();
    if (entry_size < PROGRAM_HEADER_SIZE || count > MAX_PROGRAM_HEADERS || table > size ||
        (size - table) / entry_size < count)
        return false;
    for (uint64_t i = 0; i < count; ++i) {
        unsigned char type[4];
        file.readAt(table + i * entry_size, type, sizeof type);
        if (loadLittle32(type) == PT_INTERP)
            return true;
    }
    return false;
}

// Reads count bytes at offset only when they lie inside the file.
bool readInside(InputFile &file, uint64_t offset, void *buffer, uint64_t count) {
    if (offset > file.size() || file.size() - offset < count)
        return false;
    file.readAt(offset, buffer, static_cast<size_t>(count));
    return true;
}

struct Segment {
    uint64_t offset, address, size;
};

// The file offset of a virtual address inside a loaded segment's file bytes.
bool fileOffsetOf(const std::vector<Segment> &loads, uint64_t address, uint64_t &offset) {
    for (const Segment &load : loads)
        if (address >= load.address && address - load.address < load.size &&
            load.offset <= UINT64_MAX - (address - load.address)) {
            offset = load.offset + (address - load.address);
            return true;
        }
    return false;
}

} // namespace

std::vector<ElfSearchPath> elfSearchPaths(InputFile &file) {
    std::vector<ElfSearchPath> found;
    unsigned char header[ELF_HEADER_SIZE];
    if (!isElfExecutable(file) || !readInside(file, 0, header, sizeof header))
        return found;
    const uint64_t table = loadLittle64(header + 32), entrySize = loadLittle16(header + 54), count = loadLittle16(header + 56);
    // Offsets far past the file would wrap the sums below.
    if (entrySize < PROGRAM_HEADER_SIZE || count > MAX_PROGRAM_HEADERS || table > file.size())
        return found;
    std::vector<Segment> loads;
    Segment dynamic{0, 0, 0};
    for (uint64_t i = 0; i < count; ++i) {
        unsigned char entry[PROGRAM_HEADER_SIZE];
        if (!readInside(file, table + i * entrySize, entry, sizeof entry))
            return found;
        const Segment segment{loadLittle64(entry + 8), loadLittle64(entry + 16), loadLittle64(entry + 32)};
        if (loadLittle32(entry) == PT_LOAD)
            loads.push_back(segment);
        else if (loadLittle32(entry) == PT_DYNAMIC)
            dynamic = segment;
    }
    if (dynamic.offset > file.size())
        return found;
    uint64_t strtab = 0, strsz = 0, strtabAddress = 0;
    bool haveStrtab = false;
    std::vector<std::pair<const char *, uint64_t>> wanted;
    for (uint64_t i = 0; i < std::min(dynamic.size / DYNAMIC_ENTRY_SIZE, MAX_DYNAMIC_ENTRIES); ++i) {
        unsigned char entry[DYNAMIC_ENTRY_SIZE];
        if (!readInside(file, dynamic.offset + i * DYNAMIC_ENTRY_SIZE, entry, sizeof entry))
            return found;
        const int64_t tag = static_cast<int64_t>(loadLittle64(entry));
        const uint64_t value = loadLittle64(entry + 8);
        if (tag == DT_NULL)
            break;
        if (tag == DT_STRTAB) {
            strtabAddress = value;
            haveStrtab = true;
        } else if (tag == DT_STRSZ) {
            strsz = value;
        } else if (tag == DT_RPATH) {
            wanted.emplace_back("RPATH", value);
        } else if (tag == DT_RUNPATH) {
            wanted.emplace_back("RUNPATH", value);
        }
    }
    if (!haveStrtab || !fileOffsetOf(loads, strtabAddress, strtab) || strtab > file.size())
        return found;
    for (const auto &[tag, at] : wanted) {
        if (at >= strsz || at > file.size())
            continue;
        std::vector<char> text(static_cast<size_t>(std::min(strsz - at, MAX_SEARCH_PATH)));
        const uint64_t inFile = file.size() > strtab + at ? file.size() - (strtab + at) : 0;
        text.resize(static_cast<size_t>(std::min<uint64_t>(text.size(), inFile)));
        if (text.empty() || !readInside(file, strtab + at, text.data(), text.size()))
            continue;
        const auto end = std::find(text.begin(), text.end(), '\0');
        if (end != text.end())
            found.push_back({tag, std::string(text.begin(), end)});
    }
    return found;
}

bool hasElfMagic(InputFile &file) {
    unsigned char magic[4];
    if (file.size() < sizeof magic)
        return false;
    file.readAt(0, magic, sizeof magic);
    return magic[0] == 0x7F && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
}

std::optional<ElfKind> elfKindOf(InputFile &file) {
    // e_machine lies at the same place in both classes' headers.
    constexpr uint64_t MACHINE_END = 20;
    if (file.size() < MACHINE_END || !hasElfMagic(file))
        return std::nullopt;
    unsigned char header[ELF_HEADER_SIZE] = {};
    file.readAt(0, header, static_cast<size_t>(std::min<uint64_t>(file.size(), sizeof header)));
    ElfKind kind{header[4] == ELFCLASS64 && header[5] == ELFDATA2LSB,
                 static_cast<uint16_t>(header[5] == ELFDATA2LSB ? loadLittle16(header + 18)
                                                                 : (header[18] << 8 | header[19])),
                 false};
    if (!kind.elf64LittleEndian || file.size() < ELF_HEADER_SIZE)
        return kind;
    const uint64_t type = loadLittle16(header + 16);
    const uint64_t entry = loadLittle64(header + 24);
    kind.executable = type == ET_EXEC ||
                      (type == ET_DYN && (entry != 0 || hasInterpreter(file, loadLittle64(header + 32),
                                                                       loadLittle16(header + 54), loadLittle16(header + 56))));
    return kind;
}

const char *elfMachineName(uint16_t machine) {
    switch (machine) {
    case 2: return "SPARC";
    case 3: return "32-bit x86";
    case 8: return "MIPS";
    case 20: return "PowerPC";
    case 21: return "64-bit PowerPC";
    case 22: return "IBM Z (s390)";
    case 40: return "32-bit ARM";
    case 43: return "64-bit SPARC";
    case 243: return "RISC-V";
    case 258: return "LoongArch";
    default: return nullptr;
    }
}

bool isElfExecutable(InputFile &file) {
    const std::optional<ElfKind> kind = elfKindOf(file);
    return kind && kind->executable;
}
