"""Real power cuts: a call runs on a FUSE file system that forgets every byte never flushed (LazyFS, built
by scripts/test.sh from the kit beside the repository), the power goes at a random moment of it or right
after it returned, and a fresh process opens the workspace after the disk comes back.

Each trial checks: the workspace opens; its catalog is as before the call or as after it (after, when
the call had returned); every placed file holds its source's bytes (a link leads to its source); every
file of the user's under the root is intact; nothing is under the root that neither the catalog nor the
user put there; nothing is left in .brindlex but what belongs there.

Two kinds of disk: "disk", a local disk (the kit's shim makes syncfs reach LazyFS and keeps one device
number across the remount), and "fuse", a FUSE mount as users have one (syncfs flushes nothing there and
every mount gets a new device number).

Each trial prints its seed. To replay one: BRINDLEX_POWERCUT_SEED=<seed> with -k naming the trial;
BRINDLEX_POWERCUT_KEEP=<dir> copies the disk as each cut left it there.
BRINDLEX_LAZYFS_DIR names the kit's build (scripts/test.sh sets it); without it the trials are skipped.
"""

import hashlib
import json
import os
import random
import select
import shutil
import stat
import subprocess
import sys
import time

# Run as a script, this file is the child process a trial runs each step of the call in (see main).
if __name__ != "__main__":
    import pytest

OPS = ["map", "cp", "unmap", "rmdir", "refresh", "refresh_paths", "repair", "view_write"]
STRATEGIES = ["reflink", "symlink"]
DISKS = ["disk", "fuse"]
CUTS = ["during", "after"]
STEADY = {"manifest.json", "placed", "lock", "snapshots"}
USER_FILES = {"notes.txt": b"the user's own notes\n", "m/d0/mine.txt": b"a file of the user's among ours\n"}
VIEW_PATH = "/m/d1/f1"
DAMAGED = ["/m/d1/f0", "/m/d2/f3"]   # what set_up removes and changes before a repair
DAMAGE = b"bytes of the user's where a copy was"
VIEW_CONTENT = b"the view's own bytes " * 300


# --- The child: one step of a trial, in a process of its own ---

def sha(data):
    return hashlib.sha256(data).hexdigest()


def catalog_state(ws):
    state = []
    for path in ws.rglob("**"):
        st = ws.stat(path)
        state.append([path, st["source_path"], st["size_bytes"], st["mtime_ns"], st["entry_type"]])
    return sorted(state)


def set_up(brindlex, root, src, strategy, op):
    ws = brindlex.Workspace.init(root, strategy)
    if op != "map":
        ws.map(src, "/m")
    else:
        ws.map(os.path.join(src, "d0"), "/k")   # an entry the map must leave alone
        os.makedirs(os.path.join(root, "m", "d0"))
    for rel, data in USER_FILES.items():
        with open(os.path.join(root, rel), "wb") as f:
            f.write(data)
    if op == "view_write":
        ws.snapshot("s")
    if op == "repair":
        # What repair mends: a placed node gone, and a placed copy changed (a link: replaced).
        os.unlink(os.path.join(root, DAMAGED[0][1:]))
        damaged = os.path.join(root, DAMAGED[1][1:])
        os.unlink(damaged)
        with open(damaged, "wb") as f:
            f.write(DAMAGE)


def call(ws, op, src):
    if op == "map":
        ws.map(os.path.join(src, "d1"), "/m/d1")
    elif op == "cp":
        ws.cp("/m", "/c")
    elif op == "unmap":
        ws.unmap("/m")
    elif op == "rmdir":
        ws.rmdir("/m", True)
    elif op == "refresh":
        ws.refresh()
    elif op == "refresh_paths":
        ws.refresh_paths([os.path.join(src, "d1"), os.path.join(src, "d2")])
    elif op == "repair":
        ws.repair()
    elif op == "view_write":
        ws.open_snapshot("s").write(VIEW_PATH, VIEW_CONTENT)


def view_bytes(ws):
    return sha(ws.open_snapshot("s").read_bytes(VIEW_PATH)) if "s" in ws.list_snapshots() else None


def under(root):
    """Every node under `root` outside .brindlex, as relative paths."""
    found = set()
    for parent, dirs, files in os.walk(root):
        if parent == root:
            dirs[:] = [d for d in dirs if d != ".brindlex"]
        for name in dirs + files:
            found.add(os.path.relpath(os.path.join(parent, name), root))
    return found


