"""Snapshots: a workspace's catalog recorded under a name with a tree of links, and the views of them."""

import gc
import json
import logging
import os
import subprocess
import sys
import time

import pytest

import brindlex
from brindlex import SnapshotWorkspace, Workspace
from conftest import read_manifest, write


@pytest.fixture
def src(tmp_path):
    """A source tree: a.txt and d/b.bin."""
    base = tmp_path / "src"
    write(base / "a.txt", b"alpha\n")
    write(base / "d" / "b.bin", bytes(range(256)))
    return str(base)


@pytest.fixture
def ws(root, src):
    """A reflink workspace with src mapped at /m: entries /m, /m/a.txt, /m/d, /m/d/b.bin."""
    w = Workspace.init(root)
    w.map(src, "/m")
    return w


@pytest.fixture
def outside(tmp_path):
    """A directory outside every root, holding one file."""
    path = tmp_path / "outside"
    write(path / "keep", b"outside")
    return str(path)


def snapshots_dir(root):
    return os.path.join(root, ".brindlex", "snapshots")


def snap(root, name, *rel):
    return os.path.join(snapshots_dir(root), name, *rel)


def tree(path):
    """Every path under `path` (relative, sorted), links listed but not followed."""
    found = []
    for dirpath, dirnames, filenames in os.walk(path):
        rel = os.path.relpath(dirpath, path)
        found += [os.path.normpath(os.path.join(rel, n)) for n in dirnames + filenames]
    return sorted(found)


def snap_manifest(root, name):
    with open(snap(root, name, "manifest.json"), "rb") as f:
        return json.loads(f.read())


# --------------------------------------------------------------------------------------------------
# Making, naming, listing


@pytest.mark.parametrize("strategy", ["reflink", "symlink", "virtual"])
def test_snapshot_records_the_catalog_and_links_the_placed_files(root, src, strategy):
    w = Workspace.init(root, strategy)
    w.map(src, "/m")
    w.mkdir("/e")
    before = read_manifest(root)
    view = w.snapshot("s")
    assert isinstance(view, SnapshotWorkspace)
    assert w.list_snapshots() == ["s"]
    recorded = snap_manifest(root, "s")
    assert recorded["strategy"] == "symlink"
    assert recorded["updated_at_epoch_secs"] >= before["updated_at_epoch_secs"]
    assert {**recorded, "strategy": strategy, "updated_at_epoch_secs": 0} == {**before, "updated_at_epoch_secs": 0}
    assert read_manifest(root) == before
    if strategy == "virtual":
        assert tree(snap(root, "s")) == ["manifest.json"]
        return
    assert tree(snap(root, "s")) == ["e", "m", "m/a.txt", "m/d", "m/d/b.bin", "manifest.json"]
    for rel in ["m/a.txt", "m/d/b.bin"]:
        link = snap(root, "s", rel)
        target = os.readlink(link)
        assert not os.path.isabs(target)  # from the link's own place: it resolves however the root is named
        assert os.path.normpath(os.path.join(os.path.dirname(link), target)) == os.path.join(root, rel)
    for rel in ["e", "m", "m/d"]:
        path = snap(root, "s", rel)
        assert os.path.isdir(path) and not os.path.islink(path)


BAD_NAMES = ["", ".", "..", "a/b", "/abs", "s/", "a\0b"]


@pytest.mark.parametrize("name", BAD_NAMES, ids=["empty", "dot", "dotdot", "two", "absolute", "slash", "nul"])
@pytest.mark.parametrize("method", ["snapshot", "open_snapshot", "destroy_snapshot"])
def test_a_name_must_be_one_normal_component(ws, root, name, method):
    with pytest.raises(ValueError, match="snapshot name must be a single path component"):
        getattr(ws, method)(name)
    assert not os.path.lexists(snapshots_dir(root))


UNWELCOME_NAMES = ["a\nb", "\n", "tab\there", "\x1b[31mred", "del\x7f", "back\\slash", "\\"]


