"""Refresh from Python and from the command line: the summary it returns, hash verification, a
refresh that had to be rolled back, Ctrl-C in the middle of one, and processes that refresh and map
one workspace at the same time.

Children are real Python processes running the same brindlex as the tests.
"""

import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import brindlex
from brindlex import Workspace
from conftest import interrupt_after_start, metadata_leftovers, node_tree, read_manifest, rewrite, write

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
    return node_tree(path, identity=True)


def manifest_bytes(root):
    with open(os.path.join(root, ".brindlex", "manifest.json"), "rb") as f:
        return f.read()


def rewrite_in_place(path, data):
    """New content of the same size, with the old time put back: only a hash can tell."""
    st = os.stat(path)
    assert len(data) == st.st_size
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))


REFRESH_CALLS = {
    "refresh": (lambda ws: ws.refresh(), 1),
    "default": (lambda ws: ws.refresh_with_hash_verification(), 1),
    "positional False": (lambda ws: ws.refresh_with_hash_verification(False), 1),
    "keyword False": (lambda ws: ws.refresh_with_hash_verification(verify_hashes=False), 1),
    # With hashes keep.txt only has its hash recorded: it was not changed, so it is not placed again.
    "keyword True": (lambda ws: ws.refresh_with_hash_verification(verify_hashes=True), 1),
}


@pytest.mark.parametrize("call", list(REFRESH_CALLS))
def test_the_summary_has_exactly_the_four_counts_in_order(changed, call):
    ws, root, src, _ = changed
    refresh, refreshed = REFRESH_CALLS[call]
    summary = refresh(ws)
    assert list(summary) == SUMMARY_KEYS
    assert all(type(v) is int for v in summary.values()), summary
    assert summary == {"added": 3, "refreshed": refreshed, "removed": 1, "errors": 0}
    assert sorted(ws.rglob("/docs/**")) == ["/docs/a.txt", "/docs/b.txt", "/docs/keep.txt", "/docs/sub",
                                            "/docs/sub/c.txt"]
    for rel in ("a.txt", "b.txt", "keep.txt", "sub/c.txt"):
        with open(os.path.join(root, "docs", rel), "rb") as placed, open(src / rel, "rb") as source:
            assert placed.read() == source.read(), rel
    assert not os.path.lexists(os.path.join(root, "docs", "old.txt"))
    again = refresh(ws)
    assert again == dict.fromkeys(SUMMARY_KEYS, 0)
    if call == "keyword True":
        # An added file is hashed from the next hashing refresh on, which records its hash only.
        hashes = {e["virtual_path"]: e["content_hash"] for e in read_manifest(root)["entries"]}
        assert all(hashes[f"/docs/{rel}"] for rel in ("a.txt", "b.txt", "keep.txt", "sub/c.txt")), hashes


@pytest.mark.parametrize("value", [1, 0, None, "yes", 1.0])
def test_verify_hashes_must_be_a_bool(changed, value):
    ws, root, src, _ = changed
    before = manifest_bytes(root)
    for call in (lambda: ws.refresh_with_hash_verification(value),
                 lambda: ws.refresh_with_hash_verification(verify_hashes=value)):
        with pytest.raises(TypeError, match="verify_hashes"):
            call()
    assert manifest_bytes(root) == before
    # Nothing ran: the changes are all still there to find.
    assert ws.refresh()["added"] == 3


def test_hashes_find_a_rewrite_that_kept_size_and_time_and_hashing_twice_finds_nothing(tmp_path):
    src = tmp_path / "src"
    for name in ("a.txt", "b.txt", "sub/c.txt"):
        write(src / name, name.encode())
    root = str(tmp_path / "ws")
    ws = Workspace.init(root)
    ws.map(str(src), "/docs")
    placed_before = tree(root)
    first = ws.refresh_with_hash_verification(True)
    # Nothing changed: the hashes are recorded, and no file is placed again.
    assert first == {"added": 0, "refreshed": 0, "removed": 0, "errors": 0}
    assert tree(root) == placed_before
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

    assert ws.refresh() == {"added": 3, "refreshed": 0, "removed": 3, "errors": 0}
    assert {p: ws.stat(p)["entry_type"] for p in ws.rglob("/s/**")} == {
        "/s/d": "File", "/s/f": "Directory", "/s/f/inner.txt": "File"}
    assert ws.read_bytes("/s/d") == b"now a file"
    if strategy != "virtual":
        assert open(os.path.join(root, "s", "f", "inner.txt"), "rb").read() == b"inside"
    assert ws.refresh() == {"added": 0, "refreshed": 0, "removed": 0, "errors": 0}


