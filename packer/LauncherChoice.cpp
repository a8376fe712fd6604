#include "LauncherChoice.h"

#include "CommandLine.h"

#include "program/ElfImage.h"
#include "PackError.h"
#include "Unicode.h"

namespace fs = std::filesystem;

std::optional<TargetSystem> requestedSystem(const LauncherRequest &request) {
    if (request.variant != nullptr)
        return TargetSystem::Windows;
    if (request.linuxTarget != nullptr)
        return TargetSystem::Linux;
    if (!request.path)
        return std::nullopt;
    // A launcher that cannot be read is refused when it is opened, with the
    // reason; here it only says nothing.
    try {
        InputFile launcher(*request.path);
        return hasElfMagic(launcher) ? TargetSystem::Linux : TargetSystem::Windows;
    } catch (const PackError &) {
        return std::nullopt;
    }
}

LauncherChoice chooseLauncher(const LauncherRequest &request, const fs::path &programPath,
                              const ProgramInfo &program) {
    if (request.path)
        return {*request.path, "launcher '" + displayPath(*request.path) + "': named with --launcher"};
    const std::string named = "the program '" + displayPath(programPath) + "'";
    if (program.system == TargetSystem::Linux) {
        if (request.variant != nullptr)
            throw PackError(std::string(request.variant->option) + " chooses a Windows launcher, but " + named +
                            " is " + describeLinuxProgram(program));
        const LinuxLauncherVariant *target = request.linuxTarget;
        if (target != nullptr && program.linuxMachine && *program.linuxMachine != target->machine)
            throw PackError(std::string("--target ") + target->target + " chooses the " + target->variant.name +
                            ", but " + named + " is " + describeLinuxProgram(program));
        const LinuxLauncherVariant &launcher = program.linuxMachine ? linuxLauncherFor(*program.linuxMachine)
                                               : target != nullptr ? *target
                                                                   : LINUX_LAUNCHERS[0];
        std::string reason = std::string(launcher.variant.name) + ": the program is " + describeLinuxProgram(program);
        if (!program.linuxMachine && target != nullptr)
            reason += std::string(", --target ") + target->target;
        return {findLauncher(launcher.variant), reason};
    }
    if (request.linuxTarget != nullptr)
        throw PackError(std::string("--target ") + request.linuxTarget->target + " chooses a Linux launcher, but " +
                        named + " is a Windows program");
    if (request.variant != nullptr)
        return {findLauncher(*request.variant),
                std::string(request.variant->name) + ": chosen with " + request.variant->option};
    for (size_t v = 0; v < LAUNCHER_VARIANT_COUNT; ++v) {
        const LauncherVariant &variant = LAUNCHER_VARIANTS[v];
        if (variant.subsystem == program.subsystem)
            return {findLauncher(variant),
                    std::string(variant.name) + ": the program is " + describeSubsystem(program.subsystem)};
    }
    throw PackError(named + " is " + describeSubsystem(program.subsystem) +
                    ", neither a console nor a GUI program; choose a launcher with --console or --gui");
}

// A Linux launcher starts only a Linux program of its own processor (or a
// script), a Windows launcher only a Windows one: a mismatch (through
// --launcher) would pack a file that can never run its program.
void checkLauncherFitsProgram(const LauncherImage &launcher, const ProgramInfo &program) {
    const bool linuxLauncher = launcher.system() == TargetSystem::Linux;
    if (launcher.system() == program.system &&
        (!linuxLauncher || !program.linuxMachine || *program.linuxMachine == launcher.machine()))
        return;
    throw PackError("the launcher " + quoted(launcher.path()) + " is " +
                    (linuxLauncher ? std::string("the ") + linuxLauncherFor(launcher.machine()).variant.name
                                   : std::string("a Windows launcher")) +
                    ", but the program is " +
                    (program.system == TargetSystem::Linux ? describeLinuxProgram(program) : "a Windows program"));
}

// An ELF file has no resources and no manifest: these options would change
// nothing, and saying nothing would let a user believe they did.
void checkWindowsOnlyOptions(const LauncherImage &launcher, const Options &options) {
    if (launcher.system() != TargetSystem::Linux)
        return;
    const IdentityOptions &identity = options.identity;
    const char *windowsOnly = options.icon                       ? "--icon"
                              : !identity.versionStrings.empty() ? "--version-string"
                              : identity.executionLevel          ? "--execution-level"
                              : !identity.programResources       ? "--no-program-resources"
                                                                 : nullptr;
    if (windowsOnly != nullptr)
        throw PackError("the launcher " + quoted(launcher.path()) + " is a Linux program: " + windowsOnly +
                        " applies to Windows executables only");
}