@pytest.mark.parametrize("name", UNWELCOME_NAMES,
                         ids=["newline", "only-newline", "tab", "escape", "delete", "backslash", "only-backslash"])
@pytest.mark.parametrize("method", ["snapshot", "open_snapshot", "destroy_snapshot"])
def test_a_name_with_a_control_character_or_a_backslash_is_refused_and_shown_quoted(ws, root, name, method):
    with pytest.raises(ValueError) as raised:
        getattr(ws, method)(name)
    text = str(raised.value)
    assert text.startswith("snapshot name must hold no control character or backslash: \"")
    assert "\n" not in text and "\t" not in text and "\x1b" not in text and "\x7f" not in text  # one plain line
    assert not os.path.lexists(snapshots_dir(root))


def test_snapshots_under_such_names_are_not_listed(ws, root):
    for name in ["a\nb", "back\\slash", "del\x7f", "fine"]:
        ws.snapshot("taken")
        os.rename(snap(root, "taken"), snap(root, name))
    assert ws.list_snapshots() == ["fine"]
    assert ok("snapshots", root) == b"fine\n"


def test_a_taken_name_is_refused_until_destroyed(ws, root):
    ws.snapshot("s")
    with pytest.raises(ValueError, match=r"^snapshot 's' already exists$"):
        ws.snapshot("s")
    assert os.path.isfile(snap(root, "s", "manifest.json"))
    ws.destroy_snapshot("s")
    assert not os.path.lexists(snap(root, "s"))
    ws.snapshot("s").read_bytes("/m/a.txt")
    assert ws.list_snapshots() == ["s"]


@pytest.mark.parametrize("method", ["open_snapshot", "destroy_snapshot"])
@pytest.mark.parametrize("others", [False, True], ids=["no-snapshots-yet", "others-exist"])
def test_a_missing_name_is_not_found(ws, method, others):
    if others:
        ws.snapshot("other")
    with pytest.raises(FileNotFoundError, match=r"^snapshot 'x' does not exist$"):
        getattr(ws, method)("x")


def test_list_gives_directories_with_utf8_names_in_byte_order(ws, root):
    assert ws.list_snapshots() == []
    for name in ["b", "é", "B", "a"]:
        ws.snapshot(name)
    base = snapshots_dir(root)
    write(os.path.join(base, "file"))
    os.symlink(snap(root, "a"), os.path.join(base, "link"))
    os.mkdir(os.fsencode(base) + b"/bad\xff")
    os.mkdir(os.path.join(base, "empty"))
    assert ws.list_snapshots() == ["B", "a", "b", "é"]
    # A directory without a manifest is no snapshot: not listed, and opening it names what is missing.
    with pytest.raises(OSError) as raised:
        ws.open_snapshot("empty")
    assert type(raised.value) is OSError
    assert snap(root, "empty", "manifest.json") in str(raised.value)


# --------------------------------------------------------------------------------------------------
# Snapshots as units


def test_a_snapshot_through_a_stale_object_freezes_the_saved_catalog(ws, root):
    other = Workspace.open(root)
    other.unmap("/m/d")
    other.mkdir("/new")
    assert ws.exists("/m/d/b.bin")  # this object has not seen the change
    view = ws.snapshot("s")
    assert not view.exists("/m/d/b.bin") and view.exists("/new")
    assert snap_manifest(root, "s")["entries"] == read_manifest(root)["entries"]
    assert tree(snap(root, "s")) == ["m", "m/a.txt", "manifest.json", "new"]


SLOW_SNAPSHOT = """
import logging, sys
from brindlex import Workspace
ws = Workspace.open(sys.argv[1])
print("ready", flush=True)
ws.snapshot("s")
print("finished", flush=True)
"""


