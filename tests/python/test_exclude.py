"""What a workspace leaves out of its sources: gitignore-style patterns kept beside the manifest,
honoured by map, refresh, the targeted refresh and their dry run, from Python and the command line."""

import json
import os
import subprocess
import sys

import pytest

from brindlex import Workspace
from conftest import read_manifest

TREE = {
    ".git/HEAD": b"ref", ".git/objects/ab": b"obj", "pkg/a.py": b"py", "pkg/a.pyc": b"pyc",
    "pkg/__pycache__/a.cpython.pyc": b"c", "build/out.o": b"o", "src/build/keep.c": b"c", "README": b"r",
}
PATTERNS = [".git/", "__pycache__/", "*.pyc", "/build/"]
LEFT_OUT = {"/m/.git", "/m/.git/HEAD", "/m/.git/objects", "/m/.git/objects/ab", "/m/pkg/a.pyc",
            "/m/pkg/__pycache__", "/m/pkg/__pycache__/a.cpython.pyc", "/m/build", "/m/build/out.o"}


@pytest.fixture
def src(tmp_path):
    for rel, data in TREE.items():
        path = tmp_path / "src" / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    return str(tmp_path / "src")


def entries(ws):
    return set(ws.rglob("/**")) - {"/"}


def on_disk(root):
    out = set()
    for parent, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d != ".brindlex"]
        rel = os.path.relpath(parent, root)
        for name in dirs + files:
            out.add("/" + os.path.normpath(os.path.join(rel, name)))
    return out


def test_the_list_is_kept_beside_the_manifest_whose_format_stays(root):
    ws = Workspace.init(root)
    assert ws.exclude == []
    before = read_manifest(root)
    ws.set_exclude(PATTERNS)
    assert ws.exclude == PATTERNS
    assert Workspace.open(root).exclude == PATTERNS
    with open(os.path.join(root, ".brindlex", "exclude"), encoding="utf-8") as f:
        assert f.read() == "".join(p + "\n" for p in PATTERNS)
    assert read_manifest(root) == before  # the manifest holds no list
    ws.set_exclude(iter(["*.o"]))  # any iterable of str
    assert ws.exclude == ["*.o"]
    ws.set_exclude([])
    assert ws.exclude == []


@pytest.mark.parametrize("patterns, error, text", [
    ("*.pyc", TypeError, "argument 'patterns': expected an iterable of str, got str"),
    ([b"*.pyc"], TypeError, "argument 'patterns': item 0: expected str, got bytes"),
    (["ok", ""], ValueError, 'exclude pattern "": empty'),
    (["/"], ValueError, 'exclude pattern "/": matches no name'),
    (["#x"], ValueError, 'exclude pattern "#x": starts with "#", which makes it a comment'),
])
def test_a_bad_list_is_refused_and_the_old_one_stays(root, patterns, error, text):
    ws = Workspace.init(root)
    ws.set_exclude(["*.o"])
    with pytest.raises(error) as info:
        ws.set_exclude(patterns)
    assert str(info.value) == text
    assert ws.exclude == ["*.o"]


@pytest.mark.parametrize("strategy", ["reflink", "symlink", "virtual"])
def test_map_leaves_out_what_the_list_names(root, src, strategy):
    ws = Workspace.init(root, strategy)
    ws.set_exclude(PATTERNS)
    summary = ws.map(src, "/m")
    expected = {"/m", "/m/pkg", "/m/pkg/a.py", "/m/src", "/m/src/build", "/m/src/build/keep.c", "/m/README"}
    assert entries(ws) == expected
    assert summary["entries_added"] == len(expected) and summary["errors"] == 0
    if strategy != "virtual":
        assert on_disk(root) == expected
    assert ws.verify() == []


def test_a_changed_list_is_a_change_the_next_refresh_makes_and_undoes(root, src):
    ws = Workspace.init(root)
    ws.map(src, "/m")
    everything = entries(ws)
    ws.set_exclude(PATTERNS)
    assert entries(ws) == everything  # nothing changes until a refresh
    # The dry run shows it, and changes nothing.
    plan = ws.plan_refresh()
    assert {a["path"] for a in plan} == LEFT_OUT and {a["action"] for a in plan} == {"remove"}
    assert entries(ws) == everything
    summary = ws.refresh()
    assert summary == {"added": 0, "refreshed": 0, "removed": len(LEFT_OUT), "errors": 0}
    assert entries(ws) == everything - LEFT_OUT == on_disk(root)
    assert ws.verify() == []
    # Taking a pattern away brings back what it left out.
    ws.set_exclude([p for p in PATTERNS if p != "*.pyc"])
    assert ws.refresh()["added"] == 1
    assert "/m/pkg/a.pyc" in entries(ws) and os.path.isfile(os.path.join(root, "m", "pkg", "a.pyc"))
    ws.set_exclude([])
    assert ws.refresh()["added"] == len(LEFT_OUT) - 1
    assert entries(ws) == everything == on_disk(root)


