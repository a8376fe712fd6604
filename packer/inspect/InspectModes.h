// The modes of Inspect.h, each in a file of its own, and what they share.
#ifndef ONEFILE_PACKER_INSPECT_INSPECT_MODES_H
#define ONEFILE_PACKER_INSPECT_INSPECT_MODES_H

#include "FileIo.h"
#include "inspect/EntryList.h"
#include "inspect/JsonWriter.h"
#include "inspect/PackedFile.h"
#include "inspect/PayloadReading.h"

#include <filesystem>
#include <string>

// The payload read whole into an EntryList; with launcherCheck, refused as
// the file's own launcher would refuse it (an option above its level).
PayloadRead readEntries(InputFile &file, const PackedFile &packed, EntryList &entries, bool launcherCheck);

// Throws PayloadDamage when the payload holds a critical option that the
// file's launcher, by the level its image states, does not read: it would
// refuse to start.
void checkLauncherReads(const PackedFile &packed, const PayloadRead &read);

// Bytes from the magic to the trailer's end.
uint64_t payloadSize(const PayloadRead &read);
// "12.3%" of part in whole.
std::string percentOf(uint64_t part, uint64_t whole);
// The JSON members every report starts with: file and platform.
void writeFileMembers(JsonWriter &json, const std::filesystem::path &path, const PackedFile &packed);

int listPackedFile(InputFile &file, const PackedFile &packed, bool json);
int describePackedFile(InputFile &file, const PackedFile &packed, bool json);
int verifyPackedFile(InputFile &file, const PackedFile &packed, bool json);
int extractPackedFile(InputFile &file, const PackedFile &packed, const std::filesystem::path &directory);

#endif
