"""Shared fixtures for the Python tests.

The tests exercise the installed package (`pip install .[test]`, then pytest from this directory, so
the source tree is not on sys.path). For a quick loop during development, point PYTHONPATH at a
directory holding brindlex/*.py plus a freshly built _brindlex.abi3.so instead.
"""

import json
import logging
import os
import stat
import pathlib
import signal
import time

import pytest

import brindlex


# The Ctrl-C tests need SIGINT to interrupt. A runner started in the background from a script has it
# ignored, and so would this process and every child it starts (an ignored signal stays ignored
# across exec). A handler of Python's own is not inherited: children start with the default and
# install their own KeyboardInterrupt.
if signal.getsignal(signal.SIGINT) in (signal.SIG_IGN, None):
    signal.signal(signal.SIGINT, signal.default_int_handler)


def pytest_report_header(config):
    return f"brindlex from {pathlib.Path(brindlex.__file__).parent}"


@pytest.fixture
def root(tmp_path):
    """A workspace root that does not exist yet, inside a scoped temporary directory."""
    return str(tmp_path / "ws")


@pytest.fixture
def workspace(root):
    return brindlex.Workspace.init(root)


def manifest_path(root):
    return os.path.join(root, ".brindlex", "manifest.json")


# What a workspace keeps in .brindlex between calls beside its manifest: the register of the nodes it
# placed and the lock file. Anything else there after a call (a temporary, a journal, a trash) is a
# leftover.
STEADY_METADATA = {"manifest.json", "placed", "lock"}


def metadata_leftovers(root):
    """The names in ``root``'s .brindlex that no finished call should leave, sorted."""
    names = os.listdir(os.path.join(root, ".brindlex"))
    assert "manifest.json" in names
    return sorted(set(names) - STEADY_METADATA)


def read_manifest(root):
    with open(manifest_path(root), "rb") as f:
        return json.loads(f.read())


def write_manifest(root, data):
    """Writes a manifest by hand (a dict is dumped as JSON; bytes are written as they are)."""
    os.makedirs(os.path.join(root, ".brindlex"), exist_ok=True)
    payload = data if isinstance(data, bytes) else json.dumps(data).encode()
    with open(manifest_path(root), "wb") as f:
        f.write(payload)


class RecordingHandler(logging.Handler):
    def __init__(self):
        super().__init__(level=logging.NOTSET)
        self.records = []

    def emit(self, record):
        self.records.append(record)


@pytest.fixture
def brindlex_log():
    """Records everything that reaches the "brindlex" logger tree; restores its level afterwards."""
    logger = logging.getLogger("brindlex")
    handler = RecordingHandler()
    old_level = logger.level
    logger.addHandler(handler)
    try:
        yield handler
    finally:
        logger.removeHandler(handler)
        logger.setLevel(old_level)
        logging.getLogger("brindlex.manifest").setLevel(logging.NOTSET)


def write(path, data=b"x"):
    """Writes a file, creating its directories; returns the path as str."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return str(path)


def rewrite(path, data):
    """New content with a time one second on, so that no clock granularity hides the change."""
    before = os.stat(path).st_mtime_ns
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, ns=(before + 10**9, before + 10**9))


@pytest.fixture
def changed(tmp_path):
    """A reflink workspace with src mapped at /docs, then changed sources: one file rewritten, one
    deleted, two new (one in a new directory, which is added too). Gives the workspace, its root,
    the source directory and the host paths that changed."""
    src = tmp_path / "src"
    write(src / "a.txt", b"alpha")
    write(src / "keep.txt", b"keep")
    write(src / "old.txt", b"old")
    root = str(tmp_path / "ws")
    ws = brindlex.Workspace.init(root, "reflink")
    ws.map(str(src), "/docs")
    rewrite(src / "a.txt", b"alpha, rewritten")
    os.unlink(src / "old.txt")
    write(src / "b.txt", b"beta")
    write(src / "sub" / "c.txt", b"gamma")
    return ws, root, src, [src / "a.txt", src / "old.txt", src / "b.txt", src / "sub"]


def node_tree(path, identity=False):
    """Every node under `path` but the metadata directory (links not followed) -> kind and content
    or link target; with `identity`, permission bits, and the inode of files and links, too."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(path):
        if dirpath == str(path):
            dirnames[:] = [d for d in dirnames if d != ".brindlex"]
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            st = os.lstat(full)
            rel = os.path.relpath(full, path)
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("link", st.st_ino, os.readlink(full)) if identity else ("link", os.readlink(full))
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir", stat.S_IMODE(st.st_mode)) if identity else ("dir",)
            else:
                with open(full, "rb") as f:
                    content = f.read()
                out[rel] = ("file", stat.S_IMODE(st.st_mode), st.st_ino, content) if identity else ("file", content)
    return out


def files_under(root):
    """Every path under a workspace root (relative, sorted), the metadata directory excepted."""
    found = []
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        if rel == ".":
            dirnames[:] = [d for d in dirnames if d != ".brindlex"]
        found += [os.path.normpath(os.path.join(rel, n)) for n in dirnames + filenames]
    return sorted(found)


def interrupt_after_start(child, delay, timeout):
    """Sends Ctrl-C (SIGINT) to `child` `delay` seconds after it prints "start"; its exit status must
    be 0. Returns what it printed after: "finished" when it got done first, or "interrupted"."""
    assert child.stdout.readline().strip() == "start"
    time.sleep(delay)
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=timeout)
    assert child.returncode == 0, err
    return out.strip(), err


# --------------------------------------------------------------------------------------------------
# A running `brindlex watch` (or any long command), read line by line


WATCH_LIMIT = 30.0  # s: long enough for a loaded machine, never reached when things work


def child_env():
    """The environment of a child that imports the same brindlex as the tests."""
    return dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(brindlex.__file__)))


def start_cli(*args):
    """Starts `python -m brindlex ARGS`; returns the process and a queue of its stdout lines."""
    import queue
    import subprocess
    import sys
    import threading

    proc = subprocess.Popen([sys.executable, "-m", "brindlex", *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=child_env())
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line) for line in proc.stdout], daemon=True).start()
    return proc, lines


def next_line(lines, proc):
    """The next line `start_cli`'s process prints, failing the test (and ending it) after the limit."""
    import queue

    try:
        return lines.get(timeout=WATCH_LIMIT)
    except queue.Empty:
        proc.kill()
        pytest.fail(f"no line from brindlex watch; stderr: {proc.communicate()[1]}")
