// Rules for the names of payload entries: which names the launcher can place
// below its extraction directory on Windows, and which sets of names would
// collide there.
#ifndef ONEFILE_PACKER_ENTRY_NAMES_H
#define ONEFILE_PACKER_ENTRY_NAMES_H

#include <map>
#include <set>
#include <string>

constexpr char16_t NAME_SEPARATOR = u'\\';

// Why the launcher could not create a file or directory of this name on
// Windows: empty, "." or "..", a character Windows forbids or a
// control character, a trailing dot or space (Windows strips them, so the
// file would get another name), or a reserved device name such as NUL or
// COM1.txt (opening it reaches the device, not a file). Empty when the
// component is fine.
std::string componentProblem(const std::u16string &component);

// The same for a Linux program's tree, where the Linux launcher creates
// any name that Linux allows. Only a backslash cannot be stored: the
// payload's names put it between components, and both launchers read it as
// a separator. Control characters, ':', trailing dots and spaces, device
// names and names that differ only in case are fine there.
std::string linuxComponentProblem(const std::u16string &component);

// Whether a relative path ('/' between names), read from a folder depth
// folders below the root, stays inside the root at every step: a ".." above
// the root leaves it even if later names come back. The rule by which a
// link is kept as a link, and by which the Linux launcher refuses one.
bool relativePathStaysInside(const std::string &path, size_t depth);

// Sorts payload names the way every build of the packer does: ordinal by
// UTF-16 unit, so that a folder packs to the same bytes on any host.
inline bool entryNameLess(const std::u16string &a, const std::u16string &b) { return a < b; }

// Finds names that are distinct here but name the same file on Windows,
// where names are case-insensitive: "a.dll" and "A.DLL", "é.txt" and
// "É.txt", or a file "lib" next to a directory "LIB\x". Units compare by
// their case keys (CaseKeyTable.h), which take as one name what a file
// system that compares uppercase forms or one that compares lowercase forms
// would; a few pairs that only one of them confuses, such as "i" and the
// dotted capital I, are refused too.
class NameCollisions {
public:
    // An earlier file name, or directory of one, that collides with this
    // name or one of its directories; empty when there is none.
    std::u16string add(const std::u16string &name);

private:
    std::map<std::u16string, std::u16string> files_;       // folded -> as given
    std::map<std::u16string, std::u16string> directories_; // folded -> as given
};

#endif
