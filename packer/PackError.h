// The one way a run of the packer fails: main() prints the message as a single
// line on standard error, prefixed with the program name, and exits with the
// status. Nothing is printed where a failure is detected.
#ifndef ONEFILE_PACKER_PACK_ERROR_H
#define ONEFILE_PACKER_PACK_ERROR_H

#include <stdexcept>
#include <string>

enum ExitStatus : int {
    EXIT_OK = 0,
    EXIT_BAD_INPUT = 1, // also every I/O error
    EXIT_USAGE = 2,
};

class PackError : public std::runtime_error {
public:
    explicit PackError(const std::string &message, int status = EXIT_BAD_INPUT)
        : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

#endif