@pytest.mark.parametrize("as_json", [False, True])
@pytest.mark.parametrize("verify", [False, True])
def test_cli_refresh_prints_the_counts(changed, as_json, verify):
    ws, root, src, _ = changed
    done = cli("refresh", root, *(["--json"] if as_json else []), *(["--verify-hashes"] if verify else []))
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    expected = {"added": 3, "refreshed": 1, "removed": 1, "errors": 0}
    if as_json:
        printed = json.loads(done.stdout)
        # The counts, then the problems met (none here).
        assert list(printed) == SUMMARY_KEYS + ["problems", "skipped_links", "kept"]
        assert (printed.pop("problems"), printed.pop("skipped_links"), printed.pop("kept")) == ([], 0, [])
    else:
        printed = {k: int(v) for k, v in (line.split() for line in done.stdout.splitlines())}
        assert [line.split()[0] for line in done.stdout.splitlines()] == SUMMARY_KEYS
    assert printed == expected
    assert Workspace.open(root).exists("/docs/sub/c.txt")


@pytest.mark.parametrize("as_json", [False, True])
def test_cli_refresh_that_was_rolled_back_says_so_and_exits_1(changed, as_json):
    ws, root, src, _ = changed
    # The user has put a directory of their own where a.txt was placed.
    placed = os.path.join(root, "docs", "a.txt")
    os.unlink(placed)
    write(os.path.join(placed, "theirs.txt"), b"the user's")
    before_tree, before_manifest = tree(root), manifest_bytes(root)

    done = cli("refresh", root, *(["--json"] if as_json else []))
    assert done.returncode == 1
    lines = done.stderr.splitlines()
    # The problem, with its path and reason, then what became of the refresh.
    assert len(lines) == 2, done.stderr
    assert lines[0].startswith("brindlex refresh: /docs/a.txt: ") and "did not place" in lines[0], lines[0]
    assert "rolled back" in lines[1]
    assert root in lines[1]
    if as_json:
        printed = json.loads(done.stdout)
        # Nothing was done: the counts of the undone work are 0.
        assert printed == {"added": 0, "refreshed": 0, "removed": 0, "errors": 1, "problems": [
            {"path": "/docs/a.txt", "problem": lines[0].split(": ", 2)[2]}], "skipped_links": 0, "kept": []}
    else:
        assert "errors" in done.stdout
    assert tree(root) == before_tree
    assert manifest_bytes(root) == before_manifest


# A source that is away, and entries under no root


@pytest.mark.parametrize("strategy", ["reflink", "symlink", "virtual"])
def test_a_missing_source_root_is_kept_named_and_followed_again(tmp_path, strategy, brindlex_log):
    away, here = tmp_path / "away", tmp_path / "here"
    write(away / "a.txt", b"a")
    write(away / "sub" / "b.txt", b"b")
    write(here / "h.txt", b"h")
    root = str(tmp_path / "ws")
    ws = Workspace.init(root, strategy)
    ws.map(str(away), "/away")
    ws.map(str(here), "/here")
    catalog_before = sorted(ws.rglob("/away/**"))
    tree_before = tree(os.path.join(root, "away")) if strategy != "virtual" else None
    os.rename(away, tmp_path / "unmounted")
    write(here / "new.txt", b"new")

    assert ws.refresh() == {"added": 1, "refreshed": 0, "removed": 0, "errors": 1}
    assert sorted(ws.rglob("/away/**")) == catalog_before
    assert ws.status()["source_roots"] == 2
    assert ws.exists("/here/new.txt")
    if tree_before is not None:
        assert tree(os.path.join(root, "away")) == tree_before
    problems = [r for r in brindlex_log.records if r.event == "refresh problem"]
    assert [(r.name, r.levelname, r.fields) for r in problems] == [
        ("brindlex.reconciler", "WARNING", {"path": "/away", "reason": f"source root missing: {away}"})]
    # Saved: another process sees the same.
    assert sorted(Workspace.open(root).rglob("/away/**")) == catalog_before

    # The command line names it and exits 1; nothing is removed there either.
    done = cli("refresh", root)
    assert done.returncode == 1
    assert done.stderr.splitlines()[0] == f"brindlex refresh: /away: source root missing: {away}"
    assert "everything else was refreshed" in done.stderr.splitlines()[-1]

    os.rename(tmp_path / "unmounted", away)
    os.unlink(away / "a.txt")
    write(away / "c.txt", b"c")
    assert ws.refresh() == {"added": 1, "refreshed": 0, "removed": 1, "errors": 0}
    assert sorted(ws.rglob("/away/**")) == ["/away/c.txt", "/away/sub", "/away/sub/b.txt"]
    # Gone for good: unmapping it lets it go.
    shutil.rmtree(away)
    ws.unmap("/away")
    assert ws.refresh() == dict.fromkeys(SUMMARY_KEYS, 0)


