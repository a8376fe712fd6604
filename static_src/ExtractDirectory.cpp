// The run's extraction directory: its name from the template and its
// making, private to the user.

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
// Extraction directory
// ---------------------------------------------------------------------------

void nameExtractDirectory() {
    if (!expandPathTemplate(extract_dir, PATH_TEMPLATE, sizeof(extract_dir) / sizeof(wchar_t))) {
        puts("Error, couldn't runtime expand temporary directory pattern:");
        _putws(PATH_TEMPLATE);
        endAbnormally();
    }
}

// A directory only the current user can use (privateDirectoryAttributes).
// The name is predictable, so on a shared temporary directory the directory
// must also be new: one that already exists may belong to someone else.
static int makeExtractDirectory() {
    if (currentUser() == NULL) {
        reportSystemError("Error, failed to query the current user for the private extraction directory.");
        return 1;
    }
    SECURITY_ATTRIBUTES *private_attributes = privateDirectoryAttributes();
    if (private_attributes == NULL) {
        reportSystemError("Error, failed to prepare the private extraction directory.");
        return 1;
    }
    SECURITY_ATTRIBUTES attributes = *private_attributes;

    for (int attempt = 1;; attempt++) {
        BOOL created = CreateDirectoryW(extract_dir, &attributes);
        DWORD error = GetLastError();
        // Any other failure shows when the first file cannot be created.
        // A name that existed is never marked as ours: teardown would
        // remove someone else's directory.
        if (created || error != ERROR_ALREADY_EXISTS) {
            extract_dir_error = created ? 0 : error;
            InterlockedExchange(&extract_dir_created, 1);
            return 0;
        }
        if (attempt == EXTRACT_DIR_ATTEMPTS) {
            SetLastError(error);
            reportSystemError("Error, failed to create a new extraction directory: every name tried exists already.");
            return 1;
        }
        // A new time value gives a new name.
        Sleep(1);
        nameExtractDirectory();
    }
}

// As a step: a control event's teardown then sees the directory either not
// yet made or marked as made.
int createExtractDirectory() {
    enterStep();
    int status = makeExtractDirectory();
    leaveStep();
    return status;
}
