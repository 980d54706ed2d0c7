#!/usr/bin/env python3
"""Timings of snapshots from Python, side by side with the standard tool and with opening the workspace.

A source tree of ENTRIES catalog entries (the mount, its directories of a hundred files each, the
files; 64-byte files) is mapped at /w into a workspace of each chosen strategy (reflink and symlink
by default: both place every entry, so the snapshot has a link to make for every file). Two
measurements per strategy, each printed as our time, the peer's time and ours/peer (below 1.0 means
we are faster; "speed-up" is peer/ours):

  snapshot  Workspace.snapshot(NAME): the catalog recorded, a link made for every placed file and a
            directory for every directory entry, the manifest written  vs  cp -as ROOT/w DEST, a
            tree of links to the same materialised tree, made on the same file system.
            Goal: ours/peer <= 1.0.
  open      Workspace.open_snapshot(NAME) of that snapshot  vs  Workspace.open(ROOT) of the
            workspace: the same number of entries loaded from a manifest of the same size.
            Goal: ours/peer <= 1.0.

Every figure is the best (and the median) of ROUNDS runs with warm caches, ours and the peer
interleaved (their order swapped every round) after an untimed warm-up round. Before each timed
snapshot or copy the previous one is removed and the file system settled, both untimed.
Run with the package importable:  python3 bench/snapshot_bench.py [--help]
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

import brindlex

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_bench import Timings, cpu_seconds, fs_type, ms, print_table, remove, run_tool, settle, verdict  # noqa: E402

# --------------------------------------------------------------------------------------------------
# helpers


def make_tree(src, entries):
    """A tree that maps to `entries` catalog entries at a mount: directories d0000... of a hundred
    64-byte files each."""
    remove(src)
    os.makedirs(src)
    dirs = max(1, round((entries - 1) / 101))
    files = entries - 1 - dirs
    data = b"s" * 64
    directory = src
    for i in range(files):
        if i % 100 == 0:
            directory = os.path.join(src, f"d{i // 100:04d}")
            os.mkdir(directory)
        with open(os.path.join(directory, f"f{i:06d}.dat"), "wb") as f:
            f.write(data)
    return files, dirs


def interleaved(cases, rounds, before=None, after=None):
    """Runs every (name, job) once per round, the order reversed every other round, after one
    untimed warm-up round; `before` and `after` (given the case name) run untimed around each job.
    Returns the wall and the cpu timings."""
    t = Timings()
    for r in range(rounds + 1):
        order = cases if r % 2 == 0 else cases[::-1]
        for name, job in order:
            if before:
                before(name)
            cpu = cpu_seconds()
            start = time.perf_counter()
            result = job()
            took = time.perf_counter() - start
            cpu = cpu_seconds() - cpu
            del result  # freed outside the timed span
            if after:
                after(name)
            if r > 0:
                t.add(name, took)
                t.add(name + " cpu", cpu)
    return t


# --------------------------------------------------------------------------------------------------


def bench_strategy(strategy, src, work, args):
    root = os.path.join(work, f"ws-{strategy}")
    dest = os.path.join(work, "cp-as")
    remove(root)
    ws = brindlex.Workspace.init(root, strategy)
    start = time.perf_counter()
    summary = ws.map(src, "/w")
    took = time.perf_counter() - start
    total = ws.status()["total_entries"]
    placed = summary["reflinked"] + summary["copied"] + summary["symlinked"]
    print(f"  {strategy}: map of {total} entries ({placed} files placed, {summary['dirs_created']} "
          f"directories) in {took:.1f} s")
    tree = os.path.join(root, "w")
    name = "bench"

    def clear(case):
        if case == "snapshot":
            if name in ws.list_snapshots():
                ws.destroy_snapshot(name)
        else:
            remove(dest)
        settle()

    snap = interleaved([("snapshot", lambda: ws.snapshot(name)),
                        ("cp -as", lambda: run_tool(["cp", "-as", tree, dest]))],
                       args.rounds, before=clear)
    # A snapshot is left in place by the last round (or made now) for the open figures.
    if name not in ws.list_snapshots():
        ws.snapshot(name)
    links = sum(len(files) for _, _, files in os.walk(os.path.join(root, ".brindlex", "snapshots", name, "w")))
    remove(dest)
    opened = interleaved([("open_snapshot", lambda: ws.open_snapshot(name)),
                          ("Workspace.open", lambda: brindlex.Workspace.open(root))], args.rounds)
    manifest = os.path.getsize(os.path.join(root, ".brindlex", "manifest.json"))
    snap_manifest = os.path.getsize(os.path.join(root, ".brindlex", "snapshots", name, "manifest.json"))
    print(f"  {strategy}: snapshot tree of {links} links; manifests {manifest} bytes (workspace), "
          f"{snap_manifest} bytes (snapshot)")
    ws.destroy_snapshot(name)
    del ws
    remove(root)

    rows = []
    for ours, peer, t, goal in [("snapshot", "cp -as", snap, 1.0),
                                ("open_snapshot", "Workspace.open", opened, 1.0)]:
        ratio = t.best(ours) / t.best(peer)
        rows.append([f"{strategy} {ours}", ms(t.best(ours)), ms(t.median(ours)), peer,
                     ms(t.best(peer)), ms(t.median(peer)), f"{ratio:.2f}x",
                     f"{t.best(peer) / t.best(ours):.2f}", f"<= {goal:.1f}x", verdict(ratio <= goal),
                     ms(t.best(ours + " cpu")), ms(t.best(peer + " cpu"))])
    return rows, total


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--dir", default="/tmp", help="where the tree and the workspaces go (default /tmp)")
    p.add_argument("--entries", type=int, default=100000, help="catalog entries of the workspace (100000)")
    p.add_argument("--rounds", type=int, default=7, help="timed rounds per figure (7)")
    p.add_argument("--strategies", default="reflink,symlink",
                   help="strategies of the workspace, comma-separated (reflink,symlink)")
    args = p.parse_args()
    strategies = args.strategies.split(",")
    for s in strategies:
        if s not in ("reflink", "symlink"):
            p.error(f"--strategies: {s!r} places nothing to snapshot; choose reflink and/or symlink")
    print(f"brindlex from {os.path.dirname(brindlex.__file__)}; python {sys.version.split()[0]}; "
          f"{os.cpu_count()} cpus; load average {os.getloadavg()[0]:.2f}")
    start = time.perf_counter()
    work = tempfile.mkdtemp(prefix="brindlex-snapshot-", dir=args.dir)
    try:
        src = os.path.join(work, "src")
        took = time.perf_counter()
        files, dirs = make_tree(src, args.entries)
        print(f"  on {fs_type(work)} at {args.dir}; source tree of {files} files in {dirs} "
              f"directories generated in {time.perf_counter() - took:.1f} s")
        rows = []
        total = 0
        for strategy in strategies:
            more, total = bench_strategy(strategy, src, work, args)
            rows += more
        print_table(f"snapshots of a workspace of {total} entries on {fs_type(work)}; wall ms, "
                    f"best/median of {args.rounds}; cpu = best user+system ms (ours: this process; "
                    f"cp -as: the child)",
                    ["ours", "best", "median", "peer", "best", "median", "ours/peer", "speed-up",
                     "goal", "", "ours cpu", "peer cpu"], rows)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"\ntotal {time.perf_counter() - start:.0f} s")


if __name__ == "__main__":
    main()
