"""What a workspace promises when things go wrong, tried as an attacker and as careless users would:
links planted inside the root, the user's own files beside ours, two processes at once, Ctrl-C, a
process killed with SIGKILL, a full disk, and permissions that an ordinary user does not have.

Processes here are real: children run Python with the same brindlex, and are signalled or killed
from the test. The permission cases run as the user "nobody" when the tests run as root (a root
process passes every permission check).
"""

import json
import os
import random
import shutil
import signal
import stat
import subprocess
import sys
import textwrap
import time

import pytest

from brindlex import Workspace
from conftest import files_under, interrupt_after_start, metadata_leftovers, read_manifest, write

ROOT_USER = os.geteuid() == 0


def tree(path):
    """Every node under `path` (links not followed) -> (kind, mode, content or link target)."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(path):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            st = os.lstat(full)
            rel = os.path.relpath(full, path)
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("link", os.readlink(full))
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir", stat.S_IMODE(st.st_mode))
            else:
                with open(full, "rb") as f:
                    out[rel] = ("file", stat.S_IMODE(st.st_mode), f.read())
    return out


def make_tree(base, files, size=16):
    """`files` files spread over directories of a hundred, as a real tree would be."""
    for i in range(files):
        write(os.path.join(base, f"d{i // 100}", f"f{i}"), b"%d" % i * (size // 8 + 1))
    return str(base)


def run_child(code, *args, **kwargs):
    """Starts `code` in a new Python process (same interpreter, same brindlex)."""
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)


def placed_files_are_described(root):
    """Every file or link under the root is at the place of a materialised entry of the saved
    catalog, and every directory is an entry's or a parent of one."""
    manifest = read_manifest(root)
    places = {e["virtual_path"].lstrip("/"): e for e in manifest["entries"]}
    parents = set()
    for p in places:
        parts = p.split("/")
        parents.update("/".join(parts[:i]) for i in range(1, len(parts)))
    for rel in files_under(root):
        full = os.path.join(root, rel)
        if os.path.isdir(full) and not os.path.islink(full):
            assert rel in places or rel in parents, f"directory {rel} is known to nothing"
        else:
            entry = places.get(rel)
            assert entry is not None and entry["materialized"], f"{rel} is known to nothing"


# --------------------------------------------------------------------------------------------------
# Links planted inside the root


def planted_workspace(tmp_path, strategy):
    src = tmp_path / "src"
    write(src / "data" / "f", b"f")
    write(src / "other" / "o", b"o")
    write(src / "keep", b"k")
    outside = tmp_path / "outside"
    write(outside / "victim.txt", b"precious")
    os.chmod(outside / "victim.txt", 0o600)
    write(outside / "f", b"theirs")
    root = str(tmp_path / "ws")
    ws = Workspace.init(root, strategy)
    ws.map(str(src / "data"), "/data")
    ws.map(str(src / "keep"), "/keep")
    if os.path.lexists(os.path.join(root, "data")):
        shutil.rmtree(os.path.join(root, "data"))
    os.symlink(outside, os.path.join(root, "data"))
    return ws, root, str(src), str(outside)


PLANTED_OPS = {
    "map": lambda ws, src: ws.map(os.path.join(src, "other"), "/data/new"),
    "map_batch": lambda ws, src: ws.map_batch([(os.path.join(src, "other", "o"), "/data/victim.txt2")]),
    "mkdir": lambda ws, src: ws.mkdir("/data/sub"),
    "cp into": lambda ws, src: ws.cp("/keep", "/data/k2"),
    "cp out": lambda ws, src: ws.cp("/data", "/copied"),
    "mv into": lambda ws, src: ws.mv("/keep", "/data/k2"),
    "mv out": lambda ws, src: ws.mv("/data/f", "/moved"),
    "rename": lambda ws, src: ws.rename("/data/f", "g"),
    "rmdir recursive": lambda ws, src: ws.rmdir("/data", True),
    "rmdir": lambda ws, src: ws.rmdir("/data/f", False),
    "unmap": lambda ws, src: ws.unmap("/data"),
}


@pytest.mark.parametrize("strategy", ["reflink", "symlink", "virtual"])
@pytest.mark.parametrize("op", list(PLANTED_OPS))
def test_a_link_planted_in_the_root_never_leads_outside(tmp_path, strategy, op):
    ws, root, src, outside = planted_workspace(tmp_path, strategy)
    before_outside = tree(outside)
    before_manifest = read_manifest(root)
    try:
        PLANTED_OPS[op](ws, src)
    except OSError as e:
        assert "symbolic link" in str(e), str(e)
        assert read_manifest(root) == before_manifest
    except ValueError:
        assert read_manifest(root) == before_manifest
    assert tree(outside) == before_outside
    assert os.path.islink(os.path.join(root, "data"))


def test_the_save_never_writes_through_a_link_at_its_temporary(tmp_path):
    victim = write(tmp_path / "victim", b"precious")
    os.chmod(victim, 0o400)
    ws = Workspace.init(str(tmp_path / "ws"))
    os.symlink(victim, tmp_path / "ws" / ".brindlex" / "manifest.json.tmp")
    ws.mkdir("/d")
    with open(victim, "rb") as f:
        assert f.read() == b"precious"
    assert [e["virtual_path"] for e in read_manifest(str(tmp_path / "ws"))["entries"]] == ["/d"]


def test_a_source_name_with_backslashes_never_leaves_its_mount(tmp_path):
    src = tmp_path / "src"
    write(src / "..\\..\\..\\x.txt", b"escaper")
    root = str(tmp_path / "ws")
    ws = Workspace.init(root)
    write(os.path.join(root, "x.txt"), b"the user's")
    # Left out and counted, never placed anywhere: only the mount's own directory is made.
    assert ws.map(str(src), "/a/b/c")["errors"] == 1
    with open(os.path.join(root, "x.txt"), "rb") as f:
        assert f.read() == b"the user's"
    assert ws.rglob("**") == ["/a/b/c"]
    assert files_under(root) == ["a", "a/b", "a/b/c", "x.txt"]
    assert ws.refresh() == {"added": 0, "refreshed": 0, "removed": 0, "errors": 1}
    assert files_under(root) == ["a", "a/b", "a/b/c", "x.txt"]