def test_kill_9_mid_snapshot_leaves_no_snapshot_and_the_name_free(tmp_path, root):
    src = tmp_path / "many"
    for i in range(20000):
        write(src / f"d{i % 50}" / f"f{i}", b"x")
    Workspace.init(root, "symlink").map(str(src), "/m")
    child = subprocess.Popen([sys.executable, "-c", SLOW_SNAPSHOT, root], stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "ready"
    # Killed once it has begun to build: its temporary holds some of the tree.
    building = None
    deadline = time.monotonic() + 30
    while building is None and time.monotonic() < deadline:
        names = os.listdir(snapshots_dir(root)) if os.path.isdir(snapshots_dir(root)) else []
        started = [n for n in names if n.startswith(".brindlex-new-")]
        if started and os.path.isdir(os.path.join(snapshots_dir(root), started[0], "m", "d1")):
            building = started[0]
        else:
            time.sleep(0.002)  # leave the core to the child
    child.kill()
    child.wait()
    assert building is not None
    assert not os.path.exists(snap(root, "s")), "the kill came too late to test anything"
    ws = Workspace.open(root)
    assert ws.list_snapshots() == []
    with pytest.raises(FileNotFoundError, match="snapshot 's' does not exist"):
        ws.open_snapshot("s")
    view = ws.snapshot("s")  # the name is free
    assert view.read_bytes("/m/d3/f3") == b"x"
    assert os.listdir(snapshots_dir(root)) == ["s"]  # the leftover went with it
    assert ws.list_snapshots() == ["s"]


def test_a_workspace_opened_by_a_relative_root_gives_links_that_resolve(ws, root, src, monkeypatch):
    monkeypatch.chdir(os.path.dirname(root))
    Workspace.open(os.path.basename(root)).snapshot("s")
    with open(snap(root, "s", "m", "a.txt"), "rb") as f:
        assert f.read() == b"alpha\n"
    done = cli("snapshot", os.path.basename(root), "t", cwd=os.path.dirname(root))
    assert done.returncode == 0, done.stderr
    with open(snap(root, "t", "m", "d", "b.bin"), "rb") as f:
        assert f.read() == bytes(range(256))


def test_a_snapshot_keeps_the_catalog_not_the_contents(ws, root, src):
    view = ws.snapshot("s")
    write(os.path.join(src, "a.txt"), b"changed\n")
    assert view.read_bytes("/m/a.txt") == b"changed\n"  # the source as it is now
    assert view.stat("/m/a.txt")["size_bytes"] == 6  # the record as it was
    os.remove(os.path.join(src, "d", "b.bin"))
    with pytest.raises(OSError) as raised:
        view.read_bytes("/m/d/b.bin")
    assert "/m/d/b.bin" in str(raised.value) and os.path.join(src, "d", "b.bin") in str(raised.value)


def test_errors_name_the_path(ws, root):
    name = "n" * 300
    with pytest.raises(OSError) as raised:
        ws.snapshot(name)
    assert snap(root, name) in str(raised.value)
    assert ws.list_snapshots() == []
    with pytest.raises(ValueError, match="reserved"):
        ws.snapshot(".brindlex-new-1")
    view = ws.snapshot("s")
    view.destroy()
    with pytest.raises(OSError, match="failed to destroy snapshot: no snapshot at .*" + "snapshots/s"):
        view.destroy()


# --------------------------------------------------------------------------------------------------
# The view


def test_stat_is_the_record_and_read_bytes_the_current_source(ws, root, src):
    view = ws.snapshot("s")
    recorded = view.stat("/m/a.txt")
    write(os.path.join(src, "a.txt"), b"a longer content\n")
    ws.refresh()
    assert ws.stat("/m/a.txt")["size_bytes"] == 17
    assert view.stat("/m/a.txt") == recorded
    assert recorded["size_bytes"] == 6 and recorded["source_path"] == os.path.join(src, "a.txt")
    assert view.read_bytes("/m/a.txt") == b"a longer content\n"
    assert view.read_bytes("/m/d/b.bin") == bytes(range(256))
    assert view.exists("/m/d") and not view.exists("/m/nothing")
    with pytest.raises(FileNotFoundError):
        view.stat("/m/nothing")
    with pytest.raises(ValueError, match=r"^cannot read directory: /m/d$"):
        view.read_bytes("/m/d")


def test_write_replaces_the_link_with_a_file_of_the_views_own(ws, root, src):
    view = ws.snapshot("s")
    placed = os.path.join(root, "m", "a.txt")
    view.write("/m/a.txt", b"mine!")
    own = snap(root, "s", "m", "a.txt")
    assert os.path.isfile(own) and not os.path.islink(own)
    st = view.stat("/m/a.txt")
    assert (st["size_bytes"], st["source_path"], st["materialized"], st["entry_type"]) == (5, own, True, "File")
    assert view.read_bytes("/m/a.txt") == b"mine!"
    # The workspace, its placed copy and the source are as they were.
    for path in [placed, os.path.join(src, "a.txt")]:
        with open(path, "rb") as f:
            assert f.read() == b"alpha\n"
    assert ws.stat("/m/a.txt")["source_path"] == os.path.join(src, "a.txt")
    assert ws.read_bytes("/m/a.txt") == b"alpha\n"
    # Saved: a new view reads the same.
    again = ws.open_snapshot("s")
    assert again.stat("/m/a.txt") == st and again.read_bytes("/m/a.txt") == b"mine!"
    view.write("/m/a.txt", b"")  # over its own file this time
    assert view.read_bytes("/m/a.txt") == b"" and view.stat("/m/a.txt")["size_bytes"] == 0


def test_write_to_a_path_without_entry_adds_a_file_entry(ws, root):
    view = ws.snapshot("s")
    view.write("/n/x/y.txt", b"abc")
    with open(snap(root, "s", "n", "x", "y.txt"), "rb") as f:
        assert f.read() == b"abc"
    assert view.exists("/n/x/y.txt") and view.stat("/n/x/y.txt")["size_bytes"] == 3
    recorded = {e["virtual_path"]: e for e in snap_manifest(root, "s")["entries"]}
    entry = recorded["/n/x/y.txt"]
    assert entry["content_hash"] is None and entry["metadata"]["entry_type"] == "File" and entry["materialized"]
    assert not ws.exists("/n/x/y.txt")


def test_write_onto_a_directory_entry_fails_and_changes_nothing(ws, root):
    view = ws.snapshot("s")
    before = snap_manifest(root, "s")
    stat = view.stat("/m/d")
    with pytest.raises(OSError):
        view.write("/m/d", b"x")
    assert view.stat("/m/d") == stat
    assert snap_manifest(root, "s") == before
    assert os.path.isdir(snap(root, "s", "m", "d"))


def test_export_mapping_of_a_view(root, src, tmp_path):
    w = Workspace.init(root, "virtual")
    w.map(src, "/m")
    w.cp("/m/a.txt", "/m/twin.txt")
    view = w.snapshot("s")
    a = os.path.join(src, "a.txt")
    with pytest.raises(ValueError, match=f"^duplicate source {a}"):
        view.export_mapping()
    assert view.export_mapping(reverse=True) == {
        "/m/a.txt": a, "/m/d/b.bin": os.path.join(src, "d", "b.bin"), "/m/twin.txt": a}
    view.write("/m/twin.txt", b"twin")  # now its own file: no duplicate any more
    assert view.export_mapping(relative_to=str(tmp_path)) == {
        "src/a.txt": "/m/a.txt", "src/d/b.bin": "/m/d/b.bin", "ws/.brindlex/snapshots/s/m/twin.txt": "/m/twin.txt"}
    with pytest.raises(ValueError, match="^cannot canonicalize base "):
        view.export_mapping(relative_to=str(tmp_path / "nowhere"))
    with pytest.raises(ValueError, match=r"^source .* is not under "):
        view.export_mapping(relative_to=os.path.join(src, "d"))


def test_destroy_removes_the_snapshot_once(ws, root):
    view = ws.snapshot("s")
    view.destroy()
    assert not os.path.lexists(snap(root, "s")) and ws.list_snapshots() == []
    assert view.exists("/m/a.txt")  # the catalog stays in memory
    with pytest.raises(OSError) as raised:
        view.destroy()
    assert str(raised.value).startswith("failed to destroy snapshot: ")


def test_a_view_outlives_its_workspace_object(root, src):
    w = Workspace.init(root, "symlink")
    w.map(src, "/m")
    view = w.snapshot("s")
    del w
    gc.collect()
    assert view.read_bytes("/m/a.txt") == b"alpha\n"
    view.write("/m/a.txt", b"later")
    assert view.read_bytes("/m/a.txt") == b"later"
    assert Workspace.open(root).open_snapshot("s").read_bytes("/m/a.txt") == b"later"


def test_views_come_only_from_a_workspace():
    with pytest.raises(TypeError, match="No constructor defined for SnapshotWorkspace"):
        SnapshotWorkspace()


# --------------------------------------------------------------------------------------------------
# Containment


def test_write_replaces_a_link_whose_target_became_a_directory(ws, root):
    view = ws.snapshot("s")
    placed = os.path.join(root, "m", "a.txt")
    os.unlink(placed)
    os.mkdir(placed)
    view.write("/m/a.txt", b"mine")
    own = snap(root, "s", "m", "a.txt")
    assert os.path.isfile(own) and not os.path.islink(own)
    assert os.listdir(placed) == []


def test_write_refuses_a_directory_replaced_by_a_link(ws, root, outside):
    view = ws.snapshot("s")
    d = snap(root, "s", "m", "d")
    os.unlink(os.path.join(d, "b.bin"))
    os.rmdir(d)
    os.symlink(outside, d)
    for path in ["/m/d/b.bin", "/m/d/new/x"]:
        with pytest.raises(OSError, match="symbolic link"):
            view.write(path, b"escaped")
    assert tree(outside) == ["keep"]
    assert not view.exists("/m/d/new/x")


@pytest.mark.parametrize("swapped", ["snapshots", "snapshot"])
def test_a_snapshot_directory_replaced_by_a_link_is_not_gone_through(ws, root, outside, swapped):
    view = ws.snapshot("s")
    moved = snapshots_dir(root) if swapped == "snapshots" else snap(root, "s")
    os.rename(moved, os.path.join(outside, "moved"))
    os.symlink(os.path.join(outside, "moved"), moved)
    before = tree(outside)
    with pytest.raises(OSError, match="symbolic link"):
        view.write("/m/a.txt", b"x")
    with pytest.raises(OSError, match="symbolic link"):
        ws.open_snapshot("s")
    if swapped == "snapshots":
        for call in [lambda: ws.snapshot("t"), ws.list_snapshots, lambda: ws.destroy_snapshot("s")]:
            with pytest.raises(OSError, match="symbolic link"):
                call()
        with pytest.raises(OSError, match="^failed to destroy snapshot: .*symbolic link"):
            view.destroy()
    assert tree(outside) == before


@pytest.mark.parametrize("form", ["view", "workspace"])
def test_destroy_removes_links_never_their_targets(root, src, outside, form):
    w = Workspace.init(root, "symlink")
    w.map(src, "/m")
    view = w.snapshot("s")
    write(os.path.join(outside, "sub", "deep"), b"deep")
    os.symlink(outside, snap(root, "s", "m", "out"))
    os.symlink(os.path.join(outside, "sub"), snap(root, "s", "m", "d", "sub"))
    os.symlink(os.path.join(outside, "keep"), snap(root, "s", "file-link"))
    os.symlink(os.path.join(root, "m"), snap(root, "s", "ws-link"))
    before = tree(outside)
    if form == "view":
        view.destroy()
    else:
        w.destroy_snapshot("s")
    assert not os.path.lexists(snap(root, "s"))
    assert tree(outside) == before
    with open(os.path.join(outside, "sub", "deep"), "rb") as f:
        assert f.read() == b"deep"
    assert w.read_bytes("/m/d/b.bin") == bytes(range(256))
    assert os.path.islink(os.path.join(root, "m", "a.txt")) and os.path.isfile(os.path.join(src, "a.txt"))


# --------------------------------------------------------------------------------------------------
# Command line


def cli(*args, cwd=None):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(brindlex.__file__)))
    return subprocess.run([sys.executable, "-m", "brindlex", *args], capture_output=True, env=env, timeout=60,
                          cwd=cwd)


