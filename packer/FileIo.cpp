#include "FileIo.h"

#include "PackError.h"
#include "Unicode.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <random>
#include <string>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {


std::FILE *openForReading(const fs::path &path) {
#ifdef _WIN32
    return _wfopen(path.c_str(), L"rb");
#else
    return std::fopen(path.c_str(), "rb");
#endif
}

int seekFile(std::FILE *file, uint64_t offset, int origin) {
#ifdef _WIN32
    return _fseeki64(file, static_cast<__int64>(offset), origin);
#else
    return fseeko(file, static_cast<off_t>(offset), origin);
#endif
}

int64_t tellFile(std::FILE *file) {
#ifdef _WIN32
    return _ftelli64(file);
#else
    return ftello(file);
#endif
}

// Creates the file only if nothing of that name exists, so that a temporary
// name can never clobber someone else's file. On POSIX hosts the mode lets the
// umask decide, as a linker's output does: the packed file is a program.
std::FILE *createExclusive(const fs::path &path) {
#ifdef _WIN32
    const int fd = _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0)
        return nullptr;
    std::FILE *file = _fdopen(fd, "wb");
#else
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0777);
    if (fd < 0)
        return nullptr;
    std::FILE *file = fdopen(fd, "wb");
#endif
    if (file == nullptr) {
        const int error = errno;
#ifdef _WIN32
        _close(fd);
#else
        close(fd);
#endif
        errno = error;
    }
    return file;
}

// Ctrl-C and termination requests. The compressor can keep the packer from
// returning to its own code for seconds (a job's first output waits until
// the job has loaded its share of the window), so the handler ends the run
// itself: all there is to undo is the temporary output file, which it
// removes first. It and the main thread agree through outputState on who
// deals with that file. A request that comes while the file is being
// created or renamed is left to the main thread, which looks at the flag
// right after; one that comes once the output is in place changes nothing.
enum OutputState : int {
    NO_OUTPUT,  // no temporary file yet: the handler ends the run
    CREATING,   // the main thread is creating it
    WRITING,    // it exists: the handler removes it and ends the run
    COMMITTING, // the main thread is closing and renaming it
    FINISHED,   // renamed into place, or removed by the main thread
    ABANDONED,  // the handler has taken it over and is ending the process
};
static_assert(std::atomic<int>::is_always_lock_free, "the interrupt handler needs a lock-free state");
std::atomic<int> outputState{NO_OUTPUT};
// The temporary file's name (and on Windows its handle); the handler reads
// them only after it has moved outputState from WRITING to ABANDONED.
fs::path::string_type pendingPath;
#ifdef _WIN32
HANDLE pendingHandle = INVALID_HANDLE_VALUE;
#endif
bool progressMayBeShown = false;
volatile std::sig_atomic_t interrupted = 0;

// Only calls that are safe in a signal handler and that take no lock that
// the interrupted thread might hold (no stdio).
void writeToStandardError(const char *text, size_t length) {
#ifdef _WIN32
    DWORD written;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(length), &written, nullptr);
#else
    while (length > 0) {
        const ssize_t written = ::write(STDERR_FILENO, text, length);
        if (written <= 0)
            return;
        text += written;
        length -= static_cast<size_t>(written);
    }
#endif
}

[[noreturn]] void endInterrupted() {
#ifdef _WIN32
    static const char message[] = "onefile-pack: interrupted; no output written\r\n";
#else
    static const char message[] = "onefile-pack: interrupted; no output written\n";
#endif
    // The width Progress clears.
    static const char clearLine[] = "\r                                                            \r";
    if (progressMayBeShown)
        writeToStandardError(clearLine, sizeof clearLine - 1);
    writeToStandardError(message, sizeof message - 1);
#ifdef _WIN32
    TerminateProcess(GetCurrentProcess(), EXIT_BAD_INPUT);
#endif
    _exit(EXIT_BAD_INPUT);
}

extern "C" void onInterrupt(int) {
    interrupted = 1;
    int state = outputState.load();
    while (state == NO_OUTPUT || state == WRITING) {
        if (outputState.compare_exchange_weak(state, ABANDONED)) {
            if (state == WRITING) {
#ifdef _WIN32
                // A file open in this process cannot be deleted; the main
                // thread writes no more once the process is ended below.
                CloseHandle(pendingHandle);
                DeleteFileW(pendingPath.c_str());
#else
                unlink(pendingPath.c_str());
#endif
            }
            endInterrupted();
        }
    }
}

#ifdef _WIN32
// Runs on a thread of its own. For an event that closes the console the
// system ends the process once this returns, whatever the result.
BOOL WINAPI onConsoleEvent(DWORD) {
    onInterrupt(0);
    return TRUE;
}
#endif

// The handler has taken the temporary file over and ends the process.
[[noreturn]] void waitForTheEnd() {
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

} // namespace

InputFile::InputFile(const fs::path &path) : path_(path) {
    file_ = openForReading(path);
    if (file_ == nullptr)
        fail("cannot open");
    // Reads are large; stdio's own buffer would only add a copy.
    std::setvbuf(file_, nullptr, _IONBF, 0);
    if (seekFile(file_, 0, SEEK_END) != 0)
        fail("cannot read");
    const int64_t end = tellFile(file_);
    if (end < 0)
        fail("cannot read");
    size_ = static_cast<uint64_t>(end);
    seek(0);
}

InputFile::~InputFile() {
    if (file_ != nullptr)
        std::fclose(file_); // read-only: nothing to lose
}