def test_a_nul_byte_in_a_virtual_path_is_refused(tmp_path):
    write(tmp_path / "f", b"x")
    ws = Workspace.init(str(tmp_path / "ws"))
    with pytest.raises(ValueError, match="NUL"):
        ws.map_batch([(str(tmp_path / "f"), "/a\0b")])
    with pytest.raises(ValueError, match="NUL"):
        ws.mkdir("/x\0y")
    assert ws.status()["total_entries"] == 0


# --------------------------------------------------------------------------------------------------
# The user's own files


@pytest.mark.parametrize("strategy", ["reflink", "symlink"])
def test_a_users_file_at_a_target_is_never_replaced_and_removal_keeps_it(tmp_path, strategy):
    src = tmp_path / "src"
    write(src / "a.txt", b"source a")
    write(src / "b.txt", b"source b")
    root = str(tmp_path / "ws")
    ws = Workspace.init(root, strategy)
    mine = write(os.path.join(root, "m", "a.txt"), b"mine")
    os.chmod(mine, 0o600)
    assert ws.map(str(src), "/m")["errors"] == 1
    assert ws.map_batch([(str(src / "b.txt"), "/m2/a.txt")])["entries_added"] == 1
    assert ws.stat("/m/a.txt")["materialized"] is False
    ws.unmap("/m")
    with open(mine, "rb") as f:
        assert f.read() == b"mine"
    assert stat.S_IMODE(os.stat(mine).st_mode) == 0o600
    assert not os.path.lexists(os.path.join(root, "m", "b.txt"))


def test_rmdir_of_a_directory_made_over_the_users_keeps_their_tree(tmp_path):
    root = str(tmp_path / "ws")
    ws = Workspace.init(root)
    write(os.path.join(root, "notes", "deep", "todo.txt"), b"mine")
    ws.mkdir("/notes")
    ws.rmdir("/notes", recursive=False)
    assert files_under(root) == ["notes", "notes/deep", "notes/deep/todo.txt"]


def test_a_relative_and_an_absolute_path_to_one_place_are_one_target(tmp_path):
    src = tmp_path / "src"
    write(src / "f", b"f")
    root = str(tmp_path / "ws")
    ws = Workspace.init(root)
    ws.map(str(src), "/m")
    with pytest.raises(ValueError, match="^m$"):
        ws.mkdir("m")
    assert ws.exists("/m/f") and os.path.exists(os.path.join(root, "m", "f"))


# --------------------------------------------------------------------------------------------------
# Two processes at once


WRITER = """
    import sys
    from brindlex import Workspace
    root, src, tag, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    for i in range(count):
        Workspace.open(root).map_batch([(src, f"/{tag}/{i}")])
        print(i, flush=True)
"""


@pytest.mark.parametrize("writers", [2, 4])
def test_concurrent_writers_lose_no_acknowledged_update(tmp_path, writers):
    src = write(tmp_path / "src", b"one file")
    root = str(tmp_path / "ws")
    Workspace.init(root)
    count = 200
    children = [run_child(WRITER, root, src, f"w{w}", count) for w in range(writers)]
    acknowledged = []
    for w, child in enumerate(children):
        out, err = child.communicate(timeout=600)
        assert child.returncode == 0, err
        acknowledged += [f"/w{w}/{line}" for line in out.split()]
    assert len(acknowledged) == writers * count
    ws = Workspace.open(root)
    assert ws.status()["total_entries"] == writers * count
    for path in acknowledged:
        assert ws.exists(path), path
    placed_files_are_described(root)


def test_concurrent_command_line_writers_lose_nothing(tmp_path):
    root = str(tmp_path / "ws")
    Workspace.init(root, "virtual")
    loop = "import subprocess, sys\nfor i in range(50):\n" \
           "    subprocess.run([sys.executable, '-m', 'brindlex', 'mkdir', sys.argv[1], f'/{sys.argv[2]}{i}'], check=True)\n"
    children = [subprocess.Popen([sys.executable, "-c", loop, root, tag]) for tag in ("a", "b")]
    for child in children:
        assert child.wait(timeout=600) == 0
    assert Workspace.open(root).status()["total_entries"] == 100


# --------------------------------------------------------------------------------------------------
# Ctrl-C


MAPPER = """
    import sys, os
    from brindlex import Workspace
    ws = Workspace.init(sys.argv[1], "reflink")
    print("start", flush=True)
    try:
        ws.map(sys.argv[2], "/m")
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        sys.exit(0)
    print("finished", flush=True)
"""


def test_ctrl_c_stops_a_long_map_and_undoes_it(tmp_path):
    src = make_tree(tmp_path / "src", 30000)
    for attempt, delay in enumerate((0.15, 0.05, 0.01)):
        root = str(tmp_path / f"ws{attempt}")
        out, _ = interrupt_after_start(run_child(MAPPER, root, src), delay, timeout=120)
        if out == "finished":
            continue  # this machine mapped it all before the signal came; try sooner
        assert out == "interrupted"
        ws = Workspace.open(root)
        assert ws.status()["total_entries"] == 0
        assert files_under(root) == []
        assert metadata_leftovers(root) == []
        return
    pytest.fail("the map always finished before Ctrl-C arrived")


def test_keyboard_interrupt_raised_while_logging_is_not_swallowed(tmp_path, brindlex_log):
    import logging

    src = make_tree(tmp_path / "src", 300)
    root = str(tmp_path / "ws")
    ws = Workspace.init(root)

    class StopAfter(logging.Handler):
        seen = 0

        def emit(self, record):
            StopAfter.seen += 1
            if StopAfter.seen == 50:
                raise KeyboardInterrupt

    handler = StopAfter()
    logger = logging.getLogger("brindlex.materializer")
    logger.setLevel(logging.INFO)
    logger.addHandler(handler)
    unraisable = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = unraisable.append
    try:
        with pytest.raises(KeyboardInterrupt):
            ws.map(src, "/m")
    finally:
        sys.unraisablehook = old_hook
        logger.removeHandler(handler)
        logger.setLevel(logging.NOTSET)
    assert unraisable == []
    assert ws.status()["total_entries"] == 0
    assert files_under(root) == []


LOCK_HOLDER = """
    import fcntl, os, sys, time
    fd = os.open(os.path.join(sys.argv[1], ".brindlex", "lock"), os.O_RDWR | os.O_NOFOLLOW)
    fcntl.flock(fd, fcntl.LOCK_EX)
    print("locked", flush=True)
    time.sleep(60)
"""

