#!/usr/bin/env python3
"""Manifest save and load against Python's orjson (OPT_INDENT_2) and json, side by side.

Generates a manifest of 100,000 entries (half of them with a content hash, virtual and source paths
of 40-80 bytes), writes it with json.dumps(indent=2) -- the same layout our writer produces -- and
times, on that same data:
  save: serialise + write the file   (ours: manifest::serialize + one write loop)
  load: read the file + parse it     (ours: manifest::load, UTF-8 check and schema included)
The C++ side (bench/manifest_bench.cpp) also checks that our writer reproduces the file byte for
byte and times the full atomic, durable manifest::save (temporary, fsync, rename, directory fsync).

Usage: python3 bench/manifest_bench.py [BUILD_DIR]   (BUILD_DIR configured with
-DBRINDLEX_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release; default build/bench)
"""
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

import orjson

ENTRIES = 100_000
ROUNDS = 10

WORDS = ["src", "docs", "data", "lib", "tests", "assets", "build", "notes", "img", "vendor",
         "core", "util", "alpha", "beta", "gamma", "report", "draft", "final", "misc", "old"]


def make_path(rng, low=40, high=80):
    target = rng.randint(low, high)
    path = ""
    while len(path) < target:
        path += "/" + rng.choice(WORDS) + "_" + str(rng.randint(0, 9999))
    return path[:target].rstrip("/") + "x"


def make_manifest(n, seed=11):
    rng = random.Random(seed)
    entries = []
    for i in range(n):
        virtual = make_path(rng)
        entries.append({
            "virtual_path": virtual,
            "source_path": make_path(rng),
            "content_hash": [rng.randrange(256) for _ in range(32)] if i % 2 == 0 else None,
            "metadata": {
                "mtime_ns": 1_700_000_000_000_000_000 + rng.randrange(10**15),
                "size_bytes": rng.randrange(1 << 30),
                "entry_type": "File" if rng.random() < 0.9 else "Directory",
            },
            "materialized": rng.random() < 0.5,
        })
    return {
        "version": 1,
        "created_at_epoch_secs": 1_700_000_000,
        "updated_at_epoch_secs": 1_700_000_123,
        "strategy": "reflink",
        "source_roots": [{"source_path": make_path(rng), "virtual_mount": "/m" + str(k), "recursive": True}
                         for k in range(8)],
        "entries": entries,
    }


def timed(body):
    """Wall and CPU milliseconds of one call; its result is freed only after the clocks stop."""
    cpu, wall = time.process_time(), time.perf_counter()
    result = body()
    wall, cpu = (time.perf_counter() - wall) * 1000, (time.process_time() - cpu) * 1000
    del result
    return wall, cpu


def peer_jobs(data, manifest_file, scratch):
    def orjson_save():
        text = orjson.dumps(data, option=orjson.OPT_INDENT_2)
        with open(scratch, "wb") as f:
            f.write(text)

    def orjson_load():
        with open(manifest_file, "rb") as f:
            return orjson.loads(f.read())

    def json_save():
        text = json.dumps(data, indent=2)
        with open(scratch, "w", encoding="utf-8") as f:
            f.write(text)

    def json_load():
        with open(manifest_file, "r", encoding="utf-8") as f:
            return json.loads(f.read())

    return {("save", "orjson"): orjson_save, ("load", "orjson"): orjson_load,
            ("save", "json"): json_save, ("load", "json"): json_load}


def run_ours_once(binary, manifest_file):
    out = subprocess.run([binary, manifest_file, "1"], check=True, capture_output=True, text=True).stdout
    f = dict(kv.split("=") for kv in out.split())
    return f, {("save", "ours"): (float(f["write_best_ms"]), float(f["write_cpu_ms"])),
               ("load", "ours"): (float(f["load_best_ms"]), float(f["load_cpu_ms"])),
               ("durable", "ours"): (float(f["save_best_ms"]), float(f["save_cpu_ms"]))}


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/bench"
    binary = os.path.join(build, "manifest_bench")
    data = make_manifest(ENTRIES)
    samples = {}  # (operation, who) -> [(wall ms, cpu ms)]
    with tempfile.TemporaryDirectory(prefix="brindlex-manifest-bench-") as tmp:
        manifest_file = os.path.join(tmp, "manifest.json")
        text = json.dumps(data, indent=2)
        with open(manifest_file, "w", encoding="utf-8") as f:
            f.write(text)
        same_as_orjson = orjson.dumps(data, option=orjson.OPT_INDENT_2).decode() == text
        jobs = peer_jobs(data, manifest_file, os.path.join(tmp, "scratch.json"))
        # Rounds interleave ours and the peers so that a busy machine weighs on all of them alike.
        for _ in range(ROUNDS):
            fields, ours = run_ours_once(binary, manifest_file)
            for key, sample in ours.items():
                samples.setdefault(key, []).append(sample)
            for key, job in jobs.items():
                samples.setdefault(key, []).append(timed(job))

    def best(key, which):
        return min(s[which] for s in samples[key])

    def median(key):
        return statistics.median(s[0] for s in samples[key])

    print(f"manifest of {ENTRIES} entries ({ENTRIES // 2} with hashes), {len(text) / 1e6:.1f} MB; "
          f"{ROUNDS} interleaved rounds, ms")
    print(f"our writer reproduces json.dumps(indent=2) byte for byte: {fields['identical'] == '1'}; "
          f"orjson OPT_INDENT_2 gives the same text: {same_as_orjson}")
    for title, which in (("wall time, best / median", 0), ("CPU time of the process, best", 1)):
        print(f"-- {title}")
        print(f"{'':<24}{'ours':>16}{'orjson':>16}{'json':>16}{'orjson/ours':>13}{'json/ours':>11}")
        for op, label in (("save", "save (serialise+write)"), ("load", "load (read+parse)")):
            cells = ""
            for who in ("ours", "orjson", "json"):
                key = (op, who)
                cells += (f"{best(key, 0):>8.1f} /{median(key):>6.1f}" if which == 0 else f"{best(key, 1):>16.1f}")
            o = best((op, "ours"), which)
            print(f"{label:<24}{cells}{best((op, 'orjson'), which) / o:>12.2f}x{best((op, 'json'), which) / o:>10.2f}x")
    d = ("durable", "ours")
    print(f"ours, atomic durable manifest::save (temporary, fsync, rename, dir fsync): "
          f"wall {best(d, 0):.1f} / {median(d):.1f}, CPU {best(d, 1):.1f}")
    for which, name in ((0, "wall"), (1, "CPU")):
        met = all(best((op, "ours"), which) <= best((op, "orjson"), which)
                  and best((op, "ours"), which) * 5 <= best((op, "json"), which) for op in ("save", "load"))
        print(f"goal (ours <= orjson and <= json/5, save and load), {name} time: {'met' if met else 'NOT met'}")


if __name__ == "__main__":
    main()
