// The resources of the packed exe: the launcher's own, with the program's
// identity put in, so that Windows shows the program's icon and version
// information for the packed exe and asks for the rights the program needs.
//
// Taken from the program (unless told otherwise), byte for byte and in all
// their languages:
//   - every icon group (RT_GROUP_ICON) with the icon images (RT_ICON) it
//     names, in place of the launcher's groups. An image's id is kept unless
//     an icon the launcher keeps already has it; then it gets a free id and
//     the group entries that name it follow;
//   - the version information (RT_VERSION), in place of the launcher's.
// The launcher's manifest stays as it is but for requestedExecutionLevel,
// which is the program's (asInvoker when the program's manifest names none,
// or it has none): Windows elevates the launcher, and the child it starts
// inherits the rights. A child that needs more rights than its launcher has
// cannot be started at all (ERROR_ELEVATION_REQUIRED).
#ifndef ONEFILE_PACKER_PROGRAM_IDENTITY_H
#define ONEFILE_PACKER_PROGRAM_IDENTITY_H

#include "identity/IconFile.h"
#include "pe/PeResources.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

struct IdentityOptions {
    bool programResources = true;        // false: --no-program-resources
    std::optional<std::string> executionLevel; // --execution-level
    // --icon: the images of the .ico file, as one group in place of every
    // icon group; empty without the option.
    std::vector<IconImage> icon;
    // --version-string NAME=VALUE, in the order given: set in the version
    // information (the program's, the launcher's, or a new one).
    std::vector<std::pair<std::u16string, std::u16string>> versionStrings;
};

// The icon groups and the images they name, as one set.
struct IconSet {
    ResourceList groups; // RT_GROUP_ICON
    ResourceList icons;  // RT_ICON
};

// The resource types assembleIdentity() needs of the program under these
// options (none when it needs nothing of the program).
bool identityNeedsType(const IdentityOptions &options, const ResourceKey &type);

struct Identity {
    ResourceList resources;
    std::string executionLevel;
    std::string levelReason; // "from the program's manifest", "--execution-level", ...
};

// Throws PackError (naming the program or the launcher) when a manifest
// cannot be read or an icon group is too short for its own entry count.
Identity assembleIdentity(const ResourceList &launcher, const ResourceList &program,
                          const IdentityOptions &options, const std::string &programName,
                          const std::string &launcherName);

// The icon set of a resource list: every group, and the images they name
// (an id that names no image is left as it is: Windows skips it too).
IconSet iconSetOf(const ResourceList &resources, const std::string &owner);

// Replaces the groups of resources with those of the set and adds its images
// under ids no remaining image uses, changing the group entries to match.
void putIconSet(ResourceList &resources, const IconSet &set);

#endif
