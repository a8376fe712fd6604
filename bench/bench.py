"""The launcher's benchmark; bench/run builds what it needs and starts this.

One run measures, interleaved round by round (A B A B ...), on the two
corpora of corpus.py and a tiny payload:
  1. the packed exe under Wine, whole run: from the creation of the launcher
     until it has ended, which is after its directory is gone;
  2. the launcher's decode-only rate for the same frame (its own reader, no
     files), the same code on a plain -O2 decoder, and `zstd -d --long=27`
     of the same frame natively;
  3. native `tar --zstd -xf` of the same files into a fresh directory, a
     trivial native program (/bin/true) and `rm -rf`;
  4. a tiny payload (just the trivial program) through the launcher against
     the trivial program started directly, both under the same runner;
then, apart from the timed rounds, 5. the launcher's peak memory, and
6. the size of both launcher executables and the packer's time and output
size at its default level for corpus A. It prints median, min and max of
each and the ratios from the same rounds, against the goals.
"""

import argparse
import os
import platform
import shutil
import statistics
import subprocess
import sys
import time

import corpus

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "lib"))
import onefile_format  # noqa: E402  (found through the path above)

WORK = os.path.join(ROOT, "build", "bench")
WINDOWS = os.path.join(ROOT, "build", "windows")
WINE = os.path.join(ROOT, "scripts", "wine")
PACKER = os.path.join(ROOT, "build", "host", "onefile-pack")
LAUNCHERS = {"GUI": os.path.join(WINDOWS, "onefile-launcher.exe"),
             "console": os.path.join(WINDOWS, "onefile-launcher-console.exe")}
TOOLS = os.path.join(WINDOWS, "bench")
RUNNER = os.path.join(TOOLS, "onefile-bench-runner.exe")
TRIVIAL = os.path.join(TOOLS, "onefile-bench-trivial.exe")
DECODERS = {"launcher": os.path.join(TOOLS, "onefile-decode-only.exe"),
            "plain -O2": os.path.join(TOOLS, "onefile-decode-only-plain.exe")}

MiB = 1024 * 1024
SIZE_GOAL = 98_304
MEMORY_CAP = 140 * MiB
MEMORY_MARGIN = 8 * MiB


class BenchError(Exception):
    pass


def wine_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine_environment():
    env = dict(os.environ)
    env["LC_ALL"] = "C.UTF-8"
    return env


def parse_report(text):
    report = {}
    for line in text.splitlines():
        key, sep, value = line.strip().partition("=")
        if sep:
            report[key] = float(value)
    return report


def run_checked(args, **kwargs):
    result = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, **kwargs)
    if result.returncode != 0:
        raise BenchError("%s failed with status %d: %s" % (" ".join(args), result.returncode,
                                                           result.stderr.decode(errors="replace").strip()))
    return result.stdout.decode(errors="replace")


# --- The measured commands ------------------------------------------------------
# Each returns a dict of values; "s" is the one that is compared.

class WineTemp:
    """The temporary directory that the launcher gets, checked empty after
    every run: a directory left behind is a failed run, not a fast one."""

    def __init__(self):
        self.path = os.path.join(WORK, "tmp", "wine")
        shutil.rmtree(self.path, ignore_errors=True)
        os.makedirs(self.path)

    def check_empty(self, what):
        left = os.listdir(self.path)
        if left:
            shutil.rmtree(self.path, ignore_errors=True)
            os.makedirs(self.path)
            raise BenchError("%s left %s behind in its temporary directory" % (what, left))


def through_runner(program, temp, *, memory=False):
    args = [WINE, RUNNER, "--env", "TEMP=" + wine_path(temp.path), "--env", "TMP=" + wine_path(temp.path)]
    if memory:
        args.append("--memory")
    report = parse_report(run_checked(args + [wine_path(program)], env=wine_environment()))
    if report.get("exit") != 0:
        raise BenchError("%s ended with exit code %r" % (program, report.get("exit")))
    temp.check_empty(os.path.basename(program))
    values = {"s": report["wall_us"] / 1e6}
    if "child_end_us" in report:
        values["unpack_s"] = report["child_start_us"] / 1e6
        values["teardown_s"] = (report["end_us"] - report["child_end_us"]) / 1e6
    if memory:
        values["peak_working_set"] = report["peak_working_set"]
        values["peak_private"] = report["peak_private"]
    return values


