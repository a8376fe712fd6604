"""The independent reader in tests/lib must refuse what the packer must never
write; otherwise the round-trip tests would prove nothing."""

import unittest

import onefile_format as fmt

IMAGE = fmt.minimal_pe_image()
ENTRIES = [("app.exe", b"MZ"), ("lib\\a.dll", b"a" * 1000)]
STREAM = fmt.build_entry_stream(ENTRIES)
FRAME = fmt.zstd_frame(STREAM)


def aligned_filler(region):
    return b"\0" * (-(len(IMAGE) + 3 + len(region) + 8) % 8)


BAD = [
    ("wrong magic", fmt.write_payload(IMAGE, STREAM, magic=b"ZUX"), "no magic"),
    ("trailer past the end", fmt.write_payload(IMAGE, STREAM, trailer=1 << 20), "points outside"),
    ("trailer of 2^31", fmt.write_payload(IMAGE, STREAM, trailer=1 << 31), "points outside"),
    ("misaligned", fmt.write_payload(IMAGE, FRAME, raw=True, filler=aligned_filler(FRAME) + b"\0"),
     "multiple of 8"),
    ("8 bytes of filler", fmt.write_payload(IMAGE, FRAME, raw=True, filler=aligned_filler(FRAME) + b"\0" * 8),
     "filler"),
    ("non-zero filler", fmt.write_payload(IMAGE, FRAME + b"\x01", raw=True), "filler"),
    ("a second frame after the end marker", fmt.write_payload(IMAGE, FRAME + fmt.zstd_frame(b"\0\0"), raw=True),
     "after the end marker"),
    ("truncated frame", fmt.write_payload(IMAGE, FRAME[:-3], raw=True, filler=b""), "runs past"),
    ("not a frame", fmt.write_payload(IMAGE, b"\0" * 16, raw=True), "no zstd frame"),
    ("no end marker", fmt.write_payload(IMAGE, fmt.build_entry_stream(ENTRIES, end_marker=False)),
     "ends inside a name"),
    ("bytes after the end marker", fmt.write_payload(IMAGE, STREAM + b"x"), "after the end marker"),
    ("not a PE image", fmt.write_payload(b"\0" * 512, STREAM), "not a PE image"),
]


class FormatReader(unittest.TestCase):
    def test_reads_what_it_writes(self):
        payload = fmt.read_payload(fmt.write_payload(IMAGE, STREAM, checksum=True))
        self.assertEqual((payload.start, payload.entries), (len(IMAGE), ENTRIES))
        self.assertEqual((payload.frame.descriptor, payload.frame.window_byte, payload.frame.checksum),
                         (0x04, 0x88, True))

    def test_finds_the_trailer_before_a_certificate_table(self):
        unsigned = fmt.write_payload(IMAGE, STREAM)
        table = b"\x55" * 24
        signed = fmt.set_security_directory(unsigned, len(unsigned), len(table)) + table
        payload = fmt.read_payload(signed)
        self.assertEqual((payload.certificate_table, payload.trailer_offset), (len(unsigned), len(unsigned) - 8))
        self.assertEqual(payload.entries, ENTRIES)
        # With four data directories the table is not looked for.
        with self.assertRaises(fmt.FormatError):
            fmt.read_payload(fmt.set_security_directory(signed, len(unsigned), len(table), 4))

    def test_refuses_malformed_files(self):
        for case, data, words in BAD:
            with self.subTest(case):
                with self.assertRaisesRegex(fmt.FormatError, words):
                    fmt.read_payload(data)


if __name__ == "__main__":
    unittest.main()
