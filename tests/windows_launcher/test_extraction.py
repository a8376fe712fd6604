"""Entry extraction by the real launcher under Wine.

A folder packed by onefile-pack comes out byte for byte, with its folders,
while the unpacked probe runs. Entry streams built by hand (onefile_format,
not the packer) show where extraction stops on bad or extreme names and
what it leaves on disk then."""

import os
import random
import unittest

import onefile_format as fmt
import wine
from extraction_fixtures import (DIR, append_on_start, expected_listing, extract_dir_units,
                                 listing, nested_name, snapshot_while_running, temp_path_text)
from launcher_outcomes import (LEFT_EMPTY, LEFT_PARTIAL, PROBE_EXIT, PROBE_RUNS, Outcome,
                               check_failed, check_outcome, launch)

# A bounded-buffer overflow: abort, nothing written by the launcher.
SILENT_ABORT = Outcome(3, b"", b"", LEFT_PARTIAL)

# The target file cannot be created: the message, status 2 (filled in per run).
OPEN_FAILED = Outcome(2, b"", b"", LEFT_PARTIAL)

# Child creation fails: Wine's CreateProcessW, like Windows', takes no
# program path beyond MAX_PATH, even where the launcher's launch_path holds it.
CHILD_NOT_STARTED = check_failed("bool_res", LEFT_PARTIAL)


def setUpModule():
    global LAUNCHER, PROBE
    LAUNCHER = wine.read_file(wine.LAUNCHER)
    PROBE = wine.read_file(wine.PROBE)


def application_folder(root: str) -> None:
    """The probe as the program, and files that stress extraction: sizes at
    the 32 KiB copy chunk and the 128 KiB output window, data larger than
    an input window both compressible and not, names beyond ASCII and
    beyond the BMP, and some hundred files in nested folders."""
    rng = random.Random(5)
    files = {
        "probe.exe": PROBE,
        "empty.txt": b"",
        "sub/empty too": b"",
        "one byte": b"\x00",
        "zeros.bin": bytes(70_000),
        "window/131072.bin": rng.randbytes(131_072),
        "window/131073.bin": rng.randbytes(131_073),
        "big/noise 1.5 MiB.bin": rng.randbytes(1_572_877),
        # Decodes to many output windows from little input.
        "big/repeats 3 MiB.txt": b"line of text that repeats\r\n" * 116_509,
        "donn\u00e9es/\u00e9t\u00e9 \u00e0 No\u00ebl.txt": "accents".encode(),
        "\u65e5\u672c\u8a9e/\u30d5\u30a1\u30a4\u30eb\u540d.txt": "CJK".encode(),
        "\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac/\u03b1\u03c1\u03c7\u03b5\u03af\u03bf.dat":
            rng.randbytes(40_000),
        "emoji \U0001F600/\U0001F4C4 file.txt": "surrogate pairs".encode(),
        "dots.and spaces/a.b.c d e.tar.gz": rng.randbytes(1000),
    }
    for size in (32_767, 32_768, 32_769, 65_536, 65_537):
        files["chunk/%d.bin" % size] = rng.randbytes(size)
    for i in range(320):
        path = "tree/l%d/m%d/n%d/f%03d.dat" % (i % 3, i % 7, i % 4, i)
        files[path] = rng.randbytes(rng.choice((0, 1, rng.randrange(2, 5000))))
    for path, data in files.items():
        wine.write_file(os.path.join(root, path), data)


class PackedFolderTest(unittest.TestCase):

    def test_packed_folder_comes_out_byte_for_byte(self):
        scratch = wine.ScratchDir(self.id())
        self.addCleanup(scratch.cleanup)
        source = scratch.file("app")
        application_folder(source)
        packed = scratch.file("packed.exe")
        wine.pack(os.path.join(source, "probe.exe"), packed)

        seen = snapshot_while_running(packed, scratch.temp, scratch.file("report.txt"), PROBE_EXIT)
        self.assertEqual((seen.run.exit_code, seen.run.stderr), (PROBE_EXIT, b""))
        self.assertEqual(os.path.dirname(seen.directory), scratch.temp)
        expected = listing(source)
        self.assertGreater(len(expected), 300)
        # Compared as sets of paths first: a diff of hundreds of hashes
        # hides a missing or misnamed file.
        self.assertEqual(sorted(set(seen.tree) ^ set(expected)), [])
        self.assertEqual(seen.tree, expected)
        self.assertEqual(wine.extraction_dirs(seen.run, scratch.temp), [])


