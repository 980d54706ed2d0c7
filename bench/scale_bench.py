#!/usr/bin/env python3
"""Large workspaces: what an edit costs beyond its save, per-call queries, memory and status at a
million entries. Each figure is printed beside its peer, with the goal it is held to.

  virtual   A virtual workspace of ENTRIES entries (ten top directories of a tenth each, a hundred
            entries to a directory; built with map_batch, every pair naming one small real file):
              mkdir of one entry          vs  the cheapest durable rewrite of the same manifest
                                              from Python (orjson.dumps + write + fsync + rename +
                                              directory fsync)                          goal <= 1.0x
              mv of a SUBTREE-entry subtree  vs  that one-entry mkdir                   goal <= 1.3x
              100,000 ws.stat / ws.exists vs  100,000 os.stat / os.path.exists of real
                                              files                           goal <= 0.5x / 0.25x
  edit      A reflink and a symlink workspace with a SUBTREE-file tree mapped at /a and at /b:
              cp /a -> /c                 vs  cp -a ROOT/a ROOT/x (reflink) or cp -as SRC ROOT/x
                                              (symlink), plus one durable manifest rewrite
                                                                                        goal <= 1.0x
              unmap /b                    vs  rm -rf of a same tree, plus one durable rewrite
                                                                                        goal <= 1.0x
  million   MILLION empty files (a thousand to a directory) mapped into a virtual workspace by a
            child process: its peak resident memory vs the manifest's size on disk   goal <= 2.0x;
            then `brindlex status ROOT` as a command, wall time                      goal < 0.5 s

Mapping at 20,000 and 200,000 files against cp -a --reflink=auto / cp -as is e2e_bench.py's map
part (`--files 200000`). Every figure is the best (and median) of ROUNDS runs with warm caches,
ours and the peer interleaved, the file system settled before each timed run (untimed). Uses the
installed package:  python3 bench/scale_bench.py [--help]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import textwrap
import time

import brindlex

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_bench import Timings, fs_type, ms, print_table, remove, run_tool, settle, timed, verdict  # noqa: E402

try:
    import orjson
except ImportError:  # the peer needs it; say so instead of a traceback
    sys.exit("scale_bench needs orjson for its peer: pip install orjson")


def durable_rewrite(obj, path):
    """The cheapest durable rewrite of a JSON document from Python: what a save must beat."""
    data = orjson.dumps(obj)
    tmp = path + ".peer-tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        os.write(fd, data)
        os.fsync(fd)
    finally:
        os.close(fd)
    os.rename(tmp, path)
    dfd = os.open(os.path.dirname(path), os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(dfd)
    finally:
        os.close(dfd)


def manifest_peer(root, work):
    """A rewrite job for the manifest of the workspace at `root`, writing beside it in `work`."""
    with open(os.path.join(root, ".brindlex", "manifest.json"), "rb") as f:
        obj = orjson.loads(f.read())
    target = os.path.join(work, "peer-manifest.json")
    return lambda: durable_rewrite(obj, target)


def ratio_row(label, ours, peer, t, goal, extra=0.0):
    """One table row: ours, the peer (plus `extra` seconds), ours/peer of the best runs, the goal."""
    best_peer = t.best(peer) + extra
    r = t.best(ours) / best_peer
    return [label, ms(t.best(ours)), ms(t.median(ours)), ms(best_peer), ms(t.median(peer) + extra),
            f"{r:.2f}x", f"<= {goal:.2f}x", verdict(r <= goal)]


RATIO_HEADER = ["case", "ours ms", "median", "peer ms", "median", "ours/peer", "goal", ""]


def interleaved(t, rounds, jobs):
    """Runs each (name, job, undo) `rounds` times, order swapped every round; undo is untimed."""
    for r in range(rounds):
        for name, job, undo in (jobs if r % 2 == 0 else list(reversed(jobs))):
            settle()
            took, _ = timed(job)
            t.add(name, took)
            if undo is not None:
                undo()


# --------------------------------------------------------------------------------------------------
# virtual: edits beyond the save, and per-call queries


def virtual_pairs(small_file, entries):
    """(source, virtual path) pairs: ten tops /t0../t9, a hundred files to a directory."""
    per_top = entries // 10
    pairs = []
    for t in range(10):
        for i in range(per_top):
            pairs.append((small_file, f"/t{t}/d{i // 100:04d}/f{i:06d}.dat"))
    return pairs


def real_files(base, count):
    """`count` real small files (a hundred to a directory) for the os.stat peer; their paths."""
    paths = []
    for i in range(count):
        d = os.path.join(base, f"q{i // 100:04d}")
        if i % 100 == 0:
            os.makedirs(d, exist_ok=True)
        p = os.path.join(d, f"f{i:06d}")
        with open(p, "wb") as f:
            f.write(b"x")
        paths.append(p)
    return paths


def per_call_s(fn, args, rounds):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        for a in args:
            fn(a)
        best = min(best, time.perf_counter() - start)
    return best


def bench_virtual(args, work):
    print(f"\n=== virtual workspace of {args.entries} entries on {fs_type(work)} ===")
    small = os.path.join(work, "small.dat")
    with open(small, "wb") as f:
        f.write(b"z" * 64)
    root = os.path.join(work, "ws-virtual")
    ws = brindlex.Workspace.init(root, "virtual")
    for t in range(10):
        ws.mkdir(f"/t{t}")
    took, _ = timed(lambda: ws.map_batch(virtual_pairs(small, args.entries)))
    total = ws.status()["total_entries"]
    sub = len(ws.rglob("/t3/**"))
    print(f"  built in {took:.1f} s: {total} entries; /t3 holds {sub}")

    t = Timings()
    peer = manifest_peer(root, work)
    counter = iter(range(10**9))
    made = []

    def one_mkdir():
        name = f"/e{next(counter)}"
        ws.mkdir(name)
        made.append(name)

    interleaved(t, args.rounds, [
        ("mkdir", one_mkdir, lambda: ws.rmdir(made.pop(), False)),
        ("durable rewrite", peer, None),
        ("mv subtree", lambda: ws.mv("/t3", "/moved"), lambda: ws.mv("/moved", "/t3")),
    ])
    rows = [ratio_row("mkdir vs durable rewrite", "mkdir", "durable rewrite", t, 1.0),
            ratio_row(f"mv of {sub} entries vs mkdir", "mv subtree", "mkdir", t, 1.3)]
    print_table(f"edits on {total} entries, ms, best and median of {args.rounds}", RATIO_HEADER, rows)

    calls = args.calls
    vpaths = [p for _, p in virtual_pairs(small, args.entries)]
    keys = [vpaths[(i * 7919) % len(vpaths)] for i in range(calls)]
    hosts = real_files(os.path.join(work, "real"), min(calls, 20000))
    host_keys = [hosts[(i * 7919) % len(hosts)] for i in range(calls)]
    results = {
        "ws.stat": per_call_s(ws.stat, keys, args.rounds),
        "os.stat": per_call_s(os.stat, host_keys, args.rounds),
        "ws.exists": per_call_s(ws.exists, keys, args.rounds),
        "os.path.exists": per_call_s(os.path.exists, host_keys, args.rounds),
    }
    rows = []
    for ours, theirs, goal in [("ws.stat", "os.stat", 0.5), ("ws.exists", "os.path.exists", 0.25)]:
        r = results[ours] / results[theirs]
        rows.append([f"{ours} vs {theirs}", f"{results[ours] * 1e9 / calls:.0f}",
                     f"{results[theirs] * 1e9 / calls:.0f}", f"{r:.2f}x", f"<= {goal:.2f}x",
                     verdict(r <= goal)])
    print_table(f"{calls} calls, ns per call, best of {args.rounds} (the host files: "
                f"{len(hosts)} real files, cached)",
                ["case", "ours ns", "peer ns", "ours/peer", "goal", ""], rows)
    del ws


# --------------------------------------------------------------------------------------------------
# edit: cp and unmap on placed trees


def make_tree(src, files):
    remove(src)
    os.makedirs(src)
    data = b"y" * 256
    for i in range(files):
        if i % 100 == 0:
            d = os.path.join(src, f"d{i // 100:04d}")
            os.mkdir(d)
        with open(os.path.join(d, f"f{i:06d}.dat"), "wb") as f:
            f.write(data)


def bench_edit(args, work, strategy):
    print(f"\n=== {strategy} workspace, a {args.subtree}-file tree at /a and /b, on "
          f"{fs_type(work)} at {work} ===")
    src = os.path.join(work, "tree")
    src_b = os.path.join(work, "tree-b")  # a source root is mapped once: /b has its own copy
    make_tree(src, args.subtree)
    make_tree(src_b, args.subtree)
    root = os.path.join(work, f"ws-{strategy}")
    ws = brindlex.Workspace.init(root, strategy)
    ws.map(src, "/a")
    ws.map(src_b, "/b")
    total = ws.status()["total_entries"]
    sub = len(ws.rglob("/a/**")) + 1
    x = os.path.join(root, "x")
    spare = os.path.join(work, "spare")
    peer_cp = (["cp", "-a", os.path.join(root, "a"), x] if strategy == "reflink"
               else ["cp", "-as", src, x])
    # The same tree again, untimed, for rm -rf to remove.
    spare_cp = (["cp", "-a", os.path.join(root, "b"), spare] if strategy == "reflink"
                else ["cp", "-as", src, spare])
    t = Timings()
    # ws.cp leaves /c for the next round to remove untimed; the peer's save is a durable rewrite of
    # the manifest as it stands after the cp (the largest the save gets here).
    ws.cp("/a", "/c")
    save = manifest_peer(root, work)
    ws.rmdir("/c", True)
    run_tool(spare_cp)
    interleaved(t, args.rounds, [
        ("cp", lambda: ws.cp("/a", "/c"), lambda: ws.rmdir("/c", True)),
        ("cp peer", lambda: run_tool(peer_cp), lambda: remove(x)),
        ("save", save, None),
        ("unmap", lambda: ws.unmap("/b"), lambda: ws.map(src_b, "/b")),
        ("rm -rf", lambda: run_tool(["rm", "-rf", spare]), lambda: run_tool(spare_cp)),
    ])
    remove(spare)
    assert ws.status()["total_entries"] == total
    peer_name = "cp -a" if strategy == "reflink" else "cp -as"
    rows = [ratio_row(f"cp of {sub} entries vs {peer_name} + save", "cp", "cp peer", t, 1.0,
                      extra=t.best("save")),
            ratio_row(f"unmap of {sub} entries vs rm -rf + save", "unmap", "rm -rf", t, 1.0,
                      extra=t.best("save"))]
    print_table(f"{strategy} edits on {total} entries, ms, best and median of {args.rounds} "
                f"(one durable rewrite: {ms(t.best('save'))} ms)", RATIO_HEADER, rows)
    del ws
    remove(root)


# --------------------------------------------------------------------------------------------------
# million: peak memory of a map, and status


def make_empty_files(src, files):
    """`files` empty files, a thousand to a directory; kept between runs (a stamp says how many)."""
    stamp = os.path.join(src, ".count")
    if os.path.exists(stamp) and open(stamp).read() == str(files):
        return 0.0
    remove(src)
    start = time.perf_counter()
    os.makedirs(src)
    for i in range(files):
        if i % 1000 == 0:
            d = os.path.join(src, f"d{i // 1000:04d}")
            os.mkdir(d)
        os.close(os.open(os.path.join(d, f"f{i:07d}"), os.O_WRONLY | os.O_CREAT, 0o644))
    with open(stamp, "w") as f:
        f.write(str(files))
    return time.perf_counter() - start


# The peak is read from /proc (VmHWM, KiB): getrusage's ru_maxrss survives exec, so a child of a
# large parent would report the parent's peak.
PEAK = "int(next(l for l in open('/proc/self/status') if l.startswith('VmHWM')).split()[1])"
CHILD = textwrap.dedent(f"""
    import sys, time, brindlex
    root, src = sys.argv[1], sys.argv[2]
    ws = brindlex.Workspace.init(root, "virtual")
    start = time.perf_counter()
    ws.map(src, "/m")
    took = time.perf_counter() - start
    print({PEAK}, took)
