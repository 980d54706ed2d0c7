#!/usr/bin/env python3
"""Figures of a workspace kept live by brindlex.watch_workspace, on a source tree of FILES files
(64 bytes each, a hundred to a directory) mapped into a workspace of the chosen strategy.

  latency  from a write in one source file to the end of the refresh it triggers, with the default
           500 ms debounce: median (and best, worst) of ROUNDS writes, each to another file. Beside
           it, refresh() of the same workspace alone, with nothing changed and after one change: the
           latency is the debounce plus the latter, plus the time the change takes to travel. Goal:
           median under 0.6 s.
  targeted refresh_paths of what changed, beside the one-entry mkdir (whose cost is the manifest's
           save, which any change pays): medians of ROUNDS calls of each of one rewritten file, of
           min(1000, FILES/100) rewritten files each in another directory, and of one unchanged file.
           Goals: one file at most 1.1x the mkdir, a thousand at most 1.5x; unchanged writes nothing.
  burst    BURST files in BURST/100 new directories created in one burst by another process under a
           watched source; the workspace is refreshed after each batch until every file is in its
           catalog. Prints the time to get there, the number of refreshes and whether a "rescan"
           came, and the process's peak RSS before and after (the watch's events are held in memory
           while they wait, so a burst must not make it grow without bound).
  idle     a watch of the FILES-file tree with nothing changing, for IDLE seconds, the main thread
           waiting in next_batch(): CPU time used by the whole process (user + system). Goal: no
           measurable CPU.

Run by hand, with the package importable (installed, or PYTHONPATH at a staged copy):
    python3 bench/watch_bench.py [--files 20000] [--rounds 10] [--burst 20000] [--idle 10] [--dir /tmp]
    python3 bench/watch_bench.py --only latency
    python3 bench/watch_bench.py --files 1000000 --strategy virtual --only latency --only targeted
"""
import argparse
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

import brindlex


def make_tree(root, files):
    for i in range(files):
        d = os.path.join(root, f"d{i // 100:04}")
        if i % 100 == 0:
            os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"f{i % 100:02}.txt"), "wb") as f:
            f.write(b"%064d" % i)


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024  # ru_maxrss is in KiB on Linux


def workspace(base, files, strategy):
    src = os.path.join(base, "src")
    make_tree(src, files)
    ws = brindlex.Workspace.init(os.path.join(base, "ws"), strategy)
    ws.map(src, "/src")
    return ws, src


def bench_latency(ws, src, args):
    noop, one = [], []
    for i in range(args.rounds):
        started = time.monotonic()
        ws.refresh()
        noop.append(time.monotonic() - started)
        with open(os.path.join(src, "d0000", f"f{i:02}.txt"), "ab") as f:
            f.write(b"-")
        started = time.monotonic()
        ws.refresh()
        one.append(time.monotonic() - started)
    rng = random.Random(7)
    latencies, refreshes = [], []
    with brindlex.watch_workspace(ws) as live:  # the default debounce, 500 ms
        for i in range(args.rounds):
            n = rng.randrange(args.files)
            path = os.path.join(src, f"d{n // 100:04}", f"f{n % 100:02}.txt")
            started = time.monotonic()
            with open(path, "ab") as f:
                f.write(b"+" * (i + 1))
            while True:
                summary = live.next_refresh(30)
                if summary is None:
                    sys.exit(f"latency: no refresh came within 30 s of writing {path}")
                if summary["refreshed"] >= 1:
                    break
            latencies.append(time.monotonic() - started)
            refreshes.append(live.last_seconds)
            while live.next_refresh(1.0) is not None:  # nothing else may be under way
                pass
    med = statistics.median(latencies)
    print(f"latency  write -> end of its refresh, {args.files:,} files, debounce 500 ms, {args.rounds} writes:")
    print(f"         median {med:.3f} s  best {min(latencies):.3f} s  worst {max(latencies):.3f} s"
          f"  (goal < 0.600 s: {'met' if med < 0.6 else 'NOT met'})")
    print(f"         of which the refresh_paths of the batch: median {statistics.median(refreshes):.3f} s")
    print(f"         refresh() alone: no-op median {statistics.median(noop):.3f} s, after one change (which saves "
          f"the manifest) median {statistics.median(one):.3f} s")


def bench_targeted(ws, src, args):
    def timed(call):
        started = time.monotonic()
        call()
        return time.monotonic() - started

    def rewrite(paths, i):
        for p in paths:
            with open(p, "ab") as f:
                f.write(b"%d" % i)

    dirs = args.files // 100
    spread = [os.path.join(src, f"d{d * dirs // min(1000, dirs):04}", "f07.txt") for d in range(min(1000, dirs))]
    one = os.path.join(src, "d0000", "f03.txt")
    mkdir, single, many, unchanged = [], [], [], []
    for i in range(args.rounds):
        mkdir.append(timed(lambda: ws.mkdir(f"/bench-mkdir-{i}")))
        rewrite([one], i)
        single.append(timed(lambda: ws.refresh_paths([one])))
        rewrite(spread, i)
        many.append(timed(lambda: ws.refresh_paths(spread)))
        unchanged.append(timed(lambda: ws.refresh_paths([one])))
    m = statistics.median(mkdir)
    print(f"targeted refresh_paths, {args.files:,} files, medians of {args.rounds}; one-entry mkdir {m * 1000:.0f} ms")
    for name, runs, goal in (("one rewritten file", single, 1.1), (f"{len(spread)} rewritten files", many, 1.5),
                             ("one unchanged file", unchanged, None)):
        r = statistics.median(runs)
        verdict = "" if goal is None else f" (goal <= {goal}x: {'met' if r / m <= goal else 'NOT met'})"
        print(f"         {name:<24} {r * 1000:7.0f} ms = {r / m:.2f}x mkdir{verdict}")


