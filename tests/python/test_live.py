"""A live workspace under real change: refreshes that meet problems (a user's file in the way, the
workspace lock held, a source root away) are tried again until the workspace is in step, and a
workspace kept live beside a process that keeps rewriting its sources, or beside a burst of
`git checkout`, ends equal to its sources once they are quiet.

Waits use generous limits and wait for the condition, so that a loaded machine makes them slower,
not wrong; nothing here asserts how fast anything is."""

import fcntl
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import brindlex
from brindlex import Workspace
from conftest import child_env, next_line, start_cli, write

FAST = 50  # ms: a short debounce keeps the tests quick
LIMIT = 30.0  # s: long enough for a loaded machine, never reached when things work
STRATEGIES = ["reflink", "symlink", "virtual"]



def tree_of(path):
    """Every node under `path` as its kind and, for a file, its execute bits and bytes; links are
    followed (the symlink strategy places links to the sources)."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(path, followlinks=False):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, path)
            if os.path.isdir(full):
                out[rel] = "dir"
            elif not os.path.exists(full):
                out[rel] = "link to nothing"
            else:
                with open(full, "rb") as f:
                    out[rel] = (os.stat(full).st_mode & 0o111, f.read())
    return out


def differences(ws, src, mount="m"):
    """What keeps `ws` from being equal to its source `src` mapped at /`mount`: the refresh it would
    still do, what verify finds, and for strategies that place nodes, the nodes that differ."""
    found = {"plan": ws.plan_refresh(), "verify": ws.verify()}
    if ws.strategy != "virtual":
        placed = tree_of(os.path.join(ws.status()["materialized_root"], mount))
        source = tree_of(src)
        found["tree"] = sorted(p for p in placed.keys() | source.keys() if placed.get(p) != source.get(p))
    return {k: v for k, v in found.items() if v}


def converge(lw, ws, src, limit=LIMIT, mount="m"):
    """Lets the live workspace `lw` refresh, making no change, until `ws` equals `src` or `limit`
    passes; returns what still differs (empty when it converged) and the refreshes it ran."""
    summaries = []
    deadline = time.monotonic() + limit
    while (left := differences(ws, src, mount)) and time.monotonic() < deadline:
        summary = lw.next_refresh(0.5)
        if summary is not None:
            summaries.append(summary)
    return left, summaries


def refreshes_until(lw, done, limit=LIMIT):
    """Each refresh as (counts, retry, full, failures, retry_delay, error), until done(that list)."""
    seen = []
    deadline = time.monotonic() + limit
    while not done(seen) and time.monotonic() < deadline:
        summary = lw.next_refresh(0.2)
        if summary is not None:
            seen.append((summary, lw.last_retry, lw.last_full, lw.failures, lw.retry_delay, lw.last_error))
    return seen


@pytest.fixture
def live(tmp_path):
    src = tmp_path / "src"
    write(src / "a.txt", b"alpha")
    ws = Workspace.init(str(tmp_path / "ws"), "reflink")
    ws.map(str(src), "/m")
    return ws, src, tmp_path / "ws"


# --------------------------------------------------------------------------------------------------
# Problems a live workspace outlives


def test_a_rolled_back_refresh_is_tried_again_by_itself_until_it_goes_through(live):
    ws, src, root = live
    with brindlex.watch_workspace(ws, debounce_ms=FAST) as lw:
        lw.catch_up()
        write(root / "m" / "b.txt", b"mine")  # the user's own file, where the new entry must go
        write(src / "b.txt", b"beta")
        # No further change comes: every refresh from the second on is a retry of its own.
        seen = refreshes_until(lw, lambda s: len(s) >= 5)
        assert [s[0] for s in seen] == [{"added": 0, "refreshed": 0, "removed": 0, "errors": 1}] * 5
        assert [s[1] for s in seen] == [False, True, True, True, True]
        assert [s[3] for s in seen] == [1, 2, 3, 4, 5]  # rolled back, each one
        assert [s[4] for s in seen] == [0.25, 0.5, 1.0, 2.0, 4.0]
        # After three in a row, one full refresh: what fails may lie beside the paths.
        assert [s[2] for s in seen] == [False, False, False, True, False]
        assert lw.pending_paths == [str(src / "b.txt")] and lw.last_error is None
        with open(root / "m" / "b.txt", "rb") as f:
            assert f.read() == b"mine"  # never replaced

        os.unlink(root / "m" / "b.txt")  # out of the way, and still no change to the sources
        seen = refreshes_until(lw, lambda s: s and s[-1][0]["added"])
        assert seen[-1][:2] == ({"added": 1, "refreshed": 0, "removed": 0, "errors": 0}, True)
        assert (lw.failures, lw.retry_delay, lw.pending_paths) == (0, None, [])
        assert differences(ws, src) == {}


def test_a_source_root_away_is_looked_at_by_its_paths_and_followed_once_back(tmp_path):
    src, other = tmp_path / "src", tmp_path / "other"
    write(src / "a.txt", b"alpha")
    write(other / "o.txt", b"o")
    ws = Workspace.init(str(tmp_path / "ws"), "reflink")
    ws.map(str(src), "/m")
    ws.map(str(other), "/o")
    with brindlex.watch_workspace(ws, debounce_ms=FAST) as lw:
        os.rename(src, tmp_path / "away")
        caught_up = lw.catch_up()
        seen = [(caught_up, lw.last_retry, lw.last_full, lw.failures, lw.retry_delay, lw.last_error)]
        seen += refreshes_until(lw, lambda s: len(s) >= 4)
        assert [s[0]["errors"] for s in seen] == [1] * 5
        # Away is no failure: after the catch-up, only the away root's path is looked at, never
        # everything again, and the delay keeps growing. The root's removal comes as a change too.
        assert [s[2:5] for s in seen] == [(full, 0, d) for full, d in
                                          zip([True] + [False] * 4, (0.25, 0.5, 1.0, 2.0, 4.0))]
        assert sum(s[1] for s in seen) >= 3
        assert lw.pending_paths == [str(src)]
        assert ws.exists("/m/a.txt")  # a source away is not a deletion

        write(other / "p.txt", b"p")  # the other root is followed meanwhile
        refreshes_until(lw, lambda s: ws.exists("/o/p.txt"))
        assert ws.exists("/o/p.txt")

        os.rename(tmp_path / "away", src)
        write(src / "b.txt", b"beta")
        left, _ = converge(lw, ws, src)
        assert left == {}
        assert ws.exists("/m/b.txt") and lw.retry_delay is None


def test_a_refresh_that_raises_is_tried_again_by_itself_and_the_iteration_goes_on(live):
    ws, src, root = live
    write(src / "b.txt", b"beta")  # before the watch: only its catch-up can find it
    # In a child, so that the lock wait of 0 (fail at once) stays there.
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
        import fcntl, itertools, json, os, brindlex
        from brindlex import _brindlex
        _brindlex._set_lock_wait(0)
        ws = brindlex.Workspace.open({str(root)!r})
        lock = os.open({str(root / ".brindlex" / "lock")!r}, os.O_RDWR)
        fcntl.flock(lock, fcntl.LOCK_EX)  # as another process holding the workspace would
        seen = []
        with brindlex.watch_workspace(ws, debounce_ms={FAST}) as lw:
            for counts in itertools.chain([lw.catch_up()], lw):
                seen.append((counts, repr(lw.last_error), lw.last_retry, lw.last_full, lw.failures))
                if len(seen) == 4:
                    fcntl.flock(lock, fcntl.LOCK_UN)
                if counts["added"]:
                    break
        print(json.dumps(seen))
    """)], capture_output=True, text=True, env=child_env(), timeout=120)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout)
    failed = {"added": 0, "refreshed": 0, "removed": 0, "errors": 1}
    assert [s[0] for s in seen[:4]] == [failed] * 4
    assert all(s[1].startswith(f"OSError('workspace is locked by another process: {root}") for s in seen[:4])
    # The catch-up that raised is tried again, as a whole, with no change to bring it on.
    assert [s[2:] for s in seen] == [[False, True, 1], [True, True, 2], [True, True, 3], [True, True, 4],
                                     [True, True, 0]]
    assert seen[4][:2] == [{"added": 1, "refreshed": 0, "removed": 0, "errors": 0}, "None"]
    assert Workspace.open(str(root)).exists("/m/b.txt")


