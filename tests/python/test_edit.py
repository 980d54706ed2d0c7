"""Edits of the virtual tree: mkdir, rmdir, unmap, cp, mv and rename, on disk and in the catalog."""

import os

import pytest

from brindlex import Workspace
from conftest import files_under, manifest_path, read_manifest, write

STRATEGIES = ["reflink", "symlink", "virtual"]
SUBTREE = ["", "/f", "/sub", "/sub/g"]  # the entries of the fixture's tree, relative to its mount


@pytest.fixture
def src(tmp_path):
    base = tmp_path / "src"
    write(base / "f", b"eff")
    write(base / "sub" / "g", b"gee")
    return str(base)


@pytest.fixture(params=STRATEGIES)
def strategy(request):
    return request.param


@pytest.fixture
def ws(root, src, strategy):
    """/a, /a/f, /a/sub, /a/sub/g mapped from `src`."""
    w = Workspace.init(root, strategy)
    w.map(src, "/a")
    return w


def host(root, vpath):
    return os.path.join(root, vpath.lstrip("/"))


def on_disk(root, vpath):
    """What sits at a virtual path's host path: None, "dir", or a file's bytes (through links)."""
    p = host(root, vpath)
    if not os.path.lexists(p):
        return None
    return "dir" if os.path.isdir(p) else open(p, "rb").read()


def catalog(w):
    return sorted((s["virtual_path"], s["source_path"], s["entry_type"], s["materialized"])
                  for s in (w.stat(p) for p in w.rglob("**")))


def manifest_identity(root):
    st = os.stat(manifest_path(root))
    return st.st_ino, st.st_mtime_ns


def observe(w, root):
    return catalog(w), files_under(root), manifest_identity(root), w.status()


def assert_untouched(w, root, before):
    assert observe(w, root) == before
    assert catalog(Workspace.open(root)) == before[0]


def assert_saved(w, root):
    assert catalog(Workspace.open(root)) == catalog(w)


@pytest.mark.parametrize(
    "method, signature",
    [(Workspace.mkdir, "($self, path)"), (Workspace.rmdir, "($self, path, recursive)"),
     (Workspace.unmap, "($self, mount)"), (Workspace.cp, "($self, from, to)"),
     (Workspace.mv, "($self, from, to)"), (Workspace.rename, "($self, path, new_name)")],
    ids=["mkdir", "rmdir", "unmap", "cp", "mv", "rename"],
)
def test_text_signatures(method, signature):
    assert method.__text_signature__ == signature


def test_from_can_be_given_by_keyword_only_through_a_dict(root, src):
    w = Workspace.init(root, "virtual")
    w.map(src, "/a")
    w.cp(**{"from": "/a/f", "to": "/c"})
    w.mv("/c", to="/d")
    assert w.exists("/d") and not w.exists("/c")
    with pytest.raises(TypeError) as info:
        w.cp(from_="/a", to="/e")  # the stub's spelling is not a run-time name
    assert str(info.value) == "Workspace.cp() got an unexpected keyword argument 'from_'"


# ---- cp ----------------------------------------------------------------------------------------


def test_cp_copies_a_subtree_and_leaves_the_original(ws, root, src, strategy):
    original = [ws.stat("/a" + rel) for rel in SUBTREE]
    assert ws.cp("/a", "/b") is None
    assert [ws.stat("/a" + rel) for rel in SUBTREE] == original
    for rel, orig in zip(SUBTREE, original):
        copy = ws.stat("/b" + rel)
        assert copy["materialized"] is True  # even under the virtual strategy
        assert copy["source_path"] == orig["source_path"]  # copies come from the host sources
        assert copy["entry_type"] == orig["entry_type"]
    if strategy == "virtual":
        assert on_disk(root, "/b") is None
    else:
        assert on_disk(root, "/b/sub/g") == b"gee"
        assert os.path.islink(host(root, "/b/f")) == (strategy == "symlink")
    assert_saved(ws, root)


def plant_file(root, vpath):
    return lambda: write(host(root, vpath))