def decode_only(tool, packed, expected_bytes):
    report = parse_report(run_checked([WINE, tool, wine_path(packed)], env=wine_environment()))
    if report.get("bytes") != expected_bytes:
        raise BenchError("%s delivered %r bytes of entry stream, expected %d"
                         % (os.path.basename(tool), report.get("bytes"), expected_bytes))
    return {"s": report["seconds"], "rate": report["rate"]}


def zstd_decode(frame, stream_bytes):
    start = time.perf_counter()
    result = subprocess.run(["zstd", "-d", "-q", "--long=27", "-c", frame], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    if result.returncode != 0:
        raise BenchError("zstd -d failed: " + result.stderr.decode(errors="replace").strip())
    return {"s": seconds, "rate": stream_bytes / seconds / 1e6}


def native_pipeline(tarball):
    target = os.path.join(WORK, "tmp", "native")
    shutil.rmtree(target, ignore_errors=True)
    start = time.perf_counter()
    os.mkdir(target)
    run_checked(["tar", "--zstd", "-xf", tarball, "-C", target])
    unpacked = time.perf_counter()
    run_checked(["/bin/true"])
    removal = time.perf_counter()
    run_checked(["rm", "-rf", target])
    end = time.perf_counter()
    return {"s": end - start, "unpack_s": unpacked - start, "teardown_s": end - removal}


# --- Statistics and the table -------------------------------------------------------

class Series:
    """One command's results, kept by round so that ratios pair results
    taken next to each other in time."""

    def __init__(self, label):
        self.label = label
        self.rounds = []

    def add(self, round_index, value):
        while len(self.rounds) <= round_index:
            self.rounds.append([])
        self.rounds[round_index].append(value)

    def column(self, key="s"):
        return [v[key] for results in self.rounds for v in results]

    def per_round(self, key="s"):
        return [statistics.median(v[key] for v in results) for results in self.rounds]


def paired(a, b, key_a="s", key_b="s"):
    """Values of a and b taken side by side: run by run where both ran as
    often in every round, else the medians of each round."""
    if all(len(x) == len(y) for x, y in zip(a.rounds, b.rounds)):
        return a.column(key_a), b.column(key_b)
    return a.per_round(key_a), b.per_round(key_b)


def summary(numbers):
    return statistics.median(numbers), min(numbers), max(numbers)


WIDTH = 56


def format_row(label, numbers, unit, scale=1.0):
    median, low, high = (x * scale for x in summary(numbers))
    digits = 3 if max(abs(median), abs(high)) < 100 else 1
    return "%-*s %10.*f %10.*f %10.*f  %s" % (WIDTH, label, digits, median, digits, low, digits, high, unit)


def heading(text):
    return "%-*s %10s %10s %10s" % (WIDTH, text, "median", "min", "max")


def verdict_text(value, goal, higher_is_better):
    met = value >= goal if higher_is_better else value <= goal
    return met, "goal %s %.2f: %s" % (">=" if higher_is_better else "<=", goal, "met" if met else "MISSED")


# --- Preparation ------------------------------------------------------------------------

def entry_stream_bytes(folder, program):
    """Size of the entry stream the packer writes for folder: every file,
    its name as UTF-16 with a terminator, the 8-byte size, then the end
    marker."""
    total = 2
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            relative = os.path.relpath(path, folder).replace("/", "\\")
            total += len(relative.encode("utf-16-le")) + 2 + 8 + os.path.getsize(path)
    return total


def extract_frame(packed, frame):
    with open(packed, "rb") as f:
        data = f.read()
    start = onefile_format.u64(data, len(data) - 8) & 0xFFFFFFFF
    end = onefile_format.frame_end(data, start + 3, len(data) - 8)
    with open(frame, "wb") as f:
        f.write(data[start + 3:end])


def pack(folder_program, output):
    start = time.perf_counter()
    run_checked([PACKER, "--quiet", "-o", output, folder_program])
    return {"s": time.perf_counter() - start, "bytes": os.path.getsize(output)}


def prepare_corpus(which):
    manifest = corpus.ensure(WORK, which, TRIVIAL)
    manifest["stream_bytes"] = entry_stream_bytes(manifest["folder"], manifest["program"])
    manifest["packed"] = os.path.join(WORK, "packed-%s.exe" % which)
    manifest["frame"] = os.path.join(WORK, "frame-%s.zst" % which)
    manifest["tarball"] = os.path.join(WORK, "corpus-%s.tar.zst" % which)
    pack(manifest["program"], manifest["packed"])
    extract_frame(manifest["packed"], manifest["frame"])
    if not os.path.exists(manifest["tarball"]) or os.path.getmtime(manifest["tarball"]) < os.path.getmtime(
            manifest["folder"] + ".json"):
        run_checked(["tar", "--zstd", "-cf", manifest["tarball"], "-C", manifest["folder"], "."])
    return manifest


# --- The run --------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(prog="bench/run", description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="3 rounds, 1 memory and packer run (about 2 minutes)")
    parser.add_argument("--rounds", type=int, help="timed rounds (default 30, --quick 3)")
    args = parser.parse_args()
    rounds = args.rounds or (3 if args.quick else 30)
    decode_pairs = 3
    tiny_pairs = 4
    memory_runs = 1 if args.quick else 3
    pack_runs = 1 if args.quick else 5

    for path in [RUNNER, TRIVIAL, PACKER, *LAUNCHERS.values(), *DECODERS.values()]:
        if not os.path.exists(path):
            raise BenchError("missing %s: build first (bench/run does)" % path)
    os.makedirs(WORK, exist_ok=True)
    began = time.perf_counter()

    corpora = {which: prepare_corpus(which) for which in "ab"}
    tiny_folder = os.path.join(WORK, "tiny")
    shutil.rmtree(tiny_folder, ignore_errors=True)
    os.makedirs(tiny_folder)
    tiny_program = os.path.join(tiny_folder, corpus.PROGRAM_NAME)
    shutil.copyfile(TRIVIAL, tiny_program)
    tiny_packed = os.path.join(WORK, "packed-tiny.exe")
    pack(tiny_program, tiny_packed)
    tiny_stream = entry_stream_bytes(tiny_folder, tiny_program)
    temp = WineTemp()

    # A round: each corpus's commands, then the tiny pairs. Short commands
    # run several times a round, in turns (a b c a b c ...), so that one
    # scheduling hiccup on this shared machine weighs less.
    series = {}
    calls = {}
    plan = []

    def command(key, label, call):
        series[key] = Series(label)
        calls[key] = call

    for which, c in corpora.items():
        name = which.upper()
        command(name + ".launcher", "%s launcher under Wine, whole run" % name,
                lambda c=c: through_runner(c["packed"], temp))
        command(name + ".native", "%s tar --zstd -xf + /bin/true + rm -rf, native" % name,
                lambda c=c: native_pipeline(c["tarball"]))
        plan.append((1, [name + ".launcher", name + ".native"]))
        for decoder, tool in DECODERS.items():
            command("%s.decode.%s" % (name, decoder), "%s decode-only, %s decoder, Wine" % (name, decoder),
                    lambda c=c, tool=tool: decode_only(tool, c["packed"], c["stream_bytes"]))
        command(name + ".zstd", "%s zstd -d --long=27 of the same frame, native" % name,
                lambda c=c: zstd_decode(c["frame"], c["stream_bytes"]))
        plan.append((decode_pairs, ["%s.decode.%s" % (name, d) for d in DECODERS] + [name + ".zstd"]))
    command("tiny.launcher", "tiny payload through the launcher (runner, Wine)",
            lambda: through_runner(tiny_packed, temp))
    command("tiny.direct", "trivial program started directly (runner, Wine)",
            lambda: through_runner(tiny_program, temp))
    plan.append((tiny_pairs, ["tiny.launcher", "tiny.direct"]))

    def run_round(index):
        for times, keys in plan:
            for _ in range(times):
                for key in keys:
                    value = calls[key]()
                    if index >= 0:
                        series[key].add(index, value)

    print("bench: warm-up, then %d rounds" % rounds, flush=True)
    for key, call in calls.items():
        call()
    for r in range(rounds):
        run_round(r)
        print("bench: round %d/%d done (%.0f s)" % (r + 1, rounds, time.perf_counter() - began), flush=True)

    # Peak memory, apart: the sampling costs time.
    memory = {}
    for label, program in (("A launcher", corpora["a"]["packed"]), ("B launcher", corpora["b"]["packed"]),
                           ("tiny launcher", tiny_packed), ("trivial program alone", tiny_program)):
        memory[label] = [through_runner(program, temp, memory=True) for _ in range(memory_runs)]

    packing = [pack(corpora["a"]["program"], corpora["a"]["packed"]) for _ in range(pack_runs)]
    total = time.perf_counter() - began

    report(series, corpora, tiny_stream, memory, packing, rounds, total)


def revision():
    try:
        head = run_checked(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"]).strip()
        dirty = run_checked(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no"]).strip()
        return head + ("+changes" if dirty else "")
    except (BenchError, OSError):
        return "unknown"


def report(series, corpora, tiny_stream, memory, packing, rounds, total):
    out = []
    w = out.append
    verdicts = []
    w("")
    w("onefile benchmark, %s, revision %s: %d rounds; %d CPUs; %s; %.0f s in all"
      % (time.strftime("%Y-%m-%d %H:%M"), revision(), rounds, len(os.sched_getaffinity(0)), platform.platform(), total))
    for which, c in corpora.items():
        w("corpus %s: %d files in %s folders, %d bytes (entry stream %d), packed %d bytes, digest %s"
          % (which.upper(), c["files"], c.get("folders", 0), c["bytes"], c["stream_bytes"],
             os.path.getsize(c["packed"]), c["digest"][:16]))
    w("")
    w(heading("times (s)"))
    for s in series.values():
        w(format_row("%s (%d)" % (s.label, len(s.column())), s.column(), "s"))
    w("")
    w(heading("phases of the launcher's run (s)"))
    for name in ("A", "B", "tiny"):
        launcher = series[name + ".launcher"]
        w(format_row("%s launcher: its start until the child's start" % name, launcher.column("unpack_s"), "s"))
        w(format_row("%s launcher: the child's end until its own (removal)" % name,
                     launcher.column("teardown_s"), "s"))
        if name + ".native" in series:
            w(format_row("%s native: tar --zstd -xf alone" % name, series[name + ".native"].column("unpack_s"), "s"))
            w(format_row("%s native: rm -rf" % name, series[name + ".native"].column("teardown_s"), "s"))
    w("")
    w(heading("rates (MB/s of entry stream, 10^6 bytes)"))
    for name in "AB":
        for key in ("decode.launcher", "decode.plain -O2", "zstd"):
            s = series["%s.%s" % (name, key)]
            w(format_row(s.label.replace(" of the same frame", ""), s.column("rate"), "MB/s"))
    w("")

    w(heading("ratios, side by side in the same rounds"))

    def ratio(label, a, b, goal=None, higher=False, key_a="s", key_b="s"):
        numerators, denominators = paired(series[a], series[b], key_a, key_b)
        ratios = [x / y for x, y in zip(numerators, denominators)]
        median, low, high = summary(ratios)
        text = ""
        if goal is not None:
            met, text = verdict_text(median, goal, higher)
            verdicts.append((label, met))
        w("%-*s %10.3f %10.3f %10.3f  %s" % (WIDTH, label, median, low, high, text))

    def best_ratio(label, a, b, key):
        # The fastest run of each: noise on a shared machine only ever slows
        # a CPU-bound run down.
        w("%-*s %10.3f" % (WIDTH, label, max(series[a].column(key)) / max(series[b].column(key))))

    ratio("B launcher / native pipeline", "B.launcher", "B.native", 1.3)
    ratio("A launcher / native pipeline", "A.launcher", "A.native", 3.5)
    ratio("A launcher's unpacking / tar --zstd -xf alone", "A.launcher", "A.native", key_a="unpack_s",
          key_b="unpack_s")
    ratio("A launcher's removal / its whole run", "A.launcher", "A.launcher", 0.1, key_a="teardown_s")
    ratio("B launcher's removal / its whole run", "B.launcher", "B.launcher", key_a="teardown_s")
    ratio("tiny payload via launcher / program directly", "tiny.launcher", "tiny.direct", 1.25)
    for name in "AB":
        ratio("%s decode rate, launcher / plain -O2 decoder" % name, "%s.decode.launcher" % name,
              "%s.decode.plain -O2" % name, 0.95, True, "rate", "rate")
        best_ratio("%s   the same, fastest run of each" % name, "%s.decode.launcher" % name,
                   "%s.decode.plain -O2" % name, "rate")
        ratio("%s decode rate, launcher (Wine) / zstd -d (native)" % name, "%s.decode.launcher" % name,
              "%s.zstd" % name, None, True, "rate", "rate")
        ratio("%s launcher run / its decode-only time" % name, "%s.launcher" % name,
              "%s.decode.launcher" % name)
    w("")

    # Under Wine every process maps Wine's own libraries too: the trivial
    # program's peak is that floor, and what the launcher adds to it is what
    # the goal is about. The 140 MiB cap holds for the raw figure as well.
    runs = len(next(iter(memory.values())))
    w(heading("peak memory (MiB), %d runs each" % runs))
    floor = statistics.median(r["peak_working_set"] for r in memory["trivial program alone"])
    decoded = {"A launcher": corpora["a"]["stream_bytes"], "B launcher": corpora["b"]["stream_bytes"],
               "tiny launcher": tiny_stream}
    for label, results in memory.items():
        peaks = [r["peak_working_set"] for r in results]
        w(format_row(label + ", peak working set", peaks, "MiB", 1 / MiB))
        if label in decoded:
            limit = min(decoded[label] + MEMORY_MARGIN, MEMORY_CAP)
            met = max(peaks) - floor <= limit and max(peaks) <= MEMORY_CAP
            verdicts.append(("peak memory, " + label, met))
            w(format_row(label + ", over the trivial program's", [p - floor for p in peaks],
                         "MiB  goal <= %.1f (raw <= %.0f): %s"
                         % (limit / MiB, MEMORY_CAP / MiB, "met" if met else "MISSED"), 1 / MiB))
        w(format_row(label + ", private bytes (sampled)", [r["peak_private"] for r in results], "MiB",
                     1 / MiB))
    w("")

    w(heading("sizes and the packer"))
    for label, path in LAUNCHERS.items():
        size = os.path.getsize(path)
        met = size <= SIZE_GOAL
        verdicts.append(("%s launcher size" % label, met))
        w("%-*s %10d bytes  goal <= %d: %s" % (WIDTH, "%s launcher" % label, size, SIZE_GOAL,
                                               "met" if met else "MISSED"))
    w(format_row("packer, corpus A, default level (%d runs)" % len(packing), [p["s"] for p in packing], "s"))
    w("%-*s %10d bytes (%.1f%% of the files)" % (WIDTH, "packed corpus A", packing[-1]["bytes"],
                                                100.0 * packing[-1]["bytes"] / corpora["a"]["bytes"]))
    w("")
    missed = [label for label, met in verdicts if not met]
    w("goals: %d of %d met%s" % (len(verdicts) - len(missed), len(verdicts),
                                 "; missed: " + "; ".join(missed) if missed else ""))
    print("\n".join(out))


if __name__ == "__main__":
    try:
        main()
    except BenchError as error:
        print("bench: " + str(error), file=sys.stderr)
        sys.exit(1)
