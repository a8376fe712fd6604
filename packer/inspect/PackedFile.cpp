/*
 * Decides whether a file is a packed one and describes its platform, launcher and signature. The
 * magic chooses between the ELF and the PE path, and each of them sets regionEnd, the offset
 * before which the trailer is looked for. Only then can the payload's start be sought and the
 * launcher's options level be read from the bytes in front of it. If no payload is found, the end
 * of the executable image tells a damaged packed file from a bare launcher or a foreign program.
 */
#include "inspect/PackedFile.h"

#include "program/ElfImage.h"
#include "LauncherImage.h"
#include "core/LittleEndian.h"
#include "PackError.h"
#include "Unicode.h"
#include "inspect/PayloadReading.h"
#include "pe/PeImage.h"

#include <algorithm>
#include <vector>

namespace {

// ELF machine numbers (the System V ABI's e_machine).
constexpr uint16_t ELF_MACHINE_X86_64 = 62;
constexpr uint16_t ELF_MACHINE_AARCH64 = 183;
// Enough of a launcher image to find its options level text in: the
// launchers are under 256 KiB.
constexpr uint64_t LEVEL_SEARCH_LIMIT = 4u << 20;

// Reads from the file's beginning and cuts the size to the file's, so a short file gives fewer
// bytes and an empty one an empty vector.
std::vector<unsigned char> readRange(InputFile &file, uint64_t size) {
    std::vector<unsigned char> bytes(static_cast<size_t>(std::min(size, file.size())));
    if (!bytes.empty())
        file.readAt(0, bytes.data(), bytes.size());
    return bytes;
}

// The end of what an ELF file's headers cover: its program and section
// header tables and every segment's bytes; 0 when they lie outside the file.
uint64_t elfImageEnd(InputFile &file) {
    unsigned char header[64];
    if (file.size() < sizeof header)
        return 0;
    file.readAt(0, header, sizeof header);
    // Field offsets of the 64-bit ELF header: the places of the program and section header tables,
    // then the entry size and count of each.
    const uint64_t phoff = loadLittle64(header + 32), shoff = loadLittle64(header + 40);
    const uint64_t phentsize = loadLittle16(header + 54), phnum = loadLittle16(header + 56);
    const uint64_t shentsize = loadLittle16(header + 58), shnum = loadLittle16(header + 60);
    // The section table counts only if it has entries: at offset 9000 with 10 entries of 64 bytes
    // it ends at 9640.
    uint64_t end = std::max<uint64_t>(sizeof header, shnum != 0 ? shoff + shentsize * shnum : 0);
    end = std::max(end, phoff + phentsize * phnum);
    // An entry must have at least the 56 bytes read below, and the walk stops at the first one
    // that would pass the file's end.
    for (uint64_t i = 0; i < phnum && phentsize >= 56 && phoff + phentsize * (i + 1) <= file.size(); ++i) {
        unsigned char entry[56];
        file.readAt(phoff + phentsize * i, entry, sizeof entry);
        // File offset plus size in the file, not in memory: zero-filled data takes up no bytes
        // here. Offset 4096 and size 10000 end at 14096.
        end = std::max(end, loadLittle64(entry + 8) + loadLittle64(entry + 32));
    }
    return end;
}

void describeElf(InputFile &file, PackedFile &packed) {
    // Twenty bytes reach just past the machine field, which lies at offset 18.
    unsigned char header[20];
    if (file.size() < sizeof header)
        notPackedFile(file.path(), "it is an ELF file too short for its header");
    file.readAt(0, header, sizeof header);
    const uint16_t machine = loadLittle16(header + 18);
    packed.system = TargetSystem::Linux;
    packed.launcher = "Linux launcher";
    packed.launcherKey = "linux";
    if (machine == ELF_MACHINE_X86_64) {
        packed.platform = "Linux x86-64";
        packed.platformKey = "linux-x86_64";
    } else if (machine == ELF_MACHINE_AARCH64) {
        packed.platform = "Linux arm64";
        packed.platformKey = "linux-arm64";
    } else {
        // An unknown machine is still described, by its number, and is no reason to refuse the
        // file.
        packed.platform = "Linux (ELF machine " + std::to_string(machine) + ")";
        packed.platformKey = "linux-" + std::to_string(machine);
    }
    // On Linux the payload region runs to the very end of the file.
    packed.regionEnd = file.size();
}

void describePe(InputFile &file, PackedFile &packed) {
    // Held in an optional so that the try covers the parsing alone while the image stays usable
    // after it. notPackedFile throws, so the code below is reached only with an image.
    std::optional<PeImage> image;
    try {
        image.emplace(file);
    } catch (const PeFormatError &error) {
        notPackedFile(file.path(), std::string("it is neither a Windows nor a Linux executable (") + error.what() +
                                       ")");
    }
    packed.system = TargetSystem::Windows;
    packed.subsystem = image->subsystem();
    const uint16_t machine = image->machine();
    packed.platform = machine == pe::MACHINE_AMD64   ? "Windows x64"
                      : machine == pe::MACHINE_ARM64 ? "Windows ARM64"
                      : machine == pe::MACHINE_I386  ? "Windows x86"
                                                     : "Windows (machine " + pe::hex(machine) + ")";
    packed.platformKey = machine == pe::MACHINE_AMD64   ? "windows-x64"
                         : machine == pe::MACHINE_ARM64 ? "windows-arm64"
                         : machine == pe::MACHINE_I386  ? "windows-x86"
                                                        : "windows-" + pe::hex(machine);
    packed.launcher = packed.subsystem == pe::SUBSYSTEM_WINDOWS_GUI   ? "GUI launcher"
                      : packed.subsystem == pe::SUBSYSTEM_WINDOWS_CUI ? "console launcher"
                                                                      : "launcher of subsystem " +
                                                                            std::to_string(packed.subsystem);
    packed.launcherKey = packed.subsystem == pe::SUBSYSTEM_WINDOWS_GUI   ? "gui"
                         : packed.subsystem == pe::SUBSYSTEM_WINDOWS_CUI ? "console"
                                                                         : "other";
    // The security directory's "RVA" is a file offset: where the Windows
    // launcher looks for the trailer, 8 bytes before it.
    const PeDirectory security = image->directory(pe::DIRECTORY_SECURITY);
    packed.regionEnd = file.size();
    // In a signed file the certificate table lies behind the payload, so the region ends where the
    // table begins: with a table at 4200 in a file of 5000 bytes, regionEnd is 4200. An offset of
    // 0 means unsigned and leaves it at the file's size.
    if (security.rva != 0) {
        packed.certificateTable = security.rva;
        packed.certificateSize = security.size;
        packed.regionEnd = security.rva;
    }
}

} // namespace

