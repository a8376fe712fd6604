// Linux executables (64-bit little-endian ELF: x86-64 and arm64): the
// programs for which a Linux launcher is chosen, and the Linux launchers
// themselves.
#ifndef ONEFILE_PACKER_PROGRAM_ELF_IMAGE_H
#define ONEFILE_PACKER_PROGRAM_ELF_IMAGE_H

#include "FileIo.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Whether the file starts like an ELF file at all ("\x7f" "ELF").
bool hasElfMagic(InputFile &file);

// e_machine of the processors that Linux launchers are built for (the
// System V ABI's list).
constexpr uint16_t ELF_MACHINE_X86_64 = 62;
constexpr uint16_t ELF_MACHINE_AARCH64 = 183;

// What an ELF file's header says of it.
struct ElfKind {
    bool elf64LittleEndian; // ELFCLASS64 and ELFDATA2LSB: what the launchers read
    uint16_t machine;       // e_machine, in the file's own byte order
    // A 64-bit little-endian executable: of type ET_EXEC, or ET_DYN (a
    // position-independent executable) with an interpreter or an entry
    // point; a shared library has neither.
    bool executable;
};

// The kind of an ELF file; nothing for a file without the ELF magic or too
// short for the fields. Every read is bounds-checked: the file is
// untrusted input.
std::optional<ElfKind> elfKindOf(InputFile &file);

// "RISC-V", "32-bit x86", ... for a machine no launcher is built for;
// nullptr for one this list does not name.
const char *elfMachineName(uint16_t machine);

// Whether the file is a 64-bit little-endian ELF executable, of any
// machine.
bool isElfExecutable(InputFile &file);

// The library search paths a 64-bit ELF executable names in its dynamic
// section: its DT_RPATH and DT_RUNPATH strings, each with its name
// ("RPATH", "RUNPATH"). Nothing for a file that has none, or whose dynamic
// section, string table or strings lie outside the file: every read is
// bounds-checked, and a damaged file only goes without them.
struct ElfSearchPath {
    const char *tag;
    std::string paths; // as stored: ':' between entries
};
std::vector<ElfSearchPath> elfSearchPaths(InputFile &file);

#endif
