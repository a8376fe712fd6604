"""Entry names that are not plain relative paths inside the unpacking
directory, in entry streams built by hand (the packer never writes them), run
by the real launcher under Wine, fresh and from the cache. Each is refused
with status 3 before anything of its entry is made, with one line that names
it before the failed check, and the tree made so far goes: nothing stays in
the temporary folder or the cache root, and nothing appears in the folder
around them, on the prefix's drive C: or at the root of drive Z:.

Every case's entries carry a marker of their own in the names where a name
can hold one, so that a file written anywhere else is found by name."""

import os
import re
import shutil
import unittest

import onefile_format as fmt
import wine
from cache_cases import CACHE_KEY, KEY_A

LEAVES = "leaves the extraction directory"
NOT_PLAIN = "is not a plain relative path"
CHANGED = "Windows would change"

# (entries, with M for the case's marker, and what the line says); the
# probe comes first unless the case is about the first entry.
CASES = [
    (["..\\..\\M"], LEAVES),
    (["../M"], LEAVES),
    (["a/../../M"], LEAVES),
    (["a\\..\\M"], LEAVES),  # comes back inside, and is refused all the same
    ("first", LEAVES),  # a first entry ..\M.exe: the program, run from %TEMP%
    (["\\M"], LEAVES),
    (["/M"], LEAVES),
    (["\\\\server\\share\\M"], LEAVES),
    (["C:\\M"], NOT_PLAIN),
    (["C:M"], NOT_PLAIN),
    (["a:M"], NOT_PLAIN),  # an alternate data stream of a
    (["a\\\\M"], NOT_PLAIN),
    ([".\\M"], NOT_PLAIN),
    (["M\\.\\x"], NOT_PLAIN),
    (["M."], CHANGED),
    (["M "], CHANGED),
    (["M\\.. \\x"], CHANGED),
    (["CON"], CHANGED),
    (["nul.txt"], CHANGED),
    (["a\\AUX\\M"], CHANGED),
    (["M\\com1.dll"], CHANGED),
    # A plain name before the bad one: its file is made, and removed.
    (["M-plain\\kept.txt", "..\\M"], LEAVES),
]


def setUpModule():
    global LAUNCHER, PROBE
    LAUNCHER = wine.read_file(wine.LAUNCHER)
    PROBE = wine.read_file(wine.PROBE)


def files_below(root):
    """Every file and folder below root, as relative paths."""
    found = set()
    for directory, folders, files in os.walk(root):
        for name in folders + files:
            found.add(os.path.relpath(os.path.join(directory, name), root))
    return found


def named_with(marker, roots, top_level):
    """Paths below roots, and entries directly in top_level, whose names
    hold marker."""
    found = [os.path.join(root, path) for root in roots for path in files_below(root) if marker in path]
    for folder in top_level:
        found += [os.path.join(folder, name) for name in os.listdir(folder) if marker in name]
    return sorted(found)


class EntryNameTest(unittest.TestCase):

    def test_names_outside_a_plain_relative_path_are_refused_and_nothing_is_written(self):
        drive_c = os.path.join(wine.WINE_PREFIX, "drive_c")
        for number, (names, says) in enumerate(CASES):
            for cached in (False, True):
                scratch = wine.scratch_for(self)
                marker = "escape-%s-%02d" % (os.path.basename(scratch.path)[-8:], number)
                if names == "first":
                    entries = [("..\\%s.exe" % marker, PROBE), ("probe.exe", PROBE)]
                else:
                    entries = [("probe.exe", PROBE)] + [(name.replace("M", marker), marker.encode())
                                                        for name in names]
                refused = entries[0][0] if names == "first" else entries[-1][0]
                with self.subTest(name=refused.replace(marker, "M"), cached=cached):
                    self.check_refused(scratch, entries, refused, says, marker, cached, drive_c)

    def check_refused(self, scratch, entries, refused, says, marker, cached, drive_c):
        stream = fmt.build_entry_stream(entries)
        windows_env = {}
        if cached:
            cache = scratch.file("cache")
            os.mkdir(cache, 0o700)
            windows_env["ZALTEN_ONEFILE_CACHE_DIR"] = wine.wine_path(cache)
            exe = fmt.write_payload(LAUNCHER, fmt.options_block((CACHE_KEY, KEY_A)) + wine.zstd_frame(stream),
                                    raw=True)
        else:
            exe = fmt.write_payload(LAUNCHER, stream)
        app = wine.write_file(scratch.file("app.exe"), exe, executable=True)
        # The current directory is the scratch folder's: a name resolved
        # against it lands where the listing below looks.
        work = scratch.file("work")
        os.mkdir(work)
        before = files_below(scratch.path)
        report = scratch.file("report.txt")
        run = wine.run(app, cwd=work, temp_dir=scratch.temp, windows_env=windows_env,
                       env={"ONEFILE_PROBE": "out=%s exe exit=0x11" % wine.wine_path(report)})

        seen = "exit 0x%08X, stderr %r" % (run.exit_code, run.stderr)
        self.assertEqual(run.exit_code, 3, seen)
        line = (rb"\AError, the payload has an entry whose name " + re.escape(says.encode()) + rb"[^\r\n]*: '" +
                re.escape(refused.encode()) + rb"'\.\r\n"
                rb"Assertion failed: name_problem == ENTRY_NAME_PLAIN, file static_src\\OnefileBootstrap, "
                rb"line \d+\r\n\Z")
        self.assertRegex(run.stderr, line)
        self.assertFalse(os.path.exists(report), "the program ran")
        self.assertEqual(sorted(files_below(scratch.path) - before), [], "left behind; " + seen)
        outside = named_with(marker, [drive_c], ["/", os.path.dirname(scratch.path), os.getcwd()])
        for path in outside:
            self.addCleanup(shutil.rmtree if os.path.isdir(path) else os.remove, path)
        self.assertEqual(outside, [], seen)


if __name__ == "__main__":
    unittest.main()
