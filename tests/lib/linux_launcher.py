"""What the Linux launcher tests share: the built launcher and probe, packed
files made with onefile_format, runs with the probe's report read back, and
a scratch folder per test that serves as TMPDIR."""

import os
import pathlib
import platform
import re
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import onefile_format

SOURCE_DIR = pathlib.Path(os.environ.get("ONEFILE_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
HOST_BUILD_DIR = pathlib.Path(os.environ.get("ONEFILE_HOST_BUILD_DIR", SOURCE_DIR / "build" / "host"))
# ONEFILE_LINUX_LAUNCHER names another build of the launcher (the sanitizer
# stage's, the arm64 one), ONEFILE_LINUX_PROBE the probe built for the
# same processor.
LAUNCHER = pathlib.Path(os.environ.get("ONEFILE_LINUX_LAUNCHER", HOST_BUILD_DIR / "onefile-launcher"))
PROBE = pathlib.Path(os.environ.get("ONEFILE_LINUX_PROBE", HOST_BUILD_DIR / "tests" / "linux" / "onefile-linux-probe"))

# CTest's status for a test file that was skipped as a whole
# (SKIP_RETURN_CODE in tests/linux/CMakeLists.txt).
SKIPPED_STATUS = 77
ELF_MACHINES = {62: "x86_64", 183: "aarch64"}


def elf_machine(path):
    """The processor an ELF file is for, as platform.machine() names it."""
    with open(path, "rb") as file:
        header = file.read(20)
    return ELF_MACHINES.get(struct.unpack_from("<H", header, 18)[0], "unknown") if len(header) == 20 else "unknown"


# A launcher of another processor runs under qemu-user, through binfmt_misc
# (scripts/setup registers it).
EMULATED = LAUNCHER.is_file() and elf_machine(LAUNCHER) != platform.machine()


def _status_field(name):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(name + ":"):
                return line.split()[1]
    return None


# Under onefile-no-execveat (tests/linux/OnefileNoExecveat.c): a seccomp
# filter, with no_new_privs, which also makes set-user-ID bits void.
NO_NEW_PRIVS = _status_field("NoNewPrivs") == "1"


# What a run under qemu-user 7.2 cannot show, for the skips of the arm64
# runs: each is the emulator's, not the launcher's.
QEMU_VFORK = ("qemu-user runs vfork as a fork, so the launcher cannot see its child's failed exec (the child ends "
              "with 127)")
QEMU_ENVIRONMENT = "qemu-user hands the program its environment in reverse order"
QEMU_MEMORY = "under qemu-user the emulator's own memory, not the launcher's, fills the limit and the peak"
QEMU_SET_USER_ID = ("binfmt_misc runs qemu-user without the C flag, so a set-user-ID arm64 program runs with the "
                    "caller's rights")
QEMU_IGNORED = ("qemu-user catches every signal itself, so a signal that the emulated launcher leaves ignored is "
                "not ignored in the program it starts")
QEMU_REAL_TIME = "qemu-user 7.2 passes only some real-time signals on to the program it emulates"
# What qemu-user adds to standard error when the emulated program ends by a
# signal that dumps core.
QEMU_CORE_LINE = re.compile(rb"qemu: uncaught target signal \d+ \([^)]*\) - core dumped\n")


def skip_file(reason):
    """Ends a test file that cannot run here, with one line saying why."""
    print("skipped: %s" % reason, flush=True)
    sys.exit(SKIPPED_STATUS)


if EMULATED:
    try:
        subprocess.run([str(LAUNCHER)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    except OSError as error:
        skip_file("%s is a %s program, and this %s machine cannot run it (%s): qemu-user-static is not registered "
                  "with binfmt_misc, which scripts/setup does as root where binfmt_misc can be mounted"
                  % (LAUNCHER.name, elf_machine(LAUNCHER), platform.machine(), error.strerror))

EXTRACT_NAME = r"onefile_(\d+)_(\d+)"
# The form of the names tried once the template's are used up: random bits
# after the template's name.
RANDOM_EXTRACT_NAME = EXTRACT_NAME + r"_([0-9a-f]{16})"

# Plain users for the tests that need another user than the caller: made
# when missing, never removed (another run may be using them).
PLAIN_USERS = ("onefile-test-a", "onefile-test-b")


def probe_bytes():
    return PROBE.read_bytes()


def packed(entries, **payload_options):
    """The launcher with a payload: entries ([(name, data)]), or the entry
    stream or (raw=True) the stream region as bytes; the options are
    onefile_format.write_payload's."""
    content = entries if isinstance(entries, bytes) else onefile_format.build_entry_stream(entries)
    return onefile_format.write_payload(LAUNCHER.read_bytes(), content, **payload_options)


def read_report(path):
    """{key: [bytes, ...]} from the probe's report."""
    report = {}
    with open(path) as file:
        for line in file:
            key, _, value = line.rstrip("\n").partition(" ")
            report.setdefault(key, []).append(bytes.fromhex(value))
    return report


def plain_user(name):
    """The (uid, gid) of the plain user name, created first if missing;
    None when that cannot be done (not root)."""
    import pwd
    for attempt in range(20):
        try:
            entry = pwd.getpwnam(name)
            return entry.pw_uid, entry.pw_gid
        except KeyError:
            pass
        if os.geteuid() != 0:
            return None
        # useradd fails while another run holds the lock on /etc/passwd
        # (status 1), or made the user first (status 9): look again.
        subprocess.run(["useradd", "--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent",
                        "--shell", "/usr/sbin/nologin", name], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.05 * attempt)
    raise RuntimeError("cannot create the test user %s" % name)


def onefile_dirs(temp_dir):
    return sorted(name for name in os.listdir(temp_dir) if name.startswith("onefile_"))


class LinuxLauncherTestCase(unittest.TestCase):
    """A scratch folder per test: tmp/ is the run's TMPDIR, the packed file
    and the report live beside it."""

    def setUp(self):
        for path in (LAUNCHER, PROBE):
            if not path.is_file():
                self.fail("%s is missing: build the host tree first (scripts/build)" % path)
        scratch = tempfile.TemporaryDirectory(prefix="onefile-linux-test-")
        self.addCleanup(scratch.cleanup)
        self.scratch = pathlib.Path(scratch.name)
        self.temp_dir = self.scratch / "tmp"
        self.temp_dir.mkdir()
        self.report = self.scratch / "report.txt"

    def write_packed(self, entries, name="app", **payload_options):
        path = self.scratch / name
        path.write_bytes(packed(entries, **payload_options))
        path.chmod(0o755)
        return path

    def probe_app(self, extra_entries=()):
        return self.write_packed([("probe", probe_bytes()), *extra_entries])

    def environment(self, **probe):
        env = dict(os.environ)
        env["TMPDIR"] = str(self.temp_dir)
        env["ONEFILE_PROBE_REPORT"] = str(self.report)
        for key, value in probe.items():
            env["ONEFILE_PROBE_" + key.upper()] = str(value)
        return env

    def run_app(self, app, args=(), *, argv0=None, env=None, cwd=None, timeout=60):
        """Runs app with argv [argv0 or its path, *args]; bytes output."""
        return subprocess.run([argv0 if argv0 is not None else str(app), *args], executable=str(app),
                              env=env if env is not None else self.environment(), cwd=cwd,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)

    def start_app(self, app, args=(), *, env=None, **popen_options):
        process = subprocess.Popen([str(app), *args], env=env if env is not None else self.environment(wait=1),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, **popen_options)
        self.addCleanup(self.reap, process)
        return process

    def reap(self, process):
        if process.poll() is None:
            # SIGTERM first: the launcher passes it on and removes the tree.
            # A SIGKILL alone leaves its child running with the pipes open,
            # and communicate() waited for that child forever.
            process.terminate()
            try:
                process.communicate(timeout=10)
                return
            except subprocess.TimeoutExpired:
                process.kill()
        process.communicate(timeout=30)

    def wait_ready(self, process, timeout=30):
        """Waits until the waiting probe has written its report."""
        ready = pathlib.Path(str(self.report) + ".ready")
        deadline = time.monotonic() + timeout
        while not ready.exists():
            if process.poll() is not None:
                self.fail("the launcher ended before its child was ready: %r" % (process.communicate(),))
            if time.monotonic() > deadline:
                self.fail("the probe did not get ready")
            time.sleep(0.01)
        return read_report(self.report)

    def extract_dir_of(self, report):
        return pathlib.Path(os.fsdecode(report["exe"][0])).parent

    def assertNoTree(self):
        self.assertEqual(onefile_dirs(self.temp_dir), [])

    def received_signals(self):
        path = pathlib.Path(str(self.report) + ".signals")
        return [int(line) for line in path.read_text().split()] if path.exists() else []


def signal_name(status):
    return signal.Signals(-status).name if status < 0 else status


# --- Trees of killed runs ----------------------------------------------------

def dead_pid():
    """A process id that no process has: the kernel's pid_max, one above the
    largest id it hands out. The id of a process that has just ended is not
    that: on a busy machine (a build beside the tests) it was taken again
    within the test, and the tree named for it looked in use."""
    with open("/proc/sys/kernel/pid_max") as file:
        return int(file.read())


def filetime_now():
    """Now, as the tree names count time: 100-ns units since 1601."""
    return time.time_ns() // 100 + 116444736000000000


def process_ended(pid):
    """Whether pid is gone or a zombie (an orphan waits for its reaper)."""
    try:
        with open("/proc/%d/stat" % pid) as file:
            return file.read().rpartition(")")[2].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


def end_process(pid, timeout=30):
    """SIGTERM to a process that is not the test's child, and its end."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + timeout
    while not process_ended(pid):
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            raise AssertionError("process %d did not end" % pid)
        time.sleep(0.01)