@pytest.mark.parametrize("call", ["refresh", "refresh_paths"])
@pytest.mark.parametrize("target, says", [("ws", "is"), ("ws/here", "lies inside"), (".", "holds")])
def test_a_source_root_that_turned_into_the_workspace_is_named_and_not_copied(tmp_path, target, says, call):
    here, later = tmp_path / "here", tmp_path / "later"
    write(here / "h.txt", b"h")
    root = str(tmp_path / "ws")
    ws = Workspace.init(root, strategy="reflink")
    ws.map(str(here), "/here")
    ws.map(str(later), "/later")  # away when mapped
    os.symlink(tmp_path / target, later)
    write(here / "new.txt", b"new")
    before = tree(root)

    refresh = ws.refresh if call == "refresh" else lambda: ws.refresh_paths([str(later), str(here / "new.txt")])
    resolved = "" if says == "is" else f" ({os.path.realpath(later)})"
    problem = f"source root {later}{resolved} {says} the workspace root {root}; it is not refreshed"
    for added in (1, 0):
        assert refresh() == {"added": added, "refreshed": 0, "removed": 0, "errors": 1}
        outcome = ws.last_outcome()
        assert outcome["problems"] == [{"path": "/later", "problem": problem, "kind": "other"}]
        assert not outcome["rolled_back"]
    # Nothing of the workspace was copied into it: only the new file of the other root came.
    after = tree(root)
    assert after.pop("here/new.txt")[-1] == b"new"
    assert after == before
    assert ws.rglob("/later/**") == [] and not ws.exists("/later")
    assert ws.status()["source_roots"] == 2

    done = cli("refresh", root)
    assert done.returncode == 1
    assert done.stderr.splitlines()[0] == f"brindlex refresh: /later: {problem}"


@pytest.mark.parametrize("verify", [False, True])
def test_entries_of_map_batch_are_followed_and_kept_while_their_source_is_away(tmp_path, verify):
    src = tmp_path / "src"
    write(src / "one.txt", b"one")
    write(src / "two.txt", b"two")
    root = str(tmp_path / "ws")
    ws = Workspace.init(root, "reflink")
    ws.map_batch([(str(src / "one.txt"), "/b/one.txt"), (str(src / "two.txt"), "/b/two.txt")])
    ws.refresh_with_hash_verification(verify)
    rewrite(src / "one.txt", b"one, rewritten")
    os.unlink(src / "two.txt")
    assert ws.refresh_with_hash_verification(verify) == {"added": 0, "refreshed": 1, "removed": 0, "errors": 1}
    with open(os.path.join(root, "b", "one.txt"), "rb") as f:
        assert f.read() == b"one, rewritten"
    assert ws.exists("/b/two.txt")
    assert os.path.exists(os.path.join(root, "b", "two.txt"))
    done = cli("refresh", root, "--json")
    assert done.returncode == 1
    assert json.loads(done.stdout)["problems"] == [{"path": "/b/two.txt", "problem": f"source missing: {src / 'two.txt'}"}]


# --------------------------------------------------------------------------------------------------
# A preview


