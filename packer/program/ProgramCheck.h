// Whether PROGRAM can start as the packed file's child, and what it is: the
// Windows launcher starts it with CreateProcessW, which only runs PE
// executable images, and the Linux launcher execs an x86-64 ELF executable,
// or a "#!" script (which the kernel hands to its interpreter), so anything
// else is refused at packing time rather than failing on the user's machine.
#ifndef ONEFILE_PACKER_PROGRAM_PROGRAM_CHECK_H
#define ONEFILE_PACKER_PROGRAM_PROGRAM_CHECK_H

#include "FileIo.h"
#include "TargetSystem.h"
#include "pe/PeImage.h"

#include <cstdint>
#include <optional>
#include <string>

struct ProgramInfo {
    std::optional<PeImage> image; // the program's headers, read once
    uint16_t machine;
    uint16_t subsystem;
    // A line to show even in quiet mode, or empty: the exe will run only on
    // some machines.
    std::string note;
    // Linux: a Linux executable, for a Linux launcher; machine and
    // subsystem are 0 then.
    TargetSystem system = TargetSystem::Windows;
    // Linux: a "#!" script rather than an ELF executable.
    bool script = false;
    // Linux: an ELF executable's processor, which chooses its launcher;
    // nothing for a script.
    std::optional<LinuxMachine> linuxMachine;
};

// "an x86-64 Linux executable", "an arm64 Linux executable", "a script
// ('#!')": what a Linux program is, in refusals and the summary.
std::string describeLinuxProgram(const ProgramInfo &program);

// Throws a PackError naming the program and what it is when it is not an
// executable the x64 launcher can start: no PE image, a DLL, or a machine
// type other than x64, x86, ARM64 and ARM64EC (the last two run only on
// Windows on ARM, which emulates the x64 launcher). A 64-bit Linux
// executable for x86-64 or arm64 is accepted too, for the Linux launcher of
// its processor; any other ELF file (a shared library, another machine's
// program) is refused, naming the processors there are launchers for. A "#!" script is a
// Linux program, and refused with a hint when expected says Windows (a
// Windows launcher was asked for); expected also chooses the words for a
// file that is no program at all.
ProgramInfo checkProgram(InputFile &program, std::optional<TargetSystem> expected);

// "a console program", "an EFI application (subsystem 10)", ...
std::string describeSubsystem(uint16_t subsystem);

#endif