def ok(*args):
    done = cli(*args)
    assert done.returncode == 0, done.stderr.decode()
    assert done.stderr == b""
    return done.stdout


def test_cli_snapshot_commands(ws, root):
    assert ok("snapshot", root, "b") == b""
    assert json.loads(ok("snapshot", root, "a", "--json")) == {"ok": True, "snapshot": "a"}
    assert ok("snapshots", root) == b"a\nb\n"
    assert json.loads(ok("snapshots", root, "--json")) == ["a", "b"]
    assert ok("snapshot-cat", root, "a", "/m/d/b.bin") == bytes(range(256))
    ws.open_snapshot("a").write("/m/a.txt", b"own")
    assert ok("snapshot-cat", root, "a", "/m/a.txt") == b"own"
    assert ok("snapshot-destroy", root, "a") == b""
    assert Workspace.open(root).list_snapshots() == ["b"]
    assert ok("snapshots", root, "--json") == b"[\n  \"b\"\n]\n"


# (arguments, text the one stderr line must hold)
CLI_ERRORS = [
    (["snapshot", "{r}", "b"], "snapshot 'b' already exists"),
    (["snapshot", "{r}", "x/y"], "snapshot name must be a single path component"),
    (["snapshot-destroy", "{r}", "x"], "snapshot 'x' does not exist"),
    (["snapshot-cat", "{r}", "x", "/m/a.txt"], "snapshot 'x' does not exist"),
    (["snapshot-cat", "{r}", "b", "/m/d"], "cannot read directory: /m/d"),
    (["snapshots", "{r}/nowhere"], "{r}/nowhere is not a workspace"),
]


