#!/usr/bin/env python3
"""End-to-end timings of the installed package from Python, side by side with the standard tools.

Three measurements, each printed as a table of our time, the peer's time and ours/peer (below 1.0
means we are faster; "speed-up" columns are peer/ours):

  map    A tree of FILES files of 1-8 KiB, a hundred to a directory (fixed seed), mapped end to end
         (Workspace.init + map at "/" + manifest saved) into a fresh destination:
           reflink strategy  vs  cp -a --reflink=auto SRC DST (&& sync -f DST)  and  shutil.copytree
           symlink strategy  vs  cp -as SRC DST (&& sync -f DST)
           virtual strategy  vs  cp -as SRC DST
         on --dir (default /tmp) and, when given, on a reflink-capable XFS (--xfs-dir).
  query  A virtual workspace of ENTRIES file entries built with map_batch (each pair names the same
         small real file): rglob("**/*.txt") vs Python's re over a list of the same paths, and
         exists()/stat() per call vs a dict lookup made through a method call.
  edit   Workspaces of 25k/50k/100k entries mapped from real trees (ten top-level directories, each a
         tenth of the catalog): cp, mv and unmap of one tenth, export_mapping(), next to cp -a, mv
         and rm -rf of the same materialised subtree on disk.

Every figure is the best of ROUNDS runs with warm caches, ours and the peers interleaved; the
file system is settled (settle()) before each timed run, and the destination is removed after it,
both untimed. Run from anywhere with the package installed:  python3 bench/e2e_bench.py [--help]
"""
import argparse
import fnmatch
import os
import random
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import brindlex

# --------------------------------------------------------------------------------------------------
# helpers


def fs_type(path):
    """File-system type of the mount holding `path`, as df names it (ext4, xfs, overlay, tmpfs...)."""
    out = subprocess.run(["df", "--output=fstype", path], check=True, capture_output=True,
                         text=True).stdout.split()
    return out[-1]


def settle():
    """Writes back dirty pages, waits for the work a file system defers (XFS frees the inodes of
    removed files in the background, after their unlink returns), and writes back what that did.
    Without the pause, the first flush of the next timed run would write the previous run's frees:
    a job that flushes (every changing operation of ours) would pay for one that did not (rm -rf,
    or the removal of the last run's copy)."""
    os.sync()
    time.sleep(0.3)
    os.sync()


def run_tool(args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)


def remove(path):
    if os.path.lexists(path):
        shutil.rmtree(path)


class Timings:
    def __init__(self):
        self.runs = {}

    def add(self, name, seconds):
        self.runs.setdefault(name, []).append(seconds)

    def best(self, name):
        return min(self.runs[name])

    def median(self, name):
        return statistics.median(self.runs[name])


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def cpu_seconds():
    """User + system time of this process (all its threads) and of its waited-for children."""
    me = resource.getrusage(resource.RUSAGE_SELF)
    kids = resource.getrusage(resource.RUSAGE_CHILDREN)
    return me.ru_utime + me.ru_stime + kids.ru_utime + kids.ru_stime


def ms(seconds):
    return f"{seconds * 1000:.1f}"


def verdict(ok):
    return "met" if ok else "MISSED"


def print_table(title, header, rows):
    print()
    print(title)
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    line = lambda r: "  ".join(str(c).ljust(w) if i == 0 else str(c).rjust(w)
                               for i, (c, w) in enumerate(zip(r, widths)))
    print("  " + line(header))
    print("  " + "  ".join("-" * w for w in widths))
    for r in rows:
        print("  " + line(r))


# --------------------------------------------------------------------------------------------------
# 1. map end to end


