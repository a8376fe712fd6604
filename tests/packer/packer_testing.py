"""What the packer tests share: where the builds are, running the packer,
and scratch folders with application trees in them."""

import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest

import onefile_format

HERE = pathlib.Path(__file__).resolve().parent
SOURCE_DIR = pathlib.Path(os.environ.get("ONEFILE_SOURCE_DIR", HERE.parent.parent))
HOST_BUILD_DIR = pathlib.Path(os.environ.get("ONEFILE_HOST_BUILD_DIR", SOURCE_DIR / "build" / "host"))
WINDOWS_BUILD_DIR = pathlib.Path(os.environ.get("ONEFILE_WINDOWS_BUILD_DIR", SOURCE_DIR / "build" / "windows"))
PACKER = HOST_BUILD_DIR / "onefile-pack"
# A stand-in program: the packer only packs PE executables. A GUI program, so
# that the default launcher choice is the GUI launcher.
PROGRAM_IMAGE = onefile_format.minimal_pe_image()


def run_packer(*args, packer=PACKER, cwd=None, timeout=300):
    """Runs the packer; returns the completed process with text output."""
    return subprocess.run([str(packer), *map(str, args)], cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout, errors="surrogateescape")


def make_tree(root, files):
    """files: {relative path (str or bytes): content (bytes)}. Parent
    directories are created."""
    root = pathlib.Path(root)
    for name, content in files.items():
        path = os.path.join(os.fsencode(root), os.fsencode(name))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as file:
            file.write(content)


def utf16_order(name):
    """Sort key: ordinal by UTF-16 unit, the order the packer promises."""
    return name.encode("utf-16-be")


class PackerTestCase(unittest.TestCase):
    """Gives each test a scratch folder and a stand-in launcher in it."""

    def setUp(self):
        if not PACKER.is_file():
            self.fail("%s is missing: build the host tree first (scripts/build)" % PACKER)
        scratch = tempfile.TemporaryDirectory(prefix="onefile-packer-test-")
        self.addCleanup(scratch.cleanup)
        self.tmp = pathlib.Path(scratch.name)
        self.launcher_image = onefile_format.minimal_pe_image()
        self.launcher = self.tmp / "launcher.exe"
        self.launcher.write_bytes(self.launcher_image)

    def pack(self, program, output, *options, launcher=None, expect_status=0, **kwargs):
        result = run_packer("-o", output, "--launcher", launcher or self.launcher, *options, program, **kwargs)
        self.assertEqual(result.returncode, expect_status, result.stderr)
        return result

    def copy_packer(self, directory):
        """A copy of the packer in another folder, to test what it finds
        beside itself."""
        directory.mkdir(parents=True, exist_ok=True)
        return pathlib.Path(shutil.copy2(PACKER, directory / "onefile-pack"))
