#!/usr/bin/env python3
"""Timings of Workspace.refresh() from Python, side by side with rsync keeping a mirror of the same tree.

A source tree of FILES files of 1-8 KiB, a hundred to a directory (fixed seed), is mapped at "/"
into a reflink-strategy workspace; beside it, `rsync -a --delete SRC/ MIRROR/` keeps a mirror of
the same tree up to date. Both start in step with the source. Four measurements, each printed as
our time, the peer's time and ours/peer (below 1.0 means we are faster; "speed-up" is peer/ours):

  noop    refresh() with nothing changed  vs  rsync -a --delete with nothing to do
  change  refresh() after 1 % of the files were rewritten (new content and size), 0.5 % deleted and
          0.5 % added  vs  rsync -a --delete --fsync applying the same change to its mirror. Every round
          starts from the same state: the change is made, both are timed, then the change is undone
          on the source (old contents and times put back) and both are brought in step, untimed.
  hash    refresh_with_hash_verification(True) with nothing changed  vs  rsync -a -c --delete with
          nothing to do. A first hashing refresh, untimed, stores the hashes.
  growth  no-op refresh() of a virtual-strategy workspace at FILES and BIG files (64-byte files:
          a no-op refresh only looks at sizes and times), printed per catalog entry so that linear
          growth shows as a ratio near 1; rsync's no-op on a mirror of the same tree beside it.
          The virtual strategy keeps the set-up of the large size short: nothing is placed.

noop, change and hash run on --dir (default /tmp) and, when given, on a reflink-capable XFS
(--xfs-dir, default /mnt/xfs when mounted); growth runs on --dir. Every figure is the best (and
the median) of ROUNDS runs with warm caches, ours and the peer interleaved (their order swapped
every round) after an untimed warm-up round; the file system is settled (dirty pages written, and
the work it defers done) before each timed run, untimed. Run with the package importable:  python3 bench/refresh_bench.py [--help]
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import brindlex

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_bench import Timings, cpu_seconds, fs_type, ms, print_table, remove, run_tool, settle, timed, verdict  # noqa: E402

# --------------------------------------------------------------------------------------------------
# helpers


def rsync(src, mirror, *flags):
    """rsync FLAGS SRC/ MIRROR/ (the trailing slashes: the contents of SRC into MIRROR)."""
    run_tool(["rsync", *flags, src + "/", mirror + "/"])


def rsync_about():
    """rsync's version and the checksum -c uses between two local ends (the first of its list)."""
    out = subprocess.run(["rsync", "--version"], check=True, capture_output=True, text=True).stdout
    lines = out.splitlines()
    version = " ".join(lines[0].split()[:3]) if lines else "rsync"
    checksum = "?"
    for i, line in enumerate(lines):
        if line.strip().startswith("Checksum list") and i + 1 < len(lines):
            checksum = lines[i + 1].split()[0]
    return version, checksum


def show(label, summary, expected=None):
    """One refresh dict, and a warning when its counts are not the expected ones."""
    print(f"  {label}: {summary}")
    if expected is not None:
        wrong = {k: (summary.get(k), v) for k, v in expected.items() if summary.get(k) != v}
        if wrong:
            print(f"  WARNING: unexpected counts (got, expected): {wrong}")


def interleaved(rounds, cases, before=None, after=None):
    """Runs the (name, job) cases once per round, their order swapped every round, each timed
    alone after settle(); round 0 warms the caches and is not counted. `before(r)` and `after(r,
    results)` run untimed around each round. Returns the timings (wall and cpu) and the results of
    the last round by name."""
    t = Timings()
    results = {}
    for r in range(rounds + 1):
        if before:
            before(r)
        results = {}
        for name, job in (cases if r % 2 == 0 else cases[::-1]):
            settle()
            cpu = cpu_seconds()
            took, results[name] = timed(job)
            cpu = cpu_seconds() - cpu
            if r > 0:
                t.add(name, took)
                t.add(name + " cpu", cpu)
        if after:
            after(r, results)
    return t


def ratio_row(t, ours, peer, goal, label):
    ratio = t.best(ours) / t.best(peer)
    cpu_ratio = t.best(ours + " cpu") / t.best(peer + " cpu")
    return [label, ms(t.best(ours)), ms(t.median(ours)), peer, ms(t.best(peer)), ms(t.median(peer)),
            f"{ratio:.2f}x", f"{t.best(peer) / t.best(ours):.2f}", f"<= {goal:.1f}x",
            verdict(ratio <= goal), ms(t.best(ours + " cpu")), ms(t.best(peer + " cpu")),
            f"{cpu_ratio:.2f}x"]


