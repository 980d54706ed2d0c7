"""Workspace.refresh_paths: a refresh of the host paths a watch reported, with the counts, rules and
rollback of a full refresh; and live workspaces that use it.

The property test drives the real watcher (brindlex.watch): random source changes, each followed by
a refresh of exactly the paths the watch reported once it settled, compared after every step with
a twin workspace refreshed in full.
"""

import os
import pathlib
import random
import shutil
import time

import pytest

import brindlex
from brindlex import Workspace
from conftest import metadata_leftovers, node_tree, read_manifest, rewrite, write

SUMMARY_KEYS = ["added", "refreshed", "removed", "errors"]
STRATEGIES = ["reflink", "symlink", "virtual"]


def manifest_state(root):
    path = os.path.join(root, ".brindlex", "manifest.json")
    st = os.stat(path)
    with open(path, "rb") as f:
        return f.read(), st.st_ino, st.st_mtime_ns


def catalog(root):
    """The saved catalog by virtual path (entries of several paths may be added in another order)."""
    return sorted((e["virtual_path"], e["source_path"], e["metadata"]["entry_type"], e["metadata"]["size_bytes"],
                   e["metadata"]["mtime_ns"], e["materialized"], e["content_hash"])
                  for e in read_manifest(root)["entries"])


def tree(path):
    return node_tree(path, identity=False)


@pytest.mark.parametrize("form", ["str", "bytes", "pathlib", "generator", "tuple"])
def test_gives_the_four_counts_of_a_full_refresh_in_order(changed, form):
    ws, root, src, paths = changed
    given = {
        "str": lambda: [str(p) for p in paths],
        "bytes": lambda: [os.fsencode(p) for p in paths],
        "pathlib": lambda: list(paths),
        "generator": lambda: (str(p) for p in paths),
        "tuple": lambda: tuple(str(p) for p in paths),
    }[form]
    summary = ws.refresh_paths(given())
    assert list(summary) == SUMMARY_KEYS
    assert all(type(v) is int for v in summary.values()), summary
    assert summary == {"added": 3, "refreshed": 1, "removed": 1, "errors": 0}
    assert sorted(ws.rglob("/docs/**")) == ["/docs/a.txt", "/docs/b.txt", "/docs/keep.txt", "/docs/sub",
                                            "/docs/sub/c.txt"]
    with open(os.path.join(root, "docs", "sub", "c.txt"), "rb") as f:
        assert f.read() == b"gamma"
    assert ws.refresh() == dict.fromkeys(SUMMARY_KEYS, 0)
    assert metadata_leftovers(root) == []


def test_looks_at_nothing_but_the_paths_and_writes_nothing_when_nothing_changed(changed, tmp_path):
    ws, root, src, paths = changed
    before = manifest_state(root)
    elsewhere = write(tmp_path / "src2" / "a.txt")  # a sibling whose name starts like the root's
    nothing = ws.refresh_paths([elsewhere, str(tmp_path), "/", str(src / "keep.txt"), str(tmp_path / "nope")])
    assert nothing == dict.fromkeys(SUMMARY_KEYS, 0)
    assert manifest_state(root) == before
    assert metadata_leftovers(root) == []
    assert ws.refresh_paths([]) == dict.fromkeys(SUMMARY_KEYS, 0)
    # One changed path: only that one is followed.
    assert ws.refresh_paths([str(src / "a.txt")]) == {"added": 0, "refreshed": 1, "removed": 0, "errors": 0}
    assert ws.exists("/docs/old.txt") and not ws.exists("/docs/b.txt")


@pytest.mark.parametrize("args, kwargs, error, text", [
    (("/a",), {}, TypeError, "paths"),
    ((b"/a",), {}, TypeError, "paths"),
    ((5,), {}, TypeError, "paths"),
    (([5],), {}, TypeError, "item 0"),
    ((["/a", None],), {}, TypeError, "item 1"),
    ((["/a"], 1), {}, TypeError, "verify_hashes"),
    ((["/a"],), {"verify_hashes": "yes"}, TypeError, "verify_hashes"),
    ((), {}, TypeError, "paths"),
    ((["/a\0b"],), {}, (ValueError, OSError), "NUL"),
])
def test_bad_arguments_change_nothing(changed, args, kwargs, error, text):
    ws, root, src, paths = changed
    before = manifest_state(root)
    with pytest.raises(error, match=text):
        ws.refresh_paths(*args, **kwargs)
    assert manifest_state(root) == before
    assert ws.refresh()["added"] == 3  # nothing ran: the changes are all still there to find


def test_an_iterable_that_fails_passes_its_error_on(changed):
    ws, root, src, paths = changed

    def broken():
        yield str(src / "a.txt")
        raise RuntimeError("from the iterable")

    with pytest.raises(RuntimeError, match="from the iterable"):
        ws.refresh_paths(broken())
    assert ws.refresh()["refreshed"] == 1


