"""Refresh from Python and from the command line: the summary it returns, hash verification, a
refresh that had to be rolled back, Ctrl-C in the middle of one, and processes that refresh and map
one workspace at the same time.

Children are real Python processes running the same brindlex as the tests.
"""

import json
import os
import stat
import subprocess
import sys
import textwrap

import pytest

import brindlex
from brindlex import Workspace
from conftest import interrupt_after_start, read_manifest, write

SUMMARY_KEYS = ["added", "refreshed", "removed", "errors"]


def child_env():
    # The child imports the same brindlex as this process, installed or staged.
    return dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(brindlex.__file__)))


def run_child(code, *args):
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *map(str, args)], env=child_env(),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def cli(*args):
    return subprocess.run([sys.executable, "-m", "brindlex", *args], capture_output=True, text=True,
                          env=child_env(), timeout=120)


def tree(path):
    """Every node under `path` but the metadata directory (links not followed) -> kind, permission
    bits, inode for files and links, and content or link target."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(path):
        if dirpath == str(path):
            dirnames[:] = [d for d in dirnames if d != ".brindlex"]
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            st = os.lstat(full)
            rel = os.path.relpath(full, path)
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("link", st.st_ino, os.readlink(full))
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir", stat.S_IMODE(st.st_mode))
            else:
                with open(full, "rb") as f:
                    out[rel] = ("file", stat.S_IMODE(st.st_mode), st.st_ino, f.read())
    return out


def manifest_bytes(root):
    with open(os.path.join(root, ".brindlex", "manifest.json"), "rb") as f:
        return f.read()


def rewrite(path, data):
    """New content with a time one second on, so that no clock granularity hides the change."""
    before = os.stat(path).st_mtime_ns
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, ns=(before + 10**9, before + 10**9))


def rewrite_in_place(path, data):
    """New content of the same size, with the old time put back: only a hash can tell."""
    st = os.stat(path)
    assert len(data) == st.st_size
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))


@pytest.fixture
def changed(tmp_path):
    """A reflink workspace with src mapped at /docs, then changed sources: one file rewritten, one
    deleted, two new (one in a new directory)."""
    src = tmp_path / "src"
    write(src / "a.txt", b"alpha")
    write(src / "keep.txt", b"keep")
    write(src / "old.txt", b"old")
    root = str(tmp_path / "ws")
    ws = Workspace.init(root, "reflink")
    ws.map(str(src), "/docs")
    rewrite(src / "a.txt", b"alpha, rewritten")
    os.unlink(src / "old.txt")
    write(src / "b.txt", b"beta")
    write(src / "sub" / "c.txt", b"gamma")
    return ws, root, src


REFRESH_CALLS = {
    "refresh": (lambda ws: ws.refresh(), 1),
    "default": (lambda ws: ws.refresh_with_hash_verification(), 1),
    "positional False": (lambda ws: ws.refresh_with_hash_verification(False), 1),
    "keyword False": (lambda ws: ws.refresh_with_hash_verification(verify_hashes=False), 1),
    # With hashes keep.txt is refreshed too: no hash was stored for it yet.
    "keyword True": (lambda ws: ws.refresh_with_hash_verification(verify_hashes=True), 2),
}


@pytest.mark.parametrize("call", list(REFRESH_CALLS))
def test_the_summary_has_exactly_the_four_counts_in_order(changed, call):
    ws, root, src = changed
    refresh, refreshed = REFRESH_CALLS[call]
    summary = refresh(ws)
    assert list(summary) == SUMMARY_KEYS
    assert all(type(v) is int for v in summary.values()), summary
    assert summary == {"added": 2, "refreshed": refreshed, "removed": 1, "errors": 0}
    assert sorted(ws.rglob("/docs/**")) == ["/docs/a.txt", "/docs/b.txt", "/docs/keep.txt", "/docs/sub/c.txt"]
    for rel in ("a.txt", "b.txt", "keep.txt", "sub/c.txt"):
        with open(os.path.join(root, "docs", rel), "rb") as placed, open(src / rel, "rb") as source:
            assert placed.read() == source.read(), rel
    assert not os.path.lexists(os.path.join(root, "docs", "old.txt"))
    again = refresh(ws)
    if call == "keyword True":
        # An added file is hashed from the next hashing refresh on, which then stores its hash.
        assert again == {"added": 0, "refreshed": 2, "removed": 0, "errors": 0}
        again = refresh(ws)
    assert again == dict.fromkeys(SUMMARY_KEYS, 0)


@pytest.mark.parametrize("value", [1, 0, None, "yes", 1.0])
def test_verify_hashes_must_be_a_bool(changed, value):
    ws, root, src = changed
    before = manifest_bytes(root)
    for call in (lambda: ws.refresh_with_hash_verification(value),
                 lambda: ws.refresh_with_hash_verification(verify_hashes=value)):
        with pytest.raises(TypeError, match="verify_hashes"):
            call()
    assert manifest_bytes(root) == before
    # Nothing ran: the changes are all still there to find.
    assert ws.refresh()["added"] == 2


def test_hashes_find_a_rewrite_that_kept_size_and_time_and_hashing_twice_finds_nothing(tmp_path):
    src = tmp_path / "src"
    for name in ("a.txt", "b.txt", "sub/c.txt"):
        write(src / name, name.encode())
    root = str(tmp_path / "ws")
    ws = Workspace.init(root)
    ws.map(str(src), "/docs")
    first = ws.refresh_with_hash_verification(True)
    assert first == {"added": 0, "refreshed": 3, "removed": 0, "errors": 0}
    assert ws.refresh_with_hash_verification(True) == dict.fromkeys(SUMMARY_KEYS, 0)
    hashes = {e["virtual_path"]: e["content_hash"] for e in read_manifest(root)["entries"]}
    assert all(hashes[f"/docs/{n}"] for n in ("a.txt", "b.txt", "sub/c.txt"))

    rewrite_in_place(src / "b.txt", b"B.TXT")
    assert ws.refresh() == dict.fromkeys(SUMMARY_KEYS, 0)
    with open(os.path.join(root, "docs", "b.txt"), "rb") as f:
        assert f.read() == b"b.txt"
    assert ws.refresh_with_hash_verification(True) == {"added": 0, "refreshed": 1, "removed": 0, "errors": 0}
    with open(os.path.join(root, "docs", "b.txt"), "rb") as f:
        assert f.read() == b"B.TXT"
    after = {e["virtual_path"]: e["content_hash"] for e in read_manifest(root)["entries"]}
    assert after["/docs/b.txt"] != hashes["/docs/b.txt"]
    assert after["/docs/a.txt"] == hashes["/docs/a.txt"]
    assert ws.refresh_with_hash_verification(True) == dict.fromkeys(SUMMARY_KEYS, 0)


# --------------------------------------------------------------------------------------------------
# The command line


@pytest.mark.parametrize("strategy", ["reflink", "symlink", "virtual"])
def test_a_source_that_changed_kind_is_followed(tmp_path, strategy):
    import shutil

    src = tmp_path / "src"
    write(src / "f", b"a file")
    write(src / "d" / "x.txt", b"x")
    root = str(tmp_path / "ws")
    ws = Workspace.init(root, strategy)
    ws.map(str(src), "/s")
    os.remove(src / "f")
    write(src / "f" / "inner.txt", b"inside")
    shutil.rmtree(src / "d")
    write(src / "d", b"now a file")

    assert ws.refresh() == {"added": 2, "refreshed": 0, "removed": 3, "errors": 0}
    assert {p: ws.stat(p)["entry_type"] for p in ws.rglob("/s/**")} == {
        "/s/d": "File", "/s/f/inner.txt": "File"}
    assert ws.read_bytes("/s/d") == b"now a file"
    if strategy != "virtual":
        assert open(os.path.join(root, "s", "f", "inner.txt"), "rb").read() == b"inside"
    assert ws.refresh() == {"added": 0, "refreshed": 0, "removed": 0, "errors": 0}


@pytest.mark.parametrize("as_json", [False, True])
@pytest.mark.parametrize("verify", [False, True])
def test_cli_refresh_prints_the_counts(changed, as_json, verify):
    ws, root, src = changed
    done = cli("refresh", root, *(["--json"] if as_json else []), *(["--verify-hashes"] if verify else []))
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    expected = {"added": 2, "refreshed": 2 if verify else 1, "removed": 1, "errors": 0}
    if as_json:
        printed = json.loads(done.stdout)
        assert list(printed) == SUMMARY_KEYS
    else:
        printed = {k: int(v) for k, v in (line.split() for line in done.stdout.splitlines())}
        assert [line.split()[0] for line in done.stdout.splitlines()] == SUMMARY_KEYS
    assert printed == expected
    assert Workspace.open(root).exists("/docs/sub/c.txt")


@pytest.mark.parametrize("as_json", [False, True])
def test_cli_refresh_that_was_rolled_back_says_so_and_exits_1(changed, as_json):
    ws, root, src = changed
    # The user has put a directory of their own where a.txt was placed.
    placed = os.path.join(root, "docs", "a.txt")
    os.unlink(placed)
    write(os.path.join(placed, "theirs.txt"), b"the user's")
    before_tree, before_manifest = tree(root), manifest_bytes(root)

    done = cli("refresh", root, *(["--json"] if as_json else []))
    assert done.returncode == 1
    lines = done.stderr.splitlines()
    assert len(lines) == 1, done.stderr
    assert "rolled back" in lines[0]
    assert root in lines[0]
    if as_json:
        assert json.loads(done.stdout)["errors"] == 1
    else:
        assert "errors" in done.stdout
    assert tree(root) == before_tree
    assert manifest_bytes(root) == before_manifest


# --------------------------------------------------------------------------------------------------
# Ctrl-C


REFRESHER = """
    import sys
    from brindlex import Workspace
    ws = Workspace.open(sys.argv[1])
    print("start", flush=True)
    try:
        ws.refresh()
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        sys.exit(0)
    print("finished", flush=True)
