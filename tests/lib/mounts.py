"""Small mounts for the tests that need a file system of their own: a
tmpfs for a full disk, one mounted noexec, one inside an extraction tree;
a btrfs image for a full quota. Root only; a test that cannot mount is
skipped with the system's reason."""

import os
import shutil
import subprocess
import tempfile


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


def mount_quota(test, mount_point, limit):
    """Mounts, on the existing folder mount_point for the rest of test, a
    file system whose writes fail with EDQUOT past limit (e.g. "1M") bytes:
    a btrfs subvolume with a quota group limit, on a loop-mounted image
    (tmpfs has no quotas on this kernel, ext4 and XFS quotas need kernel
    options that Debian's cloud kernels may lack; btrfs quota groups need
    none). Root included: a quota group binds root too."""
    if os.geteuid() != 0:
        test.skipTest("mounting a file system image needs root")
    if shutil.which("mkfs.btrfs") is None:
        test.skipTest("btrfs-progs is not installed (scripts/setup installs it)")
    image_folder = tempfile.TemporaryDirectory(prefix="onefile-quota-")
    test.addCleanup(image_folder.cleanup)
    image = os.path.join(image_folder.name, "image")
    outside = os.path.join(image_folder.name, "mnt")
    os.mkdir(outside)
    # 128 MiB: btrfs's least with its default profiles; the image is sparse.
    with open(image, "wb") as file:
        file.truncate(128 << 20)
    steps = [["mkfs.btrfs", "-q", image], ["mount", "-o", "loop", image, outside]]
    for step in steps:
        done = subprocess.run(step, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if done.returncode != 0:
            test.skipTest("cannot make a btrfs image with a quota here: %s" % done.stderr.decode().strip())
    test.addCleanup(unmount, outside)
    for step in (["btrfs", "quota", "enable", outside], ["btrfs", "subvolume", "create", outside + "/limited"],
                 ["btrfs", "qgroup", "limit", limit, outside + "/limited"],
                 ["mount", "--bind", outside + "/limited", str(mount_point)]):
        subprocess.run(step, check=True, stdout=subprocess.DEVNULL)
    test.addCleanup(unmount, mount_point)
    return mount_point
