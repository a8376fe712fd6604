// The launcher image a packed file starts with: which one to use, and whether
// a file can serve as one.
#ifndef ONEFILE_PACKER_LAUNCHER_IMAGE_H
#define ONEFILE_PACKER_LAUNCHER_IMAGE_H

#include "FileIo.h"
#include "TargetSystem.h"
#include "pe/PeImage.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The launcher builds that ship beside the packer, chosen by option.
struct LauncherVariant {
    const char *option; // the command-line switch that chooses it
    const char *name;   // "console launcher", for the summary
    const char *fileName;
    const char *description;
    uint16_t subsystem; // the PE Subsystem value of programs it suits
};

extern const LauncherVariant LAUNCHER_VARIANTS[];
extern const size_t LAUNCHER_VARIANT_COUNT;

// The Linux launchers, one per processor, chosen by the program's ELF
// machine rather than by an option; a "#!" script, which runs on any,
// gets the x86-64 one (the first) unless --target names another.
struct LinuxLauncherVariant {
    LinuxMachine machine;
    uint16_t elfMachine; // the e_machine of the programs it starts
    const char *processor; // "x86-64", "arm64": "an arm64 Linux executable"
    const char *target;    // the value of --target that chooses it
    LauncherVariant variant;
};

extern const LinuxLauncherVariant LINUX_LAUNCHERS[];
extern const size_t LINUX_LAUNCHER_COUNT;

// The launcher of a machine; the one of an ELF machine or a --target value,
// nullptr when no launcher is built for it.
const LinuxLauncherVariant &linuxLauncherFor(LinuxMachine machine);
const LinuxLauncherVariant *linuxLauncherForElfMachine(uint16_t elfMachine);
const LinuxLauncherVariant *linuxLauncherForTarget(const std::string &target);
// "x86-64 and arm64" (or another word before the last), in the words of
// refusals.
std::string linuxProcessors(const char *last = " and ");

// The variant's file beside the packer's own executable, else in the
// installed layout's launcher folder (../share/onefile), else in ../windows
// (the layout of the host build tree), all relative to the packer.
std::filesystem::path findLauncher(const LauncherVariant &variant);

// A launcher image, opened, checked and read into memory once; the packed
// file starts with it. The constructor throws a PackError unless the file is
// a PE32+ image without a certificate table, or an x86-64 Linux executable
// (ELF, which has no certificate table), and in either case without a
// payload: a signed launcher would lose its signature's meaning (and the
// launcher would look for the trailer before the table), and a second
// payload after the first could never be found.
class LauncherImage {
public:
    explicit LauncherImage(const std::filesystem::path &path);
    LauncherImage(const LauncherImage &) = delete;
    LauncherImage &operator=(const LauncherImage &) = delete;

    const std::filesystem::path &path() const { return file_.path(); }
    TargetSystem system() const { return system_; }
    // A Linux launcher's processor.
    LinuxMachine machine() const { return machine_; }
    // The parsed headers of a Windows launcher; nullptr for a Linux one.
    const PeImage *pe() const { return pe_ ? &*pe_ : nullptr; }
    const std::vector<unsigned char> &bytes() const { return bytes_; }
    // The highest payload options level the launcher reads: the n of its
    // "ZALTEN_ONEFILE_OPTIONS_LEVEL=<n>" text, 0 without one.
    unsigned optionsLevel() const { return optionsLevel_; }

private:
    InputFile file_;
    TargetSystem system_ = TargetSystem::Windows;
    LinuxMachine machine_ = LinuxMachine::X86_64;
    std::optional<PeImage> pe_;
    std::vector<unsigned char> bytes_;
    unsigned optionsLevel_ = 0;
};

// Whether file is a packed file: a launcher with a payload where its
// trailer points, at the file's end or, in a signed Windows one, before its
// certificate table (where the launcher looks for it).
bool carriesPayload(InputFile &file);

// The n of the first "ZALTEN_ONEFILE_OPTIONS_LEVEL=<n>" followed by a zero
// byte in an image (n: 1 to 4 decimal digits), 0 when there is none.
unsigned optionsLevelOf(const std::vector<unsigned char> &image);

#endif
