"""Linux programs packed as Linux has their trees: names that only Windows
forbids, names that differ only in case, symbolic links kept as links when
they stay inside the root (to files and to folders), followed when they
leave it, left out with a warning when they lead nowhere. Real Debian trees
(the time zone database, the kernel's netfilter headers, perl's manual
pages) are packed, unpacked by the real Linux launcher and copied back out
by a '#!' script that is the packed program, then compared byte for byte."""

import os
import pathlib
import shutil
import subprocess

import onefile_format
from packer_testing import HOST_BUILD_DIR, PackerTestCase, make_tree, run_packer

LINUX_LAUNCHER = HOST_BUILD_DIR / "onefile-launcher"

# The packed program: copies the unpacked folder, links as links, to $1.
COPY_SCRIPT = b'#!/bin/sh\nexec cp -a "$ZALTEN_ONEFILE_DIRECTORY/." "$1"\n'

REAL_TREES = [
    ("zoneinfo", pathlib.Path("/usr/share/zoneinfo")),                 # tzdata: relative links, '+' names
    ("include/netfilter", pathlib.Path("/usr/include/linux/netfilter")),  # linux-libc-dev: xt_MARK.h, xt_mark.h
]
MANUAL_PAGES = pathlib.Path("/usr/share/man/man3")                    # Algorithm::Diff.3pm.gz and the like


def inside(path, root):
    return os.path.commonpath([os.path.realpath(path), os.path.realpath(root)]) == os.path.realpath(root)


def lexically_inside(link, root):
    depth = len(pathlib.Path(link).relative_to(root).parts) - 1
    for part in os.readlink(link).split("/"):
        if part == "..":
            if depth == 0:
                return False
            depth -= 1
        elif part not in ("", "."):
            depth += 1
    return True


def passes_through_link(link):
    """Whether the link's target, read from its folder, goes through another
    link (a name that more of the target follows)."""
    reached = os.path.dirname(link)
    parts = os.readlink(link).split("/")
    for part in parts[:-1]:
        if part == "..":
            reached = os.path.dirname(reached)
        elif part not in ("", "."):
            reached = os.path.join(reached, part)
            if os.path.islink(reached):
                return True
    return False


def expected_tree(root):
    """{relative path: ("file", bytes) | ("link", target)} of what the packed
    file must unpack: links inside the root as links, those that leave it
    or go through another link as copies of what they lead to, dangling
    ones not at all."""
    tree = {}
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, root)
            if os.path.islink(path):
                target = os.readlink(path)
                if not os.path.exists(path):
                    continue
                if (not target.startswith("/") and lexically_inside(path, root) and inside(path, root)
                        and not passes_through_link(path)):
                    tree[relative] = ("link", target)
                    continue
                if os.path.isdir(path):
                    for below, _, names in os.walk(path, followlinks=True):
                        for file in names:
                            tree[os.path.relpath(os.path.join(below, file), root)] = (
                                "file", pathlib.Path(below, file).read_bytes())
                    continue
                assert os.path.isfile(path), path
                tree[relative] = ("file", pathlib.Path(path).read_bytes())
            elif os.path.isfile(path):
                tree[relative] = ("file", pathlib.Path(path).read_bytes())
        # Folders below a kept link are not walked: the link stands for them.
        folders[:] = [name for name in folders if not os.path.islink(os.path.join(folder, name))]
    return tree


def unpacked_tree(root):
    tree = {}
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            path = os.path.join(folder, name)
            if os.path.islink(path):
                tree[os.path.relpath(path, root)] = ("link", os.readlink(path))
            elif os.path.isfile(path):
                tree[os.path.relpath(path, root)] = ("file", pathlib.Path(path).read_bytes())
    return tree


