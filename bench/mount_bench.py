"""Mount figures, each beside its peer, in one run (by hand, as root or with FUSE set up):

  1. time to a ready mount (`brindlex mount --background`, and `Workspace.mount` in-process)
     vs `Workspace.open` of the same workspace;
  2. `find MOUNT -type f | wc -l` vs the same walk over a symlink-strategy workspace of the tree
     (`find WS -type l`: its entries are links);
  3. `os.stat` of every file path through the mount (cold: first look; warm: names cached) vs on
     the source tree;
  4. a sequential read of one large file through the mount vs reading the source directly;
  5. peak memory (VmHWM) of the mounting process vs the size of the manifest.

    python bench/mount_bench.py [--entries 1000000] [--find-entries 200000] [--read-mib 1024] [--keep DIR]

Trees are made under $TMPDIR (files of a few bytes, 1,000 per directory) and removed afterwards.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import brindlex
from brindlex import _brindlex


def make_tree(top, count, per_dir=1000):
    paths = []
    for i in range(count):
        d = os.path.join(top, f"d{i // per_dir:05d}")
        if i % per_dir == 0:
            os.makedirs(d)
        p = os.path.join(d, f"f{i % per_dir:04d}.txt")
        with open(p, "wb") as f:
            f.write(b"x" * (i % 7))
        paths.append(p)
    return paths


def clock(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def drop_caches():
    try:
        subprocess.run(["sync"], check=True)
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("2\n")  # dentries and inodes: cold names for both sides
    except OSError:
        pass


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def cli(*args):
    return subprocess.run([sys.executable, "-m", "brindlex", *args], capture_output=True, text=True, check=True)


def row(name, ours, peer, unit="s", ratio_of="ours/peer"):
    ratio = ours / peer if peer else float("nan")
    print(f"{name:<58} {ours:>10.3f} {unit:<3} {peer:>10.3f} {unit:<3} {ratio:>6.2f}x ({ratio_of})")


def figure_ready_and_memory(work, count):
    src, ws_root, mnt = (os.path.join(work, n) for n in ("src1", "ws1", "mnt1"))
    make_tree(src, count)
    ws = brindlex.Workspace.init(ws_root, "virtual")
    ws.map(src, "/t")
    del ws
    os.makedirs(mnt)
    opened, _ = clock(lambda: brindlex.Workspace.open(ws_root))
    in_process, m = clock(lambda: _brindlex._mount(ws_root, mnt))
    m.unmount()
    background, out = clock(lambda: cli("--json", "mount", ws_root, mnt, "--background"))
    pid = json.loads(out.stdout)["pid"]
    rss = peak_rss_kib(pid) * 1024
    cli("unmount", mnt)
    manifest = os.path.getsize(os.path.join(ws_root, ".brindlex", "manifest.json"))
    open_rss = 1024 * int(subprocess.run(
        [sys.executable, "-c", "import brindlex, resource, sys; brindlex.Workspace.open(sys.argv[1]); "
         "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)", ws_root],
        capture_output=True, text=True, check=True).stdout)
    print(f"\n{count:,} entries (virtual strategy)              {'ours':>14} {'peer':>14}")
    row("ready: `brindlex mount --background` vs Workspace.open", background, opened)
    row("ready: a mount in-process (its own open) vs Workspace.open", in_process, opened)
    row("peak RSS of the mounting process vs manifest size (MiB)", rss / 2**20, manifest / 2**20, "MiB")
    row("peak RSS of the mounting process vs a Workspace.open's", rss / 2**20, open_rss / 2**20, "MiB")


def figure_find_and_stat(work, count):
    src, ws_v, ws_s, mnt = (os.path.join(work, n) for n in ("src2", "ws2v", "ws2s", "mnt2"))
    paths = make_tree(src, count)
    brindlex.Workspace.init(ws_v, "virtual").map(src, "/t")
    brindlex.Workspace.init(ws_s, "symlink").map(src, "/t")
    os.makedirs(mnt)
    with brindlex.Workspace.open(ws_v).mount(mnt):
        def find(top, kind):
            out = subprocess.run(f"find {top} -type {kind} | wc -l", shell=True, capture_output=True, text=True)
            return int(out.stdout)
        drop_caches()
        ours, n_ours = clock(lambda: find(mnt, "f"))
        drop_caches()
        peer, n_peer = clock(lambda: find(ws_s, "l"))
        assert n_ours == n_peer == count, (n_ours, n_peer)
        print(f"\n{count:,} entries                                     {'ours':>14} {'peer':>14}")
        row("find MOUNT -type f | wc -l vs find SYMLINK-WS -type l", ours, peer)
        ours, _ = clock(lambda: find(mnt, "f"))
        peer, _ = clock(lambda: find(ws_s, "l"))
        row("  again, names cached", ours, peer)
        through = [os.path.join(mnt, "t", os.path.relpath(p, src)) for p in paths[:100_000]]
        direct = paths[:100_000]

        def stat_all(ps):
            for p in ps:
                os.stat(p)
        drop_caches()
        ours, _ = clock(lambda: stat_all(through))
        drop_caches()
        peer, _ = clock(lambda: stat_all(direct))
        row(f"stat of {len(direct):,} paths: mount vs source tree (cold)", ours, peer)
        ours, _ = clock(lambda: stat_all(through))
        peer, _ = clock(lambda: stat_all(direct))
        row(f"stat of {len(direct):,} paths: mount vs source tree (warm)", ours, peer)


def figure_read(work, mib):
    src, ws_root, mnt = (os.path.join(work, n) for n in ("src3", "ws3", "mnt3"))
    os.makedirs(src)
    big = os.path.join(src, "big.bin")
    chunk = os.urandom(1 << 20)
    with open(big, "wb") as f:
        for _ in range(mib):
            f.write(chunk)
    brindlex.Workspace.init(ws_root, "virtual").map(src, "/t")
    os.makedirs(mnt)

    def read(path):
        with open(path, "rb", buffering=0) as f:
            while f.read(1 << 20):
                pass
    with brindlex.Workspace.open(ws_root).mount(mnt):
        read(big)  # the source in the page cache for both
        through = os.path.join(mnt, "t", "big.bin")
        first, _ = clock(lambda: read(through))  # every byte through the serving process
        again = min(clock(lambda: read(through))[0] for _ in range(3))  # the kernel kept what it read
        peer = min(clock(lambda: read(big))[0] for _ in range(3))
    print(f"\none file of {mib} MiB, the source in the page cache (best of 3 where repeated)")
    for name, ours in (("first read", first), ("read again", again)):
        print(f"{'sequential read MiB/s, mount (' + name + ') vs source':<58} {mib / ours:>10.0f} MiB/s "
              f"{mib / peer:>7.0f} MiB/s  {peer / ours:>5.2f}x (ours of the source's throughput)")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--entries", type=int, default=1_000_000)
    p.add_argument("--find-entries", type=int, default=200_000)
    p.add_argument("--read-mib", type=int, default=1024)
    p.add_argument("--only", choices=["ready", "find", "read"], default=None)
    a = p.parse_args()
    work = tempfile.mkdtemp(prefix="brindlex-mount-bench-")
    try:
        print(f"brindlex {brindlex.__version__}, {os.cpu_count()} cores; peer beside each figure")
        if a.only in (None, "ready"):
            figure_ready_and_memory(work, a.entries)
        if a.only in (None, "find"):
            figure_find_and_stat(work, a.find_entries)
        if a.only in (None, "read"):
            figure_read(work, a.read_mib)
    finally:
        for name in os.listdir(work):
            if name.startswith("mnt") and _brindlex._mount_state(os.path.join(work, name)) != "none":
                _brindlex._unmount(os.path.join(work, name))
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
