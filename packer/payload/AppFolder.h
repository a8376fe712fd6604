// The files a packed program is made of: the program first, then every other
// regular file below the packed root, each with its payload name, and for a
// Linux program the tree's symbolic links that stay inside it.
#ifndef ONEFILE_PACKER_APP_FOLDER_H
#define ONEFILE_PACKER_APP_FOLDER_H

#include "TargetSystem.h"
#include "payload/ExcludePatterns.h"
#include "payload/PayloadWriter.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct AppEntry {
    std::u16string name; // relative to the folder, '\' between components
    std::filesystem::path source;
    uint64_t size; // when listed; the file is measured again when packed
};

struct AppFolder {
    std::filesystem::path folder; // the packed root
    std::vector<AppEntry> entries;
    uint64_t totalBytes = 0;
    // Linux programs: the links recreated as links, in the links record.
    std::vector<PayloadLink> links;
    size_t excludedFiles = 0;
    // Lines for the user that do not stop the run (left-out links).
    std::vector<std::string> warnings;
};

struct TreeRequest {
    std::filesystem::path program;
    std::optional<std::filesystem::path> root; // --root; else the program's folder
    TargetSystem system;                       // the program's, whose naming rules apply
    const ExcludePatterns *excludes;
    size_t linksBudget; // value bytes the links record may take
    // Why the launcher takes no links record, or empty: the links are then
    // all followed as copies.
    std::string noLinksReason;
};

// Throws a PackError unless path is a regular file or a link to one: the
// checks of the program before anything reads it.
void checkProgramFile(const std::filesystem::path &path);

// The program's payload name: its path relative to the root. Throws a
// PackError when the program lies outside the root.
std::u16string programEntryName(const TreeRequest &request);

// Lists the application. Symbolic links to regular files are followed and
// packed under the link's name. For a Linux program a link whose target
// stays inside the root is kept as a link instead (to a directory too, whose
// contents are then not packed under the link's name), and a dangling link
// is left out with a warning; links that leave the root and links beyond the
// links budget are followed. Other links to directories, dangling links of
// a Windows program and special files (devices, pipes, sockets) are refused,
// as is any name the launcher could not create (for a Windows program, on
// Windows, where two names that differ in case are also one file).
// Directories are walked in a fixed order, so that the first problem
// reported does not depend on the host. Excluded paths are not looked at.
AppFolder listApplication(const TreeRequest &request);

#endif
