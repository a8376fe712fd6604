#include "inspect/ExtractTree.h"

#include "PackError.h"
#include "Unicode.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string reason(int error) { return std::strerror(error); }

} // namespace

EntryModes launcherModes(TargetSystem system) {
    if (system == TargetSystem::Linux)
        return {true, 0700, 0700, true, false};
    return {false, 0, 0, false, true};
}

ExtractTree::ExtractTree(const fs::path &directory, const EntryModes &modes) : directory_(directory), modes_(modes) {
    const unsigned folderMode = modes_.exact ? modes_.folder : 0777;
    if (mkdir(directory.c_str(), folderMode) == 0) {
        made_ = true;
    } else if (errno != EEXIST) {
        throw PackError("cannot create the folder " + quoted(directory) + ": " + reason(errno));
    }
    directoryFd_ = open(directory.c_str(), DIRECTORY_FLAGS);
    if (directoryFd_ < 0) {
        const int error = errno;
        if (made_)
            rmdir(directory.c_str());
        throw PackError("cannot extract into " + quoted(directory) + ": " +
                        (error == ENOTDIR || error == ELOOP ? std::string("it is not a folder") : reason(error)));
    }
    if (made_ && modes_.exact)
        fchmod(directoryFd_, modes_.folder); // exact whatever the umask; 0700 at worst
    if (!made_) {
        std::error_code ec;
        if (!fs::is_empty(directory, ec) || ec) {
            close(directoryFd_);
            throw PackError("the folder " + quoted(directory) + " exists and is not empty; name a new or empty one");
        }
    }
}

ExtractTree::~ExtractTree() {
    if (fileFd_ >= 0)
        close(fileFd_);
    if (directoryFd_ >= 0)
        close(directoryFd_); // read-only: nothing to lose
}

// The folder that holds path's last name, opened name by name from the
// extraction folder without following a link, made where missing; -1 with
// errno set. An empty or "." name stays where it is, as the kernel reads it.
int ExtractTree::openParent(const std::string &path, std::string &leaf, bool forLink) {
    int parent = dup(directoryFd_);
    size_t start = 0;
    for (size_t slash; parent >= 0 && (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
        const std::string name = path.substr(start, slash - start);
        if (name.empty() || name == ".")
            continue;
        const unsigned mode = modes_.exact ? modes_.folder : 0777;
        const bool made = mkdirat(parent, name.c_str(), mode) == 0;
        const int made_error = errno;
        const int next = openat(parent, name.c_str(), DIRECTORY_FLAGS);
        const int error = errno;
        close(parent);
        if (next < 0) {
            if (!made && made_error != EEXIST && !forLink)
                throw PackError("failed to create the directory " + quoted(directory_ / path.substr(0, slash)) +
                                ": " + reason(made_error));
            errno = error;
            return -1;
        }
        if (made && modes_.exact)
            fchmod(next, modes_.folder);
        parent = next;
    }
    leaf = path.substr(start);
    return parent;
}

void ExtractTree::createFile(const std::string &path) {
    std::string leaf;
    const int parent = openParent(path, leaf, false);
    const unsigned mode = modes_.exact ? modes_.file : 0666;
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = parent >= 0 ? openat(parent, leaf.c_str(), flags, mode) : -1;
    if (fd < 0 && errno == EEXIST) {
        // A second entry of the name replaces the first, as in the
        // launchers; unlinkat without AT_REMOVEDIR leaves a folder alone.
        unlinkat(parent, leaf.c_str(), 0);
        fd = openat(parent, leaf.c_str(), flags, mode);
    }
    const int error = errno;
    if (parent >= 0)
        close(parent);
    if (fd < 0)
        throw PackError("failed to open " + quoted(directory_ / path) + " for writing: " + reason(error));
    if (modes_.exact)
        fchmod(fd, modes_.file);
    fileFd_ = fd;
    openPath_ = path;
}

void ExtractTree::write(const unsigned char *data, size_t size) {
    while (size != 0) {
        const ssize_t written = ::write(fileFd_, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            throw PackError("failed to write " + quoted(directory_ / openPath_) + ": " +
                            reason(written < 0 ? errno : EIO));
        data += written;
        size -= static_cast<size_t>(written);
    }
}

void ExtractTree::closeFile(const EntryAttributes *attributes) {
    if (attributes != nullptr) {
        if (modes_.storedMode)
            (void)fchmod(fileFd_, static_cast<mode_t>(attributes->mode));
        const long nanoseconds = static_cast<long>(
            modes_.windowsTime ? attributes->nanoseconds - attributes->nanoseconds % 100 : attributes->nanoseconds);
        const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(attributes->seconds), nanoseconds}};
        (void)futimens(fileFd_, times);
    }
    const int fd = fileFd_;
    fileFd_ = -1;
    if (close(fd) != 0)
        throw PackError("failed to write " + quoted(directory_ / openPath_) + ": " + reason(errno));
}

bool ExtractTree::createLink(const std::string &path, const std::string &target) {
    std::string leaf;
    const int parent = openParent(path, leaf, true);
    const int result = parent >= 0 ? symlinkat(target.c_str(), parent, leaf.c_str()) : -1;
    const int error = errno;
    if (parent >= 0)
        close(parent);
    if (result != 0)
        throw PackError("failed to create the link " + quoted(directory_ / path) + ": " + reason(error));
    return true;
}

void ExtractTree::removeAll() noexcept {
    if (fileFd_ >= 0) {
        close(fileFd_);
        fileFd_ = -1;
    }
    removeExtracted(directory_, made_);
}