LOCK_WAITER = """
    import sys, time
    from brindlex import Workspace
    ws = Workspace.open(sys.argv[1])
    print("waiting", flush=True)
    start = time.monotonic()
    try:
        ws.mkdir("/x")
        print("done", flush=True)
    except KeyboardInterrupt:
        print(f"interrupted {time.monotonic() - start:.3f}", flush=True)
"""


def test_ctrl_c_ends_a_wait_for_another_processs_lock(tmp_path):
    root = str(tmp_path / "ws")
    Workspace.init(root)
    holder = run_child(LOCK_HOLDER, root)
    try:
        assert holder.stdout.readline().strip() == "locked"
        waiter = run_child(LOCK_WAITER, root)
        assert waiter.stdout.readline().strip() == "waiting"
        time.sleep(0.5)
        waiter.send_signal(signal.SIGINT)
        out, err = waiter.communicate(timeout=30)
        assert out.startswith("interrupted"), (out, err)
        assert float(out.split()[1]) < 5.0  # the 10 s wait was cut short
    finally:
        holder.kill()
        holder.wait()
    assert Workspace.open(root).status()["total_entries"] == 0


OTHER_USERS_LOCKER = """
    import fcntl, os, sys, time
    meta = os.path.join(sys.argv[1], ".brindlex")
    took = []
    fd = os.open(meta, os.O_RDONLY | os.O_DIRECTORY)  # readable by all, as a workspace is by default
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    took.append("metadata directory")
    for flags in (os.O_RDONLY, os.O_RDWR, os.O_WRONLY):
        try:
            lock = os.open(os.path.join(meta, "lock"), flags | os.O_NONBLOCK)
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            took.append(f"lock file ({flags})")
        except OSError:
            pass
    print(",".join(took), flush=True)
    time.sleep(60)
"""


def test_another_local_user_cannot_hold_the_owners_lock(tmp_path):
    """Anyone may read .brindlex; holding everything it contains must not keep its owner waiting."""
    if not ROOT_USER or shutil.which("setpriv") is None:
        pytest.skip("acting as another user needs root and setpriv")
    root = str(tmp_path / "ws")
    ws = Workspace.init(root)
    for p in [tmp_path] + list(tmp_path.parents):
        os.chmod(p, os.stat(p).st_mode | 0o005)
    os.chmod(os.path.join(root, ".brindlex"), 0o755)
    assert stat.S_IMODE(os.stat(os.path.join(root, ".brindlex", "lock")).st_mode) == 0o600
    exe = python_for_nobody()
    other = subprocess.Popen(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", exe, "-c",
                              textwrap.dedent(OTHER_USERS_LOCKER), root],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert other.stdout.readline().strip() == "metadata directory", other.stderr.read()
        started = time.monotonic()
        ws.mkdir("/mine")
        assert time.monotonic() - started < 2.0  # not the 10 s wait
        assert Workspace.open(root).exists("/mine")
    finally:
        other.kill()
        other.wait()


# --------------------------------------------------------------------------------------------------
# kill -9


KILLED_MAPPER = """
    import logging, sys
    from brindlex import Workspace

    class Progress(logging.Handler):
        count = 0
        def emit(self, record):
            Progress.count += 1
            if Progress.count == 100:
                print("placing", flush=True)

    logger = logging.getLogger("brindlex.materializer")
    logger.setLevel(logging.INFO)
    logger.addHandler(Progress())
    ws = Workspace.open(sys.argv[1])
    print("start", flush=True)
    ws.map(sys.argv[2], "/m")
    print("finished", flush=True)
"""


def kill_and_check(root, src, wait_for, delay):
    child = run_child(KILLED_MAPPER, root, src)
    line = ""
    while line.strip() != wait_for:
        line = child.stdout.readline()
        assert line, child.stderr.read()
    time.sleep(delay)
    child.kill()
    child.wait()
    ws = Workspace.open(root)  # deals with what the killed process left
    assert not os.path.exists(os.path.join(root, ".brindlex", "journal"))
    placed_files_are_described(root)
    # What the catalog knows, unmap removes: nothing of the map is left behind.
    if ws.exists("/m"):
        ws.unmap("/m")
    assert files_under(root) == []
    return ws


@pytest.mark.parametrize("strategy", ["reflink", "symlink"])
def test_kill_9_mid_placement_leaves_nothing_unknown(tmp_path, strategy):
    src = make_tree(tmp_path / "src", 3000)
    root = str(tmp_path / "ws")
    Workspace.init(root, strategy)
    kill_and_check(root, src, "placing", 0)


def test_kill_9_at_random_moments_leaves_nothing_unknown(tmp_path):
    src = make_tree(tmp_path / "src", 20000)
    rng = random.Random(7)
    for trial in range(6):
        root = str(tmp_path / f"ws{trial}")
        Workspace.init(root, "reflink")
        kill_and_check(root, src, "start", rng.uniform(0.0, 0.6))


@pytest.mark.parametrize("strategy", ["reflink", "symlink"])
def test_recovery_after_kill_9_keeps_aside_nothing_of_the_workspaces_own(tmp_path, strategy):
    """With nobody else at work, what a killed map placed is the workspace's, and recovery knows it:
    the kept folder, which receives only what may be someone else's, stays empty."""
    src = make_tree(tmp_path / "src", 6000)
    rng = random.Random(11 if strategy == "reflink" else 13)
    for trial in range(5):
        root = str(tmp_path / f"ws{trial}")
        Workspace.init(root, strategy)
        kill_and_check(root, src, "start", rng.uniform(0.05, 0.5))
        kept = os.path.join(root, ".brindlex", "kept")
        assert not os.path.exists(kept) or os.listdir(kept) == [], f"trial {trial}: {os.listdir(kept)[:5]}"

