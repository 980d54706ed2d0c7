"""Mounts of a workspace's virtual tree through FUSE, read by ordinary programs: what they show
under each strategy, that nothing can be written, that they follow the catalog, snapshots, and the
command line's mount and unmount (Ctrl-C, SIGTERM, kill -9 and the clean-up after it)."""

import ctypes
import errno
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

import brindlex
from brindlex import _brindlex


def _fuse_missing():
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse on this machine (the fuse kernel module is not loaded)"
    try:
        ctypes.CDLL("libfuse3.so.3")
    except OSError:
        return "libfuse3.so.3 is not installed (Debian packages libfuse3-3 and fuse3)"
    if os.geteuid() != 0 and shutil.which("fusermount3") is None:
        return "fusermount3 is not installed (Debian package fuse3)"
    return None


pytestmark = pytest.mark.skipif(_fuse_missing() is not None, reason=str(_fuse_missing()))

STRATEGIES = ["reflink", "symlink", "virtual"]
# How long a change may take to show through a mount: the catalog is looked at every 100 ms.
PATIENCE = 10.0


def eventually(check):
    """Waits for check() to hold (the mount's reload runs on its own clock); fails past PATIENCE."""
    deadline = time.monotonic() + PATIENCE
    while not check():
        assert time.monotonic() < deadline, "the mount did not follow the change"
        time.sleep(0.05)


def write(path, data: bytes, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)


@pytest.fixture
def src(tmp_path):
    """A small real tree: nested directories, an empty file, an empty directory, an importable
    package, a script, and a file of a few hundred kilobytes."""
    s = tmp_path / "src"
    write(str(s / "a.txt"), b"alpha\n")
    write(str(s / "empty"), b"")
    write(str(s / "deep/er/still/leaf.txt"), b"needle in a leaf\n")
    write(str(s / "pkg/__init__.py"), b"from .mod import VALUE\n")
    write(str(s / "pkg/mod.py"), b"VALUE = 'imported through the mount'\n")
    write(str(s / "bin/run.sh"), b"#!/bin/sh\necho ran\n", mode=0o755)
    write(str(s / "big.bin"), os.urandom(300_000))
    os.makedirs(s / "hollow")
    return str(s)


@pytest.fixture
def mountpoint(tmp_path):
    mp = tmp_path / "mnt"
    mp.mkdir()
    yield str(mp)
    if _brindlex._mount_state(str(mp)) != "none":
        _brindlex._unmount(str(mp))


def mapped(root, src, strategy):
    ws = brindlex.Workspace.init(root, strategy)
    ws.map(src, "/m")
    return ws


@pytest.mark.parametrize("strategy", STRATEGIES)
def test_a_mount_shows_the_mapped_tree_byte_for_byte_under_each_strategy(root, src, mountpoint, strategy):
    ws = mapped(root, src, strategy)
    with ws.mount(mountpoint) as m:
        assert m.mounted
        done = subprocess.run(["diff", "-r", os.path.join(mountpoint, "m"), src], capture_output=True, text=True)
        assert done.returncode == 0, done.stdout + done.stderr
        assert sorted(os.listdir(mountpoint)) == ["m"]
    assert not m.mounted
    assert os.listdir(mountpoint) == []


def test_programs_find_stat_grep_and_import_from_a_mount(root, src, mountpoint):
    ws = mapped(root, src, "virtual")
    with ws.mount(mountpoint):
        top = os.path.join(mountpoint, "m")
        found = subprocess.run(["find", top, "-type", "f"], capture_output=True, text=True, check=True)
        assert sorted(os.path.relpath(p, top) for p in found.stdout.split()) == sorted(
            os.path.relpath(os.path.join(d, n), src) for d, _, names in os.walk(src) for n in names)
        for rel in ("a.txt", "big.bin", "empty", "deep/er/still/leaf.txt"):
            shown, real = os.stat(os.path.join(top, rel)), os.stat(os.path.join(src, rel))
            assert (shown.st_size, shown.st_mtime_ns) == (real.st_size, real.st_mtime_ns), rel
            assert shown.st_nlink == 1
        # Inode numbers stay while mounted, and every node has its own.
        assert os.stat(os.path.join(top, "a.txt")).st_ino == os.stat(os.path.join(top, "a.txt")).st_ino
        assert len({os.stat(os.path.join(top, r)).st_ino for r in ("a.txt", "empty", "pkg", "deep")}) == 4
        assert os.stat(os.path.join(top, "deep")).st_nlink == 3  # ".", its entry in "m", "er"
        grep = subprocess.run(["grep", "-rl", "needle", top], capture_output=True, text=True)
        assert grep.stdout.split() == [os.path.join(top, "deep/er/still/leaf.txt")]
        imported = subprocess.run([sys.executable, "-c", "import pkg; print(pkg.VALUE)"], capture_output=True,
                                  text=True, env={**os.environ, "PYTHONPATH": top})
        assert imported.stdout.strip() == "imported through the mount", imported.stderr
        assert os.listdir(os.path.join(top, "hollow")) == []


