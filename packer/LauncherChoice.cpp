/*
 * Turns the launcher options and the checked program into one launcher path plus the reason shown
 * in the summary line. The run calls requestedSystem() first, as a hint for checking the program,
 * and chooseLauncher() with the result of that check. Neither validates the launcher image; that
 * happens when LauncherImage opens the chosen path.
 */
#include "LauncherChoice.h"

#include "ElfImage.h"
#include "PackError.h"
#include "Unicode.h"

namespace fs = std::filesystem;

std::optional<TargetSystem> requestedSystem(const LauncherRequest &request) {
    if (request.variant != nullptr)
        return TargetSystem::Windows;
    if (!request.path)
        return std::nullopt;
    // A launcher that cannot be read is refused when it is opened, with the
    // reason; here it only says nothing.
    try {
        InputFile launcher(*request.path);
        // Anything without the ELF magic counts as Windows, even a file that is no PE image;
        // LauncherImage refuses that later.
        return hasElfMagic(launcher) ? TargetSystem::Linux : TargetSystem::Windows;
    } catch (const PackError &) {
        return std::nullopt;
    }
}

LauncherChoice chooseLauncher(const LauncherRequest &request, const fs::path &programPath,
                              const ProgramInfo &program) {
    // Returned without comparing systems: checkLauncherFitsProgram() rejects a mismatch once the
    // image is open.
    if (request.path)
        return {*request.path, "launcher '" + displayPath(*request.path) + "': named with --launcher"};
    if (program.system == TargetSystem::Linux) {
        if (request.variant != nullptr)
            throw PackError(std::string(request.variant->option) + " chooses a Windows launcher, but the program '" +
                            displayPath(programPath) + "' is an x86-64 Linux executable");
        return {findLauncher(LINUX_LAUNCHER),
                std::string(LINUX_LAUNCHER.name) + ": the program is " +
                    (program.script ? "a script ('#!')" : "an x86-64 Linux executable")};
    }
    if (request.variant != nullptr)
        return {findLauncher(*request.variant),
                std::string(request.variant->name) + ": chosen with " + request.variant->option};
    // Subsystem 3 matches the second entry and yields onefile-launcher-console.exe; findLauncher()
    // runs only for the match, so the other variant's file may be absent.
    for (size_t v = 0; v < LAUNCHER_VARIANT_COUNT; ++v) {
        const LauncherVariant &variant = LAUNCHER_VARIANTS[v];
        if (variant.subsystem == program.subsystem)
            return {findLauncher(variant),
                    std::string(variant.name) + ": the program is " + describeSubsystem(program.subsystem)};
    }
    throw PackError("the program '" + displayPath(programPath) + "' is " + describeSubsystem(program.subsystem) +
                    ", neither a console nor a GUI program; choose a launcher with --console or --gui");
}
