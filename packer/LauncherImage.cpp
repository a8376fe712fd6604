#include "LauncherImage.h"

#include "program/ElfImage.h"
#include "core/LittleEndian.h"
#include "PackError.h"
#include "payload/PayloadWriter.h"
#include "Unicode.h"

#include <algorithm>
#include <iterator>
#include <system_error>

namespace fs = std::filesystem;

const LauncherVariant LAUNCHER_VARIANTS[] = {
    {"--gui", "GUI launcher", "onefile-launcher.exe", "GUI subsystem, opens no console window", 2},
    {"--console", "console launcher", "onefile-launcher-console.exe", "console subsystem, for command-line programs", 3},
};
const size_t LAUNCHER_VARIANT_COUNT = sizeof LAUNCHER_VARIANTS / sizeof LAUNCHER_VARIANTS[0];
const LinuxLauncherVariant LINUX_LAUNCHERS[] = {
    {LinuxMachine::X86_64, ELF_MACHINE_X86_64, "x86-64", "linux-x86-64",
     {nullptr, "Linux launcher", "onefile-launcher", "x86-64 Linux, for an x86-64 Linux program or a script", 0}},
    {LinuxMachine::Aarch64, ELF_MACHINE_AARCH64, "arm64", "linux-arm64",
     {nullptr, "arm64 Linux launcher", "onefile-launcher-aarch64", "arm64 (aarch64) Linux, for an arm64 Linux program",
      0}},
};
const size_t LINUX_LAUNCHER_COUNT = sizeof LINUX_LAUNCHERS / sizeof LINUX_LAUNCHERS[0];

const LinuxLauncherVariant &linuxLauncherFor(LinuxMachine machine) {
    for (const LinuxLauncherVariant &launcher : LINUX_LAUNCHERS)
        if (launcher.machine == machine)
            return launcher;
    return LINUX_LAUNCHERS[0];
}

const LinuxLauncherVariant *linuxLauncherForElfMachine(uint16_t elfMachine) {
    for (const LinuxLauncherVariant &launcher : LINUX_LAUNCHERS)
        if (launcher.elfMachine == elfMachine)
            return &launcher;
    return nullptr;
}

const LinuxLauncherVariant *linuxLauncherForTarget(const std::string &target) {
    for (const LinuxLauncherVariant &launcher : LINUX_LAUNCHERS)
        if (target == launcher.target)
            return &launcher;
    return nullptr;
}

std::string linuxProcessors(const char *last) {
    std::string list;
    for (size_t i = 0; i < LINUX_LAUNCHER_COUNT; ++i)
        list += std::string(i == 0 ? "" : i + 1 == LINUX_LAUNCHER_COUNT ? last : ", ") + LINUX_LAUNCHERS[i].processor;
    return list;
}

