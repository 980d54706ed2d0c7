"""Mapping host trees and explicit file pairs into a workspace: map and map_batch."""

import os
import stat as stat_mod
import subprocess
import sys

import pytest

import brindlex
from brindlex import Workspace
from conftest import files_under, manifest_path, read_manifest, write

STRATEGIES = ["reflink", "symlink", "virtual"]
MAP_KEYS = ["entries_added", "reflinked", "copied", "symlinked", "dirs_created", "errors"]
BATCH_KEYS = MAP_KEYS[:-1]


@pytest.fixture
def src(tmp_path):
    """A source directory holding two files."""
    base = tmp_path / "src"
    write(base / "a.txt", b"alpha")
    write(base / "b.txt", b"bravo!")
    return str(base)


def catalog(ws):
    return [ws.stat(p) for p in ws.rglob("**")]


def manifest_identity(root):
    """Changes whenever the manifest is saved (saves replace the file)."""
    st = os.stat(manifest_path(root))
    return st.st_ino, st.st_mtime_ns, open(manifest_path(root), "rb").read()


def assert_untouched(ws, root, before_catalog, before_files, before_manifest, before_status):
    assert catalog(ws) == before_catalog
    assert ws.status() == before_status
    assert files_under(root) == before_files
    assert manifest_identity(root) == before_manifest
    assert catalog(Workspace.open(root)) == before_catalog


def observe(ws, root):
    return catalog(ws), files_under(root), manifest_identity(root), ws.status()


@pytest.mark.parametrize(
    "method, signature",
    [(Workspace.map, "($self, source, mount)"), (Workspace.map_batch, "($self, mappings)")],
    ids=["map", "map_batch"],
)
def test_text_signatures(method, signature):
    assert method.__text_signature__ == signature


# ---- map ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("strategy", STRATEGIES)
def test_map_directory_adds_the_directory_and_its_files(root, src, strategy):
    ws = Workspace.init(root, strategy)
    summary = ws.map(src, "/data")
    assert list(summary) == MAP_KEYS
    assert all(type(v) is int for v in summary.values())
    assert summary["entries_added"] == 3 and summary["errors"] == 0
    placed = {k: summary[k] for k in MAP_KEYS[1:5]}
    if strategy == "reflink":
        assert placed["reflinked"] + placed["copied"] == 2
        assert placed["symlinked"] == 0 and placed["dirs_created"] == 1
    elif strategy == "symlink":
        assert placed == {"reflinked": 0, "copied": 0, "symlinked": 2, "dirs_created": 1}
    else:
        assert placed == {"reflinked": 0, "copied": 0, "symlinked": 0, "dirs_created": 0}

    assert sorted(ws.rglob("**")) == ["/data", "/data/a.txt", "/data/b.txt"]
    assert all(s["materialized"] for s in catalog(ws))  # virtual entries are marked too
    assert ws.status()["source_roots"] == 1
    assert read_manifest(root)["source_roots"] == [
        {"source_path": src, "virtual_mount": "/data", "recursive": True}
    ]
    assert catalog(Workspace.open(root)) == catalog(ws)

    target = os.path.join(root, "data", "a.txt")
    if strategy == "virtual":
        assert files_under(root) == []
    elif strategy == "symlink":
        assert os.readlink(target) == os.path.join(src, "a.txt")
    else:
        assert not os.path.islink(target)
        assert open(target, "rb").read() == b"alpha"
        assert stat_mod.S_IMODE(os.stat(target).st_mode) == 0o444


def test_map_single_file_creates_its_parent_on_disk_but_not_in_the_catalog(root, src):
    ws = Workspace.init(root)
    assert ws.map(os.path.join(src, "a.txt"), "/docs/f.txt")["entries_added"] == 1
    assert ws.rglob("**") == ["/docs/f.txt"]
    assert not ws.exists("/docs")
    assert files_under(root) == ["docs", "docs/f.txt"]


