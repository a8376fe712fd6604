// What the output may be: not an input, not inside the folder packed, and
// replaced without --force only when it is a packed file.
#ifndef ONEFILE_PACKER_OUTPUT_CHECKS_H
#define ONEFILE_PACKER_OUTPUT_CHECKS_H

#include "payload/AppFolder.h"

#include <filesystem>

// The output must not be one of the inputs (writing it would destroy the
// input, also through a link or a hard link) and must not lie inside the
// folder being packed, where a later run would pack the earlier output.
void checkOutputPath(const std::filesystem::path &output, const AppFolder &app, const std::filesystem::path &launcher,
                     bool force);

#endif
