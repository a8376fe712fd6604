#include "payload/AppFolder.h"

#include "payload/EntryNames.h"
#include "PackError.h"
#include "payload/PayloadWriter.h"
#include "Unicode.h"

#include <algorithm>
#include <system_error>

namespace fs = std::filesystem;

namespace {


[[noreturn]] void refuse(const fs::path &path, const std::string &why) {
    throw PackError("cannot pack " + quoted(path) + ": " + why);
}

// A missing file is a status (not_found), not an error.
fs::file_status statusOf(const fs::path &path, bool followLink) {
    std::error_code ec;
    const fs::file_status status = followLink ? fs::status(path, ec) : fs::symlink_status(path, ec);
    if (ec && status.type() != fs::file_type::not_found)
        throw PackError("cannot read " + quoted(path) + ": " + ec.message());
    return status;
}

// The file a directory entry stands for, following a symbolic link: its size,
// or a refusal when it is not a regular file.
uint64_t regularFileSize(const fs::path &path, const std::string &what) {
    const fs::file_status own = statusOf(path, false);
    const bool link = fs::is_symlink(own);
    const fs::file_status target = link ? statusOf(path, true) : own;
    switch (target.type()) {
    case fs::file_type::regular:
        break;
    case fs::file_type::not_found:
        if (link)
            refuse(path, "it is a symbolic link to nothing");
        throw PackError("the " + what + " " + quoted(path) + " does not exist");
    case fs::file_type::directory:
        refuse(path, link ? "it is a symbolic link to a directory; copy the directory in instead"
                          : "it is a directory, not a file");
    default:
        refuse(path, std::string(link ? "it is a symbolic link to " : "it is ") +
                         "a special file (device, pipe or socket), not a regular file");
    }
    std::error_code ec;
    const uint64_t size = fs::file_size(path, ec);
    if (ec)
        throw PackError("cannot read " + quoted(path) + ": " + ec.message());
    return size;
}

class Walker {
public:
    explicit Walker(AppFolder &app) : app_(app) {}

    void addProgram(const fs::path &program) {
        const uint64_t size = regularFileSize(program, "program");
        const fs::path name = program.filename();
        programName_ = name.native();
        add(program, std::u16string(), componentName(program, name), std::string(), size);
    }

    // Lists the regular files below directory, whose payload name is prefix
    // (empty for the top folder). problem is the first reason why the
    // directory's own name cannot be placed; it refuses only if files below.
    void walk(const fs::path &directory, const std::u16string &prefix, const std::string &problem) {
        for (const fs::path &child : sortedChildren(directory)) {
            // Nothing below fits in a name any more. Stopping here also ends
            // the walk in a directory loop (a junction, a bind mount).
            if (prefix.size() + 2 > MAX_NAME_UNITS)
                refuse(child, tooLong());
            const fs::path name = child.filename();
            if (prefix.empty() && name.native() == programName_)
                continue;
            const std::u16string component = componentName(child, name);
            const fs::file_status own = statusOf(child, false);
            const std::u16string full = prefix.empty() ? component : prefix + NAME_SEPARATOR + component;
            const std::string childProblem = problem.empty() ? componentProblem(component) : problem;
            if (fs::is_directory(own))
                walk(child, full, childProblem);
            else
                add(child, full, component, problem, regularFileSize(child, "file"));
        }
    }

private:
    static std::string tooLong() {
        return "its name below the application folder is longer than " + std::to_string(MAX_NAME_UNITS) +
               " UTF-16 units";
    }

    static std::u16string componentName(const fs::path &path, const fs::path &name) {
        const auto converted = nativeToUtf16(name.native());
        if (!converted)
            refuse(path, "its name is not valid Unicode (UTF-8)");
        return *converted;
    }

    static std::vector<fs::path> sortedChildren(const fs::path &directory) {
        std::vector<fs::path> children;
        std::error_code ec;
        for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec))
            children.push_back(it->path());
        if (ec)
            throw PackError("cannot read the folder " + quoted(directory) + ": " + ec.message());
        std::sort(children.begin(), children.end());
        return children;
    }

    // prefixed: the full name when the file is below the top folder, else
    // empty and the component alone is the name.
    void add(const fs::path &source, const std::u16string &prefixed, const std::u16string &component,
             const std::string &directoryProblem, uint64_t size) {
        if (!directoryProblem.empty())
            refuse(source, directoryProblem);
        if (const std::string problem = componentProblem(component); !problem.empty())
            refuse(source, problem);
        const std::u16string &name = prefixed.empty() ? component : prefixed;
        if (name.size() > MAX_NAME_UNITS)
            refuse(source, tooLong());
        app_.entries.push_back({name, source, size});
        app_.totalBytes += size;
    }

    AppFolder &app_;
    fs::path::string_type programName_;
};

} // namespace

AppFolder listApplication(const fs::path &programPath) {
    AppFolder app;
    app.folder = programPath.parent_path().empty() ? fs::path(".") : programPath.parent_path();
    Walker walker(app);
    walker.addProgram(programPath);
    walker.walk(app.folder, std::u16string(), std::string());

    // The program stays first; the launcher runs the first entry.
    std::sort(app.entries.begin() + 1, app.entries.end(),
              [](const AppEntry &a, const AppEntry &b) { return entryNameLess(a.name, b.name); });
    NameCollisions collisions;
    for (const AppEntry &entry : app.entries) {
        const std::u16string other = collisions.add(entry.name);
        if (!other.empty())
            refuse(entry.source, "on Windows, where names ignore case, it collides with '" + displayUtf16(other) + "'");
    }
    return app;
}
