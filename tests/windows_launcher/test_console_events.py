"""Console control events reaching a packed launcher under Wine, both builds:
the relay of Ctrl-C to the child, the wait for it, the removal of the tree,
and the exit code; a relay that cannot be made; and many runs with the event
arriving at different moments of the run.

The event is SIGINT to the launcher's own process inside a pseudo-terminal
(see console_events). Wine cannot generate CTRL_BREAK_EVENT nor deliver
CTRL_CLOSE_EVENT; the handler's table of control types is tested by calling
it directly (tests/windows_unit/TestTeardown.cpp)."""

import os
import random
import re
import signal
import tempfile
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

import console_events
import onefile_format as fmt
import wine

LAUNCHERS = (("GUI", wine.LAUNCHER), ("console", wine.LAUNCHER_CONSOLE))

# The probe's exit code: top bit set, low byte neither 0 nor what a default
# handling would give.
CHILD_EXIT = 0x8000002A

# How the platform's default handling ends a process on Ctrl-C: Windows with
# STATUS_CONTROL_C_EXIT, Wine 8 with 0.
DEFAULT_HANDLING_EXITS = {console_events.STATUS_CONTROL_C_EXIT, 0}

CACHE_KEY = 0x0004
ERROR_INVALID_ACCESS = 12  # GenerateConsoleCtrlEvent without a terminal
RELAY_FAILED = b"Failed to send CTRL-C to child process."

# Wine 8 starts the Ctrl-C thread from inside its SIGINT handler, which is not
# safe against a thread interrupted in the middle of malloc: rarely, the
# process then dies in glibc and hangs, or glibc's heap check ends it with a
# line of its own (seen: "malloc(): mismatching next->prev_size (unsorted)",
# exit 0x80000101; "malloc(): invalid size (unsorted)", then a hang). Not the
# launcher's doing: its heap is the Windows one.
WINE_SIGNAL_CRASH = "Fatal glibc error"
GLIBC_HEAP_ABORT = re.compile(r"Fatal glibc error|(malloc|free|realloc)\(\): |double free|corrupted ")

# The moments of a run at which the stress test sends its event, and the
# longest random delay after each is seen.
STRESS_MOMENTS = [("as the launcher starts", 0.03), ("while it unpacks", 0.03),
                  ("while the child runs", 0.15), ("as the child exits", 0.01)]


FRAMED_STRESS_PAYLOADS = {}
# Many small files before the frames: written and closed on the writer
# thread while the event comes.
MANY_FILES_STRESS_PAYLOADS = {}


def setUpModule():
    global PAYLOADS, STRESS_PAYLOADS
    probe = wine.read_file(wine.PROBE)
    stream = fmt.build_entry_stream([("probe.exe", probe)])
    PAYLOADS = {name: fmt.write_payload(wine.read_file(path), stream) for name, path in LAUNCHERS}
    # Something to unpack for a while after the probe, so that events can
    # land in the middle of it.
    bulk = random.Random(6).randbytes(12 << 20)
    stream = fmt.build_entry_stream([("probe.exe", probe), ("bulk\\one.bin", bulk), ("bulk\\two.bin", bulk)])
    STRESS_PAYLOADS = {name: fmt.write_payload(wine.read_file(path), stream) for name, path in LAUNCHERS}
    # The same from the packer, in frames with their table: the frames are
    # decoded ahead on threads while the event comes.
    with tempfile.TemporaryDirectory(prefix="onefile-frames-") as scratch:
        wine.write_file(os.path.join(scratch, "app", "probe.exe"), probe)
        wine.write_file(os.path.join(scratch, "app", "bulk", "data.bin"), fmt.three_frames_of_data())
        for name, path in LAUNCHERS:
            packed = os.path.join(scratch, name + ".exe")
            wine.pack(os.path.join(scratch, "app", "probe.exe"), packed, "--launcher", path)
            FRAMED_STRESS_PAYLOADS[name] = wine.read_file(packed)
            if len(fmt.parse_frame_table(dict(fmt.read_payload(FRAMED_STRESS_PAYLOADS[name]).options)
                                         [fmt.OPTION_FRAME_TABLE])) < 3:
                raise AssertionError("the packer wrote fewer than three frames")
        rng = random.Random(7)
        for i in range(400):
            wine.write_file(os.path.join(scratch, "app", "a-small", "d%02d" % (i % 20), "f%03d.bin" % i),
                            rng.randbytes(rng.randrange(1, 48 << 10)))
        for name, path in LAUNCHERS:
            packed = os.path.join(scratch, name + "-many.exe")
            wine.pack(os.path.join(scratch, "app", "probe.exe"), packed, "--launcher", path)
            MANY_FILES_STRESS_PAYLOADS[name] = wine.read_file(packed)


