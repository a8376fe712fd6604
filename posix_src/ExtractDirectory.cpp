// The run's extraction directory: the temporary directory, the name from
// the template (random bits once its names are used up), its making,
// private to the user.

#define INTERNAL_CHECK_FILE "posix_src/ExtractDirectory"

#include "RunState.h"

#include "EntryPath.h"
#include "InternalCheck.h"
#include "Cache.h"
#include "EntryWriter.h"
#include "Platform.h"
#include "Removal.h"
#include "Sweep.h"
#include "Constants.h"
#include "PayloadReader.h"
#include "Unpack.h"
#include "PayloadLinks.h"
#include "RunTreeName.h"
#include "PlatformHalf.h"
#include "PathTemplate.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

// ---------------------------------------------------------------------------
// Extraction directory
// ---------------------------------------------------------------------------

[[noreturn]] static void failTemplate() {
    fputs("Error, couldn't runtime expand temporary directory pattern:\n" PATH_TEMPLATE "\n", stderr);
    endAbnormally();
}

// Appends text to the name expanded so far, or fails.
static void placeText(size_t *length, const char *text) {
    size_t text_length = strlen(text);
    if (text_length >= sizeof(extract_name) - *length) {
        failTemplate();
    }
    memcpy(extract_name + *length, text, text_length + 1);
    *length += text_length;
}

// The values of PID and TIME, as on Windows: the process id in decimal, and
// the time in 100-ns units since 1601 (a FILETIME).
static bool placeVariable(size_t *length, const char *name) {
    char number[32];
    if (strcasecmp(name, "PID") == 0) {
        snprintf(number, sizeof(number), "%d", (int)getpid());
    } else if (strcasecmp(name, "TIME") == 0) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        snprintf(number, sizeof(number), "%lld",
                 (long long)now.tv_sec * 10000000LL + now.tv_nsec / 100 + 116444736000000000LL);
    } else {
        return false;
    }
    placeText(length, number);
    return true;
}

static void nameExtractDirectory() {
    const char *source = NAME_TEMPLATE;
    char name[TEMPLATE_NAME_CAPACITY];
    char literal[2] = {0, 0};
    size_t length = 0;
    extract_name[0] = 0;
    for (bool done = false; !done;) {
        switch (nextTemplatePart(&source, &literal[0], name)) {
        case TEMPLATE_END:
            done = true;
            break;
        case TEMPLATE_LITERAL:
            placeText(&length, literal);
            break;
        case TEMPLATE_VARIABLE:
            if (!placeVariable(&length, name)) {
                failTemplate();
            }
            break;
        }
    }
}

// The template's name with random bits appended; false, with errno set,
// when the system gives none.
static bool nameExtractDirectoryRandomly() {
    nameExtractDirectory();
    unsigned char bits[RANDOM_NAME_BYTES];
    if (!fillRandomBits(bits, sizeof(bits))) {
        return false;
    }
    char suffix[2 + 2 * RANDOM_NAME_BYTES] = "_";
    for (size_t i = 0; i < sizeof(bits); i++) {
        snprintf(suffix + 1 + 2 * i, 3, "%02x", bits[i]);
    }
    size_t length = strlen(extract_name);
    placeText(&length, suffix);
    return true;
}

static void placeExtractDirectory() {
    int full = snprintf(extract_dir, sizeof(extract_dir), "%s/%s", temp_dir, extract_name);
    if (full < 0 || (size_t)full >= sizeof(extract_dir)) {
        failTemplate();
    }
}

static void findTempDirectory() {
    // None when the launcher runs set-user-ID or set-group-ID: it must not
    // unpack its program, with its owner's rights, in a directory that the
    // caller chose and controls.
    const char *value = trustedVariable("TMPDIR");
    if (value == NULL || value[0] == 0) {
        value = "/tmp";
    }
    size_t length = strlen(value);
    if (length > TEMP_DIR_LIMIT) {
        fprintf(stderr, "Error, the temporary directory named by TMPDIR is too long: %zu bytes, at most %zu.\n", length,
                (size_t)TEMP_DIR_LIMIT);
        fflush(stderr);
        _exit(1);
    }
    memcpy(temp_dir, value, length + 1);
    // "/tmp/" would give "/tmp//onefile_..."; harmless, but not the name
    // the template shows.
    while (length > 1 && temp_dir[length - 1] == '/') {
        temp_dir[--length] = 0;
    }
}

// A temporary directory in which another user can rename entries could
// have the extraction directory swapped for one of theirs, and the program
// would then find their files beside it. That is anyone who may write there
// (group or others: an ACL entry shows in the group bits too) unless the
// sticky bit keeps them to their own entries, and the directory's owner
// always; root owns the shared ones (/tmp).
static int refuseSharedTempDirectory(const struct stat *temp) {
    const char *reason = NULL;
    if (temp->st_uid != geteuid() && temp->st_uid != 0) {
        reason = "belongs to another user, who";
    } else if ((temp->st_mode & (S_IWGRP | S_IWOTH)) != 0 && (temp->st_mode & S_ISVTX) == 0) {
        reason = "can be written by other users and is not sticky, so they";
    }
    if (reason == NULL) {
        return 0;
    }
    fprintf(stderr,
            "Error, the temporary directory '%s' %s could replace what is unpacked there; set TMPDIR to a "
            "directory of your own.\n",
            temp_dir, reason);
    fflush(stderr);
    return 1;
}

// Only search permission is needed, as for mkdir itself, so that a
// temporary directory that may be written but not listed (mode 1733) works.
int openTempDirectory() {
    findTempDirectory();
    temp_fd = openSearchableDirectory(AT_FDCWD, temp_dir, true);
    if (temp_fd < 0) {
        reportPathError("open the temporary directory", temp_dir);
        return 1;
    }
    struct stat temp;
    if (fstat(temp_fd, &temp) != 0) {
        reportPathError("examine the temporary directory", temp_dir);
        return 1;
    }
    return refuseSharedTempDirectory(&temp);
}

// A new directory that only the current user can use. The name is
// predictable, so on a shared temporary directory it must also be new: one
// that exists already may belong to someone else.
int createExtractDirectory() {
    for (int attempt = 1;; attempt++) {
        if (attempt <= EXTRACT_DIR_ATTEMPTS) {
            nameExtractDirectory();
        } else if (!nameExtractDirectoryRandomly()) {
            reportSystemError("Error, failed to get random bits for a new extraction directory name.");
            return 1;
        }
        placeExtractDirectory();
        if (mkdirat(temp_fd, extract_name, 0700) == 0) {
            break;
        }
        if (errno != EEXIST) {
            reportPathError("create the extraction directory", extract_dir);
            return 1;
        }
        if (attempt == EXTRACT_DIR_ATTEMPTS + EXTRACT_DIR_RANDOM_ATTEMPTS) {
            reportSystemError("Error, failed to create a new extraction directory: every name tried exists already.");
            return 1;
        }
        // A new time value gives a new name.
        struct timespec pause = {0, 1000};
        nanosleep(&pause, NULL);
    }
    extract_dir_created = true;
    // By name once more: in a temporary directory accepted above, only the
    // user and root may rename what the user made there.
    extract_fd = openat(temp_fd, extract_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (extract_fd < 0) {
        reportPathError("open the extraction directory", extract_dir);
        return 1;
    }
    return 0;
}
