// What a file handed to --list, --info, --verify or --extract is: the
// launcher in front of the payload (by its own headers: the PE subsystem or
// the ELF machine), where the payload's region ends (before a certificate
// table, as the Windows launcher finds it), and whether a payload is there
// at all. A file without one is refused with "'<file>' is not a packed file:
// <why>." (status 1); a launcher whose payload cannot be found is damaged.
#ifndef ONEFILE_PACKER_INSPECT_PACKED_FILE_H
#define ONEFILE_PACKER_INSPECT_PACKED_FILE_H

#include "FileIo.h"
#include "TargetSystem.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

struct PackedFile {
    std::string name; // quoted, as messages name it
    TargetSystem system = TargetSystem::Windows;
    std::string platform;     // "Windows x64", "Linux x86-64", "Linux arm64"
    std::string platformKey;  // "windows-x64", "linux-x86_64", "linux-arm64"
    std::string launcher;     // "GUI launcher", "console launcher", "Linux launcher"
    std::string launcherKey;  // "gui", "console", "linux"
    uint16_t subsystem = 0;   // PE only
    unsigned optionsLevel = 0;
    uint64_t fileSize = 0;
    // The trailer is the 8 bytes before this: the file's size, or the
    // certificate table's offset.
    uint64_t regionEnd = 0;
    std::optional<uint64_t> certificateTable;
    uint64_t certificateSize = 0;
};

// Reads the headers of file and finds its payload; throws PackError (status
// 1) for a file that is not a packed file. A launcher image with something
// appended whose payload the core cannot find is left to readPayload, which
// says what is damaged.
PackedFile identifyPackedFile(InputFile &file);

// The refusal of a file that holds no payload.
[[noreturn]] void notPackedFile(const std::filesystem::path &path, const std::string &why);

#endif
