"""How soon Ctrl-C stops a long call, in each of its phases: a child process runs the call, this
one sends SIGINT and measures the time until the child has its KeyboardInterrupt (from Python) or
has exited with status 130 (the command line). The bound asserted is generous, against a busy
machine; the aim is 100 ms. What the call leaves behind is checked too."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import brindlex
from brindlex import Workspace
from conftest import files_under, metadata_leftovers
from test_cli import on_terminal

BOUND = 1.0  # seconds from SIGINT to KeyboardInterrupt


def child_env():
    return dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(brindlex.__file__)))


def many_dirs(base, dirs, per_dir, size=64):
    """A tree that is slow to list rather than to copy: many small directories."""
    for d in range(dirs):
        path = os.path.join(base, f"d{d // 100}", f"e{d}")
        os.makedirs(path)
        for f in range(per_dir):
            with open(os.path.join(path, f"f{f}"), "wb") as out:
                out.write(b"%d." % (d * per_dir + f) * (size // 8))
    return str(base)


CALLER = """
    import logging, sys, time
    from brindlex import Workspace
    op, root, src = sys.argv[1:4]

    class Phases(logging.Handler):
        # Names each phase of the call on stdout as it begins, for the parent to aim its Ctrl-C.
        seen = set()
        def emit(self, record):
            if record.fields["phase"] not in self.seen:
                self.seen.add(record.fields["phase"])
                print(record.fields["phase"], flush=True)

    progress = logging.getLogger("brindlex.progress")
    progress.addHandler(Phases())
    progress.setLevel(logging.INFO)
    ws = Workspace.init(root, "reflink") if op == "map" else Workspace.open(root)
    call = {
        "map": lambda: ws.map(src, "/m"),
        "refresh_hashing": lambda: ws.refresh_with_hash_verification(True),
        "verify": lambda: ws.verify(),
        "snapshot": lambda: ws.snapshot("s"),
        "unmap": lambda: ws.unmap("/m"),
    }[op]
    print("start", flush=True)
    try:
        call()
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "interrupted"
    while True:
        try:
            print(outcome, time.monotonic(), flush=True)
            break
        except KeyboardInterrupt:  # a Ctrl-C that came once the call had returned changes nothing
            continue
"""


def interrupt(args, delay, marker="start"):
    """Starts a child, waits for its line `marker` (none: no wait) and `delay` more seconds, sends
    SIGINT; returns what it printed last, the seconds from SIGINT to its answer, the moment SIGINT was
    sent, the child's exit status and its stderr."""
    child = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env())
    try:
        while marker is not None:
            line = child.stdout.readline()
            assert line, f"the child ended before {marker!r}"
            if line.strip() == marker:
                break
        time.sleep(delay)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
        ended = time.monotonic()
    finally:
        if child.poll() is None:
            child.kill()
    return out.split(), ended - sent, sent, child.returncode, err


@pytest.fixture(scope="module")
def slow_tree(tmp_path_factory):
    return many_dirs(tmp_path_factory.mktemp("slow") / "tree", 2000, 6)


def mapped_copy(tmp_path, src):
    root = str(tmp_path / "ws")
    Workspace.init(root, "reflink").map(src, "/m")
    return root


# Each call in the phase named, Ctrl-C aimed at it by the phase's first progress event: the scan of a
# map (nothing placed yet, so nothing to undo), the hashing of a verifying refresh, a verify comparing
# bytes, a snapshot making its links (early: undoing them takes as long as making them), an unmap
# emptying its trash after the change was saved.
@pytest.mark.parametrize("op, phase, delay", [("map", "start", 0.05), ("refresh_hashing", "hashing", 0.1),
                                              ("verify", "verifying", 0.1), ("snapshot", "snapshot", 0.02),
                                              ("unmap", "removing", 0.1)])
