#include "payload/EntryAttributes.h"

#include "PackError.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

// Permission bits of a program the launcher must start: read and execute
// for its owner.
constexpr uint16_t PROGRAM_OWNER_BITS = 0500;

} // namespace

AttributeRules attributeRules(TargetSystem system) {
    AttributeRules rules{system, std::nullopt};
    const char *epoch = std::getenv("SOURCE_DATE_EPOCH");
    if (epoch == nullptr || *epoch == 0)
        return rules;
    // Decimal seconds, as the variable's definition has them; a reproducible
    // build that sets a wrong one is better stopped than quietly ignored.
    char *end = nullptr;
    errno = 0;
    const long long value = std::strtoll(epoch, &end, 10);
    if (errno != 0 || *end != 0 || value < 0)
        throw PackError("SOURCE_DATE_EPOCH is '" + std::string(epoch) +
                        "', not a number of seconds since 1970-01-01");
    rules.latestTime = static_cast<int64_t>(value);
    return rules;
}

EntryAttributes entryAttributes(const FileStamp &stamp, const AttributeRules &rules, bool program) {
    EntryAttributes attributes{stamp.seconds, stamp.nanoseconds, 0};
    // Like tar's --clamp-mtime: later times become SOURCE_DATE_EPOCH, earlier
    // ones stay.
    if (rules.latestTime && attributes.seconds >= *rules.latestTime) {
        attributes.seconds = *rules.latestTime;
        attributes.nanoseconds = 0;
    }
    if (attributes.seconds < ENTRY_TIME_EARLIEST) {
        attributes.seconds = ENTRY_TIME_EARLIEST;
        attributes.nanoseconds = 0;
    } else if (attributes.seconds > ENTRY_TIME_LATEST) {
        attributes.seconds = ENTRY_TIME_LATEST;
        attributes.nanoseconds = ENTRY_NANOSECONDS_LIMIT - 1;
    }
    // FILETIME's 100-ns steps: all that the Windows launcher can set, all
    // that a packer on Windows reads, and the same bytes from a packer on
    // Linux as from one on Windows, for either system's programs.
    attributes.nanoseconds = std::min(attributes.nanoseconds, ENTRY_NANOSECONDS_LIMIT - 1);
    attributes.nanoseconds -= attributes.nanoseconds % 100;
    if (rules.system == TargetSystem::Linux) {
        attributes.mode = static_cast<uint16_t>(stamp.mode & ENTRY_MODE_BITS);
        if (program)
            attributes.mode |= PROGRAM_OWNER_BITS;
    }
    return attributes;
}
