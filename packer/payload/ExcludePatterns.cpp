#include "payload/ExcludePatterns.h"

#include "PackError.h"
#include "Unicode.h"
#include "payload/EntryNames.h"

namespace fs = std::filesystem;

namespace {

// Keeps empty parts: "a//b" gives three and an empty text gives one. The constructor relies on
// this to refuse such patterns.
std::vector<std::u16string> split(const std::u16string &text, char16_t separator) {
    std::vector<std::u16string> parts;
    size_t start = 0;
    for (size_t cut; (cut = text.find(separator, start)) != std::u16string::npos; start = cut + 1)
        parts.push_back(text.substr(start, cut - start));
    parts.push_back(text.substr(start));
    return parts;
}

// '*' and '?' within one name. Backtracks to the last '*' only, which is
// enough for a glob without classes and stays linear in practice.
bool nameMatches(const std::u16string &pattern, const std::u16string &name) {
    size_t p = 0, n = 0, star = std::u16string::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == u'*') {
            star = p++;
            resume = n;
        } else if (star != std::u16string::npos) {
            // Lets the last '*' take one more unit and retries what follows it. With "*.pyc" and
            // "a.b.pyc", the '.' at index 1 matches but 'b' does not match 'p', so the retries go
            // on until the '*' holds "a.b".
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    // Once the name is used up, leftover '*' can still stand for nothing.
    while (p < pattern.size() && pattern[p] == u'*')
        ++p;
    return p == pattern.size();
}

bool pathMatches(const std::vector<std::u16string> &pattern, size_t p, const std::vector<std::u16string> &path,
                 size_t n) {
    if (p == pattern.size())
        return n == path.size();
    if (pattern[p] == u"**")
        return pathMatches(pattern, p + 1, path, n) || (n < path.size() && pathMatches(pattern, p, path, n + 1));
    return n < path.size() && nameMatches(pattern[p], path[n]) && pathMatches(pattern, p + 1, path, n + 1);
}

} // namespace

ExcludePatterns::ExcludePatterns(const std::vector<fs::path::string_type> &patterns) {
    for (const fs::path::string_type &native : patterns) {
        const std::string shown = displayPath(fs::path(native));
        std::optional<std::u16string> text = nativeToUtf16(native);
        if (!text)
            throw PackError("--exclude '" + shown + "' is not valid Unicode (see onefile-pack --help)", EXIT_USAGE);
        while (!text->empty() && text->back() == u'/')
            text->pop_back();
        // As in .gitignore, tar and rsync: a pattern with a '/' (a leading
        // one or "./" included) is anchored at the root, one without names
        // a file or folder at any depth.
        const bool anchored = text->find(u'/') != std::u16string::npos;
        if (text->compare(0, 2, u"./") == 0)
            text->erase(0, 2);
        while (!text->empty() && text->front() == u'/')
            text->erase(0, 1);
        Pattern pattern{shown, split(*text, u'/')};
        if (!anchored)
            pattern.components.insert(pattern.components.begin(), u"**");
        for (const std::u16string &component : pattern.components)
            if (component.empty() || component == u"." || component == u"..")
                throw PackError("--exclude '" + shown + "' names no path below the root: patterns are relative "
                                "to it, '/' between names, without empty, '.' or '..' names (see onefile-pack "
                                "--help)",
                                EXIT_USAGE);
        patterns_.push_back(std::move(pattern));
    }
}

const std::string *ExcludePatterns::matchWithFolders(const std::u16string &name) const {
    for (size_t cut = name.find(NAME_SEPARATOR); cut != std::u16string::npos; cut = name.find(NAME_SEPARATOR, cut + 1))
        if (const std::string *pattern = match(name.substr(0, cut)))
            return pattern;
    return match(name);
}

// The result points into patterns_, so it must not be used after this object is gone.
const std::string *ExcludePatterns::match(const std::u16string &name) const {
    if (patterns_.empty())
        return nullptr;
    const std::vector<std::u16string> path = split(name, NAME_SEPARATOR);
    for (const Pattern &pattern : patterns_)
        if (pathMatches(pattern.components, 0, path, 0))
            return &pattern.given;
    return nullptr;
}