def test_map_at_the_root_gives_the_directory_the_path_slash(root, src):
    ws = Workspace.init(root, "virtual")
    ws.map(src, "/")
    assert ws.stat("/")["entry_type"] == "Directory"
    assert sorted(ws.rglob("**")) == ["/", "/a.txt", "/b.txt"]


def test_map_of_a_missing_source_records_the_root_and_saves(root, tmp_path):
    ws = Workspace.init(root)
    before = manifest_identity(root)
    missing = str(tmp_path / "nowhere")
    assert ws.map(missing, "/m") == dict.fromkeys(MAP_KEYS, 0)
    assert manifest_identity(root) != before
    assert Workspace.open(root).status()["source_roots"] == 1
    assert read_manifest(root)["source_roots"][0]["source_path"] == missing


def test_map_records_a_relative_source_made_absolute(root, src, monkeypatch):
    monkeypatch.chdir(os.path.dirname(src))
    ws = Workspace.init(root, "symlink")
    ws.map("src", "/m")
    assert ws.stat("/m/a.txt")["source_path"] == os.path.join(src, "a.txt")
    assert read_manifest(root)["source_roots"][0]["source_path"] == src


def test_map_normalises_the_mount(root, src):
    ws = Workspace.init(root, "virtual")
    ws.map(src, "/x/./y//")
    assert sorted(ws.rglob("**")) == ["/x/y", "/x/y/a.txt", "/x/y/b.txt"]


# (source, mount, exception, args or a prefix of the message). `{src}`/`{root}` are filled in.
MAP_REFUSALS = [
    ("{src}", "data", ValueError, ("mount point must be an absolute virtual path",)),
    ("{src}", "", ValueError, ("empty path",)),
    ("{src}", "a/..", ValueError, ("path normalizes to empty",)),
    ("{root}/inner", "/m", RuntimeError, "Path overlap: "),
    ("{src}/../..", "/m", RuntimeError, "Path overlap: "),
    ("{src}\0tail", "/m", OSError, ("path contains a NUL byte",)),
]


@pytest.mark.parametrize("source, mount, error, expected", MAP_REFUSALS)
def test_refused_map_changes_nothing(root, src, source, mount, error, expected):
    ws = Workspace.init(root, "reflink")
    ws.map(src, "/first")
    before = observe(ws, root)
    with pytest.raises(error) as info:
        ws.map(source.format(src=src, root=root), mount)
    if isinstance(expected, tuple):
        assert info.value.args == expected
    else:
        assert str(info.value).startswith(expected)
    assert_untouched(ws, root, *before)


@pytest.mark.parametrize(
    "source, mount, param, type_name",
    [(b"/s", "/m", "source", "bytes"), ("/s", None, "mount", "NoneType"), (os, "/m", "source", "module")],
)
def test_map_arguments_must_be_str_or_path_like(workspace, source, mount, param, type_name):
    with pytest.raises(TypeError) as info:
        workspace.map(source, mount)
    assert str(info.value) == f"argument '{param}': expected str or os.PathLike, got {type_name}"


@pytest.mark.parametrize("strategy", STRATEGIES)
def test_second_source_at_a_taken_mount_fails_and_keeps_nothing_of_it(root, src, tmp_path, strategy):
    other = tmp_path / "other"
    write(other / "a.txt")
    ws = Workspace.init(root, strategy)
    ws.map(src, "/data")
    before = observe(ws, root)
    with pytest.raises(ValueError) as info:
        ws.map(str(other), "/data")
    assert info.value.args == ("/data",)
    assert_untouched(ws, root, *before)
    assert ws.status()["source_roots"] == 1
    # The refused root is not carried into the next save either.
    ws.mkdir("/later")
    assert Workspace.open(root).status()["source_roots"] == 1
    assert Workspace.open(root).exists("/later")


