"""A file that onefile-pack packed with an options block (--format-record)
runs on the Windows launchers like one without: the launcher reads the
block before any entry and skips the ancillary record."""

import os
import unittest

import onefile_format as fmt
import wine
from launcher_outcomes import PROBE_RUNS, check_outcome, launch


class PackedFormatRecord(unittest.TestCase):
    def test_packed_with_the_block_runs(self):
        for launcher in ("--gui", "--console"):
            with self.subTest(launcher=launcher):
                scratch = wine.ScratchDir(self.id())
                self.addCleanup(scratch.cleanup)
                source = scratch.file("app")
                os.makedirs(os.path.join(source, "data"))
                wine.write_file(os.path.join(source, "probe.exe"), wine.read_file(wine.PROBE))
                wine.write_file(os.path.join(source, "data", "a.txt"), b"a")
                packed = scratch.file("packed.exe")
                wine.pack(os.path.join(source, "probe.exe"), packed, launcher, "--format-record")
                data = wine.read_file(packed)
                # The format record, and the record that says the files
                # carry their times.
                self.assertEqual([kind for kind, _ in fmt.read_payload(data).options],
                                 [0x8001, fmt.OPTION_ENTRY_ATTRIBUTES])
                run, report = launch(scratch, data)
                check_outcome(self, run, PROBE_RUNS, scratch, report)


if __name__ == "__main__":
    unittest.main()
