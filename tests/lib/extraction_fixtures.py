"""Helpers for the extraction tests: names of a given length, listings of an
unpacked tree, the extraction directory's text as the launcher builds it,
and a look at the tree while the unpacked probe still runs.

    listing(root)                 {"dir/file": sha256 hex, "dir": DIR, ...}
    expected_listing(entries)     the same for a list of (name, data or DIR)
    snapshot_while_running(...)   the run and the tree as it stood meanwhile
"""

import hashlib
import os
import threading
import time
from typing import Dict, Iterable, List, NamedTuple, Optional, Tuple, Union

import wine

# A directory in a listing (files map to the SHA-256 of their content).
DIR = None

# Digits of the time value in the directory name for dates between 1632
# and 4770 (100 ns units since 1601).
TIME_DIGITS = 18

Listing = Dict[str, Optional[str]]


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def listing(root: str) -> Listing:
    """Every directory and file below root by relative path with '/'
    separators: None for a directory, the SHA-256 of the content for a file."""
    found: Listing = {}
    for directory, subdirectories, files in os.walk(root):
        for name in subdirectories:
            found[os.path.relpath(os.path.join(directory, name), root)] = DIR
        for name in files:
            path = os.path.join(directory, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, root)] = sha256(f.read())
    return found


def expected_listing(entries: Iterable[Tuple[str, Union[bytes, None]]]) -> Listing:
    """The listing that entries (name with '\\' separators, data or DIR)
    make, with every parent directory that their names imply."""
    expected: Listing = {}
    for name, data in entries:
        parts = name.rstrip("\\").split("\\")
        for depth in range(1, len(parts)):
            expected["/".join(parts[:depth])] = DIR
        expected["/".join(parts)] = DIR if data is DIR else sha256(data)
    return expected


def nested_name(units: int, leaf: str) -> str:
    """A name of exactly units UTF-16 units that ends with leaf, in folders
    of at most 100 units each: a Linux file system refuses single names of
    more than 255 bytes."""
    left = units - len(leaf)
    if left == 1 or left < 0:
        raise ValueError("no folders add up to %d units" % left)
    folders: List[str] = []
    while left > 0:
        cost = min(101, left)  # a folder and its separator
        if left - cost == 1:
            cost -= 1
        folders.append(chr(ord("a") + len(folders) % 26) * (cost - 1))
        left -= cost
    name = "\\".join(folders + [leaf])
    assert len(name.encode("utf-16-le")) == 2 * units
    return name


def temp_path_text(temp_dir: str) -> str:
    """What GetTempPathW gives under Wine when TMP and TEMP name temp_dir
    (wine.run(temp_dir=...)): its Wine path and one separator."""
    return wine.wine_path(temp_dir) + "\\"


def extract_dir_units(temp_dir: str, pid: int) -> int:
    """Length in UTF-16 units of the extraction directory that a launcher
    with process id pid names below temp_dir: the temporary path, then
    \\onefile_<pid>_<time>."""
    text = temp_path_text(temp_dir)
    return (len(text.encode("utf-16-le")) // 2 + len("\\onefile_") + len(str(pid)) + 1
            + TIME_DIGITS)


def append_on_start(exe: str, payload_for_pid):
    """A before_resume hook for wine.run that appends payload_for_pid(pid)
    to exe once the launcher's process id is known. The launcher is still
    suspended then and opens its own file only later; the image itself,
    which Wine maps, is left alone."""
    def hook(pid: int) -> None:
        with open(exe, "ab") as f:
            f.write(payload_for_pid(pid))
    return hook


class Snapshot(NamedTuple):
    run: wine.Run
    report: Dict[str, str]   # the probe's report
    directory: str           # Linux path of the directory the probe ran from
    tree: Listing            # what was in it while the probe slept


def snapshot_while_running(exe: str, temp_dir: str, report_path: str, exit_code: int,
                           sleep_ms: int = 1500, timeout: float = 120) -> Snapshot:
    """Runs exe, a launcher whose program is the probe, and lists the
    directory the probe runs from while the probe sleeps: the launcher
    removes it once the probe ends. The listing counts only when the probe
    was still asleep after it was taken (its report has no exit line yet);
    otherwise the run is repeated with ten times the sleep."""
    for attempt_sleep in (sleep_ms, 10 * sleep_ms):
        if os.path.exists(report_path):
            os.remove(report_path)
        actions = "out=%s exe sleep=%d exit=0x%08X" % (wine.wine_path(report_path), attempt_sleep,
                                                       exit_code)
        outcome: list = []

        def launch() -> None:
            try:
                outcome.append(wine.run(exe, temp_dir=temp_dir, env={"ONEFILE_PROBE": actions},
                                        timeout=timeout))
            except BaseException as error:  # handed to the test's thread
                outcome.append(error)

        runner = threading.Thread(target=launch)
        runner.start()
        tree, directory, in_time = None, None, False
        deadline = time.monotonic() + timeout
        while runner.is_alive() and time.monotonic() < deadline:
            report = wine.probe_report(report_path)
            if "exe" in report:
                directory = os.path.dirname(wine.linux_path(report["exe"]))
                tree = listing(directory)
                in_time = "exit" not in wine.probe_report(report_path)
                break
            time.sleep(0.01)
        runner.join()
        if isinstance(outcome[0], BaseException):
            raise outcome[0]
        run = outcome[0]
        if directory is None:
            raise AssertionError("the probe never reported its path; exit 0x%08X, stdout %r, "
                                 "stderr %r" % (run.exit_code, run.stdout, run.stderr))
        if in_time:
            return Snapshot(run, wine.probe_report(report_path), directory, tree)
    raise AssertionError("listing the tree took longer than the probe's %d ms sleep"
                         % attempt_sleep)
