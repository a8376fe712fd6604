// Files as the packer uses them, and the few platform services it needs.
// Everything else is standard C++; the differences between POSIX hosts and
// Windows stay in FileIo.cpp.
#ifndef ONEFILE_PACKER_FILE_IO_H
#define ONEFILE_PACKER_FILE_IO_H

#include "ByteSink.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>

// A file's modification time and mode as the host tells them. On Windows the
// time has 100-ns steps and the mode is made up: 0755, or 0555 for a
// read-only file (Windows keeps no execute bits, and a Linux tree's helper
// programs must stay runnable).
struct FileStamp {
    int64_t seconds; // since 1970-01-01 UTC
    uint32_t nanoseconds;
    uint32_t mode; // permission bits and above, as st_mode has them
};

// A file opened for reading from start to end in chunks, with its size taken
// from the open file.
class InputFile {
public:
    explicit InputFile(const std::filesystem::path &path);
    ~InputFile();
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;

    // Reads up to count bytes at the current position; fewer only at the end.
    size_t read(void *buffer, size_t count);
    // Reads exactly count bytes at offset, then returns to the start.
    void readAt(uint64_t offset, void *buffer, size_t count);
    uint64_t size() const { return size_; }
    const std::filesystem::path &path() const { return path_; }
    // From the open file, as its size.
    FileStamp stamp() const;

private:
    [[noreturn]] void fail(const char *what) const;
    void seek(uint64_t offset);

    std::filesystem::path path_;
    std::FILE *file_ = nullptr;
    uint64_t size_ = 0;
};

// The packed file under construction. It is written to a new temporary file
// beside the target and becomes the target only in commit(); destroyed
// without commit() it removes the temporary file, so a failed run leaves no
// partial output behind.
class OutputFile : public ByteSink {
public:
    explicit OutputFile(const std::filesystem::path &target);
    ~OutputFile() override;
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    void write(const void *data, size_t size) override;
    // Overwrites bytes written before, then carries on at the end.
    void writeAt(uint64_t offset, const void *data, size_t size);
    void commit();

private:
    [[noreturn]] void fail(const char *what, int error) const;

    std::filesystem::path target_;
    std::filesystem::path temporary_;
    std::FILE *file_ = nullptr;
};

// The packer's own executable, to find the launchers that ship beside it.
std::filesystem::path ownExecutablePath();

bool standardErrorIsTerminal();

// From here on Ctrl-C and termination requests end the run at once, with
// "interrupted; no output written" and status 1: the handler removes the
// temporary output file itself. Once commit() has begun, the run completes.
void catchInterrupts();
// Throws a PackError once an interrupt has arrived, for the moments in which
// the handler leaves the ending to the main thread.
void checkInterrupted();

#endif