def test_the_placed_copy_keeps_its_execute_bits_through_a_mount(root, src, mountpoint):
    ws = mapped(root, src, "reflink")
    with ws.mount(mountpoint):
        script = os.path.join(mountpoint, "m/bin/run.sh")
        assert os.stat(script).st_mode & 0o111
        assert subprocess.run([script], capture_output=True, text=True).stdout == "ran\n"


WRITES = {
    "write an existing file": lambda p: open(os.path.join(p, "a.txt"), "r+b"),
    "truncate": lambda p: os.truncate(os.path.join(p, "a.txt"), 0),
    "create a file": lambda p: open(os.path.join(p, "new.txt"), "xb"),
    "mkdir": lambda p: os.mkdir(os.path.join(p, "newdir")),
    "rmdir": lambda p: os.rmdir(os.path.join(p, "hollow")),
    "unlink": lambda p: os.unlink(os.path.join(p, "a.txt")),
    "rename": lambda p: os.rename(os.path.join(p, "a.txt"), os.path.join(p, "b.txt")),
    "chmod": lambda p: os.chmod(os.path.join(p, "a.txt"), 0o777),
    "chown": lambda p: os.chown(os.path.join(p, "a.txt"), 1, 1),
    "utime": lambda p: os.utime(os.path.join(p, "a.txt"), (1, 1)),
    "symlink": lambda p: os.symlink("a.txt", os.path.join(p, "link")),
    "hard link": lambda p: os.link(os.path.join(p, "a.txt"), os.path.join(p, "hard")),
    "mknod a fifo": lambda p: os.mkfifo(os.path.join(p, "fifo")),
    "setxattr": lambda p: os.setxattr(os.path.join(p, "a.txt"), "user.x", b"1"),
}


@pytest.mark.parametrize("kind", sorted(WRITES))
def test_every_kind_of_write_gets_erofs(root, src, mountpoint, kind):
    ws = mapped(root, src, "virtual")
    with ws.mount(mountpoint):
        with pytest.raises(OSError) as caught:
            WRITES[kind](os.path.join(mountpoint, "m"))
        assert caught.value.errno == errno.EROFS
    assert open(os.path.join(src, "a.txt"), "rb").read() == b"alpha\n"
    assert sorted(os.listdir(src)) == ["a.txt", "big.bin", "bin", "deep", "empty", "hollow", "pkg"]


def test_a_mount_follows_the_catalog_as_it_changes(root, src, mountpoint, tmp_path):
    ws = mapped(root, src, "symlink")
    other = tmp_path / "other"
    write(str(other / "late.txt"), b"late\n")
    with ws.mount(mountpoint):
        top = os.path.join(mountpoint, "m")
        assert os.path.exists(os.path.join(top, "a.txt"))  # now in the kernel's caches
        # Another process's change: a map, then an unmap, then a refresh of a changed source.
        subprocess.run([sys.executable, "-m", "brindlex", "map", root, str(other), "/o"], check=True)
        eventually(lambda: os.path.exists(os.path.join(mountpoint, "o/late.txt")))
        assert open(os.path.join(mountpoint, "o/late.txt"), "rb").read() == b"late\n"
        ws2 = brindlex.Workspace.open(root)
        ws2.unmap("/o")
        eventually(lambda: not os.path.exists(os.path.join(mountpoint, "o")))
        assert sorted(os.listdir(mountpoint)) == ["m"]
        write(os.path.join(src, "a.txt"), b"alpha, longer now\n")
        os.unlink(os.path.join(src, "empty"))
        ws2.refresh()
        eventually(lambda: os.stat(os.path.join(top, "a.txt")).st_size == len(b"alpha, longer now\n"))
        assert open(os.path.join(top, "a.txt"), "rb").read() == b"alpha, longer now\n"
        eventually(lambda: not os.path.exists(os.path.join(top, "empty")))