def plant_dangling_link(root, vpath):
    return lambda: os.symlink("/nonexistent/target", host(root, vpath))


# (id, from, to, setup(root) or None, exception, args)
CP_REFUSALS = [
    ("onto-itself", "/a", "/a", None, ValueError, ("/a",)),
    ("missing", "/nope", "/b", None, FileNotFoundError, ("/nope",)),
    ("target-in-catalog", "/a/f", "/a/sub/g", None, ValueError, ("/a/sub/g",)),
    ("file-on-disk-at-target", "/a/f", "/c/f", lambda r: plant_file(r, "/c/f"), ValueError, ("/c/f",)),
    # The planted file's directory already stands where the copy of /a would go.
    ("file-on-disk-under-target", "/a", "/b", lambda r: plant_file(r, "/b/sub/g"), ValueError, ("/b",)),
    ("dangling-link-at-target", "/a", "/b", lambda r: plant_dangling_link(r, "/b"), ValueError, ("/b",)),
    ("empty-from", "", "/b", None, ValueError, ("empty path",)),
    ("to-normalises-to-nothing", "/a", "x/..", None, ValueError, ("path normalizes to empty",)),
]


def refused_edit_changes_nothing(ws, root, edit, setup, error, args):
    if setup:
        setup(root)()
    before = observe(ws, root)
    with pytest.raises(error) as info:
        edit()
    assert info.value.args == args
    assert_untouched(ws, root, before)


@pytest.mark.parametrize("frm, to, setup, error, args", [c[1:] for c in CP_REFUSALS], ids=[c[0] for c in CP_REFUSALS])
def test_refused_cp_changes_nothing(ws, root, frm, to, setup, error, args):
    refused_edit_changes_nothing(ws, root, lambda: ws.cp(frm, to), setup, error, args)


def test_cp_that_fails_to_place_a_copy_removes_the_copies_it_made(root, src):
    w = Workspace.init(root, "reflink")
    w.map(src, "/a")
    os.remove(os.path.join(src, "sub", "g"))  # its copy cannot be made
    before = observe(w, root)
    with pytest.raises(RuntimeError, match="^Reflink failed: "):
        w.cp("/a", "/b")
    assert_untouched(w, root, before)
    assert on_disk(root, "/b") is None


# ---- mv and rename -----------------------------------------------------------------------------


def test_mv_of_a_file_makes_the_target_parents_only_when_the_strategy_writes(ws, root, strategy):
    before = ws.stat("/a/f")
    assert ws.mv("/a/f", "/x/y/f") is None
    assert not ws.exists("/a/f") and not ws.exists("/x/y")
    assert ws.stat("/x/y/f") == dict(before, virtual_path="/x/y/f")  # the flag moves along
    assert on_disk(root, "/a/f") is None
    if strategy == "virtual":
        assert on_disk(root, "/x") is None  # nothing on disk changes
    else:
        assert on_disk(root, "/x/y") == "dir"
        assert on_disk(root, "/x/y/f") == b"eff"
    assert_saved(ws, root)


def test_mv_of_a_subtree_moves_every_entry_and_the_host_tree(ws, root, strategy):
    ws.mv("/a", "/z/a2")
    assert sorted(ws.rglob("**")) == sorted("/z/a2" + rel for rel in SUBTREE)
    assert on_disk(root, "/a") is None
    assert on_disk(root, "/z/a2/sub/g") == (None if strategy == "virtual" else b"gee")
    assert_saved(ws, root)


MV_REFUSALS = [
    ("missing", "/nope", "/b", None, FileNotFoundError, ("/nope",)),
    ("target-in-catalog", "/a/f", "/a/sub/g", None, ValueError, ("/a/sub/g",)),
    ("file-on-disk-at-target", "/a/f", "/b", lambda r: plant_file(r, "/b"), ValueError, ("/b",)),
    ("dangling-link-at-target", "/a", "/b", lambda r: plant_dangling_link(r, "/b"), ValueError, ("/b",)),
    # Passes the preflight (every target is vacated), leaves the disk alone (the host path is
    # its own target), and is then refused by the catalog.
    ("onto-itself", "/a", "/a", None, ValueError, ("/a",)),
]


