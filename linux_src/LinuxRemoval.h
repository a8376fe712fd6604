// Removal of the extraction tree.
#ifndef __ONEFILE_LINUX_REMOVAL_H__
#define __ONEFILE_LINUX_REMOVAL_H__

// Removes the directory name inside parent_fd and everything below it,
// relative to directory descriptors opened with O_NOFOLLOW | O_DIRECTORY:
// a symlink is unlinked, never followed, whatever it points to, and a
// directory on another file system (a mount inside the tree) is not entered.
// Entries that vanish meanwhile count as removed. Silent: what cannot go
// stays.
void removeTree(int parent_fd, const char *name);

#endif
