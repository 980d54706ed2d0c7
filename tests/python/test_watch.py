"""Watching sources from Python: brindlex.watch, brindlex.watch_workspace, the native module
brindlex._watch and the command `brindlex watch`, against real files, threads and processes.

Waits on real changes use generous limits and wait for the condition, so that a loaded machine
makes them slower, not wrong."""

import ast
import importlib.resources
import inspect
import json
import logging
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import brindlex
from brindlex import SourceEvent, Watch, Workspace, _brindlex, _watch
from conftest import child_env, next_line, start_cli, write

FAST = 50  # ms: a short debounce keeps the tests quick
LIMIT = 30.0  # s: long enough for a loaded machine, never reached when things work



def thread_count():
    return len(os.listdir("/proc/self/task"))


def wait_threads(count):
    """Waits for the process to be back at `count` threads (a joined thread may linger briefly)."""
    deadline = time.monotonic() + LIMIT
    while thread_count() != count and time.monotonic() < deadline:
        time.sleep(0.01)
    return thread_count()


def batches_until(w, done, limit=LIMIT):
    """Every event of the batches received until done(events so far) holds, or `limit` passes."""
    events = []
    deadline = time.monotonic() + limit
    while not done(events) and time.monotonic() < deadline:
        batch = w.next_batch(0.2)
        if batch is not None:
            assert isinstance(batch, list) and batch
            events += batch
    return events


def triples(events):
    return [(e.kind, e.path, e.dest) for e in events]


@pytest.fixture
def tree(tmp_path):
    (tmp_path / "w").mkdir()
    (tmp_path / "out").mkdir()
    return tmp_path


# --------------------------------------------------------------------------------------------------
# brindlex.watch: what changes give


def _create(t):
    write(t / "w" / "f")


def _write(t):
    write(t / "w" / "f", b"changed")


def _remove(t):
    os.unlink(t / "w" / "f")


def _rename(t):
    os.rename(t / "w" / "f", t / "w" / "g")


def _move_out(t):
    os.rename(t / "w" / "f", t / "out" / "f")


def _nested(t):
    (t / "out" / "d" / "e").mkdir(parents=True)
    write(t / "out" / "d" / "e" / "f")
    os.rename(t / "out" / "d", t / "w" / "d")


CHANGES = [
    ("created", None, _create, lambda t: [("created", f"{t}/w/f", None)]),
    ("modified", _create, _write, lambda t: [("modified", f"{t}/w/f", None)]),
    ("removed", _create, _remove, lambda t: [("removed", f"{t}/w/f", None)]),
    ("moved", _create, _rename, lambda t: [("moved", f"{t}/w/f", f"{t}/w/g")]),
    ("moved-out", _create, _move_out, lambda t: [("removed", f"{t}/w/f", None)]),
    ("moved-in-tree", None, _nested,
     lambda t: sorted([("created", f"{t}/w/d", None), ("created", f"{t}/w/d/e", None),
                       ("created", f"{t}/w/d/e/f", None)])),
    ("mode-only", _create, lambda t: os.chmod(t / "w" / "f", 0o700), lambda t: [("modified", f"{t}/w/f", None)]),
    ("times-only", _create, lambda t: os.utime(t / "w" / "f", (1_000_000, 1_000_000)),
     lambda t: [("modified", f"{t}/w/f", None)]),
]


@pytest.mark.parametrize("setup, change, expected", [c[1:] for c in CHANGES], ids=[c[0] for c in CHANGES])
def test_changes_come_as_events(tree, setup, change, expected):
    if setup:
        setup(tree)
    with brindlex.watch([str(tree / "w")], debounce_ms=FAST) as w:
        change(tree)
        write(tree / "w" / "sentinel")
        sentinel = ("created", f"{tree}/w/sentinel", None)
        events = triples(batches_until(w, lambda got: sentinel in triples(got)))
    assert sentinel in events
    events.remove(sentinel)
    assert sorted(events) == expected(tree)


def test_iterating_gives_debounced_batches_until_closed_from_another_thread(tree):
    w = brindlex.watch([tree / "w"], debounce_ms=FAST)  # os.PathLike is accepted
    for i in range(3):
        write(tree / "w" / f"f{i}")
    seen = []
    closer = None
    for batch in w:  # ends when the watch is closed
        seen += triples(batch)
        if len(seen) >= 3 and closer is None:
            closer = threading.Timer(0.3, w.close)
            closer.start()
    closer.join()
    assert sorted(seen) == [("created", f"{tree}/w/f{i}", None) for i in range(3)]
    assert w.closed
    assert w.next_batch(0) is None