def test_ctrl_c_stops_each_phase_of_a_long_call_soon(tmp_path, slow_tree, op, phase, delay):
    root = str(tmp_path / "ws") if op == "map" else mapped_copy(tmp_path, slow_tree)
    for attempt in range(4):
        words, _, sent, status, err = interrupt([sys.executable, "-c", textwrap.dedent(CALLER), op, root, slow_tree],
                                                delay / (3 ** attempt), phase)
        what, at = words[-2:]  # after any phase names
        # A child that finished may yet be stopped by the signal on its way out.
        assert status == 0 or (what == "finished" and status == -signal.SIGINT), err
        if what == "finished":  # done before the signal came; try sooner, from the same start
            if op == "map":
                root = str(tmp_path / f"ws{attempt}")
            elif op == "unmap":
                Workspace.open(root).map(slow_tree, "/m")
            elif op == "snapshot":
                Workspace.open(root).destroy_snapshot("s")
            continue
        assert what == "interrupted", words
        latency = float(at) - sent
        assert latency < BOUND, f"{op}: KeyboardInterrupt came {latency:.3f} s after Ctrl-C"
        break
    else:
        pytest.fail(f"{op} always finished before Ctrl-C arrived")

    ws = Workspace.open(root)  # finishes whatever the interrupted call left to tidy
    if op == "map":
        assert ws.status()["total_entries"] == 0 and files_under(root) == []
    elif op == "unmap":
        # Ctrl-C came after the removal was saved: it stands, and the next change empties the trash.
        assert ws.status()["total_entries"] == 0
        ws.mkdir("/after")
        ws.rmdir("/after", False)
        assert ws.status()["total_entries"] == 0 and files_under(root) == []
    else:
        assert ws.verify() == []
    if op == "snapshot":
        assert ws.list_snapshots() == [] and os.listdir(os.path.join(root, ".brindlex", "snapshots")) == []
        os.rmdir(os.path.join(root, ".brindlex", "snapshots"))
    assert metadata_leftovers(root) == []
    print(f"{op}: KeyboardInterrupt {latency * 1000:.0f} ms after Ctrl-C")


@pytest.fixture(scope="module")
def copy_tree(tmp_path_factory):
    """Files of 1-8 KiB in a hundred directories: slow to copy, so a map is caught while placing."""
    base = tmp_path_factory.mktemp("copies") / "tree"
    for i in range(20000):
        path = base / f"d{i // 200}" / f"f{i}"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(os.urandom(1024 + (i * 977) % 7168))
    return str(base)


def test_ctrl_c_while_a_map_places_files_comes_soon_and_loses_nothing(tmp_path, copy_tree):
    # Someone's own files sit beside the mount and, made while the map runs, inside a directory
    # the map made; Ctrl-C then comes while the map is placing files.
    root = str(tmp_path / "ws")
    ws = Workspace.init(root, "reflink")
    other = tmp_path / "other"
    for name in ("a.txt", "sub/b.txt"):
        (other / name).parent.mkdir(parents=True, exist_ok=True)
        (other / name).write_bytes(name.encode())
    ws.map(str(other), "/before")
    with open(os.path.join(root, "mine.txt"), "wb") as f:
        f.write(b"the user's")
    before_files = files_under(root)
    before_catalog = ws.export_mapping()
    before_problems = ws.verify()
    code = """
        import sys, time
        from brindlex import Workspace
        ws = Workspace.open(sys.argv[1])
        print("start", flush=True)
        try:
            ws.map(sys.argv[2], "/m")
        except KeyboardInterrupt:
            print("interrupted", time.monotonic(), flush=True)
            sys.exit(0)
        print("finished", time.monotonic(), flush=True)
    """
    theirs = os.path.join(root, "m", "d1", "theirs.txt")
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), root, copy_tree], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=child_env())
    try:
        assert child.stdout.readline().strip() == "start"
        # Aimed by what is on disk: some thousands of files placed, a file of someone's put in.
        deadline = time.monotonic() + 60
        while child.poll() is None and time.monotonic() < deadline:
            if os.path.isdir(os.path.join(root, "m", "d30")) and os.path.isdir(os.path.dirname(theirs)):
                break
            time.sleep(0.005)
        assert child.poll() is None, child.communicate()
        with open(theirs, "wb") as f:
            f.write(b"made inside a directory of the map")
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
    assert child.returncode == 0, err
    what, at = out.split()[-2:]
    if what == "finished":
        pytest.skip("the map was over before Ctrl-C came: this machine copies faster than the test aims")
    assert what == "interrupted", out
    latency = float(at) - sent
    assert latency < BOUND, f"KeyboardInterrupt came {latency:.3f} s after Ctrl-C"

    # The next open finishes the undo: catalog and tree as before, and the user's file where it was put.
    ws = Workspace.open(root)
    assert ws.export_mapping() == before_catalog
    assert files_under(root) == sorted(before_files + ["m", "m/d1", "m/d1/theirs.txt"])
    with open(theirs, "rb") as f:
        assert f.read() == b"made inside a directory of the map"
    with open(os.path.join(root, "mine.txt"), "rb") as f:
        assert f.read() == b"the user's"
    # All verify finds is what the catalog never described: the user's own.
    assert sorted(ws.verify(), key=str) == sorted(before_problems + [{"path": "/m", "problem": "no entry describes it"}], key=str)
    assert metadata_leftovers(root) == []
    print(f"map of copies: KeyboardInterrupt {latency * 1000:.0f} ms after Ctrl-C")


