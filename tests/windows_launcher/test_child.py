"""The packed program as the launcher's child, with both launchers: its exit
code, all 32 bits, through the runner; the command line, current directory,
parent-id variable and packed file's path it is given; and a first entry that cannot be
started, which leaves the extraction directory behind."""

import os
import unittest

import onefile_format as fmt
import wine
from launcher_outcomes import (LEFT_EMPTY, LEFT_PARTIAL, PROBE_EXIT, PROBE_RUNS, REMOVED, Outcome, check_failed,
                               check_outcome, launch)

LAUNCHERS = (("GUI", wine.LAUNCHER), ("console", wine.LAUNCHER_CONSOLE))

# Words of a command line after the program name. The probe acts on its own
# arguments too, so none of them may look like one of its actions.
COMMAND_TAILS = [
    ("name only", ""),
    ("plain words", " plain words"),
    ("quotes, tabs, backslashes before quotes", ' \t"a b"  c\\"d\\\\ e\\\\" "f\\\\\\"g" \\\\'),
    ("empty arguments and spacing", ' ""  "" \t trailing  '),
    ("Unicode, a pair and a lone surrogate", " \u00e9t\u00e9 \u2603 \U0001F600 \ud800 \udfff\ud800"),
    ("near the system's length limit", " " + "y" * 32000),
]


def setUpModule():
    global PAYLOADS
    stream = fmt.build_entry_stream([("probe.exe", wine.read_file(wine.PROBE)),
                                     ("data\\other.txt", b"not run")])
    PAYLOADS = {name: fmt.write_payload(wine.read_file(path), stream) for name, path in LAUNCHERS}


class ChildTest(unittest.TestCase):

    def scratch(self) -> wine.ScratchDir:
        return wine.scratch_for(self)

    def test_exit_code_passes_through_unchanged(self):
        for launcher, payload in PAYLOADS.items():
            for code in (0, 7, 255, 256, 0xC0000005, 0xFFFFFFFF):
                with self.subTest(launcher=launcher, code="0x%08X" % code):
                    scratch = self.scratch()
                    # The probe ends at the first exit= it meets.
                    run, report = launch(scratch, payload, probe_actions="exit=0x%X" % code)
                    check_outcome(self, run, Outcome(code, None, b"", REMOVED, child_runs=True),
                                  scratch, report)

    def test_command_line_is_the_launchers_character_for_character(self):
        # The first word is whatever the caller wrote, never the path of the
        # unpacked program: the launcher's path quoted, a bare name, or
        # something else entirely.
        cases = [(label, "{exe}" + tail) for label, tail in COMMAND_TAILS]
        cases += [("bare program name", "app.exe x"),
                  ("a first word naming another program", '"C:\\other place\\tool.exe" x')]
        for launcher, payload in PAYLOADS.items():
            for label, line in cases:
                with self.subTest(launcher=launcher, case=label):
                    scratch = self.scratch()
                    line = line.replace("{exe}", '"%s"' % wine.wine_path(scratch.file("app.exe")))
                    run, report = launch(scratch, payload, probe_actions="cmdline", command_line=line)
                    check_outcome(self, run, PROBE_RUNS,
                                  scratch, report)
                    self.assertEqual(wine.units_from_hex(wine.probe_report(report)["cmdline"]), line)

    def test_current_directory_parent_variable_and_parent_process(self):
        for launcher, payload in PAYLOADS.items():
            with self.subTest(launcher=launcher):
                scratch = self.scratch()
                cwd = scratch.file("work dir \u00e9t\u00e9")
                os.mkdir(cwd)
                # As if the launcher itself ran under another one: its own id
                # replaces the inherited value.
                run, report_path = launch(scratch, payload, probe_actions="cwd pid", cwd=cwd,
                                          windows_env={"ZALTEN_ONEFILE_PARENT": "4294967295"})
                check_outcome(self, run, PROBE_RUNS,
                              scratch, report_path)
                report = wine.probe_report(report_path)
                self.assertEqual(wine.linux_path(report["cwd"]), cwd)
                self.assertEqual(report["parent"], str(run.pid))
                self.assertEqual(report["ppid"], str(run.pid))

    def test_the_program_learns_the_packed_files_full_path(self):
        for launcher, payload in PAYLOADS.items():
            with self.subTest(launcher=launcher):
                scratch = self.scratch()
                cwd = scratch.file("elsewhere")
                os.mkdir(cwd)
                # Started by a relative name: the variable is the full path.
                run, report = launch(scratch, payload, probe_actions="env=ZALTEN_ONEFILE_BINARY", cwd=cwd,
                                     command_line="..\\app.exe")
                check_outcome(self, run, PROBE_RUNS,
                              scratch, report)
                value = wine.units_from_hex(wine.probe_report(report)["env:ZALTEN_ONEFILE_BINARY"])
                self.assertEqual(value, wine.wine_path(scratch.file("app.exe")))

    def test_first_entry_that_cannot_be_started(self):
        cases = [
            ("a text file", [("notes.txt", b"just text\r\n"), ("probe.exe", wine.read_file(wine.PROBE))],
             LEFT_PARTIAL),
            ("an .exe that is no program", [("fake.exe", b"MZ but nothing else")], LEFT_PARTIAL),
            ("in a subfolder, no extension", [("bin\\tool", b"\x7fELF")], LEFT_PARTIAL),
            ("an empty payload", [], LEFT_EMPTY),
        ]
        for name, path in LAUNCHERS:
            for label, entries, left in cases:
                with self.subTest(launcher=name, case=label):
                    scratch = self.scratch()
                    payload = fmt.write_payload(wine.read_file(path), fmt.build_entry_stream(entries))
                    run, report = launch(scratch, payload)
                    directory = check_outcome(self, run, check_failed("bool_res", left), scratch, report)
                    # Everything was unpacked; nothing ran, nothing was removed.
                    self.assertEqual(wine.tree(directory),
                                     {name.replace("\\", "/"): data for name, data in entries})
                    self.assertFalse(os.path.exists(report))


if __name__ == "__main__":
    unittest.main()