@pytest.mark.parametrize("args, needle", CLI_ERRORS, ids=[f"{a[0]}-{i}" for i, (a, _) in enumerate(CLI_ERRORS)])
def test_cli_errors_are_one_line_with_exit_status_1(ws, root, args, needle):
    ws.snapshot("b")
    done = cli(*[a.format(r=root) for a in args])
    assert done.returncode == 1
    assert done.stdout == b""
    lines = done.stderr.decode().splitlines()
    assert len(lines) == 1, lines
    assert lines[0].startswith(f"brindlex {args[0]}: ")
    assert needle.format(r=root) in lines[0]
    assert ws.list_snapshots() == ["b"]


def test_a_view_that_reads_other_bytes_than_it_recorded_says_so(ws, src, caplog):
    view = ws.snapshot("before")
    write(os.path.join(src, "a.txt"), b"eighteen bytes now")
    with caplog.at_level(logging.WARNING, logger="brindlex"):
        assert view.read_bytes("/m/a.txt") == b"eighteen bytes now"
        assert view.read_bytes("/m/d/b.bin") == bytes(range(256))  # unchanged: nothing said
    said = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert len(said) == 1, [r.getMessage() for r in said]
    message = said[0].getMessage()
    assert '"before"' in message and "/m/a.txt" in message
    assert "with 6 bytes at 20" in message and "now holds 18" in message
    assert view.stat("/m/a.txt")["size_bytes"] == 6