@pytest.mark.parametrize("frm, to, setup, error, args", [c[1:] for c in MV_REFUSALS], ids=[c[0] for c in MV_REFUSALS])
def test_refused_mv_changes_nothing(ws, root, frm, to, setup, error, args):
    refused_edit_changes_nothing(ws, root, lambda: ws.mv(frm, to), setup, error, args)


@pytest.mark.parametrize("strategy", ["reflink", "symlink"])
def test_mv_into_its_own_subtree_fails_on_disk_and_keeps_the_catalog(ws, root):
    before = observe(ws, root)
    with pytest.raises(OSError) as info:
        ws.mv("/a", "/a/inner")
    assert info.value.args == ("Invalid argument (os error 22)",)
    assert_untouched(ws, root, before)


# (path, new_name, resulting path of the renamed entry)
RENAMES = [
    ("/a/f", "g", "/a/g"),
    ("/a", "t2", "/t2"),
    ("/a/sub", " spaced name ", "/a/ spaced name "),
    ("/a/sub/g", "é✓", "/a/sub/é✓"),
]


@pytest.mark.parametrize("path, new_name, result", RENAMES)
def test_rename_moves_within_the_parent(ws, root, strategy, path, new_name, result):
    kept = ws.stat(path)
    ws.rename(path, new_name)
    assert not ws.exists(path)
    assert ws.stat(result) == dict(kept, virtual_path=result)
    assert (on_disk(root, result) is None) == (strategy == "virtual")
    assert_saved(ws, root)


def test_rename_of_a_one_component_relative_path_lands_under_the_root(root):
    w = Workspace.init(root, "virtual")
    w.mkdir("top")
    w.rename("top", "t2")
    assert w.rglob("**") == ["/t2"]


RENAME_REFUSALS = [
    ("/", "x", ValueError, ("cannot rename root",)),
    ("/a/f", "", ValueError, ("new name must not be empty",)),
    ("/a/f", "x/y", ValueError, ("new name must not contain path separators",)),
    ("/a/f", "x\\y", ValueError, ("new name must not contain path separators",)),
    ("/a/nope", "x", FileNotFoundError, ("/a/nope",)),
    ("/a/f", "sub", ValueError, ("/a/sub",)),
    # The name is not normalised here: "/a/f" + "." is "/a", which is taken, and ".." gives "/",
    # whose host path (the root) exists.
    ("/a/sub/g", ".", ValueError, ("/a/sub",)),
    ("/a/f", "..", ValueError, ("/",)),
]


@pytest.mark.parametrize("path, new_name, error, args", RENAME_REFUSALS)
def test_refused_rename_changes_nothing(ws, root, path, new_name, error, args):
    before = observe(ws, root)
    with pytest.raises(error) as info:
        ws.rename(path, new_name)
    assert info.value.args == args
    assert_untouched(ws, root, before)


# ---- mkdir -------------------------------------------------------------------------------------


def test_mkdir_adds_an_unmaterialised_directory_entry(ws, root, strategy):
    assert ws.mkdir("/d/e") is None
    st = ws.stat("/d/e")
    assert st["entry_type"] == "Directory" and st["materialized"] is False
    assert not ws.exists("/d")
    assert on_disk(root, "/d/e") == (None if strategy == "virtual" else "dir")
    assert_saved(ws, root)


def test_mkdir_accepts_a_relative_virtual_path(ws, root):
    ws.mkdir("rel/./d")
    assert ws.exists("rel/d") and not ws.exists("/rel/d")
    assert_saved(ws, root)


@pytest.mark.parametrize("path, error, args", [("/a/sub/", ValueError, ("/a/sub",)), ("", ValueError, ("empty path",))])
def test_refused_mkdir_changes_nothing(ws, root, path, error, args):
    before = observe(ws, root)
    with pytest.raises(error) as info:
        ws.mkdir(path)
    assert info.value.args == args
    assert_untouched(ws, root, before)


