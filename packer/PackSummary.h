// The lines a run ends with: the note on the program, the warnings, the
// summary of what was packed and why this launcher.
#ifndef ONEFILE_PACKER_PACK_SUMMARY_H
#define ONEFILE_PACKER_PACK_SUMMARY_H

#include "CommandLine.h"
#include "LauncherChoice.h"
#include "PackedFileWriter.h"
#include "PackedImage.h"
#include "payload/AppFolder.h"

#include <string>
#include <vector>

// Warnings show even with --quiet: each is about a packed file that may not
// work as the user expects.
void reportPacked(const Options &options, const AppFolder &app, const ProgramInfo &program,
                  const std::vector<std::string> &warnings, const LauncherChoice &choice, const PackedImage &image,
                  const PackResult &result);

#endif