def test_next_batch_returns_none_once_the_timeout_passes(tree):
    with brindlex.watch([str(tree / "w")], debounce_ms=FAST) as w:
        started = time.monotonic()
        assert w.next_batch(0.3) is None
        assert time.monotonic() - started >= 0.3
        assert w.next_batch(0) is None


def test_a_file_is_watched_by_its_name(tree):
    target = write(tree / "w" / "target")
    write(tree / "w" / "other")
    with brindlex.watch([target], debounce_ms=FAST) as w:
        write(tree / "w" / "other", b"2")
        write(target, b"2")
        events = batches_until(w, lambda got: got)
    assert triples(events) == [("modified", target, None)]


def test_the_watched_directory_removed_while_watched_is_reported(tree):
    write(tree / "w" / "f")
    before = thread_count()
    with brindlex.watch([str(tree / "w")], debounce_ms=FAST) as w:
        os.unlink(tree / "w" / "f")
        os.rmdir(tree / "w")
        events = triples(batches_until(w, lambda got: ("removed", f"{tree}/w", None) in triples(got)))
        assert ("removed", f"{tree}/w/f", None) in events and ("removed", f"{tree}/w", None) in events
    assert wait_threads(before) == before


@pytest.mark.parametrize("how", ["removed", "moved-away", "removed-with-its-parent"])
def test_a_watched_directory_made_again_is_followed_again(tmp_path, how):
    parent = tmp_path / "parent"
    w_dir = parent / "w"
    write(w_dir / "sub" / "f")
    with brindlex.watch([str(w_dir)], debounce_ms=FAST) as w:
        if how == "moved-away":
            os.rename(w_dir, tmp_path / "away")
        else:
            shutil.rmtree(parent if how == "removed-with-its-parent" else w_dir)
        gone = triples(batches_until(w, lambda got: ("removed", str(w_dir), None) in triples(got)))
        assert ("removed", str(w_dir), None) in gone
        write(w_dir / "new" / "early")  # made again, with something in it at once
        back = triples(batches_until(w, lambda got: ("created", f"{w_dir}/new/early", None) in triples(got)))
        assert ("created", str(w_dir), None) in back and ("created", f"{w_dir}/new/early", None) in back
        write(w_dir / "new" / "later")
        later = triples(batches_until(w, lambda got: ("created", f"{w_dir}/new/later", None) in triples(got)))
        assert ("created", f"{w_dir}/new/later", None) in later


def test_a_burst_larger_than_the_channel_arrives_whole(tree):
    names = {f"{tree}/w/f{i:03}" for i in range(500)}
    with Watch([str(tree / "w")], FAST, capacity=4) as w:
        for name in names:
            write(name)
        events = batches_until(w, lambda got: names <= {e.path for e in got if e.kind == "created"})
        created = {e.path for e in events if e.kind == "created"}
    assert created == names
    assert all(e.kind == "created" for e in events)  # nothing lost, so no rescan


def test_paths_keep_bytes_that_are_not_utf8(tree):
    name = os.fsdecode(b"w/caf\xe9")
    with brindlex.watch([str(tree / "w")], debounce_ms=FAST) as w:
        write(tree / name)
        events = batches_until(w, lambda got: got)
    assert triples(events) == [("created", str(tree / name), None)]
    assert os.path.exists(events[0].path)


# --------------------------------------------------------------------------------------------------
# Events


def test_events_are_plain_values(tree):
    with brindlex.watch([str(tree / "w")], debounce_ms=FAST) as w:
        write(tree / "w" / "f")
        first = batches_until(w, lambda got: got)[0]
        os.rename(tree / "w" / "f", tree / "w" / "g")
        moved = batches_until(w, lambda got: got)[0]
    assert (first.kind, first.path, first.dest) == ("created", f"{tree}/w/f", None)
    assert type(first.kind) is str and type(first.path) is str
    assert repr(moved) == f"SourceEvent(kind='moved', path={str(tree / 'w' / 'f')!r}, dest={str(tree / 'w' / 'g')!r})"
    assert first == first and first != moved and len({first, moved, first}) == 2
    with pytest.raises(AttributeError):
        first.kind = "removed"
    with pytest.raises(TypeError, match="No constructor defined for SourceEvent"):
        SourceEvent()
    assert SourceEvent.__module__ == "brindlex._watch"


