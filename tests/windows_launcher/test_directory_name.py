"""The extraction directory's name on real runs of the launcher under Wine:
the temporary directory, then \\onefile_, the launcher's process id, an
underscore and an 18-digit time value.

The exact text shows in the message about a file that cannot be created:
it carries the path as the launcher built it, before the system folds the
two separators in a row after the temporary path."""

import os
import re
import shutil
import unittest

import onefile_format as fmt
import wine
from extraction_fixtures import TIME_DIGITS, temp_path_text

FAILED_OPEN = re.compile(rb"\AError, failed to open '(.*)\\x\\' for writing\.\Z", re.S)
DIRECTORY = re.compile(r"(.*\\)\\onefile_(\d+)_(\d+)", re.S)


class DirectoryNameTest(unittest.TestCase):

    def check_name(self, run: wine.Run, pid_text: str, time_text: str) -> None:
        self.assertEqual(pid_text, str(run.pid))
        self.assertEqual(len(time_text), TIME_DIGITS, time_text)
        self.assertTrue(run.start <= int(time_text) <= run.end,
                        "time %s outside the run, %d to %d" % (time_text, run.start, run.end))

    def test_name_as_the_launcher_builds_it(self):
        # "x\" names a folder, which is made; the file of that name is not.
        exe_bytes = fmt.write_payload(wine.read_file(wine.LAUNCHER),
                                      fmt.build_entry_stream([("x\\", b"")]))
        # (case, temporary directory below the scratch dir or None for the
        # Wine prefix's own, what TMP and TEMP say after its Wine path)
        cases = [
            ("plain", "temp", ""),
            ("spaces and non-ASCII", "t\u00e9mp dir \u4e00", ""),
            # The system's answer ends with one separator either way; the
            # second is the template's own.
            ("given with a trailing separator", "temp", "\\"),
            ("the Wine prefix's own", None, None),
        ]
        for case, temp_name, suffix in cases:
            with self.subTest(case):
                scratch = wine.ScratchDir(self.id())
                self.addCleanup(scratch.cleanup)
                exe = wine.write_file(scratch.file("app.exe"), exe_bytes, executable=True)
                if temp_name is None:
                    temp, variables = wine.prefix_temp_dir(), None
                else:
                    temp = scratch.file(temp_name)
                    os.makedirs(temp, exist_ok=True)
                    text = wine.wine_path(temp) + suffix
                    variables = {"TMP": text, "TEMP": text}
                before = set(wine.onefile_dirs(temp))
                run = wine.run(exe, windows_env=variables)
                # Whatever this run left, also under a name it should not have.
                for left in set(wine.onefile_dirs(temp)) - before:
                    if left.startswith("onefile_%d_" % run.pid):
                        self.addCleanup(shutil.rmtree, os.path.join(temp, left), True)

                self.assertEqual((run.exit_code, run.stdout), (2, b""), run.stderr)
                message = FAILED_OPEN.match(run.stderr)
                self.assertIsNotNone(message, run.stderr)
                name = DIRECTORY.fullmatch(message.group(1).decode("utf-8"))
                self.assertIsNotNone(name, message.group(1))
                temp_text, pid_text, time_text = name.groups()
                if temp_name is None:
                    self.assertEqual(wine.linux_path(temp_text), temp)
                else:
                    self.assertEqual(temp_text, temp_path_text(temp))
                self.assertFalse(temp_text.endswith("\\\\"), temp_text)
                self.check_name(run, pid_text, time_text)
                # That directory, and no other, is on disk.
                self.assertEqual(wine.extraction_dirs(run, temp),
                                 [os.path.join(temp, "onefile_%s_%s" % (pid_text, time_text))])

    def test_packed_program_runs_from_it(self):
        scratch = wine.ScratchDir(self.id())
        self.addCleanup(scratch.cleanup)
        program = wine.write_file(scratch.file("app", "probe.exe"), wine.read_file(wine.PROBE))
        packed = scratch.file("packed.exe")
        wine.pack(program, packed)
        report = scratch.file("report.txt")
        run = wine.run(packed, temp_dir=scratch.temp,
                       env={"ONEFILE_PROBE": "out=%s exe" % wine.wine_path(report)})
        self.assertEqual((run.exit_code, run.stderr), (0, b""))

        # The system gives the program's path with the separators folded.
        directory = os.path.dirname(wine.linux_path(wine.probe_report(report)["exe"]))
        self.assertEqual(os.path.dirname(directory), scratch.temp)
        name = re.fullmatch(r"onefile_(\d+)_(\d+)", os.path.basename(directory))
        self.assertIsNotNone(name, directory)
        self.check_name(run, *name.groups())
        self.assertFalse(os.path.exists(directory))


if __name__ == "__main__":
    unittest.main()