def make_file_tree(src, files, seed=42):
    """FILES files of 1-8 KiB under SRC/dNNNN/fNNNNNN.dat, a hundred to a directory."""
    remove(src)
    os.makedirs(src)
    rng = random.Random(seed)
    block = bytes(rng.randrange(ord("a"), ord("z") + 1) for _ in range(8192))
    directory = src
    for i in range(files):
        if i % 100 == 0:
            directory = os.path.join(src, f"d{i // 100:04d}")
            os.mkdir(directory)
        with open(os.path.join(directory, f"f{i:06d}.dat"), "wb") as f:
            f.write(block[:rng.randint(1024, 8192)])


def map_cases(src, work, rounds, with_copytree):
    """Returns the timings and one map summary per strategy, on the file system holding `work`."""
    dst = os.path.join(work, "dst")
    summaries = {}

    phases = Timings()

    def ours(strategy):
        def job():
            start = time.perf_counter()
            ws = brindlex.Workspace.init(dst, strategy)
            middle = time.perf_counter()
            summary = ws.map(src, "/")
            end = time.perf_counter()
            phases.add(strategy + " init", middle - start)
            phases.add(strategy + " map", end - middle)
            # untimed by the caller: one more save of the same catalog, for the breakdown
            took, _ = timed(lambda: ws.mkdir("/phase-probe"))
            phases.add(strategy + " save", took)
            return summary
        return job

    cases = [
        ("reflink", ours("reflink")),
        ("cp -a --reflink=auto", lambda: run_tool(["cp", "-a", "--reflink=auto", src, dst])),
        # A map returns only once what it placed is on disk; the fair peer flushes too.
        ("cp -a --reflink=auto && sync -f", lambda: run_tool(
            ["sh", "-c", 'cp -a --reflink=auto "$1" "$2" && sync -f "$2"', "sh", src, dst])),
        ("symlink", ours("symlink")),
        ("cp -as", lambda: run_tool(["cp", "-as", src, dst])),
        ("cp -as && sync -f", lambda: run_tool(["sh", "-c", 'cp -as "$1" "$2" && sync -f "$2"', "sh", src, dst])),
        ("virtual", ours("virtual")),
    ]
    if with_copytree:
        cases.insert(2, ("shutil.copytree", lambda: shutil.copytree(src, dst, symlinks=True)))
    t = Timings()
    for r in range(rounds + 1):  # round 0 warms the caches and is not counted
        for name, job in cases:
            remove(dst)
            settle()
            cpu = cpu_seconds()
            took, result = timed(job)
            cpu = cpu_seconds() - cpu
            if r > 0:
                t.add(name, took)
                t.add(name + " cpu", cpu)
            if isinstance(result, dict):
                summaries[name] = result
        remove(dst)
    return t, summaries, phases


def report_map(label, t, summaries, with_copytree, files, rounds):
    rows = []
    goal_rows = [
        ("reflink", "cp -a --reflink=auto && sync -f", 1.0),
        ("reflink", "cp -a --reflink=auto", None),
        ("symlink", "cp -as && sync -f", 1.0),
        ("symlink", "cp -as", None),
        ("virtual", "cp -as", 0.5),
    ]
    if with_copytree:
        goal_rows.insert(1, ("reflink", "shutil.copytree", 0.5))
    for ours, peer, goal in goal_rows:
        ratio = t.best(ours) / t.best(peer)
        cpu_ratio = t.best(ours + " cpu") / t.best(peer + " cpu")
        rows.append([f"{ours} strategy", ms(t.best(ours)), ms(t.median(ours)), peer, ms(t.best(peer)),
                     ms(t.median(peer)), f"{ratio:.2f}x", f"{t.best(peer) / t.best(ours):.2f}",
                     "-" if goal is None else f"<= {goal:.1f}x", "" if goal is None else verdict(ratio <= goal),
                     ms(t.best(ours + " cpu")),
                     ms(t.best(peer + " cpu")), f"{cpu_ratio:.2f}x"])
    print_table(f"map end to end (init + map + manifest saved), {files} files, {label}; "
                f"wall ms, best/median of {rounds}; cpu = best user+system ms (ours: all threads; "
                f"peer: the child, or this process for copytree)",
                ["ours", "best", "median", "peer", "best", "median", "ours/peer", "speed-up", "goal",
                 "", "ours cpu", "peer cpu", "cpu ratio"], rows)
    for name, s in summaries.items():
        counts = ", ".join(f"{k} {v}" for k, v in s.items() if v)
        print(f"  {name} summary: {counts}")


