"""The options block as the packer writes it, with --format-record: a zstd
skippable frame right after the magic, holding the format record, that plain
`zstd -d` of the stream region skips, so that the region still decodes to
exactly the entry stream; the entry frame's tail stays inside one of the
launcher's read portions counted from the region's start and from the
frame's; any launcher takes the record (it is ancillary, even one that
declares no options level); and a Linux packed file with it runs."""

import hashlib
import os
import subprocess

import onefile_format
from packer_testing import HOST_BUILD_DIR, PROGRAM_IMAGE, PackerTestCase, make_tree, run_packer

LINUX_LAUNCHER = HOST_BUILD_DIR / "onefile-launcher"
LINUX_PROBE = HOST_BUILD_DIR / "tests" / "linux" / "onefile-linux-probe"
FORMAT_RECORD = 0x8001


def incompressible(size):
    out = bytearray()
    while len(out) < size:
        out += hashlib.sha256(len(out).to_bytes(8, "little")).digest()
    return bytes(out[:size])


def packer_name_and_version():
    """b"onefile-pack X" of "onefile-pack X (zstd Y)"."""
    result = run_packer("--version")
    return result.stdout.split(" (")[0].encode()


class FormatRecord(PackerTestCase):
    def test_block_is_skipped_by_plain_zstd(self):
        files = {"app.exe": PROGRAM_IMAGE, "data/a.txt": b"a" * 5000, "b.bin": incompressible(200000)}
        make_tree(self.tmp / "app", files)
        with_block, without = self.tmp / "with.exe", self.tmp / "without.exe"
        self.pack(self.tmp / "app" / "app.exe", with_block, "-q", "--format-record")
        self.pack(self.tmp / "app" / "app.exe", without, "-q")

        record = packer_name_and_version()
        data = with_block.read_bytes()
        payload = onefile_format.read_payload(data)
        plain = onefile_format.read_payload(without)
        self.assertEqual(payload.options, [(FORMAT_RECORD, record)])
        region = payload.start + len(onefile_format.MAGIC)
        self.assertEqual(payload.frame_start, region + 8 + 4 + 4 + len(record))
        self.assertEqual(data[region:region + 4], bytes.fromhex("5E2A4D18"))
        decoded = subprocess.run(["zstd", "-d", "-q", "-c"], input=data[region:payload.frame_end],
                                 stdout=subprocess.PIPE, check=True).stdout
        expected = onefile_format.build_entry_stream(
            [("app.exe", files["app.exe"]), ("b.bin", files["b.bin"]), ("data\\a.txt", files["data/a.txt"])])
        self.assertEqual(decoded, expected)
        self.assertEqual(plain.stream, expected)
        # Without the option there is no block at all.
        self.assertEqual((plain.options, plain.frame_start), ([], plain.start + len(onefile_format.MAGIC)))

    def test_frame_tail_inside_one_read_portion_from_either_origin(self):
        # Incompressible data makes raw blocks, so each byte more moves the
        # frame's tail by one. The sizes put the tail across the boundary of
        # a read portion counted from the region's start and then from the
        # frame's, 20 bytes apart (the block's size).
        make_tree(self.tmp / "app", {"app.exe": PROGRAM_IMAGE})
        measured = self.tmp / "measured.exe"
        self.write_data(0)
        self.pack(self.tmp / "app" / "app.exe", measured, "-q", "--level", "1", "--format-record")
        first = onefile_format.read_payload(measured)
        end_from_frame = first.frame_end - first.frame_start
        to_boundary = 2 * onefile_format.READ_PORTION - end_from_frame
        moved = 0
        for extra in range(to_boundary - 40, to_boundary + 8):
            with self.subTest(extra=extra):
                self.write_data(extra)
                output = self.tmp / "out.exe"
                self.pack(self.tmp / "app" / "app.exe", output, "-q", "--level", "1", "--format-record")
                payload = onefile_format.read_payload(output)  # checks both origins
                unmoved = end_from_frame + extra
                moved += payload.frame_end - payload.frame_start != unmoved
        # Some sizes needed empty blocks, for either origin.
        self.assertGreater(moved, 0)

    def write_data(self, extra):
        (self.tmp / "app" / "data.bin").write_bytes(incompressible(onefile_format.READ_PORTION + extra))

    def test_linux_packed_file_with_the_block_runs(self):
        for path in (LINUX_LAUNCHER, LINUX_PROBE):
            if not path.is_file():
                self.fail("%s is missing: build the host tree first (scripts/build)" % path)
        make_tree(self.tmp / "app", {"probe": LINUX_PROBE.read_bytes(), "share/data.txt": b"data"})
        output = self.tmp / "packed"
        self.pack(self.tmp / "app" / "probe", output, "-q", "--format-record", launcher=LINUX_LAUNCHER)
        self.assertEqual(onefile_format.read_payload(output).options[0][0], FORMAT_RECORD)
        env = dict(os.environ, TMPDIR=str(self.tmp), ONEFILE_PROBE_EXIT="7",
                   ONEFILE_PROBE_REPORT=str(self.tmp / "report"))
        run = subprocess.run([str(output)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual((run.returncode, run.stderr), (7, b""))
        self.assertEqual([name for name in os.listdir(self.tmp) if name.startswith("onefile_")], [])
