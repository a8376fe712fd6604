// The image the payload follows: the Windows launcher with the program's
// identity in its resources, or a Linux launcher as it is.
#ifndef ONEFILE_PACKER_PACKED_IMAGE_H
#define ONEFILE_PACKER_PACKED_IMAGE_H

#include "CommandLine.h"
#include "LauncherImage.h"
#include "identity/ProgramIdentity.h"
#include "program/ProgramCheck.h"

#include <cstddef>
#include <vector>

struct PackedImage {
    std::vector<unsigned char> bytes;
    size_t checksumOffset = 0; // where the CheckSum field lies; 0: no PE image
    Identity identity;
};

PackedImage launcherImage(const LauncherImage &launcher, const ProgramInfo &program, const Options &options);

#endif
