#!/usr/bin/env python3
"""rglob matcher pass against Python's re, side by side.

Builds 100,000 virtual paths (files and directories, 1-7 levels deep), writes them to a temporary
file, times the C++ matcher (bench/glob_bench.cpp: compile + one pass keeping the matches) and the
same job in Python: re compiled from fnmatch.translate (or an equivalent hand-written regex where
fnmatch has no such construct), applied over a list of the same paths.

Usage: python3 bench/glob_bench.py [BUILD_DIR]   (BUILD_DIR configured with -DBRINDLEX_BUILD_BENCH=ON
and built in Release; default build/bench)
"""
import fnmatch
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import time

PATHS = 100_000
ROUNDS = 20

WORDS = ["src", "docs", "data", "lib", "tests", "assets", "build", "notes", "img", "vendor",
         "core", "util", "alpha", "beta", "gamma", "report", "draft", "final", "misc", "old"]
EXTS = [".txt", ".md", ".py", ".json", ".rs", ".png", ".csv", ""]


def make_paths(n, seed=7):
    rng = random.Random(seed)
    paths = []
    while len(paths) < n:
        depth = rng.randint(0, 6)
        dirs = "".join("/" + rng.choice(WORDS) + str(rng.randint(0, 9)) for _ in range(depth))
        if rng.random() < 0.1:
            paths.append(dirs or "/" + rng.choice(WORDS))  # a directory entry
        else:
            name = rng.choice(WORDS) + "_" + str(rng.randint(0, 999)) + rng.choice(EXTS)
            paths.append(dirs + "/" + name)
    return paths


def time_python(paths, regex_text):
    times = []
    kept = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        match = re.compile(regex_text).match
        kept = [p for p in paths if match(p)]
        times.append((time.perf_counter() - start) * 1000)
    return min(times), statistics.median(times), len(kept)


def time_cpp(binary, paths_file, pattern):
    out = subprocess.run([binary, paths_file, pattern, str(ROUNDS)], check=True, capture_output=True,
                         text=True).stdout
    fields = dict(kv.split("=") for kv in out.split())
    return float(fields["best_ms"]), float(fields["median_ms"]), int(fields["matched"])


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/bench"
    binary = os.path.join(build, "glob_bench")
    paths = make_paths(PATHS)
    # (our pattern, the peer's regex text, what the peer's regex is)
    cases = [
        ("**/*.txt", fnmatch.translate("**/*.txt"), "fnmatch.translate"),
        ("/src*/**/*_1*.{txt,md}", r"(?s:/src[^/]*/(?:.*/)?[^/]*_1[^/]*\.(?:txt|md))\Z", "equivalent re"),
        ("**/data?/*", r"(?s:(?:.*/)?data[^/]/[^/]*)\Z", "equivalent re"),
    ]
    with tempfile.NamedTemporaryFile("w", suffix=".paths", delete=False) as f:
        f.write("\n".join(paths) + "\n")
        paths_file = f.name
    try:
        print(f"{PATHS} virtual paths, best / median of {ROUNDS} rounds, compile + one matching pass")
        print(f"{'pattern':<26}{'ours ms':>16}{'python re ms':>18}{'speed-up':>10}  matches (ours/re)")
        for pattern, regex_text, peer in cases:
            ours = time_cpp(binary, paths_file, pattern)
            theirs = time_python(paths, regex_text)
            print(f"{pattern:<26}{ours[0]:>8.2f} /{ours[1]:>6.2f}{theirs[0]:>10.2f} /{theirs[1]:>6.2f}"
                  f"{theirs[0] / ours[0]:>9.1f}x  {ours[2]}/{theirs[2]}  ({peer})")
            if ours[2] != theirs[2]:
                print(f"  WARNING: match counts differ for {pattern}")
    finally:
        os.unlink(paths_file)


if __name__ == "__main__":
    main()