def report_phases(p):
    """Where the time of a map goes, from what Python can see: init and map apart, one later save
    of the same catalog (a one-entry mkdir), and the virtual strategy's map, which is the scan, the
    catalog and the save without any file placed."""
    base = p.best("virtual map") - p.best("virtual save")
    rows = []
    for s in ["reflink", "symlink", "virtual"]:
        place = p.best(s + " map") - p.best("virtual map")
        rows.append([s, ms(p.best(s + " init")), ms(p.best(s + " map")), ms(base),
                     ms(p.best(s + " save")), ms(place) if s != "virtual" else "-"])
    print_table("  breakdown (best of each part, ms): scan+catalog = virtual map - save; placing "
                "files = map - virtual map; save = a later one-entry mkdir of the same catalog "
                "(its fsync has no pending file creations to flush, unlike map's own save)",
                ["strategy", "init", "map", "scan+catalog", "save", "placing files"], rows)


def bench_map(args):
    print(f"\n=== 1. map end to end: {args.files} files of 1-8 KiB, 100 per directory, seed 42 ===")
    places = [(args.dir, True)]
    if args.xfs_dir:
        places.append((args.xfs_dir, args.xfs_copytree))
    for place, with_copytree in places:
        work = tempfile.mkdtemp(prefix="brindlex-e2e-", dir=place)
        try:
            src = os.path.join(work, "src")
            took, _ = timed(lambda: make_file_tree(src, args.files))
            label = f"{fs_type(work)} at {place}"
            print(f"  source tree on {label}: generated in {took:.1f} s")
            t, summaries, phases = map_cases(src, work, args.rounds, with_copytree)
            report_map(label, t, summaries, with_copytree, args.files, args.rounds)
            report_phases(phases)
        finally:
            shutil.rmtree(work, ignore_errors=True)


# --------------------------------------------------------------------------------------------------
# 2. queries on a large catalog

WORDS = ["src", "docs", "data", "lib", "tests", "assets", "build", "notes", "img", "vendor",
         "core", "util", "alpha", "beta", "gamma", "report", "draft", "final", "misc", "old"]
EXTS = [".txt", ".md", ".py", ".json", ".rs", ".png", ".csv", ""]


def virtual_file_paths(n, seed=7):
    """N distinct absolute virtual paths of files, 0-6 directories deep. Directory components are
    word+digit and file names word_number.ext, so no path is also a directory of another."""
    rng = random.Random(seed)
    seen = set()
    paths = []
    while len(paths) < n:
        depth = rng.randint(0, 6)
        dirs = "".join("/" + rng.choice(WORDS) + str(rng.randint(0, 9)) for _ in range(depth))
        p = dirs + "/" + rng.choice(WORDS) + "_" + str(rng.randint(0, 99999)) + rng.choice(EXTS)
        if p not in seen:
            seen.add(p)
            paths.append(p)
    return paths


class DictCatalog:
    """The peer for exists()/stat(): a dict reached through a method call, as ours is."""

    def __init__(self, d):
        self.d = d

    def exists(self, p):
        return p in self.d

    def stat(self, p):
        return self.d[p]


def per_call_ns(fn, keys, rounds):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter_ns()
        for k in keys:
            fn(k)
        best = min(best, (time.perf_counter_ns() - start) / len(keys))
    return best