namespace {

// The text a launcher carries to say which payload options it reads
// (OPTIONS_LEVEL_PREFIX), kept in its read-only data: the packer finds it
// without knowing the image's layout, in a PE image and an ELF file alike.
constexpr char OPTIONS_LEVEL_TEXT[] = OPTIONS_LEVEL_PREFIX;
constexpr size_t OPTIONS_LEVEL_DIGITS = 4;
// PE32+ optional header offsets (Microsoft's PE format documentation).
constexpr uint64_t OPTIONAL_NUMBER_OF_RVA_AND_SIZES = 108;
constexpr uint64_t OPTIONAL_SECURITY_DIRECTORY = 144; // data directory 4

// Whether a trailer that ends at end points at the magic of a payload.
bool payloadBefore(InputFile &file, uint64_t end) {
    if (end < PAYLOAD_TRAILER_SIZE + PAYLOAD_MAGIC_SIZE || end > file.size())
        return false;
    unsigned char trailer[PAYLOAD_TRAILER_SIZE];
    file.readAt(end - PAYLOAD_TRAILER_SIZE, trailer, sizeof trailer);
    const auto start = payloadStartFromTrailer(trailer, end);
    if (!start)
        return false;
    unsigned char magic[PAYLOAD_MAGIC_SIZE];
    file.readAt(*start, magic, sizeof magic);
    return isPayloadMagic(magic);
}

void checkNoPayload(InputFile &launcher, const std::string &name) {
    if (payloadBefore(launcher, launcher.size()))
        throw PackError("the launcher " + name + " already carries a payload; use an unpacked launcher");
}

// The path, once it names a regular file: what InputFile would say of a
// missing file or a folder is less clear.
const fs::path &existingLauncher(const fs::path &path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        throw PackError("the launcher " + quoted(path) +
                        (fs::exists(path, ec) ? " is not a regular file" : " does not exist"));
    return path;
}

// The same two fields the Windows launcher reads to find a certificate
// table, at their fixed places in a PE32+ optional header: it does not
// bound the directory by SizeOfOptionalHeader.
bool hasCertificateTable(const PeImage &image) {
    const uint64_t count = image.optionalHeaderOffset() + OPTIONAL_NUMBER_OF_RVA_AND_SIZES;
    const uint64_t entry = image.optionalHeaderOffset() + OPTIONAL_SECURITY_DIRECTORY;
    unsigned char field[4];
    image.file().readAt(count, field, sizeof field);
    if (loadLittle32(field) <= pe::DIRECTORY_SECURITY)
        return false;
    if (entry + sizeof field > image.file().size())
        return false;
    image.file().readAt(entry, field, sizeof field);
    return loadLittle32(field) != 0;
}

} // namespace

bool carriesPayload(InputFile &file) {
    if (payloadBefore(file, file.size()))
        return true;
    if (hasElfMagic(file))
        return false;
    try {
        const PeImage image(file);
        if (!image.isPe32Plus() || !hasCertificateTable(image))
            return false;
        unsigned char field[4];
        image.file().readAt(image.optionalHeaderOffset() + OPTIONAL_SECURITY_DIRECTORY, field, sizeof field);
        return payloadBefore(file, loadLittle32(field));
    } catch (const PeFormatError &) {
        return false;
    }
}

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

unsigned optionsLevelOf(const std::vector<unsigned char> &image) {
    const size_t length = sizeof OPTIONS_LEVEL_TEXT - 1;
    for (auto at = image.begin(); (at = std::search(at, image.end(), OPTIONS_LEVEL_TEXT,
                                                    OPTIONS_LEVEL_TEXT + length)) != image.end();
         ++at) {
        unsigned level = 0;
        size_t digits = 0;
        auto c = at + length;
        for (; c != image.end() && *c >= '0' && *c <= '9' && digits < OPTIONS_LEVEL_DIGITS; ++c, ++digits)
            level = level * 10 + (*c - '0');
        if (digits != 0 && c != image.end() && *c == 0)
            return level;
    }
    return 0;
}

LauncherImage::LauncherImage(const fs::path &path) : file_(existingLauncher(path)) {
    const std::string name = quoted(path);
    if (hasElfMagic(file_)) {
        const std::optional<ElfKind> kind = elfKindOf(file_);
        const LinuxLauncherVariant *variant = kind && kind->executable ? linuxLauncherForElfMachine(kind->machine) : nullptr;
        if (variant == nullptr)
            throw PackError("the launcher " + name + " is an ELF file but not a Linux executable for " +
                            linuxProcessors());
        system_ = TargetSystem::Linux;
        machine_ = variant->machine;
    } else {
        const std::string notPe = "the launcher " + name + " is not a 64-bit Windows executable (PE32+)";
        try {
            pe_.emplace(file_);
        } catch (const PeFormatError &) {
            throw PackError(notPe);
        }
        if (!pe_->isPe32Plus())
            throw PackError(notPe);
        if (hasCertificateTable(*pe_))
            throw PackError("the launcher " + name +
                            " is signed (it has a certificate table); pack an unsigned launcher and sign the result");
    }
    checkNoPayload(file_, name);
    bytes_.resize(static_cast<size_t>(file_.size()));
    file_.readAt(0, bytes_.data(), bytes_.size());
    optionsLevel_ = optionsLevelOf(bytes_);
}
