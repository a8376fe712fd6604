// The launcher's own file: the very file that was started, and where the
// payload lies in it.

#define INTERNAL_CHECK_FILE "posix_src/OwnFile"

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
// Own file
// ---------------------------------------------------------------------------

void readOwnFile(void *buffer, uint64_t size) {
    unsigned char *target = (unsigned char *)buffer;
    uint64_t read_size = 0;
    while (read_size < size) {
        ssize_t got = pread(own_fd, target + read_size, (size_t)(size - read_size), (off_t)own_position);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        read_size += (uint64_t)got;
        own_position += (uint64_t)got;
    }
    // The stream region ends before the file does, so only a trailer that
    // points past the file's end reads short (or a file cut while it runs).
    PAYLOAD_CHECK(read_size == size, PAYLOAD_BAD_TRAILER, 0);
}

bool readOwnFileAt(void *buffer, size_t size, uint64_t position) {
    unsigned char *target = (unsigned char *)buffer;
    size_t read_size = 0;
    while (read_size < size) {
        ssize_t got = pread(own_fd, target + read_size, size - read_size, (off_t)(position + read_size));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        read_size += (size_t)got;
    }
    return true;
}

bool ownFilePosition(uint64_t *position) {
    *position = own_position;
    return true;
}

void seekOwnFile(uint64_t position) {
    own_position = position;
}

// An ELF (or Mach-O) image has no certificate table: the trailer is always
// the file's last 8 bytes.
void locatePayload() {
    locatePayloadBefore(own_size);
}

// The very file that was started, even if the name it was started by has
// been replaced since.
int openOwnFile() {
    own_fd = openOwnImage(own_path, sizeof(own_path));
    struct stat own;
    if (own_fd < 0 || fstat(own_fd, &own) != 0) {
        reportSystemError("Error, failed to access unpacked executable.");
        return 1;
    }
    own_size = (uint64_t)own.st_size;
    return 0;
}