@pytest.mark.parametrize("strategy", STRATEGIES)
def test_a_name_the_workspace_cannot_hold_is_left_out_named_and_blocks_nothing(root, src, tmp_path, strategy,
                                                                            brindlex_log):
    bad_tree = tmp_path / "bad"
    write(bad_tree / "good.txt", b"good")
    write(os.path.join(os.fsencode(bad_tree), b"bad\xff"))
    write(os.path.join(os.fsencode(bad_tree), b"dir\xfe", b"inner.txt"))
    write(bad_tree / "back\\slash.txt")
    ws = Workspace.init(root, strategy)
    ws.map(src, "/ok")
    summary = ws.map(str(bad_tree), "/bad")
    assert summary["entries_added"] == 2 and summary["errors"] == 3
    assert sorted(ws.rglob("/bad/**")) == ["/bad/good.txt"]
    if strategy != "virtual":
        with open(os.path.join(root, "bad", "good.txt"), "rb") as f:
            assert f.read() == b"good"
    skipped = sorted((r.name, r.levelname, r.fields["path"], r.fields["reason"]) for r in brindlex_log.records
                     if r.event == "skipped a name the workspace cannot hold")
    assert skipped == sorted([
        ("brindlex.workspace_map", "WARNING", f'"{bad_tree}/bad\\xFF"', "its name is not valid UTF-8"),
        ("brindlex.workspace_map", "WARNING", f'"{bad_tree}/dir\\xFE"', "its name is not valid UTF-8"),
        ("brindlex.workspace_map", "WARNING", f'"{bad_tree}/back\\\\slash.txt"',
         "a name holding a backslash cannot be a virtual path"),
    ])
    # Nothing poisoned: the catalog saves, and a refresh names them again and goes through.
    assert sorted(Workspace.open(root).rglob("/bad/**")) == ["/bad/good.txt"]
    assert ws.refresh() == {"added": 0, "refreshed": 0, "removed": 0, "errors": 3}
    ws.mkdir("/later")
    assert Workspace.open(root).exists("/later")


def test_the_command_line_names_a_name_it_cannot_hold_and_exits_1(root, tmp_path):
    bad_tree = tmp_path / "bad"
    write(bad_tree / "good.txt", b"good")
    write(os.path.join(os.fsencode(bad_tree), b"bad\xff"))
    Workspace.init(root)
    done = subprocess.run([sys.executable, "-m", "brindlex", "map", root, str(bad_tree), "/bad"],
                          capture_output=True, env=dict(os.environ, PYTHONPATH=os.path.dirname(
                              os.path.dirname(brindlex.__file__))))
    assert done.returncode == 1
    lines = done.stderr.decode().splitlines()
    assert lines[0] == f'brindlex map: "{bad_tree}/bad\\xFF": its name is not valid UTF-8'
    assert "left out" in lines[-1]
    assert Workspace.open(root).exists("/bad/good.txt")


@pytest.mark.parametrize("strategy", ["reflink", "symlink"])
def test_a_file_that_cannot_be_placed_is_counted_not_fatal(root, src, strategy):
    ws = Workspace.init(root, strategy)
    # A non-empty directory already sits where /data/a.txt would go.
    write(os.path.join(root, "data", "a.txt", "keep"))
    summary = ws.map(src, "/data")
    assert summary["entries_added"] == 3 and summary["errors"] == 1
    assert ws.stat("/data/a.txt")["materialized"] is False
    assert ws.stat("/data/b.txt")["materialized"] is True
    assert Workspace.open(root).stat("/data/a.txt")["materialized"] is False


# ---- map_batch ---------------------------------------------------------------------------------


class PairSequence:
    """A sequence that is not a list or tuple."""

    def __init__(self, pairs):
        self.pairs = pairs

    def __len__(self):
        return len(self.pairs)

    def __getitem__(self, index):
        return self.pairs[index]