# A mount that a source root holds is refused as map refuses it, even when that source is away (no
# entry holds its mount): once it came back, every refresh would fail on the clash.
MOUNT_REFUSALS = [
    ("mount-onto-an-away-mount", lambda w: w.mv("/a", "/away")),
    ("mount-renamed-onto-an-away-mount", lambda w: w.rename("/a", "away")),
    ("entry-onto-an-away-mount", lambda w: w.mv("/a/f", "/away")),
    ("copy-onto-an-away-mount", lambda w: w.cp("/a/sub", "/away")),
]


@pytest.mark.parametrize("edit", [c[1] for c in MOUNT_REFUSALS], ids=[c[0] for c in MOUNT_REFUSALS])
def test_mv_rename_and_cp_keep_the_mount_of_a_source_that_is_away(ws, root, tmp_path, edit):
    later = tmp_path / "later"
    ws.map(str(later), "/away")
    refused_edit_changes_nothing(ws, root, lambda: edit(ws), None, ValueError, ("/away",))
    write(later / "n", b"n")
    assert ws.refresh() == {"added": 2, "refreshed": 0, "removed": 0, "errors": 0}
    assert ws.exists("/away/n")


# ---- rmdir -------------------------------------------------------------------------------------


def test_rmdir_recursive_removes_the_subtree(ws, root, strategy):
    ws.rmdir("/a/sub", True)
    assert sorted(ws.rglob("**")) == ["/a", "/a/f"]
    assert on_disk(root, "/a/sub") is None
    assert on_disk(root, "/a/f") == (None if strategy == "virtual" else b"eff")
    assert_saved(ws, root)


def test_rmdir_of_a_file_entry_removes_it(ws, root):
    ws.rmdir("/a/f", False)
    assert not ws.exists("/a/f") and on_disk(root, "/a/f") is None
    assert_saved(ws, root)


@pytest.mark.parametrize(
    "path, recursive, error, args",
    [("/a", False, ValueError, ("directory /a is not empty",)),
     ("/a/sub/", False, ValueError, ("directory /a/sub is not empty",)),
     ("/nope", True, FileNotFoundError, ("/nope",))],
)
def test_refused_rmdir_changes_nothing(ws, root, path, recursive, error, args):
    before = observe(ws, root)
    with pytest.raises(error) as info:
        ws.rmdir(path, recursive)
    assert info.value.args == args
    assert_untouched(ws, root, before)


@pytest.mark.parametrize("value, type_name", [(1, "int"), (None, "NoneType"), ("yes", "str")])
def test_rmdir_recursive_must_be_a_bool(ws, root, value, type_name):
    before = observe(ws, root)
    with pytest.raises(TypeError) as info:
        ws.rmdir("/a", value)
    assert str(info.value) == f"argument 'recursive': expected bool, got {type_name}"
    assert_untouched(ws, root, before)


def test_rmdir_takes_a_numpy_bool(ws):
    numpy = pytest.importorskip("numpy", reason="numpy bool test skipped: numpy is not installed")
    ws.rmdir("/a", numpy.True_)
    assert ws.rglob("**") == []


@pytest.mark.parametrize("path, recursive, kept", [("/top/a", True, ["/top/away", "/e", "/other"]),
                                                   ("/top", True, ["/e", "/other"]),
                                                   ("/e", False, ["/top/a", "/top/away", "/other"])],
                         ids=["recursive-at-the-mount", "recursive-above-the-mounts", "at-an-empty-mount"])
def test_rmdir_lets_go_of_the_source_roots_it_takes_as_unmap_does(root, src, tmp_path, strategy, path, recursive,
                                                                  kept):
    empty = tmp_path / "empty"
    empty.mkdir()
    w = Workspace.init(root, strategy)
    w.mkdir("/top")
    w.map(src, "/top/a")
    w.map(str(tmp_path / "later"), "/top/away")  # away
    w.map(str(empty), "/e")
    w.map(str(tmp_path / "elsewhere"), "/other")  # away
    w.rmdir(path, recursive)
    assert [r["virtual_mount"] for r in read_manifest(root)["source_roots"]] == kept
    # The next refresh brings nothing back, and the source maps again.
    assert w.refresh()["added"] == 0
    assert not w.exists(path) and on_disk(root, path) is None
    w.map(str(empty) if path == "/e" else src, "/again")
    assert_saved(w, root)


