"""Checks an installed brindlex in a clean environment, as someone who installed the wheel would use
it: each strategy, hashing (libcrypto is linked into the module), snapshots, a watch and the
command line. scripts/wheel.sh runs it with each Python it finds; it exits non-zero on a failure.
"""

import hashlib
import json
import os
import subprocess
import sys
import sysconfig
import tempfile
from pathlib import Path

import brindlex
from brindlex import Workspace

# The installed package, not a source tree that happens to be on the path.
site = Path(sysconfig.get_paths()["purelib"]).resolve()
assert Path(brindlex.__file__).resolve().is_relative_to(site), f"brindlex imported from {brindlex.__file__}"

# One native module carries the core, the watches included.
native = sorted(p.name for p in Path(brindlex.__file__).parent.glob("*.so"))
assert native == ["_brindlex.abi3.so"], native

# Python's hashlib loads the system's libcrypto into the process; ours must not clash with it.
assert hashlib.sha256(b"abc").hexdigest().startswith("ba7816bf")

with tempfile.TemporaryDirectory() as tmp:
    tmp = Path(tmp)
    src = tmp / "src"
    (src / "sub").mkdir(parents=True)
    (src / "a.txt").write_bytes(b"alpha\n")
    (src / "sub" / "b.bin").write_bytes(bytes(range(256)))
    (src / "run.sh").write_bytes(b"#!/bin/sh\necho ran\n")
    os.chmod(src / "run.sh", 0o755)

    for strategy in ("reflink", "symlink", "virtual"):
        ws = Workspace.init(str(tmp / f"ws-{strategy}"), strategy=strategy)
        summary = ws.map(str(src), "/data")
        assert summary["entries_added"] >= 3 and summary["errors"] == 0, (strategy, summary)
        assert ws.read_bytes("/data/sub/b.bin") == bytes(range(256)), strategy
        assert sorted(ws.rglob("/data/**/*.*")) == ["/data/a.txt", "/data/run.sh", "/data/sub/b.bin"], strategy
        assert ws.stat("/data/a.txt")["size_bytes"] == 6, strategy
        assert Workspace.open(str(tmp / f"ws-{strategy}")).status()["total_entries"] == ws.status()["total_entries"]

    ws = Workspace.open(str(tmp / "ws-reflink"))
    assert subprocess.run([str(tmp / "ws-reflink" / "data" / "run.sh")], capture_output=True).stdout == b"ran\n"

    # The first verification records every file's SHA-256; then a change of the same size and time,
    # which only the hash comparison sees.
    assert ws.refresh_with_hash_verification(True)["errors"] == 0
    before = os.stat(src / "a.txt")
    (src / "a.txt").write_bytes(b"omega\n")
    os.utime(src / "a.txt", ns=(before.st_atime_ns, before.st_mtime_ns))
    assert ws.refresh()["refreshed"] == 0
    counts = ws.refresh_with_hash_verification(True)
    assert counts["refreshed"] == 1 and counts["errors"] == 0, counts
    assert ws.read_bytes("/data/a.txt") == b"omega\n"

    view = ws.snapshot("before")
    view.write("/data/a.txt", b"changed in the snapshot\n")
    assert ws.read_bytes("/data/a.txt") == b"omega\n"
    assert ws.list_snapshots() == ["before"]

    with brindlex.watch([str(src)], debounce_ms=50) as w:
        (src / "new.txt").write_bytes(b"new\n")
        seen = []
        while not any(e.path == str(src / "new.txt") for e in seen):
            batch = w.next_batch(timeout=10.0)
            assert batch is not None, f"no event for new.txt within 10 s; saw {seen}"
            seen += batch

    script = Path(sysconfig.get_path("scripts")) / "brindlex"
    version = subprocess.run([str(script), "--version"], capture_output=True, text=True, check=True).stdout
    assert brindlex.__version__ in version, version
    status = subprocess.run([str(script), "--json", "status", str(tmp / "ws-reflink")],
                            capture_output=True, text=True, check=True).stdout
    assert json.loads(status)["total_entries"] == ws.status()["total_entries"], status

print(f"smoke test passed: brindlex {brindlex.__version__} on Python {sys.version.split()[0]}")