def nodes(root):
    """Every node under `root`, its metadata included, -> its inode, modification time, mode and size;
    the lock left out (taking it records its holder there, and it is nothing else)."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            st = os.lstat(full)
            out[os.path.relpath(full, root)] = (st.st_ino, st.st_mtime_ns, st.st_mode, st.st_size)
    del out[os.path.join(".brindlex", "lock")]
    return out


def test_a_dry_run_after_kill_9_changes_nothing_and_the_next_change_finishes_the_killed_one(tmp_path,
                                                                                            brindlex_log):
    src = make_tree(tmp_path / "src", 3000)
    other = tmp_path / "other"
    write(other / "a.txt", b"a")
    root = str(tmp_path / "ws")
    ws = Workspace.init(root, "reflink")
    ws.map(str(other), "/o")  # this object was opened before the kill
    child = run_child(KILLED_MAPPER, root, src)
    while child.stdout.readline().strip() != "placing":
        assert child.poll() is None, child.stderr.read()
    child.kill()
    child.wait()
    assert os.path.exists(os.path.join(root, ".brindlex", "journal"))
    assert os.path.isdir(os.path.join(root, "m"))  # placed by the killed map, named by no manifest
    write(other / "new.txt", b"new")  # something for a refresh to do
    crashed = nodes(root)

    expected = [{"action": "add", "path": "/o/new.txt", "source": str(other / "new.txt")}]
    assert ws.plan_refresh() == expected
    assert ws.last_outcome()["interrupted_change"] is True
    assert nodes(root) == crashed
    waits = "an interrupted change waits to be finished; the next change to this workspace finishes it"
    assert [(r.name, r.levelname, r.event, r.fields) for r in brindlex_log.records if r.levelname == "WARNING"] == [
        ("brindlex.workspace", "WARNING", waits, {"root": root})]
    as_saved = Workspace.open(root, as_saved=True)
    assert as_saved.plan_refresh() == expected and as_saved.last_outcome()["interrupted_change"] is True
    assert nodes(root) == crashed
    done = subprocess.run([sys.executable, "-m", "brindlex", "refresh", "--dry-run", root],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["add", "/o/new.txt", "<-", str(other / "new.txt")]
    assert waits in done.stderr
    assert nodes(root) == crashed

    # The next change finishes the killed map (undone: it never saved), then makes its own.
    assert ws.refresh() == {"added": 1, "refreshed": 0, "removed": 0, "errors": 0}
    assert files_under(root) == ["o", "o/a.txt", "o/new.txt"]
    assert not os.path.exists(os.path.join(root, ".brindlex", "journal"))
    placed_files_are_described(root)
    assert ws.plan_refresh() == [] and ws.last_outcome()["interrupted_change"] is False
    done = subprocess.run([sys.executable, "-m", "brindlex", "refresh", "--dry-run", root],
                          capture_output=True, text=True)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")


# --------------------------------------------------------------------------------------------------
# A full disk


@pytest.fixture
def small_disk(tmp_path):
    """A 512 KiB file system of its own (root only: mounting needs the privilege)."""
    if not ROOT_USER:
        pytest.skip("full-disk test skipped: mounting its small file system needs root")
    mnt = tmp_path / "small"
    mnt.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k", "tmpfs", str(mnt)], check=True)
    try:
        yield str(mnt)
    finally:
        subprocess.run(["umount", "-l", str(mnt)], check=False)


def test_a_full_disk_leaves_no_truncated_file_at_an_entrys_place(tmp_path, small_disk):
    src = make_tree(tmp_path / "src", 200, size=8192)  # about 1.6 MB: more than fits
    root = os.path.join(small_disk, "ws")
    ws = Workspace.init(root)
    try:
        summary = ws.map(src, "/m")
        assert summary["errors"] > 0
    except OSError as e:  # the manifest itself could not be saved: everything was undone
        assert "No space left" in str(e)
        assert files_under(root) == []
        return
    for rel in files_under(root):
        full = os.path.join(root, rel)
        if os.path.isfile(full):
            with open(full, "rb") as placed, open(os.path.join(src, os.path.relpath(full, os.path.join(root, "m"))), "rb") as source:
                assert placed.read() == source.read(), rel
    placed_files_are_described(root)


@pytest.mark.parametrize("removal", ["unmap", "rmdir"])
def test_a_removal_whose_save_finds_the_disk_full_undoes_everything(tmp_path, small_disk, removal):
    # The new manifest is written while the files go to the trash; a full disk fails that write.
    src = make_tree(tmp_path / "src", 20)
    root = os.path.join(small_disk, "ws")
    ws = Workspace.init(root, "symlink")
    ws.map(src, "/m")
    ws.map(make_tree(tmp_path / "kept", 60), "/kept")  # a manifest too large for what is left
    remove = (lambda: ws.unmap("/m")) if removal == "unmap" else (lambda: ws.rmdir("/m", True))
    before = files_under(root)
    manifest = os.path.join(root, ".brindlex", "manifest.json")
    with open(manifest, "rb") as f:
        saved = f.read()
    filler = os.path.join(small_disk, "filler")
    free = os.statvfs(small_disk).f_bavail * os.statvfs(small_disk).f_frsize
    with open(filler, "wb") as f:
        f.write(b"\0" * (free - 8192))  # room for the journal, not for the manifest

    with pytest.raises(OSError, match="No space left"):
        remove()
    assert files_under(root) == before
    with open(manifest, "rb") as f:
        assert f.read() == saved
    assert metadata_leftovers(root) == []  # no temporary, journal or trash
    assert ws.exists("/m/d0/f0")

    os.unlink(filler)
    remove()
    assert files_under(root) == [p for p in before if p.startswith("kept")]
    assert not ws.exists("/m")


# --------------------------------------------------------------------------------------------------
# Permissions, as an ordinary user


def python_for_nobody():
    """An interpreter the user "nobody" may run, and a PYTHONPATH giving it this brindlex."""
    import brindlex

    candidates = [sys.executable, os.path.realpath(sys.executable), "/usr/bin/python3", "/usr/local/bin/python3"]
    for exe in candidates:
        probe = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", exe, "-c",
                                "import sys; print(sys.version_info >= (3, 10))"],
                               capture_output=True, text=True)
        if probe.returncode == 0 and probe.stdout.strip() == "True":
            return exe
    pytest.fail("no Python interpreter that the user nobody can run")


@pytest.fixture
def as_user(tmp_path):
    """Runs a script with brindlex as an unprivileged user (nobody when the tests run as root) in a
    directory of its own; returns what the script printed as JSON."""
    import brindlex

    home = tmp_path / "unprivileged"
    home.mkdir()
    package = home / "pkg" / "brindlex"
    shutil.copytree(os.path.dirname(brindlex.__file__), package,
                    ignore=shutil.ignore_patterns("__pycache__"))
    if ROOT_USER:
        for dirpath, dirnames, filenames in os.walk(home):
            os.chmod(dirpath, 0o777)
        os.chmod(tmp_path, 0o755)
        for p in [tmp_path] + list(tmp_path.parents):
            os.chmod(p, os.stat(p).st_mode | 0o001)
        exe = python_for_nobody()
        prefix = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
    else:
        exe, prefix = sys.executable, []

    def run(script):
        env = dict(os.environ, PYTHONPATH=str(home / "pkg"))
        done = subprocess.run(prefix + [exe, "-c", textwrap.dedent(script), str(home / "work")],
                              capture_output=True, text=True, env=env, cwd=str(home))
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout)

    return run


PERMISSION_SCENARIOS = """
    import json, os, sys
    from brindlex import Workspace
    work = sys.argv[1]
    os.makedirs(work + "/src/sub")
    for name in ("a", "sub/b", "sub/c"):
        with open(f"{work}/src/{name}", "w") as f:
            f.write(name)
    results = {}

    def attempt(name, root, action, check):
        try:
            action()
            results[name] = {"raised": None}
        except Exception as e:
            results[name] = {"raised": type(e).__name__, "text": str(e)}
        results[name].update(check())

    def files(root):
        found = []
        for d, dirs, fs in os.walk(root):
            if d == root:
                dirs[:] = [x for x in dirs if x != ".brindlex"]
            found += [os.path.relpath(os.path.join(d, n), root) for n in dirs + fs]
        return sorted(found)

    def manifest_paths(root):
        with open(root + "/.brindlex/manifest.json") as f:
            return [e["virtual_path"] for e in json.load(f)["entries"]]

    # unmap with a parent the user may not write: nothing is reported as removed
    root = work + "/ws1"
    ws = Workspace.init(root)
    ws.map(work + "/src", "/m")
    os.chmod(root + "/m/sub", 0o555)
    attempt("unmap", root, lambda: ws.unmap("/m"),
            lambda: {"entries": ws.status()["total_entries"], "files": files(root), "saved": manifest_paths(root)})
    os.chmod(root + "/m/sub", 0o755)

    # rmdir with a metadata directory the user may not write: nothing removed, nothing claimed
    root = work + "/ws2"
    ws = Workspace.init(root)
    ws.map(work + "/src", "/m")
    os.chmod(root + "/.brindlex", 0o555)
    attempt("rmdir", root, lambda: ws.rmdir("/m", True),
            lambda: {"entries": ws.status()["total_entries"], "files": files(root), "saved": manifest_paths(root)})
    os.chmod(root + "/.brindlex", 0o755)

    # mkdir under a directory the user may not write: nothing is left in memory for a later save
    root = work + "/ws3"
    ws = Workspace.init(root)
    os.makedirs(root + "/locked")
    os.chmod(root + "/locked", 0o555)
    attempt("mkdir", root, lambda: ws.mkdir("/locked/d"), lambda: {"entries": ws.status()["total_entries"]})
    ws.mkdir("/free")
    results["mkdir"]["saved_after"] = manifest_paths(root)

    # map whose save cannot happen: every placed file is taken back
    root = work + "/ws4"
    ws = Workspace.init(root)
    os.chmod(root + "/.brindlex", 0o555)
    attempt("map", root, lambda: ws.map(work + "/src", "/m"),
            lambda: {"entries": ws.status()["total_entries"], "files": files(root)})
    os.chmod(root + "/.brindlex", 0o755)
    print(json.dumps(results))
