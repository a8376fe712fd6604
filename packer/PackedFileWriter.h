// The packed file written: the image, the payload with its entries read
// from their files, then the cache key and the PE checksum over both.
#ifndef ONEFILE_PACKER_PACKED_FILE_WRITER_H
#define ONEFILE_PACKER_PACKED_FILE_WRITER_H

#include "CommandLine.h"
#include "PackedImage.h"
#include "payload/AppFolder.h"
#include "payload/EntryAttributes.h"
#include "payload/OptionPlan.h"

#include <cstdint>
#include <optional>
#include <vector>

// Figures for the summary line.
struct PackResult {
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
    uint64_t fileSize = 0;
};

// The packed file: the image, the payload, then the PE checksum over both
// once everything is written. Nothing becomes the output before commit().
PackResult writePackedFile(const Options &options, const AppFolder &app, const PackedImage &image,
                           const std::vector<RequestedOption> &requested,
                           const std::optional<AttributeRules> &rules);

#endif
