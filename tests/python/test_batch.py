"""`with ws.batch():` — many changes, one save at the end, the lock held, and all undone on an
exception."""

import ast
import importlib.resources
import inspect
import logging
import os
import subprocess
import sys
import textwrap

import pytest

from brindlex import Workspace, _brindlex
from conftest import files_under, manifest_path, read_manifest, write

STRATEGIES = ["reflink", "symlink", "virtual"]


@pytest.fixture(params=STRATEGIES)
def mapped(request, tmp_path):
    """A workspace of the given strategy with a small tree mapped at /a, and a file of the user's."""
    src = tmp_path / "src"
    for rel in ["f1", "sub/f2", "sub/deep/f3"]:
        write(src / rel, rel.encode())
    root = str(tmp_path / "ws")
    ws = Workspace.init(root, request.param)
    ws.map(str(src), "/a")
    write(os.path.join(root, "notes", "mine.txt"), b"mine")
    return ws, root, str(src)


def snapshot_of(root):
    """What a batch must leave alone or give back: the files under the root and the manifest."""
    with open(manifest_path(root), "rb") as f:
        manifest = f.read()
    return files_under(root), manifest


def change_much(ws, src):
    ws.mkdir("/d")
    ws.cp("/a", "/copy")
    ws.mv("/a/sub/deep", "/moved")
    ws.unmap("/a/f1")
    ws.map_batch([(os.path.join(src, "f1"), "/b/one")])


def test_changes_are_saved_once_when_the_block_ends(mapped, brindlex_log):
    ws, root, src = mapped
    before = snapshot_of(root)
    logging.getLogger("brindlex").setLevel(logging.INFO)
    with ws.batch() as same:
        assert same is ws
        change_much(ws, src)
        assert snapshot_of(root)[1] == before[1]  # the manifest is not written inside the block
        assert ws.exists("/copy/sub/f2") and not ws.exists("/a/f1")
        inside = len([r for r in brindlex_log.records if r.getMessage().startswith("saved manifest")])
    saves = [r for r in brindlex_log.records if r.getMessage().startswith("saved manifest")]
    assert (inside, len(saves)) == (0, 1)
    reopened = Workspace.open(root)
    for path in ["/d", "/copy/sub/f2", "/moved/f3", "/b/one"]:
        assert reopened.exists(path), path
    assert not reopened.exists("/a/f1")
    assert [e["virtual_path"] for e in read_manifest(root)["entries"]] == reopened.rglob("**")
    assert not os.path.exists(os.path.join(root, ".brindlex", "journal"))


@pytest.mark.parametrize("exception", [KeyError("boom"), KeyboardInterrupt()], ids=["error", "ctrl-c"])
def test_an_exception_in_the_block_undoes_all_of_it(mapped, exception):
    ws, root, src = mapped
    before = snapshot_of(root)
    paths_before = ws.rglob("**")
    with pytest.raises(type(exception)):
        with ws.batch():
            change_much(ws, src)
            raise exception
    assert snapshot_of(root) == before
    assert ws.rglob("**") == paths_before
    with open(os.path.join(root, "notes", "mine.txt"), "rb") as f:
        assert f.read() == b"mine"


def test_a_failed_call_undoes_itself_and_the_block_goes_on(mapped):
    ws, root, src = mapped
    with ws.batch():
        ws.mkdir("/d")
        with pytest.raises(ValueError):
            ws.mkdir("/d")  # already there: nothing changes
        with pytest.raises(FileNotFoundError):
            ws.cp("/nothing", "/x")
        ws.mkdir("/e")
    reopened = Workspace.open(root)
    assert reopened.exists("/d") and reopened.exists("/e") and not reopened.exists("/x")


def test_an_inner_block_that_raises_undoes_only_its_own_changes(mapped):
    ws, root, src = mapped
    with ws.batch():
        ws.mkdir("/kept")
        with pytest.raises(RuntimeError):
            with ws.batch():
                ws.mkdir("/dropped")
                ws.cp("/a", "/copy")
                raise RuntimeError("inner")
        assert not ws.exists("/dropped") and not os.path.lexists(os.path.join(root, "copy"))
    reopened = Workspace.open(root)
    assert reopened.exists("/kept") and not reopened.exists("/dropped") and not reopened.exists("/copy")


LOCK_PROBE = textwrap.dedent("""
    import fcntl, os, sys
    fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOFOLLOW)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        print("free")
    except BlockingIOError:
        print("held")
""")


def lock_state(root):
    probe = [sys.executable, "-c", LOCK_PROBE, os.path.join(root, ".brindlex", "lock")]
    return subprocess.run(probe, check=True, capture_output=True, text=True).stdout.strip()


def test_the_lock_is_held_for_the_whole_block(mapped):
    ws, root, _ = mapped
    assert lock_state(root) == "free"
    with ws.batch():
        assert lock_state(root) == "held"
        ws.mkdir("/d")
        assert lock_state(root) == "held"
    assert lock_state(root) == "free"


def test_a_snapshot_is_refused_inside_a_block(mapped):
    ws, root, _ = mapped
    with ws.batch():
        with pytest.raises(OSError, match="cannot take snapshot 's' while a batch is open"):
            ws.snapshot("s")
    assert ws.snapshot("s").exists("/a/f1")


def test_misuse_is_refused_without_harm(mapped):
    ws, root, _ = mapped
    batch = ws.batch()
    with pytest.raises(RuntimeError, match="not open"):
        batch.__exit__(None, None, None)
    outer, inner = ws.batch(), ws.batch()
    outer.__enter__()
    inner.__enter__()
    with pytest.raises(RuntimeError, match="reverse order"):
        outer.__exit__(None, None, None)
    inner.__exit__(None, None, None)
    outer.__exit__(None, None, None)
    with pytest.raises(RuntimeError, match="already used"):
        outer.__enter__()
    with pytest.raises(TypeError, match="No constructor"):
        type(batch)()
    assert lock_state(root) == "free"


def test_a_block_left_open_is_undone_when_dropped(mapped):
    ws, root, _ = mapped
    before = snapshot_of(root)
    batch = ws.batch()
    batch.__enter__()
    ws.mkdir("/d")
    ws.cp("/a", "/copy")
    del batch
    assert snapshot_of(root) == before
    assert not ws.exists("/d")
    assert lock_state(root) == "free"


def test_the_context_manager_is_typed_as_it_is_made(mapped):
    ws, _, _ = mapped
    batch_type = type(ws.batch())
    stub = ast.parse(importlib.resources.files("brindlex").joinpath("_brindlex.pyi").read_text())
    (node,) = [n for n in stub.body if isinstance(n, ast.ClassDef) and n.name == "_Batch"]
    for item in node.body:
        if isinstance(item, ast.FunctionDef):
            native = list(inspect.signature(getattr(batch_type, item.name)).parameters)
            assert native == [a.arg for a in item.args.args], item.name
    assert batch_type.__name__ == "Batch" and not hasattr(_brindlex, "Batch")