def test_a_name_the_workspace_cannot_hold_is_not_tried_again(live):
    ws, src, root = live
    with brindlex.watch_workspace(ws, debounce_ms=FAST) as lw:
        lw.catch_up()
        write(src / "back\\slash", b"x")
        seen = refreshes_until(lw, lambda s: s)
        assert seen[0][0]["errors"] == 1
        assert [p["kind"] for p in lw.last_outcome["problems"]] == ["name"]
        assert (lw.retry_delay, lw.pending_paths, lw.failures) == (None, [], 0)


@pytest.mark.parametrize("timeout, error, text", [
    (-1, ValueError, "timeout must be a non-negative number or None"),
    (float("nan"), ValueError, "timeout must be a non-negative number or None"),
    ("1", TypeError, "timeout must be a number or None, not str"),
    (True, TypeError, "timeout must be a number or None, not bool"),
])
def test_next_refresh_refuses_a_bad_timeout_as_next_batch_does(live, timeout, error, text):
    ws, src, root = live
    with brindlex.watch_workspace(ws) as lw:
        with pytest.raises(error, match=f"^{text}$"):
            lw.next_refresh(timeout)


# --------------------------------------------------------------------------------------------------
# The command line keeps going



def stop(proc):
    proc.send_signal(signal.SIGINT)
    try:
        return proc.communicate(timeout=LIMIT)
    finally:
        if proc.poll() is None:
            proc.kill()


