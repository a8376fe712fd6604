#include "LauncherImage.h"

#include "ElfImage.h"
#include "LittleEndian.h"
#include "PackError.h"
#include "payload/PayloadWriter.h"
#include "Unicode.h"

#include <iterator>
#include <system_error>

namespace fs = std::filesystem;

const LauncherVariant LAUNCHER_VARIANTS[] = {
    {"--gui", "GUI launcher", "onefile-launcher.exe", "GUI subsystem, opens no console window", 2},
    {"--console", "console launcher", "onefile-launcher-console.exe", "console subsystem, for command-line programs", 3},
};
const size_t LAUNCHER_VARIANT_COUNT = sizeof LAUNCHER_VARIANTS / sizeof LAUNCHER_VARIANTS[0];
const LauncherVariant LINUX_LAUNCHER = {nullptr, "Linux launcher", "onefile-launcher",
                                        "x86-64 Linux, for an x86-64 Linux program", 0};

namespace {

// PE/COFF offsets: the DOS header's pointer to the NT headers, then within
// them the signature, the file header and the PE32+ optional header.
constexpr uint64_t DOS_NT_HEADERS_POINTER = 0x3C;
constexpr uint64_t FILE_HEADER_SIZE = 20;
constexpr uint64_t OPTIONAL_HEADER = 4 + FILE_HEADER_SIZE;
constexpr uint64_t OPTIONAL_NUMBER_OF_RVA_AND_SIZES = 108;
constexpr uint64_t OPTIONAL_SECURITY_DIRECTORY = 144; // data directory 4
constexpr uint16_t PE32_PLUS_MAGIC = 0x20B;
constexpr uint32_t SECURITY_DIRECTORY_INDEX = 4;



void checkNoPayload(InputFile &launcher, const std::string &name) {
    const uint64_t size = launcher.size();
    if (size >= TRAILER_SIZE + sizeof PAYLOAD_MAGIC) {
        unsigned char trailer[TRAILER_SIZE];
        launcher.readAt(size - TRAILER_SIZE, trailer, sizeof trailer);
        if (const auto start = payloadStartFromTrailer(trailer, size)) {
            unsigned char magic[sizeof PAYLOAD_MAGIC];
            launcher.readAt(*start, magic, sizeof magic);
            if (isPayloadMagic(magic))
                throw PackError("the launcher " + name + " already carries a payload; use an unpacked launcher");
        }
    }
}

} // namespace

fs::path findLauncher(const LauncherVariant &variant) {
    const fs::path self = ownExecutablePath();
    if (self.empty())
        throw PackError(std::string("cannot find the launcher ") + variant.fileName +
                        ": the packer's own location is unknown; name one with --launcher");
    // Only places relative to the packer itself, so that an installed tree
    // still works after it was moved, and an unpacked release archive never
    // takes a launcher from elsewhere on the machine.
    const fs::path directory = self.parent_path();
    const fs::path folders[] = {directory, (directory / ONEFILE_LAUNCHER_DIR_FROM_BINDIR).lexically_normal(),
                                (directory / ".." / "windows").lexically_normal()};
    std::string looked;
    for (size_t i = 0; i < std::size(folders); ++i) {
        const fs::path candidate = folders[i] / variant.fileName;
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec))
            return candidate;
        looked += (i == 0 ? "" : i + 1 == std::size(folders) ? " and " : ", ") + quoted(folders[i]);
    }
    throw PackError(std::string("cannot find the launcher ") + variant.fileName + "; looked in " + looked +
                    "; name one with --launcher");
}

void checkLauncherImage(InputFile &launcher) {
    const std::string name = quoted(launcher.path());
    const uint64_t size = launcher.size();
    const std::string notPe = "the launcher " + name + " is not a 64-bit Windows executable (PE32+)";

    if (hasElfMagic(launcher)) {
        if (!isElfExecutable(launcher))
            throw PackError("the launcher " + name + " is an ELF file but not an x86-64 Linux executable");
        checkNoPayload(launcher, name);
        return;
    }

    unsigned char dos[DOS_NT_HEADERS_POINTER + 4];
    if (size < sizeof dos)
        throw PackError(notPe);
    launcher.readAt(0, dos, sizeof dos);
    if (dos[0] != 'M' || dos[1] != 'Z')
        throw PackError(notPe);
    const uint64_t nt = le::get32(dos + DOS_NT_HEADERS_POINTER);
    unsigned char headers[OPTIONAL_HEADER + OPTIONAL_SECURITY_DIRECTORY + 8];
    if (nt > size || size - nt < sizeof headers)
        throw PackError(notPe);
    launcher.readAt(nt, headers, sizeof headers);
    if (le::get32(headers) != 0x00004550 /* "PE\0\0" */ ||
        le::get16(headers + OPTIONAL_HEADER) != PE32_PLUS_MAGIC)
        throw PackError(notPe);

    // The same two fields the launcher reads to find a certificate table.
    const uint32_t directories = le::get32(headers + OPTIONAL_HEADER + OPTIONAL_NUMBER_OF_RVA_AND_SIZES);
    const uint32_t table = le::get32(headers + OPTIONAL_HEADER + OPTIONAL_SECURITY_DIRECTORY);
    if (directories > SECURITY_DIRECTORY_INDEX && table != 0)
        throw PackError("the launcher " + name +
                        " is signed (it has a certificate table); pack an unsigned launcher and sign the result");

    checkNoPayload(launcher, name);
}
