#include "inspect/ExtractTree.h"

#include "PackError.h"
#include "Unicode.h"

#include <windows.h>

#include <system_error>

namespace fs = std::filesystem;

namespace {

std::string reason(DWORD error) { return std::system_category().message(static_cast<int>(error)); }

// The UTF-16 form of a name the core made UTF-8 from UTF-16: always valid.
std::wstring wide(const std::string &utf8) {
    std::wstring text;
    if (utf8.empty())
        return text;
    const int units = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    text.resize(static_cast<size_t>(units));
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), units);
    return text;
}

} // namespace

// Windows keeps no mode bits: a file of either platform's payload gets the
// stored time alone.
EntryModes launcherModes(TargetSystem) { return {false, 0, 0, false, true}; }

ExtractTree::ExtractTree(const fs::path &directory, const EntryModes &modes) : directory_(directory), modes_(modes) {
    std::error_code ec;
    if (fs::create_directory(directory, ec)) {
        made_ = true;
    } else if (ec) {
        throw PackError("cannot create the folder " + quoted(directory) + ": " + ec.message());
    } else if (!fs::is_directory(fs::symlink_status(directory, ec)) || ec) {
        throw PackError("cannot extract into " + quoted(directory) + ": it is not a folder");
    } else if (!fs::is_empty(directory, ec) || ec) {
        throw PackError("the folder " + quoted(directory) + " exists and is not empty; name a new or empty one");
    }
    std::wstring full = fs::absolute(directory, ec).lexically_normal().wstring();
    if (!full.empty() && full.back() == L'\\')
        full.pop_back();
    root_ = full.compare(0, 4, L"\\\\?\\") == 0 ? full : L"\\\\?\\" + full;
}

ExtractTree::~ExtractTree() {
    if (file_ != nullptr)
        CloseHandle(file_);
}

void ExtractTree::createFile(const std::string &path) {
    std::wstring target = root_;
    size_t start = 0;
    for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
        const std::string name = path.substr(start, slash - start);
        if (name.empty() || name == ".")
            continue;
        target += L'\\' + wide(name);
        // An existing folder is the normal case; one that cannot be made
        // shows when the file below it cannot be created.
        CreateDirectoryW(target.c_str(), nullptr);
    }
    target += L'\\' + wide(path.substr(start));
    // CREATE_ALWAYS: a second entry of the name replaces the first, as the
    // Windows launcher does.
    HANDLE file = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw PackError("failed to open " + quoted(directory_ / fs::u8path(path)) + " for writing: " +
                        reason(GetLastError()));
    file_ = file;
    openPath_ = path;
}

void ExtractTree::write(const unsigned char *data, size_t size) {
    while (size != 0) {
        const DWORD chunk = size < (1u << 30) ? static_cast<DWORD>(size) : (1u << 30);
        DWORD written = 0;
        if (!WriteFile(file_, data, chunk, &written, nullptr) || written == 0)
            throw PackError("failed to write " + quoted(directory_ / fs::u8path(openPath_)) + ": " +
                            reason(GetLastError()));
        data += written;
        size -= written;
    }
}

void ExtractTree::closeFile(const EntryAttributes *attributes) {
    if (attributes != nullptr) {
        // As the Windows launcher converts it: 100-ns steps from 1601, the
        // nanoseconds rounded down; the core keeps it within FILETIME's range.
        constexpr int64_t UNIX_EPOCH_INTERVALS = 116444736000000000LL;
        const uint64_t intervals =
            static_cast<uint64_t>(attributes->seconds * 10000000LL + UNIX_EPOCH_INTERVALS) + attributes->nanoseconds / 100;
        FILETIME lastWrite;
        lastWrite.dwLowDateTime = static_cast<DWORD>(intervals);
        lastWrite.dwHighDateTime = static_cast<DWORD>(intervals >> 32);
        SetFileTime(file_, nullptr, nullptr, &lastWrite);
    }
    HANDLE file = file_;
    file_ = nullptr;
    if (!CloseHandle(file))
        throw PackError("failed to write " + quoted(directory_ / fs::u8path(openPath_)) + ": " +
                        reason(GetLastError()));
}

bool ExtractTree::createLink(const std::string &, const std::string &) { return false; }

void ExtractTree::removeAll() noexcept {
    if (file_ != nullptr) {
        CloseHandle(file_);
        file_ = nullptr;
    }
    removeExtracted(directory_, made_);
}
