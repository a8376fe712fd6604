"""The release archives that scripts/release writes: each unpacked into an
empty folder outside the checkout packs the sample application with nothing
but what it holds, and the packed exe runs (the Windows archive's packer
under Wine); each packs a Linux program too, and both packers write the same
bytes for it. The Linux packers (x86-64, and arm64 run under qemu-user)
are static files that need no shared library. The packer looks for launchers only relative to itself, so an
unpacked archive cannot reach the build trees. Also the archives' metadata,
which must not depend on the machine or the user that made them."""

import datetime
import hashlib
import os
import pathlib
import shutil
import subprocess
import tarfile
import tempfile
import unittest
import zipfile

import wine

SOURCE_DIR = pathlib.Path(wine.SOURCE_DIR).resolve()
VERSION = os.environ.get("ONEFILE_VERSION", "")
ZSTD_VERSION = os.environ.get("ONEFILE_ZSTD_VERSION", "")
LINUX = "onefile-%s-linux-x86_64" % VERSION
ARM64 = "onefile-%s-linux-aarch64" % VERSION
WINDOWS = "onefile-%s-windows-x86_64" % VERSION
SAMPLE_DIR = pathlib.Path(wine.WINDOWS_BUILD_DIR) / "sample" / "app"
MESSAGE = SOURCE_DIR / "sample" / "data" / "message.txt"
LAUNCHERS = ["onefile-launcher-console.exe", "onefile-launcher.exe"]
LINUX_LAUNCHER = "onefile-launcher"
ARM64_LAUNCHER = "onefile-launcher-aarch64"
DOCS = ["LICENSE", "README.md", "THIRD-PARTY-NOTICES"]


