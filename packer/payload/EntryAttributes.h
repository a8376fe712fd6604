// What a packed file keeps of each file besides its bytes: its modification
// time and, for a Linux program's tree, its permission bits (the attributes
// of core/PayloadFormat.h). Never the owner, the group, set-user-ID,
// set-group-ID or sticky bits: the launcher unpacks into a tree of the user
// who runs it.
#ifndef ONEFILE_PACKER_ENTRY_ATTRIBUTES_H
#define ONEFILE_PACKER_ENTRY_ATTRIBUTES_H

#include "FileIo.h"
#include "TargetSystem.h"
#include "payload/PayloadWriter.h"

#include <cstdint>
#include <optional>

struct AttributeRules {
    TargetSystem system;
    // SOURCE_DATE_EPOCH: no time after it is written (the time is then it).
    std::optional<int64_t> latestTime;
};

// The rules for a run: SOURCE_DATE_EPOCH from the environment, when set and
// not empty; a value that is not a number of seconds is refused (PackError).
AttributeRules attributeRules(TargetSystem system);

// The attributes written for a file of this stamp. The time is kept within
// the format's range. A Linux program's files keep their permission bits;
// the program itself is also made readable and executable by its owner,
// since the launcher starts it (and an interpreter reads a script). A
// Windows program's mode is 0: its launcher applies none. Times are rounded
// down to 100 ns, FILETIME's step, whatever the host or the target.
EntryAttributes entryAttributes(const FileStamp &stamp, const AttributeRules &rules, bool program);

#endif