"""


def test_ctrl_c_stops_a_long_refresh_and_leaves_the_workspace_as_before(tmp_path):
    src = tmp_path / "src"
    count = 20000
    paths = [src / f"d{i // 100}" / f"f{i}" for i in range(count)]
    for i, p in enumerate(paths):
        write(p, b"%d" % i)
    root = str(tmp_path / "ws")
    Workspace.init(root, "reflink").map(str(src), "/m")
    for attempt, delay in enumerate((0.3, 0.1, 0.02, 0.0)):
        for i, p in enumerate(paths):
            rewrite(p, b"%d, take %d" % (i, attempt))
        before_tree, before_manifest = tree(root), manifest_bytes(root)
        out, err = interrupt_after_start(run_child(REFRESHER, root), delay, timeout=300)
        if out == "finished":
            continue  # this machine refreshed it all before the signal came; try sooner
        assert out == "interrupted", (out, err)
        assert manifest_bytes(root) == before_manifest
        assert tree(root) == before_tree
        assert sorted(os.listdir(os.path.join(root, ".brindlex"))) == ["lock", "manifest.json"]
        # And the refresh can simply be run again.
        assert Workspace.open(root).refresh() == {"added": 0, "refreshed": count, "removed": 0, "errors": 0}
        return
    pytest.fail("the refresh always finished before Ctrl-C arrived")


# --------------------------------------------------------------------------------------------------
# Two processes at once


CHANGER = """
    import sys
    from brindlex import Workspace
    root, src, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    ws = Workspace.open(root)  # one object throughout: it must see what the other process saved
    print("ready", flush=True)
    sys.stdin.readline()
    for i in range(rounds):
        with open(f"{src}/f{i % 5}.txt", "wb") as f:
            f.write(b"x" * (i + 10))
        summary = ws.refresh()
        if summary["errors"]:
            sys.exit(f"round {i}: {summary}")
    print("done", flush=True)
