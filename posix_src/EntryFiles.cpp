// The entries' files below the extraction directory, as the core's entry
// stream hands them over (core/PlatformHalf.h), written on the entry writer's
// thread (EntryWriter.h), and the links record's links.

#define INTERNAL_CHECK_FILE "posix_src/EntryFiles"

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

// ---------------------------------------------------------------------------
// Entries, for the core
// ---------------------------------------------------------------------------

// The program's full path, for messages: launch_entry in extract_dir.
void placeLaunchPath() {
    int length = snprintf(launch_path, sizeof(launch_path), "%s/%s", extract_dir, launch_entry);
    if (length < 0 || (size_t)length >= sizeof(launch_path)) {
        endAbnormally();
    }
}

[[noreturn]] static void failEntryName(const char *reason) {
    settleEntryWriter();
    fprintf(stderr, "Error, the payload has an entry whose name %s.\n", reason);
    endRefused(3);
}

void openEntryFile() {
    stopOnSignal();
    EntryPathResult result = entryPathOf(entry_units, entry_path, sizeof(entry_path));
    if (result == ENTRY_PATH_TOO_LONG) {
        endAbnormally();
    }
    if (result != ENTRY_PATH_OK) {
        failEntryName(entryPathRefusal(result));
    }
    if (entry_is_program) {
        memcpy(launch_entry, entry_path, sizeof(launch_entry));
        placeLaunchPath();
    }
    entry_size = 0;
    queueEntryOpen(entry_path);
}

unsigned char *entryDataBuffer(size_t *capacity) {
    static unsigned chunks;
    if (++chunks % 8 == 0) {
        stopOnSignal();
    }
    return queueDataBuffer(capacity);
}

void writeEntryData(const unsigned char *data, size_t size) {
    (void)data;
    entry_size += size;
    queueEntryData(size);
}

void writeEntryDataInPlace(const unsigned char *data, size_t size) {
    // At most 1 MiB each.
    stopOnSignal();
    entry_size += size;
    queueEntryDataAt(data, size);
}

void settleEntryData() {
    drainEntryWriter();
}

void closeEntryFile() {
    queueEntryClose(entry_attributes_present ? &entry_attributes : NULL);
    if (recording_cache) {
        recordCacheFile(entry_path, entry_size);
    }
}

KEPT_IN_IMAGE extern const char options_level_text[] = OPTIONS_LEVEL_TEXT_LINUX;

// The payload's symbolic links, once every file is written (a link's
// target may be any of them, and no file is ever written through a link).
// The core has checked that none leaves the folder by its path or target.
void createLinks() {
    static char link_path[ENTRY_PATH_CAPACITY];
    static char link_target[LINK_TARGET_LIMIT + 1];
    size_t at = 0;
    OptionLink link;
    while (nextOptionLink(&at, &link)) {
        stopOnSignal();
        memcpy(link_path, link.path, link.path_length);
        link_path[link.path_length] = 0;
        memcpy(link_target, link.target, link.target_length);
        link_target[link.target_length] = 0;
        if (createEntryLink(extract_fd, link_path, link_target) != 0) {
            int error = errno;
            fprintf(stderr, "Error, failed to create the link '%s/%s'.\n%s\n", extract_dir, link_path,
                    strerror(error));
            endRefused(2);
        }
    }
}
