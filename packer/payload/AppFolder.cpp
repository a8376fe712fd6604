#include "payload/AppFolder.h"

#include "PackError.h"
#include "Unicode.h"
#include "payload/EntryNames.h"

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

std::u16string componentName(const fs::path &path, const fs::path &name) {
    const auto converted = nativeToUtf16(name.native());
    if (!converted)
        refuse(path, "its name is not valid Unicode (UTF-8)");
    return *converted;
}

std::string tooLong() {
    return "its name below the application folder is longer than " + std::to_string(ENTRY_NAME_UNITS_LIMIT) +
           " UTF-16 units";
}

std::string problemOf(TargetSystem system, const std::u16string &component) {
    return system == TargetSystem::Linux ? linuxComponentProblem(component) : componentProblem(component);
}

// The root's real path, to tell whether a path's real place lies inside it.
fs::path realPath(const fs::path &path) {
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    if (ec)
        throw PackError("cannot read " + quoted(path) + ": " + ec.message());
    return real;
}

bool isWithin(const fs::path &path, const fs::path &root) {
    const fs::path relative = path.lexically_relative(root);
    return !relative.empty() && *relative.begin() != "..";
}

// Whether a link's target, read from the link's folder (where it stays
// inside the root, as written), goes through a symbolic link: a name that
// more of the target follows. The launcher refuses a target that passes
// through a link of the record (core/PayloadLinks.cpp), so such a link is
// not kept.
bool passesThroughLink(const fs::path &folder, const std::string &target) {
    fs::path reached = folder;
    for (size_t start = 0;;) {
        const size_t cut = target.find('/', start);
        if (cut == std::string::npos)
            return false;
        const std::string name = target.substr(start, cut - start);
        if (name == "..") {
            reached = reached.parent_path();
        } else if (!name.empty() && name != ".") {
            reached /= name;
            if (fs::is_symlink(statusOf(reached, false)))
                return true;
        }
        start = cut + 1;
    }
}

class Walker {
public:
    Walker(AppFolder &app, const TreeRequest &request, const fs::path &realRoot)
        : app_(app), request_(request), realRoot_(realRoot) {}

    void addProgram(const fs::path &program, const std::u16string &name) {
        programName_ = name;
        // The folders on the way to the program are placed as any other.
        std::string folderProblem;
        const size_t last = name.rfind(NAME_SEPARATOR);
        for (size_t start = 0; last != std::u16string::npos && start <= last && folderProblem.empty();) {
            const size_t cut = name.find(NAME_SEPARATOR, start);
            folderProblem = problemOf(request_.system, name.substr(start, cut - start));
            start = cut + 1;
        }
        add(program, name, last == std::u16string::npos ? name : name.substr(last + 1), folderProblem,
            regularFileSize(program, "program"));
    }

    // Lists the regular files below directory, whose payload name is prefix
    // (empty for the top folder). problem is the first reason why the
    // directory's own name cannot be placed; it refuses only if files below.
    void walk(const fs::path &directory, const std::u16string &prefix, const std::string &problem) {
        for (const fs::path &child : sortedChildren(directory)) {
            // Nothing below fits in a name any more. Stopping here also ends
            // the walk in a directory loop (a junction, a bind mount).
            if (prefix.size() + 2 > ENTRY_NAME_UNITS_LIMIT)
                refuse(child, tooLong());
            const fs::path name = child.filename();
            const std::u16string component = componentName(child, name);
            const std::u16string full = prefix.empty() ? component : prefix + NAME_SEPARATOR + component;
            if (full == programName_)
                continue;
            const fs::file_status own = statusOf(child, false);
            if (request_.excludes->match(full) != nullptr) {
                app_.excludedFiles += fs::is_directory(own) ? filesBelow(child) : 1;
                continue;
            }
            const std::string childProblem = problem.empty() ? problemOf(request_.system, component) : problem;
            if (fs::is_symlink(own) && request_.system == TargetSystem::Linux) {
                switch (takeLink(child, full, component, problem)) {
                case LinkUse::Kept:
                case LinkUse::LeftOut:
                    continue;
                case LinkUse::FollowedDirectory:
                    walk(child, full, childProblem);
                    continue;
                case LinkUse::Followed:
                    break;
                }
            }
            if (fs::is_directory(own))
                walk(child, full, childProblem);
            else
                add(child, full, component, problem, regularFileSize(child, "file"));
        }
    }

    size_t linksFollowedForRoom() const { return linksOverBudget_; }

private:
    enum class LinkUse { Kept, LeftOut, Followed, FollowedDirectory };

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