RATIO_HEADER = ["ours", "best", "median", "peer", "best", "median", "ours/peer", "speed-up", "goal",
                "", "ours cpu", "peer cpu", "cpu ratio"]
CPU_NOTE = "cpu = best user+system ms (ours: all threads; peer: rsync's processes)"


def save_time(ws, rounds):
    """Best time of one manifest save of this catalog: half of a one-entry mkdir + rmdir, each of
    which saves the whole manifest (settle() before, untimed). A no-op refresh saves it too."""
    best = float("inf")
    for _ in range(rounds):
        settle()
        took, _ = timed(lambda: (ws.mkdir("/.save-probe"), ws.rmdir("/.save-probe", False)))
        best = min(best, took / 2)
    return best


def make_file_tree(src, files, seed=42, sizes=(1024, 8192)):
    """FILES files of SIZES bytes under SRC/dNNNN/fNNNNNN.dat, a hundred to a directory."""
    remove(src)
    os.makedirs(src)
    rng = random.Random(seed)
    block = bytes(rng.randrange(ord("a"), ord("z") + 1) for _ in range(sizes[1]))
    directory = src
    for i in range(files):
        if i % 100 == 0:
            directory = os.path.join(src, f"d{i // 100:04d}")
            os.mkdir(directory)
        with open(os.path.join(directory, f"f{i:06d}.dat"), "wb") as f:
            f.write(block[:rng.randint(*sizes)])


def file_path(src, i):
    return os.path.join(src, f"d{i // 100:04d}", f"f{i:06d}.dat")


# --------------------------------------------------------------------------------------------------
# the change applied to the source tree, and its undoing


