"""Whole runs of packed files, interleaved, for a comparison by hand (not a
row of bench/run): bench/whole_runs.py ROUNDS FILE...

A .exe goes through the bench's runner under Wine (ONEFILE_WINEPREFIX set as
bench/run sets it), any other file runs natively; both with a temporary
directory of the bench's own, checked empty after each run. Prints the
median whole run, its fastest, and the medians of the unpacking (until the
program started) and of the rest (the program, its wait and the removal)."""

import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (found through the path above)


def main():
    rounds, files = int(sys.argv[1]), sys.argv[2:]
    runs = {f: [] for f in files}
    wine_temp, linux_temp = bench.TempDir("whole-wine"), bench.TempDir("whole-linux")
    os.makedirs(bench.WINE_CACHE_ROOT, exist_ok=True)
    for r in range(rounds):
        for f in files[r % len(files):] + files[:r % len(files)]:
            runs[f].append(bench.through_runner(f, wine_temp) if f.endswith(".exe")
                           else bench.native_run([f], linux_temp))
    for f in files:
        def median_ms(key):
            return statistics.median(v[key] for v in runs[f]) * 1000
        print("%-28s whole %7.1f ms (fastest %7.1f)  unpacking %7.1f  program and removal %7.1f"
              % (os.path.basename(f), median_ms("s"), min(v["s"] for v in runs[f]) * 1000,
                 median_ms("unpack_s"), median_ms("teardown_s")))


if __name__ == "__main__":
    main()
