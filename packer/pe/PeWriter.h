// Writes a copy of the launcher image whose resources are replaced.
//
// The launcher's resource section is dropped and a new one, built from the
// given resources, becomes the last section; the sections after the old one
// (the linker puts only the base relocations there) move down by its size,
// their bytes unchanged: nothing refers to where they lie but their data
// directory entries. Where that cannot be done safely the old section stays,
// unreferenced, and the new one follows the last. Every other section keeps
// its bytes, address and file offset; NumberOfSections, SizeOfImage,
// SizeOfInitializedData and the resource and relocation directories follow.
// The CheckSum field is left zero for the caller, who sums the whole file
// (PeChecksum) once the payload is written. Bytes after the last section
// (an overlay) are left out.
#ifndef ONEFILE_PACKER_PE_WRITER_H
#define ONEFILE_PACKER_PE_WRITER_H

#include "pe/PeImage.h"
#include "pe/PeResources.h"

#include <vector>

// Throws PeFormatError when the image cannot take a new section: a section
// past the end of the file, bad alignments, or no room for a section header.
std::vector<unsigned char> imageWithResources(const PeImage &image, const ResourceList &resources);

#endif
