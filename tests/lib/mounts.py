"""Small tmpfs mounts for the tests that need a file system of their own: a
full disk, one mounted noexec, one inside an extraction tree. Root only;
a test that cannot mount is skipped with the system's reason."""

import os
import subprocess


def mount_tmpfs(test, mount_point, options):
    """Mounts a tmpfs with options (e.g. "size=1m,nr_inodes=64") on the
    existing folder mount_point for the rest of test."""
    if os.geteuid() != 0:
        test.skipTest("mounting a tmpfs needs root")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "onefile-test", str(mount_point)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if mounted.returncode != 0:
        test.skipTest("cannot mount a tmpfs here: %s" % mounted.stderr.decode().strip())
    test.addCleanup(unmount, mount_point)
    return mount_point


def unmount(mount_point):
    if os.path.ismount(mount_point):
        subprocess.run(["umount", str(mount_point)], check=True)