def bench_query(args):
    n = args.entries
    print(f"\n=== 2. queries on a virtual workspace of {n} file entries ===")
    work = tempfile.mkdtemp(prefix="brindlex-e2e-", dir=args.dir)
    try:
        one = os.path.join(work, "one.txt")
        with open(one, "wb") as f:
            f.write(b"x" * 100)
        paths = virtual_file_paths(n)
        ws = brindlex.Workspace.init(os.path.join(work, "ws"), "virtual")
        took, summary = timed(lambda: ws.map_batch([(one, p) for p in paths]))
        print(f"  built with one map_batch of {n} (source, virtual path) pairs, all naming one "
              f"100-byte file: {took:.2f} s ({summary['entries_added']} entries)")
        catalog_paths = ws.rglob("**")  # the same paths in catalog order, for the peer's list

        # rglob against re over a list of the same paths: compile + one pass, keeping the matches.
        pattern = "**/*.txt"
        peers = [("re(fnmatch.translate)", fnmatch.translate(pattern)),
                 ("re, same semantics", r"(?s:(?:.*/)?[^/]*\.txt)\Z")]
        t = Timings()
        counts = {}
        for _ in range(args.query_rounds):
            took, found = timed(lambda: ws.rglob(pattern))
            t.add("ours", took)
            counts["ours"] = len(found)
            for name, text in peers:
                def job(text=text):
                    match = re.compile(text).match
                    return [p for p in catalog_paths if match(p)]
                took, found = timed(job)
                t.add(name, took)
                counts[name] = len(found)
        rows = []
        for name, text in peers:
            speed = t.best(name) / t.best("ours")
            rows.append([f'rglob("{pattern}")', ms(t.best("ours")), counts["ours"], name,
                         ms(t.best(name)), counts[name], f"{t.best('ours') / t.best(name):.2f}x",
                         f"{speed:.1f}", ">= 3x faster", verdict(speed >= 3.0)])
        print_table(f"rglob over {n} entries vs re over a list of the same paths (compile + one "
                    f"pass, matches kept); ms, best of {args.query_rounds}",
                    ["ours", "ms", "matches", "peer", "ms", "matches", "ours/peer", "speed-up",
                     "goal", ""], rows)
        for name, text in peers:
            print(f"  {name}: {text}")
        if len(set(counts.values())) != 1:
            print(f"  WARNING: match counts differ: {counts}")

        # exists()/stat() per call, every path once per round (hits), plus misses for exists.
        rng = random.Random(3)
        keys = catalog_paths[:]
        rng.shuffle(keys)
        misses = [p + ".missing" for p in keys]
        records = {p: ws.stat(p) for p in catalog_paths}
        peer = DictCatalog(records)
        loop = per_call_ns(lambda p: None, keys, args.query_rounds)
        rows = []
        for label, ours_fn, peer_fn, ks in [
                ("exists (hit)", ws.exists, peer.exists, keys),
                ("exists (miss)", ws.exists, peer.exists, misses),
                ("stat (hit)", ws.stat, peer.stat, keys)]:
            a = per_call_ns(ours_fn, ks, args.query_rounds)
            b = per_call_ns(peer_fn, ks, args.query_rounds)
            rows.append([label, f"{a:.0f}", f"{b:.0f}", f"{a / b:.2f}x", f"{a - loop:.0f}",
                         f"{b - loop:.0f}"])
        print_table(f"per call over {n} distinct paths in random order, ns/call, best of "
                    f"{args.query_rounds}; peer: a class whose method does `p in self.d` / "
                    f"`self.d[p]` (a stored stat dict)",
                    ["call", "ours", "dict via method", "ours/peer", "ours - loop", "peer - loop"],
                    rows)
        print(f"  loop overhead (a Python loop calling a no-op lambda): {loop:.0f} ns/call")
    finally:
        shutil.rmtree(work, ignore_errors=True)


# --------------------------------------------------------------------------------------------------
# 3. subtree edits and export on large catalogs


