"""A refresh keeps the workspace what a fresh map of the same sources would give.

Random changes to a source tree (files and directories created, rewritten, deleted and renamed, a
file becoming a directory and back), each followed by a refresh: the catalog (paths, kinds, sources)
equals that of a fresh map of the same source at the same mount, and the tree under the root is the
source (copies with its bytes, or links to it). Under all three strategies.
"""

import os
import shutil
import stat
import tempfile

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from brindlex import Workspace

MOUNT = "/m"

names = st.sampled_from(["a", "b", "c"])
rel_paths = st.lists(names, min_size=1, max_size=3).map("/".join)
operations = st.one_of(
    st.tuples(st.just("write"), rel_paths, st.binary(max_size=12)),
    st.tuples(st.just("mkdir"), rel_paths, st.just(b"")),
    st.tuples(st.just("delete"), rel_paths, st.just(b"")),
    st.tuples(st.just("rename"), rel_paths, rel_paths.map(str.encode)),
)


class Source:
    """A source tree changed step by step; every file written gets a time of its own, one second on
    from the last, so that a rewrite of the same size is always seen."""

    def __init__(self, path: str):
        self.path = path
        self.tick = 1_600_000_000 * 10**9

    def _at(self, rel: str) -> str:
        return os.path.join(self.path, rel)

    def _clear(self, full: str) -> None:
        if os.path.isdir(full) and not os.path.islink(full):
            shutil.rmtree(full)
        elif os.path.lexists(full):
            os.unlink(full)

    def _parents(self, rel: str) -> None:
        """Makes the directories above `rel`, replacing a file that stands where one must be."""
        parts = rel.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            full = self._at("/".join(parts[:i]))
            if os.path.exists(full) and not os.path.isdir(full):
                os.unlink(full)  # a file becomes a directory
            os.makedirs(full, exist_ok=True)

    def apply(self, op) -> None:
        kind, rel, extra = op
        full = self._at(rel)
        if kind == "write":
            self._parents(rel)
            if os.path.isdir(full):
                shutil.rmtree(full)  # a directory becomes a file
            with open(full, "wb") as f:
                f.write(extra)
            self.tick += 10**9
            os.utime(full, ns=(self.tick, self.tick))
        elif kind == "mkdir":
            self._parents(rel)
            if os.path.exists(full) and not os.path.isdir(full):
                os.unlink(full)
            os.makedirs(full, exist_ok=True)
        elif kind == "delete":
            self._clear(full)
        elif kind == "rename":
            to = extra.decode()
            target = self._at(to)
            if not os.path.exists(full) or os.path.lexists(target) or to == rel or to.startswith(rel + "/"):
                return
            parent = os.path.dirname(to)
            # A file standing at the parent or any directory above it leaves no place to rename to.
            up = parent
            while up:
                if os.path.exists(self._at(up)) and not os.path.isdir(self._at(up)):
                    return
                up = os.path.dirname(up)
            if parent:
                os.makedirs(self._at(parent), exist_ok=True)
            os.rename(full, target)


def catalog(ws: Workspace) -> set:
    out = set()
    for path in ws.rglob("**"):
        st_ = ws.stat(path)
        out.add((path, st_["entry_type"], st_["source_path"]))
    return out


def expected_tree(src: str) -> dict:
    """Relative path under the root -> "dir" or the source file's path, for the source at MOUNT."""
    out = {MOUNT.strip("/"): "dir"}
    for dirpath, dirnames, filenames in os.walk(src):
        rel = os.path.relpath(dirpath, src)
        base = MOUNT.strip("/") if rel == "." else os.path.join(MOUNT.strip("/"), rel)
        for d in dirnames:
            out[os.path.join(base, d)] = "dir"
        for f in filenames:
            out[os.path.join(base, f)] = os.path.join(dirpath, f)
    return out


def check_tree(root: str, src: str, strategy: str) -> None:
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        if dirpath == root:
            dirnames[:] = [d for d in dirnames if d != ".brindlex"]
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            found[os.path.relpath(full, root)] = full
    if strategy == "virtual":
        assert found == {}
        return
    expected = expected_tree(src)
    assert set(found) == set(expected)
    for rel, source in expected.items():
        mode = os.lstat(found[rel]).st_mode
        if source == "dir":
            assert stat.S_ISDIR(mode), rel
            continue
        if strategy == "symlink":
            assert stat.S_ISLNK(mode), rel
            assert os.readlink(found[rel]) == source
        else:
            assert stat.S_ISREG(mode), rel
        with open(found[rel], "rb") as placed, open(source, "rb") as original:
            assert placed.read() == original.read(), rel


