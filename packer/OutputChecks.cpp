#include "OutputChecks.h"

#include "FileIo.h"
#include "LauncherImage.h"
#include "PackError.h"
#include "Unicode.h"

#include <system_error>

namespace fs = std::filesystem;

// An output that cannot be read is not known to be a packed file.
static bool isPackedFile(const fs::path &path) {
    try {
        InputFile file(path);
        return carriesPayload(file);
    } catch (const PackError &) {
        return false;
    }
}

// The output must not be one of the inputs (writing it would destroy the
// input, also through a link or a hard link) and must not lie inside the
// folder being packed, where a later run would pack the earlier output.
void checkOutputPath(const fs::path &output, const AppFolder &app, const fs::path &launcher, bool force) {
    std::error_code ec;
    const fs::file_status status = fs::status(output, ec);
    if (fs::is_directory(status))
        throw PackError("the output " + quoted(output) + " is a directory");
    // The folders that hold the output, from its own up to the root: the
    // parents of its real folder, not of the path as written, in which
    // "app/.." would be taken for a folder inside "app".
    const fs::path folder = fs::weakly_canonical(fs::absolute(output, ec).parent_path(), ec);
    for (fs::path dir = folder; !ec && !dir.empty(); dir = dir.parent_path()) {
        std::error_code ignored;
        if (fs::equivalent(dir, app.folder, ignored))
            throw PackError("the output " + quoted(output) + " lies inside the application folder " +
                            quoted(app.folder) + " and would be packed along with it");
        if (dir == dir.parent_path())
            break;
    }
    if (!fs::exists(status))
        return;
    auto refuseSame = [&](const fs::path &input) {
        std::error_code ignored;
        if (fs::equivalent(output, input, ignored))
            throw PackError("the output " + quoted(output) + " is the same file as the input " + quoted(input));
    };
    refuseSame(launcher);
    for (const AppEntry &entry : app.entries)
        refuseSame(entry.source);
    // Only what this packer would write again, or nothing at all, goes
    // without asking: a mistyped -o must not take a file of the user's.
    if (!force && fs::file_size(output, ec) != 0 && !ec && !isPackedFile(output))
        throw PackError("the output " + quoted(output) + " exists and is not a packed file; give --force to "
                        "replace it");
}