def test_plan_refresh_lists_the_refresh_to_come_and_changes_nothing(changed):
    ws, root, src, _ = changed
    before_tree, before_manifest = tree(root), manifest_bytes(root)
    plan = ws.plan_refresh()
    assert plan == ws.plan_refresh(verify_hashes=False)
    by_path = {step["path"]: step for step in plan}
    assert by_path == {
        "/docs/a.txt": {"action": "refresh", "path": "/docs/a.txt", "source": str(src / "a.txt")},
        "/docs/b.txt": {"action": "add", "path": "/docs/b.txt", "source": str(src / "b.txt")},
        "/docs/sub": {"action": "add", "path": "/docs/sub", "source": str(src / "sub")},
        "/docs/sub/c.txt": {"action": "add", "path": "/docs/sub/c.txt", "source": str(src / "sub" / "c.txt")},
        "/docs/old.txt": {"action": "remove", "path": "/docs/old.txt", "source": str(src / "old.txt")},
    }
    # Plan order: additions and refreshes in scan order (a directory before what it holds), removals last.
    paths = [step["path"] for step in plan]
    assert paths.index("/docs/sub") < paths.index("/docs/sub/c.txt")
    assert paths[-1] == "/docs/old.txt"
    assert [step["path"] for step in ws.plan_refresh(True) if step["action"] == "hash"] == ["/docs/keep.txt"]
    with pytest.raises(TypeError, match="verify_hashes"):
        ws.plan_refresh(1)
    assert (tree(root), manifest_bytes(root)) == (before_tree, before_manifest)

    done = cli("refresh", root, "--dry-run")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        f"{step['action']:<7} {step['path']}  <- {step['source']}" for step in plan]
    done = cli("refresh", root, "-n", "--json")
    assert done.returncode == 0
    assert json.loads(done.stdout) == plan
    assert (tree(root), manifest_bytes(root)) == (before_tree, before_manifest)
    # And the refresh then does just that.
    assert ws.refresh() == {"added": 3, "refreshed": 1, "removed": 1, "errors": 0}
    assert ws.plan_refresh() == []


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
        assert metadata_leftovers(root) == []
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


# --------------------------------------------------------------------------------------------------
# What a refresh follows besides size and time, what it writes when nothing changed, and what it
# says of a source that changed while it was read


