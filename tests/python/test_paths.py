"""Paths as Python code passes them: os.PathLike accepted wherever a path is, a missing workspace
raised as the FileNotFoundError Python code catches, naming it, and relative sources taken against
the working directory once, when they are mapped."""

import errno
import os
import pathlib

import pytest

from brindlex import Workspace


def write(path, data=b"x"):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)


@pytest.fixture
def src(tmp_path):
    write(tmp_path / "src" / "a.txt", b"a")
    write(tmp_path / "src" / "sub" / "b.txt", b"b")
    write(tmp_path / "other" / "o.txt", b"o")
    return tmp_path / "src"


P = pathlib.PurePosixPath  # virtual paths as a program may hold them

# (name, call(ws, src, tmp_path) with str arguments, the same with path objects); both must agree.
CALLS = [
    ("map", lambda ws, s, t: ws.map(str(t / "other"), "/n"), lambda ws, s, t: ws.map(t / "other", P("/n"))),
    ("map_batch", lambda ws, s, t: ws.map_batch([(str(s / "a.txt"), "/one")]),
     lambda ws, s, t: ws.map_batch([(s / "a.txt", P("/one"))])),
    ("stat", lambda ws, s, t: ws.stat("/m/a.txt"), lambda ws, s, t: ws.stat(P("/m/a.txt"))),
    ("exists", lambda ws, s, t: ws.exists("/m/sub"), lambda ws, s, t: ws.exists(P("/m/sub"))),
    ("read_bytes", lambda ws, s, t: ws.read_bytes("/m/a.txt"), lambda ws, s, t: ws.read_bytes(P("/m/a.txt"))),
    ("mkdir", lambda ws, s, t: ws.mkdir("/d"), lambda ws, s, t: ws.mkdir(P("/d"))),
    ("cp", lambda ws, s, t: ws.cp("/m/sub", "/c"), lambda ws, s, t: ws.cp(P("/m/sub"), P("/c"))),
    ("mv", lambda ws, s, t: ws.mv("/m/sub", "/v"), lambda ws, s, t: ws.mv(P("/m/sub"), P("/v"))),
    ("rename", lambda ws, s, t: ws.rename("/m/a.txt", "z"), lambda ws, s, t: ws.rename(P("/m/a.txt"), "z")),
    ("rmdir", lambda ws, s, t: ws.rmdir("/m/sub", True), lambda ws, s, t: ws.rmdir(P("/m/sub"), True)),
    ("unmap", lambda ws, s, t: ws.unmap("/m"), lambda ws, s, t: ws.unmap(P("/m"))),
    ("export_mapping", lambda ws, s, t: ws.export_mapping(False, str(t)),
     lambda ws, s, t: ws.export_mapping(False, t)),
    ("status_of", lambda ws, s, t: Workspace.status_of(ws.status()["materialized_root"]),
     lambda ws, s, t: Workspace.status_of(pathlib.Path(ws.status()["materialized_root"]))),
]


@pytest.mark.parametrize("name, with_str, with_path", CALLS, ids=[c[0] for c in CALLS])
def test_every_path_parameter_takes_an_os_path_like(tmp_path, src, name, with_str, with_path):
    results = []
    for i, call in enumerate((with_str, with_path)):
        root = tmp_path / f"ws{i}"
        ws = Workspace.init(root if i else str(root), "virtual")  # init takes a Path too
        ws.map(str(src), "/m")
        ws = Workspace.open(root) if i else ws  # and so does open
        result = call(ws, src, tmp_path)
        if isinstance(result, dict):
            result = {k: v for k, v in result.items() if k not in ("materialized_root", "last_updated_epoch_secs")}
        results.append((result, sorted(ws.rglob("/**"))))
    assert results[0] == results[1]


def test_a_snapshot_view_takes_path_objects_too(tmp_path, src):
    ws = Workspace.init(tmp_path / "ws", "reflink")
    ws.map(src, "/m")
    view = ws.snapshot("s")
    view.write(P("/m/a.txt"), b"mine")
    assert view.read_bytes(P("/m/a.txt")) == b"mine" and view.exists(P("/m/sub"))
    assert view.stat(P("/m/sub/b.txt"))["size_bytes"] == 1


@pytest.mark.parametrize("how", ["open", "status_of", "open_as_saved"])
@pytest.mark.parametrize("where", ["missing", "no-workspace"])
def test_a_missing_workspace_is_a_file_not_found_error_naming_it(tmp_path, how, where):
    root = tmp_path / where
    if where == "no-workspace":
        root.mkdir()
    calls = {"open": Workspace.open, "status_of": Workspace.status_of,
             "open_as_saved": lambda p: Workspace.open(p, as_saved=True)}
    for given in (str(root), root):
        with pytest.raises(FileNotFoundError) as info:
            calls[how](given)
        assert info.value.errno == errno.ENOENT
        assert info.value.filename == str(root)
        assert str(root) in str(info.value)
    assert sorted(os.listdir(tmp_path)) == ([where] if where == "no-workspace" else [])


def test_a_relative_source_is_made_absolute_when_it_is_mapped(tmp_path, monkeypatch):
    """A later call from another directory that holds the same relative names follows the files that
    were mapped, not those."""
    for project, data in (("one", b"first"), ("two", b"second")):
        write(tmp_path / project / "src" / "edge" / "sub" / "f.txt", data)
        write(tmp_path / project / "pairs" / "p.txt", data)
    ws = Workspace.init(tmp_path / "ws", "reflink")
    monkeypatch.chdir(tmp_path / "one")
    ws.map("src/edge/sub", "/sub")
    ws.map_batch([("./pairs/p.txt", "/p.txt")])
    assert ws.source_roots() == [str(tmp_path / "one" / "src" / "edge" / "sub")]
    assert ws.stat("/sub/f.txt")["source_path"] == str(tmp_path / "one" / "src" / "edge" / "sub" / "f.txt")
    assert ws.stat("/p.txt")["source_path"] == str(tmp_path / "one" / "pairs" / "p.txt")

    monkeypatch.chdir(tmp_path / "two")
    assert ws.refresh() == {"added": 0, "refreshed": 0, "removed": 0, "errors": 0}
    reopened = Workspace.open(tmp_path / "ws")
    assert reopened.plan_refresh() == []
    assert (tmp_path / "ws" / "sub" / "f.txt").read_bytes() == b"first"
    assert (tmp_path / "ws" / "p.txt").read_bytes() == b"first"


def test_the_working_directory_itself_can_be_mapped_as_dot(tmp_path, monkeypatch):
    write(tmp_path / "here" / "f.txt")
    ws = Workspace.init(tmp_path / "ws", "virtual")
    monkeypatch.chdir(tmp_path / "here")
    ws.map(".", "/h")
    assert ws.source_roots() == [str(tmp_path / "here")]
    assert ws.stat("/h/f.txt")["source_path"] == str(tmp_path / "here" / "f.txt")
