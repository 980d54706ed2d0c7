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


def best_and_median(body):
    times = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        body()
        times.append((time.perf_counter() - start) * 1000)
    return min(times), statistics.median(times)


def time_peers(data, manifest_file, scratch):
    def orjson_save():
        text = orjson.dumps(data, option=orjson.OPT_INDENT_2)
        with open(scratch, "wb") as f:
            f.write(text)

    def orjson_load():
        with open(manifest_file, "rb") as f:
            orjson.loads(f.read())

    def json_save():
        text = json.dumps(data, indent=2)
        with open(scratch, "w", encoding="utf-8") as f:
            f.write(text)

    def json_load():
        with open(manifest_file, "r", encoding="utf-8") as f:
            json.loads(f.read())

    return {
        ("save", "orjson"): best_and_median(orjson_save),
        ("load", "orjson"): best_and_median(orjson_load),
        ("save", "json"): best_and_median(json_save),
        ("load", "json"): best_and_median(json_load),
    }


def time_ours(binary, manifest_file):
    out = subprocess.run([binary, manifest_file, str(ROUNDS)], check=True, capture_output=True,
                         text=True).stdout
    f = dict(kv.split("=") for kv in out.split())
    return f, {
        ("save", "ours"): (float(f["write_best_ms"]), float(f["write_median_ms"])),
        ("load", "ours"): (float(f["load_best_ms"]), float(f["load_median_ms"])),
        ("durable", "ours"): (float(f["save_best_ms"]), float(f["save_median_ms"])),
    }


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/bench"
    binary = os.path.join(build, "manifest_bench")
    data = make_manifest(ENTRIES)
    with tempfile.TemporaryDirectory(prefix="brindlex-manifest-bench-") as tmp:
        manifest_file = os.path.join(tmp, "manifest.json")
        text = json.dumps(data, indent=2)
        with open(manifest_file, "w", encoding="utf-8") as f:
            f.write(text)
        same_as_orjson = orjson.dumps(data, option=orjson.OPT_INDENT_2).decode() == text
        fields, ours = time_ours(binary, manifest_file)
        peers = time_peers(data, manifest_file, os.path.join(tmp, "scratch.json"))
    t = {**ours, **peers}

    print(f"manifest of {ENTRIES} entries ({ENTRIES // 2} with hashes), {len(text) / 1e6:.1f} MB; "
          f"best / median of {ROUNDS} rounds, ms")
    print(f"our writer reproduces json.dumps(indent=2) byte for byte: {fields['identical'] == '1'}; "
          f"orjson OPT_INDENT_2 gives the same text: {same_as_orjson}")
    print(f"{'':<22}{'ours':>17}{'orjson':>17}{'json':>17}{'orjson/ours':>13}{'json/ours':>11}")
    for op, label in (("save", "save (serialise+write)"), ("load", "load (read+parse)")):
        o, oj, js = t[(op, "ours")], t[(op, "orjson")], t[(op, "json")]
        print(f"{label:<22}{o[0]:>9.1f} /{o[1]:>6.1f}{oj[0]:>9.1f} /{oj[1]:>6.1f}{js[0]:>9.1f} /{js[1]:>6.1f}"
              f"{oj[0] / o[0]:>12.2f}x{js[0] / o[0]:>10.2f}x")
    d = t[("durable", "ours")]
    print(f"{'ours, atomic durable manifest::save (temporary, fsync, rename, dir fsync)':<75}"
          f"{d[0]:>9.1f} /{d[1]:>6.1f}")
    goals = all(t[(op, "ours")][0] <= t[(op, "orjson")][0] and t[(op, "ours")][0] * 5 <= t[(op, "json")][0]
                for op in ("save", "load"))
    print("goal (ours <= orjson and <= json/5, for save and for load):", "met" if goals else "NOT met")


if __name__ == "__main__":
    main()