def test_a_mode_change_alone_is_followed_and_verify_names_it(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    write(src / "tool", b"#!/bin/sh\necho hi\n")
    root = str(tmp_path / "ws")
    ws = Workspace.init(root, strategy="reflink")
    ws.map(str(src), "/m")
    placed = os.path.join(root, "m", "tool")
    assert os.stat(placed).st_mode & 0o777 == 0o444
    before = os.stat(src / "tool")
    os.chmod(src / "tool", 0o755)
    os.utime(src / "tool", ns=(before.st_atime_ns, before.st_mtime_ns))  # size and time as they were

    assert ws.verify() == [{"path": "/m/tool", "problem": "its mode is 0444, not 0555 as its source "
                            f"\"{src / 'tool'}\" gives"}]
    assert [(a["action"], a["path"]) for a in ws.plan_refresh()] == [("refresh", "/m/tool")]
    assert ws.refresh() == {"added": 0, "refreshed": 1, "removed": 0, "errors": 0}
    assert os.stat(placed).st_mode & 0o777 == 0o555
    assert ws.verify() == [] and ws.plan_refresh() == []
    # The bits are kept with what was placed, so another process sees the same.
    os.chmod(src / "tool", 0o644)
    assert Workspace.open(root).refresh()["refreshed"] == 1
    assert os.stat(placed).st_mode & 0o777 == 0o444


@pytest.mark.parametrize("strategy", ["reflink", "symlink", "virtual"])
@pytest.mark.parametrize("verify", [False, True])
def test_a_full_refresh_that_finds_nothing_writes_nothing(tmp_path, strategy, verify):
    src = tmp_path / "src"
    (src / "d").mkdir(parents=True)
    write(src / "d" / "a", b"a")
    root = str(tmp_path / "ws")
    ws = Workspace.init(root, strategy=strategy)
    ws.map(str(src), "/m")
    ws.refresh_with_hash_verification(True)  # hashes recorded once
    meta = os.path.join(root, ".brindlex")
    before = {name: os.stat(os.path.join(meta, name)) for name in ("manifest.json", "placed")
              if os.path.exists(os.path.join(meta, name))}  # a virtual workspace places nothing to note
    assert "manifest.json" in before

    assert ws.refresh_with_hash_verification(verify) == {"added": 0, "refreshed": 0, "removed": 0, "errors": 0}
    for name, st in before.items():
        now = os.stat(os.path.join(meta, name))
        assert (now.st_ino, now.st_mtime_ns) == (st.st_ino, st.st_mtime_ns), name
    assert metadata_leftovers(root) == []


def test_last_outcome_tells_each_problem_with_its_kind(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    write(src / "a", b"a")
    away = tmp_path / "away"
    away.mkdir()
    write(away / "b", b"b")
    root = str(tmp_path / "ws")
    ws = Workspace.init(root, strategy="reflink")
    assert ws.last_outcome() is None
    ws.map(str(src), "/m")
    ws.map(str(away), "/w")
    shutil.rmtree(away)
    write(src / "new", b"new")

    assert ws.refresh() == {"added": 1, "refreshed": 0, "removed": 0, "errors": 1}
    assert ws.last_outcome() == {
        "added": 1, "refreshed": 0, "removed": 0, "errors": 1, "rolled_back": False,
        "problems": [{"path": "/w", "problem": f"source root missing: {away}", "kind": "away"}],
        "interrupted_change": False, "skipped_links": 0, "kept": []}
    # A plan tells what it would leave as it is too, with nothing applied.
    ws.plan_refresh()
    outcome = ws.last_outcome()
    assert (outcome["added"], outcome["rolled_back"], [p["kind"] for p in outcome["problems"]]) == (0, False, ["away"])


@pytest.mark.parametrize("as_json", [False, True])
def test_cli_dry_run_names_a_source_root_that_is_away_and_exits_1(tmp_path, as_json):
    src = tmp_path / "src"
    src.mkdir()
    write(src / "a", b"a")
    root = str(tmp_path / "ws")
    ws = Workspace.init(root, strategy="symlink")
    ws.map(str(src), "/m")
    write(src / "b", b"b")
    away = tmp_path / "away"
    away.mkdir()
    ws.map(str(away), "/w")
    away.rmdir()

    done = cli(*(["--json"] if as_json else []), "refresh", root, "--dry-run")
    assert done.returncode == 1, done.stderr
    assert f"brindlex refresh: /w: source root missing: {away}" in done.stderr
    planned = json.loads(done.stdout) if as_json else done.stdout.splitlines()
    assert len(planned) == 1 and "/m/b" in str(planned[0])
    assert not os.path.lexists(os.path.join(root, "m", "b"))  # a dry run changes nothing


# A writer process that rewrites, deletes and makes again files of the source while refreshes run
# beside it; both refresh kinds must go through every time, and once it stops the workspace follows.
WRITER = """
    import os, sys, time
    src, stop_after = sys.argv[1], float(sys.argv[2])
    end = time.monotonic() + stop_after
    i = 0
    while time.monotonic() < end:
        i += 1
        for n in range(40):
            p = os.path.join(src, f"t{n}")
            if os.path.exists(p):
                os.remove(p)
            with open(p, "w") as f:
                f.write("x" * (i % 7 + n))
        swap = os.path.join(src, "swap")
        if os.path.isdir(swap):
            os.remove(os.path.join(swap, "inner"))
            os.rmdir(swap)
            with open(swap, "w") as f:
                f.write("a file now")
        else:
            if os.path.exists(swap):
                os.remove(swap)
            os.mkdir(swap)
            with open(os.path.join(swap, "inner"), "w") as f:
                f.write("in a directory now")
"""


@pytest.mark.parametrize("strategy", ["reflink", "symlink", "virtual"])
@pytest.mark.parametrize("kind", ["full", "paths", "hashes"])
def test_refreshes_beside_a_writer_never_fail_and_follow_it_once_it_stops(tmp_path, strategy, kind):
    src = tmp_path / "src"
    src.mkdir()
    for n in range(40):
        write(src / f"t{n}", b"x")
    root = str(tmp_path / "ws")
    ws = Workspace.init(root, strategy=strategy)
    ws.map(str(src), "/m")
    writer = run_child(WRITER, src, 2.0)
    refresh = {"full": lambda: ws.refresh(),
               "paths": lambda: ws.refresh_paths([str(src / f"t{n}") for n in range(40)] + [str(src / "swap")]),
               "hashes": lambda: ws.refresh_with_hash_verification(True)}[kind]
    rounds = 0
    while writer.poll() is None:
        summary = refresh()  # never raises
        outcome = ws.last_outcome()
        assert not outcome["rolled_back"], outcome
        assert all(p["kind"] == "deferred" for p in outcome["problems"]), outcome
        rounds += 1
    assert writer.returncode == 0, writer.stderr.read()
    assert rounds > 1

    assert ws.refresh()["errors"] == 0
    assert ws.plan_refresh() == [] and ws.verify() == []
    if strategy != "virtual":
        for n in range(40):
            with open(src / f"t{n}") as s, open(os.path.join(root, "m", f"t{n}")) as p:
                assert p.read() == s.read()