class LinuxTrees(PackerTestCase):
    def setUp(self):
        super().setUp()
        self.launcher = LINUX_LAUNCHER
        self.root = self.tmp / "root"

    def pack_and_unpack(self, *options):
        output = self.tmp / "packed"
        result = run_packer("-o", output, "--launcher", self.launcher, "--root", self.root, *options,
                            self.root / "copy-tree")
        self.assertEqual(result.returncode, 0, result.stderr)
        copy = self.tmp / "copy"
        copy.mkdir()
        run = subprocess.run([str(output), str(copy)], env=dict(os.environ, TMPDIR=str(self.tmp)),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        self.assertEqual([name for name in os.listdir(self.tmp) if name.startswith("onefile_")], [])
        return result, onefile_format.read_payload(output.read_bytes()), unpacked_tree(copy)

    def test_real_debian_trees_with_linux_names_and_links(self):
        make_tree(self.root, {"copy-tree": COPY_SCRIPT})
        (self.root / "copy-tree").chmod(0o755)
        for name, source in REAL_TREES:
            if not source.is_dir():
                self.skipTest("%s is missing (scripts/setup installs it)" % source)
            shutil.copytree(source, self.root / name, symlinks=True)
        pages = sorted(MANUAL_PAGES.glob("*::*")) if MANUAL_PAGES.is_dir() else []
        for page in pages[:40]:
            (self.root / "man3").mkdir(exist_ok=True)
            shutil.copy2(page, self.root / "man3", follow_symlinks=False)
        expected = expected_tree(self.root)
        result, payload, unpacked = self.pack_and_unpack()
        self.assertEqual(unpacked, expected)
        links = onefile_format.parse_links(dict(payload.options)[onefile_format.OPTION_LINKS])
        kept = sorted(path for path, (kind, _) in expected.items() if kind == "link")
        self.assertEqual(sorted(path.decode() for path, _ in links), kept)
        self.assertGreater(len(kept), 300)
        self.assertIn(", %d links;" % len(kept), result.stderr.splitlines()[-1])
        # Windows' rules would have refused all of these.
        names = set(unpacked)
        self.assertTrue({"include/netfilter/xt_CONNMARK.h", "include/netfilter/xt_connmark.h"} <= names)
        self.assertIn("zoneinfo/Etc/GMT+1", names)
        if pages:
            self.assertTrue(any("::" in name for name in names))

    def test_links_of_every_kind_and_names_windows_refuses(self):
        outside = self.tmp / "outside.txt"
        outside.write_bytes(b"outside")
        make_tree(self.root, {"copy-tree": COPY_SCRIPT, "lib/sub/a.txt": b"a", "lib/sub/deeper/b.txt": b"b",
                              "aux.c": b"1", "CON": b"2", "trailing.": b"3", "trailing ": b"4", "ab": b"5",
                              "AB": b"6", "x:y": b"7", "tab\tname": b"8", "caf\u00e9": b"9", "escape/f": b"",
                              "data/x.txt": b"x"})
        (self.root / "copy-tree").chmod(0o755)
        links = {
            "lib/alias": "sub",                      # a folder, kept: its files not packed twice
            "bin/a": "../lib/sub/a.txt",             # a file in another folder, kept as written
            "lib/sub/deeper/up": "../../sub/./a.txt",
            "self": ".",                             # the root itself
            "leaves": "../outside.txt",              # leaves the root: a copy
            "absolute": str(outside),                # absolute: a copy
            "escape/b": "..",                        # kept: the root
            "chain": "escape/b/../outside.txt",      # inside as written, outside once resolved: a copy
            "through": "escape/b/lib/sub/a.txt",     # inside, through another link: a copy
            "through_folder": "escape/b/data",       # the same for a folder: its files copied below it
            "dangling": "nothing",                   # left out, with a warning
            "lib/gone": "sub/none.txt",
        }
        for path, target in links.items():
            (self.root / path).parent.mkdir(parents=True, exist_ok=True)
            os.symlink(target, self.root / path)
        expected = expected_tree(self.root)
        result, payload, unpacked = self.pack_and_unpack()
        self.assertEqual(unpacked, expected)
        self.assertEqual({path: target for path, (kind, target) in unpacked.items() if kind == "link"},
                         {"lib/alias": "sub", "bin/a": "../lib/sub/a.txt", "lib/sub/deeper/up": "../../sub/./a.txt",
                          "self": ".", "escape/b": ".."})
        self.assertEqual(unpacked["chain"], ("file", b"outside"))
        self.assertEqual((unpacked["through"], unpacked["through_folder/x.txt"]), (("file", b"a"), ("file", b"x")))
        self.assertNotIn("lib\\alias\\a.txt", [name for name, _ in payload.entries])
        warnings = [line for line in result.stderr.splitlines() if "warning" in line]
        self.assertEqual(warnings, [
            "onefile-pack: warning: left out '%s': a symbolic link to nothing ('nothing')" % (self.root / "dangling"),
            "onefile-pack: warning: left out '%s': a symbolic link to nothing ('sub/none.txt')" %
            (self.root / "lib" / "gone")])

    def test_a_link_to_a_folder_outside_through_another_link_is_refused(self):
        # "esc" passes the '..' count as written; through "d/up" it leads
        # to the root's parent, a folder outside: refused as any such link.
        make_tree(self.root, {"copy-tree": COPY_SCRIPT, "d/f": b"f"})
        os.symlink("..", self.root / "d" / "up")
        os.symlink("d/up/..", self.root / "esc")
        output = self.tmp / "packed"
        result = run_packer("-o", output, "--launcher", self.launcher, "--root", self.root, self.root / "copy-tree")
        self.assertEqual((result.returncode, result.stderr),
                         (1, "onefile-pack: cannot pack '%s': it is a symbolic link to a directory; copy the "
                             "directory in instead\n" % (self.root / "esc")))
        self.assertFalse(output.exists())

    def test_links_past_the_record_are_packed_as_copies(self):
        make_tree(self.root, {"copy-tree": COPY_SCRIPT, "f": b"f"})
        (self.root / "copy-tree").chmod(0o755)
        # 2 + 200 + 2 + 1 bytes each: 319 fit the record's 65,535 bytes less
        # its header and the block's.
        for number in range(330):
            os.symlink("f", self.root / ("%03d" % number + "l" * 197))
        expected = {path: ("file", b"f") if kind == "link" and index >= 319 else (kind, value)
                    for index, (path, (kind, value)) in enumerate(sorted(expected_tree(self.root).items()))}
        result, payload, unpacked = self.pack_and_unpack()
        self.assertEqual(unpacked, expected)
        self.assertIn("onefile-pack: warning: 11 symbolic links were packed as copies: the links record is full "
                      "(64 KiB)", result.stderr.splitlines())

    def test_a_launcher_without_links_gets_copies(self):
        make_tree(self.root, {"copy-tree": COPY_SCRIPT, "lib/f": b"f"})
        (self.root / "copy-tree").chmod(0o755)
        os.symlink("lib", self.root / "alias")
        os.symlink("lib/f", self.root / "g")
        self.launcher = self.tmp / "level-2-launcher"
        self.launcher.write_bytes(onefile_format.launcher_at_level(LINUX_LAUNCHER.read_bytes(), 2))
        self.launcher.chmod(0o755)
        result, payload, unpacked = self.pack_and_unpack()
        self.assertEqual(unpacked, {"copy-tree": ("file", COPY_SCRIPT), "lib/f": ("file", b"f"),
                                    "alias/f": ("file", b"f"), "g": ("file", b"f")})
        self.assertEqual(payload.options, [])
        self.assertIn("onefile-pack: warning: 2 symbolic links were packed as copies: the launcher '%s' reads "
                      "payload options up to level 2, and links need level 4" % self.launcher,
                      result.stderr.splitlines())

    def test_names_linux_cannot_carry_are_refused(self):
        for name, shown, words in [
                (b"bad\xffname", "bad\\xFFname", "its name is not valid Unicode (UTF-8)"),
                (b"back\\slash", "back\\slash",
                 "its name contains '\\', which the packed file uses between folder names; rename it")]:
            with self.subTest(name=name):
                shutil.rmtree(self.root, ignore_errors=True)
                make_tree(self.root, {"copy-tree": COPY_SCRIPT, name: b"x"})
                result = run_packer("-o", self.tmp / "packed", "--launcher", self.launcher, self.root / "copy-tree")
                self.assertEqual((result.returncode, result.stderr),
                                 (1, "onefile-pack: cannot pack '%s/%s': %s\n" % (self.root, shown, words)))

    def test_a_windows_program_keeps_windows_rules(self):
        make_tree(self.root, {"app.exe": self.launcher_image, "x:y": b""})
        os.symlink("app.exe", self.root / "alias")
        result = run_packer("-o", self.tmp / "out.exe", "--launcher", self.tmp / "launcher.exe",
                            self.root / "app.exe")
        self.assertEqual(result.returncode, 1)
        self.assertIn("which Windows does not allow in names", result.stderr)