# --------------------------------------------------------------------------------------------------
# Bad input


@pytest.mark.parametrize("make_path", [
    lambda t: str(t / "missing"),
    lambda t: str(t / "w" / "file" / "below"),
    lambda t: "",
], ids=["missing", "below-a-file", "empty"])
def test_a_path_that_cannot_be_watched_fails_at_start_logs_and_leaves_no_thread(tree, make_path, brindlex_log):
    write(tree / "w" / "file")
    path = make_path(tree)
    before = thread_count()
    with pytest.raises(OSError) as info:
        brindlex.watch([str(tree / "w"), path])
    reason = "Not a directory (os error 20)" if "below" in path else "No such file or directory (os error 2)"
    message = f'failed to watch "{path}": {reason}'
    assert info.value.args == (message,)
    assert wait_threads(before) == before
    warnings = [r for r in brindlex_log.records if r.name == "brindlex.backend.local"]
    assert [(r.levelno, r.getMessage(), r.fields) for r in warnings] == [(logging.WARNING, message, {})]


@pytest.mark.parametrize("args, error, text", [
    (("/tmp",), TypeError, "paths must be a list of paths, not a single path"),
    ((b"/tmp",), TypeError, "paths must be a list of paths, not a single path"),
    (([b"/tmp"],), TypeError, "each path must be a str or os.PathLike[str], not bytes"),
    (([None],), TypeError, "expected str, bytes or os.PathLike object, not NoneType"),
    ((["/tmp\0x"],), ValueError, "embedded null byte"),
    ((["/tmp"], -1), ValueError, "debounce_ms must be between 0 and 3600000"),
    ((["/tmp"], True), TypeError, "debounce_ms must be an int, not bool"),
    ((["/tmp"], 0.5), TypeError, "debounce_ms must be an int, not float"),
], ids=["str", "bytes", "bytes-item", "none-item", "nul", "negative-debounce", "bool-debounce", "float-debounce"])
def test_bad_arguments_are_refused_before_anything_starts(args, error, text):
    before = thread_count()
    with pytest.raises(error) as info:
        brindlex.watch(*args)
    assert str(info.value) == text
    assert thread_count() == before


@pytest.mark.parametrize("timeout, error, text", [
    (-1, ValueError, "timeout must be a non-negative number or None"),
    (float("nan"), ValueError, "timeout must be a non-negative number or None"),
    ("1", TypeError, "timeout must be a number or None, not str"),
    (True, TypeError, "timeout must be a number or None, not bool"),
])
def test_next_batch_refuses_a_bad_timeout(tree, timeout, error, text):
    with brindlex.watch([str(tree / "w")]) as w:
        with pytest.raises(error, match=f"^{text}$"):
            w.next_batch(timeout)


@pytest.mark.parametrize("capacity, error", [(0, ValueError), (-5, ValueError), (2**70, ValueError), ("8", TypeError)])
def test_native_watch_refuses_a_bad_capacity(tree, capacity, error):
    with pytest.raises(error, match="capacity must be"):
        Watch([str(tree / "w")], 500, capacity)


# --------------------------------------------------------------------------------------------------
# Threads, the interpreter lock and Ctrl-C


def test_no_thread_outlives_the_with_block(tree):
    before = thread_count()
    with brindlex.watch([str(tree / "w")], debounce_ms=FAST) as w:
        write(tree / "w" / "f")
        batches_until(w, lambda got: got)
        assert thread_count() > before
    assert w.closed
    assert wait_threads(before) == before
    w.close()  # again: nothing happens


def test_waiting_lets_other_python_threads_run(tree):
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.005)

    with brindlex.watch([str(tree / "w")], debounce_ms=FAST) as w:
        t = threading.Thread(target=ticker)
        t.start()
        started = time.monotonic()
        assert w.next_batch(0.5) is None
        ended = time.monotonic()
        stop.set()
        t.join()
    during = [x for x in ticks if started < x < ended]
    assert len(during) >= 10, f"the other thread ran {len(during)} times in 0.5 s"


def run_child(code, timeout=120):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=child_env(), timeout=timeout)


