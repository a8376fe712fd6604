#include "identity/ProgramIdentity.h"

#include "identity/Manifest.h"
#include "PackError.h"
#include "identity/VersionInfo.h"

#include <algorithm>
#include <map>
#include <set>

namespace {

// GRPICONDIR: reserved, type, count (16 bits each), then GRPICONDIRENTRY
// records of 14 bytes whose last field is the RT_ICON id (winuser.h;
// "Icons in Win32", MSDN).
constexpr size_t GROUP_HEADER = 6;
constexpr size_t GROUP_ENTRY = 14;
constexpr size_t GROUP_ENTRY_ID = 12;
// The manifest Windows reads for an exe's process
// (CREATEPROCESS_MANIFEST_RESOURCE_ID, winuser.h).
constexpr uint16_t PROCESS_MANIFEST_ID = 1;
constexpr uint16_t LANGUAGE_NEUTRAL = 0;
// A new version resource: VS_VERSION_INFO (winver.h) for US English, the
// language of its string table.
constexpr uint16_t VERSION_ID = 1;
constexpr uint16_t US_ENGLISH = 0x0409;

// Text for messages: a numeric id in decimal, a name in quotes with non-ASCII units shown as '?'.
std::string keyText(const ResourceKey &key) {
    if (!key.isText())
        return std::to_string(key.id);
    std::string text;
    for (char16_t unit : key.text)
        text += unit < 0x80 ? static_cast<char>(unit) : '?';
    return "'" + text + "'";
}

std::vector<uint16_t> groupIconIds(const Resource &group, const std::string &owner) {
    const std::vector<unsigned char> &data = group.data;
    if (data.size() < GROUP_HEADER || data.size() - GROUP_HEADER < GROUP_ENTRY * size_t{loadLittle16(&data[4])})
        throw PackError("the icon group " + keyText(group.name) + " of " + owner +
                        " is shorter than its entry count says");
    std::vector<uint16_t> ids;
    for (size_t i = 0; i < loadLittle16(&data[4]); ++i)
        ids.push_back(loadLittle16(&data[GROUP_HEADER + i * GROUP_ENTRY + GROUP_ENTRY_ID]));
    return ids;
}

bool isType(const Resource &resource, uint16_t type) { return resource.type.is(type); }

void removeType(ResourceList &resources, uint16_t type) {
    resources.erase(std::remove_if(resources.begin(), resources.end(),
                                   [&](const Resource &resource) { return isType(resource, type); }),
                    resources.end());
}

// Returns the first match in list order, whatever its language, or null. The pointer goes into the
// list and is valid only while that list is unchanged.
const Resource *processManifest(const ResourceList &resources) {
    for (const Resource &resource : resources)
        if (isType(resource, rt::MANIFEST) && resource.name.is(PROCESS_MANIFEST_ID))
            return &resource;
    return nullptr;
}

// The level Windows will see in the program's manifest, and why.
std::pair<std::string, std::string> programLevel(const ResourceList &program, const std::string &programName) {
    const Resource *manifest = processManifest(program);
    if (manifest == nullptr)
        return {"asInvoker", "the program has no manifest"};
    std::optional<ManifestLevel> level;
    // The message points to --execution-level because with that option assembleIdentity does not
    // call this function, and an unreadable manifest of the program no longer matters.
    try {
        level = readExecutionLevel(manifest->data);
    } catch (const ManifestError &error) {
        throw PackError("the manifest of " + programName + " cannot be read: " + error.what() +
                        "; name the level with --execution-level");
    }
    if (!level)
        return {"asInvoker", "the program's manifest names no level"};
    return {level->level, "from the program's manifest"};
}

// One group of the .ico file's images, numbered from 1 (putIconSet moves
// ids that the remaining resources use).
IconSet iconSetFromFile(const std::vector<IconImage> &images) {
    IconSet set;
    // The ids 1, 2, 3 and so on must agree with the first id given to iconGroupData below, which
    // numbers its entries in the same order.
    for (size_t i = 0; i < images.size(); ++i)
        set.icons.push_back({{rt::ICON, {}}, {static_cast<uint16_t>(i + 1), {}}, LANGUAGE_NEUTRAL, 0, images[i].data});
    set.groups.push_back({{rt::GROUP_ICON, {}}, {1, {}}, LANGUAGE_NEUTRAL, 0, iconGroupData(images, 1)});
    return set;
}

// Sets the strings in every version resource (one per language), or in a new
// one for US English when there is none.
void editVersion(ResourceList &resources, const std::vector<std::pair<std::u16string, std::u16string>> &strings,
                 const std::string &owner) {
    bool edited = false;
    for (Resource &resource : resources) {
        if (!isType(resource, rt::VERSION))
            continue;
        try {
            VersionInfo info = VersionInfo::parse(resource.data.data(), resource.data.size());
            for (const auto &[name, value] : strings)
                info.setString(name, value);
            // The data is replaced only after every string has been set, so a failure leaves this
            // resource as it was.
            resource.data = info.serialize();
        } catch (const std::exception &error) {
            throw PackError("the version information of " + owner + " cannot take the strings given: " +
                            error.what());
        }
        edited = true;
    }
    if (edited)
        return;
    VersionInfo info = VersionInfo::create();
    for (const auto &[name, value] : strings)
        info.setString(name, value);
    try {
        resources.push_back({{rt::VERSION, {}}, {VERSION_ID, {}}, US_ENGLISH, 0, info.serialize()});
    } catch (const std::length_error &error) {
        throw PackError(std::string("the strings given with --version-string are too long: ") + error.what());
    }
}

} // namespace