void InputFile::fail(const char *what) const {
    throw PackError(std::string(what) + " " + quoted(path_) + ": " + std::strerror(errno));
}

FileStamp InputFile::stamp() const {
#ifdef _WIN32
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file_)));
    BY_HANDLE_FILE_INFORMATION info;
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &info))
        throw PackError("cannot read the time of " + quoted(path_) + ": " + std::system_category().message(static_cast<int>(GetLastError())));
    // 100-ns intervals since 1601-01-01; 11644473600 s from there to 1970.
    const uint64_t intervals = (uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) | info.ftLastWriteTime.dwLowDateTime;
    const uint32_t mode = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0555 : 0755;
    return {static_cast<int64_t>(intervals / 10000000) - 11644473600,
            static_cast<uint32_t>(intervals % 10000000) * 100, mode};
#else
    struct stat info;
    if (fstat(fileno(file_), &info) != 0)
        fail("cannot read the time of");
    return {static_cast<int64_t>(info.st_mtim.tv_sec), static_cast<uint32_t>(info.st_mtim.tv_nsec),
            static_cast<uint32_t>(info.st_mode)};
#endif
}

void InputFile::seek(uint64_t offset) {
    if (seekFile(file_, offset, SEEK_SET) != 0)
        fail("cannot read");
}

size_t InputFile::read(void *buffer, size_t count) {
    const size_t got = std::fread(buffer, 1, count, file_);
    if (got < count && std::ferror(file_))
        fail("cannot read");
    return got;
}

void InputFile::readAt(uint64_t offset, void *buffer, size_t count) {
    seek(offset);
    if (read(buffer, count) != count)
        throw PackError("cannot read " + quoted(path_) + ": it is shorter than expected");
    seek(0);
}

OutputFile::OutputFile(const fs::path &target) : target_(target) {
    int state = NO_OUTPUT;
    if (!outputState.compare_exchange_strong(state, CREATING))
        waitForTheEnd();
    // A random suffix keeps two packers writing into one folder apart.
    std::random_device random;
    for (int attempt = 0; file_ == nullptr; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".partial-%08x", static_cast<unsigned>(random()));
        temporary_ = target;
        temporary_ += suffix;
        file_ = createExclusive(temporary_);
        if (file_ == nullptr && (errno != EEXIST || attempt == 100)) {
            const int error = errno;
            outputState.store(NO_OUTPUT);
            fail("cannot create", error);
        }
    }
    // An interrupt that came while the file was made is dealt with here.
    if (interrupted) {
        std::fclose(file_);
        std::error_code ignored;
        fs::remove(temporary_, ignored);
        outputState.store(FINISHED);
        checkInterrupted();
    }
    pendingPath = temporary_.native();
#ifdef _WIN32
    pendingHandle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file_)));
#endif
    outputState.store(WRITING);
}

OutputFile::~OutputFile() {
    if (file_ != nullptr) {
        int state = WRITING;
        if (!outputState.compare_exchange_strong(state, FINISHED))
            waitForTheEnd();
        std::fclose(file_); // the file is removed next; a failed close changes nothing
        std::error_code ignored;
        fs::remove(temporary_, ignored);
    }
}

void OutputFile::fail(const char *what, int error) const {
    std::string message = std::string(what) + " " + quoted(target_);
    if (error != 0)
        message += std::string(": ") + std::strerror(error);
    throw PackError(message);
}

void OutputFile::write(const void *data, size_t size) {
    // For an interrupt that came while the file was made.
    checkInterrupted();
    if (std::fwrite(data, 1, size, file_) != size)
        fail("cannot write", errno);
}

void OutputFile::writeAt(uint64_t offset, const void *data, size_t size) {
    if (seekFile(file_, offset, SEEK_SET) != 0 || std::fwrite(data, 1, size, file_) != size ||
        seekFile(file_, 0, SEEK_END) != 0)
        fail("cannot write", errno);
}

void OutputFile::commit() {
    // From here on the run completes even if interrupted.
    int state = WRITING;
    if (!outputState.compare_exchange_strong(state, COMMITTING))
        waitForTheEnd();
    // The close is where a full disk or a network drive reports a lost write.
    std::FILE *file = file_;
    file_ = nullptr;
    const bool flushed = std::fflush(file) == 0;
    int error = errno;
    const bool closed = std::fclose(file) == 0;
    if (flushed && !closed)
        error = errno;
    std::error_code ec;
    if (!flushed || !closed) {
        fs::remove(temporary_, ec);
        outputState.store(FINISHED);
        fail("cannot write", error);
    }
    fs::rename(temporary_, target_, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temporary_, ignored);
        outputState.store(FINISHED);
        throw PackError("cannot create " + quoted(target_) + ": " + ec.message());
    }
    outputState.store(FINISHED);
}

fs::path ownExecutablePath() {
#ifdef _WIN32
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return {};
        if (length < buffer.size()) {
            buffer.resize(length);
            return fs::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
#else
    std::error_code ec;
    fs::path path = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : path;
#endif
}

bool standardErrorIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}

void catchInterrupts() {
    progressMayBeShown = standardErrorIsTerminal();
#ifdef _WIN32
    // Every console event, not only the Ctrl-C that the C runtime turns into
    // SIGINT: Ctrl-Break and closing the console would otherwise end the
    // process with the temporary file left behind.
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
#endif
}

void checkInterrupted() {
    if (interrupted)
        throw PackError("interrupted; no output written");
}