@pytest.mark.parametrize("via", ["module", "script"])
def test_ctrl_c_stops_the_command_line_soon_with_status_130(tmp_path, slow_tree, via):
    # On a terminal, the progress line says when the hashing has begun; Ctrl-C is sent then.
    root = mapped_copy(tmp_path, slow_tree)
    sent = []

    def interrupt_when_hashing(proc, shown):
        if not sent and "hashing " in shown.decode(errors="replace") and proc.poll() is None:
            proc.send_signal(signal.SIGINT)
            sent.append(time.monotonic())

    for _ in range(3):
        sent.clear()
        status, out, shown = on_terminal("refresh", root, "--verify-hashes", via=via,
                                         on_output=interrupt_when_hashing)
        ended = time.monotonic()
        assert sent, f"no progress was shown: {shown!r}"
        if status == 0:
            continue  # the hashing was over before the signal came
        assert status == 130, shown
        assert out == "" and shown.endswith("\r\x1b[Kbrindlex refresh: interrupted\n"), shown
        latency = ended - sent[0]
        assert latency < BOUND, f"the command line exited {latency:.3f} s after Ctrl-C"
        assert Workspace.open(root).verify() == [] and metadata_leftovers(root) == []
        print(f"brindlex refresh ({via}): exit 130 {latency * 1000:.0f} ms after Ctrl-C")
        return
    pytest.fail("the refresh always finished before Ctrl-C arrived")


PROBE = """
import signal, subprocess, sys

def test_probe():
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    code = "import signal; print(signal.getsignal(signal.SIGINT) is signal.default_int_handler)"
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert child.stdout == "True\\n"
"""


def test_a_runner_started_with_sigint_ignored_still_interrupts_its_children(tmp_path):
    """What a CI runner that starts the tests in the background does: with SIGINT ignored, every
    Ctrl-C test would wait in vain; the shared fixtures put it right."""
    (tmp_path / "test_probe.py").write_text(PROBE)
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(child_env())
    env["PYTHONPATH"] = env["PYTHONPATH"] + os.pathsep + here

    def run(*plugins):
        return subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *plugins,
                               "test_probe.py"], cwd=tmp_path, env=env, capture_output=True, timeout=120,
                              preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))

    assert run().returncode == 1  # without them, the probe fails: SIGINT is ignored all the way down
    done = run("-p", "conftest")
    assert done.returncode == 0, done.stdout.decode()