def make_edit_tree(src, entries):
    """Ten top-level directories t0..t9 under SRC, each holding a tenth of `entries` catalog
    entries (itself, its directories of a hundred files, the files); files of 64 bytes."""
    remove(src)
    os.makedirs(src)
    per_top = entries // 10
    dirs = round((per_top - 1) / 101)
    files = per_top - 1 - dirs
    data = b"y" * 64
    for t in range(10):
        top = os.path.join(src, f"t{t}")
        os.mkdir(top)
        for i in range(files):
            if i % 100 == 0:
                d = os.path.join(top, f"d{i // 100:03d}")
                os.mkdir(d)
            with open(os.path.join(d, f"f{i:05d}.dat"), "wb") as f:
                f.write(data)


def bench_edit(args):
    sizes = [int(s) for s in args.edit_sizes.split(",")]
    strategies = args.edit_strategies.split(",")
    print(f"\n=== 3. subtree edits on catalogs of {', '.join(map(str, sizes))} entries; "
          f"strategies {', '.join(strategies)} ===")
    work = tempfile.mkdtemp(prefix="brindlex-e2e-", dir=args.dir)
    print(f"  on {fs_type(work)} at {args.dir}; each workspace maps its tree at /w, so the subtree "
          f"/w/t3 holds a tenth of the catalog; per round, in order: cp /w/t3 -> /w/c, mv /w/c -> "
          f"/w/m, unmap /w/m (so cp/mv run on a catalog 1.1x the size), export_mapping() (beside "
          f"dict(sorted(pairs)) of its (source, virtual) pairs in catalog order), and a "
          f"mkdir + rmdir of one empty directory (a one-entry edit: mostly the manifest save)")
    print(f"  peers on the materialised tree of the same workspace: cp -a ROOT/w/t3 ROOT/pc, mv "
          f"ROOT/pc ROOT/pm, rm -rf ROOT/pm (for the virtual strategy: on the source tree)")
    rows = []
    per_entry = {}
    try:
        for size in sizes:
            src = os.path.join(work, f"src{size}")
            took, _ = timed(lambda: make_edit_tree(src, size))
            print(f"  source tree for {size}: generated in {took:.1f} s")
            for strategy in strategies:
                root = os.path.join(work, f"ws-{strategy}")
                remove(root)
                settle()
                ws = brindlex.Workspace.init(root, strategy)
                took, summary = timed(lambda: ws.map(src, "/w"))
                total = ws.status()["total_entries"]
                sub = len(ws.rglob("/w/t3/**"))
                # the reference for export_mapping: the same dict built in Python from its pairs,
                # listed in catalog order (strings already made; ours creates them)
                pairs = [(ws.stat(p)["source_path"], p) for p in ws.rglob("**")
                         if ws.stat(p)["entry_type"] == "File"]
                t = Timings()
                disk = os.path.join(root, "w") if strategy != "virtual" else src
                for _ in range(args.edit_rounds):
                    for name, job in [
                            ("cp", lambda: ws.cp("/w/t3", "/w/c")),
                            ("mv", lambda: ws.mv("/w/c", "/w/m")),
                            ("unmap", lambda: ws.unmap("/w/m")),
                            ("export_mapping", lambda: ws.export_mapping()),
                            ("mkdir+rmdir", lambda: (ws.mkdir("/e"), ws.rmdir("/e", False))),
                            ("dict(sorted(pairs))", lambda: dict(sorted(pairs))),
                            ("cp -a", lambda: run_tool(["cp", "-a", os.path.join(disk, "t3"),
                                                        os.path.join(disk, "pc")])),
                            ("mv (disk)", lambda: run_tool(["mv", os.path.join(disk, "pc"),
                                                            os.path.join(disk, "pm")])),
                            ("rm -rf", lambda: run_tool(["rm", "-rf", os.path.join(disk, "pm")]))]:
                        settle()  # no write-back of the previous step inside this one
                        took_op, _ = timed(job)
                        t.add(name, took_op)
                assert ws.status()["total_entries"] == total
                for name, peer in [("cp", "cp -a"), ("mv", "mv (disk)"), ("unmap", "rm -rf"),
                                   ("export_mapping", "dict(sorted(pairs))"), ("mkdir+rmdir", None)]:
                    ns = t.best(name) * 1e9 / total
                    per_entry[(strategy, name, size)] = ns
                    save = t.best("mkdir+rmdir") / 2
                    saves = 1 if name in ("cp", "mv", "unmap") else 0
                    rows.append([f"{strategy} {size}", name, ms(t.best(name)),
                                 ms(t.best(name) - save) if saves else "-",
                                 peer or "-", ms(t.best(peer)) if peer else "-",
                                 f"{t.best(name) / t.best(peer):.2f}x" if peer else "-",
                                 f"{ns:.0f}"])
                print(f"  {strategy} {size}: map of {summary['entries_added']} entries in "
                      f"{took:.2f} s; catalog {total} entries, subtree {sub}")
                del ws
                remove(root)
            remove(src)
        print_table(f"subtree edits, ms, best of {args.edit_rounds} (ns/entry = time / catalog "
                    f"entries; every edit ends by saving the whole manifest: 'ours - save' takes "
                    f"off half of mkdir+rmdir, i.e. one save of that catalog)",
                    ["catalog", "op", "ours", "ours - save", "peer", "peer ms", "ours/peer",
                     "ns/entry"], rows)
        if len(sizes) > 1:
            names = ["cp", "mv", "unmap", "export_mapping", "mkdir+rmdir"]
            growth = []
            for strategy in strategies:
                for name in names:
                    vals = [per_entry[(strategy, name, s)] for s in sizes]
                    growth.append([strategy, name] + [f"{v:.0f}" for v in vals] +
                                  [f"{vals[-1] / vals[0]:.2f}"])
            print_table("linearity: ns per catalog entry at each size (a constant row means "
                        "linear cost; the subtree is a tenth of the catalog at every size)",
                        ["strategy", "op"] + [f"{s}" for s in sizes] +
                        [f"{sizes[-1]}/{sizes[0]}"], growth)
    finally:
        shutil.rmtree(work, ignore_errors=True)


