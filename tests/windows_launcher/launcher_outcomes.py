"""What a run of a packed launcher ends with, and the one check that compares
a real run under Wine with it.

The outcomes follow the launcher's run sequence. A case names where its run
must stop (a failed check, a reported system error, the payload running out)
or that it gets through: PROBE_RUNS, the probe unpacked and run as the child,
its exit code passed through, the extraction directory removed. If a stage of
the launcher changes what a run ends with, this table is what changes.
"""

import os
import re
from typing import NamedTuple, Optional, Tuple, Union

import wine

REMOVED = "removed"
LEFT_EMPTY = "left behind, empty"
LEFT_PARTIAL = "left behind, partly filled"

# The probe's exit code in payloads that run: top bit set and low byte zero,
# which neither Wine's 8-bit status nor a sign mix-up would keep.
PROBE_EXIT = 0x80C0FF00

Text = Union[bytes, re.Pattern]


class Outcome(NamedTuple):
    exit_code: int
    stdout: Optional[Text]  # None: exactly what the child printed
    stderr: Text
    directory: str
    child_runs: bool = False


def check_failed(condition: str, directory: str = LEFT_EMPTY) -> Outcome:
    """A failed internal check of the bootstrap: report on standard error,
    abort (status 3), no teardown."""
    report = (rb"Assertion failed: " + re.escape(condition.encode()) +
              rb", file static_src\\OnefileBootstrap, line \d+\r\n\Z")
    return Outcome(3, b"", re.compile(report), directory)


def system_error(message: str, error_code: int, directory: str) -> Outcome:
    """A reported platform failure: the message and the system's text as two
    lines on standard output (text mode turns each "\\n" into "\\r\\n", also
    the one that ends the system's own "\\r\\n"), status 1."""
    text = wine.system_error_text(error_code).replace(b"\n", b"\r\n")
    return Outcome(1, message.encode() + b"\r\n" + text + b"\r\n", b"", directory)


# A payload whose stream region is used up: the line that names the damaged
# file, then the launcher's own line.
PAYLOAD_EXHAUSTED = Outcome(
    3, b"", re.compile(rb"\AError, the packed data of '[^'\r\n]+' is damaged: the compressed data ends too early; "
                       rb"the file is incomplete or was altered\.\r\n"
                       rb"Error, the payload ends before its last entry: the stream region is used up\.\r\n\Z"),
    LEFT_EMPTY)

PROBE_RUNS = Outcome(PROBE_EXIT, None, b"", REMOVED, child_runs=True)


def launch(scratch: wine.ScratchDir, exe_bytes: bytes, name: str = "app.exe",
           probe_actions: str = "", **run_options) -> Tuple[wine.Run, str]:
    """Writes exe_bytes as scratch/name and runs it with scratch.temp as its
    temporary directory. A probe in its payload appends its report to the
    returned path and ends with PROBE_EXIT."""
    exe = wine.write_file(scratch.file(name), exe_bytes, executable=True)
    report = scratch.file(name + ".probe.txt")
    actions = "out=%s exe parent %s exit=0x%08X" % (wine.wine_path(report), probe_actions, PROBE_EXIT)
    return wine.run(exe, temp_dir=scratch.temp, env={"ONEFILE_PROBE": actions},
                    **run_options), report


def _matches(expected: Text, actual: bytes) -> bool:
    return expected.search(actual) is not None if isinstance(expected, re.Pattern) else expected == actual


def check_outcome(test, run: wine.Run, outcome: Outcome, scratch: wine.ScratchDir,
                  report: str) -> Optional[str]:
    """Asserts that run ended as outcome says; returns the extraction
    directory that stayed behind, if any (the scratch dir removes it)."""
    seen = "exit 0x%08X, stdout %r, stderr %r" % (run.exit_code, run.stdout, run.stderr)
    test.assertEqual(run.exit_code, outcome.exit_code,
                     "exit 0x%08X expected; got %s" % (outcome.exit_code, seen))
    stdout = outcome.stdout
    if stdout is None:
        # Wine hands a console child of a GUI process that passes no handles
        # the parent's own standard handles; the launcher adds nothing.
        stdout = wine.read_file(report) if os.path.exists(report) else b""
    test.assertTrue(_matches(stdout, run.stdout), "stdout %r expected; got %s" % (stdout, seen))
    test.assertTrue(_matches(outcome.stderr, run.stderr),
                    "stderr %r expected; got %s" % (outcome.stderr, seen))

    ours = wine.extraction_dirs(run, scratch.temp)
    others = sorted(set(os.path.join(scratch.temp, n) for n in wine.onefile_dirs(scratch.temp)) - set(ours))
    test.assertEqual(others, [], "directories not named for this run: %s" % seen)
    if outcome.child_runs:
        _check_child(test, run, scratch, report)
    if outcome.directory == REMOVED:
        test.assertEqual(ours, [], "the extraction directory should be gone; %s" % seen)
        return None
    test.assertEqual(len(ours), 1, "one extraction directory should stay; got %r; %s" % (ours, seen))
    contents = os.listdir(ours[0])
    if outcome.directory == LEFT_EMPTY:
        test.assertEqual(contents, [], "the extraction directory should stay empty")
    else:
        test.assertNotEqual(contents, [], "the extraction directory should hold what was written")
    return ours[0]


def _check_child(test, run: wine.Run, scratch: wine.ScratchDir, report_path: str) -> None:
    report = wine.probe_report(report_path)
    test.assertIn("exe", report, "the probe did not run")
    test.assertEqual(report.get("parent"), str(run.pid))
    exe_dir = os.path.dirname(wine.linux_path(report["exe"]))
    test.assertEqual(os.path.dirname(exe_dir), scratch.temp, "the probe ran from %s" % exe_dir)
    name = re.fullmatch(r"onefile_(\d+)_(\d+)", os.path.basename(exe_dir))
    test.assertIsNotNone(name, "the probe ran from %s" % exe_dir)
    test.assertEqual(int(name.group(1)), run.pid)
    test.assertTrue(run.start <= int(name.group(2)) <= run.end)