def test_ctrl_c_ends_a_wait_promptly_and_the_watch_with_it(tree):
    done = run_child(f"""
        import os, signal, threading, time, brindlex
        before = len(os.listdir("/proc/self/task"))
        sent = []
        def interrupt():
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        try:
            with brindlex.watch([{str(tree / "w")!r}]) as w:
                threading.Timer(0.5, interrupt).start()
                w.next_batch(60)
        except KeyboardInterrupt:
            print("interrupted after", time.monotonic() - sent[0])
        deadline = time.monotonic() + 10
        while len(os.listdir("/proc/self/task")) > before and time.monotonic() < deadline:
            time.sleep(0.01)
        print("threads", len(os.listdir("/proc/self/task")) - before)
    """)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith("interrupted after "), done.stdout
    # Promptly: far from the 60 s the wait asked for (the slices are 100 ms; the margin is for a
    # loaded machine).
    assert float(lines[0].split()[-1]) < 5
    assert lines[1] == "threads 0"


def test_leaving_the_block_while_the_watch_waits_on_a_full_channel_does_not_hang(tree):
    done = run_child(f"""
        import os, time, brindlex._watch as native
        w = native.Watch([{str(tree / "w")!r}], 10, capacity=2)
        with w:
            for i in range(200):
                open(os.path.join({str(tree / "w")!r}, f"f{{i}}"), "w").close()
            # Nobody receives: the watch thread fills the channel and waits for room.
            time.sleep(1)
        deadline = time.monotonic() + 10
        while len(os.listdir("/proc/self/task")) > 1 and time.monotonic() < deadline:
            time.sleep(0.01)
        print("left", len(os.listdir("/proc/self/task")))
    """, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["left", "1"]


# --------------------------------------------------------------------------------------------------
# watch_workspace


@pytest.fixture
def live(tmp_path):
    src = tmp_path / "src"
    write(src / "a.txt", b"alpha")
    ws = Workspace.init(str(tmp_path / "ws"), "symlink")
    ws.map(str(src), "/m")
    return ws, src


def refreshes_until(live_watch, done, limit=LIMIT):
    summaries = []
    deadline = time.monotonic() + limit
    while not done(summaries) and time.monotonic() < deadline:
        summary = live_watch.next_refresh(0.2)
        if summary is not None:
            summaries.append(summary)
    return summaries


def totals(summaries):
    return {k: sum(s[k] for s in summaries) for k in ("added", "refreshed", "removed", "errors")}


def test_watch_workspace_refreshes_after_each_change(live):
    ws, src = live
    with brindlex.watch_workspace(ws, debounce_ms=FAST) as lw:
        assert lw.source_roots == [str(src)]
        write(src / "b.txt")
        got = refreshes_until(lw, lambda s: totals(s)["added"] >= 1)
        assert totals(got) == {"added": 1, "refreshed": 0, "removed": 0, "errors": 0}
        assert ws.exists("/m/b.txt")
        assert [(e.kind, e.path) for e in lw.last_events] == [("created", str(src / "b.txt"))]
        assert lw.last_seconds > 0  # set by the refresh: a refresh that reads a file takes time

        time.sleep(0.01)  # a later modification time than the one recorded
        write(src / "a.txt", b"alpha, longer")
        got = refreshes_until(lw, lambda s: totals(s)["refreshed"] >= 1)
        assert totals(got)["refreshed"] == 1
        assert ws.stat("/m/a.txt")["size_bytes"] == len(b"alpha, longer")

        os.unlink(src / "b.txt")
        got = refreshes_until(lw, lambda s: totals(s)["removed"] >= 1)
        assert totals(got)["removed"] == 1
        assert not ws.exists("/m/b.txt")
        assert lw.next_refresh(0.3) is None  # nothing changed since


def test_iterating_a_workspace_watch_yields_each_refresh(live):
    ws, src = live
    with brindlex.watch_workspace(ws, debounce_ms=FAST) as lw:
        write(src / "b.txt")
        for summary in lw:
            if summary["added"]:
                break
    assert summary == {"added": 1, "refreshed": 0, "removed": 0, "errors": 0}
    assert lw.closed and lw.next_refresh(0) is None


def test_a_burst_in_new_directories_all_reaches_the_workspace(live):
    ws, src = live
    expected = {f"/m/d{d:02}/f{f:02}" for d in range(40) for f in range(25)}
    with brindlex.watch_workspace(ws, debounce_ms=FAST) as lw:
        for d in range(40):
            os.mkdir(src / f"d{d:02}")
            for f in range(25):
                write(src / f"d{d:02}" / f"f{f:02}")
        refreshes_until(lw, lambda s: all(ws.exists(p) for p in expected), limit=60)
    assert set(ws.rglob("/m/d*/f*")) == expected


def _placed(ws):
    return os.stat(os.path.join(ws.status()["materialized_root"], "m", "a.txt"))


# An attribute-only change of a source (no byte written) reaches the placed copy.
ATTRIBUTE_CHANGES = [
    pytest.param(lambda f: os.utime(f, ns=(10**15, 10**15)), lambda ws: _placed(ws).st_mtime_ns == 10**15,
                 id="times"),
    pytest.param(lambda f: os.chmod(f, 0o755), lambda ws: _placed(ws).st_mode & 0o111 == 0o111, id="execute-bit"),
]


@pytest.mark.parametrize("change, arrived", ATTRIBUTE_CHANGES)
def test_an_attribute_change_alone_reaches_the_live_workspace(tmp_path, change, arrived):
    src = tmp_path / "src"
    write(src / "a.txt", b"alpha")
    ws = Workspace.init(str(tmp_path / "ws"), "reflink")
    ws.map(str(src), "/m")
    assert not arrived(ws)
    with brindlex.watch_workspace(ws, debounce_ms=FAST) as lw:
        change(src / "a.txt")
        assert refreshes_until(lw, lambda s: s), "no refresh followed the change"
    assert [(e.kind, e.path) for e in lw.last_events] == [("modified", str(src / "a.txt"))]
    assert arrived(ws)
    assert ws.plan_refresh() == [] and ws.verify() == []


def test_a_single_file_source_is_watched(tmp_path):
    single = write(tmp_path / "one.txt", b"1")
    ws = Workspace.init(str(tmp_path / "ws"), "symlink")
    ws.map(single, "/one.txt")
    with brindlex.watch_workspace(ws, debounce_ms=FAST) as lw:
        time.sleep(0.01)
        write(tmp_path / "one.txt", b"22")
        write(tmp_path / "neighbour.txt")
        got = refreshes_until(lw, lambda s: totals(s)["refreshed"] >= 1)
    assert totals(got)["refreshed"] == 1
    assert all((e.path, e.kind) == (single, "modified") for e in lw.last_events)
    assert ws.stat("/one.txt")["size_bytes"] == 2


def test_the_roots_watched_are_the_cores_source_roots_made_absolute(tmp_path, monkeypatch):
    write(tmp_path / "a" / "f")
    write(tmp_path / "b" / "g")
    single = write(tmp_path / "one.txt")
    ws = Workspace.init(str(tmp_path / "ws"), "symlink")
    monkeypatch.chdir(tmp_path)
    ws.map("b", "/b")
    ws.map(str(tmp_path / "a"), "/a")
    ws.map(single, "/one.txt")
    # As recorded (a relative source made absolute when it was mapped), in catalog order; the same
    # from a fresh open of the saved manifest.
    assert ws.source_roots() == [str(tmp_path / "b"), str(tmp_path / "a"), single]
    assert Workspace.open(str(tmp_path / "ws")).source_roots() == ws.source_roots()
    with brindlex.watch_workspace(ws, debounce_ms=FAST) as lw:
        assert lw.source_roots == [str(tmp_path / "b"), str(tmp_path / "a"), single]
    ws.unmap("/b")
    assert ws.source_roots() == [str(tmp_path / "a"), single]


def test_watch_workspace_with_a_missing_source_fails_and_starts_nothing(live):
    ws, src = live
    for p in src.iterdir():
        p.unlink()
    src.rmdir()
    before = thread_count()
    with pytest.raises(OSError, match=f'^failed to watch "{src}": No such file or directory'):
        brindlex.watch_workspace(ws)
    assert wait_threads(before) == before


def test_watch_workspace_takes_only_a_workspace(live):
    ws, src = live
    with pytest.raises(TypeError, match="workspace must be a Workspace, not str"):
        brindlex.watch_workspace(str(src))
    snap = ws.snapshot("s")
    with pytest.raises(TypeError, match="not SnapshotWorkspace"):
        brindlex.watch_workspace(snap)


# --------------------------------------------------------------------------------------------------
# The command line



@pytest.mark.parametrize("as_json", [False, True], ids=["human", "json"])
def test_cli_watch_prints_a_line_per_refresh_and_ctrl_c_exits_0(live, as_json):
    ws, src = live
    root = ws.status()["materialized_root"]
    proc, lines = start_cli(*(["--json"] if as_json else []), "watch", root, "--debounce-ms", str(FAST))
    try:
        first = next_line(lines, proc)  # the refresh at start
        write(src / "new.txt")
        second = next_line(lines, proc)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=LIMIT)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 0, err
    assert err == (f"brindlex watch: keeping {root} in step with its 1 source root; Ctrl-C stops\n"
                   "brindlex watch: stopped\n")
    if as_json:
        first, second = json.loads(first), json.loads(second)
        assert first["cause"] == "start" and first["added"] == 0
        assert (second["cause"], second["added"], second["errors"]) == ("1 change", 1, 0)
        assert isinstance(second["seconds"], float) and isinstance(second["time"], str)
    else:
        assert "added 0  refreshed 0  removed 0  errors 0  (start, " in first
        assert "added 1  refreshed 0  removed 0  errors 0  (1 change, " in second and second.endswith(" s)\n")
    assert Workspace.open(root).exists("/m/new.txt")