class EntryStreamTest(unittest.TestCase):

    def test_names_and_what_stays_on_disk(self):
        name_1023 = nested_name(1023, "1023.txt")
        after = ("after.txt", b"never written")

        def first_entry_path(units):
            """Entries whose first one's full path has units units."""
            def entries(pid, temp_dir):
                name = nested_name(units - extract_dir_units(temp_dir, pid) - 1, "probe.exe")
                return [(name, PROBE), ("second.txt", b"2")]
            return entries

        # (case, entries or a function of the pid and temp dir, outcome, details)
        # details: "left" the entries whose files and folders stay (DIR for a
        # folder with nothing in it), "reads" what the probe must find,
        # "message" the end of the failed file path after the directory.
        cases = [
            ("name of 1023 units", [("probe.exe", PROBE), (name_1023, b"fits")],
             PROBE_RUNS, {"reads": {name_1023: b"fits"}}),
            # Ends as the 1024th unit arrives: none of its folders is made.
            ("name of 1024 units",
             [("probe.exe", PROBE), (nested_name(1024, "1024.txt"), b"too long"), after],
             SILENT_ABORT, {"left": [("probe.exe", PROBE)]}),
            ("name ending with a backslash",
             [("probe.exe", PROBE), ("donn\u00e9es\\\u00e9t\u00e9\\", b"x"), after],
             OPEN_FAILED, {"left": [("probe.exe", PROBE), ("donn\u00e9es\\\u00e9t\u00e9", DIR)],
                           "message": "donn\u00e9es\\\u00e9t\u00e9\\"}),
            ("leading part names an earlier file",
             [("probe.exe", PROBE), ("lib", b"a file"), ("lib\\x.dll", b"x"), after],
             OPEN_FAILED, {"left": [("probe.exe", PROBE), ("lib", b"a file")],
                           "message": "lib\\x.dll"}),
            # The second of the same name truncates and rewrites; the program
            # run is the first entry's path, not the last entry's.
            ("same name twice",
             [("probe.exe", b"MZ, replaced below"), ("dup.txt", b"first, longer " * 5000),
              ("probe.exe", PROBE), ("dup.txt", b"second"), ("last.txt", b"not run")],
             PROBE_RUNS, {"reads": {"dup.txt": b"second", "last.txt": b"not run"}}),
            ("end marker first", [], check_failed("bool_res", LEFT_EMPTY), {"left": []}),
            # launch_path holds 1023 units: the file and the next entry are
            # written, and only starting the child fails.
            ("first entry's full path of 1023 units", first_entry_path(1023),
             CHILD_NOT_STARTED, {"left": "entries"}),
            # One more ends at the copy into launch_path, after the folders
            # and before the file.
            ("first entry's full path of 1024 units", first_entry_path(1024),
             SILENT_ABORT, {"left": "folders of the first"}),
        ]
        # The same once the writer thread runs (from the eighth entry on):
        # ten files after the first, so that files before the one that fails
        # or replaces are still being written and closed on it meanwhile.
        padding = [("pad-%02d.txt" % i, b"pad %02d " % i * 3000) for i in range(10)]
        for case, entries, outcome, details in list(cases):
            if case in ("name ending with a backslash", "leading part names an earlier file", "same name twice"):
                left = {"left": details["left"][:1] + padding + details["left"][1:]} if "left" in details else {}
                cases.append((case + ", writer thread", entries[:1] + padding + entries[1:], outcome,
                              dict(details, **left)))
        for case, entries, outcome, details in cases:
            with self.subTest(case):
                scratch = wine.ScratchDir(self.id())
                self.addCleanup(scratch.cleanup)
                exe = scratch.file("app.exe")
                made = []

                def payload(pid, entries=entries, temp_dir=scratch.temp):
                    made[:] = entries(pid, temp_dir) if callable(entries) else entries
                    return fmt.write_payload(LAUNCHER, fmt.build_entry_stream(made))[len(LAUNCHER):]

                reads = " ".join(wine.quote_argument("read=" + name)
                                 for name in details.get("reads", {}))
                if callable(entries):
                    run, report = launch(scratch, LAUNCHER, probe_actions=reads,
                                         before_resume=append_on_start(exe, payload))
                else:
                    run, report = launch(scratch, LAUNCHER + payload(0), probe_actions=reads)

                if "message" in details:
                    ours = wine.extraction_dirs(run, scratch.temp)
                    directory = temp_path_text(scratch.temp) + "\\" + (
                        os.path.basename(ours[0]) if ours else "(none)")
                    message = "Error, failed to open '%s\\%s' for writing." % (
                        directory, details["message"])
                    outcome = outcome._replace(stderr=message.encode("utf-8"))
                left = check_outcome(self, run, outcome, scratch, report)

                probe_saw = wine.probe_report(report)
                for name, data in details.get("reads", {}).items():
                    self.assertEqual(probe_saw.get("read:" + name), data.hex(), name[-40:])
                stays = details.get("left")
                if stays == "entries":
                    stays = made
                elif stays == "folders of the first":
                    stays = [(made[0][0].rsplit("\\", 1)[0], DIR)]
                if stays is not None:
                    self.assertEqual(listing(left), expected_listing(stays))


if __name__ == "__main__":
    unittest.main()
