// The warnings of a run that packs anyway: what the packer can tell will not
// work as the user expects (an output named for the other system, a {dir}
// path that names nothing packed, a packed file packed again, a tree so
// large that every start pays for it). Each is one line for the summary.
#ifndef ONEFILE_PACKER_PACK_WARNINGS_H
#define ONEFILE_PACKER_PACK_WARNINGS_H

#include "CommandLine.h"
#include "FileIo.h"
#include "program/ProgramCheck.h"
#include "payload/AppFolder.h"

#include <string>
#include <vector>

// A tree above this many bytes names its size in a warning.
constexpr uint64_t LARGE_TREE_BYTES = uint64_t(1) << 30;

std::vector<std::string> packingWarnings(const Options &options, InputFile &program, const ProgramInfo &info,
                                         const AppFolder &app);

#endif
