// How the POSIX half opens directories: relative to a descriptor, never
// through a link at the last name, never inherited by the program.
#ifndef ONEFILE_POSIX_DIRECTORIES_H
#define ONEFILE_POSIX_DIRECTORIES_H

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

static const int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A listing of the directory name (or ".") inside parent_fd, through a
// descriptor of its own that closedir closes: a dup of parent_fd would share
// its position, which an earlier listing may have left at the end. NULL
// when it cannot be opened.
static inline DIR *openListing(int parent_fd, const char *name) {
    int fd = openat(parent_fd, name, DIRECTORY_FLAGS);
    if (fd < 0) {
        return NULL;
    }
    DIR *listing = fdopendir(fd);
    if (listing == NULL) {
        close(fd);
    }
    return listing;
}

#endif