def still_damaged(placed):
    """Whether `placed` is as set_up damaged it: gone, or holding the user's bytes."""
    if not os.path.lexists(placed):
        return True
    if os.path.islink(placed):
        return False
    with open(placed, "rb") as f:
        return f.read() == DAMAGE


def looks_placed(path):
    """A link, or a file nobody may write to: what the workspace places."""
    st = os.lstat(path)
    return stat.S_ISLNK(st.st_mode) or (stat.S_ISREG(st.st_mode) and st.st_mode & 0o222 == 0)


def kept_as_allowed(root, expect):
    """{"kept"} when what .brindlex/kept holds may be there, else nothing: a repair keeps the one node
    it found changed (the damage set_up made); recovery after a cut mid-call sets aside, unremoved,
    nodes that look placed but whose record did not reach the disk before the cut."""
    kept = os.path.join(root, ".brindlex", "kept")
    if not os.path.isdir(kept):
        return set()
    if not expect["returned"] and all(looks_placed(os.path.join(kept, n)) for n in os.listdir(kept)):
        return {"kept"}
    if expect["op"] != "repair":
        return set()
    names = os.listdir(kept)
    with open(os.path.join(kept, names[0]), "rb") if len(names) == 1 else open(os.devnull, "rb") as f:
        return {"kept"} if f.read() == DAMAGE else set()


def problems_after(brindlex, root, expect):
    """What is wrong with the workspace at `root` after the cut (empty when nothing is)."""
    try:
        ws = brindlex.Workspace.open(root)
    except Exception as e:  # noqa: BLE001 - any failure to open is the finding
        return [f"the workspace does not open: {type(e).__name__}: {e}"]
    wrong = []
    state = catalog_state(ws)
    allowed = [expect["after"]] if expect["returned"] else [expect["before"], expect["after"]]
    if state not in allowed:
        which = "after (the call returned)" if expect["returned"] else "before or after"
        wrong.append(f"the catalog is neither {which}: {len(state)} entries, before {len(expect['before'])},"
                     f" after {len(expect['after'])}")
    versions = expect["versions"]
    damaged = set() if expect["returned"] or expect["op"] != "repair" else set(DAMAGED)
    for path, source, size, _mtime, kind in state:
        placed = os.path.join(root, path.lstrip("/"))
        if path in damaged and still_damaged(placed):
            continue   # a repair cut short: as damaged as before, or mended
        if kind != "File":
            if not os.path.isdir(placed) or os.path.islink(placed):
                wrong.append(f"{path}: no directory placed")
            continue
        if ws.strategy == "symlink":
            if not os.path.islink(placed) or os.readlink(placed) != source:
                wrong.append(f"{path}: no link to {source}")
            continue
        try:
            with open(placed, "rb") as f:
                got = sha(f.read())
        except OSError as e:
            wrong.append(f"{path}: {e}")
            continue
        if os.path.islink(placed) or got != versions.get(source, {}).get(str(size)):
            wrong.append(f"{path}: does not hold its source's bytes (of {size} bytes)")
    for rel, data in USER_FILES.items():
        try:
            with open(os.path.join(root, rel), "rb") as f:
                if f.read() != data:
                    wrong.append(f"the user's {rel} changed")
        except OSError as e:
            wrong.append(f"the user's {rel}: {e}")
    known = {p.lstrip("/") for p, *_ in state} | set(USER_FILES) | {"m", "m/d0"}
    stray = sorted(under(root) - known)
    if stray:
        wrong.append(f"nodes under the root that nobody placed: {stray[:5]} ({len(stray)})")
    left = sorted(set(os.listdir(os.path.join(root, ".brindlex"))) - STEADY - kept_as_allowed(root, expect))
    if left:
        wrong.append(f"left in .brindlex: {left}")
    view = view_bytes(ws)
    if view not in ([expect["view_after"]] if expect["returned"] else [expect["view_before"], expect["view_after"]]):
        wrong.append("the snapshot view holds neither the bytes before the write nor after it")
    return wrong


def main(argv):
    import brindlex

    step, root = argv[0], argv[1]
    if step == "set_up":
        set_up(brindlex, root, argv[2], argv[3], argv[4])
    elif step == "state":
        ws = brindlex.Workspace.open(root)
        print(json.dumps({"catalog": catalog_state(ws), "view": view_bytes(ws)}))
    elif step == "call":
        ws = brindlex.Workspace.open(root)
        print("start", flush=True)
        call(ws, argv[3], argv[2])
        print("returned", flush=True)
    elif step == "check":
        print(json.dumps(problems_after(brindlex, root, json.loads(sys.stdin.read()))))


