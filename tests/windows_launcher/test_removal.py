"""Removal of the extraction tree at the end of a run, where a careless
removal loses data or leaves the tree behind: links planted in the tree
while the child runs, paths longer than MAX_PATH, and the child's program
still in use by another process after the child has ended.

Wine 8's own tree deletion (SHFileOperationW) fails the first two: it empties
the targets of directory links and, given a path over MAX_PATH, the current
directory."""

import os
import threading
import time
import unittest

import onefile_format as fmt
import wine
from console_events import wait_for_report
from launcher_outcomes import PROBE_EXIT, PROBE_RUNS, check_outcome, launch


def setUpModule():
    global LAUNCHER, PROBE
    LAUNCHER = wine.read_file(wine.LAUNCHER)
    PROBE = wine.read_file(wine.PROBE)


def entries_below(path: str):
    """Relative paths of everything below path, links not followed."""
    for root, directories, files in os.walk(path):
        for name in directories + files:
            yield os.path.relpath(os.path.join(root, name), path)


class RemovalTest(unittest.TestCase):

    def scratch(self) -> wine.ScratchDir:
        return wine.scratch_for(self)

    def start(self, scratch: wine.ScratchDir, payload: bytes, actions: str):
        """Starts the packed payload on a thread of its own; returns a
        function that waits for its end and gives its run and report path,
        and the report path at once."""
        done = {}

        def run():
            try:
                done["run"] = launch(scratch, payload, probe_actions=actions)
            except BaseException as error:  # re-raised on the test's thread
                done["error"] = error
            done["when"] = time.monotonic()

        thread = threading.Thread(target=run)
        thread.start()

        def finish():
            thread.join()
            if "error" in done:
                raise done["error"]
            return done["run"] + (done["when"],)

        return finish, scratch.file("app.exe.probe.txt")

    def test_links_planted_in_the_tree_while_the_child_runs(self):
        # Links made from the Linux side, as the program itself or another
        # user could leave them. Wine 8 shows a directory link as a reparse
        # point (0x410) and a file link as a plain file, and every call that
        # deletes or renames one acts on its target instead (also with
        # FILE_FLAG_OPEN_REPARSE_POINT): such a link cannot be removed here,
        # so it may stay, alone, with the folders above it.
        cases = [
            ("directory link at the top", "link", "outside"),
            ("directory link in a subfolder", "data/link", "outside"),
            ("directory link to an empty folder", "data/link", "outside/empty"),
            ("link to a file outside", "data/keep.txt", "outside/keep.txt"),
        ]
        payload = fmt.write_payload(LAUNCHER, fmt.build_entry_stream(
            [("probe.exe", PROBE), ("data\\own.txt", b"removed with the tree")]))
        for label, link, target in cases:
            with self.subTest(label):
                scratch = self.scratch()
                outside = {"keep.txt": b"must survive", "sub/deeper.txt": b"this too"}
                for name, data in outside.items():
                    wine.write_file(scratch.file("outside", name), data)
                os.mkdir(scratch.file("outside", "empty"))
                finish, report_path = self.start(scratch, payload, "sleep=1000")
                report = wait_for_report(report_path, "exe")
                self.assertIn("exe", report, "the child did not start")
                tree = os.path.dirname(wine.linux_path(report["exe"]))
                os.symlink(scratch.file(target), os.path.join(tree, link))
                self.assertNotIn("exit", wine.probe_report(report_path),
                                 "the link came too late: the child had ended")

                run, report_path, _ = finish()
                self.assertEqual(wine.tree(scratch.file("outside")), outside,
                                 "the removal deleted files through the link")
                self.assertTrue(os.path.isdir(scratch.file("outside", "empty")),
                                "the removal deleted the empty folder the link points to")
                self.assertEqual((run.exit_code, run.stderr), (PROBE_EXIT, b""))
                self.assertEqual(run.stdout, wine.read_file(report_path))
                ancestors = {"/".join(link.split("/")[:i]) for i in range(1, link.count("/") + 2)}
                for left in wine.extraction_dirs(run, scratch.temp):
                    self.assertLessEqual(set(entries_below(left)), ancestors,
                                         "more than the link stayed behind")

    def test_paths_longer_than_max_path(self):
        # Five levels of 200 units under a name of about 60: over 1,000
        # units, near the entry name's limit of 1,023.
        deep = "\\".join(letter * 200 for letter in "abcd") + "\\" + "e" * 150 + ".txt"
        beside = "\\".join(letter * 200 for letter in "abcd") + "\\" + "f" * 180
        self.assertLessEqual(len(deep), 1023)
        payload = fmt.write_payload(LAUNCHER, fmt.build_entry_stream(
            [("probe.exe", PROBE), (deep, b"deep down"), (beside, b""), ("a" * 200 + "\\top.txt", b"top")]))
        scratch = self.scratch()
        cwd = scratch.file("cwd")
        canaries = {"canary.txt": b"the user's file", "folder/inner.txt": b"and another"}
        for name, data in canaries.items():
            wine.write_file(os.path.join(cwd, name), data)

        run, report_path = launch(scratch, payload, probe_actions="read=" + deep, cwd=cwd)
        # The probe read the deep file back: the tree was really there.
        self.assertEqual(wine.probe_report(report_path).get("read:" + deep), b"deep down".hex())
        self.assertEqual(wine.tree(cwd), canaries, "the removal reached the current directory")
        check_outcome(self, run, PROBE_RUNS, scratch, report_path)

    def test_program_still_in_use_after_the_child_ended(self):
        # The unpacked program is run a second time, from the tree, by
        # another process that outlives the child: its file cannot go while
        # that runs. Removal retries for a few seconds, then gives up
        # silently. The holder starts while the child still runs, so the
        # child ends less than child_ms after it, and the holder at least
        # holder_ms after it.
        # The child sleeps long enough for the holder's start; on a machine
        # so loaded that the holder came only after the child had ended,
        # the case is run once more with a longer sleep. "For a moment"
        # outlives the child by under a second, "for longer" by more than
        # the launcher's 3 s of retries.
        payload = fmt.write_payload(LAUNCHER, fmt.build_entry_stream([("probe.exe", PROBE)]))
        for label, holder_extra_ms, removed in (("for a moment", 800, True), ("for longer", 5000, False)):
            with self.subTest(label):
                for child_ms in (2500, 8000):
                    holder_ms = child_ms + holder_extra_ms
                    scratch = self.scratch()
                    finish, report_path = self.start(scratch, payload, "sleep=%d" % child_ms)
                    report = wait_for_report(report_path, "exe")
                    self.assertIn("exe", report, "the child did not start")
                    program = wine.linux_path(report["exe"])

                    holder_report = scratch.file("holder.txt")
                    holder_actions = "out=%s pid sleep=%d" % (wine.wine_path(holder_report), holder_ms)
                    holder = {}

                    def hold():
                        try:
                            holder["run"] = wine.run(program, env={"ONEFILE_PROBE": holder_actions})
                        except wine.RunnerError as error:  # the tree was gone already
                            holder["error"] = error

                    holder_thread = threading.Thread(target=hold)
                    holder_thread.start()
                    started = "pid" in wait_for_report(holder_report, "pid", poll=0.002)
                    holder_started = time.monotonic()
                    in_time = started and "exit" not in wine.probe_report(report_path)

                    run, report_path, launcher_ended = finish()
                    holder_thread.join()
                    if in_time:
                        break
                self.assertTrue(in_time, "the holder %s, also after a child's sleep of %d ms: %r"
                                % ("came too late" if started else "did not start", child_ms, holder))
                self.assertEqual(holder["run"].exit_code, 0)
                after_start = launcher_ended - holder_started
                if removed:
                    self.assertGreater(after_start, holder_ms / 1000, "the launcher did not wait for the file")
                    check_outcome(self, run, PROBE_RUNS, scratch, report_path)
                else:
                    # Given up while the holder still ran: the tree stays,
                    # nothing is reported, the child's code passes through.
                    self.assertLess(after_start, holder_ms / 1000, "the launcher waited for the holder")
                    self.assertEqual((run.exit_code, run.stderr), (PROBE_EXIT, b""))
                    self.assertEqual(run.stdout, wine.read_file(report_path))
                    self.assertEqual([os.listdir(d) for d in wine.extraction_dirs(run, scratch.temp)],
                                     [["probe.exe"]])


if __name__ == "__main__":
    unittest.main()