    // The files an excluded folder leaves out, for the summary: what the
    // walk would have met there, links not followed.
    static size_t filesBelow(const fs::path &directory) {
        size_t count = 0;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec))
            if (!it->is_directory(ec) || it->is_symlink(ec))
                ++count;
        return count;
    }

    // A Linux program's link: kept as a link when its target stays inside
    // the root both as written and as the system resolves it now (a chain of
    // links that each stay inside can still lead out), left out when it
    // leads nowhere, else followed as before. One whose target goes through
    // another link is followed as well (a copy of what it leads to, inside
    // the root).
    LinkUse takeLink(const fs::path &link, const std::u16string &full, const std::u16string &component,
                     const std::string &directoryProblem) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(link, ec);
        if (ec)
            throw PackError("cannot read the link " + quoted(link) + ": " + ec.message());
        // A target that is not UTF-8 (its bytes are kept as they are on a
        // POSIX host) is followed instead.
        const std::string bytes = nativeToUtf8(target.native()).value_or(std::string());
        const fs::file_status resolved = statusOf(link, true);
        if (resolved.type() == fs::file_type::not_found) {
            app_.warnings.push_back("warning: left out " + quoted(link) + ": a symbolic link to nothing (" +
                                    quoted(target) + ")");
            return LinkUse::LeftOut;
        }
        const size_t depth = static_cast<size_t>(std::count(full.begin(), full.end(), NAME_SEPARATOR));
        const bool inside = !bytes.empty() && bytes.front() != '/' && bytes.size() <= LINK_TARGET_LIMIT &&
                            relativePathStaysInside(bytes, depth) && isWithin(realPath(link), realRoot_);
        if (!inside)
            return LinkUse::Followed;
        if (passesThroughLink(link.parent_path(), bytes))
            return fs::is_directory(resolved) ? LinkUse::FollowedDirectory : LinkUse::Followed;
        checkName(link, full, component, directoryProblem);
        PayloadLink kept{utf16ToUtf8(full), bytes};
        std::replace(kept.path.begin(), kept.path.end(), '\\', '/');
        if (!request_.noLinksReason.empty() || linkBytes_ + linkRecordSize(kept) > request_.linksBudget) {
            ++linksOverBudget_;
            return fs::is_directory(resolved) ? LinkUse::FollowedDirectory : LinkUse::Followed;
        }
        linkBytes_ += linkRecordSize(kept);
        app_.links.push_back(std::move(kept));
        return LinkUse::Kept;
    }

    void checkName(const fs::path &source, const std::u16string &name, const std::u16string &component,
                   const std::string &directoryProblem) {
        if (!directoryProblem.empty())
            refuse(source, directoryProblem);
        if (const std::string problem = problemOf(request_.system, component); !problem.empty())
            refuse(source, problem);
        if (name.size() > ENTRY_NAME_UNITS_LIMIT)
            refuse(source, tooLong());
    }

    void add(const fs::path &source, const std::u16string &name, const std::u16string &component,
             const std::string &directoryProblem, uint64_t size) {
        checkName(source, name, component, directoryProblem);
        app_.entries.push_back({name, source, size});
        app_.totalBytes += size;
    }

    AppFolder &app_;
    const TreeRequest &request_;
    const fs::path realRoot_;
    std::u16string programName_;
    size_t linkBytes_ = 0;
    size_t linksOverBudget_ = 0;
};

fs::path rootOf(const TreeRequest &request) {
    if (request.root)
        return *request.root;
    return request.program.parent_path().empty() ? fs::path(".") : request.program.parent_path();
}

} // namespace

void checkProgramFile(const fs::path &path) { regularFileSize(path, "program"); }

std::u16string programEntryName(const TreeRequest &request) {
    const fs::path &program = request.program;
    std::u16string name = componentName(program, program.filename());
    if (!request.root)
        return name;
    const fs::path &root = *request.root;
    if (!fs::is_directory(statusOf(root, true)))
        throw PackError("the root " + quoted(root) + " is not a folder");
    // The program's folder as the system resolves it: "jdk/bin/../bin" and
    // a folder reached through a link inside the root name the same place.
    const fs::path folder = realPath(program.parent_path().empty() ? fs::path(".") : program.parent_path());
    const fs::path relative = folder.lexically_relative(realPath(root));
    if (relative.empty() || *relative.begin() == "..")
        throw PackError("the program " + quoted(program) + " is not inside the root " + quoted(root));
    std::u16string prefix;
    for (const fs::path &part : relative) {
        if (part == ".")
            continue;
        prefix += componentName(program, part) + NAME_SEPARATOR;
    }
    return prefix + name;
}

AppFolder listApplication(const TreeRequest &request) {
    AppFolder app;
    app.folder = rootOf(request);
    const std::u16string programName = programEntryName(request);
    if (const std::string *pattern = request.excludes->matchWithFolders(programName))
        throw PackError("the program " + quoted(request.program) + " is left out by --exclude '" + *pattern +
                        "'; it must be packed");
    Walker walker(app, request, realPath(app.folder));
    walker.addProgram(request.program, programName);
    walker.walk(app.folder, std::u16string(), std::string());
    if (const size_t followed = walker.linksFollowedForRoom())
        app.warnings.push_back("warning: " + std::to_string(followed) + " symbolic link" +
                               (followed == 1 ? " was" : "s were") + " packed as copies: " +
                               (request.noLinksReason.empty() ? "the links record is full (64 KiB)"
                                                              : request.noLinksReason));

    // The program stays first; the launcher runs the first entry.
    std::sort(app.entries.begin() + 1, app.entries.end(),
              [](const AppEntry &a, const AppEntry &b) { return entryNameLess(a.name, b.name); });
    if (request.system == TargetSystem::Linux)
        return app;
    NameCollisions collisions;
    for (const AppEntry &entry : app.entries) {
        const std::u16string other = collisions.add(entry.name);
        if (!other.empty())
            refuse(entry.source, "on Windows, where names ignore case, it collides with '" + displayUtf16(other) + "'");
    }
    return app;
}
