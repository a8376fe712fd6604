"""Console control events for a launcher under Wine.

A program runs through onefile-runner.exe (full exit code, a job that ends
whatever it left running) inside a pseudo-terminal made by script(1): only
there can the launcher relay Ctrl-C to its child with
GenerateConsoleCtrlEvent (without a terminal that fails with error 12). The
event itself is SIGINT to the launcher's own Linux process, which Wine turns
into CTRL_C_EVENT for that one process. A Ctrl-C typed into the terminal
goes to every process on the console instead, the runner included, which
then ends without reporting anything.

    run = ConsoleRun(exe, temp_dir=tmp, env={"ONEFILE_PROBE": "..."})
    run.interrupt()               # once the launcher's process is there
    result = run.wait()           # exit_code, alive, terminal
    run.cleanup()

What comes back through the terminal is mangled with escape codes and
carriage returns: the probe's out= file is where results are read.
"""

import os
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import time
from typing import Dict, List, NamedTuple, Optional

import wine

STATUS_CONTROL_C_EXIT = 0xC000013A


class Result(NamedTuple):
    exit_code: int          # all 32 bits, unsigned
    pid: int                # the program's Windows process id
    alive: Optional[int]    # processes of the runner's job still running
                            # when the program had ended (orphaned children)
    start: int              # system time (100 ns units) around the run
    end: int
    terminal: bytes         # everything written to the terminal, raw


def image_processes(exe: str) -> List[int]:
    """Linux pids of the Wine processes that have exe mapped as their image.
    A packed program's child has the same command line (and so the same
    Linux argv), but maps its own exe from the extraction directory."""
    needle = os.path.abspath(exe).encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if "wine" not in os.path.basename(os.readlink("/proc/%s/exe" % entry)):
                continue
            with open("/proc/%s/maps" % entry, "rb") as maps:
                if needle in maps.read():
                    found.append(int(entry))
        except OSError:
            continue  # gone meanwhile, or not ours to read
    return found


def wait_until(condition, what: str, timeout: float = 30) -> None:
    """Polls condition() until it holds; fails the test, naming what, after
    timeout seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting until " + what)
        time.sleep(0.01)


def kill_9(pid: int, exe: str) -> None:
    """kill -9 of the Wine processes that run exe, as a Linux user ends a
    launcher (pid, the Windows one, is for tables of ways to kill it)."""
    for linux_pid in image_processes(exe):
        os.kill(linux_pid, signal.SIGKILL)


# The ways a launcher is killed from outside, each (label, kill(pid, exe)).
LAUNCHER_KILLS = (("taskkill /f", wine.taskkill), ("kill -9 of the Wine process", kill_9))


class ConsoleRun:
    """Starts program through the runner under a pseudo-terminal; see the
    module text. The arguments mean what they mean for wine.run."""

    def __init__(self, program: str, command_line: Optional[str] = None, *,
                 temp_dir: Optional[str] = None, cwd: Optional[str] = None,
                 env: Optional[Dict[str, str]] = None, timeout: float = 30):
        self.program = program
        self.timeout = timeout
        self._scratch = tempfile.mkdtemp(prefix="onefile-console-")
        self._result = os.path.join(self._scratch, "result.txt")
        line_file = os.path.join(self._scratch, "cmdline.bin")
        if command_line is None:
            command_line = '"' + wine.wine_path(program) + '"'
        with open(line_file, "wb") as f:
            f.write(command_line.encode("utf-16-le", "surrogatepass"))
        args = [wine.WINE, wine.RUNNER, "--cmdline-file", wine.wine_path(line_file),
                "--result", wine.wine_path(self._result), "--timeout", str(int(timeout * 1000))]
        if cwd is not None:
            args += ["--cwd", wine.wine_path(cwd)]
        if temp_dir is not None:
            for name in ("TMP", "TEMP"):
                args += ["--env", name + "=" + wine.wine_path(temp_dir)]
        args.append(wine.wine_path(program))
        # -e: script's status is the runner's; -f: no buffering of the
        # terminal's output. Its input stays open (a closed one would end
        # the session early) and is never written.
        self._process = subprocess.Popen(
            ["script", "-qfec", shlex.join(args), "/dev/null"], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=wine.wine_environment(env))
        self._pid: Optional[int] = None

    def linux_pid(self, timeout: float = 20) -> Optional[int]:
        """The program's Linux pid, once its image is mapped; None if it
        ended (or never showed) within timeout seconds."""
        deadline = time.monotonic() + timeout
        while self._pid is None and time.monotonic() < deadline:
            found = image_processes(self.program)
            if found:
                self._pid = found[0]
            elif self._process.poll() is not None:
                break
            else:
                time.sleep(0.002)
        return self._pid

    def interrupt(self) -> bool:
        """SIGINT to the program's process: CTRL_C_EVENT in it. False when
        the process is not (or no longer) there."""
        pid = self.linux_pid()
        if pid is None:
            return False
        try:
            os.kill(pid, signal.SIGINT)
        except ProcessLookupError:
            return False
        return True

    def wait(self) -> Result:
        """Waits for the run; raises TimeoutError if the program did not end
        within the timeout (the runner then ended it and all it started)."""
        try:
            terminal, _ = self._process.communicate(timeout=self.timeout + 30)
        except subprocess.TimeoutExpired:
            self._process.kill()
            terminal, _ = self._process.communicate()
        report = wine.probe_report(self._result)
        if "timeout" in report:
            raise TimeoutError("%s did not end within %s s; terminal: %r"
                               % (self.program, self.timeout, terminal_text(terminal)[-1000:]))
        if "exit" not in report:
            raise wine.RunnerError("no exit code: script status %s, report %r, terminal: %r"
                                   % (self._process.returncode, report, terminal_text(terminal)[-1000:]))
        return Result(exit_code=int(report["exit"], 16), pid=int(report["pid"]),
                      alive=int(report["alive"]) if "alive" in report else None,
                      start=int(report["start"]), end=int(report["end"]), terminal=terminal)

    def cleanup(self) -> None:
        if self._process.poll() is None:
            self._process.kill()
            self._process.communicate()
        shutil.rmtree(self._scratch, ignore_errors=True)


def terminal_text(terminal: bytes) -> str:
    """What a terminal shows, roughly: escape codes and carriage returns
    dropped; for messages."""
    text = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", terminal).replace(b"\r", b"")
    return text.decode("utf-8", "replace")


def wait_for_report(path: str, key: str, timeout: float = 20, poll: float = 0.01) -> Dict[str, str]:
    """The probe report at path once it holds key (empty if it never did)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        report = wine.probe_report(path)
        if key in report:
            return report
        time.sleep(poll)
    return {}
