#include "PackWarnings.h"

#include "LauncherImage.h"
#include "Unicode.h"
#include "payload/EntryNames.h"

#include <algorithm>
#include <cstdio>

namespace fs = std::filesystem;

namespace {

bool hasExeExtension(const fs::path &path) {
    std::string extension = displayPath(path.extension());
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return extension == ".exe";
}

// Windows starts a file by its extension (Explorer, cmd, PATHEXT), Linux
// looks at none: an .exe name on Linux only misleads.
std::string outputNameWarning(const fs::path &output, TargetSystem system) {
    const bool exe = hasExeExtension(output);
    if (system == TargetSystem::Windows && !exe)
        return "warning: the output " + quoted(output) +
               " is a Windows program but its name does not end in .exe: Windows will not start it by that name";
    if (system == TargetSystem::Linux && exe)
        return "warning: the output " + quoted(output) +
               " is a Linux program but its name ends in .exe, as a Windows program's does";
    return {};
}

// The payload names (with '/') of every packed file, every folder that
// holds one, and every kept link: what a {dir}/... path may name.
std::vector<std::string> packedPaths(const AppFolder &app) {
    std::vector<std::string> paths;
    for (const AppEntry &entry : app.entries) {
        std::string name = utf16ToUtf8(entry.name);
        std::replace(name.begin(), name.end(), '\\', '/');
        for (size_t cut = name.find('/'); cut != std::string::npos; cut = name.find('/', cut + 1))
            paths.push_back(name.substr(0, cut));
        paths.push_back(name);
    }
    for (const PayloadLink &link : app.links)
        paths.push_back(link.path);
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

// Whether path (below {dir}, '/' between names) is packed: a file, a folder
// of files, or something below a kept link (whose target the launcher
// makes).
bool isPacked(const std::vector<std::string> &paths, const AppFolder &app, const std::string &path) {
    if (std::binary_search(paths.begin(), paths.end(), path))
        return true;
    for (const PayloadLink &link : app.links)
        if (path.compare(0, link.path.size() + 1, link.path + "/") == 0)
            return true;
    return false;
}

// The paths below {dir} that text names: each "{dir}/..." or "{dir}\...",
// up to the end of the text or, in a variable, to the list separator of
// the system. "{{" and "}}" are braces, not the start of {dir}.
std::vector<std::string> dirReferences(const std::string &text, bool variable, TargetSystem system) {
    const char listSeparator = system == TargetSystem::Windows ? ';' : ':';
    std::vector<std::string> found;
    for (size_t at = 0; at < text.size();) {
        if (text.compare(at, 2, "{{") == 0 || text.compare(at, 2, "}}") == 0) {
            at += 2;
            continue;
        }
        if (text.compare(at, 5, "{dir}") != 0) {
            ++at;
            continue;
        }
        at += 5;
        if (at == text.size() || (text[at] != '/' && text[at] != '\\'))
            continue;
        size_t end = at;
        while (end < text.size() && !(variable && text[end] == listSeparator))
            ++end;
        std::string path = text.substr(at + 1, end - at - 1);
        std::replace(path.begin(), path.end(), '\\', '/');
        while (!path.empty() && path.back() == '/')
            path.pop_back();
        if (!path.empty())
            found.push_back(path);
        at = end;
    }
    return found;
}

void addDirWarning(std::vector<std::string> &warnings, const AppFolder &app, const std::vector<std::string> &paths,
                   TargetSystem system, const NativeString &native, const char *flag, bool variable) {
    const std::optional<std::string> text = nativeToUtf8(native);
    if (!text)
        return;
    const size_t equal = variable ? text->find('=') : 0;
    const std::string value = variable && equal != std::string::npos ? text->substr(equal + 1) : *text;
    for (const std::string &path : dirReferences(value, variable, system))
        if (!isPacked(paths, app, path))
            warnings.push_back("warning: " + std::string(flag) + " '" + *text + "' names '" + path +
                               "' below {dir}, but no packed file or folder is there: the program will not "
                               "find it");
}

std::string sizeWarning(const AppFolder &app) {
    if (app.totalBytes <= LARGE_TREE_BYTES)
        return {};
    char size[32];
    std::snprintf(size, sizeof size, "%.1f GiB", static_cast<double>(app.totalBytes) / double(uint64_t(1) << 30));
    return "warning: the tree holds " + std::string(size) + " (" + std::to_string(app.totalBytes) +
           " bytes): every start unpacks all of it (with --cache, the first start only); leave out what the program "
           "does not need with --exclude";
}

} // namespace

std::vector<std::string> packingWarnings(const Options &options, InputFile &program, const ProgramInfo &info,
                                         const AppFolder &app) {
    std::vector<std::string> warnings;
    if (carriesPayload(program))
        warnings.push_back("warning: the program " + quoted(program.path()) +
                           " is itself a packed file: it would be unpacked at every start, then unpack itself "
                           "again; pack the folder it was packed from instead");
    if (std::string warning = outputNameWarning(options.output, info.system); !warning.empty())
        warnings.push_back(std::move(warning));
    const std::vector<std::string> paths = packedPaths(app);
    for (const NativeString &argument : options.arguments)
        addDirWarning(warnings, app, paths, info.system, argument, "--arg", false);
    for (const VariableSetting &variable : options.variables)
        addDirWarning(warnings, app, paths, info.system, variable.text, variableFlag(variable.mode), true);
    if (std::string warning = sizeWarning(app); !warning.empty())
        warnings.push_back(std::move(warning));
    return warnings;
}