"""

MAPPER = """
    import sys
    from brindlex import Workspace
    root, extra, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    ws = Workspace.open(root)
    print("ready", flush=True)
    sys.stdin.readline()
    for i in range(rounds):
        ws.map(f"{extra}/e{i}", f"/extra/e{i}")
    print("done", flush=True)
"""


def test_a_refreshing_and_a_mapping_process_lose_nothing(tmp_path):
    rounds = 60
    src, extra = tmp_path / "src", tmp_path / "extra"
    for k in range(5):
        write(src / f"f{k}.txt", b"start")
    for i in range(rounds):
        write(extra / f"e{i}" / "file.txt", b"%d" % i)
    root = str(tmp_path / "ws")
    Workspace.init(root, "reflink").map(str(src), "/docs")

    children = [run_child(CHANGER, root, src, rounds), run_child(MAPPER, root, extra, rounds)]
    for child in children:
        assert child.stdout.readline().strip() == "ready"
    for child in children:  # both start at once
        child.stdin.write("go\n")
        child.stdin.flush()
    for child in children:
        out, err = child.communicate(timeout=300)
        assert child.returncode == 0, err
        assert out.strip() == "done"

    ws = Workspace.open(root)
    for i in range(rounds):
        assert ws.exists(f"/extra/e{i}/file.txt"), i
        with open(os.path.join(root, "extra", f"e{i}", "file.txt"), "rb") as f:
            assert f.read() == b"%d" % i
    assert ws.status()["total_entries"] == 6 + 2 * rounds
    assert ws.status()["source_roots"] == 1 + rounds
    # The last change of each source is placed; nothing is left to do.
    assert ws.refresh() == dict.fromkeys(SUMMARY_KEYS, 0)
    for k in range(5):
        with open(os.path.join(root, "docs", f"f{k}.txt"), "rb") as placed, open(src / f"f{k}.txt", "rb") as source:
            assert placed.read() == source.read(), k
    assert all(e["materialized"] for e in read_manifest(root)["entries"])
