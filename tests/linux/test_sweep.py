"""Trees that killed runs left: a later start removes them once nothing
uses them, and never touches a tree that is not such a tree."""

import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time
import unittest

from linux_launcher import (PLAIN_USERS, LinuxLauncherTestCase, dead_pid, end_process, filetime_now, onefile_dirs,
                            plain_user)

# 1970, long before any process that runs now started.
UNIX_EPOCH = 116444736000000000


class KilledRuns(LinuxLauncherTestCase):
    def start_quiet(self, app, env):
        # Not the pipes of start_app: the child of a killed launcher keeps
        # them open.
        process = subprocess.Popen([str(app)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(process.wait)
        self.addCleanup(process.kill)
        return process

    def assertQuietStart(self, app):
        result = self.run_app(app)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))

    def test_killed_while_its_child_runs(self):
        # The child ends with its killed launcher; what it started and still
        # runs from the tree keeps the tree, also through another start,
        # which goes at the first start after that has ended too.
        app = self.probe_app()
        launcher = self.start_quiet(app, self.environment(wait=1, hold=1))
        report = self.wait_ready(launcher)
        holder, tree = int(report["holder"][0]), self.extract_dir_of(report)
        self.addCleanup(end_process, holder)
        launcher.kill()
        launcher.wait()
        self.assertQuietStart(app)
        self.assertEqual(onefile_dirs(self.temp_dir), [tree.name])
        end_process(holder)
        self.assertQuietStart(app)
        self.assertNoTree()

    def test_killed_while_unpacking_a_large_payload(self):
        pattern = bytes(range(256)) * (16 * 1024)
        app = self.probe_app([("data\\part%02d" % i, pattern) for i in range(48)])
        launcher = self.start_quiet(app, self.environment())
        deadline = time.monotonic() + 60
        while not any(os.listdir(self.temp_dir / name) for name in onefile_dirs(self.temp_dir)):
            self.assertIsNone(launcher.poll(), "the launcher ended before it was killed")
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.001)
        launcher.kill()
        launcher.wait()
        [tree] = onefile_dirs(self.temp_dir)
        self.assertFalse((self.temp_dir / tree / "data" / "part47").exists(), "killed too late")
        self.assertQuietStart(app)
        self.assertNoTree()

    def test_trees_in_use_stay_until_the_user_ends(self):
        # A tree of a launcher that is gone, used by a process that is not
        # its child: each way of using it keeps it.
        libc = pathlib.Path(os.path.realpath("/lib/x86_64-linux-gnu/libc.so.6"))
        ways = [
            ("its executable", lambda tree: ([str(tree / "sleep"), "60"], {})),
            ("its current directory", lambda tree: (["sleep", "60"], dict(cwd=tree))),
            ("an open descriptor", lambda tree: (["sleep", "60"], dict(stdin=open(tree / "file", "rb")))),
            ("a mapped file", lambda tree: (["sleep", "60"], dict(env=dict(os.environ, LD_PRELOAD=str(tree / libc.name))))),
        ]
        app = self.probe_app()
        for way, command in ways:
            with self.subTest(way):
                tree = self.temp_dir / ("onefile_%d_%d" % (dead_pid(), filetime_now()))
                tree.mkdir()
                (tree / "file").write_bytes(b"data")
                shutil.copy("/bin/sleep", tree / "sleep")
                shutil.copy(libc, tree / libc.name)
                args, options = command(tree)
                user = subprocess.Popen(args, stdout=subprocess.DEVNULL, **options)
                # The test's own copy would keep the tree in use too.
                if "stdin" in options:
                    options["stdin"].close()
                try:
                    self.wait_in_use(user.pid, tree)
                    self.assertQuietStart(app)
                    self.assertEqual(onefile_dirs(self.temp_dir), [tree.name])
                finally:
                    user.kill()
                    user.wait()
                self.assertQuietStart(app)
                # The next case starts from an empty folder, whatever this
                # one left.
                left = onefile_dirs(self.temp_dir)
                for name in left:
                    shutil.rmtree(self.temp_dir / name)
                self.assertEqual(left, [])

    def wait_in_use(self, pid, tree):
        """Until /proc shows the tree in use by pid (an exec and the loader
        take a moment)."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            names = ["exe", "cwd"] + ["fd/" + fd for fd in os.listdir("/proc/%d/fd" % pid)]
            links = []
            for name in names:
                try:
                    links.append(os.readlink("/proc/%d/%s" % (pid, name)))
                except FileNotFoundError:
                    pass  # a descriptor closed by the exec since the listing
            with open("/proc/%d/maps" % pid) as maps:
                links += maps.read().split()
            if any(link.startswith(str(tree) + "/") or link == str(tree) for link in links):
                return
            time.sleep(0.01)
        self.fail("process %d never used %s" % (pid, tree))

    def test_which_trees_go(self):
        # (name, whether a start removes it); each a directory of the user.
        dead, older = dead_pid(), filetime_now()
        cases = [
            ("onefile_%d_%d" % (dead, older), True),
            ("onefile_%d_%d_0123456789abcdef" % (dead, older), True),
            # The id is taken by a process that started after the name.
            ("onefile_%d_%d" % (os.getpid(), UNIX_EPOCH), True),
            # A running process that started before it: its launcher.
            ("onefile_%d_%d" % (os.getpid(), filetime_now()), False),
            ("onefile_%d_%d.old" % (dead, older), False),
            ("onefile_%d" % dead, False),
            ("onefile_0%d_%d" % (dead, older), False),
            ("onefile_%d_%d_0123456789ABCDEF" % (dead, older), False),
            ("onefile_%d_%d_0123456789abcde" % (dead, older), False),
            ("onefile_%d_%d_" % (dead, older), False),
            ("onefile_-%d_%d" % (dead, older), False),
            ("Onefile_%d_%d" % (dead, older), False),
        ]
        for name, _ in cases:
            (self.temp_dir / name / "sub").mkdir(parents=True)
        self.assertQuietStart(self.probe_app())
        left = set(onefile_dirs(self.temp_dir)) | {n for n in os.listdir(self.temp_dir) if n.startswith("O")}
        self.assertEqual(left, {name for name, removed in cases if not removed})

    def test_a_few_trees_per_start(self):
        names = ["onefile_%d_%d" % (dead_pid(), filetime_now()) for _ in range(6)]
        for name in names:
            (self.temp_dir / name).mkdir()
        app = self.probe_app()
        self.assertQuietStart(app)
        # At most four a start; fewer when its time limit ends it on a busy
        # machine. Later starts take the rest.
        self.assertGreaterEqual(len(onefile_dirs(self.temp_dir)), 2)
        for _ in range(len(names)):
            if not onefile_dirs(self.temp_dir):
                break
            self.assertQuietStart(app)
        self.assertNoTree()

    def test_a_tree_too_deep_for_one_start(self):
        # 100,000 levels take several seconds to remove: a start stops inside
        # the tree at its time limit and leaves the rest, which later starts
        # go on removing.
        name = "onefile_%d_%d" % (dead_pid(), filetime_now())
        fd = os.open(self.temp_dir, os.O_RDONLY | os.O_DIRECTORY)
        os.mkdir(name, dir_fd=fd)
        for level in range(100000):
            deeper = os.open("d" if level else name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = deeper
            os.mkdir("d", dir_fd=fd)
        os.close(fd)
        app = self.probe_app()
        self.assertQuietStart(app)
        self.assertEqual(onefile_dirs(self.temp_dir), [name])
        for _ in range(60):
            self.assertQuietStart(app)
            if not onefile_dirs(self.temp_dir):
                break
        self.assertNoTree()

    def test_never_touched(self):
        outside = self.scratch / "outside"
        (outside / "sub").mkdir(parents=True)
        (outside / "sub" / "kept.txt").write_bytes(b"kept")
        name = "onefile_%d_%d" % (dead_pid(), filetime_now())
        cases = [("a link named like a tree", lambda path: os.symlink(outside, path)),
                 ("a file named like a tree", lambda path: path.write_bytes(b"file"))]
        if os.geteuid() == 0:
            cases.append(("another user's tree", self.other_users_tree))
        app = self.probe_app()
        for case, make in cases:
            with self.subTest(case):
                make(self.temp_dir / name)
                self.assertQuietStart(app)
                self.assertEqual(onefile_dirs(self.temp_dir), [name])
                self.assertEqual((outside / "sub" / "kept.txt").read_bytes(), b"kept")
                path = self.temp_dir / name
                if path.is_dir() and not path.is_symlink():
                    self.assertEqual(os.listdir(path), ["sub"])
                    shutil.rmtree(path)
                else:
                    path.unlink()

    def other_users_tree(self, path):
        uid, _ = plain_user(PLAIN_USERS[0])
        (path / "sub").mkdir(parents=True)
        os.chown(path / "sub", uid, -1)
        os.chown(path, uid, -1)

    def test_a_running_launchers_tree(self):
        app = self.probe_app()
        running = self.start_app(app)
        tree = self.extract_dir_of(self.wait_ready(running))
        self.assertQuietStart(app)
        self.assertEqual(onefile_dirs(self.temp_dir), [tree.name])
        running.send_signal(signal.SIGTERM)
        self.assertEqual(running.communicate(timeout=30), (b"", b""))
        self.assertEqual(running.returncode, 0)
        self.assertNoTree()


if __name__ == "__main__":
    unittest.main()