// Mirrors the conditions in assembleIdentity and has to change with them. The manifest is needed
// even without the program's other resources, because its level is still used unless one is given.
bool identityNeedsType(const IdentityOptions &options, const ResourceKey &type) {
    if (type.is(rt::MANIFEST))
        return !options.executionLevel;
    // With --icon the program's icons are not looked at: a damaged icon
    // group of the program is no reason to refuse it then.
    const bool icons = options.icon.empty() && (type.is(rt::GROUP_ICON) || type.is(rt::ICON));
    return options.programResources && (icons || type.is(rt::VERSION));
}

// Takes two passes, since an image may stand before the group that names it. An image present in
// several languages is taken in each of them.
IconSet iconSetOf(const ResourceList &resources, const std::string &owner) {
    IconSet set;
    std::set<uint16_t> named;
    for (const Resource &resource : resources)
        if (isType(resource, rt::GROUP_ICON)) {
            set.groups.push_back(resource);
            for (uint16_t id : groupIconIds(resource, owner))
                named.insert(id);
        }
    // Group entries hold numeric ids, so an image with a text name cannot be referred to and is
    // left out.
    for (const Resource &resource : resources)
        if (isType(resource, rt::ICON) && !resource.name.isText() && named.count(resource.name.id))
            set.icons.push_back(resource);
    return set;
}

void putIconSet(ResourceList &resources, const IconSet &set) {
    // The images the old groups name go with them; any other image stays,
    // as something may load it by its id.
    const IconSet old = iconSetOf(resources, "the launcher");
    std::set<uint16_t> oldIds, used;
    for (const Resource &icon : old.icons)
        oldIds.insert(icon.name.id);
    resources.erase(std::remove_if(resources.begin(), resources.end(),
                                   [&](const Resource &resource) {
                                       return isType(resource, rt::GROUP_ICON) ||
                                              (isType(resource, rt::ICON) && !resource.name.isText() &&
                                               oldIds.count(resource.name.id));
                                   }),
                    resources.end());
    for (const Resource &resource : resources)
        if (isType(resource, rt::ICON) && !resource.name.isText())
            used.insert(resource.name.id);

    // Ids that clash move to the lowest ids nothing uses; the others stay.
    std::map<uint16_t, uint16_t> renumbered;
    for (const Resource &icon : set.icons)
        if (!used.count(icon.name.id))
            renumbered[icon.name.id] = icon.name.id;
    for (const auto &kept : renumbered)
        used.insert(kept.second);
    uint16_t free = 1;
    for (const Resource &icon : set.icons) {
        if (renumbered.count(icon.name.id))
            continue;
        while (used.count(free))
            if (++free == 0)
                throw PackError("no free icon id is left for the program's icons");
        renumbered[icon.name.id] = free;
        used.insert(free);
    }
    for (Resource icon : set.icons) {
        icon.name.id = renumbered[icon.name.id];
        resources.push_back(std::move(icon));
    }
    for (Resource group : set.groups) {
        const std::vector<uint16_t> ids = groupIconIds(group, "the icon set");
        for (size_t i = 0; i < ids.size(); ++i)
            if (renumbered.count(ids[i]))
                storeLittle16(&group.data[GROUP_HEADER + i * GROUP_ENTRY + GROUP_ENTRY_ID], renumbered[ids[i]]);
        resources.push_back(std::move(group));
    }
}