"""


def test_permission_failures_are_never_reported_as_success(as_user):
    results = as_user(PERMISSION_SCENARIOS)
    unmap = results["unmap"]
    assert unmap["raised"] == "OSError" and unmap["text"].startswith("failed to dematerialize /m/sub/")
    assert unmap["entries"] == 5 and len(unmap["saved"]) == 5
    assert unmap["files"] == ["m", "m/a", "m/sub", "m/sub/b", "m/sub/c"]

    rmdir = results["rmdir"]
    assert rmdir["raised"] == "OSError" and "Permission denied" in rmdir["text"]
    assert rmdir["entries"] == 5 and len(rmdir["saved"]) == 5
    assert rmdir["files"] == ["m", "m/a", "m/sub", "m/sub/b", "m/sub/c"]

    mkdir = results["mkdir"]
    assert mkdir["raised"] == "OSError" and mkdir["entries"] == 0
    assert mkdir["saved_after"] == ["/free"]

    mapped = results["map"]
    assert mapped["raised"] == "OSError" and "Permission denied" in mapped["text"]
    assert mapped["entries"] == 0 and mapped["files"] == []


@pytest.mark.parametrize("strategy", ["reflink", "symlink"])
def test_verify_names_each_way_the_workspace_differs(tmp_path, strategy):
    src = tmp_path / "src"
    (src / "d").mkdir(parents=True)
    for name in ("same", "gone", "replaced", "changed"):
        (src / "d" / name).write_bytes(name.encode())
    root = str(tmp_path / "ws")
    ws = Workspace.init(root, strategy=strategy)
    ws.map(str(src), "/m")
    assert ws.verify() == []

    placed = os.path.join(root, "m", "d")
    os.remove(os.path.join(placed, "gone"))
    os.remove(os.path.join(placed, "replaced"))
    with open(os.path.join(placed, "replaced"), "w") as f:
        f.write("USER WORK")
    with open(os.path.join(root, "stray.txt"), "w") as f:
        f.write("mine")
    (src / "d" / "changed").write_bytes(b"changed at the source, longer")
    problems = {p["path"]: p["problem"] for p in Workspace.open(root).verify()}
    assert problems["/m/d/gone"] == "missing: nothing is at its place"
    assert problems["/stray.txt"] == "no entry describes it"
    if strategy == "reflink":
        assert problems["/m/d/replaced"] == "not the node the workspace placed"
        assert problems["/m/d/changed"].startswith("its bytes differ from its source")
        assert set(problems) == {"/m/d/gone", "/m/d/replaced", "/m/d/changed", "/stray.txt"}
    else:
        assert problems["/m/d/replaced"] == "a file is where its link belongs"
        assert set(problems) == {"/m/d/gone", "/m/d/replaced", "/stray.txt"}  # a link follows its source
    assert os.path.exists(os.path.join(root, "stray.txt"))  # nothing changed


def _damaged_workspace(tmp_path, strategy):
    """A workspace mapped from a small tree, then damaged the ways a careless user or another tool
    would: a placed file removed, the user's own file (and, under links, a link of theirs) at an
    entry's place, a placed directory removed whole, a stray file of theirs beside ours."""
    src = tmp_path / "src"
    (src / "d" / "sub").mkdir(parents=True)
    for name in ("same", "gone", "replaced", "relinked"):
        (src / "d" / name).write_bytes(name.encode())
    (src / "d" / "sub" / "deep").write_bytes(b"deep")
    root = str(tmp_path / "ws")
    Workspace.init(root, strategy=strategy).map(str(src), "/m")
    placed = os.path.join(root, "m", "d")
    os.remove(os.path.join(placed, "gone"))
    os.remove(os.path.join(placed, "replaced"))
    write(os.path.join(placed, "replaced"), b"USER WORK")
    os.remove(os.path.join(placed, "relinked"))
    os.symlink("/etc/hostname", os.path.join(placed, "relinked"))
    shutil.rmtree(os.path.join(placed, "sub"))
    write(os.path.join(root, "stray.txt"), b"mine")
    return src, root