def test_cli_watch_failures(live, tmp_path):
    ws, src = live
    root = ws.status()["materialized_root"]
    bad = subprocess.run([sys.executable, "-m", "brindlex", "watch", root, "--debounce-ms", "soon"],
                         capture_output=True, text=True, env=child_env(), timeout=60)
    assert bad.returncode == 2 and "argument --debounce-ms: not a whole number of milliseconds: 'soon'" in bad.stderr
    for p in src.iterdir():
        p.unlink()
    src.rmdir()
    gone = subprocess.run([sys.executable, "-m", "brindlex", "watch", root], capture_output=True, text=True,
                          env=child_env(), timeout=60)
    assert gone.returncode == 1
    assert gone.stderr == f'brindlex watch: {root}: failed to watch "{src}": No such file or directory (os error 2)\n'


# --------------------------------------------------------------------------------------------------
# The module and its typing


def test_native_module_shape():
    assert _watch.__name__ == "brindlex._watch"
    assert _watch.__all__ == ["Watch", "SourceEvent"]
    # One native core in the process: the watch types live in _brindlex, _watch only names them.
    assert os.path.basename(_watch.__file__) == "_watch.py"
    assert _watch.Watch is _brindlex._Watch and _watch.SourceEvent is _brindlex._SourceEvent
    package = os.path.dirname(_brindlex.__file__)
    assert [n for n in os.listdir(package) if n.endswith(".so")] == ["_brindlex.abi3.so"]
    assert brindlex.Watch is _watch.Watch and brindlex.SourceEvent is _watch.SourceEvent
    assert {"watch", "watch_workspace"} <= set(brindlex.__all__)
    for cls in (_watch.Watch, _watch.SourceEvent):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def test_the_stub_matches_the_native_module():
    stub = ast.parse(importlib.resources.files("brindlex").joinpath("_watch.pyi").read_text())
    classes = {n.name: n for n in stub.body if isinstance(n, ast.ClassDef)}
    assert set(classes) == set(_watch.__all__)
    for name, node in classes.items():
        cls = getattr(_watch, name)
        runtime = {n for n in vars(cls) if not n.startswith("__")}
        runtime |= {"__enter__", "__exit__", "__iter__", "__next__"} & set(vars(cls))
        declared = {f.name for f in node.body if isinstance(f, ast.FunctionDef)} - {"__init__"}
        assert declared == runtime, name
        for f in node.body:
            if not isinstance(f, ast.FunctionDef) or f.name.startswith("__") and f.name != "__init__":
                continue
            if any(isinstance(d, ast.Name) and d.id == "property" for d in f.decorator_list):
                assert isinstance(inspect.getattr_static(cls, f.name), type(Watch.closed)), f.name
                continue
            target = cls if f.name == "__init__" else getattr(cls, f.name)
            params = inspect.signature(target).parameters
            stub_params = [a.arg for a in f.args.args][1:]
            defaults = [ast.literal_eval(d) for d in f.args.defaults]
            assert stub_params == [p for p in params if p != "self"], f"{name}.{f.name}"
            assert defaults == [p.default for p in params.values() if p.default is not p.empty], f"{name}.{f.name}"


def test_the_package_functions_are_typed():
    for func, params in ((brindlex.watch, ["paths", "debounce_ms"]),
                         (brindlex.watch_workspace, ["workspace", "debounce_ms"])):
        sig = inspect.signature(func)
        assert list(sig.parameters) == params
        assert sig.parameters["debounce_ms"].default == 500
        assert all(p.annotation is not p.empty for p in sig.parameters.values())
        assert sig.return_annotation is not sig.empty and func.__doc__
