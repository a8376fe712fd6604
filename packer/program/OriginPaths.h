// The warning for a Linux program whose RPATH or RUNPATH names $ORIGIN
// folders that the packed tree does not hold.
#ifndef ONEFILE_PACKER_PROGRAM_ORIGIN_PATHS_H
#define ONEFILE_PACKER_PROGRAM_ORIGIN_PATHS_H

#include "FileIo.h"
#include "program/ProgramCheck.h"
#include "payload/AppFolder.h"

#include <string>
#include <vector>

// A Linux program that finds its libraries through $ORIGIN (the folder it
// was started from) fails at start when those folders were not packed: the
// loader's "cannot open shared object file", on the user's machine. Packing
// still goes on, since the libraries may also be installed there.
std::vector<std::string> originPathWarnings(InputFile &program, const ProgramInfo &info, const AppFolder &app);

#endif
