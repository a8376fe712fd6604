"""Cases of the reusable cache that both launchers pass alike. Each
platform's test module mixes them into its own harness, which provides
cached_app(key, extra, name), run_reported(app), entry(key, name) and
members(), and the class attributes SEPARATOR (between the folders of an
entry's name in the payload) and SUFFIX (of a packed file's name)."""

import os
import stat
import time

CACHE_KEY = 0x0004
KEY_A = b"0123456789abcdef"
KEY_B = b"fedcba9876543210"
KEY_C = b"00000000deadbeef"


def tree_state(folder):
    """{relative path: (size, mtime_ns, inode)} of every file below folder."""
    state = {}
    for path in sorted(folder.rglob("*")):
        info = path.lstat()
        if stat.S_ISREG(info.st_mode):
            state[str(path.relative_to(folder))] = (info.st_size, info.st_mtime_ns, info.st_ino)
    return state


class RepairCases:
    def test_a_deleted_and_a_truncated_file_are_put_back(self):
        app = self.cached_app(extra=[("one.txt", b"one" * 1000), ("sub%stwo.txt" % self.SEPARATOR, b"two" * 1000)])
        entry = self.run_reported(app)
        (entry / "one.txt").unlink()
        os.truncate(entry / "sub/two.txt", 10)
        damaged_inode = entry.stat().st_ino
        self.assertEqual(self.run_reported(app), entry)
        self.assertEqual((entry / "one.txt").read_bytes(), b"one" * 1000)
        self.assertEqual((entry / "sub/two.txt").read_bytes(), b"two" * 1000)
        self.assertNotEqual(entry.stat().st_ino, damaged_inode)
        self.assertEqual(self.members(), [".swept", entry.name])

    def test_a_large_tree_checked_on_several_threads(self):
        # 1,200 files: checked in parts, each part a run of the manifest.
        files = [("d%02d%ssub%sf%04d.txt" % (i % 40, self.SEPARATOR, self.SEPARATOR, i), b"%d" % i)
                 for i in range(1200)]
        app = self.cached_app(extra=files)
        entry = self.run_reported(app)
        before = tree_state(entry)
        self.assertEqual(self.run_reported(app), entry)
        self.assertEqual(tree_state(entry), before)
        for damaged in ("d00/sub/f0000.txt", "d19/sub/f0619.txt", "d39/sub/f1199.txt"):
            with self.subTest(damaged=damaged):
                (entry / damaged).unlink()
                self.assertEqual(self.run_reported(app), entry)
                self.assertTrue((entry / damaged).is_file())


class VersionCases:
    def test_a_new_version_removes_the_old_entry(self):
        self.run_reported(self.cached_app(KEY_A))
        self.run_reported(self.cached_app(KEY_B))
        self.assertEqual(self.members(), [".swept", self.entry(KEY_B).name])

    def test_other_programs_entries_stay(self):
        other = "other" + self.SUFFIX
        self.run_reported(self.cached_app(KEY_A, name=other))
        self.run_reported(self.cached_app(KEY_B))
        self.assertEqual(self.members(), sorted([".swept", self.entry(KEY_A, other).name, self.entry(KEY_B).name]))

    def test_entries_not_started_for_30_days_go_at_the_daily_sweep(self):
        old, recent = "old" + self.SUFFIX, "recent" + self.SUFFIX
        self.run_reported(self.cached_app(KEY_A, name=old))
        self.run_reported(self.cached_app(KEY_B, name=recent))
        month_ago = time.time() - 31 * 86400
        os.utime(self.entry(KEY_A, old), (month_ago, month_ago))
        # Swept less than a day ago: nothing goes yet.
        self.run_reported(self.cached_app(KEY_B, name=recent))
        self.assertIn(self.entry(KEY_A, old).name, self.members())
        os.utime(self.cache / ".swept", (month_ago, month_ago))
        self.run_reported(self.cached_app(KEY_B, name=recent))
        self.assertEqual(self.members(), [".swept", self.entry(KEY_B, recent).name])
        self.assertGreater((self.cache / ".swept").stat().st_mtime, time.time() - 600)
