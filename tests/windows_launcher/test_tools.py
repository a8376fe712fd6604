"""The runner and the probe themselves, run without a launcher: the other
tests rely on them to see exit codes, command lines and streams unchanged."""

import os
import unittest

import wine


class RunnerAndProbeTest(unittest.TestCase):

    def setUp(self):
        self.scratch = wine.ScratchDir(self.id())
        self.addCleanup(self.scratch.cleanup)

    def probe(self, line_after_name: str = "", **options):
        report = self.scratch.file("report.txt")
        if os.path.exists(report):
            os.remove(report)
        line = '"%s" %s' % (wine.wine_path(wine.PROBE), line_after_name)
        run = wine.run(wine.PROBE, line, env={"ONEFILE_PROBE": "out=%s cmdline" % wine.wine_path(report)},
                       **options)
        return run, wine.probe_report(report)

    def test_exit_code_keeps_all_32_bits(self):
        for code in (0, 7, 255, 256, 0xC0000005, 0xFFFFFFFF):
            with self.subTest(code="0x%08X" % code):
                run, _ = self.probe("exit=0x%X" % code)
                self.assertEqual(run.exit_code, code)

    def test_command_line_arrives_unchanged(self):
        name = '"%s"' % wine.wine_path(wine.PROBE)
        for tail in ('plain words', ' \t"a b"  c\\"d\\\\ e\\\\"', "\u00e9\U0001F600 \ud800 lone",
                     "x" * 30000):
            with self.subTest(tail=tail[:40]):
                _, report = self.probe(tail)
                self.assertEqual(wine.units_from_hex(report["cmdline"]), name + " " + tail)

    def test_streams_directory_environment_and_suspension(self):
        seen = []
        run, report = self.probe("say=out\u00e9 warn=err pid cwd parent", cwd=self.scratch.temp,
                                 windows_env={"ZALTEN_ONEFILE_PARENT": "512"},
                                 before_resume=seen.append)
        self.assertEqual(seen, [run.pid])
        self.assertEqual(report["pid"], str(run.pid))
        self.assertEqual(wine.linux_path(report["cwd"]), self.scratch.temp)
        self.assertEqual(report["parent"], "512")
        self.assertEqual(run.stderr, b"err\n")
        self.assertTrue(run.stdout.startswith(b"cmdline="))
        self.assertIn("out\u00e9\n".encode(), run.stdout)


if __name__ == "__main__":
    unittest.main()
