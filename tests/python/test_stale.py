"""What is out of step, changing nothing: Workspace.stale() and `brindlex status ROOT --stale`."""

import json
import os
import shutil
import subprocess
import sys

from brindlex import Workspace
from conftest import write


def cli(*args):
    return subprocess.run([sys.executable, "-m", "brindlex", *args], capture_output=True, timeout=60)


def manifest_and_tree(root):
    with open(os.path.join(root, ".brindlex", "manifest.json"), "rb") as f:
        manifest = f.read()
    return manifest, sorted(os.path.join(p, n) for p, ds, fs in os.walk(root) for n in ds + fs)


def test_stale_groups_what_a_refresh_would_do_and_what_verify_finds(tmp_path):
    src, away = tmp_path / "src", tmp_path / "away"
    write(src / "keep.txt", b"k")
    write(src / "old.txt", b"o")
    write(away / "w.txt", b"w")
    root = str(tmp_path / "ws")
    ws = Workspace.init(root, "reflink")
    ws.map(src, "/m")
    ws.map(away, "/w")
    assert ws.stale() == {"actions": [], "problems": [], "verify": [], "skipped_links": [],
                          "interrupted_change": False}
    assert cli("status", root, "--stale").stdout.decode() == "nothing is stale: 5 entries in step with their sources\n"

    write(src / "new.txt", b"n")
    os.remove(src / "old.txt")
    os.symlink("keep.txt", src / "link")
    shutil.rmtree(away)
    os.remove(os.path.join(root, "m", "keep.txt"))  # placed, then lost under the root
    before = manifest_and_tree(root)
    stale = Workspace.open(root).stale()
    assert [(a["action"], a["path"]) for a in stale["actions"]] == [("add", "/m/new.txt"), ("remove", "/m/old.txt")]
    assert stale["problems"] == [{"path": "/w", "problem": f"source root missing: {away}", "kind": "away"}]
    assert stale["verify"] == [
        {"path": "/m/keep.txt", "problem": "missing: nothing is at its place"},
        {"path": "/m/old.txt", "problem": f'its source "{src}/old.txt" cannot be read: I/O error: '
                                          "No such file or directory (os error 2)"},
        {"path": "/w/w.txt", "problem": f'its source "{away}/w.txt" cannot be read: I/O error: '
                                        "No such file or directory (os error 2)"}]
    assert stale["skipped_links"] == [str(src / "link")]

    done = cli("status", root, "--stale")
    assert done.returncode == 0 and done.stderr == b"", done.stderr
    lines = done.stdout.decode().splitlines()
    assert lines[:4] == ["to add: 1", f"  /m/new.txt  <- {src}/new.txt", "to remove: 1", f"  /m/old.txt  <- {src}/old.txt"]
    assert lines[4:6] == ["a refresh leaves as it is: 1", f"  /w: source root missing: {away}"]
    assert lines[6] == "differs from the catalog (brindlex verify --repair): 3"
    assert lines[-2:] == ["symbolic links in the sources, not followed: 1", f"  {src}/link"]
    assert json.loads(cli("--json", "status", root, "--stale").stdout) == stale
    assert manifest_and_tree(root) == before  # nothing changed