@pytest.mark.parametrize("strategy", ["reflink", "symlink"])
def test_repair_places_again_and_keeps_what_the_workspace_did_not_place(tmp_path, strategy):
    src, root = _damaged_workspace(tmp_path, strategy)
    done = {d["path"]: d["action"] for d in Workspace.open(root).repair()}

    assert done["/m/d/gone"] == "placed again"
    assert done["/m/d/sub"] == "placed again" and done["/m/d/sub/deep"] == "placed again"
    assert done["/m/d/replaced"].startswith("moved what held its place to ")
    assert done["/m/d/relinked"].startswith("moved what held its place to ")
    assert done["/stray.txt"] == "left as it is: no entry describes it"
    assert "/m/d/same" not in done

    kept = os.path.join(root, ".brindlex", "kept")
    assert open(os.path.join(kept, "replaced")).read() == "USER WORK"  # the user's work is kept, whole
    assert os.readlink(os.path.join(kept, "relinked")) == "/etc/hostname"
    assert open(os.path.join(root, "stray.txt")).read() == "mine"
    ws = Workspace.open(root)
    assert ws.verify() == [{"path": "/stray.txt", "problem": "no entry describes it"}]
    for name in ("same", "gone", "replaced", "relinked", "sub/deep"):
        assert ws.read_bytes(f"/m/d/{name}") == (src / "d" / name).read_bytes()
        assert open(os.path.join(root, "m", "d", name), "rb").read() == (src / "d" / name).read_bytes()
    assert metadata_leftovers(root) == ["kept"]
    # Nothing left to do: a second repair changes nothing and says so.
    assert Workspace.open(root).repair() == [{"path": "/stray.txt", "action": "left as it is: no entry describes it"}]


def test_repair_leaves_an_entry_whose_source_is_gone_and_rolls_back_nothing_else(tmp_path):
    src, root = _damaged_workspace(tmp_path, "reflink")
    os.remove(src / "d" / "gone")
    done = {d["path"]: d["action"] for d in Workspace.open(root).repair()}
    assert done["/m/d/gone"].startswith("left as it is: its source cannot be read")
    assert done["/m/d/replaced"].startswith("moved what held its place to ")
    assert not os.path.lexists(os.path.join(root, "m", "d", "gone"))
    assert open(os.path.join(root, "m", "d", "replaced"), "rb").read() == b"replaced"


def test_repair_replaces_a_stale_copy_of_its_own(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "a").write_bytes(b"old")
    root = str(tmp_path / "ws")
    ws = Workspace.init(root, strategy="reflink")
    ws.map(str(src), "/m")
    (src / "a").write_bytes(b"new, longer")
    assert [d["path"] for d in ws.verify()] == ["/m/a"]
    assert ws.repair() == [{"path": "/m/a", "action": "placed again"}]
    assert open(os.path.join(root, "m", "a"), "rb").read() == b"new, longer"
    assert ws.stat("/m/a")["size_bytes"] == len(b"new, longer")
    assert metadata_leftovers(root) == []  # its own copy went, not to kept/


UNREADABLE_SUBDIRECTORY = """
    import json, os, sys
    from brindlex import Workspace
    work = sys.argv[1]
    os.makedirs(work + "/src/locked/deeper")
    for name in ("a", "locked/b", "locked/deeper/c"):
        with open(f"{work}/src/{name}", "w") as f:
            f.write(name)
    ws = Workspace.init(work + "/ws", strategy="symlink")
    ws.map(work + "/src", "/m")
    os.chmod(work + "/src/locked", 0)  # now unreadable to its owner too
    with open(work + "/src/new", "w") as f:
        f.write("new")
    summary = ws.refresh()
    os.chmod(work + "/src/locked", 0o755)
    print(json.dumps({"summary": summary, "exists": [ws.exists(p) for p in
                      ("/m/locked", "/m/locked/b", "/m/locked/deeper/c", "/m/new")],
                      "after": ws.refresh()}))
"""


def test_a_source_directory_that_cannot_be_read_is_not_a_deletion(as_user):
    result = as_user(UNREADABLE_SUBDIRECTORY)
    assert result["summary"] == {"added": 1, "refreshed": 0, "removed": 0, "errors": 1}
    assert result["exists"] == [True, True, True, True]
    assert result["after"] == {"added": 0, "refreshed": 0, "removed": 0, "errors": 0}


def test_map_names_a_directory_it_cannot_read_and_counts_it(as_user):
    results = as_user("""
        import json, logging, os, sys
        from brindlex import Workspace
        work = sys.argv[1]
        os.makedirs(work + "/src/closed")
        os.makedirs(work + "/src/open")
        for name in ("open/a", "closed/b"):
            with open(f"{work}/src/{name}", "w") as f:
                f.write(name)
        os.chmod(work + "/src/closed", 0)
        warnings = []

        class Catch(logging.Handler):
            def emit(self, record):
                warnings.append([record.event, record.fields.get("path")])

        logging.getLogger("brindlex").addHandler(Catch(logging.WARNING))
        ws = Workspace.init(work + "/ws", strategy="symlink")
        summary = ws.map(work + "/src", "/m")
        os.chmod(work + "/src/closed", 0o755)
        print(json.dumps({"summary": summary, "warnings": warnings, "src": work + "/src"}))
    """)
    assert results["summary"]["errors"] == 1
    assert ["source directory unreadable", results["src"] + "/closed"] in results["warnings"]


