// Application manifests: the execution level a manifest asks for, and a copy
// of a manifest with another level.
//
// The reader is written here, not taken from a library: the Windows packer is
// a static mingw executable, and Debian ships no mingw build of an XML
// library. It checks well-formedness (one root element, matched tags, quoted
// and unique attributes, valid references, comments, processing instructions
// and CDATA, UTF-8), refuses a DOCTYPE (no manifest needs one, and without it
// no entity can expand), and is about 350 lines: a manifest is a few
// kilobytes, read once.
#ifndef ONEFILE_PACKER_MANIFEST_H
#define ONEFILE_PACKER_MANIFEST_H

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// "asInvoker", "highestAvailable", "requireAdministrator": the values of
// requestedExecutionLevel's level attribute that Windows knows.
bool isExecutionLevel(const std::string &level);

class ManifestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ManifestLevel {
    std::string level;  // the attribute's value, references resolved
    size_t valueOffset; // where its text lies in the manifest's bytes
    size_t valueLength;
};

// The level attribute of the first requestedExecutionLevel element (in any
// namespace: manifests use both the asm.v2 and the asm.v3 one), or nothing
// when there is none. Throws ManifestError, saying what and at which line,
// when the manifest is not well-formed XML, or names a level Windows does
// not know. Only UTF-8 is read (with or without a byte order mark): the
// manifests that compilers and resource tools embed are UTF-8.
std::optional<ManifestLevel> readExecutionLevel(const std::vector<unsigned char> &manifest);

// The manifest with the level attribute's value replaced, every other byte
// kept.
std::vector<unsigned char> withExecutionLevel(const std::vector<unsigned char> &manifest, const ManifestLevel &found,
                                              const std::string &level);

// A manifest that says only the execution level, for a launcher that has
// none.
std::vector<unsigned char> minimalManifest(const std::string &level);

#endif