if __name__ == "__main__":
    main(sys.argv[1:])
    sys.exit(0)


# --- The trials ---

def kit_dir():
    return os.environ.get("BRINDLEX_LAZYFS_DIR", "")


def why_not_runnable():
    kit = kit_dir()
    if not kit:
        return "BRINDLEX_LAZYFS_DIR is not set (scripts/test.sh builds LazyFS and sets it)"
    if not os.access(os.path.join(kit, "src", "lazyfs", "build", "lazyfs"), os.X_OK):
        return f"no LazyFS binary under {kit}"
    if os.geteuid() != 0 or not os.path.exists("/dev/fuse") or shutil.which("fusermount3") is None:
        return "mounting LazyFS needs root, /dev/fuse and fusermount3"
    return None


pytestmark = pytest.mark.skipif(why_not_runnable() is not None, reason=str(why_not_runnable()))

CONFIG = """[faults]
fifo_path="{fifo}"
[cache]
apply_eviction=false
[cache.simple]
custom_size="256mb"
blocks_per_page=1
[filesystem]
log_all_operations=false
logfile="{log}"
"""


class LazyMount:
    """A LazyFS mount of a backing directory, with a power switch."""

    def __init__(self, base):
        self.mnt, self.backing = str(base / "mnt"), str(base / "backing")
        self.fifo, self.log, self.cfg = str(base / "faults.fifo"), str(base / "lazyfs.log"), str(base / "lazyfs.toml")
        os.makedirs(self.mnt)
        os.makedirs(self.backing)
        os.mkfifo(self.fifo)
        with open(self.cfg, "w") as f:
            f.write(CONFIG.format(fifo=self.fifo, log=self.log))
        self.daemon = None

    def start(self):
        binary = os.path.join(kit_dir(), "src", "lazyfs", "build", "lazyfs")
        self.daemon = subprocess.Popen(
            [binary, self.mnt, "--config-path", self.cfg, "-o", "allow_other", "-o", "modules=subdir",
             "-o", f"subdir={self.backing}", "-f"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while not os.path.ismount(self.mnt):
            assert self.daemon.poll() is None, "LazyFS ended before it mounted"
            assert time.monotonic() < deadline, "LazyFS did not mount in 20 s"
            time.sleep(0.02)

    def command(self, line, done):
        start = os.path.getsize(self.log) if os.path.exists(self.log) else 0
        fd = os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK)
        try:
            os.write(fd, (line + "\n").encode())
        finally:
            os.close(fd)
        deadline = time.monotonic() + 60
        while True:
            with open(self.log, "rb") as f:
                f.seek(start)
                if done in f.read():
                    return
            assert time.monotonic() < deadline, f"LazyFS did not answer {line}"
            time.sleep(0.01)

    def checkpoint(self):
        self.command("lazyfs::cache-checkpoint", b"checkpoint is done")

    def cut(self):
        """The power goes: every unflushed byte is forgotten and nothing more reaches the backing."""
        self.command("lazyfs::clear-cache", b"cache is cleared")
        self.daemon.kill()
        self.daemon.wait()
        subprocess.run(["fusermount3", "-uz", self.mnt], check=False, stderr=subprocess.DEVNULL)

    def stop(self):
        if self.daemon is None:
            return
        subprocess.run(["fusermount3", "-u", self.mnt], check=False, stderr=subprocess.DEVNULL)
        try:
            self.daemon.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.daemon.kill()
            self.daemon.wait()
            subprocess.run(["fusermount3", "-uz", self.mnt], check=False, stderr=subprocess.DEVNULL)
        self.daemon = None


def child_env(mount, disk):
    env = dict(os.environ)
    for name in ("LD_PRELOAD", "POWERCUT_MNT", "POWERCUT_FIFO", "POWERCUT_LOG", "POWERCUT_STABLE_DEV"):
        env.pop(name, None)
    if disk == "disk":
        env.update(LD_PRELOAD=os.path.join(kit_dir(), "syncfs_shim.so"), POWERCUT_MNT=mount.mnt,
                   POWERCUT_FIFO=mount.fifo, POWERCUT_LOG=mount.log, POWERCUT_STABLE_DEV="1")
    return env


def step(env, *args, stdin=None):
    done = subprocess.run([sys.executable, __file__, *args], env=env, input=stdin, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, f"{args[0]} failed: {done.stderr[-3000:]}"
    return done.stdout


def make_sources(src, rng):
    """Three directories of files of random sizes and bytes; returns source path -> {size: sha}."""
    versions = {}
    for d in range(3):
        os.makedirs(os.path.join(src, f"d{d}"))
        for i in range(40):
            path = os.path.join(src, f"d{d}", f"f{i}")
            data = rng.randbytes(rng.randrange(1, 24000))
            with open(path, "wb") as f:
                f.write(data)
            versions[path] = {str(len(data)): sha(data)}
    return versions


def change_sources(src, rng, versions):
    """What a refresh follows: files grown, removed and added in d1 and d2 (and d0, which a refresh of
    d1 and d2 only leaves alone)."""
    for d in range(3):
        for i in rng.sample(range(40), 12):
            path = os.path.join(src, f"d{d}", f"f{i}")
            if i % 3 == 0:
                os.unlink(path)
                continue
            with open(path, "ab") as f:
                f.write(rng.randbytes(rng.randrange(1, 9000)))
            with open(path, "rb") as f:
                data = f.read()
            versions[path][str(len(data))] = sha(data)
        path = os.path.join(src, f"d{d}", "new")
        data = rng.randbytes(rng.randrange(1, 9000))
        with open(path, "wb") as f:
            f.write(data)
        versions[path] = {str(len(data)): sha(data)}


def state(env, root):
    return json.loads(step(env, "state", root))


def run_call(env, root, src, op, cut, rng):
    """Runs the call in a child; returns the child, stopped (killed mid-call, or after it returned), and
    whether it returned."""
    child = subprocess.Popen([sys.executable, __file__, "call", root, src, op], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert child.stdout.readline().strip() == b"start", child.stderr.read().decode()[-3000:]
    if cut == "during":
        select.select([child.stdout], [], [], rng.uniform(0.0, 0.6))
    else:
        child.wait(timeout=300)
    child.kill()
    child.wait()
    out = child.stdout.read()
    returned = b"returned" in out
    assert returned or cut == "during", f"the call failed: {child.stderr.read().decode()[-3000:]}"
    return returned


def base_seed():
    return int(os.environ.get("BRINDLEX_POWERCUT_SEED") or random.SystemRandom().randrange(1, 1 << 30))


BASE_SEED = base_seed()


@pytest.mark.parametrize("cut", CUTS)
@pytest.mark.parametrize("disk", DISKS)
@pytest.mark.parametrize("strategy", STRATEGIES)
@pytest.mark.parametrize("op", OPS)
def test_a_power_cut_costs_at_most_the_call(tmp_path, op, strategy, disk, cut):
    seed = BASE_SEED + (OPS.index(op) * 8 + STRATEGIES.index(strategy) * 4 + DISKS.index(disk) * 2 + CUTS.index(cut))
    print(f"power cut trial {op}/{strategy}/{disk}/{cut}: seed {seed} (BRINDLEX_POWERCUT_SEED={BASE_SEED})")
    rng = random.Random(seed)
    src = str(tmp_path / "src")
    versions = make_sources(src, rng)
    mount = LazyMount(tmp_path / "lazy")
    mount.start()
    try:
        env = child_env(mount, disk)
        root, reference = os.path.join(mount.mnt, "ws"), str(tmp_path / "reference")
        for where in (root, reference):
            step(env, "set_up", where, src, strategy, op)
        mount.checkpoint()
        if op in ("refresh", "refresh_paths"):
            change_sources(src, rng, versions)
        before = state(env, reference)
        step(env, "call", reference, src, op)
        after = state(env, reference)
        returned = run_call(env, root, src, op, cut, rng)
        mount.cut()
        if os.environ.get("BRINDLEX_POWERCUT_KEEP"):   # the disk as the cut left it, for a look
            shutil.copytree(mount.backing, os.path.join(os.environ["BRINDLEX_POWERCUT_KEEP"], str(seed)),
                            symlinks=True)
        mount.start()
        expect = {"before": before["catalog"], "after": after["catalog"], "returned": returned,
                  "view_before": before["view"], "view_after": after["view"], "versions": versions, "op": op}
        wrong = json.loads(step(env, "check", root, stdin=json.dumps(expect)))
        assert wrong == [], f"seed {seed}, returned {returned}: " + "; ".join(wrong)
    finally:
        mount.stop()
