"""The launcher cannot open its own file: a reported error, status 1, and the
extraction directory, already made, stays behind empty.

The file is taken away between the creation of the launcher's process and its
first instruction (the runner holds it suspended), which is when a user can
rename or replace a running program's file. Holding the file open for writing
cannot arrange it: a file open for writing cannot be started, and a started
one cannot be opened for writing (Wine keeps both rules of Windows)."""

import os
import unittest

import onefile_format as fmt
import wine
from launcher_outcomes import LEFT_EMPTY, check_outcome, launch, system_error

ERROR_FILE_NOT_FOUND = 2
ERROR_ACCESS_DENIED = 5
MESSAGE = "Error, failed to access unpacked executable."


class OwnFileTest(unittest.TestCase):

    def test_own_file_taken_away(self):
        payload = fmt.write_payload(wine.read_file(wine.LAUNCHER),
                                    fmt.build_entry_stream([("probe.exe", wine.read_file(wine.PROBE))]))

        def renamed(exe):
            os.rename(exe, exe + ".moved")

        def replaced_by_directory(exe):
            renamed(exe)
            os.mkdir(exe)

        for take_away, error in ((renamed, ERROR_FILE_NOT_FOUND),
                                 (replaced_by_directory, ERROR_ACCESS_DENIED)):
            with self.subTest(take_away.__name__):
                scratch = wine.ScratchDir(self.id())
                self.addCleanup(scratch.cleanup)
                exe = scratch.file("app.exe")
                run, report = launch(scratch, payload, before_resume=lambda pid: take_away(exe))
                check_outcome(self, run, system_error(MESSAGE, error, LEFT_EMPTY), scratch, report)


if __name__ == "__main__":
    unittest.main()
