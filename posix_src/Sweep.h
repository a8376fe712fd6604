// The sweep of the trees that earlier runs left in the temporary directory
// when they were killed (SIGKILL, an out-of-memory kill): nothing else
// removes them, and every such run leaves a whole unpacked program behind.
#ifndef ONEFILE_POSIX_SWEEP_H
#define ONEFILE_POSIX_SWEEP_H

#include <signal.h>

// Removes, inside temp_fd, up to SWEEP_MAX_TREES trees of a run tree's name
// (core/RunTreeName.h) that are real directories of the effective user,
// whose launcher is gone, and that no process this one can inspect uses:
// none has its executable, current directory, root, a mapped file or an
// open descriptor inside. Bounded by SWEEP_TIME_LIMIT_MS, silent, and
// without effect on the run. One of stop_signals (may be NULL) pending
// stops it where it is; the signal stays pending for the run.
void sweepKilledRuns(int temp_fd, const sigset_t *stop_signals);

#endif