// Never returns: it ends in a throw, and callers go on after it as if the condition they reported
// cannot hold.
void notPackedFile(const std::filesystem::path &path, const std::string &why) {
    throw PackError(quoted(path) + " is not a packed file: " + why + ".");
}

PackedFile identifyPackedFile(InputFile &file) {
    PackedFile packed;
    packed.name = quoted(file.path());
    packed.fileSize = file.size();
    const bool elf = hasElfMagic(file);
    if (elf)
        describeElf(file, packed);
    else
        describePe(file, packed);

    // Needs the regionEnd that describeElf or describePe has just set.
    const std::optional<uint64_t> start = payloadStartAt(file, packed.regionEnd);
    // With a payload found, only the bytes before it are searched, so that text inside the payload
    // cannot pass for the launcher's level. Without one, the search covers the first 4 MiB.
    packed.optionsLevel = optionsLevelOf(readRange(file, start ? *start : LEVEL_SEARCH_LIMIT));
    if (start)
        return packed;
    // No payload where the trailer points. A onefile launcher (its image
    // states an options level) with bytes after its image is a packed file
    // whose payload is damaged; anything else carries none.
    if (optionsLevelOf(readRange(file, LEVEL_SEARCH_LIMIT)) == 0)
        notPackedFile(file.path(), "no payload follows its executable image (its trailer names none)");
    uint64_t imageEnd = 0;
    if (elf) {
        imageEnd = elfImageEnd(file);
    } else {
        // Parsed anew, because the image that describePe used was local to it.
        PeImage image(file);
        imageEnd = image.imageFileEnd();
    }
    // Nothing lies between the image and the region's end, so there are no bytes that could be a
    // damaged payload.
    if (imageEnd >= packed.regionEnd)
        notPackedFile(file.path(), "it is a onefile launcher without a payload");
    // Returned without an error although no payload start was found: the file counts as packed,
    // and its damage is left to the mode that reads the payload.
    return packed;
}
