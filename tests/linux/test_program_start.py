"""How the program is started: a '#!' script reaches its interpreter by its
real path in the unpacked tree (Perl, which reads /dev/fd/N/... as "the
script is descriptor N", and Debian's exiftool among them), the program
learns the packed file's own path, and it ends when its launcher is
killed."""

import os
import pathlib
import re
import shutil
import signal
import subprocess
import time
import unittest

from linux_launcher import LinuxLauncherTestCase, onefile_dirs, probe_bytes, process_ended, read_report

EXTRACT_DIR = r"/onefile_\d+_\d+"


class Scripts(LinuxLauncherTestCase):

    # (interpreter, script printing its own $0 and a file beside it)
    SCRIPTS = [
        ("/usr/bin/perl", b'#!/usr/bin/perl\nopen(my $f, "<", ($0 =~ s|[^/]*$||r) . "data") or die;\n'
                          b'print "$0\\n", scalar(<$f>);\n'),
        ("/bin/sh", b'#!/bin/sh\nprintf "%s\\n" "$0"; cat "$(dirname "$0")/data"\n'),
        ("/usr/bin/python3", b'#!/usr/bin/python3\nimport os, sys\nprint(sys.argv[0])\n'
                             b'print(open(os.path.join(os.path.dirname(sys.argv[0]), "data")).read(), end="")\n'),
    ]

    def test_scripts_see_their_path_in_the_tree(self):
        for interpreter, script in self.SCRIPTS:
            with self.subTest(interpreter=interpreter):
                if not os.access(interpreter, os.X_OK):
                    self.fail("%s is missing (scripts/setup installs it)" % interpreter)
                app = self.write_packed([("bin\\hello", script), ("bin\\data", b"beside\n")])
                result = self.run_app(app)
                self.assertEqual((result.returncode, result.stderr), (0, b""), result)
                shown, data = result.stdout.decode().splitlines()
                self.assertRegex(shown, "^" + re.escape(str(self.temp_dir)) + EXTRACT_DIR + "/bin/hello$")
                self.assertEqual(data, "beside")
                self.assertNoTree()

    def test_script_in_a_relative_temporary_directory_gets_a_full_path(self):
        app = self.write_packed([("hello", self.SCRIPTS[1][1]), ("data", b"x\n")])
        env = self.environment()
        env["TMPDIR"] = "tmp"
        result = self.run_app(app, env=env, cwd=self.scratch)
        self.assertEqual((result.returncode, result.stderr), (0, b""), result)
        self.assertRegex(result.stdout.decode().splitlines()[0],
                         "^" + re.escape(str(self.temp_dir)) + EXTRACT_DIR + "/hello$")

    @unittest.skipUnless(shutil.which("exiftool"), "exiftool is not installed (scripts/setup installs it)")
    def test_debians_exiftool_runs_as_its_script(self):
        exiftool = pathlib.Path(os.path.realpath(shutil.which("exiftool")))
        app = self.write_packed([("exiftool", exiftool.read_bytes())], name="exiftool")
        direct = subprocess.run([str(exiftool), "-ver"], stdout=subprocess.PIPE, check=True).stdout
        sample = self.scratch / "sample.txt"
        sample.write_bytes(b"plain text\n")
        for args, expected in [(["-ver"], direct), (["-s3", "-FileType", str(sample)], b"TXT\n")]:
            with self.subTest(args=args):
                result = self.run_app(app, args, timeout=120)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, expected, b""), result)
        self.assertNoTree()


class PackedFileVariable(LinuxLauncherTestCase):

    def test_the_program_learns_the_packed_files_full_path(self):
        app = self.probe_app()
        link = self.scratch / "link-to-app"
        link.symlink_to(app.name)
        for how, called, cwd in [("by its path", str(app), None), ("relative", "./app", self.scratch),
                                 ("through a link", str(link), None)]:
            with self.subTest(how=how):
                result = subprocess.run([called], env=self.environment(), cwd=cwd, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, timeout=60)
                self.assertEqual((result.returncode, result.stderr), (0, b""), result)
                env = dict(entry.split(b"=", 1) for entry in read_report(self.report)["env"])
                self.assertEqual(env[b"ZALTEN_ONEFILE_BINARY"], os.fsencode(os.path.realpath(app)))


class KilledLauncher(LinuxLauncherTestCase):

    def test_program_ends_when_its_launcher_is_killed(self):
        script = b'#!/bin/sh\nexec "$(dirname "$0")/probe"\n'
        for name, entries in [("a program", [("probe", probe_bytes())]),
                              ("a script", [("run.sh", script), ("probe", probe_bytes())])]:
            with self.subTest(program=name):
                app = self.write_packed(entries)
                process = self.start_app(app)
                report = self.wait_ready(process)
                child = int(report["pid"][0])
                self.assertFalse(process_ended(child))
                process.kill()
                process.communicate(timeout=30)
                deadline = time.monotonic() + 30
                while not process_ended(child):
                    if time.monotonic() > deadline:
                        os.kill(child, signal.SIGKILL)
                        self.fail("the program outlived its killed launcher")
                    time.sleep(0.01)
                # The killed run's tree stays for a later start's sweep.
                self.assertEqual(len(onefile_dirs(self.temp_dir)), 1)
                for tree in onefile_dirs(self.temp_dir):
                    shutil.rmtree(self.temp_dir / tree)
                pathlib.Path(str(self.report) + ".ready").unlink()
                self.report.unlink()


if __name__ == "__main__":
    unittest.main()
