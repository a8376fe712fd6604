#include "inspect/WindowsIdentity.h"

#include "Unicode.h"
#include "identity/Manifest.h"
#include "identity/VersionInfo.h"
#include "pe/PeImage.h"
#include "pe/PeResources.h"

#include <stdexcept>

namespace {

// A String block's value: UTF-16LE units up to the first zero unit.
std::u16string unitsOf(const std::vector<unsigned char> &value) {
    std::u16string text;
    for (size_t i = 0; i + 1 < value.size(); i += 2) {
        const char16_t unit = static_cast<char16_t>(value[i] | (value[i + 1] << 8));
        if (unit == 0)
            break;
        text += unit;
    }
    return text;
}

void readVersionStrings(const Resource &resource, WindowsIdentity &identity) {
    const VersionInfo info = VersionInfo::parse(resource.data.data(), resource.data.size());
    for (const VersionInfo::Block &block : info.root().children) {
        if (block.key != u"StringFileInfo" || block.children.empty())
            continue;
        const VersionInfo::Block &table = block.children.front();
        identity.versionTable = utf16ToUtf8(table.key);
        for (const VersionInfo::Block &string : table.children)
            identity.versionStrings.emplace_back(utf16ToUtf8(string.key), displayUtf16(unitsOf(string.value)));
        return;
    }
}

} // namespace

WindowsIdentity windowsIdentityOf(InputFile &file) {
    WindowsIdentity identity;
    identity.executionLevel = "asInvoker";
    try {
        const PeImage image(file);
        bool versionSeen = false, manifestSeen = false;
        for (const Resource &resource : readResources(image)) {
            if (resource.type.is(rt::GROUP_ICON)) {
                ++identity.iconGroups;
            } else if (resource.type.is(rt::ICON)) {
                ++identity.iconImages;
            } else if (resource.type.is(rt::VERSION) && !versionSeen) {
                versionSeen = true;
                readVersionStrings(resource, identity);
            } else if (resource.type.is(rt::MANIFEST) && !manifestSeen) {
                manifestSeen = true;
                if (const auto level = readExecutionLevel(resource.data))
                    identity.executionLevel = level->level;
            }
        }
    } catch (const std::exception &error) {
        identity.problem = error.what();
    }
    return identity;
}