def test_the_targeted_refresh_leaves_out_what_the_list_names(root, src):
    ws = Workspace.init(root)
    ws.set_exclude(PATTERNS)
    ws.map(src, "/m")
    for rel in (".git/new", "pkg/b.pyc", "build/new.o", "pkg/b.py", "src/build/new.c"):
        with open(os.path.join(src, rel), "wb") as f:
            f.write(b"new")
    paths = [os.path.join(src, rel) for rel in (".git/new", "pkg/b.pyc", "build/new.o", "pkg/b.py",
                                                "src/build/new.c", ".git")]
    summary = ws.refresh_paths(paths)
    assert summary["added"] == 2 and summary["errors"] == 0
    assert entries(ws) & {"/m/pkg/b.py", "/m/src/build/new.c"} == {"/m/pkg/b.py", "/m/src/build/new.c"}
    assert not entries(ws) & {"/m/.git", "/m/.git/new", "/m/pkg/b.pyc", "/m/build/new.o"}
    assert ws.plan_refresh() == []  # the full refresh agrees


def test_a_list_set_by_another_process_counts_at_the_next_refresh(root, src):
    ws = Workspace.init(root)
    ws.map(src, "/m")
    code = f"from brindlex import Workspace; Workspace.open({root!r}).set_exclude(['.git/'])"
    subprocess.run([sys.executable, "-c", code], check=True)
    assert ws.refresh()["removed"] == 4
    assert not any(p.startswith("/m/.git") for p in entries(ws))


def test_a_list_edited_by_hand_into_nonsense_is_named(root, src):
    ws = Workspace.init(root)
    ws.map(src, "/m")
    path = os.path.join(root, ".brindlex", "exclude")
    with open(path, "w", encoding="utf-8") as f:
        f.write("# mine\n\n.git/\n/\n")
    with pytest.raises(ValueError) as info:
        ws.refresh()
    assert str(info.value) == f'{path}: exclude pattern "/": matches no name'
    assert os.path.exists(os.path.join(root, "m", ".git", "HEAD"))  # nothing changed
    with open(path, "w", encoding="utf-8") as f:
        f.write("# mine\n\n.git/\n")
    assert ws.exclude == [".git/"]


# ---- Command line -------------------------------------------------------------------------------


def cli(*args):
    return subprocess.run([sys.executable, "-m", "brindlex", *args], capture_output=True, timeout=60)


def ok(*args):
    done = cli(*args)
    assert done.returncode == 0 and done.stderr == b"", done.stderr.decode()
    return done.stdout.decode()


def test_the_exclude_command_shows_adds_and_clears(root, src):
    ok("init", root)
    assert ok("exclude", root) == ""
    assert ok("exclude", root, ".git/", "*.pyc", ".git/") == ".git/\n*.pyc\n"
    assert ok("exclude", root, "/build/") == ".git/\n*.pyc\n/build/\n"
    assert json.loads(ok("--json", "exclude", root)) == [".git/", "*.pyc", "/build/"]
    assert ok("exclude", root, "--clear", "__pycache__/") == "__pycache__/\n"
    assert ok("exclude", root, "--clear") == ""
    done = cli("exclude", root, "/")
    assert done.returncode == 1
    assert done.stderr.decode() == 'brindlex exclude: exclude pattern "/": matches no name\n'


def test_map_exclude_adds_to_the_list_and_a_dry_run_shows_a_change_of_it(root, src):
    ok("init", root)
    ok("map", root, src, "/m", "--exclude", ".git/", "--exclude", "*.pyc")
    assert ok("exclude", root) == ".git/\n*.pyc\n"
    ws = Workspace.open(root)
    assert not any(p.startswith("/m/.git") or p.endswith(".pyc") for p in entries(ws))
    ok("exclude", root, "/build/")
    assert ok("refresh", root, "--dry-run") == (f"remove  /m/build  <- {src}/build\n"
                                                f"remove  /m/build/out.o  <- {src}/build/out.o\n")
    ok("refresh", root)
    assert not os.path.exists(os.path.join(root, "m", "build"))


def test_a_list_others_may_write_is_refused_naming_it_and_the_fix(root, src):
    """Whoever may write the list decides what the workspace removes at the next refresh."""
    ws = Workspace.init(root)
    ws.map(src, "/m")
    ws.set_exclude([".git/"])
    path = os.path.join(root, ".brindlex", "exclude")
    os.chmod(path, 0o666)
    expected = f'"{path}" is writable by other users (mode 0666): chmod go-w it'
    with pytest.raises(OSError) as info:
        ws.refresh()  # an object already open reads it again
    assert str(info.value) == expected
    with pytest.raises(OSError) as info:
        Workspace.open(root)
    assert str(info.value) == expected
    os.chmod(path, 0o644)
    assert ws.refresh()["removed"] == 4
