"""Trees that killed launchers left, under Wine: a later start removes them
once no process runs from them, and leaves alone what is not such a tree.

Wine 8 renames a folder whatever is open or running inside it (measured:
an open file, a running exe, a process's current directory), so the rename
aside that proves a tree unused on Windows proves nothing here; the
launcher's other proof, that no running process has its image inside, is
what keeps the tree of a killed launcher's child."""

import os
import subprocess
import threading
import time
import unittest

import onefile_format as fmt
import wine
from console_events import LAUNCHER_KILLS, image_processes, wait_for_report, wait_until
from launcher_outcomes import PROBE_EXIT, PROBE_RUNS, check_outcome, launch

UNIX_EPOCH = 116444736000000000


def setUpModule():
    global PAYLOAD
    PAYLOAD = fmt.write_payload(wine.read_file(wine.LAUNCHER_CONSOLE),
                                fmt.build_entry_stream([("probe.exe", wine.read_file(wine.PROBE))]))


def filetime_now():
    return time.time_ns() // 100 + UNIX_EPOCH


class SweepTest(unittest.TestCase):

    def quiet_start(self, scratch):
        """A start of the packed probe in scratch.temp that ends as a plain
        run does: the sweep reports nothing (the probe's report alone)."""
        exe = wine.write_file(scratch.file("again.exe"), PAYLOAD, executable=True)
        run = wine.run(exe, temp_dir=scratch.temp)
        self.assertEqual((run.exit_code, run.stdout, run.stderr), (0, b"exit=0x00000000\n", b""))
        self.assertEqual(wine.extraction_dirs(run, scratch.temp), [])
        return run

    def test_killed_launchers_tree_goes_after_its_child(self):
        for label, kill in LAUNCHER_KILLS:
            with self.subTest(label):
                scratch = wine.scratch_for(self)
                report_path = scratch.file("report.txt")
                # The program ends with its killed launcher; what it started
                # out of the launcher's job runs on from the tree.
                exe, _ = wine.start_outside_a_job(self, scratch, PAYLOAD, "out=%s exe parent breakaway=6000 sleep=6000"
                                                  % wine.wine_path(report_path))
                # "detached" is the last line: the report may be read
                # between them.
                report = wait_for_report(report_path, "detached", timeout=60)
                self.assertIn("detached", report, "the child did not start")
                child_exe = wine.linux_path(report["exe"])
                tree = os.path.dirname(child_exe)
                kill(int(report["parent"]), exe)
                wait_until(lambda: not image_processes(exe), "the launcher has ended")
                self.assertNotIn("exit", wine.probe_report(report_path), "the child ended too early")

                self.quiet_start(scratch)
                self.assertEqual(wine.onefile_dirs(scratch.temp), [os.path.basename(tree)])
                self.assertIn("probe.exe", os.listdir(tree))

                wait_until(lambda: not image_processes(child_exe), "what the child started has ended")
                self.quiet_start(scratch)
                self.assertEqual(wine.onefile_dirs(scratch.temp), [])

    def test_what_a_start_leaves(self):
        scratch = wine.scratch_for(self)
        outside = scratch.file("outside")
        wine.write_file(os.path.join(outside, "kept.txt"), b"kept")
        # A process id no Wine process has now: Wine counts them up in 4s.
        dead = 0x7FFFFFF0
        kept = {"onefile_%d_%d.old" % (dead, filetime_now()), "onefile_%d_%d_" % (dead, filetime_now()),
                "onefile_x%d_%d" % (dead, filetime_now())}
        for name in kept:
            wine.write_file(os.path.join(scratch.temp, name, "sub", "file.txt"), b"data")
        link = "onefile_%d_%d" % (dead, filetime_now() + 1)
        os.symlink(outside, os.path.join(scratch.temp, link))
        kept.add(link)
        if os.geteuid() == 0:
            from linux_launcher import PLAIN_USERS, plain_user
            others = "onefile_%d_%d" % (dead, filetime_now() + 2)
            os.mkdir(os.path.join(scratch.temp, others))
            os.chown(os.path.join(scratch.temp, others), plain_user(PLAIN_USERS[0])[0], -1)
            kept.add(others)
        # One tree to sweep per start: how many one start gets through
        # depends on the time limit, which a loaded Wine can reach.
        for swept in ("onefile_%d_%d" % (dead, filetime_now()), "onefile_%d_%d_0123456789abcdef" % (dead, filetime_now())):
            with self.subTest(swept):
                wine.write_file(os.path.join(scratch.temp, swept, "sub", "file.txt"), b"data")
                self.quiet_start(scratch)
                self.assertEqual(set(wine.onefile_dirs(scratch.temp)), kept)
        self.assertEqual(wine.tree(outside), {"kept.txt": b"kept"})

    def test_a_process_id_taken_over_by_a_later_process(self):
        # A live process (a Windows one: Wine gives them ids of its own)
        # whose id names two trees: one made an hour before it started,
        # which a killed launcher left before the id was given again, and
        # one made after its start, which that process could have made.
        scratch = wine.scratch_for(self)
        report_path, release = scratch.file("report.txt"), scratch.file("release")
        process = subprocess.Popen([wine.WINE, wine.PROBE], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, env=wine.wine_environment(
                                       {"ONEFILE_PROBE": "out=%s pid wait=%s" % (wine.wine_path(report_path),
                                                                                wine.wine_path(release))}))
        self.addCleanup(process.wait)
        self.addCleanup(lambda: wine.write_file(release, b""))
        report = wait_for_report(report_path, "waiting", timeout=60)
        self.assertIn("waiting", report, "the probe did not start")
        pid = int(report["pid"])
        reused = "onefile_%d_%d" % (pid, filetime_now() - 3600 * 10 ** 7)
        live = "onefile_%d_%d" % (pid, filetime_now())
        for name in (reused, live):
            wine.write_file(os.path.join(scratch.temp, name, "sub", "file.txt"), b"data")
        self.quiet_start(scratch)
        self.assertEqual(wine.onefile_dirs(scratch.temp), [live])
        self.assertIsNone(process.poll(), "the probe ended before the sweep")

    def test_a_tree_too_large_for_one_start(self):
        # 40,000 files take seconds to remove under Wine (100 to 200 us
        # each): a start stops inside the tree at its time limit and leaves
        # the rest under the name it put the tree aside under, its own with
        # a number, which later starts go on removing once it has ended.
        scratch = wine.scratch_for(self)
        name = "onefile_%d_%d" % (0x7FFFFFF0, filetime_now())
        for folder in range(200):
            path = os.path.join(scratch.temp, name, "d%03d" % folder)
            os.makedirs(path)
            for number in range(200):
                open(os.path.join(path, "f%03d" % number), "wb").close()

        def files_left(tree):
            return sum(len(files) for _, _, files in os.walk(os.path.join(scratch.temp, tree)))

        run = self.quiet_start(scratch)
        left = wine.onefile_dirs(scratch.temp)
        self.assertEqual(len(left), 1, left)
        self.assertRegex(left[0], r"^onefile_%d_\d+_[0-9a-f]{16}$" % run.pid)
        self.assertTrue(0 < files_left(left[0]) < 40000)
        for _ in range(60):
            self.quiet_start(scratch)
            if not wine.onefile_dirs(scratch.temp):
                break
        self.assertEqual(wine.onefile_dirs(scratch.temp), [])

    def test_a_running_launchers_tree(self):
        scratch = wine.scratch_for(self)
        done = {}
        payload = fmt.write_payload(wine.read_file(wine.LAUNCHER),
                                    fmt.build_entry_stream([("probe.exe", wine.read_file(wine.PROBE))]))
        thread = threading.Thread(target=lambda: done.update(result=launch(scratch, payload, probe_actions="sleep=3000")))
        thread.start()
        report = wait_for_report(scratch.file("app.exe.probe.txt"), "exe", timeout=60)
        self.assertIn("exe", report, "the child did not start")
        self.quiet_start(scratch)
        self.assertEqual(wine.onefile_dirs(scratch.temp), [os.path.basename(os.path.dirname(wine.linux_path(report["exe"])))])
        thread.join()
        run, report_path = done["result"]
        check_outcome(self, run, PROBE_RUNS, scratch, report_path)


if __name__ == "__main__":
    unittest.main()