def test_cli_watch_tells_a_refresh_that_raises_tries_again_and_goes_on(live):
    ws, src, root = live
    lock = os.open(root / ".brindlex" / "lock", os.O_RDWR)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        proc, lines = start_cli("--json", "watch", str(root), "--debounce-ms", str(FAST), "--wait", "0")
        first, second = json.loads(next_line(lines, proc)), json.loads(next_line(lines, proc))
        fcntl.flock(lock, fcntl.LOCK_UN)
        write(src / "b.txt")
        while not (last := json.loads(next_line(lines, proc)))["added"]:
            pass
        out, err = stop(proc)
    finally:
        os.close(lock)
    assert proc.returncode == 0, err
    assert (first["cause"], first["errors"], first["retry"], first["retry_in"]) == ("start", 1, False, 0.25)
    assert first["error"].startswith(f"workspace is locked by another process: {root}")
    # The catch-up raised: what is tried again is a full refresh.
    assert (second["cause"], second["retry"], second["retry_in"]) == ("full retry", True, 0.5)
    assert (last["errors"], last["error"], last["retry_in"], last["problems"]) == (0, None, None, [])
    said = err.splitlines()
    assert said[0].startswith("brindlex watch: keeping")
    assert said[1].startswith(f"brindlex watch: workspace is locked by another process: {root}")
    assert said[1].endswith("; tried again in 0.25 s")
    assert said[2].endswith("; tried again in 0.5 s")
    assert said[-1] == "brindlex watch: stopped"
    assert Workspace.open(str(root)).exists("/m/b.txt")


def test_cli_watch_tells_a_rolled_back_refresh_and_ctrl_c_still_ends_it_with_0(live):
    ws, src, root = live
    proc, lines = start_cli("watch", str(root), "--debounce-ms", str(FAST))
    assert "errors 0  (start, " in next_line(lines, proc)
    write(root / "m" / "b.txt", b"mine")
    write(src / "b.txt", b"beta")
    # The line of each refresh comes before what is said of it: the fourth line tells that the
    # third refresh was told of.
    refreshed = [next_line(lines, proc) for _ in range(4)]
    out, err = stop(proc)  # while retries are pending
    assert proc.returncode == 0, err
    assert "errors 1  (1 change, " in refreshed[0]
    assert all("errors 1  (retry, " in line for line in refreshed[1:3])
    assert "errors 1  (full retry, " in refreshed[3]  # after three rolled back in a row
    told = [line for line in err.splitlines() if "problem(s) found" in line]
    assert told[:3] == [f"brindlex watch: {root}: 1 problem(s) found (named above); that refresh was rolled back, "
                        f"tried again in {d} s" for d in ("0.25", "0.5", "1")]
    assert err.splitlines()[-1] == "brindlex watch: stopped"


