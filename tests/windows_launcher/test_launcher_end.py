"""The program and its launcher's end, under Wine: a launcher that is killed
(taskkill /f, TerminateProcess, kill -9 of its Wine process) takes its
program with it, through the job it starts the program in; what the
program starts on purpose outlives a normal end."""

import threading
import time
import unittest

import onefile_format as fmt
import wine
from console_events import LAUNCHER_KILLS, image_processes, kill_9, wait_for_report, wait_until


def setUpModule():
    global PAYLOAD
    PAYLOAD = fmt.write_payload(wine.read_file(wine.LAUNCHER_CONSOLE),
                                fmt.build_entry_stream([("probe.exe", wine.read_file(wine.PROBE))]))


class LauncherEnd(unittest.TestCase):

    def end_later(self, exe):
        self.addCleanup(kill_9, None, exe)

    def test_a_killed_launcher_takes_its_program_along(self):
        for label, kill in LAUNCHER_KILLS:
            with self.subTest(label):
                scratch = wine.scratch_for(self)
                report_path = scratch.file("report.txt")
                exe, _ = wine.start_outside_a_job(self, scratch, PAYLOAD,
                                                  "out=%s exe parent sleep=20000" % wine.wine_path(report_path))
                report = wait_for_report(report_path, "parent", timeout=60)
                self.assertIn("parent", report, "the program did not start")
                child_exe = wine.linux_path(report["exe"])
                self.end_later(child_exe)
                self.assertTrue(image_processes(child_exe))
                kill(int(report["parent"]), exe)
                wait_until(lambda: not image_processes(exe), "the launcher has ended")
                wait_until(lambda: not image_processes(child_exe), "the program has ended")
                self.assertNotIn("exit", wine.probe_report(report_path), "the program ended on its own")

    def test_a_launcher_killed_inside_a_job_of_its_own(self):
        # The runner starts the launcher in a job: the program's job nests
        # inside it. The runner reports how many of its job's processes
        # still run once the launcher has ended.
        scratch = wine.scratch_for(self)
        report_path = scratch.file("report.txt")
        exe = wine.write_file(scratch.file("app.exe"), PAYLOAD, executable=True)
        done = {}

        def kill_when_ready(pid):
            def killer():
                report = wait_for_report(report_path, "parent", timeout=60)
                done["report"] = report
                wine.taskkill(pid, exe)
            threading.Thread(target=killer, daemon=True).start()

        run = wine.run(exe, temp_dir=scratch.temp, before_resume=kill_when_ready,
                       env={"ONEFILE_PROBE": "out=%s exe parent sleep=20000" % wine.wine_path(report_path)})
        self.assertIn("parent", done.get("report", {}), "the program did not start")
        child_exe = wine.linux_path(done["report"]["exe"])
        wait_until(lambda: not image_processes(child_exe), "the program has ended")
        self.assertEqual(run.alive, 0)

    def test_what_the_program_starts_outlives_a_normal_end(self):
        scratch = wine.scratch_for(self)
        report_path = scratch.file("report.txt")
        exe, cmd = wine.start_outside_a_job(self, scratch, PAYLOAD,
                                            "out=%s exe detach=20000" % wine.wine_path(report_path))
        cmd.wait(timeout=60)
        report = wine.probe_report(report_path)
        self.assertIn("detached", report, report)
        child_exe = wine.linux_path(report["exe"])
        self.end_later(child_exe)
        # The program has ended, its launcher too; the one it started runs.
        self.assertIn("exit", report)
        wait_until(lambda: not image_processes(exe), "the launcher has ended")
        time.sleep(0.5)
        self.assertEqual(len(image_processes(child_exe)), 1, "what the program started was ended with it")


if __name__ == "__main__":
    unittest.main()
