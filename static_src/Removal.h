// Removal of a tree below a full path.
#ifndef ONEFILE_WINDOWS_REMOVAL_H
#define ONEFILE_WINDOWS_REMOVAL_H

#include <windows.h>

// Files still in use (the child's exe right after it ended) are retried for
// at most this long before the removal gives up silently.
#define REMOVAL_RETRY_MS 3000

// Removes the tree at path (a full path) without following links and
// without leaving it. Silent; gives up after REMOVAL_RETRY_MS on files that
// stay in use. A tree with folders is removed on threads of its own as
// well, ended when it returns. May run on two threads at once.
void removeTree(const wchar_t *path);

// The same, stopping once limit_ms have passed since the tick count since
// (GetTickCount): checked before each entry and each retry, so a tree too
// large for the time stays, smaller, under the same name, and a later
// removal takes it on from there. True when it stopped so.
bool removeTreeWithin(const wchar_t *path, DWORD since, DWORD limit_ms);

#endif
