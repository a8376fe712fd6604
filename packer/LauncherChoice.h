// Which launcher image a packed file starts with, and why: the one place
// that maps a program to its launcher.
#ifndef ONEFILE_PACKER_LAUNCHER_CHOICE_H
#define ONEFILE_PACKER_LAUNCHER_CHOICE_H

#include "LauncherImage.h"
#include "ProgramCheck.h"

#include <filesystem>
#include <optional>
#include <string>

struct LauncherRequest {
    const LauncherVariant *variant = nullptr; // --console or --gui
    std::optional<std::filesystem::path> path; // --launcher
};

struct LauncherChoice {
    std::filesystem::path path;
    std::string reason; // "console launcher: the program is a console program"
};

// The system a request names before any program is read: Windows for
// --console and --gui, the system of a --launcher image (by its first
// bytes), else nothing.
std::optional<TargetSystem> requestedSystem(const LauncherRequest &request);

// --launcher wins; an x86-64 Linux program gets the Linux launcher (and
// --console or --gui is refused for it). Otherwise an explicit request wins,
// and without one the program's Subsystem field picks the variant, because a console program under the GUI launcher loses its
// console (its output vanishes and the shell does not wait) and a GUI program
// under the console launcher opens a console window. Any other subsystem is
// refused: no variant fits it.
LauncherChoice chooseLauncher(const LauncherRequest &request, const std::filesystem::path &programPath,
                              const ProgramInfo &program);

#endif