@pytest.mark.parametrize("strategy", ["reflink", "symlink", "virtual"])
@settings(max_examples=30, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(start=st.lists(operations, max_size=4), steps=st.lists(st.lists(operations, min_size=1, max_size=3),
                                                                min_size=1, max_size=4))
def test_after_every_refresh_the_workspace_is_a_fresh_map_of_its_sources(strategy, start, steps):
    with tempfile.TemporaryDirectory() as tmp:
        src = Source(os.path.join(tmp, "src"))
        os.makedirs(src.path)
        for op in start:
            src.apply(op)
        root = os.path.join(tmp, "ws")
        ws = Workspace.init(root, strategy)
        ws.map(src.path, MOUNT)
        for i, step in enumerate(steps):
            for op in step:
                src.apply(op)
            summary = ws.refresh()
            assert summary["errors"] == 0, summary
            fresh_root = os.path.join(tmp, f"fresh{i}")
            fresh = Workspace.init(fresh_root, strategy)
            fresh.map(src.path, MOUNT)
            assert catalog(ws) == catalog(fresh)
            check_tree(root, src.path, strategy)
            # Nothing is left to do, and a reopened workspace reads the same catalog.
            assert ws.refresh() == {"added": 0, "refreshed": 0, "removed": 0, "errors": 0}
            assert catalog(Workspace.open(root)) == catalog(fresh)
            shutil.rmtree(fresh_root)


def test_renaming_a_directory_twice_leaves_no_copy_behind(tmp_path):
    src = tmp_path / "src"
    os.makedirs(src / "d1" / "sub")
    (src / "d1" / "sub" / "a.txt").write_bytes(b"a")
    root = str(tmp_path / "ws")
    ws = Workspace.init(root, "reflink")
    ws.map(str(src), "/m")
    os.rename(src / "d1", src / "d2")
    # Three entries go, three come: the directory, its subdirectory and the file.
    assert ws.refresh() == {"added": 3, "refreshed": 0, "removed": 3, "errors": 0}
    os.rename(src / "d2", src / "d3")
    assert ws.refresh() == {"added": 3, "refreshed": 0, "removed": 3, "errors": 0}
    assert sorted(os.listdir(os.path.join(root, "m"))) == ["d3"]
    assert ws.stat("/m/d3")["entry_type"] == "Directory"
    # The user's own file inside a directory whose source went keeps that directory (and only it).
    with open(os.path.join(root, "m", "d3", "sub", "mine.txt"), "wb") as f:
        f.write(b"mine")
    shutil.rmtree(src / "d3")
    assert ws.refresh() == {"added": 0, "refreshed": 0, "removed": 3, "errors": 0}
    assert sorted(os.listdir(os.path.join(root, "m", "d3", "sub"))) == ["mine.txt"]
    assert not ws.exists("/m/d3")


def sparse(path: str, stretches, size: int) -> None:
    """A file of `size` bytes holding data only at each (offset, bytes) of `stretches`."""
    with open(path, "wb") as f:
        for offset, data in stretches:
            f.seek(offset)
            f.write(data)
        f.truncate(size)
        os.fsync(f.fileno())


def allocated(path: str) -> int:
    return os.stat(path).st_blocks * 512


def test_sparse_files_keep_their_holes_through_map_refresh_and_cp(tmp_path):
    src, root = tmp_path / "src", str(tmp_path / "ws")
    src.mkdir()
    image = str(src / "disk.img")
    sparse(image, [(0, b"boot" * 1024), (48 << 20, b"tail" * 1024)], 64 << 20)
    if allocated(image) >= 64 << 20:
        pytest.skip("the temporary directory keeps no holes")
    ws = Workspace.init(root, "reflink")
    ws.map(str(src), MOUNT)
    placed = os.path.join(root, "m", "disk.img")
    with open(placed, "rb") as a, open(image, "rb") as b:
        assert a.read() == b.read()
    assert allocated(placed) <= 2 * allocated(image) + (1 << 20)

    sparse(image, [(8 << 20, b"new!" * 4096)], 96 << 20)
    assert ws.refresh()["refreshed"] == 1
    assert os.path.getsize(placed) == 96 << 20
    with open(placed, "rb") as f:
        f.seek(8 << 20)
        assert f.read(16384) == b"new!" * 4096
    assert allocated(placed) <= 2 * allocated(image) + (1 << 20)

    ws.cp(MOUNT + "/disk.img", MOUNT + "/copy.img")
    copy = os.path.join(root, "m", "copy.img")
    assert os.path.getsize(copy) == 96 << 20
    assert allocated(copy) <= 2 * allocated(image) + (1 << 20)