@pytest.mark.parametrize("strategy", STRATEGIES)
@pytest.mark.parametrize("container", [list, tuple, PairSequence], ids=["list", "tuple", "sequence"])
def test_map_batch_maps_each_pair(root, src, strategy, container):
    ws = Workspace.init(root, strategy)
    pairs = [(os.path.join(src, "a.txt"), "/x/a"), (os.path.join(src, "b.txt"), "/y/./b")]
    summary = ws.map_batch(container(pairs))
    assert list(summary) == BATCH_KEYS
    expected = {
        "reflink": (2, 0, 0),  # (reflinked + copied, symlinked, dirs_created)
        "symlink": (0, 2, 0),
        "virtual": (0, 0, 0),
    }[strategy]
    assert (summary["reflinked"] + summary["copied"], summary["symlinked"], summary["dirs_created"]) == expected
    assert summary["entries_added"] == 2
    assert ws.rglob("**") == ["/x/a", "/y/b"]
    assert ws.stat("/y/b")["size_bytes"] == 6 and ws.stat("/y/b")["materialized"]
    assert ws.status()["source_roots"] == 0
    assert catalog(Workspace.open(root)) == catalog(ws)
    if strategy != "virtual":
        assert files_under(root) == ["x", "x/a", "y", "y/b"]


def test_map_batch_accepts_a_symlink_source_and_clones_what_it_points_to(root, src, tmp_path):
    link = tmp_path / "link"
    os.symlink(os.path.join(src, "b.txt"), link)
    ws = Workspace.init(root, "reflink")
    ws.map_batch([(str(link), "/l")])
    placed = os.path.join(root, "l")
    assert not os.path.islink(placed) and open(placed, "rb").read() == b"bravo!"
    assert ws.stat("/l")["entry_type"] == "File"


def test_empty_batch_returns_zeros_without_saving(root):
    ws = Workspace.init(root)
    before = manifest_identity(root)
    assert ws.map_batch([]) == dict.fromkeys(BATCH_KEYS, 0)
    assert manifest_identity(root) == before


def test_batch_file_that_cannot_be_placed_is_silent_and_stays_unmaterialised(root, src):
    ws = Workspace.init(root, "reflink")
    write(os.path.join(root, "x", "keep"))  # a non-empty directory where /x goes
    summary = ws.map_batch([(os.path.join(src, "a.txt"), "/x"), (os.path.join(src, "b.txt"), "/y")])
    assert list(summary) == BATCH_KEYS and summary["entries_added"] == 2
    assert summary["reflinked"] + summary["copied"] == 1
    assert ws.stat("/x")["materialized"] is False and ws.stat("/y")["materialized"] is True


