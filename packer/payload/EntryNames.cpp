/*
 * Vets single path components against Windows or Linux naming rules, tells whether a relative path
 * climbs above its root, and detects names that would land on the same file where case is ignored.
 * The component checks return a phrase to show the user, or an empty string when they find
 * nothing. Only NameCollisions keeps state: each add() compares a folded name with the ones
 * recorded before it, so of two colliding names the earlier is reported, in its original spelling.
 */
#include "payload/EntryNames.h"

#include "payload/CaseKeyTable.h"
#include "Unicode.h"

#include <algorithm>
#include <iterator>

namespace {

char16_t foldAscii(char16_t unit) { return (unit >= u'a' && unit <= u'z') ? unit - u'a' + u'A' : unit; }

std::u16string foldAscii(const std::u16string &text) {
    std::u16string out(text);
    for (char16_t &unit : out)
        unit = foldAscii(unit);
    return out;
}

char16_t caseKey(char16_t unit) {
    // upper_bound gives the first run that starts after the unit, so only the run before it can
    // hold the unit. This needs the table sorted by first.
    const auto after = std::upper_bound(std::begin(CASE_KEY_RUNS), std::end(CASE_KEY_RUNS), unit,
                                        [](char16_t u, const CaseKeyRun &run) { return u < run.first; });
    if (after == std::begin(CASE_KEY_RUNS))
        return unit;
    const CaseKeyRun &run = *std::prev(after);
    const unsigned offset = unit - run.first;
    // A run with first 0x100, stride 2 and count 3 covers 0x100, 0x102 and 0x104. 0x101 fails the
    // remainder test and 0x106 gives index 3, so both keep their value.
    if (offset % run.stride != 0 || offset / run.stride >= run.count)
        return unit;
    return static_cast<char16_t>(unit + run.delta);
}

// The form in which names that Windows takes as one name are equal.
std::u16string caseKey(const std::u16string &text) {
    std::u16string out(text);
    for (char16_t &unit : out)
        unit = caseKey(unit);
    return out;
}

// Device names are matched on the part before the first dot, with trailing
// spaces ignored, as Win32 path parsing does ("nul .txt" is NUL). COM and
// LPT also take the superscript digits 1-3.
bool isReservedDeviceName(const std::u16string &component) {
    // Without a dot, find gives npos and substr takes the whole name.
    std::u16string base = foldAscii(component.substr(0, component.find(u'.')));
    while (!base.empty() && base.back() == u' ')
        base.pop_back();
    if (base == u"CON" || base == u"PRN" || base == u"AUX" || base == u"NUL")
        return true;
    // The exact length lets "COM10" through, and the digit test lets "COM0" through.
    if (base.size() == 4 && (base.compare(0, 3, u"COM") == 0 || base.compare(0, 3, u"LPT") == 0)) {
        const char16_t digit = base[3];
        return (digit >= u'1' && digit <= u'9') || digit == u'\u00B9' || digit == u'\u00B2' ||
               digit == u'\u00B3';
    }
    return false;
}

} // namespace

std::string componentProblem(const std::u16string &component) {
    if (component.empty())
        return "it has an empty path component";
    if (component == u"." || component == u"..")
        return "'.' and '..' are not allowed as path components";
    for (char16_t unit : component) {
        // Tested first, so that the message below never quotes an unprintable character.
        if (unit < 0x20)
            return "it contains a control character, which Windows does not allow in names";
        if (std::u16string_view(u"<>:\"/\\|?*").find(unit) != std::u16string_view::npos)
            return "it contains the character '" + std::string(1, static_cast<char>(unit)) +
                   "', which Windows does not allow in names";
    }
    if (component.back() == u'.' || component.back() == u' ')
        return "'" + displayUtf16(component) + "' ends with a dot or a space, which Windows strips";
    if (isReservedDeviceName(component))
        return "'" + displayUtf16(component) + "' is a reserved device name on Windows";
    return {};
}

bool relativePathStaysInside(const std::string &path, size_t depth) {
    // The bound includes path.size(), so an empty path or one ending in '/' gives a last empty
    // part, which leaves depth unchanged.
    for (size_t start = 0; start <= path.size();) {
        size_t cut = path.find('/', start);
        if (cut == std::string::npos)
            cut = path.size();
        const std::string part = path.substr(start, cut - start);
        if (part == "..") {
            // Tested before the decrement, because an unsigned depth would wrap around. From depth
            // 0, "a/../../b" goes 1, 0 and fails here; from depth 1 it passes.
            if (depth == 0)
                return false;
            --depth;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        start = cut + 1;
    }
    return true;
}

std::string linuxComponentProblem(const std::u16string &component) {
    if (component.empty())
        return "it has an empty path component";
    if (component == u"." || component == u"..")
        return "'.' and '..' are not allowed as path components";
    if (component.find(NAME_SEPARATOR) != std::u16string::npos)
        return "its name contains '\\', which the packed file uses between folder names; rename it";
    return {};
}

std::u16string NameCollisions::add(const std::u16string &name) {
    const std::u16string folded = caseKey(name);
    if (auto it = files_.find(folded); it != files_.end())
        return it->second;
    if (auto it = directories_.find(folded); it != directories_.end())
        return it->second;
    // Walks the parent folders from the outside in: "A\B\c" checks "A", then "A\B". Two files may
    // share a folder under different spellings; only a folder that meets a file collides.
    for (size_t cut = folded.find(NAME_SEPARATOR); cut != std::u16string::npos;
         cut = folded.find(NAME_SEPARATOR, cut + 1)) {
        const std::u16string directory = folded.substr(0, cut);
        if (auto it = files_.find(directory); it != files_.end())
            return it->second;
        // Folding maps unit to unit, so cut fits the original name too. emplace keeps the first
        // spelling of a folder already known.
        directories_.emplace(directory, name.substr(0, cut));
    }
    files_.emplace(folded, name);
    return {};
}
