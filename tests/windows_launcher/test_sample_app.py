"""The sample application packed by the real packer, as scripts/demo does: it
only works if its DLL and its data file in a subfolder were unpacked beside
it. Run with both launchers: the GUI one chosen with --gui, the console one
by default (the sample is a console program) in the Wine prefix's own
temporary directory, shared with other runs."""

import os
import re
import unittest

import wine

SAMPLE = os.path.join(wine.WINDOWS_BUILD_DIR, "sample", "app", "sample-app.exe")
MESSAGE = os.path.join(wine.SOURCE_DIR, "sample", "data", "message.txt")
ARGUMENTS = ["hello world", 'a "quoted" word', "\u00e9t\u00e9", ""]

EXPECTED = """\
sample-app: running from {directory}
sample-app: started by the launcher with process id {pid}
sample-app: greeting.dll says: Hello from greeting.dll
sample-app: data\\message.txt says: {message}
sample-app: 4 arguments after the program name
  [1] hello world
  [2] a "quoted" word
  [3] \u00e9t\u00e9
  [4] 
sample-app: all good, exiting with 4 (the number of arguments)
"""


class SampleAppTest(unittest.TestCase):

    def test_packed_sample_runs_and_cleans_up(self):
        message = wine.read_file(MESSAGE).decode("utf-8").rstrip("\r\n")
        for options, private_temp in ((("--gui",), True), ((), False)):
            with self.subTest(options=options):
                scratch = wine.ScratchDir(self.id())
                self.addCleanup(scratch.cleanup)
                packed = scratch.file("sample.exe")
                wine.pack(SAMPLE, packed, *options)
                temp = scratch.temp if private_temp else wine.prefix_temp_dir()
                line = wine.command_line(wine.wine_path(packed), *ARGUMENTS)
                run = wine.run(packed, line, temp_dir=scratch.temp if private_temp else None)

                output = run.stdout.decode("utf-8")
                directory = re.match(r"sample-app: running from (.*)\n", output)
                self.assertIsNotNone(directory, output)
                directory = directory.group(1)
                self.assertEqual(output, EXPECTED.format(directory=directory, pid=run.pid,
                                                         message=message))
                self.assertEqual((run.exit_code, run.stderr), (4, b""))

                # It ran from this run's extraction directory, now gone.
                local = wine.linux_path(directory)
                self.assertEqual(os.path.dirname(local), temp)
                self.assertRegex(os.path.basename(local), r"^onefile_%d_\d+$" % run.pid)
                self.assertFalse(os.path.exists(local))
                self.assertEqual(wine.extraction_dirs(run, temp), [])


if __name__ == "__main__":
    unittest.main()