def _batch_refusals():
    def pair(name, vpath):
        return lambda src, missing: (os.path.join(src, name), vpath)

    a, b = pair("a.txt", "/a"), pair("b.txt", "/b")
    conv = "argument 'mappings': "
    seq = "expected a sequence of (source, virtual path) tuples, got "
    return [
        # (id, build(src, missing) -> mappings, exception, args)
        ("str", lambda s, m: "ab", TypeError, (conv + seq + "str",)),
        ("empty-str", lambda s, m: "", TypeError, (conv + seq + "str",)),
        ("int", lambda s, m: 42, TypeError, (conv + seq + "int",)),
        ("dict", lambda s, m: {os.path.join(s, "a.txt"): "/a"}, TypeError, (conv + seq + "dict",)),
        ("generator", lambda s, m: (p for p in [a(s, m)]), TypeError, (conv + seq + "generator",)),
        ("list-item", lambda s, m: [a(s, m), list(b(s, m))], TypeError,
         (conv + "item 1: expected a tuple of two str, got list",)),
        ("triple", lambda s, m: [a(s, m) + ("x",)], TypeError,
         (conv + "item 0: expected a tuple of two str, got tuple of length 3",)),
        ("bytes-member", lambda s, m: [(os.path.join(s, "a.txt"), b"/a")], TypeError,
         (conv + "item 0: expected a tuple of two str or os.PathLike, got (str, bytes)",)),
        ("none-member", lambda s, m: [a(s, m), (None, "/b")], TypeError,
         (conv + "item 1: expected a tuple of two str or os.PathLike, got (NoneType, str)",)),
        ("empty-vpath", lambda s, m: [a(s, m), (os.path.join(s, "b.txt"), "")], ValueError, ("empty path",)),
        ("relative", lambda s, m: [a(s, m), (os.path.join(s, "b.txt"), "b")], ValueError,
         ("batch virtual path must be an absolute virtual path",)),
        ("duplicate", lambda s, m: [a(s, m), (os.path.join(s, "b.txt"), "/x/../a/")], ValueError,
         ("duplicate virtual path in batch: /a",)),
        # The whole list is checked before any source is looked at.
        ("duplicate-before-status", lambda s, m: [(m, "/a"), (m, "/a")], ValueError,
         ("duplicate virtual path in batch: /a",)),
        ("taken", lambda s, m: [a(s, m), (os.path.join(s, "b.txt"), "/first/a.txt")], ValueError,
         ("virtual path already exists: /first/a.txt",)),
        ("missing-second", lambda s, m: [a(s, m), (m, "/b")], FileNotFoundError,
         (f"source {{m}}: I/O error: No such file or directory (os error 2)",)),
        ("directory", lambda s, m: [a(s, m), (s, "/d")], ValueError,
         ("batch map only accepts files, not directories: {s}",)),
        ("nul", lambda s, m: [a(s, m), (os.path.join(s, "b.txt\0"), "/b")], OSError, ("path contains a NUL byte",)),
    ]


BATCH_REFUSALS = _batch_refusals()


@pytest.mark.parametrize("build, error, args", [c[1:] for c in BATCH_REFUSALS], ids=[c[0] for c in BATCH_REFUSALS])
def test_refused_batch_changes_nothing(root, src, tmp_path, build, error, args):
    ws = Workspace.init(root, "reflink")
    ws.map(src, "/first")
    missing = str(tmp_path / "missing.txt")
    before = observe(ws, root)
    with pytest.raises(error) as info:
        ws.map_batch(build(src, missing))
    assert type(info.value) is error
    assert info.value.args == tuple(a.format(s=src, m=missing) for a in args)
    if error is TypeError and str(info.value).startswith("argument"):
        assert type(info.value.__cause__) is TypeError
    assert_untouched(ws, root, *before)


@pytest.mark.parametrize("inside, link", [("first/a.txt", False), (".brindlex/manifest.json", False),
                                          (".brindlex/manifest.json", True)],
                         ids=["placed-file", "manifest", "link-to-the-manifest"])
def test_batch_refuses_a_source_inside_the_workspace_root_as_map_does(root, src, tmp_path, inside, link):
    ws = Workspace.init(root, "reflink")
    ws.map(src, "/first")
    source = os.path.join(root, inside)
    if link:
        os.symlink(source, tmp_path / "hop")
        source = str(tmp_path / "hop")
    before = observe(ws, root)
    with pytest.raises(RuntimeError) as info:
        ws.map_batch([(os.path.join(src, "b.txt"), "/fine"), (source, "/x")])
    assert str(info.value) == ("Path overlap: source and materialized roots must not overlap: "
                               f'source "{source}" and materialized "{root}" overlap')
    assert_untouched(ws, root, *before)


def test_batch_member_with_a_lone_surrogate_fails_with_the_encoders_error(workspace, src):
    with pytest.raises(UnicodeEncodeError):
        workspace.map_batch([(os.path.join(src, "a.txt"), "/\udcff")])
    assert workspace.status()["total_entries"] == 0


def test_exception_raised_by_the_sequence_itself_passes_through(workspace):
    class Broken(PairSequence):
        def __getitem__(self, index):
            raise KeyError("from user code")

    with pytest.raises(KeyError, match="from user code"):
        workspace.map_batch(Broken([]))
    assert workspace.map_batch([]) == dict.fromkeys(BATCH_KEYS, 0)  # borrow released


