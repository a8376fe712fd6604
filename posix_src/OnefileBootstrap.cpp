// The POSIX launcher (on Linux: build/host/onefile-launcher), the platform
// half around the shared core (core/PayloadReader.h); what it needs beyond
// POSIX is in Platform.h, one file per system. It unpacks the payload
// appended to its own executable into a fresh private directory, runs the
// first entry with the launcher's own argv (or the payload's fixed
// arguments before the caller's own arguments), waits for it, removes the
// directory and ends as the child ended.
//
// main() runs the Windows launcher's steps (static_src/OnefileBootstrap.cpp,
// WinMain) under the same names, in the same order where this system
// allows; where the order differs, both say why.

#define INTERNAL_CHECK_FILE "posix_src/OnefileBootstrap"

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
// The run
// ---------------------------------------------------------------------------

// Every entry into extract_fd, which exists and is the run's own, then the
// payload's links. The core's reader runs on this thread, the entry files
// are written on the writer's (EntryWriter.h); a signal that came
// meanwhile ends the run here.
static void unpackEntries() {
    startEntryWriter(extract_fd, endOnEntryFailure);
    extractEntries();
    finishEntryWriter();
    createLinks();
    stopOnSignal();
}

// The run's tree from the cache, held until the launcher ends; false when
// the run unpacks afresh instead, as without a cache key. A start that
// finds its entry complete decodes nothing and allocates no decoder.
static bool takeCachedTree() {
    for (int attempt = 0; attempt < 3; attempt++) {
        CacheDir dir;
        CacheStart start = openCache(own_path, cache_key, &dir);
        if (start == CACHE_START_FRESH) {
            return false;
        }
        size_t name_length = strlen(dir.name);
        if (name_length >= sizeof(extract_name) && start == CACHE_START_UNPACK) {
            endAbnormally();
        }
        temp_fd = dir.parent_fd;
        extract_fd = dir.fd;
        memcpy(extract_dir, dir.path, strlen(dir.path) + 1);
        if (start == CACHE_START_REUSE) {
            memcpy(launch_entry, dir.program, strlen(dir.program) + 1);
            placeLaunchPath();
            return true;
        }
        // A working folder: removed like a fresh tree if the run ends
        // before it is published.
        memcpy(extract_name, dir.name, name_length + 1);
        extract_dir_created = true;
        prepareDecoder(locatePayload);
        recording_cache = true;
        unpackEntries();
        requireProgram();
        recording_cache = false;
        switch (publishCacheEntry(&dir)) {
        case CACHE_PUBLISHED:
            extract_dir_created = false;
            memcpy(extract_dir, dir.path, strlen(dir.path) + 1);
            placeLaunchPath();
            return true;
        case CACHE_KEPT_PRIVATE:
            return true;
        case CACHE_FULL:
            // The manifest is part of the unpack: its full disk ends the run
            // as any file's does, with the working folder removed.
            fprintf(stderr, "Error, failed to write '%s/%s': %s.\n", extract_dir, CACHE_MANIFEST_PART_NAME,
                    strerror(dir.error));
            endRefused(2);
        case CACHE_LOST:
            extract_dir_created = false;
            extract_fd = -1;
            launch_path[0] = 0;
            break;
        }
    }
    return false;
}

// The tree goes, then the launcher ends as the child ended: by its signal,
// or with its status; 1 when no child ran.
static int teardownRun(int child_status) {
    removeExtractDir();
    if (child_status < 0) {
        return 1;
    }
    if (WIFSIGNALED(child_status)) {
        endBySignal(WTERMSIG(child_status));
    }
    return WEXITSTATUS(child_status);
}

int main(int argc, char **argv) {
    (void)argc;
    takeStopRequests();
    takeFileModes();
    int status = openOwnFile();
    if (status != 0) {
        return status;
    }
    // Before the directory is made, unlike on Windows: a file without a
    // payload leaves nothing behind.
    locatePayload();
    // The options come before the directory: a payload this launcher cannot
    // run leaves nothing. The decoder's input window alone reads them; its
    // output window waits until the run unpacks (a start from the cache
    // allocates none).
    initInputWindow();
    readPayloadOptions();
    // A payload with a cache key runs from its cache entry where it can
    // (Cache.h), which takes the steps from the temporary directory to
    // the program rule; otherwise it unpacks into a fresh tree.
    if (cache_key == NULL || !takeCachedTree()) {
        // Before the directory: a machine without the memory for the
        // decoder leaves nothing.
        prepareDecoder(locatePayload);
        status = openTempDirectory();
        if (status != 0) {
            return status;
        }
        // Before the run's own directory, unlike on Windows (whose sweep
        // puts trees aside under this run's name, which it must hold
        // first): on a full disk the trees of killed runs may hold the
        // space that the directory itself needs.
        sweepKilledRuns(temp_fd, &run_signals);
        status = createExtractDirectory();
        if (status != 0) {
            return status;
        }
        unpackEntries();
        requireProgram();
    }
    char **program_argv = prepareProgramStart(argv);
    int child_status = program_argv != NULL ? launchChild(program_argv) : -1;
    return teardownRun(child_status);
}
