"""Packs real folders and reads the result back with the independent reader:
layout, frame header, filler, alignment, entry names, order and data."""

import os
import random
import unittest

import pefile

import onefile_format
from packer_testing import PROGRAM_IMAGE, PackerTestCase, make_tree, utf16_order


def sample_files():
    rng = random.Random(7)
    return {
        "app.exe": PROGRAM_IMAGE + rng.randbytes(5000),
        # Sorts before the program by name: the program must still come first.
        "AAA first.txt": b"sorted before app.exe",
        "lib/deep/er/x.dll": b"\x00" * 70000 + b"end",
        "lib/deep/y.dll": b"y",
        "lib/Z.dll": b"upper case sorts before lower case",
        "empty.dat": b"",
        "big/random.bin": rng.randbytes(300 * 1024),
        "big/text.txt": b"line of text\n" * 20000,
        "données/ünïcödé.txt": "ü".encode(),
        "日本語/ファイル.dat": "日本".encode(),
        # U+FF21 sorts after a surrogate pair by UTF-16 unit (0xFF21 > 0xD83D)
        # but before it by code point: the order shows which rule is used.
        "\uff21.txt": b"fullwidth A",
        "emoji \U0001F600.txt": b"astral",
        "sub dir/with space.txt": b"spaces",
        ".hidden": b"dot file",
    }