# --------------------------------------------------------------------------------------------------
# Known for sure: what ordinary tools do to a workspace never hands the user's node to a removal


def _user_replaces(root, strategy, name):
    """The user puts their own node where the workspace placed `m/d/name`."""
    place = os.path.join(root, "m", "d", name)
    os.remove(place)
    if strategy == "symlink":
        os.symlink("/etc/hostname", place)
    else:
        with open(place, "w") as f:
            f.write("USER WORK")


def _kept_user_node(place, strategy):
    if strategy == "symlink":
        return os.path.islink(place) and os.readlink(place) == "/etc/hostname"
    return os.path.isfile(place) and open(place).read() == "USER WORK"


def _times_put_back(root, strategy):
    """A node replaced, then its directory's time put back as touch -d or os.utime would."""
    d = os.path.join(root, "m", "d")
    before = os.stat(d)
    _user_replaces(root, strategy, "a.txt")
    os.utime(d, ns=(before.st_atime_ns, before.st_mtime_ns))


def _backup_restored_with_rsync(root, strategy):
    """cp -a of the tree, a node replaced and another removed, then rsync -a --ignore-existing back."""
    backup = root + "-backup"
    subprocess.run(["cp", "-a", os.path.join(root, "m"), backup], check=True)
    _user_replaces(root, strategy, "a.txt")
    os.remove(os.path.join(root, "m", "d", "b.txt"))
    subprocess.run(["rsync", "-a", "--ignore-existing", backup + "/", os.path.join(root, "m") + "/"], check=True)


def _register_removed(root, strategy):
    _user_replaces(root, strategy, "a.txt")
    os.remove(os.path.join(root, ".brindlex", "placed"))


def _manifest_rewritten_by_sed(root, strategy):
    _user_replaces(root, strategy, "a.txt")
    subprocess.run(["sed", "-i", "s/x/x/", os.path.join(root, ".brindlex", "manifest.json")], check=True)


def _edited_in_place(root, strategy):
    """The user makes the placed copy writable and edits it, on the same inode."""
    place = os.path.join(root, "m", "d", "a.txt")
    os.chmod(place, 0o644)
    with open(place, "w") as f:
        f.write("USER WORK")


TOOLS = {
    "times put back": (_times_put_back, ["symlink", "reflink"]),
    "cp -a and rsync -a": (_backup_restored_with_rsync, ["symlink", "reflink"]),
    "register removed": (_register_removed, ["symlink", "reflink"]),
    "manifest rewritten by sed -i": (_manifest_rewritten_by_sed, ["symlink", "reflink"]),
    "copy edited in place": (_edited_in_place, ["reflink"]),
}


@pytest.mark.parametrize("case,strategy", [(c, s) for c, (_, ss) in TOOLS.items() for s in ss])
@pytest.mark.parametrize("op", ["unmap", "rmdir", "refresh of a removed source", "refresh of a changed source"])
def test_ordinary_tools_never_hand_the_users_node_to_a_removal(tmp_path, case, strategy, op):
    if shutil.which("rsync") is None and "rsync" in case:
        pytest.skip("rsync is not installed")
    src = tmp_path / "src"
    (src / "d").mkdir(parents=True)
    for name in ("a.txt", "b.txt", "c.txt"):
        write(src / "d" / name, name.encode())
    root = str(tmp_path / "ws")
    ws = Workspace.init(root, strategy=strategy)
    ws.map(str(src), "/m")
    TOOLS[case][0](root, strategy)
    ws = Workspace.open(root)
    place = os.path.join(root, "m", "d", "a.txt")

    if op == "unmap":
        ws.unmap("/m")
    elif op == "rmdir":
        ws.rmdir("/m", True)
    elif op == "refresh of a removed source":
        os.remove(src / "d" / "a.txt")
        ws.refresh()
    else:
        write(src / "d" / "a.txt", b"the source changed, and is longer")
        summary = ws.refresh()
        kept_aside = os.path.join(root, ".brindlex", "kept", "a.txt")
        if strategy == "reflink" and _kept_user_node(kept_aside, strategy):
            # A file that may hold the user's work is kept aside, and the new copy takes its place.
            assert summary["errors"] == 0
            assert open(place).read() == "the source changed, and is longer"
            assert ws.last_outcome()["kept"] == [{"path": "/m/d/a.txt", "kept_as": kept_aside}]
            return
        assert summary["errors"] >= 1 or _kept_user_node(place, strategy)
    assert _kept_user_node(place, strategy), f"{case}: the user's node at /m/d/a.txt was lost"


@pytest.mark.parametrize("strategy", ["symlink", "reflink"])
def test_a_workspace_copied_with_cp_a_still_knows_its_own_nodes_and_only_those(tmp_path, strategy):
    src = tmp_path / "src"
    (src / "d").mkdir(parents=True)
    for name in ("a.txt", "b.txt"):
        write(src / "d" / name, name.encode())
    root = str(tmp_path / "ws")
    Workspace.init(root, strategy=strategy).map(str(src), "/m")
    copy = str(tmp_path / "copy")
    subprocess.run(["cp", "-a", root, copy], check=True)
    _user_replaces(copy, strategy, "a.txt")

    Workspace.open(copy).unmap("/m")
    assert _kept_user_node(os.path.join(copy, "m", "d", "a.txt"), strategy)
    assert not os.path.lexists(os.path.join(copy, "m", "d", "b.txt"))  # its own copy went
    assert os.path.lexists(os.path.join(root, "m", "d", "b.txt"))  # the original is untouched


def test_repair_keeps_a_placed_copy_the_user_edited_before_placing_it_again(tmp_path):
    src = tmp_path / "src"
    (src / "d").mkdir(parents=True)
    write(src / "d" / "a.txt", b"source bytes")
    root = str(tmp_path / "ws")
    ws = Workspace.init(root, strategy="reflink")
    ws.map(str(src), "/m")
    _edited_in_place(root, "reflink")

    assert [p["path"] for p in ws.verify()] == ["/m/d/a.txt"]
    actions = ws.repair()
    assert [a["path"] for a in actions] == ["/m/d/a.txt"]
    kept = os.path.join(root, ".brindlex", "kept")
    assert [open(os.path.join(kept, n)).read() for n in os.listdir(kept)] == ["USER WORK"]
    assert open(os.path.join(root, "m", "d", "a.txt")).read() == "source bytes"
    assert ws.verify() == []

