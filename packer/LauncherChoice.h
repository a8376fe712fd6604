// Which launcher image a packed file starts with, and why: the one place
// that maps a program to its launcher.
#ifndef ONEFILE_PACKER_LAUNCHER_CHOICE_H
#define ONEFILE_PACKER_LAUNCHER_CHOICE_H

#include "LauncherImage.h"
#include "program/ProgramCheck.h"

#include <filesystem>
#include <optional>
#include <string>

struct LauncherRequest {
    const LauncherVariant *variant = nullptr; // --console or --gui
    std::optional<std::filesystem::path> path; // --launcher
    const LinuxLauncherVariant *linuxTarget = nullptr; // --target
};

struct LauncherChoice {
    std::filesystem::path path;
    std::string reason; // "console launcher: the program is a console program"
};

// The system a request names before any program is read: Windows for
// --console and --gui, Linux for --target, the system of a --launcher image
// (by its first bytes), else nothing.
std::optional<TargetSystem> requestedSystem(const LauncherRequest &request);

// --launcher wins; a Linux executable gets the Linux launcher of its
// processor (--console, --gui and a --target of another processor are
// refused for it), a "#!" script the x86-64 one or the one --target names.
// --target is refused for a Windows program. Otherwise an explicit request wins,
// and without one the program's Subsystem field picks the variant, because a console program under the GUI launcher loses its
// console (its output vanishes and the shell does not wait) and a GUI program
// under the console launcher opens a console window. Any other subsystem is
// refused: no variant fits it.
LauncherChoice chooseLauncher(const LauncherRequest &request, const std::filesystem::path &programPath,
                              const ProgramInfo &program);

// A Linux launcher starts only a Linux program of its own processor (or a
// script), a Windows launcher only a Windows one: a mismatch (through
// --launcher) is refused.
void checkLauncherFitsProgram(const LauncherImage &launcher, const ProgramInfo &program);

struct Options;

// Options that change only Windows executables are refused for a Linux
// launcher.
void checkWindowsOnlyOptions(const LauncherImage &launcher, const Options &options);

#endif
