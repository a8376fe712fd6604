// The files a packed program is made of: the program first, then every other
// regular file below its folder, each with its payload name.
#ifndef ONEFILE_PACKER_APP_FOLDER_H
#define ONEFILE_PACKER_APP_FOLDER_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct AppEntry {
    std::u16string name; // relative to the folder, '\' between components
    std::filesystem::path source;
    uint64_t size; // when listed; the file is measured again when packed
};

struct AppFolder {
    std::filesystem::path folder;
    std::vector<AppEntry> entries;
    uint64_t totalBytes = 0;
};

// Lists the application whose program is at programPath. Symbolic links to
// regular files are followed and packed under the link's name; links to
// directories, dangling links and special files (devices, pipes, sockets)
// are refused, as is any name the launcher could not create on Windows or
// two names that would be one file there. Directories are walked in a fixed
// order, so that the first problem reported does not depend on the host.
AppFolder listApplication(const std::filesystem::path &programPath);

#endif
