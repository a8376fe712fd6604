#include "program/ProgramCheck.h"

#include "program/ElfImage.h"
#include "LauncherImage.h"
#include "PackError.h"
#include "pe/PeImage.h"
#include "Unicode.h"

#include <optional>

namespace {

// IMAGE_LOAD_CONFIG_DIRECTORY64: Size first, CHPEMetadataPointer at 200.
// Only ARM64EC (hybrid) images set that pointer in an x64-machine image.
constexpr uint32_t LOAD_CONFIG_CHPE_METADATA = 200;


bool isArm64ec(const PeImage &image) {
    if (image.machine() == pe::MACHINE_ARM64EC)
        return true;
    const PeDirectory config = image.directory(pe::DIRECTORY_LOAD_CONFIG);
    if (image.machine() != pe::MACHINE_AMD64 || config.rva == 0)
        return false;
    // A load configuration that cannot be read only loses the note: the
    // loader, not the packer, judges it.
    try {
        const std::vector<unsigned char> size = image.readRva(config.rva, 4);
        if (loadLittle32(size.data()) < LOAD_CONFIG_CHPE_METADATA + 8)
            return false;
        const std::vector<unsigned char> bytes = image.readRva(config.rva, LOAD_CONFIG_CHPE_METADATA + 8);
        return loadLittle64(&bytes[LOAD_CONFIG_CHPE_METADATA]) != 0;
    } catch (const PeFormatError &) {
        return false;
    }
}

const char *machineName(uint16_t machine) {
    switch (machine) {
    case 0x01C0: return "ARM";
    case 0x01C2: return "ARM Thumb";
    case 0x01C4: return "32-bit ARM (ARMv7)";
    case 0x0200: return "Itanium";
    case 0x0166: return "MIPS";
    case 0x01F0: return "PowerPC";
    case 0x5032: return "RISC-V 32";
    case 0x5064: return "RISC-V 64";
    case 0x0EBC: return "EFI byte code";
    default: return nullptr;
    }
}

} // namespace

std::string describeSubsystem(uint16_t subsystem) {
    switch (subsystem) {
    case pe::SUBSYSTEM_WINDOWS_GUI: return "a GUI program";
    case pe::SUBSYSTEM_WINDOWS_CUI: return "a console program";
    case 1: return "a native program (subsystem 1: drivers and boot-time programs)";
    case 5: return "an OS/2 console program (subsystem 5)";
    case 7: return "a POSIX console program (subsystem 7)";
    case 9: return "a Windows CE program (subsystem 9)";
    case 10: return "an EFI application (subsystem 10)";
    case 11: return "an EFI boot service driver (subsystem 11)";
    case 12: return "an EFI runtime driver (subsystem 12)";
    case 13: return "an EFI ROM image (subsystem 13)";
    case 14: return "an Xbox program (subsystem 14)";
    case 16: return "a Windows boot application (subsystem 16)";
    default: return "a program of unknown subsystem " + std::to_string(subsystem);
    }
}

std::string describeLinuxProgram(const ProgramInfo &program) {
    if (!program.linuxMachine)
        return "a script ('#!')";
    const char *processor = linuxLauncherFor(*program.linuxMachine).processor;
    // "an x86-64", "an arm64": both begin with a vowel's sound.
    return std::string("an ") + processor + " Linux executable";
}

bool isScript(InputFile &program) {
    unsigned char start[2];
    if (program.size() < sizeof start)
        return false;
    program.readAt(0, start, sizeof start);
    return start[0] == '#' && start[1] == '!';
}

// A batch file or PowerShell script, by the extension Windows runs it by.
bool isWindowsScript(const std::filesystem::path &path) {
    std::string extension = displayPath(path.extension());
    for (char &c : extension)
        c = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    return extension == ".bat" || extension == ".cmd" || extension == ".ps1";
}

bool hasMzHeader(InputFile &program) {
    unsigned char start[2];
    if (program.size() < sizeof start)
        return false;
    program.readAt(0, start, sizeof start);
    return start[0] == 'M' && start[1] == 'Z';
}