class Change:
    """1 % of the files rewritten with new content and a new size, 0.5 % deleted, 0.5 % added (new
    names in existing directories), chosen with a fixed seed. `undo` puts the old contents and
    modification times back, so the tree is as it was before `apply`."""

    def __init__(self, src, files, seed=7):
        rng = random.Random(seed)
        self.src = src
        picked = rng.sample(range(files), files // 100 + files // 200)
        self.rewritten = [file_path(src, i) for i in picked[:files // 100]]
        self.deleted = [file_path(src, i) for i in picked[files // 100:]]
        dirs = (files + 99) // 100
        self.added = [os.path.join(src, f"d{rng.randrange(dirs):04d}", f"n{i:06d}.dat")
                      for i in range(files // 200)]
        self.saved = {}
        for p in self.rewritten + self.deleted:
            with open(p, "rb") as f:
                data = f.read()
            self.saved[p] = (data, os.stat(p).st_mtime_ns)
        block = bytes(rng.randrange(ord("A"), ord("Z") + 1) for _ in range(8192))
        self.new_content = {}
        for p in self.rewritten:
            old = len(self.saved[p][0])
            size = rng.randint(1024, 8192)
            while size == old:
                size = rng.randint(1024, 8192)
            self.new_content[p] = block[:size]
        for p in self.added:
            self.new_content[p] = block[:rng.randint(1024, 8192)]

    def expected(self):
        return {"refreshed": len(self.rewritten), "removed": len(self.deleted),
                "added": len(self.added), "errors": 0}

    def expected_undo(self):
        return {"refreshed": len(self.rewritten), "removed": len(self.added),
                "added": len(self.deleted), "errors": 0}

    def apply(self):
        for p in self.rewritten + self.added:
            with open(p, "wb") as f:
                f.write(self.new_content[p])
        for p in self.deleted:
            os.remove(p)

    def undo(self):
        for p in self.added:
            os.remove(p)
        for p, (data, mtime_ns) in self.saved.items():
            with open(p, "wb") as f:
                f.write(data)
            os.utime(p, ns=(mtime_ns, mtime_ns))


# --------------------------------------------------------------------------------------------------
# noop, change and hash on one place


def bench_place(args, place, only):
    work = tempfile.mkdtemp(prefix="brindlex-refresh-", dir=place)
    try:
        src = os.path.join(work, "src")
        mirror = os.path.join(work, "mirror")
        root = os.path.join(work, "ws")
        label = f"{fs_type(work)} at {place}"
        took, _ = timed(lambda: make_file_tree(src, args.files))
        print(f"\n=== {label}: {args.files} files of 1-8 KiB, 100 per directory, seed 42 ===")
        print(f"  source tree generated in {took:.1f} s")
        ws = brindlex.Workspace.init(root, "reflink")
        took, summary = timed(lambda: ws.map(src, "/"))
        print(f"  reflink workspace mapped in {took:.1f} s: {summary}")
        took, _ = timed(lambda: rsync(src, mirror, "-a", "--delete"))
        print(f"  mirror made by rsync -a --delete in {took:.1f} s")
        entries = ws.status()["total_entries"]
        zero = {"added": 0, "refreshed": 0, "removed": 0, "errors": 0}

        if "noop" in only:
            t = interleaved(args.rounds, [("refresh()", ws.refresh),
                                          ("rsync -a --delete",
                                           lambda: rsync(src, mirror, "-a", "--delete"))])
            print_table(f"1. no-op refresh, {args.files} files ({entries} catalog entries), "
                        f"{label}; wall ms, best/median of {args.rounds}; {CPU_NOTE}",
                        RATIO_HEADER, [ratio_row(t, "refresh()", "rsync -a --delete", 0.5,
                                                 "refresh() (reflink)")])
            show("refresh() dict", ws.refresh(), zero)
            save = save_time(ws, args.rounds)
            print(f"  of which one manifest save of this catalog (half of a mkdir + rmdir): about "
                  f"{ms(save)} ms, {save / t.best('refresh()') * 100:.0f} % of the best no-op")

        if "change" in only:
            change = Change(src, args.files)
            dicts = {}

            def restore(r, results):
                dicts["change"] = results["refresh()"]
                if results["refresh()"] != change.expected():
                    show(f"round {r}: refresh() dict", results["refresh()"], change.expected())
                change.undo()
                dicts["undo"] = ws.refresh()
                rsync(src, mirror, "-a", "--delete")
                if dicts["undo"] != change.expected_undo():
                    show(f"round {r}: refresh() dict of the undo", dicts["undo"],
                         change.expected_undo())

            # A refresh returns once what it placed is on disk; the fair peer flushes what it writes.
            t = interleaved(args.rounds, [("refresh()", ws.refresh),
                                          ("rsync -a --delete --fsync",
                                           lambda: rsync(src, mirror, "-a", "--delete", "--fsync"))],
                            before=lambda r: change.apply(), after=restore)
            print_table(f"2. refresh after a change of {len(change.rewritten)} files rewritten, "
                        f"{len(change.deleted)} deleted, {len(change.added)} added, {label}; "
                        f"wall ms, best/median of {args.rounds}; {CPU_NOTE}",
                        RATIO_HEADER, [ratio_row(t, "refresh()", "rsync -a --delete --fsync", 0.5,
                                                 "refresh() (reflink)")])
            show("refresh() dict of the change", dicts["change"], change.expected())
            show("refresh() dict of its undo (untimed)", dicts["undo"], change.expected_undo())
            check_mirror(src, mirror, root)

        if "hash" in only:
            took, first = timed(lambda: ws.refresh_with_hash_verification(True))
            t = interleaved(args.rounds,
                            [("refresh_with_hash_verification(True)",
                              lambda: ws.refresh_with_hash_verification(True)),
                             ("rsync -a -c --delete",
                              lambda: rsync(src, mirror, "-a", "-c", "--delete"))])
            print_table(f"3. no-op refresh comparing contents, {args.files} files, {label}; wall "
                        f"ms, best/median of {args.rounds}; {CPU_NOTE}", RATIO_HEADER,
                        [ratio_row(t, "refresh_with_hash_verification(True)",
                                   "rsync -a -c --delete", 1.0, "hash refresh (reflink)")])
            show(f"first hashing refresh (untimed, {took * 1000:.0f} ms: stores the hashes)", first)
            show("no-op hashing refresh dict", ws.refresh_with_hash_verification(True), zero)
        del ws
    finally:
        shutil.rmtree(work, ignore_errors=True)


def check_mirror(src, mirror, root):
    """Untimed: the source, the mirror and the workspace list the same files (names only)."""
    def listing(top):
        out = set()
        for d, dirnames, names in os.walk(top):
            dirnames[:] = [n for n in dirnames if not n.startswith(".brindlex")]
            out.update(os.path.relpath(os.path.join(d, n), top) for n in names)
        return out
    a, b, c = listing(src), listing(mirror), listing(root)
    if not a == b == c:
        print(f"  WARNING: after the rounds the trees differ: source {len(a)}, mirror {len(b)}, "
              f"workspace {len(c)} files")


# --------------------------------------------------------------------------------------------------
# growth of the no-op refresh with the catalog


def bench_growth(args):
    sizes = [args.files, args.big]
    print(f"\n=== 4. growth: no-op refresh() of a {args.growth_strategy}-strategy workspace at "
          f"{' and '.join(map(str, sizes))} files of 64 bytes, 100 per directory ===")
    work = tempfile.mkdtemp(prefix="brindlex-refresh-", dir=args.dir)
    label = f"{fs_type(work)} at {args.dir}"
    print(f"  on {label}; the {args.growth_strategy} strategy keeps the set-up of {args.big} files "
          f"short" + (" (nothing is placed under the root)" if args.growth_strategy == "virtual"
                      else ""))
    rows = []
    per_entry = []
    try:
        for size in sizes:
            src = os.path.join(work, f"src{size}")
            mirror = os.path.join(work, f"mirror{size}")
            root = os.path.join(work, f"ws{size}")
            took, _ = timed(lambda: make_file_tree(src, size, sizes=(64, 64)))
            ws = brindlex.Workspace.init(root, args.growth_strategy)
            took_map, _ = timed(lambda: ws.map(src, "/"))
            took_rsync, _ = timed(lambda: rsync(src, mirror, "-a", "--delete"))
            entries = ws.status()["total_entries"]
            print(f"  {size} files: tree {took:.1f} s, map {took_map:.1f} s, mirror "
                  f"{took_rsync:.1f} s; {entries} catalog entries")
            t = interleaved(args.rounds, [("refresh()", ws.refresh),
                                          ("rsync -a --delete",
                                           lambda: rsync(src, mirror, "-a", "--delete"))])
            show(f"{size} files: refresh() dict", ws.refresh(),
                 {"added": 0, "refreshed": 0, "removed": 0, "errors": 0})
            save = save_time(ws, args.rounds)
            ours = t.best("refresh()") * 1e9 / entries
            peer = t.best("rsync -a --delete") * 1e9 / entries
            per_entry.append((ours, peer))
            rows.append([f"{size}", entries, ms(t.best("refresh()")), ms(t.median("refresh()")),
                         f"{ours:.0f}", ms(save), f"{save * 1e9 / entries:.0f}",
                         ms(t.best("rsync -a --delete")), f"{peer:.0f}",
                         f"{t.best('refresh()') / t.best('rsync -a --delete'):.2f}x"])
            del ws
            for p in (src, mirror, root):
                remove(p)
        print_table(f"no-op refresh() by catalog size, {label}; ms best/median of {args.rounds}, "
                    f"ns/entry = best / catalog entries (files + directories + root); save = one "
                    f"manifest save of the same catalog (half of a mkdir + rmdir), which every "
                    f"refresh does",
                    ["files", "entries", "ours best", "median", "ours ns/entry", "save",
                     "save ns/entry", "rsync best", "rsync ns/entry", "ours/rsync"], rows)
        (a, pa), (b, pb) = per_entry
        print(f"  per-entry growth {sizes[1]}/{sizes[0]}: ours {b / a:.2f}, rsync {pb / pa:.2f} "
              f"(1.00 is linear)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


# --------------------------------------------------------------------------------------------------


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                epilog=__doc__.split("\n\n", 1)[1])
    p.add_argument("--dir", default="/tmp", help="where the trees and workspaces go (default /tmp)")
    p.add_argument("--xfs-dir", default="/mnt/xfs" if os.path.ismount("/mnt/xfs") else "",
                   help="a reflink-capable XFS for noop/change/hash as well ('' to skip; default "
                        "/mnt/xfs when mounted)")
    p.add_argument("--files", type=int, default=20000,
                   help="files in the tree, and the small growth size (20000)")
    p.add_argument("--big", type=int, default=200000, help="the large growth size (200000)")
    p.add_argument("--growth-strategy", default="virtual", choices=["virtual", "reflink", "symlink"],
                   help="strategy of the growth workspaces (virtual)")
    p.add_argument("--rounds", type=int, default=7, help="timed runs per figure (7)")
    p.add_argument("--only", choices=["noop", "change", "hash", "growth"], action="append",
                   help="run only these measurements (repeatable)")
    args = p.parse_args()
    if shutil.which("rsync") is None:
        sys.exit("rsync is needed as the peer: apt-get install -y rsync")
    only = set(args.only or ["noop", "change", "hash", "growth"])
    version, checksum = rsync_about()
    print(f"brindlex from {os.path.dirname(brindlex.__file__)}; python {sys.version.split()[0]}; "
          f"{version} (-c checksum {checksum}); {os.cpu_count()} cpus; load average "
          f"{os.getloadavg()[0]:.2f}")
    start = time.perf_counter()
    if only & {"noop", "change", "hash"}:
        places = [args.dir] + ([args.xfs_dir] if args.xfs_dir else [])
        for place in places:
            bench_place(args, place, only)
    if "growth" in only:
        bench_growth(args)
    print(f"\ntotal {time.perf_counter() - start:.0f} s")


if __name__ == "__main__":
    main()
