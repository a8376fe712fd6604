#include "LinuxRemoval.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Every level keeps one descriptor open; payload names nest at most about
// 512 levels (1023 units), well inside the usual limit of 1024 descriptors.
// Deeper directories, which only someone else could have made, stay.
enum { REMOVAL_MAX_DEPTH = 600, REMOVAL_PASSES = 3 };

static const int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

static bool isDotName(const char *name) {
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

static void removeContents(int directory_fd, dev_t device, int depth);

// Removes the entry name inside directory_fd: a real directory on device
// with its contents, anything else (a symlink included) by unlinking it.
static void removeEntry(int directory_fd, const char *name, dev_t device, int depth) {
    struct stat entry;
    if (fstatat(directory_fd, name, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        return;
    }
    if (!S_ISDIR(entry.st_mode)) {
        unlinkat(directory_fd, name, 0);
        return;
    }
    if (entry.st_dev != device || depth >= REMOVAL_MAX_DEPTH) {
        return;
    }
    int sub_fd = openat(directory_fd, name, DIRECTORY_FLAGS);
    if (sub_fd < 0) {
        // Replaced by a symlink or a file since fstatat looked.
        if (errno == ELOOP || errno == ENOTDIR) {
            unlinkat(directory_fd, name, 0);
        }
        return;
    }
    struct stat opened;
    // The directory opened must be the one looked at, and still on device.
    if (fstat(sub_fd, &opened) != 0 || opened.st_dev != device || opened.st_ino != entry.st_ino) {
        close(sub_fd);
        return;
    }
    removeContents(sub_fd, device, depth + 1);
    unlinkat(directory_fd, name, AT_REMOVEDIR);
}

// Takes over directory_fd and closes it.
static void removeContents(int directory_fd, dev_t device, int depth) {
    DIR *listing = fdopendir(directory_fd);
    if (listing == NULL) {
        close(directory_fd);
        return;
    }
    // Whether a listing shows entries added or removed while it runs is
    // unspecified (POSIX readdir), so a pass that still found something is
    // followed by another, a bounded number of times: what stays after that
    // (a mount point, a directory too deep) stays for good.
    for (int pass = 0; pass < REMOVAL_PASSES; pass++) {
        bool found_any = false;
        for (;;) {
            struct dirent *found = readdir(listing);
            if (found == NULL) {
                break;
            }
            if (!isDotName(found->d_name)) {
                found_any = true;
                removeEntry(dirfd(listing), found->d_name, device, depth);
            }
        }
        if (!found_any) {
            break;
        }
        rewinddir(listing);
    }
    closedir(listing);
}

void removeTree(int parent_fd, const char *name) {
    int root_fd = openat(parent_fd, name, DIRECTORY_FLAGS);
    if (root_fd < 0) {
        return;
    }
    struct stat root;
    if (fstat(root_fd, &root) != 0) {
        close(root_fd);
        return;
    }
    removeContents(root_fd, root.st_dev, 0);
    unlinkat(parent_fd, name, AT_REMOVEDIR);
}