@pytest.mark.parametrize("bad, at, why", [
    (lambda src: src / "sub" / ("n" * 256), "/docs", "is 256 bytes long, longer than the system allows (NAME_MAX 255)"),
    (lambda src: src / ("n" * 300) / "c.txt", "/docs", "is 300 bytes long, longer than the system allows (NAME_MAX 255)"),
    (lambda src: src.joinpath(*["d"] * 2100), "/docs", "longer than the system allows (PATH_MAX 4096)"),
    (lambda src: "/" + "n" * 256, "/", "is 256 bytes long, longer than the system allows (NAME_MAX 255)"),
], ids=["long-name", "long-name-on-the-way", "long-path", "long-name-under-no-root"])
def test_a_path_the_system_refuses_is_a_problem_and_the_others_are_refreshed(changed, bad, at, why):
    ws, root, src, paths = changed
    refused = str(bad(src))
    summary = ws.refresh_paths([refused, *paths])
    assert summary == {"added": 3, "refreshed": 1, "removed": 1, "errors": 1}
    outcome = ws.last_outcome()
    assert not outcome["rolled_back"]
    [problem] = outcome["problems"]
    assert (problem["path"], problem["kind"]) == (at, "other")
    assert problem["problem"].startswith(f'cannot refresh "{refused}": ') and problem["problem"].endswith(why)
    assert ws.exists("/docs/sub/c.txt") and not ws.exists("/docs/old.txt")
    assert Workspace.open(root).exists("/docs/sub/c.txt")  # saved
    assert ws.refresh() == dict.fromkeys(SUMMARY_KEYS, 0)


def test_a_missing_source_root_is_kept_named_and_followed_again(tmp_path, brindlex_log):
    src = tmp_path / "src"
    write(src / "a.txt", b"alpha")
    root = str(tmp_path / "ws")
    ws = Workspace.init(root, "reflink")
    ws.map(str(src), "/m")
    os.rename(src, tmp_path / "away")
    assert ws.refresh_paths([str(src / "a.txt")]) == {"added": 0, "refreshed": 0, "removed": 0, "errors": 1}
    problems = [r for r in brindlex_log.records if r.event == "refresh problem"]
    assert [(r.name, r.levelname, r.fields) for r in problems] == [
        ("brindlex.reconciler", "WARNING", {"path": "/m", "reason": f"source root missing: {src}"})]
    assert ws.exists("/m/a.txt")
    os.rename(tmp_path / "away", src)
    os.unlink(src / "a.txt")
    assert ws.refresh_paths([str(src / "a.txt")])["removed"] == 1


def test_a_failing_change_undoes_the_whole_refresh(changed):
    ws, root, src, paths = changed
    write(os.path.join(root, "docs", "b.txt"), b"USER WORK")  # the user's file where an entry goes
    before = manifest_state(root)
    summary = ws.refresh_paths([str(p) for p in paths])
    assert summary == {"added": 0, "refreshed": 0, "removed": 0, "errors": 1}
    assert manifest_state(root) == before
    with open(os.path.join(root, "docs", "b.txt"), "rb") as f:
        assert f.read() == b"USER WORK"
    with open(os.path.join(root, "docs", "a.txt"), "rb") as f:
        assert f.read() == b"alpha"


# ---- the property, with the real watcher ----------------------------------------------------------

def settled_paths(watch, limit=30.0, quiet=0.3):
    """The paths of every batch until the watch has been quiet for `quiet` seconds."""
    events = []
    first = watch.next_batch(limit)
    assert first is not None, "the change was not reported"
    events += first
    while (more := watch.next_batch(quiet)) is not None:
        events += more
    assert all(e.kind != "rescan" for e in events), events
    return [p for e in events for p in (e.path, e.dest) if p is not None]


def random_change(rng, src, counter):
    """One random change of the tree at `src`: writes, creates, deletes and renames of files and
    directories, a file becoming a directory and back."""
    files, dirs = [], []
    for dirpath, dirnames, filenames in os.walk(src):
        dirs += [os.path.join(dirpath, d) for d in dirnames]
        files += [os.path.join(dirpath, f) for f in filenames]
    files.sort()
    dirs.sort()
    name = f"n{next(counter)}"
    somewhere = rng.choice(dirs + [str(src)])
    kind = rng.randrange(8)
    if kind == 0 and files:
        rewrite(rng.choice(files), b"rewritten" * rng.randrange(1, 4) + name.encode())
    elif kind == 1:
        write(os.path.join(somewhere, name), name.encode())
    elif kind == 2:
        write(os.path.join(somewhere, name, "deep", "f"), b"deep")
        write(os.path.join(somewhere, name, "g"), b"g")
    elif kind == 3 and files:
        os.unlink(rng.choice(files))
    elif kind == 4 and dirs:
        shutil.rmtree(rng.choice(dirs))
    elif kind == 5 and (files or dirs):
        victim = rng.choice(files + dirs)
        target = os.path.join(somewhere, name)
        if target.startswith(victim + os.sep):
            target = os.path.join(src, name)
        os.rename(victim, target)
    elif kind == 6 and files:
        victim = rng.choice(files)
        os.unlink(victim)
        write(os.path.join(victim, "was-a-file"), b"inside")
    elif kind == 7 and dirs:
        victim = rng.choice(dirs)
        shutil.rmtree(victim)
        write(victim, b"was a directory")
    else:
        write(os.path.join(src, name), b"fallback")


