// The launcher: unpacks the payload appended to its own executable into a
// fresh private directory, runs the first entry with the launcher's own
// command line (or the payload's fixed arguments before the caller's own
// arguments), waits for it, passes its exit code on and removes the
// directory again, also when a console control event arrives.
//
// This is the Windows half around the shared core (core/PayloadReader.h),
// which holds the payload format, the streaming reader and the entry stream.
// WinMain runs the POSIX half's steps (posix_src/OnefileBootstrap.cpp,
// main) under the same names, in the same order where Windows allows; where
// the order differs, both say why.

#define INTERNAL_CHECK_FILE BOOTSTRAP_CHECK_FILE

#include "RunState.h"

#include "EntryNameRules.h"
#include "Cache.h"
#include "Directories.h"
#include "InternalCheck.h"
#include "LittleEndian.h"
#include "HelpersPathTemplate.h"
#include "Removal.h"
#include "HelpersSafeStrings.h"
#include "Sweep.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zstd_errors.h>

// ---------------------------------------------------------------------------
// The run
// ---------------------------------------------------------------------------

// Console control events, this system's signals: each tears the run down.
static int takeStopRequests() {
    if (!SetConsoleCtrlHandler(onConsoleControl, TRUE)) {
        reportSystemError("Error, failed to register signal handler.");
        return 1;
    }
    return 0;
}

// The fresh directory made before the options were read goes, empty, once
// the cache gives the run its tree.
static bool fresh_dir_dropped;

// The run's tree becomes tree (a full path), removed at the end if made.
static void useTree(const wchar_t *tree, bool made) {
    enterStep();
    if (extract_dir_created && !fresh_dir_dropped) {
        // Not examined: one that stays is an empty tree of this run's name,
        // which a later start sweeps.
        RemoveDirectoryW(extract_dir);
    }
    fresh_dir_dropped = true;
    boundedCopyW(extract_dir, tree, sizeof(extract_dir) / sizeof(wchar_t));
    InterlockedExchange(&extract_dir_created, made ? 1 : 0);
    leaveStep();
}

// The run's tree from the cache, held until the launcher ends; false when
// the run unpacks afresh instead, as without a cache key. A start that
// finds its entry complete decodes nothing and allocates no decoder.
static bool takeCachedTree() {
    static wchar_t tree[sizeof(extract_dir) / sizeof(wchar_t)];
    const size_t capacity = sizeof(tree) / sizeof(wchar_t);
    for (int attempt = 0; attempt < 3; attempt++) {
        CacheStart start = openCache(exe_path, cache_key, tree, launch_path, sizeof(launch_path) / sizeof(wchar_t));
        if (start == CACHE_START_FRESH) {
            return false;
        }
        useTree(tree, start == CACHE_START_UNPACK);
        if (start == CACHE_START_REUSE) {
            return true;
        }
        // A working folder: removed like a fresh tree if the run ends
        // before it is published.
        prepareDecoder(locatePayload);
        recording_cache = true;
        extractEntries();
        finishEntryFiles();
        requireProgram();
        recording_cache = false;
        size_t work_length = wcslen(tree);
        switch (publishCacheEntry(tree, capacity)) {
        case CACHE_PUBLISHED: {
            // The program's path below the entry; one too long for
            // launch_path ends the run as in a fresh directory.
            static wchar_t program[sizeof(launch_path) / sizeof(wchar_t)];
            boundedCopyW(program, launch_path + work_length, sizeof(program) / sizeof(wchar_t));
            boundedCopyW(launch_path, tree, sizeof(launch_path) / sizeof(wchar_t));
            boundedAppendW(launch_path, program, sizeof(launch_path) / sizeof(wchar_t));
            useTree(tree, false);
            return true;
        }
        case CACHE_KEPT_PRIVATE:
            return true;
        case CACHE_FULL: {
            // The manifest is part of the unpack: its full disk ends the run
            // as any file's does, with the working folder removed.
            DWORD error = GetLastError();
            boundedCopyW(entry_path, tree, sizeof(entry_path) / sizeof(wchar_t));
            boundedAppendNarrowW(entry_path, "\\" CACHE_MANIFEST_NAME ".part", sizeof(entry_path) / sizeof(wchar_t));
            failForFullDisk("write", "': ", error);
        }
        case CACHE_LOST:
            useTree(tree, false);
            launch_path[0] = 0;
            break;
        }
    }
    return false;
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous_instance, LPSTR command_line, int show_state) {
    // The command line is taken from the platform again for the child.
    (void)instance;
    (void)previous_instance;
    (void)command_line;
    (void)show_state;

    int status = findOwnFile();
    if (status != 0) {
        return status;
    }
    // The temporary directory is the template's %TEMP%: found as the name
    // is expanded, before the stop requests are taken, as this launcher has
    // always done it.
    nameExtractDirectory();
    status = takeStopRequests();
    if (status != 0) {
        return status;
    }
    // Before the payload is located, unlike on POSIX: this launcher's
    // steps, messages and statuses for a payload without options are those
    // it has always had, and it has always made its directory first.
    status = createExtractDirectory();
    if (status != 0) {
        return status;
    }
    // Once the run's own directory exists, and not before: no step before
    // it can then be changed by the sweep, which reports nothing and cannot
    // fail, and the names it puts trees aside under (this run's, with a
    // number) cannot be taken by the directory's own retries. A control
    // event during it tears down this run as at any later step.
    sweepKilledRuns(extract_dir);
    status = openOwnFile();
    if (status != 0) {
        return status;
    }
    locatePayload();
    // The options come before the decoder: the input window alone reads
    // them, and a start from the cache allocates nothing more.
    initInputWindow();
    readPayloadOptions();
    // A payload with a cache key runs from its cache entry where it can
    // (Cache.h); otherwise, or when the cache cannot be used, it
    // unpacks into the fresh directory, made anew if the cache took it.
    if (cache_key == NULL || !takeCachedTree()) {
        if (fresh_dir_dropped) {
            nameExtractDirectory();
            status = createExtractDirectory();
            if (status != 0) {
                return status;
            }
        }
        prepareDecoder(locatePayload);
        // Entry files are created on this thread, each a step against a
        // teardown, and written on the writer's (EntryWriter.h) once there
        // are more than a few.
        extractEntries();
        finishEntryFiles();
        requireProgram();
    }
    status = prepareProgramStart();
    if (status == 0) {
        status = launchChild();
    }
    teardownRun();
    return status;
}
