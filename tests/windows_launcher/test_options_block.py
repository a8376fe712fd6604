"""A payload that begins with an options block: the launcher reads the block
before any entry, skips the records it may skip, and refuses the file when a
record it must understand is unknown or the block breaks its rules. The
block is a skippable frame, so plain zstd -d of the stream region still
yields the entry stream."""

import re
import subprocess
import unittest

import onefile_format as fmt
import wine
from launcher_outcomes import LEFT_EMPTY, PROBE_RUNS, Outcome, check_failed, check_outcome, launch

FORMAT_RECORD = (0x8001, b"onefile-pack 0.1.0")


def setUpModule():
    global LAUNCHER, STREAM
    LAUNCHER = wine.read_file(wine.LAUNCHER)
    STREAM = fmt.build_entry_stream([("probe.exe", wine.read_file(wine.PROBE))])


class OptionsBlockTest(unittest.TestCase):

    def run_case(self, block: bytes, outcome: Outcome):
        region = block + wine.zstd_frame(STREAM)
        scratch = wine.ScratchDir(self.id())
        self.addCleanup(scratch.cleanup)
        run, report = launch(scratch, fmt.write_payload(LAUNCHER, region, raw=True))
        check_outcome(self, run, outcome, scratch, report)

    def test_outcomes(self):
        def unknown_kind(kind):
            return Outcome(3, b"", re.compile(rb"\AError, the payload needs a newer launcher: it holds option 0x%04x, "
                                              rb"which this one does not read\.\r\n\Z" % kind), LEFT_EMPTY)
        unknown = unknown_kind(0x0001)
        # A well-formed links record, as the packer writes it for a Linux tree:
        # the Windows launcher makes no links and refuses the kind.
        links = (fmt.OPTION_LINKS, fmt.links_value([("lib/current", "probe.exe")]))
        cases = [
            ("format record", fmt.options_block(FORMAT_RECORD), PROBE_RUNS),
            ("no records", fmt.options_block(), PROBE_RUNS),
            ("unknown ancillary record", fmt.options_block((0xFFFF, b"later"), FORMAT_RECORD), PROBE_RUNS),
            ("unknown critical record", fmt.options_block(FORMAT_RECORD, (0x0001, b"x")), unknown),
            ("links record", fmt.options_block(FORMAT_RECORD, links), unknown_kind(fmt.OPTION_LINKS)),
            ("bad signature", fmt.options_block(FORMAT_RECORD, signature=b"ZOPX"),
             check_failed("memcmp(options_content, OPTIONS_SIGNATURE, OPTIONS_SIGNATURE_SIZE) == 0")),
            ("empty format record", fmt.options_block((0x8001, b"")),
             check_failed("length >= 1 && length <= FORMAT_RECORD_LIMIT")),
        ]
        for name, block, outcome in cases:
            with self.subTest(case=name):
                self.run_case(block, outcome)

    def test_plain_zstd_decodes_the_entry_stream(self):
        region = fmt.options_block((0xFFFF, b"later"), FORMAT_RECORD) + wine.zstd_frame(STREAM)
        decoded = subprocess.run(["zstd", "-d", "-q", "-c"], input=region, stdout=subprocess.PIPE, check=True).stdout
        self.assertEqual(decoded, STREAM)


if __name__ == "__main__":
    unittest.main()