class ReleaseArchives(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not VERSION or not ZSTD_VERSION:
            raise unittest.SkipTest("run through CTest, which gives the versions")
        for tree, name in (("host", "ONEFILE_HOST_BUILD_DIR"), ("windows", "ONEFILE_WINDOWS_BUILD_DIR")):
            if pathlib.Path(os.environ[name]).resolve() != SOURCE_DIR / "build" / tree:
                raise unittest.SkipTest("scripts/release archives build/%s, not this tree" % tree)
        cls.work = pathlib.Path(tempfile.mkdtemp(prefix="onefile-release-test-"))
        cls.release = cls.work / "release"
        subprocess.run([str(SOURCE_DIR / "scripts" / "release"), "--no-build", "--output", str(cls.release)],
                       check=True, stdout=subprocess.DEVNULL)
        cls.epoch = int(subprocess.run(["git", "-C", str(SOURCE_DIR), "log", "-1", "--format=%ct"], check=True,
                                       stdout=subprocess.PIPE, text=True).stdout)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="onefile-release-unpacked-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.assertNotIn(SOURCE_DIR, self.tmp.resolve().parents)
        self.app = pathlib.Path(shutil.copytree(SAMPLE_DIR, self.tmp / "app"))
        self.output = self.tmp / "out" / "sample.exe"
        self.output.parent.mkdir()

    def check_packed_sample(self):
        scratch = wine.scratch_for(self)
        run = wine.run(str(self.output), temp_dir=scratch.temp)
        output = run.stdout.decode("utf-8")
        self.assertEqual((run.exit_code, run.stderr), (0, b""), output)
        self.assertIn("sample-app: greeting.dll says: Hello from greeting.dll\n", output)
        self.assertIn("sample-app: data\\message.txt says: %s\n" % MESSAGE.read_text().rstrip("\r\n"), output)
        self.assertEqual(wine.onefile_dirs(scratch.temp), [])

    def linux_program(self):
        program = self.tmp / "linux-app" / "echo"
        program.parent.mkdir(exist_ok=True)
        shutil.copy(shutil.which("echo", path="/usr/bin:/bin"), program)
        return program

    def check_packed_echo(self, packed):
        run = subprocess.run([str(packed), "packed", "echo"], stdout=subprocess.PIPE, env={"PATH": "/usr/bin:/bin"},
                             timeout=60)
        self.assertEqual((run.returncode, run.stdout), (0, b"packed echo\n"))

    def test_checksums(self):
        sums = (self.release / "SHA256SUMS").read_text()
        expected = "".join("%s  %s\n" % (hashlib.sha256((self.release / name).read_bytes()).hexdigest(), name)
                           for name in (LINUX + ".tar.gz", ARM64 + ".tar.gz", WINDOWS + ".zip"))
        self.assertEqual(sums, expected)

    def test_members_sorted_with_fixed_owners_modes_and_times(self):
        for tree in (LINUX, ARM64):
            self.check_tar_members(tree)

        with zipfile.ZipFile(self.release / (WINDOWS + ".zip")) as archive:
            entries = archive.infolist()
        names = [entry.filename for entry in entries]
        self.assertEqual(names, sorted(names))
        self.assertEqual(set(names),
                         {WINDOWS + "/" + n
                          for n in LAUNCHERS + [LINUX_LAUNCHER, ARM64_LAUNCHER] + DOCS + ["onefile-pack.exe"]})
        # DOS times have a resolution of 2 s; zip rounds up.
        utc = datetime.datetime.fromtimestamp(self.epoch + self.epoch % 2, datetime.timezone.utc)
        for entry in entries:
            with self.subTest(entry=entry.filename):
                self.assertEqual(entry.date_time, utc.timetuple()[:6])
                self.assertEqual(entry.extra, b"")
                executable = entry.filename.endswith((".exe", "/" + LINUX_LAUNCHER, "/" + ARM64_LAUNCHER))
                mode = 0o100755 if executable else 0o100644
                self.assertEqual(entry.external_attr >> 16, mode)

    def check_tar_members(self, tree):
        with tarfile.open(self.release / (tree + ".tar.gz")) as archive:
            members = archive.getmembers()
        names = [member.name for member in members]
        self.assertEqual(names, sorted(names))
        files = {name for name, member in zip(names, members) if member.isfile()}
        self.assertEqual({tree + "/bin/onefile-pack"}
                         | {tree + "/share/onefile/" + n for n in LAUNCHERS + [LINUX_LAUNCHER, ARM64_LAUNCHER]}
                         | {tree + "/share/doc/onefile/" + n for n in DOCS}, files)
        for member in members:
            with self.subTest(member=member.name):
                self.assertTrue(member.isfile() or member.isdir())
                self.assertEqual((member.uid, member.gid, member.uname, member.gname), (0, 0, "", ""))
                self.assertEqual(member.mtime, self.epoch)
                executable = member.isdir() or "/bin/" in member.name or "/share/onefile/" in member.name
                self.assertEqual(member.mode, 0o755 if executable else 0o644)

    def test_arm64_archive_alone(self):
        with tarfile.open(self.release / (ARM64 + ".tar.gz")) as archive:
            archive.extractall(self.tmp / "unpacked")
        root = self.tmp / "unpacked" / ARM64
        packer = root / "bin" / "onefile-pack"
        # An arm64 program, linked statically as the x86-64 packer is.
        header = subprocess.run(["readelf", "-hlW", str(packer)], check=True, stdout=subprocess.PIPE,
                                text=True).stdout
        self.assertRegex(header, "Machine: +AArch64")
        self.assertNotIn("INTERP", header)
        self.assertNotIn("DYNAMIC", header)
        environment = {"PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8"}
        try:
            version = subprocess.run([str(packer), "--version"], stdout=subprocess.PIPE, text=True, env=environment)
        except OSError as error:
            self.skipTest("this machine cannot run arm64 programs (%s): qemu-user-static is not registered with "
                          "binfmt_misc (scripts/setup)" % error.strerror)
        self.assertEqual((version.returncode, version.stdout),
                         (0, "onefile-pack %s (zstd %s)\n" % (VERSION, ZSTD_VERSION)))
        # It packs for every launcher of the archive: an x86-64 program, an
        # arm64 one (a script for the arm64 launcher) and a Windows one.
        packed = self.tmp / "out" / "echo"
        subprocess.run([str(packer), "-q", "-o", str(packed), str(self.linux_program())], check=True, cwd=self.tmp,
                       env=environment)
        self.check_packed_echo(packed)
        script = self.tmp / "script-app" / "run"
        script.parent.mkdir()
        script.write_text("#!/bin/sh\necho \"$@\"\n")
        script.chmod(0o755)
        packed = self.tmp / "out" / "script"
        subprocess.run([str(packer), "-q", "--target", "linux-arm64", "-o", str(packed), str(script)], check=True,
                       cwd=self.tmp, env=environment)
        self.assertEqual(packed.read_bytes()[:(root / "share" / "onefile" / ARM64_LAUNCHER).stat().st_size],
                         (root / "share" / "onefile" / ARM64_LAUNCHER).read_bytes())
        self.check_packed_echo(packed)
        subprocess.run([str(packer), "-q", "-o", str(self.output), str(self.app / "sample-app.exe")], check=True,
                       cwd=self.tmp, env=environment)
        self.check_packed_sample()

    def test_linux_archive_alone(self):
        with tarfile.open(self.release / (LINUX + ".tar.gz")) as archive:
            archive.extractall(self.tmp / "unpacked")
        root = self.tmp / "unpacked" / LINUX
        packer = root / "bin" / "onefile-pack"
        # Linked statically, C and C++ runtimes included: no dynamic section
        # and no interpreter, so that it starts on any x86-64 Linux, whatever
        # glibc it has (or none).
        dynamic = subprocess.run(["readelf", "-d", str(packer)], check=True, stdout=subprocess.PIPE, text=True).stdout
        self.assertEqual(dynamic.strip(), "There is no dynamic section in this file.")
        segments = subprocess.run(["readelf", "-lW", str(packer)], check=True, stdout=subprocess.PIPE, text=True).stdout
        self.assertNotIn("INTERP", segments)
        ldd = subprocess.run(["ldd", str(packer)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertIn("not a dynamic executable", ldd.stdout)

        environment = {"PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8"}
        version = subprocess.run([str(packer), "--version"], stdout=subprocess.PIPE, text=True, env=environment)
        self.assertEqual((version.returncode, version.stdout),
                         (0, "onefile-pack %s (zstd %s)\n" % (VERSION, ZSTD_VERSION)))
        subprocess.run([str(packer), "-q", "-o", str(self.output), str(self.app / "sample-app.exe")], check=True,
                       cwd=self.tmp, env=environment)
        self.check_packed_sample()

        packed = self.tmp / "out" / "echo"
        subprocess.run([str(packer), "-q", "-o", str(packed), str(self.linux_program())], check=True, cwd=self.tmp,
                       env=environment)
        self.check_packed_echo(packed)

        # Without the archive's launchers it fails, naming only folders of
        # the unpacked tree: it never reaches for the build trees.
        shutil.rmtree(root / "share" / "onefile")
        for option in ("--gui", "--console"):
            result = subprocess.run([str(packer), option, "-o", str(self.output), str(self.app / "sample-app.exe")],
                                    cwd=self.tmp, env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    text=True)
            self.assertEqual(result.returncode, 1)
            self.assertRegex(result.stderr, "^onefile-pack: cannot find the launcher onefile-launcher[-a-z]*\\.exe; "
                             "looked in '%s', '%s' and '%s'; name one with --launcher\n$"
                             % (root / "bin", root / "share" / "onefile", root / "windows"))

    def test_readme_examples_run_as_written(self):
        # The archive's README is the one for its users; its "Try it" block
        # runs in the unpacked folder, and the recipes name bin/onefile-pack.
        with tarfile.open(self.release / (LINUX + ".tar.gz")) as archive:
            archive.extractall(self.tmp / "unpacked")
        root = self.tmp / "unpacked" / LINUX
        readme = (root / "share" / "doc" / "onefile" / "README.md").read_text()
        self.assertEqual(readme, (SOURCE_DIR / "README-release.md").read_text())
        block = readme.split("## Try it", 1)[1].split("```sh\n", 1)[1].split("```", 1)[0]
        temp = self.tmp / "temp"
        temp.mkdir()
        environment = {"PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8", "HOME": str(self.tmp), "TMPDIR": str(temp)}
        result = subprocess.run(["sh", "-ec", block], cwd=root, env=environment, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, timeout=120)
        self.assertEqual((result.returncode, result.stderr), (0, ""), result.stdout)
        self.assertRegex(result.stdout, r"\A/\nhello from %s/onefile_\d+_\d+/hello\n/\n/\n\Z" % temp)
        self.assertEqual(os.listdir(temp), [])
        self.assertEqual(len(os.listdir(self.tmp / ".cache" / "onefile")), 2)
        for line in readme.splitlines():
            if "onefile-pack " in line and line.startswith("    "):
                self.assertIn("bin/onefile-pack ", line)
        with zipfile.ZipFile(self.release / (WINDOWS + ".zip")) as archive:
            self.assertEqual(archive.read(WINDOWS + "/README.md").decode(), readme)

    def test_windows_archive_alone(self):
        with zipfile.ZipFile(self.release / (WINDOWS + ".zip")) as archive:
            archive.extractall(self.tmp / "unpacked")
        root = self.tmp / "unpacked" / WINDOWS
        packer = str(root / "onefile-pack.exe")

        version = subprocess.run([wine.WINE, packer, "--version"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=wine.wine_environment(), cwd=self.tmp)
        self.assertEqual((version.returncode, version.stdout.replace(b"\r\n", b"\n")),
                         (0, b"onefile-pack %s (zstd %s)\n" % (VERSION.encode(), ZSTD_VERSION.encode())))
        packing = subprocess.run([wine.WINE, packer, "-q", "-o", wine.wine_path(str(self.output)),
                                  wine.wine_path(str(self.app / "sample-app.exe"))], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=wine.wine_environment(),
                                 cwd=self.tmp)
        self.assertEqual(packing.returncode, 0, packing.stderr)
        self.check_packed_sample()

        # A Linux program, packed on Windows: the same bytes as the Linux
        # packer writes. Windows files carry no execute bit; the user sets it
        # on the Linux side, as here.
        packed = self.tmp / "out" / "echo"
        # One copy for both packers: the files' times are packed too.
        program = self.linux_program()
        packing = subprocess.run([wine.WINE, packer, "-q", "-o", wine.wine_path(str(packed)),
                                  wine.wine_path(str(program))], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=wine.wine_environment(),
                                 cwd=self.tmp)
        self.assertEqual(packing.returncode, 0, packing.stderr)
        reference = self.tmp / "out" / "echo-packed-on-linux"
        subprocess.run([str(pathlib.Path(os.environ["ONEFILE_HOST_BUILD_DIR"]) / "onefile-pack"), "-q",
                        "--launcher", str(root / LINUX_LAUNCHER), "-o", str(reference), str(program)],
                       check=True, cwd=self.tmp)
        self.assertEqual(packed.read_bytes(), reference.read_bytes())
        packed.chmod(0o755)
        self.check_packed_echo(packed)


if __name__ == "__main__":
    unittest.main()