def test_a_source_changed_in_size_since_recorded_is_refused_and_named(root, src, mountpoint, brindlex_log):
    ws = mapped(root, src, "virtual")
    with ws.mount(mountpoint) as m:
        path = os.path.join(mountpoint, "m/a.txt")
        write(os.path.join(src, "a.txt"), b"ALPHA\n")  # the same size: read as it is now
        assert open(path, "rb").read() == b"ALPHA\n"
        write(os.path.join(src, "a.txt"), b"alpha and more\n")
        with pytest.raises(OSError) as caught:
            open(path, "rb").read()
        assert caught.value.errno == errno.EIO
        assert os.stat(path).st_size == 6  # stat still shows the catalog's size
        m.wait(0.2)  # hands the mount's queued events to logging
    told = [r for r in brindlex_log.records if r.name == "brindlex.mount"]
    assert any(r.event == "source changed size since it was recorded" and r.fields["path"] == "/m/a.txt"
               for r in told), [r.getMessage() for r in told]


def test_a_read_never_follows_a_link_planted_in_a_source_root(root, src, mountpoint, tmp_path):
    secret = tmp_path / "secret"
    write(str(secret), b"SECRET")  # as long as a.txt, so that the size check lets it by
    ws = mapped(root, src, "virtual")
    os.unlink(os.path.join(src, "a.txt"))
    os.symlink(str(secret), os.path.join(src, "a.txt"))
    shutil.rmtree(os.path.join(src, "deep/er"))
    os.symlink(str(tmp_path), os.path.join(src, "deep/er"))
    write(str(tmp_path / "still/leaf.txt"), b"not the leaf mapped\n"[:17])
    with ws.mount(mountpoint):
        for rel in ("m/a.txt", "m/deep/er/still/leaf.txt"):
            with pytest.raises(OSError):
                open(os.path.join(mountpoint, rel), "rb").read()


def test_a_snapshot_mount_shows_the_snapshot_not_the_workspace(root, src, mountpoint):
    ws = mapped(root, src, "symlink")
    view = ws.snapshot("before")
    ws.unmap("/m")
    ws.mkdir("/after")
    with view.mount(mountpoint):
        assert sorted(os.listdir(mountpoint)) == ["m"]
        done = subprocess.run(["diff", "-r", os.path.join(mountpoint, "m"), src], capture_output=True, text=True)
        assert done.returncode == 0, done.stdout + done.stderr
    with pytest.raises(ValueError):
        _brindlex._mount(root, mountpoint, "../escape")


def test_a_mount_point_is_refused_when_taken_or_missing(root, src, mountpoint, tmp_path):
    ws = mapped(root, src, "virtual")
    with ws.mount(mountpoint):
        with pytest.raises(OSError, match="already"):
            ws.mount(mountpoint)
    with pytest.raises(OSError, match="nowhere"):
        ws.mount(str(tmp_path / "nowhere"))
    with pytest.raises(OSError, match="no brindlex mount"):
        _brindlex._unmount(mountpoint)


# ---- The command line ----------------------------------------------------------------------

def cli(*args, **kwargs):
    return subprocess.run([sys.executable, "-m", "brindlex", *args], capture_output=True, text=True, **kwargs)