@pytest.mark.parametrize(
    "reenter, message",
    [
        (lambda ws: ws.exists("/a"), "Already mutably borrowed"),
        (lambda ws: ws.rglob("**"), "Already mutably borrowed"),
        (lambda ws: ws.mkdir("/d"), "Already borrowed"),
        (lambda ws: ws.map("/nowhere", "/n"), "Already borrowed"),
    ],
    ids=["exists", "rglob", "mkdir", "map"],
)
def test_reentry_from_a_sequences_iter_is_a_borrow_conflict(root, src, reenter, message):
    ws = Workspace.init(root)

    class Reentering:
        def __len__(self):
            return 1

        def __getitem__(self, index):
            raise AssertionError("iterated through __iter__, not __getitem__")

        def __iter__(self):
            yield (os.path.join(src, "a.txt"), "/a")
            reenter(ws)
            yield (os.path.join(src, "b.txt"), "/b")

    with pytest.raises(RuntimeError) as info:
        ws.map_batch(Reentering())
    assert info.value.args == (message,)
    assert ws.status()["total_entries"] == 0 and ws.status()["source_roots"] == 0
    assert files_under(root) == []
    # Both borrows were released: the object takes exclusive and shared calls again.
    assert ws.map_batch([(os.path.join(src, "a.txt"), "/a")])["entries_added"] == 1
    assert ws.exists("/a")


# ---- faithful placement ------------------------------------------------------------------------


def test_placed_copies_are_read_only_and_programs_stay_runnable(root, tmp_path):
    base = tmp_path / "tools"
    write(base / "run.sh", b"#!/bin/sh\necho ran\n")
    write(base / "data.txt", b"d")
    write(base / "group_only", b"g")
    os.chmod(base / "run.sh", 0o755)
    os.chmod(base / "data.txt", 0o644)
    os.chmod(base / "group_only", 0o670)
    ws = Workspace.init(root)  # reflink strategy: a clone, or a copy where the disk cannot clone
    ws.map(str(base), "/t")

    def mode(name):
        return stat_mod.S_IMODE(os.stat(os.path.join(root, "t", name)).st_mode)

    assert (mode("run.sh"), mode("data.txt"), mode("group_only")) == (0o555, 0o444, 0o454)
    import subprocess

    ran = subprocess.run([os.path.join(root, "t", "run.sh")], capture_output=True, check=True)
    assert ran.stdout == b"ran\n"


@pytest.mark.parametrize("via", ["map", "map_batch", "refresh"])
def test_symlinks_to_relative_sources_point_at_them_from_the_working_directory(root, src, tmp_path, monkeypatch, via):
    monkeypatch.chdir(tmp_path)
    ws = Workspace.init(root, "symlink")
    if via == "map_batch":
        ws.map_batch([("src/a.txt", "/deep/er/a.txt")])
        placed = os.path.join(root, "deep", "er", "a.txt")
    else:
        ws.map("src", "/r")
        placed = os.path.join(root, "r", "a.txt")
    if via == "refresh":
        os.utime(os.path.join(src, "a.txt"), ns=(1, 1))  # changed: the refresh places the link again
        assert ws.refresh()["refreshed"] == 1
    # The catalog records the source made absolute; the link on disk leads to the file.
    assert ws.stat(placed[len(root):])["source_path"] == os.path.join(src, "a.txt")
    assert os.readlink(placed) == os.path.join(os.getcwd(), "src", "a.txt")
    assert open(placed, "rb").read() == b"alpha"


def test_repr_shows_root_and_strategy(root):
    ws = Workspace.init(root, "symlink")
    assert repr(ws) == f"<Workspace root={root!r} strategy='symlink'>"
    assert repr(Workspace.open(root)) == repr(ws)
    view = ws.snapshot("s1")
    assert repr(view) == f"<SnapshotWorkspace name='s1' workspace={root!r}>"