@pytest.mark.parametrize("strategy", STRATEGIES)
def test_refreshing_what_the_watch_reported_equals_a_full_refresh_of_a_twin(tmp_path, strategy):
    src = tmp_path / "src"
    for rel in ("a.txt", "d1/x.txt", "d1/sub/y.txt", "d2/z.txt"):
        write(src / rel, rel.encode())
    roots = [str(tmp_path / "ws"), str(tmp_path / "twin")]
    targeted, twin = (Workspace.init(r, strategy) for r in roots)
    for ws in (targeted, twin):
        ws.map(str(src), "/m")
    rng = random.Random(26)
    counter = iter(range(10**6))
    with brindlex.watch([str(src)], debounce_ms=50) as watch:
        for step in range(8):
            random_change(rng, src, counter)
            paths = settled_paths(watch)
            got = targeted.refresh_paths(paths)
            want = twin.refresh()
            assert got == want, (step, paths)
            assert catalog(roots[0]) == catalog(roots[1]), (step, paths)
            assert tree(roots[0]) == tree(roots[1]), (step, paths)
            assert targeted.plan_refresh() == [], (step, paths)


# ---- live workspaces ------------------------------------------------------------------------------

def test_a_live_workspace_refreshes_the_paths_of_a_batch_and_everything_at_first(tmp_path, monkeypatch):
    src = tmp_path / "src"
    write(src / "a.txt", b"alpha")
    ws = Workspace.init(str(tmp_path / "ws"), "symlink")
    ws.map(str(src), "/m")
    write(src / "before.txt")  # made before the watch: only the full first refresh can find it
    calls = []
    real_refresh, real_paths = Workspace.refresh, Workspace.refresh_paths

    class Recording:
        def __init__(self, inner):
            self.inner = inner

        def refresh(self):
            calls.append("full")
            return real_refresh(self.inner)

        def refresh_paths(self, paths, verify_hashes=False):
            calls.append(sorted(paths))
            return real_paths(self.inner, paths, verify_hashes)

        def __getattr__(self, name):
            return getattr(self.inner, name)

    with brindlex.watch_workspace(ws, debounce_ms=50) as lw:
        lw.workspace = Recording(ws)
        write(src / "b.txt")
        first = lw.next_refresh(30)
        assert first == {"added": 2, "refreshed": 0, "removed": 0, "errors": 0}
        write(src / "c.txt")
        deadline = time.monotonic() + 30
        while not ws.exists("/m/c.txt") and time.monotonic() < deadline:
            lw.next_refresh(0.2)
    assert calls[0] == "full"
    assert [str(src / "c.txt")] in calls[1:]
    assert "full" not in calls[1:]
    assert ws.exists("/m/before.txt") and ws.exists("/m/b.txt")


def test_catch_up_refreshes_everything_and_a_batch_that_changes_nothing_writes_nothing(tmp_path):
    src = tmp_path / "src"
    write(src / "a.txt", b"alpha")
    write(src / "d" / "b.txt", b"beta")
    root = str(tmp_path / "ws")
    ws = Workspace.init(root, "virtual")
    ws.map(str(src), "/m")
    write(src / "early.txt")
    with brindlex.watch_workspace(ws, debounce_ms=50) as lw:
        assert lw.catch_up() == {"added": 1, "refreshed": 0, "removed": 0, "errors": 0}
        before = manifest_state(root)
        # Written again as it was, size and time too: the refresh of its path finds nothing to do.
        st = os.stat(src / "d" / "b.txt")
        with open(src / "d" / "b.txt", "wb") as f:
            f.write(b"beta")
        os.utime(src / "d" / "b.txt", ns=(st.st_atime_ns, st.st_mtime_ns))
        assert lw.next_refresh(30) == dict.fromkeys(SUMMARY_KEYS, 0)
        assert [(e.kind, e.path) for e in lw.last_events] == [("modified", str(src / "d" / "b.txt"))]
        assert manifest_state(root) == before
        assert metadata_leftovers(root) == []


def test_the_paths_of_a_rolled_back_refresh_are_tried_again_with_the_next_batch(tmp_path):
    src = tmp_path / "src"
    write(src / "a.txt", b"alpha")
    root = str(tmp_path / "ws")
    ws = Workspace.init(root, "reflink")
    ws.map(str(src), "/m")
    with brindlex.watch_workspace(ws, debounce_ms=50) as lw:
        lw.catch_up()
        write(os.path.join(root, "m", "b.txt"), b"USER WORK")  # in the way of the next new entry
        write(src / "b.txt", b"beta")
        assert lw.next_refresh(30) == {"added": 0, "refreshed": 0, "removed": 0, "errors": 1}
        os.unlink(os.path.join(root, "m", "b.txt"))
        write(src / "c.txt", b"gamma")
        assert lw.next_refresh(30) == {"added": 2, "refreshed": 0, "removed": 0, "errors": 0}
        assert [e.path for e in lw.last_events] == [str(src / "c.txt")]
    assert ws.exists("/m/b.txt") and ws.exists("/m/c.txt")
    assert ws.plan_refresh() == []