ProgramInfo checkProgram(InputFile &program, std::optional<TargetSystem> expected) {
    const std::string name = "the program " + quoted(program.path());
    if (isScript(program)) {
        // CreateProcessW starts PE images only; a Windows interpreter takes
        // its script as an argument.
        if (expected == TargetSystem::Windows)
            throw PackError(name + " is a script, which Windows cannot start by itself: pack its interpreter as "
                                   "the program and pass the script with --arg (for example --arg "
                                   "{dir}/script.py)");
        ProgramInfo info{std::nullopt, 0, 0, "", TargetSystem::Linux, false, std::nullopt};
        info.system = TargetSystem::Linux;
        info.script = true;
        return info;
    }
    if (hasElfMagic(program)) {
        const std::optional<ElfKind> kind = elfKindOf(program);
        const LinuxLauncherVariant *launcher = kind ? linuxLauncherForElfMachine(kind->machine) : nullptr;
        const std::string supported = "only " + linuxProcessors() + " Linux programs can be packed";
        if (kind && launcher == nullptr) {
            const char *known = elfMachineName(kind->machine);
            throw PackError(name + " is an ELF file for " + (known ? known : "an unknown machine") + " (machine " +
                            std::to_string(kind->machine) + "); " + supported);
        }
        if (!kind || !kind->elf64LittleEndian || !kind->executable)
            throw PackError(name + " is an ELF file but not a Linux executable (a shared library, an object file or "
                                   "a damaged file); " + supported);
        ProgramInfo info{std::nullopt, 0, 0, "", TargetSystem::Linux, false, std::nullopt};
        info.system = TargetSystem::Linux;
        info.linuxMachine = launcher->machine;
        return info;
    }
    std::optional<PeImage> parsed;
    try {
        parsed.emplace(program);
    } catch (const PeFormatError &error) {
        if (expected != TargetSystem::Linux && !hasMzHeader(program) && isWindowsScript(program.path()))
            throw PackError(name + " is a Windows script, which Windows cannot start by itself: pack its "
                                   "interpreter as the program and pass the script with --arg (for example "
                                   "cmd.exe with --arg /c --arg {dir}\\run.bat, or powershell.exe with --arg -File "
                                   "--arg {dir}\\run.ps1)");
        static const std::string LINUX_PROGRAMS = "an " + linuxProcessors(" or ") + " ELF executable or a '#!' script";
        if (expected == TargetSystem::Linux)
            throw PackError(name + " is not a program: a Linux program is " + LINUX_PROGRAMS);
        if (!expected && !hasMzHeader(program))
            throw PackError(name + " is not a program: neither a Windows executable (" + error.what() +
                            ") nor a Linux one (" + LINUX_PROGRAMS + ")");
        throw PackError(name + " is not a Windows executable: " + error.what());
    }
    const PeImage &image = *parsed;
    if (image.isDll())
        throw PackError(name + " is a DLL, not a program; name the executable that loads it");

    ProgramInfo info{image, image.machine(), image.subsystem(), "", TargetSystem::Windows, false, std::nullopt};
    const char *armKind = nullptr;
    switch (image.machine()) {
    case pe::MACHINE_AMD64:
        if (isArm64ec(image))
            armKind = "ARM64EC";
        break;
    case pe::MACHINE_I386:
        break;
    case pe::MACHINE_ARM64:
        armKind = "ARM64";
        break;
    case pe::MACHINE_ARM64EC:
        armKind = "ARM64EC";
        break;
    default: {
        const char *known = machineName(image.machine());
        throw PackError(name + " is built for " + (known ? known : "an unknown machine") + " (machine " +
                        pe::hex(image.machine()) + "); only x64, x86 and ARM64 programs can be packed");
    }
    }
    if (armKind != nullptr)
        info.note = std::string("note: the program is an ") + armKind +
                    " program: the packed exe runs only on Windows on ARM (where the x64 launcher runs emulated)";
    return info;
}
