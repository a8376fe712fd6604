"""An older build of the launchers and the packer, for the rows that set
today's launchers against it in the same rounds (bench/run --baseline).

--baseline takes either a source tree whose build/host and build/windows
hold a build (scripts/build, or the targets below), or a git revision of
this repository: its tree, taken with git archive into
build/bench/baseline/<commit>/, gets this tree's .cache (zstd's sources)
and a build of just the packer and the launchers, once per commit (about a
minute). The baseline's packer packs the same corpora with its own
launchers (it finds them beside itself and in ../windows), so that its
files are what that revision would ship.
"""

import os
import shutil
import subprocess

HOST_TARGETS = ("onefile-pack", "onefile-launcher")
WINDOWS_TARGETS = ("onefile-launcher.exe", "onefile-launcher-console.exe")


class Baseline:
    def __init__(self, tree, label):
        self.tree = tree
        self.label = label
        self.packer = os.path.join(tree, "build", "host", "onefile-pack")
        self.linux_launcher = os.path.join(tree, "build", "host", "onefile-launcher")
        self.windows_launchers = [os.path.join(tree, "build", "windows", name) for name in WINDOWS_TARGETS]
        for path in [self.packer, self.linux_launcher, *self.windows_launchers]:
            if not os.path.exists(path):
                raise BaselineError("the baseline %s has no %s: build it first (scripts/build)" % (tree, path))


class BaselineError(Exception):
    pass


def _git(root, *args):
    result = subprocess.run(["git", "-C", root, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    if result.returncode != 0:
        raise BaselineError("git %s: %s" % (" ".join(args), result.stderr.decode(errors="replace").strip()))
    return result.stdout.decode().strip()


def _build(tree, log):
    for preset, targets in (("host", HOST_TARGETS), ("windows", WINDOWS_TARGETS)):
        build = os.path.join(tree, "build", preset)
        with open(log, "ab") as out:
            if not os.path.exists(os.path.join(build, "build.ninja")):
                subprocess.run(["cmake", "--preset", preset], cwd=tree, check=True, stdin=subprocess.DEVNULL,
                               stdout=out, stderr=subprocess.STDOUT)
            subprocess.run(["cmake", "--build", build, "--target", *targets, "--", "-j%d" % os.cpu_count()],
                           cwd=tree, check=True, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)


def prepare(named, root, work):
    """The Baseline that named (--baseline REV or DIR) stands for: a built
    source tree, or a revision built here."""
    if os.path.isdir(named):
        tree = os.path.abspath(named)
        try:
            label = _git(tree, "rev-parse", "--short=12", "HEAD")
        except BaselineError:
            label = tree
        return Baseline(tree, label)
    commit = _git(root, "rev-parse", "--verify", "--quiet", named + "^{commit}")
    tree = os.path.join(work, "baseline", commit[:12])
    stamp = os.path.join(tree, ".bench-built")
    if not os.path.exists(stamp):
        print("bench: building the baseline %s (%s) in %s" % (named, commit[:12], tree), flush=True)
        shutil.rmtree(tree, ignore_errors=True)
        os.makedirs(tree)
        archive = subprocess.Popen(["git", "-C", root, "archive", commit], stdout=subprocess.PIPE)
        subprocess.run(["tar", "-x", "-C", tree], stdin=archive.stdout, check=True)
        if archive.wait() != 0:
            raise BaselineError("git archive %s failed" % commit)
        shutil.copytree(os.path.join(root, ".cache"), os.path.join(tree, ".cache"), symlinks=True)
        log = os.path.join(tree, "build.log")
        try:
            _build(tree, log)
        except subprocess.CalledProcessError:
            raise BaselineError("the baseline %s did not build: see %s" % (commit[:12], log))
        open(stamp, "w").close()
    return Baseline(tree, "%s (%s)" % (named, commit[:12]) if named != commit[:len(named)] else commit[:12])