Identity assembleIdentity(const ResourceList &launcher, const ResourceList &program,
                          const IdentityOptions &options, const std::string &programName,
                          const std::string &launcherName) {
    // Works on a copy; the launcher's list is not changed.
    Identity identity{launcher, "", ""};
    ResourceList &resources = identity.resources;

    if (options.programResources && options.icon.empty()) {
        const IconSet icons = iconSetOf(program, programName);
        // A program without icon groups leaves the launcher's icons in place.
        if (!icons.groups.empty())
            putIconSet(resources, icons);
    }
    if (options.programResources) {
        const bool hasVersion = std::any_of(program.begin(), program.end(),
                                            [](const Resource &resource) { return isType(resource, rt::VERSION); });
        // The launcher's version information goes only when the program has some to put in its
        // place. Removing it before the append keeps the program's own from being removed too.
        if (hasVersion) {
            removeType(resources, rt::VERSION);
            for (const Resource &resource : program)
                if (isType(resource, rt::VERSION))
                    resources.push_back(resource);
        }
    }

    if (!options.icon.empty())
        putIconSet(resources, iconSetFromFile(options.icon));
    if (!options.versionStrings.empty()) {
        // The owner named in an error is the one whose version blocks are now in the list: the
        // program's if they were copied above, otherwise the launcher's.
        const bool programVersion = options.programResources && std::any_of(program.begin(), program.end(), [](
            const Resource &resource) { return isType(resource, rt::VERSION); });
        editVersion(resources, options.versionStrings, programVersion ? programName : launcherName);
    }

    if (options.executionLevel) {
        identity.executionLevel = *options.executionLevel;
        identity.levelReason = "given with --execution-level";
    } else {
        std::tie(identity.executionLevel, identity.levelReason) = programLevel(program, programName);
    }

    bool manifestSet = false;
    // Goes over every language version of the process manifest, so that all of them ask for the
    // same level whichever one Windows picks.
    for (Resource &resource : resources) {
        if (!isType(resource, rt::MANIFEST) || !resource.name.is(PROCESS_MANIFEST_ID))
            continue;
        std::optional<ManifestLevel> level;
        try {
            level = readExecutionLevel(resource.data);
        } catch (const ManifestError &error) {
            throw PackError("the manifest of " + launcherName + " cannot be read: " + error.what());
        }
        // The level is changed by replacing an existing value, so a launcher manifest without one
        // gives no place to write it and is refused.
        if (!level)
            throw PackError("the manifest of " + launcherName + " names no requestedExecutionLevel to set");
        resource.data = withExecutionLevel(resource.data, *level, identity.executionLevel);
        manifestSet = true;
    }
    // A launcher without a manifest gets one that says only the level: with
    // no manifest, Windows would guess elevation from the file's name.
    if (!manifestSet)
        resources.push_back(
            {{rt::MANIFEST, {}}, {PROCESS_MANIFEST_ID, {}}, LANGUAGE_NEUTRAL, 0, minimalManifest(identity.executionLevel)});
    return identity;
}
