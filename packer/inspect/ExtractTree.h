// The tree --extract writes: the entries of a payload below one folder, as
// the launcher unpacks them, and never anything outside it.
//
// Names come checked by the core's rules (no absolute name, no '..'
// component). On POSIX hosts every folder on an entry's way is opened
// relative to the one before it without following a link (openat with
// O_NOFOLLOW, as the Linux launcher makes links), files are created new
// (O_EXCL | O_NOFOLLOW), and links are made last, after every file: so
// nothing is ever written through a link of the payload, and a link whose
// folder is itself a link is refused. On Windows a name the core accepted
// is created under the folder's full path in the "\\?\" form, which the
// system takes literally (no trailing dots or spaces dropped, no device
// names), and links are not made.
//
// A second entry of a name replaces the first, as both launchers do; a
// folder, or anything but a file the extraction wrote, is never replaced.
#ifndef ONEFILE_PACKER_INSPECT_EXTRACT_TREE_H
#define ONEFILE_PACKER_INSPECT_EXTRACT_TREE_H

#include "TargetSystem.h"
#include "core/PayloadFormat.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

// The modes an entry gets, by the launcher that would unpack it, and what
// it restores of the attributes a payload stores. The Linux launcher makes
// every file and folder 0700 (a program's helpers must be able to run),
// then gives a file its stored mode and time on the open descriptor before
// closing it; the folders keep 0700. A Windows payload's files keep the
// host's defaults, as Wine gives them to a Windows launcher, which applies
// the stored time alone, in FILETIME's 100-ns steps. No launcher restores
// a folder's time.
struct EntryModes {
    bool exact = false; // false: the host's defaults (0666 and 0777 less the umask)
    unsigned file = 0;
    unsigned folder = 0;
    bool storedMode = false;  // a file's stored mode bits replace file
    bool windowsTime = false; // the time's nanoseconds rounded down to 100
};
EntryModes launcherModes(TargetSystem system);

// What removeAll takes away: the folder when the extraction made it, else
// everything in it. remove_all removes a link itself, never what it points
// to. Errors are not examined: what stays is named by the failure's line.
inline void removeExtracted(const std::filesystem::path &directory, bool made) noexcept {
    std::error_code ec;
    if (made) {
        std::filesystem::remove_all(directory, ec);
        return;
    }
    for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec))
        std::filesystem::remove_all(it->path(), ec);
}

class ExtractTree {
public:
    // Makes directory (its parent must exist), or takes an existing empty
    // folder; throws PackError for anything else.
    ExtractTree(const std::filesystem::path &directory, const EntryModes &modes);
    ~ExtractTree();
    ExtractTree(const ExtractTree &) = delete;
    ExtractTree &operator=(const ExtractTree &) = delete;

    // path: relative, '/' between names. Throws PackError with the Linux
    // launcher's words for what could not be made.
    void createFile(const std::string &path);
    void write(const unsigned char *data, size_t size);
    // Applies what the EntryModes restore of attributes (nullptr: none stored) to the
    // open file, as the launcher does before it closes it, then closes it.
    // Not examined, as in the launchers: a file system that keeps no such
    // mode or time leaves the file whole all the same.
    void closeFile(const EntryAttributes *attributes);
    // False where the platform makes no links (Windows).
    bool createLink(const std::string &path, const std::string &target);

    // Removes what the extraction made (the folder too when it made it),
    // after a failure; links are removed, never followed.
    void removeAll() noexcept;

    const std::filesystem::path &directory() const { return directory_; }

private:
    std::filesystem::path directory_;
    EntryModes modes_;
    bool made_ = false;
    std::string openPath_;
#ifdef _WIN32
    void *file_ = nullptr;
    std::wstring root_; // "\\?\C:\...\DIR"
#else
    int directoryFd_ = -1;
    int fileFd_ = -1;
    int openParent(const std::string &path, std::string &leaf, bool forLink);
#endif
};

#endif
