#include "program/OriginPaths.h"

#include "program/ElfImage.h"
#include "Unicode.h"
#include "payload/EntryNames.h"

#include <algorithm>

std::vector<std::string> originPathWarnings(InputFile &program, const ProgramInfo &info, const AppFolder &app) {
    std::vector<std::string> warnings;
    if (info.system != TargetSystem::Linux || info.script)
        return warnings;
    const std::u16string &name = app.entries.front().name;
    const size_t depth = static_cast<size_t>(std::count(name.begin(), name.end(), NAME_SEPARATOR));
    for (const ElfSearchPath &search : elfSearchPaths(program)) {
        for (size_t start = 0; start <= search.paths.size();) {
            const size_t cut = std::min(search.paths.find(':', start), search.paths.size());
            const std::string entry = search.paths.substr(start, cut - start);
            start = cut + 1;
            for (const std::string origin : {"$ORIGIN", "${ORIGIN}"}) {
                if (entry.compare(0, origin.size(), origin) != 0 ||
                    (entry.size() > origin.size() && entry[origin.size()] != '/'))
                    continue;
                if (!relativePathStaysInside(entry.substr(origin.size()), depth))
                    warnings.push_back("warning: the program's " + std::string(search.tag) + " names '" + entry +
                                       "', which lies outside the packed root " + quoted(app.folder) +
                                       ": the libraries there will be missing; pack the whole tree with --root");
            }
        }
    }
    return warnings;
}
