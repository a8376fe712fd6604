// The user's private folders, as the extraction directory, the cache and
// the sweep make and check them: whose they are, and the attributes that
// close them to everyone else.
#ifndef ONEFILE_WINDOWS_DIRECTORIES_H
#define ONEFILE_WINDOWS_DIRECTORIES_H

#include <windows.h>

// The token's user, looked up once; NULL (the system's error code set) when
// it cannot be.
PSID currentUser();

// Attributes for a directory only the current user can use; NULL when they
// cannot be made.
SECURITY_ATTRIBUTES *privateDirectoryAttributes();

#endif