# --------------------------------------------------------------------------------------------------
# Beside a process that keeps changing the sources

# Rewrites, deletes and re-creates files, renames one over another, removes a directory with its
# tree, and swaps a file for a directory and back, for a given time. Every write has a size of its
# own, so that no version of a file has the size and time of the one before it.
WRITER = r"""
import os, random, shutil, sys, time

src, seconds, seed = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)
FILES = ["f0", "f1", "f2", "f3", "d/f0", "d/f1", "d/sub/g", "d/sub/h", "swap/inner", "swap/deep/x"]
count = 0

def at(rel):
    return os.path.join(src, rel)

def write(rel):
    global count
    count += 1
    size = count * 7 + (rng.choice([0, 0, 0, 1]) << 19)  # now and then half a megabyte more
    try:
        os.makedirs(os.path.dirname(at(rel)), exist_ok=True)
        with open(at(rel), "wb") as f:
            f.write(rng.randbytes(size))
    except (FileExistsError, NotADirectoryError, IsADirectoryError):
        pass  # a file where a directory should be, or the other way round: another time

def remove(rel):
    try:
        if os.path.isdir(at(rel)):
            shutil.rmtree(at(rel))
        else:
            os.unlink(at(rel))
    except (FileNotFoundError, NotADirectoryError):
        pass

def rename(a, b):
    try:
        os.replace(at(a), at(b))
    except OSError:
        pass

def swap():
    if os.path.isdir(at("swap")):
        remove("swap")
        write("swap")
    else:
        remove("swap")
        write(rng.choice(["swap/inner", "swap/deep/x"]))

end = time.monotonic() + seconds
while time.monotonic() < end:
    op = rng.random()
    if op < 0.45:
        write(rng.choice(FILES))
    elif op < 0.65:
        remove(rng.choice(FILES))
    elif op < 0.75:
        rename(rng.choice(FILES), rng.choice(FILES))
    elif op < 0.85:
        swap()
    elif op < 0.9:
        remove("d")
    else:
        time.sleep(0.02)
    time.sleep(rng.random() * 0.004)
print(count)
"""
TOP = ["f0", "f1", "f2", "f3", "d", "swap"]  # every path the writer touches lies at or under one


def start_writer(src, seconds, seed):
    return subprocess.Popen([sys.executable, "-c", WRITER, str(src), str(seconds), str(seed)],
                            stdout=subprocess.PIPE, text=True)


def seeded_source(src):
    for rel in ("f0", "d/f0", "d/sub/g", "swap"):
        write(src / rel, rel.encode())


@pytest.mark.parametrize("strategy", STRATEGIES)
@pytest.mark.parametrize("how", ["refresh", "refresh_paths", "live"])
def test_a_workspace_ends_equal_to_sources_that_a_process_kept_changing(tmp_path, strategy, how):
    src = tmp_path / "src"
    seeded_source(src)
    ws = Workspace.init(str(tmp_path / "ws"), strategy)
    ws.map(str(src), "/m")
    paths = [str(src / p) for p in TOP]
    rng = random.Random(strategy + how)
    raised, summaries = [], []
    with brindlex.watch_workspace(ws, debounce_ms=FAST) as lw:
        writer = start_writer(src, 4.0, rng.randrange(1 << 30))
        while writer.poll() is None:
            try:
                if how == "refresh":
                    summaries.append(ws.refresh())
                elif how == "refresh_paths":
                    summaries.append(ws.refresh_paths(rng.sample(paths, rng.randint(1, len(paths)))))
                else:
                    # A refresh that raised inside is the live workspace's to try again.
                    summary = lw.next_refresh(0.2)
                    if summary is not None:
                        summaries.append(summary)
            except Exception as e:  # noted, and the churn goes on: nothing may raise
                raised.append(e)
        assert writer.wait() == 0 and int(writer.stdout.read()) > 50  # it did change things
        if how == "live":
            left, _ = converge(lw, ws, src)
        else:
            summaries.append(ws.refresh() if how == "refresh" else ws.refresh_paths(paths))
            left = differences(ws, src)
    assert summaries and left == {}, f"{len(summaries)} refreshes, the last {summaries[-1]}"
    assert raised == []


