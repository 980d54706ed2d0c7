#!/usr/bin/env python3
"""A sparse file through the workspace, side by side with cp -a.

A sparse disk image of SIZE bytes holding a few stretches of data (1 MiB at its start, in its
middle and at its end) is mapped into a reflink-strategy workspace on --dir (default /tmp) and, when
given, on a reflink-capable XFS (--xfs-dir, default /mnt/xfs when mounted). Figures, the best and
median of ROUNDS runs, ours and the peer interleaved:

  map     map of the image into a new workspace (the copy placed and flushed, the manifest
          saved)  vs  cp -a --reflink=auto of it (time, and blocks allocated: goals at most 2x the
          peer's time and at most 2x its blocks); beside it the same cp followed by sync -f, which,
          like a map, returns once the copy is on disk
  hash    refresh_with_hash_verification(True) of the mapped image, nothing changed (a first one,
          untimed, stores the hash)  vs  sha256sum of the image: reading holes costs no more than
          reading data

Run with the package importable:  python3 bench/sparse_bench.py [--size-mib 1024] [--rounds 5]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

import brindlex

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_bench import fs_type, ms, print_table, remove, run_tool, settle, timed, verdict  # noqa: E402

MIB = 1 << 20


def make_image(path, size):
    """A file of `size` bytes with 1 MiB of data at its start, middle and end; holes between."""
    chunk = os.urandom(MIB)
    with open(path, "wb") as f:
        for offset in (0, size // 2, size - MIB):
            f.seek(offset)
            f.write(chunk)
        f.truncate(size)
        os.fsync(f.fileno())


def allocated(path):
    return os.stat(path).st_blocks * 512


def bench_place(place, size, rounds):
    work = tempfile.mkdtemp(prefix="sparse-bench-", dir=place)
    try:
        src = os.path.join(work, "src")
        os.mkdir(src)
        image = os.path.join(src, "disk.img")
        make_image(image, size)
        ours_t, peer_t, synced_t, ours_blocks, peer_blocks = [], [], [], 0, 0
        for r in range(rounds + 1):
            ws_root, copy = os.path.join(work, "ws"), os.path.join(work, "copy.img")
            remove(ws_root)
            if os.path.exists(copy):
                os.unlink(copy)
            settle()

            ws = brindlex.Workspace.init(ws_root, "reflink")

            def ours():
                ws.map(src, "/m")

            def peer():
                run_tool(["cp", "-a", "--reflink=auto", image, copy])

            def peer_synced():
                os.unlink(copy)
                run_tool(["cp", "-a", "--reflink=auto", image, copy])
                run_tool(["sync", "-f", copy])

            jobs = [("ours", ours), ("peer", peer)] if r % 2 == 0 else [("peer", peer), ("ours", ours)]
            for name, job in jobs + [("synced", peer_synced)]:
                settle()
                seconds, _ = timed(job)
                if r > 0:
                    {"ours": ours_t, "peer": peer_t, "synced": synced_t}[name].append(seconds)
            ours_blocks = allocated(os.path.join(ws_root, "m", "disk.img"))
            peer_blocks = allocated(copy)

        ws = brindlex.Workspace.open(ws_root)
        ws.refresh_with_hash_verification(True)
        hash_t, sum_t = [], []
        for r in range(rounds + 1):
            settle()
            seconds, summary = timed(lambda: ws.refresh_with_hash_verification(True))
            assert summary["refreshed"] == 0, summary
            settle()
            peer_seconds, _ = timed(lambda: subprocess.run(["sha256sum", image], check=True, capture_output=True))
            if r > 0:
                hash_t.append(seconds)
                sum_t.append(peer_seconds)

        label = f"{fs_type(place)} at {place}"
        t_ratio = min(ours_t) / min(peer_t)
        b_ratio = ours_blocks / max(peer_blocks, 1)
        h_ratio = min(hash_t) / min(sum_t)
        print_table(
            f"sparse image of {size // MIB} MiB holding {allocated(image) // 1024} KiB, {label}; "
            f"wall ms, best/median of {rounds}",
            ["ours", "best", "median", "peer", "best", "median", "ours/peer", "goal", ""],
            [
                ["map (reflink strategy)", ms(min(ours_t)), ms(statistics.median(ours_t)), "cp -a --reflink=auto",
                 ms(min(peer_t)), ms(statistics.median(peer_t)), f"{t_ratio:.2f}x", "<= 2.0x", verdict(t_ratio <= 2.0)],
                ["map (reflink strategy)", ms(min(ours_t)), ms(statistics.median(ours_t)),
                 "cp -a --reflink=auto && sync -f", ms(min(synced_t)), ms(statistics.median(synced_t)),
                 f"{min(ours_t) / min(synced_t):.2f}x", "-", ""],
                ["  blocks held (KiB)", ours_blocks // 1024, "", "cp -a --reflink=auto", peer_blocks // 1024, "",
                 f"{b_ratio:.2f}x", "<= 2.0x", verdict(b_ratio <= 2.0)],
                ["hash refresh, no change", ms(min(hash_t)), ms(statistics.median(hash_t)), "sha256sum",
                 ms(min(sum_t)), ms(statistics.median(sum_t)), f"{h_ratio:.2f}x", "-", ""],
            ],
        )
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", default=tempfile.gettempdir(), help="where the image and workspace go (/tmp)")
    parser.add_argument("--xfs-dir", default="/mnt/xfs" if os.path.ismount("/mnt/xfs") else "",
                        help="a reflink-capable XFS to run on as well ('' to skip; default /mnt/xfs when mounted)")
    parser.add_argument("--size-mib", type=int, default=1024, help="the image's size in MiB (1024)")
    parser.add_argument("--rounds", type=int, default=5, help="timed runs per figure (5)")
    args = parser.parse_args()
    print(f"brindlex from {os.path.dirname(brindlex.__file__)}; {os.cpu_count()} cpus; "
          f"load average {os.getloadavg()[0]:.2f}")
    for place in [args.dir] + ([args.xfs_dir] if args.xfs_dir else []):
        bench_place(place, args.size_mib * MIB, args.rounds)


if __name__ == "__main__":
    main()
