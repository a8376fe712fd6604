// The sweep of the trees that earlier runs left in the temporary directory
// when they were killed (taskkill /f, a crash, logoff of a hung session), and
// of those that failed runs leave by design: nothing else removes them.
#ifndef ONEFILE_WINDOWS_SWEEP_H
#define ONEFILE_WINDOWS_SWEEP_H

#include <wchar.h>

// Removes, in the folder of extract_dir (the run's own tree, named), up to SWEEP_MAX_TREES trees of a run
// tree's name (core/RunTreeName.h) that are real directories owned by the
// current user, whose launcher process is gone, that no running process
// has its image in, and that could be renamed aside in one step: Windows
// refuses that while any file inside is open or running. Only a tree so
// renamed is removed. Bounded by SWEEP_TIME_LIMIT_MS, silent.
//
// Wine 8 renames a folder whatever is open or running inside it; there the
// process images are the only proof, and a tree that a program holds open
// without running from it may go.
void sweepKilledRuns(const wchar_t *extract_dir);

#endif