WRITER = textwrap.dedent("""
    import os, sys
    top, files = sys.argv[1], int(sys.argv[2])
    for i in range(files):
        d = os.path.join(top, f"burst{i // 100:04}")
        if i % 100 == 0:
            os.mkdir(d)
        with open(os.path.join(d, f"b{i % 100:02}.txt"), "wb") as f:
            f.write(b"%064d" % i)
""")


def bench_burst(base, args):
    ws, src = workspace(base, 100, args.strategy)
    rss_before = peak_rss_mib()
    refreshes = 0
    rescans = 0
    events = 0
    with brindlex.watch_workspace(ws) as live:
        started = time.monotonic()
        writer = subprocess.Popen([sys.executable, "-c", WRITER, src, str(args.burst)])
        writer.wait()
        written = time.monotonic() - started
        deadline = time.monotonic() + 300
        while len(ws.rglob("/src/burst*/b*")) < args.burst and time.monotonic() < deadline:
            if live.next_refresh(5) is not None:
                refreshes += 1
                events += len(live.last_events)
                rescans += sum(e.kind == "rescan" for e in live.last_events)
        done = time.monotonic() - started
    placed = len(ws.rglob("/src/burst*/b*"))  # a refresh adds files (new directories get no entry)
    print(f"burst    {args.burst:,} files in {args.burst // 100} new directories, written in {written:.2f} s by "
          f"another process:")
    print(f"         all in the workspace after {done:.2f} s: {placed:,} of {args.burst:,} files "
          f"({'complete' if placed == args.burst else 'INCOMPLETE'}), {refreshes} refreshes, "
          f"{events:,} events, {rescans} rescans")
    print(f"         peak RSS {rss_before:.1f} MiB before, {peak_rss_mib():.1f} MiB after")


def bench_idle(base, args):
    src = os.path.join(base, "idle")
    make_tree(src, args.files)
    with brindlex.watch([src]) as w:
        time.sleep(0.5)  # set-up done, nothing pending
        cpu0, wall0 = cpu_seconds(), time.monotonic()
        while time.monotonic() - wall0 < args.idle:
            batch = w.next_batch(args.idle - (time.monotonic() - wall0))
            if batch is not None:
                sys.exit(f"idle: something changed under {src}: {batch[:3]}")
        cpu, wall = cpu_seconds() - cpu0, time.monotonic() - wall0
    print(f"idle     a watch of {args.files:,} files, nothing changing, {wall:.1f} s: CPU {cpu * 1000:.1f} ms "
          f"({cpu / wall * 100:.3f} % of one core)")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--files", type=int, default=20000)
    p.add_argument("--rounds", type=int, default=10)
    p.add_argument("--burst", type=int, default=20000)
    p.add_argument("--idle", type=float, default=10.0)
    p.add_argument("--strategy", default="reflink", choices=["reflink", "symlink", "virtual"])
    p.add_argument("--dir", default=tempfile.gettempdir(), help="where the trees are made (default: the temp dir)")
    p.add_argument("--only", action="append", choices=["latency", "targeted", "burst", "idle"])
    args = p.parse_args()
    fstype = subprocess.run(["df", "--output=fstype", args.dir], capture_output=True, text=True).stdout.split()[-1]
    print(f"brindlex {brindlex.__version__}, {args.strategy} strategy, on {args.dir} ({fstype}), "
          f"{os.cpu_count()} CPUs")
    live_base = None  # latency and targeted share one workspace: a large one takes long to make
    try:
        for name, run in (("latency", bench_latency), ("targeted", bench_targeted), ("burst", bench_burst),
                          ("idle", bench_idle)):
            if args.only and name not in args.only:
                continue
            if name in ("latency", "targeted"):
                if live_base is None:
                    live_base = tempfile.mkdtemp(prefix="brindlex-watch-live-", dir=args.dir)
                    live = workspace(live_base, args.files, args.strategy)
                run(*live, args)
                continue
            base = tempfile.mkdtemp(prefix=f"brindlex-watch-{name}-", dir=args.dir)
            try:
                run(base, args)
            finally:
                shutil.rmtree(base, ignore_errors=True)
    finally:
        if live_base is not None:
            shutil.rmtree(live_base, ignore_errors=True)

if __name__ == "__main__":
    main()