def start_foreground(root, mountpoint):
    proc = subprocess.Popen([sys.executable, "-m", "brindlex", "--json", "mount", root, mountpoint],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = []
    while not lines or lines[-1] not in ("}\n", ""):  # one JSON object, indented, once ready
        lines.append(proc.stdout.readline())
    told = json.loads("".join(lines))
    assert told["mountpoint"] == mountpoint and told["pid"] == proc.pid
    return proc


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_cli_mount_serves_until_ctrl_c_or_sigterm_then_unmounts(root, src, mountpoint, sig):
    mapped(root, src, "virtual")
    proc = start_foreground(root, mountpoint)
    assert open(os.path.join(mountpoint, "m/a.txt"), "rb").read() == b"alpha\n"
    proc.send_signal(sig)
    assert proc.wait(timeout=30) == 0, proc.stderr.read()
    assert _brindlex._mount_state(mountpoint) == "none"
    assert os.listdir(mountpoint) == []


def test_cli_unmount_ends_a_foreground_mount(root, src, mountpoint):
    mapped(root, src, "virtual")
    proc = start_foreground(root, mountpoint)
    done = cli("--json", "unmount", mountpoint)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {"ok": True, "unmounted": mountpoint}
    assert proc.wait(timeout=30) == 0


def test_cli_a_mount_whose_process_was_killed_is_cleaned_by_unmount_or_the_next_mount(root, src, mountpoint):
    mapped(root, src, "virtual")
    for clean_with in ("unmount", "mount"):
        started = cli("--json", "mount", root, mountpoint, "--background")
        assert started.returncode == 0, started.stderr
        pid = json.loads(started.stdout)["pid"]
        assert open(os.path.join(mountpoint, "m/a.txt"), "rb").read() == b"alpha\n"
        os.kill(pid, signal.SIGKILL)
        eventually(lambda: _brindlex._mount_state(mountpoint) == "dead")
        with pytest.raises(OSError) as caught:
            os.listdir(mountpoint)
        assert caught.value.errno == errno.ENOTCONN
        if clean_with == "unmount":
            done = cli("unmount", mountpoint)
            assert done.returncode == 0, done.stderr
            assert _brindlex._mount_state(mountpoint) == "none"
        else:
            again = cli("mount", root, mountpoint, "--background")
            assert again.returncode == 0, again.stderr
            assert open(os.path.join(mountpoint, "m/a.txt"), "rb").read() == b"alpha\n"
            assert cli("unmount", mountpoint).returncode == 0
            eventually(lambda: _brindlex._mount_state(mountpoint) == "none")


def test_cli_mount_errors_name_what_is_wrong(root, src, mountpoint, tmp_path):
    mapped(root, src, "virtual")
    done = cli("mount", str(tmp_path / "no-workspace"), mountpoint, "--background")
    assert done.returncode == 1 and "no-workspace" in done.stderr
    done = cli("mount", root, str(tmp_path / "nowhere"))
    assert done.returncode == 1 and "nowhere" in done.stderr
    done = cli("unmount", mountpoint)
    assert done.returncode == 1 and f"no brindlex mount at \"{mountpoint}\"" in done.stderr


def test_cli_completion_knows_mount_and_unmount():
    script = cli("completion", "bash").stdout
    lines = [line.strip() for line in script.splitlines()]
    options = next(line for line in lines if line.startswith("mount) opts="))
    assert all(o in options for o in ("--snapshot", "--background", "--allow-other", "--json"))
    assert "--ready-fd" not in options  # the background mount's own, not for people
    assert "mount) kinds=(dir dir) ;;" in lines and "unmount) kinds=(dir) ;;" in lines


def as_nobody(*command):
    """Runs `command` as the unprivileged user nobody (65534)."""
    def drop():
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)
    return subprocess.run(list(command), capture_output=True, preexec_fn=drop)


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run a command as another user")
def test_other_users_get_in_only_with_allow_other_and_only_to_what_they_could_read(root, src, tmp_path):
    os.chmod(os.path.join(src, "a.txt"), 0o600)  # root's alone
    ws = mapped(root, src, "virtual")
    open_dir = tempfile.mkdtemp(prefix="brindlex-mount-", dir="/tmp")  # a way in for nobody
    try:
        os.chmod(open_dir, 0o755)
        with ws.mount(open_dir):
            assert as_nobody("ls", open_dir).returncode != 0  # FUSE keeps others out
        with ws.mount(open_dir, allow_other=True):
            listed = as_nobody("ls", os.path.join(open_dir, "m"))
            assert listed.returncode == 0 and b"a.txt" in listed.stdout.split()
            assert as_nobody("cat", os.path.join(open_dir, "m/deep/er/still/leaf.txt")).stdout == \
                b"needle in a leaf\n"
            refused = as_nobody("cat", os.path.join(open_dir, "m/a.txt"))
            assert refused.returncode != 0 and b"Permission denied" in refused.stderr
            assert open(os.path.join(open_dir, "m/a.txt"), "rb").read() == b"alpha\n"  # the mounting user reads it
    finally:
        os.rmdir(open_dir)


def test_a_mount_point_whose_name_needs_escaping_is_found_again(root, src, tmp_path):
    mp = str(tmp_path / "with space\tand tab")
    os.mkdir(mp)
    mapped(root, src, "virtual")
    started = cli("mount", root, mp, "--background")
    assert started.returncode == 0, started.stderr
    try:
        assert _brindlex._mount_state(mp) == "live"
        assert os.listdir(mp) == ["m"]
    finally:
        assert cli("unmount", mp).returncode == 0
    assert _brindlex._mount_state(mp) == "none"