class ConsoleEventTest(unittest.TestCase):

    def scratch(self) -> wine.ScratchDir:
        return wine.scratch_for(self)

    def start(self, scratch: wine.ScratchDir, payload: bytes, actions: str, env=None, **options):
        """The packed payload as scratch/app.exe under a terminal; the probe
        reports to the returned path and its Ctrl-C marker is the other."""
        exe = wine.write_file(scratch.file("app.exe"), payload, executable=True)
        report, marker = scratch.file("report.txt"), scratch.file("ctrl-c.txt")
        for path in (report, marker):
            if os.path.exists(path):
                os.unlink(path)
        actions = "out=%s pid %s exit=0x%X" % (wine.wine_path(report), actions, CHILD_EXIT)
        env = dict(env or {}, ONEFILE_PROBE=actions.replace("MARKER", wine.wine_path(marker)))
        run = console_events.ConsoleRun(exe, temp_dir=scratch.temp, env=env, **options)
        self.addCleanup(run.cleanup)
        return run, report, marker

    def test_ctrl_c_reaches_the_child_and_the_launcher_waits(self):
        # The child goes on for a while after the Ctrl-C: a launcher that did
        # not wait would end with the default handling's code and leave it
        # running in the runner's job.
        cases = [
            ("child takes Ctrl-C", "ctrlc=MARKER sleep=1000", "ctrlc-waiting", 1, True),
            ("child ignores Ctrl-C", "sleep=1500", "pid", 1, False),
            ("Ctrl-C twice", "ctrlc=MARKER sleep=1500", "ctrlc-waiting", 2, True),
        ]
        for launcher, payload in PAYLOADS.items():
            for label, actions, ready, events, takes_it in cases:
                with self.subTest(launcher=launcher, case=label):
                    scratch = self.scratch()
                    run, report, marker = self.start(scratch, payload, actions)
                    self.assertIn(ready, console_events.wait_for_report(report, ready),
                                  "the child did not get going")
                    for event in range(events):
                        time.sleep(0.3 * event)
                        self.assertTrue(run.interrupt(), "the launcher was gone before the event")
                    result = run.wait()

                    seen = "(exit 0x%08X, alive %s)" % (result.exit_code, result.alive)
                    self.assertEqual(result.exit_code, CHILD_EXIT, "not the child's exit code " + seen)
                    self.assertEqual(result.alive, 0, "the child outlived the launcher " + seen)
                    self.assertEqual(wine.probe_report(report).get("exit"), "0x%08x" % CHILD_EXIT,
                                     "the child did not run to its end")
                    if takes_it:
                        # CTRL_C_EVENT (0) once, relayed into the child's own
                        # process group.
                        self.assertEqual(wine.read_file(marker), b"ctrl=0\n")
                    self.assertEqual(wine.onefile_dirs(scratch.temp), [], "the tree stayed behind " + seen)

    def test_ctrl_c_in_a_cached_run_leaves_its_entry(self):
        # A run from the cache relays the event and waits as a fresh one
        # does, but its tree is the entry, which stays: at the start that
        # published it and at a start that reused it.
        probe = wine.read_file(wine.PROBE)
        region = fmt.options_block((CACHE_KEY, b"0123456789abcdef")) + wine.zstd_frame(
            fmt.build_entry_stream([("probe.exe", probe)]))
        for launcher, path in LAUNCHERS:
            scratch = self.scratch()
            cache = scratch.file("cache")
            entry = os.path.join(cache, "app.exe-0123456789abcdef")
            payload = fmt.write_payload(wine.read_file(path), region, raw=True)
            for start in ("first", "repeat"):
                with self.subTest(launcher=launcher, start=start):
                    run, report, marker = self.start(scratch, payload, "exe ctrlc=MARKER sleep=1000",
                                                     env={"ZALTEN_ONEFILE_CACHE_DIR": wine.wine_path(cache)})
                    console_events.wait_for_report(report, "ctrlc-waiting")
                    self.assertTrue(run.interrupt(), "the launcher was gone before the event")
                    result = run.wait()
                    self.assertEqual((result.exit_code, result.alive), (CHILD_EXIT, 0))
                    self.assertEqual(wine.read_file(marker), b"ctrl=0\n")
                    ran_from = os.path.dirname(wine.linux_path(wine.probe_report(report)["exe"]))
                    self.assertEqual(ran_from, entry)
                    self.assertEqual(sorted(os.listdir(entry)), [".onefile-manifest", "probe.exe"])
                    self.assertEqual(os.listdir(scratch.temp), [])

    def test_relay_that_cannot_be_made_is_reported_and_teardown_goes_on(self):
        # Without a terminal Wine still turns SIGINT into CTRL_C_EVENT, but
        # GenerateConsoleCtrlEvent fails: the launcher says so and still waits
        # for the child, then removes the tree.
        text = wine.system_error_text(ERROR_INVALID_ACCESS).replace(b"\n", b"\r\n")
        reported = RELAY_FAILED + b"\r\n" + text + b"\r\n"
        for launcher, payload in PAYLOADS.items():
            with self.subTest(launcher=launcher):
                scratch = self.scratch()
                exe = wine.write_file(scratch.file("app.exe"), payload, executable=True)
                report = scratch.file("report.txt")
                actions = "out=%s pid sleep=1500 exit=0x%X" % (wine.wine_path(report), CHILD_EXIT)
                done = {}
                thread = threading.Thread(target=lambda: done.update(
                    run=wine.run(exe, temp_dir=scratch.temp, env={"ONEFILE_PROBE": actions})))
                thread.start()
                self.assertIn("pid", console_events.wait_for_report(report, "pid"), "the child did not start")
                launcher_pids = console_events.image_processes(exe)
                self.assertEqual(len(launcher_pids), 1)
                os.kill(launcher_pids[0], signal.SIGINT)
                thread.join()

                run = done["run"]
                self.assertEqual((run.exit_code, run.stderr), (CHILD_EXIT, b""))
                self.assertEqual(run.alive, 0)
                self.assertIn(reported, run.stdout)
                self.assertEqual(run.stdout.replace(reported, b""), wine.read_file(report))
                self.assertEqual(wine.extraction_dirs(run, scratch.temp), [])

    def test_events_at_every_moment_of_the_run(self):
        # Each run gets one event (every third a second one soon after) at
        # one of four moments, found from what the run has done so far, plus
        # a random delay. The child ignores Ctrl-C, so once it exists the
        # launcher has to wait for it. Whatever the moment, the launcher must
        # end (with the child's code or the default handling's), leave no
        # process running and no directory behind. The last 24 runs unpack
        # a payload of frames, decoded ahead on threads meanwhile; of them
        # the last 24 have 400 small files as well, written on the writer
        # thread.
        rng = random.Random(2024)
        plans = []
        for i in range(88):
            moment, longest_delay = STRESS_MOMENTS[i % 4]
            kind = "many files" if i >= 64 else "frames" if i >= 40 else None
            plans.append((moment, LAUNCHERS[(i // 4) % 2][0], rng.uniform(0, longest_delay), i % 3 == 2, kind))
        with ThreadPoolExecutor(4) as pool:
            outcomes = list(pool.map(lambda plan: self.stress_run(*plan), plans))

        problems, wine_crashes = [], 0
        for (moment, launcher, delay, twice, kind), problem in zip(plans, outcomes):
            if problem == WINE_SIGNAL_CRASH:
                wine_crashes += 1
            elif problem is not None:
                problems.append("%s launcher%s, event %s (+%.0f ms%s): %s"
                                % (launcher, ", " + kind if kind else "", moment, delay * 1000,
                                   ", twice" if twice else "", problem))
        if problems:
            self.fail("%d of %d runs went wrong:\n  %s" % (len(problems), len(plans), "\n  ".join(problems)))
        self.assertLess(wine_crashes, 3, "too many runs lost to Wine's own signal handling")

    def stress_run(self, moment: str, launcher: str, delay: float, twice: bool, kind):
        """One run of the stress test; what was wrong with it, or None."""
        scratch = wine.ScratchDir(self.id())
        payload = {None: STRESS_PAYLOADS, "frames": FRAMED_STRESS_PAYLOADS,
                   "many files": MANY_FILES_STRESS_PAYLOADS}[kind][launcher]
        exe = wine.write_file(scratch.file("app.exe"), payload, executable=True)
        report = scratch.file("report.txt")
        actions = "out=%s pid sleep=300 exit=0x%X" % (wine.wine_path(report), CHILD_EXIT)
        run = console_events.ConsoleRun(exe, temp_dir=scratch.temp, env={"ONEFILE_PROBE": actions}, timeout=15)
        try:
            if moment == "as the launcher starts":
                run.linux_pid()
            elif moment == "while it unpacks":
                deadline = time.monotonic() + 20
                while not wine.onefile_dirs(scratch.temp) and time.monotonic() < deadline:
                    time.sleep(0.001)
            elif moment == "while the child runs":
                console_events.wait_for_report(report, "pid", poll=0.002)
            else:
                # The probe reports its exit code right before it ends.
                console_events.wait_for_report(report, "exit", poll=0.001)
            time.sleep(delay)
            if run.interrupt() and twice:
                time.sleep(0.05)
                run.interrupt()
            try:
                result = run.wait()
            except TimeoutError as error:
                # Hung after glibc's heap check printed its line, in either form.
                return WINE_SIGNAL_CRASH if GLIBC_HEAP_ABORT.search(str(error)) else "hung: %s" % error
            except wine.RunnerError as error:
                return str(error)
            left = {name: sorted(os.listdir(os.path.join(scratch.temp, name)))
                    for name in wine.onefile_dirs(scratch.temp)}
            if result.exit_code not in DEFAULT_HANDLING_EXITS | {CHILD_EXIT}:
                terminal = console_events.terminal_text(result.terminal)
                if GLIBC_HEAP_ABORT.search(terminal):
                    return WINE_SIGNAL_CRASH
                return "exit 0x%08X; terminal: %r" % (result.exit_code, terminal[-500:])
            if result.alive != 0:
                return "%s processes outlived the launcher (exit 0x%08X)" % (result.alive, result.exit_code)
            if left:
                return "left behind %s (exit 0x%08X)" % (left, result.exit_code)
            return None
        finally:
            run.cleanup()
            scratch.cleanup()


if __name__ == "__main__":
    unittest.main()
