// x86-64 Linux executables: the programs for which the Linux launcher is
// chosen, and the Linux launcher itself.
#ifndef ONEFILE_PACKER_ELF_IMAGE_H
#define ONEFILE_PACKER_ELF_IMAGE_H

#include "FileIo.h"

#include <string>
#include <vector>

// Whether the file starts like an ELF file at all ("\x7f" "ELF").
bool hasElfMagic(InputFile &file);

// Whether the file is a 64-bit little-endian x86-64 ELF executable: of type
// ET_EXEC, or ET_DYN (a position-independent executable) with an
// interpreter or an entry point; a shared library has neither. Every read
// is bounds-checked: the file is untrusted input.
bool isElfExecutable(InputFile &file);

// The library search paths an x86-64 ELF executable names in its dynamic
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