""")


def bench_million(args, work):
    src = os.path.join(args.dir, f"brindlex-scale-src-{args.million}")
    made = make_empty_files(src, args.million)
    print(f"\n=== {args.million} files mapped into a virtual workspace on {fs_type(work)} "
          f"(source {'made in %.0f s' % made if made else 'kept from an earlier run'}: {src}) ===")
    baseline = subprocess.run([sys.executable, "-c", f"import brindlex; print({PEAK})"],
                              check=True, capture_output=True, text=True).stdout.split()
    rows = []
    root = os.path.join(work, "ws-million")
    for r in range(args.million_rounds):
        remove(root)
        os.sync()
        out = subprocess.run([sys.executable, "-c", CHILD, root, src], check=True,
                             capture_output=True, text=True).stdout.split()
        peak = int(out[0]) * 1024
        size = os.path.getsize(os.path.join(root, ".brindlex", "manifest.json"))
        rows.append([f"map round {r + 1}", f"{float(out[1]):.2f}", f"{peak / 2**20:.0f}",
                     f"{size / 2**20:.0f}", f"{peak / size:.2f}x", "<= 2.00x", verdict(peak <= 2 * size)])
    print_table(f"map of {args.million} files (the interpreter with brindlex imported alone peaks "
                f"at {int(baseline[0]) / 1024:.0f} MiB)",
                ["case", "map s", "peak MiB", "manifest MiB", "peak/manifest", "goal", ""], rows)

    times = []
    for _ in range(args.rounds):
        start = time.perf_counter()
        subprocess.run([sys.executable, "-m", "brindlex", "status", root], check=True,
                       stdout=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
    start = time.perf_counter()
    subprocess.run([sys.executable, "-c", "import brindlex"], check=True)
    startup = time.perf_counter() - start
    best = min(times)
    print_table(f"brindlex status on {args.million} entries, s (the interpreter importing brindlex "
                f"alone: {startup:.3f} s)", ["case", "best s", "median s", "goal", ""],
                [["status", f"{best:.3f}", f"{sorted(times)[len(times) // 2]:.3f}", "< 0.5 s",
                  verdict(best < 0.5)]])
    remove(root)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--dir", default="/tmp", help="where trees and workspaces go (default /tmp)")
    p.add_argument("--xfs-dir", default="/mnt/xfs" if os.path.ismount("/mnt/xfs") else "",
                   help="a reflink-capable XFS for the edit part too (default /mnt/xfs when mounted)")
    p.add_argument("--entries", type=int, default=200000, help="virtual workspace entries (200000)")
    p.add_argument("--subtree", type=int, default=20000, help="files in a moved/copied subtree (20000)")
    p.add_argument("--calls", type=int, default=100000, help="query calls per figure (100000)")
    p.add_argument("--million", type=int, default=1000000, help="files for the memory part (1000000)")
    p.add_argument("--million-rounds", type=int, default=2, help="maps of the million (2)")
    p.add_argument("--rounds", type=int, default=5, help="rounds per figure (5)")
    p.add_argument("--only", choices=["virtual", "edit", "million"], action="append")
    args = p.parse_args()
    parts = args.only or ["virtual", "edit", "million"]
    print(f"brindlex {getattr(brindlex, '__version__', '')} from {os.path.dirname(brindlex.__file__)}; "
          f"python {sys.version.split()[0]}")
    for part in parts:
        places = [args.dir] + ([args.xfs_dir] if part == "edit" and args.xfs_dir else [])
        for place in places:
            work = tempfile.mkdtemp(prefix="brindlex-scale-", dir=place)
            try:
                if part == "virtual":
                    bench_virtual(args, work)
                elif part == "edit":
                    for strategy in ("reflink", "symlink"):
                        bench_edit(args, work, strategy)
                else:
                    bench_million(args, work)
            finally:
                remove(work)


if __name__ == "__main__":
    main()