# ---- unmap -------------------------------------------------------------------------------------


def test_unmap_removes_everything_under_the_mount_and_keeps_deeper_source_roots(root, src, tmp_path):
    other = tmp_path / "other"
    write(other / "x", b"ex")
    write(tmp_path / "extra", b"extra")
    w = Workspace.init(root, "reflink")
    w.map(src, "/m")
    w.map(str(tmp_path / "extra"), "/m/extra")  # a source root mounted below /m
    w.map(str(other), "/n")
    w.cp("/n/x", "/m/copied")  # entries under /m from another source count too
    result = w.unmap("/m")
    assert result == {"entries_removed": 6}
    assert sorted(w.rglob("**")) == ["/n", "/n/x"]
    # Only the root mounted exactly at /m goes; one mounted below it keeps its mapping (a later
    # refresh brings its entries back).
    assert [r["virtual_mount"] for r in read_manifest(root)["source_roots"]] == ["/m/extra", "/n"]
    assert on_disk(root, "/m") is None and on_disk(root, "/n/x") == b"ex"
    assert_saved(w, root)


def test_unmap_of_an_empty_mount_saves_and_returns_zero(ws, root):
    before = manifest_identity(root)
    assert ws.unmap("/nothing/here") == {"entries_removed": 0}
    assert manifest_identity(root)[0] != before[0]


@pytest.mark.parametrize("remove", [lambda w: w.rmdir("/", True), lambda w: w.unmap("/")], ids=["rmdir", "unmap"])
def test_removing_slash_never_touches_the_metadata_directory(root, src, strategy, remove):
    w = Workspace.init(root, strategy)
    w.map(src, "/")
    marker = os.path.join(root, ".brindlex", "snapshots", "s1", "keep")
    write(marker, b"snapshot data")
    remove(w)
    assert w.rglob("**") == []
    assert files_under(root) == []
    assert open(marker, "rb").read() == b"snapshot data"
    assert Workspace.open(root).status()["total_entries"] == 0


@pytest.mark.parametrize("move", ["mv", "rename"])
def test_moving_a_mounted_tree_moves_its_mount_and_refresh_follows_it_there(root, src, tmp_path, strategy, move):
    w = Workspace.init(root, strategy)
    w.map(src, "/lib")
    other = tmp_path / "other"
    (other / "o").mkdir(parents=True)
    (other / "o" / "x.txt").write_bytes(b"x")
    w.map(str(other), "/lib2")
    if move == "mv":
        w.mv("/lib", "/library")
    else:
        w.rename("/lib", "library")
    assert read_manifest(root)["source_roots"][0]["virtual_mount"] == "/library"
    assert read_manifest(root)["source_roots"][1]["virtual_mount"] == "/lib2"  # "/lib2" is not under "/lib"
    with open(os.path.join(src, "f4.c"), "wb") as f:
        f.write(b"new")
    assert w.refresh() == {"added": 1, "refreshed": 0, "removed": 0, "errors": 0}
    assert w.exists("/library/f4.c") and not w.exists("/lib/f4.c")
    if strategy != "virtual":
        assert sorted(os.listdir(root)) == [".brindlex", "lib2", "library"]
    # Moving part of a mounted tree moves those entries only: what their source gains later lands
    # under the mount, where a fresh map would put it.
    w.mv("/lib2/o", "/elsewhere")
    with open(other / "o" / "y.txt", "wb") as f:
        f.write(b"y")
    assert w.refresh()["added"] == 1
    assert w.exists("/lib2/o/y.txt") and w.exists("/elsewhere/x.txt")
