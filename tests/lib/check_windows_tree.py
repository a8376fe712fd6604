"""Fails when the Windows build tree is older than its sources.

The host-side tests run the Windows tree's launchers, packer and tools under
Wine. After a change to the sources without a rebuild of that tree, they
would test the old executables and pass or fail for the wrong reason, so
CTest runs this first (the fixture windows_tree, tests/CMakeLists.txt); when
it fails, with one line saying what to do, CTest runs none of them and
counts them as failed ("Not Run").

    check_windows_tree.py NINJA WINDOWS_BUILD_DIR

A dry run of ninja in the tree tells whether anything would be rebuilt, the
regeneration of the build files after a CMakeLists.txt change included. The
Windows tree uses no CONFIGURE_DEPENDS globs: with them ninja's dry run
always reports the glob check as work to do.
"""

import os
import re
import subprocess
import sys


def main(ninja: str, tree: str) -> int:
    hint = "run scripts/build"
    if not os.path.isfile(os.path.join(tree, "build.ninja")):
        print("The Windows tree %s is not built: %s" % (tree, hint))
        return 1
    dry_run = subprocess.run([ninja, "-C", tree, "-n"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, universal_newlines=True, timeout=120)
    output = dry_run.stdout
    if dry_run.returncode == 0 and re.search(r"^ninja: no work to do\.$", output, re.M):
        return 0
    steps = re.findall(r"^\[\d+/\d+\] (.*)$", output, re.M)
    if dry_run.returncode != 0 or not steps:
        last = output.strip().splitlines()[-1:] or ["no output"]
        print("The Windows tree %s cannot be checked (ninja -n: %s): %s" % (tree, last[0], hint))
        return 1
    print("The Windows tree %s is older than its sources (%d build step%s to run, the first: %s): %s"
          % (tree, len(steps), "" if len(steps) == 1 else "s", steps[0], hint))
    return 1


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: check_windows_tree.py NINJA WINDOWS_BUILD_DIR")
    sys.exit(main(sys.argv[1], sys.argv[2]))
