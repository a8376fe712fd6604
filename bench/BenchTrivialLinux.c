// The trivial program of the benchmark's Linux rows: the first entry of the
// Linux corpora, and the program that the start-up comparison runs directly.
// It does nothing, except that when ONEFILE_BENCH_STAMP names a file it
// writes there the CLOCK_MONOTONIC time at which it started, in
// nanoseconds: bench.py reads it to split a packed run into unpacking and
// removal. Python's time.perf_counter() reads the same clock on Linux
// (time.get_clock_info), so the two compare directly. The start-up
// comparison leaves the variable unset: then the program is one getenv.
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(void) {
    const char *stamp = getenv("ONEFILE_BENCH_STAMP");
    if (stamp == NULL || stamp[0] == '\0')
        return 0;
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return 1;
    char text[32];
    const int length = snprintf(text, sizeof text, "%lld\n",
                                (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
    const int fd = open(stamp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return 1;
    // A short write or a failed close is a failed run: the bench then
    // reports the status instead of a phase it could not read.
    const int written = (int)write(fd, text, (size_t)length) == length;
    return close(fd) == 0 && written ? 0 : 1;
}