class RoundTrip(PackerTestCase):
    def make_app(self, root, files=None):
        files = sample_files() if files is None else files
        make_tree(root, files)
        return root / "app.exe", files

    def expected_entries(self, files, links=None):
        """The program first, then the rest by UTF-16 unit; links is
        {link name: name of its target}."""
        contents = dict(files)
        contents.update({link: files[target] for link, target in (links or {}).items()})
        rest = sorted((name for name in contents if name != "app.exe"),
                      key=lambda name: utf16_order(name.replace("/", "\\")))
        return [("app.exe", contents["app.exe"])] + [(name.replace("/", "\\"), contents[name]) for name in rest]

    def test_every_field_of_a_real_folder(self):
        program, files = self.make_app(self.tmp / "app")
        # Followed: a link to a file is packed under the link's name.
        os.symlink("lib/deep/y.dll", self.tmp / "app" / "link.dll")
        # Directories are not stored: empty ones, whatever their name, are
        # not refused.
        (self.tmp / "app" / "aux").mkdir()
        (self.tmp / "app" / "nested" / "empty").mkdir(parents=True)
        output = self.tmp / "out.exe"
        self.pack(program, output)

        payload = onefile_format.read_payload(output)
        data = output.read_bytes()
        # The launcher's sections, and a resource section of the packer's.
        self.assertEqual(onefile_format.sections_without_resources(data[:payload.start]),
                         onefile_format.sections_without_resources(self.launcher_image))
        self.assertEqual(payload.start, len(self.launcher_image) + 0x200)
        # The checksum covers the whole file, the payload's odd-sized
        # pieces included, as an independent reader computes it.
        image = pefile.PE(data=data)
        self.assertEqual(image.OPTIONAL_HEADER.CheckSum, image.generate_checksum())
        self.assertEqual(payload.trailer, payload.start)
        self.assertEqual(payload.certificate_table, 0)
        self.assertEqual(payload.trailer_offset, len(data) - 8)
        # One frame, its window its content, which its header states.
        frame = payload.frame
        self.assertEqual(len(payload.frames), 1)
        self.assertEqual((frame.single_segment, frame.checksum, frame.window_byte, frame.content_size,
                          frame.dictionary_id), (True, True, None, len(payload.stream), None))
        self.assertEqual(payload.filler, b"\0" * len(payload.filler))
        self.assertEqual(len(data) % 8, 0)
        self.assertEqual(payload.entries, self.expected_entries(files, {"link.dll": "lib/deep/y.dll"}))
        self.assertEqual(output.stat().st_mode & 0o111, 0o111 & ~current_umask())

    def test_same_input_gives_the_same_bytes(self):
        program, files = self.make_app(self.tmp / "one")
        # The same files created in another order, elsewhere: directory
        # order on disk and times differ, the output may not.
        other = self.tmp / "two"
        make_tree(other, dict(reversed(list(files.items()))))
        self.pack(program, self.tmp / "1.exe")
        self.pack(program, self.tmp / "2.exe")
        self.pack(other / "app.exe", self.tmp / "3.exe")
        first = (self.tmp / "1.exe").read_bytes()
        self.assertEqual(first, (self.tmp / "2.exe").read_bytes())
        self.assertEqual(first, (self.tmp / "3.exe").read_bytes())

    def test_checksum_by_default_and_left_out_on_request(self):
        program, files = self.make_app(self.tmp / "app")
        output = self.tmp / "out.exe"
        for options, checksum in (((), True), (("--checksum",), True), (("--no-checksum",), False),
                                  (("--no-checksum", "--no-checksum"), False)):
            with self.subTest(options=options):
                self.pack(program, output, *options)
                payload = onefile_format.read_payload(output)
                self.assertEqual((payload.frame.checksum, payload.frame.single_segment, payload.frame.window_byte),
                                 (checksum, True, None))
                self.assertEqual(payload.entries, self.expected_entries(files))

    def test_file_ends_at_a_multiple_of_8_for_every_filler_length(self):
        make_tree(self.tmp / "app", {"p.exe": PROGRAM_IMAGE})
        fillers = set()
        rng = random.Random(8)
        for extra in range(8):
            # Incompressible data of consecutive lengths: frames of
            # consecutive lengths, so every filler length comes up.
            for content in [b"", bytes(range(256)) * 41] + [rng.randbytes(100 + n) for n in range(16)]:
                launcher = self.tmp / ("launcher%d.exe" % extra)
                # Bytes after the image's sections, as some linkers leave.
                launcher.write_bytes(self.launcher_image + b"\xcc" * extra)
                (self.tmp / "app" / "data.bin").write_bytes(content)
                output = self.tmp / "out.exe"
                self.pack(self.tmp / "app" / "p.exe", output, launcher=launcher)
                payload = onefile_format.read_payload(output)
                # They are not copied: the resource section follows the last
                # section, and the payload follows it.
                self.assertEqual(payload.start, len(self.launcher_image) + 0x200)
                self.assertEqual(output.stat().st_size % 8, 0)
                self.assertEqual(payload.entries, [("p.exe", PROGRAM_IMAGE), ("data.bin", content)])
                # One frame whose window is its content.
                self.assertEqual((len(payload.frames), payload.frame.single_segment, payload.frame.content_size),
                                 (1, True, len(payload.stream)))
                fillers.add(len(payload.filler))
        self.assertEqual(fillers, set(range(8)))

    def test_level_is_used(self):
        program, _ = self.make_app(self.tmp / "app", {"app.exe": PROGRAM_IMAGE, "t.txt": bytes(range(200)) * 5000})
        sizes = []
        for level in ("1", "19"):
            output = self.tmp / ("out%s.exe" % level)
            self.pack(program, output, "--level", level)
            sizes.append(output.stat().st_size)
            onefile_format.read_payload(output)
        self.assertLess(sizes[1], sizes[0])

    def test_summary_line_and_quiet(self):
        program, files = self.make_app(self.tmp / "app")
        result = self.pack(program, self.tmp / "out.exe")
        self.assertEqual(result.stdout, "")
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        total = sum(len(content) for content in files.values())
        self.assertRegex(lines[0], r"^onefile-pack: .*out\.exe: %d files?, %d bytes in, \d+ bytes out \(\d+\.\d%%\); "
                         r"launcher '.*launcher\.exe': named with --launcher$"
                         % (len(files), total))
        quiet = self.pack(program, self.tmp / "out.exe", "--quiet")
        self.assertEqual((quiet.stdout, quiet.stderr), ("", ""))

    def test_existing_output_is_replaced_and_nothing_else_is_left(self):
        # A packed file or an empty one is replaced as it is; any other file
        # only with --force, and without it stays as it was.
        program, files = self.make_app(self.tmp / "app", {"app.exe": PROGRAM_IMAGE})
        output_dir = self.tmp / "out"
        output_dir.mkdir()
        output = output_dir / "out.exe"
        packed = self.tmp / "packed.exe"
        self.pack(program, packed, "-q")
        for label, before, options, status in [("empty", b"", (), 0), ("packed", packed.read_bytes(), (), 0),
                                                ("another file", b"old content", (), 1),
                                                ("another file, --force", b"old content", ("--force",), 0),
                                                ("another file, -f", b"old content", ("-f",), 0)]:
            with self.subTest(label):
                output.write_bytes(before)
                result = self.pack(program, output, "-q", *options, expect_status=status)
                if status == 0:
                    self.assertEqual(onefile_format.read_payload(output).entries, [("app.exe", PROGRAM_IMAGE)])
                else:
                    self.assertEqual(result.stderr, "onefile-pack: the output '%s' exists and is not a packed "
                                     "file; give --force to replace it\n" % output)
                    self.assertEqual(output.read_bytes(), before)
                self.assertEqual(os.listdir(output_dir), ["out.exe"])

    def test_program_given_without_a_folder(self):
        make_tree(self.tmp / "app", {"app.exe": PROGRAM_IMAGE, "sub/d.txt": b"d"})
        self.pack("app.exe", self.tmp / "out.exe", cwd=self.tmp / "app")
        self.assertEqual(onefile_format.read_payload(self.tmp / "out.exe").entries,
                         [("app.exe", PROGRAM_IMAGE), ("sub\\d.txt", b"d")])

    def test_output_named_from_inside_the_folder(self):
        # Only where the output really lands counts, not the folders its
        # path names on the way there.
        app = self.tmp / "app"
        make_tree(app, {"app.exe": PROGRAM_IMAGE, "sub/d.txt": b"d"})
        for output, status in [("../out.exe", 0), ("sub/../../out.exe", 0), ("../app/out.exe", 1),
                               ("sub/../out.exe", 1), ("../link/out.exe", 1),
                               ("../link/../out.exe", 1)]:
            with self.subTest(output):
                (self.tmp / "out.exe").unlink(missing_ok=True)
                (self.tmp / "link").unlink(missing_ok=True)
                (self.tmp / "link").symlink_to(app / "sub")
                result = self.pack("app.exe", output, "-q", cwd=app, expect_status=status)
                if status:
                    self.assertIn("inside the application folder", result.stderr)
                else:
                    self.assertEqual(onefile_format.read_payload(self.tmp / "out.exe").entries,
                                     [("app.exe", PROGRAM_IMAGE), ("sub\\d.txt", b"d")])
                self.assertEqual(sorted(p.name for p in app.rglob("*")), ["app.exe", "d.txt", "sub"])

    def test_names_that_windows_keeps_apart(self):
        # Windows compares names unit by unit: a letter beyond the 16-bit
        # range has no case twin there, and "ß" is not "SS".
        files = {"app.exe": PROGRAM_IMAGE, "\U00010400.txt": b"1", "\U00010428.txt": b"2",
                 "Straße": b"3", "STRASSE": b"4", "é": b"5", "e": b"6"}
        program, _ = self.make_app(self.tmp / "app", files)
        self.pack(program, self.tmp / "out.exe", "-q")
        self.assertEqual(onefile_format.read_payload(self.tmp / "out.exe").entries, self.expected_entries(files))

    def test_name_of_1023_units_is_the_longest(self):
        # The astral character counts two units; by code points the name is
        # shorter than the limit, by units it is just at it.
        component = "d" * 200
        stem = "/".join([component] * 4)  # 803 units
        name = stem + "/" + "\U0001F600" + "f" * (1023 - 803 - 1 - 2)
        make_tree(self.tmp / "app", {"app.exe": PROGRAM_IMAGE, name: b"x"})
        self.pack(self.tmp / "app" / "app.exe", self.tmp / "out.exe")
        entries = onefile_format.read_payload(self.tmp / "out.exe").entries
        self.assertEqual(len(entries[1][0].encode("utf-16-le")) // 2, 1023)


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


if __name__ == "__main__":
    unittest.main()
