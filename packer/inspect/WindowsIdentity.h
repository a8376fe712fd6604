// The identity a packed Windows file shows (what the packer took from its
// program into the launcher's resources), read back with the packer's own
// PE and resource readers: for --info.
#ifndef ONEFILE_PACKER_INSPECT_WINDOWS_IDENTITY_H
#define ONEFILE_PACKER_INSPECT_WINDOWS_IDENTITY_H

#include "FileIo.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

struct WindowsIdentity {
    size_t iconGroups = 0;
    size_t iconImages = 0;
    // The first string table's strings, in order; its language and code
    // page as the table's key ("040904B0").
    std::string versionTable;
    std::vector<std::pair<std::string, std::string>> versionStrings;
    std::string executionLevel; // "asInvoker", ...
    // What could not be read, in words; empty when everything was.
    std::string problem;
};

WindowsIdentity windowsIdentityOf(InputFile &file);

#endif
