// The --exclude patterns: paths relative to the packed root, '/' between
// components, where '*' stands for any run of characters and '?' for one
// within a single name, and a component "**" for any number of folders,
// none included ("**/*.pyc", "docs/**", "bin/*.debug"). A pattern without
// '/' matches a name at any depth ("*.pdb" is "**/*.pdb"), one with '/' is
// anchored at the root ("/build" only the top folder).
#ifndef ONEFILE_PACKER_EXCLUDE_PATTERNS_H
#define ONEFILE_PACKER_EXCLUDE_PATTERNS_H

#include <filesystem>
#include <string>
#include <vector>

class ExcludePatterns {
public:
    // Throws a usage PackError for a pattern that is not valid Unicode or
    // names no path ("", "/", ".."). A leading "./" or '/' and a trailing
    // '/' are dropped once they have told whether it is anchored: every
    // pattern is relative to the root.
    explicit ExcludePatterns(const std::vector<std::filesystem::path::string_type> &patterns);

    // The pattern, as given, that matches a payload name (components joined
    // by NAME_SEPARATOR), or nullptr when none does. A folder that matches
    // leaves out everything below it.
    const std::string *match(const std::u16string &name) const;
    // The same for the name or any folder on its way: what leaves the
    // entry out, as the walk would ("bin" for "bin\\jq").
    const std::string *matchWithFolders(const std::u16string &name) const;
    bool empty() const { return patterns_.empty(); }

private:
    struct Pattern {
        std::string given;
        std::vector<std::u16string> components;
    };
    std::vector<Pattern> patterns_;
};

#endif