# --------------------------------------------------------------------------------------------------


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--dir", default="/tmp", help="where the trees and workspaces go (default /tmp)")
    p.add_argument("--xfs-dir", default="/mnt/xfs" if os.path.ismount("/mnt/xfs") else "",
                   help="a reflink-capable XFS for the reflink map case ('' to skip; default "
                        "/mnt/xfs when mounted)")
    p.add_argument("--xfs-copytree", action="store_true",
                   help="also time shutil.copytree on the XFS (off: it fills a small image)")
    p.add_argument("--files", type=int, default=20000, help="files in the map tree (20000)")
    p.add_argument("--rounds", type=int, default=7, help="timed runs per map case (7)")
    p.add_argument("--entries", type=int, default=100000, help="entries for the queries (100000)")
    p.add_argument("--query-rounds", type=int, default=7, help="rounds per query figure (7)")
    p.add_argument("--edit-sizes", default="25000,50000,100000",
                   help="catalog sizes for the edits (25000,50000,100000)")
    p.add_argument("--edit-strategies", default="reflink,symlink,virtual",
                   help="strategies for the edits (reflink,symlink,virtual)")
    p.add_argument("--edit-rounds", type=int, default=5, help="rounds per edit figure (5)")
    p.add_argument("--only", choices=["map", "query", "edit"], action="append",
                   help="run only these measurements (repeatable)")
    args = p.parse_args()
    only = set(args.only or ["map", "query", "edit"])
    print(f"brindlex from {os.path.dirname(brindlex.__file__)}; python {sys.version.split()[0]}; "
          f"{os.cpu_count()} cpus; load average {os.getloadavg()[0]:.2f}")
    start = time.perf_counter()
    if "map" in only:
        bench_map(args)
    if "query" in only:
        bench_query(args)
    if "edit" in only:
        bench_edit(args)
    print(f"\ntotal {time.perf_counter() - start:.0f} s")


if __name__ == "__main__":
    main()