# The metadata belongs to its owner

OWNERS_METADATA = """
    import json, os, stat, sys
    from brindlex import Workspace
    work = sys.argv[1]
    prepared = os.path.join(os.path.dirname(work), "prepared")
    os.makedirs(work + "/src")
    with open(work + "/src/a", "w") as f:
        f.write("a")
    results = {"uid": os.geteuid()}

    def attempt(name, action):
        try:
            action()
            results[name] = None
        except Exception as e:
            results[name] = [type(e).__name__, str(e)]

    # A .brindlex another user made, in a directory open to everyone, as a trap.
    attempt("init theirs", lambda: Workspace.init(prepared + "/trap"))
    attempt("open theirs", lambda: Workspace.open(prepared + "/trap"))
    attempt("status theirs", lambda: Workspace.status_of(prepared + "/trap"))
    # The owner's workspace with a lock another user put in it.
    attempt("open with their lock", lambda: Workspace.open(prepared + "/mine"))

    # The user's own, opened to everyone's writing: refused, by init too, until set right.
    root = work + "/open"
    ws = Workspace.init(root)
    ws.map(work + "/src", "/m")
    os.chmod(root + "/.brindlex", 0o777)
    attempt("open open", lambda: Workspace.open(root))
    attempt("init open", lambda: Workspace.init(root))
    attempt("mkdir open", lambda: ws.mkdir("/d"))
    os.chmod(root + "/.brindlex", 0o755)
    attempt("open set right", lambda: Workspace.open(root).mkdir("/d"))

    # Under a umask of 0, what the workspace makes in its metadata is still closed to others.
    os.umask(0)
    root = work + "/umask0"
    ws = Workspace.init(root)
    ws.map(work + "/src", "/m")
    ws.snapshot("s")
    meta = root + "/.brindlex"
    results["modes"] = {rel: stat.S_IMODE(os.lstat(meta + rel).st_mode) & 0o022
                        for rel in ["", "/manifest.json", "/lock", "/placed", "/snapshots", "/snapshots/s",
                                    "/snapshots/s/manifest.json"]}
    attempt("open umask0", lambda: Workspace.open(root).open_snapshot("s").read_bytes("/m/a"))
    print(json.dumps(results))
"""


def test_metadata_that_is_not_the_owners_is_refused_naming_it_and_the_fix(as_user, tmp_path):
    if not ROOT_USER or shutil.which("setpriv") is None:
        pytest.skip("acting as two users needs root and setpriv")
    prepared = tmp_path / "unprivileged" / "prepared"
    trap = prepared / "trap"
    os.makedirs(trap / ".brindlex")
    for d in (prepared, trap, trap / ".brindlex"):
        os.chmod(d, 0o1777)  # root's own, everyone may write there
    mine = str(prepared / "mine")
    Workspace.init(mine)
    for dirpath, dirnames, filenames in os.walk(mine):
        for name in [dirpath] + [os.path.join(dirpath, n) for n in filenames]:
            os.chown(name, 65534, 65534)
    lock = os.path.join(mine, ".brindlex", "lock")
    os.chown(lock, 0, 0)  # another user's lock in the owner's workspace

    results = as_user(OWNERS_METADATA)
    nobody = results["uid"]
    theirs = f'"{trap}/.brindlex" is owned by uid 0, not by you (uid {nobody}): remove it or chown it'
    for call in ("init theirs", "open theirs", "status theirs"):
        assert results[call] == ["OSError", theirs], call
    assert results["open with their lock"] == [
        "OSError", f'"{lock}" is owned by uid 0, not by you (uid {nobody}): remove it or chown it']
    assert os.listdir(trap / ".brindlex") == []  # nothing written into the trap

    open_dir = str(tmp_path / "unprivileged" / "work" / "open" / ".brindlex")
    opened = f'"{open_dir}" is writable by other users (mode 0777): chmod go-w it'
    for call in ("open open", "init open", "mkdir open"):
        assert results[call] == ["OSError", opened], call
    assert results["open set right"] is None
    assert results["modes"] == dict.fromkeys(results["modes"], 0) and len(results["modes"]) == 7
    assert results["open umask0"] is None

    # The other way round: the unprivileged user's workspace is not root's either.
    theirs_root = str(tmp_path / "unprivileged" / "work" / "open")
    with pytest.raises(OSError) as raised:
        Workspace.open(theirs_root)
    assert str(raised.value) == (f'"{theirs_root}/.brindlex" is owned by uid {nobody}, not by you (uid 0): '
                                 "remove it or chown it")
    done = subprocess.run([sys.executable, "-m", "brindlex", "status", theirs_root], capture_output=True, text=True)
    assert done.returncode == 1 and f"owned by uid {nobody}, not by you (uid 0)" in done.stderr


def test_a_metadata_directory_open_to_others_is_refused_until_set_right(tmp_path):
    src = tmp_path / "src"
    write(src / "a.txt", b"alpha")
    root = str(tmp_path / "ws")
    ws = Workspace.init(root)
    ws.map(str(src), "/m")
    meta = os.path.join(root, ".brindlex")
    # Opening checks them all; a change of a workspace already open checks what it uses (the
    # register is written anew by every change that places anything).
    for rel, mode, by_a_change in [("", 0o777, True), ("", 0o775, True), ("manifest.json", 0o666, True),
                                   ("lock", 0o660, True), ("placed", 0o646, False)]:
        path = os.path.join(meta, rel) if rel else meta
        before = stat.S_IMODE(os.stat(path).st_mode)
        os.chmod(path, mode)
        refusal = f'"{path}" is writable by other users (mode {mode:04o}): chmod go-w it'
        with pytest.raises(OSError) as raised:
            Workspace.open(root)
        assert str(raised.value) == refusal
        if by_a_change:
            with pytest.raises(OSError) as raised:
                ws.mkdir("/d")
            assert str(raised.value) == refusal
        os.chmod(path, before)
        assert Workspace.open(root).exists("/m/a.txt")
    ws.mkdir("/d")
    assert Workspace.open(root).exists("/d")