# --------------------------------------------------------------------------------------------------
# Beside a burst of `git checkout`

needs_git = pytest.mark.skipif(shutil.which("git") is None,
                               reason="git is not installed (the Debian package git; scripts/setup.sh installs it)")


def git_env():
    return dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL=os.devnull,
                GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.invalid", GIT_COMMITTER_NAME="t",
                GIT_COMMITTER_EMAIL="t@example.invalid")


def git(repo, *args):
    subprocess.run(["git", "-C", str(repo), *args], check=True, capture_output=True, env=git_env())


def commit(repo, tag):
    git(repo, "add", "-A")
    git(repo, "commit", "-q", "-m", tag)
    git(repo, "tag", tag)


def make_history(repo):
    """A repository whose tags rename, delete, swap a file for a directory and back, add new
    directories, change an executable bit alone, and grow a file; v1 checked out."""
    git(repo.parent, "init", "-q", repo.name)
    git(repo, "config", "gc.auto", "0")
    git(repo, "config", "maintenance.auto", "false")
    git(repo, "config", "advice.detachedHead", "false")
    for rel in ("a.txt", "b.txt", "lib/x.py", "lib/y.py", "run.sh", "swap", "docs/readme"):
        write(repo / rel, f"{rel} in v1\n".encode())
    commit(repo, "v1")
    git(repo, "mv", "a.txt", "renamed.txt")
    os.unlink(repo / "b.txt")
    os.unlink(repo / "swap")
    for rel in ("swap/inner.txt", "swap/deep/z.txt", "newdir/n1", "newdir/sub/n2"):
        write(repo / rel, f"{rel} in v2\n".encode())
    os.chmod(repo / "run.sh", 0o755)
    write(repo / "lib/x.py", b"x, longer in v2\n")
    commit(repo, "v2")
    shutil.rmtree(repo / "swap")
    write(repo / "swap", b"a file again in v3\n")
    shutil.rmtree(repo / "lib")
    write(repo / "newdir/n1", b"n1 in v3\n")
    write(repo / "data.bin", random.Random(3).randbytes(300_000))
    commit(repo, "v3")
    os.chmod(repo / "run.sh", 0o644)  # the mode alone
    git(repo, "mv", "renamed.txt", "a.txt")
    write(repo / "lib/x.py/now-a-directory", b"v4\n")
    commit(repo, "v4")
    git(repo, "checkout", "-q", "v1")


@needs_git
@pytest.mark.parametrize("strategy", STRATEGIES)
def test_a_live_workspace_ends_equal_to_a_repository_after_a_burst_of_checkouts(tmp_path, strategy):
    repo = tmp_path / "repo"
    make_history(repo)
    ws = Workspace.init(str(tmp_path / "ws"), strategy)
    ws.map(str(repo), "/repo")
    rng = random.Random(strategy)
    # Ending on v4 then v3 flips run.sh's execute bit alone, besides the swaps back.
    tags = [rng.choice(["v1", "v2", "v3", "v4"]) for _ in range(20)] + ["v4", "v3"]
    burst = "; ".join(f"git checkout -q {tag} || exit 1" for tag in tags)
    with brindlex.watch_workspace(ws, debounce_ms=FAST) as lw:
        checkouts = subprocess.Popen(["sh", "-c", burst], cwd=repo, env=git_env(),
                                     stderr=subprocess.PIPE, text=True)
        while checkouts.poll() is None:
            lw.next_refresh(0.2)
        assert checkouts.wait() == 0, checkouts.stderr.read()
        left, _ = converge(lw, ws, repo, mount="repo")
    assert left == {}
    assert os.path.isfile(repo / "swap") and not os.path.exists(repo / "lib")  # v3 it is
    assert os.stat(repo / "run.sh").st_mode & 0o111
