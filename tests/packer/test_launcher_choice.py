"""Which launcher image a packed file starts with when none is named: the
one beside the packer, else the one in ../share/onefile (an installed tree),
else the one in ../windows (the host build tree)."""

import unittest

import onefile_format
from packer_testing import PROGRAM_IMAGE, HOST_BUILD_DIR, WINDOWS_BUILD_DIR, PackerTestCase, make_tree, run_packer


class LauncherChoice(PackerTestCase):
    def setUp(self):
        super().setUp()
        make_tree(self.tmp / "app", {"app.exe": PROGRAM_IMAGE})
        self.program = self.tmp / "app" / "app.exe"

    def stand_in(self, path, marker):
        image = onefile_format.minimal_pe_image(code=b"\xc3" + marker)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(image)
        return onefile_format.sections_without_resources(image)

    def packed_image(self, packer, *options):
        output = self.tmp / "out.exe"
        result = run_packer("-q", "-o", output, *options, self.program, packer=packer)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        data = output.read_bytes()
        return onefile_format.sections_without_resources(data[:onefile_format.read_payload(data).start])

    def test_beside_the_packer_then_installed_then_in_windows(self):
        packer = self.copy_packer(self.tmp / "tree" / "host")
        in_windows = self.stand_in(self.tmp / "tree" / "windows" / "onefile-launcher.exe", b"windows")
        console = self.stand_in(self.tmp / "tree" / "windows" / "onefile-launcher-console.exe", b"console")
        self.assertEqual(self.packed_image(packer), in_windows)
        self.assertEqual(self.packed_image(packer, "--console"), console)
        installed = self.stand_in(self.tmp / "tree" / "share" / "onefile" / "onefile-launcher.exe", b"installed")
        self.assertEqual(self.packed_image(packer), installed)
        self.assertEqual(self.packed_image(packer, "--console"), console)
        beside = self.stand_in(packer.parent / "onefile-launcher.exe", b"beside")
        self.assertEqual(self.packed_image(packer), beside)
        # --launcher wins over both.
        self.assertEqual(self.packed_image(packer, "--launcher", self.launcher),
                         onefile_format.sections_without_resources(self.launcher_image))

    def test_no_launcher_found(self):
        packer = self.copy_packer(self.tmp / "lonely" / "bin")
        for options, name in (((), "onefile-launcher.exe"), (("--console",), "onefile-launcher-console.exe")):
            result = run_packer("-o", self.tmp / "out.exe", *options, self.program, packer=packer)
            self.assertEqual(result.returncode, 1)
            self.assertEqual(result.stderr, "onefile-pack: cannot find the launcher %s; looked in '%s', '%s' and "
                             "'%s'; name one with --launcher\n"
                             % (name, self.tmp / "lonely" / "bin", self.tmp / "lonely" / "share" / "onefile",
                                self.tmp / "lonely" / "windows"))
            self.assertFalse((self.tmp / "out.exe").exists())

    def test_build_tree_launcher(self):
        launcher = WINDOWS_BUILD_DIR / "onefile-launcher.exe"
        if not launcher.is_file():
            self.fail("%s is missing: build the windows tree first (scripts/build)" % launcher)
        if (HOST_BUILD_DIR / ".." / "windows").resolve() != WINDOWS_BUILD_DIR.resolve():
            self.skipTest("the Windows build tree is not beside the host tree")
        self.assertEqual(self.packed_image(HOST_BUILD_DIR / "onefile-pack"),
                         onefile_format.sections_without_resources(launcher.read_bytes()))


if __name__ == "__main__":
    unittest.main()
