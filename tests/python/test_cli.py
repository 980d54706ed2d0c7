"""The command-line tool, run in a child process as `python -m brindlex` and as the console script
`brindlex`; terminal behaviour (progress, Ctrl-C) on a pseudo-terminal."""

import ast
import importlib.metadata
import importlib.resources
import json
import os
import pty
import re
import shutil
import signal
import stat
import subprocess
import sys
import sysconfig
import time

import pytest

import brindlex
from brindlex import Workspace
from conftest import files_under, read_manifest, write, write_manifest

COMMANDS = ["init", "status", "map", "map-batch", "stat", "glob", "cat", "mkdir", "rmdir", "cp", "mv",
            "rename", "unmap", "refresh", "snapshot", "snapshots", "snapshot-destroy", "snapshot-cat", "export",
            "completion", "watch"]
RUNNERS = ["module", "script"]


def child_env(**extra):
    # The child imports the same brindlex as this process, installed or staged.
    return dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(brindlex.__file__)), **extra)


def command_line(via):
    if via == "module":
        return [sys.executable, "-m", "brindlex"]
    script = shutil.which("brindlex", path=sysconfig.get_path("scripts"))
    if script is None:
        pytest.skip("console script test skipped: brindlex is on PYTHONPATH, not installed, so it has no script")
    return [script]


def cli(*args, cwd=None, via="module", env=None):
    return subprocess.run([*command_line(via), *args], capture_output=True, cwd=cwd, env=env or child_env(),
                          timeout=60)


def ok(*args, cwd=None, via="module"):
    done = cli(*args, cwd=cwd, via=via)
    assert done.returncode == 0, done.stderr.decode()
    assert done.stderr == b""
    return done.stdout.decode()


def human(text):
    """The "key  value" lines of a human-readable dict, as a dict of str."""
    return dict(line.split(None, 1) for line in text.splitlines())


def on_terminal(*args, via="module", on_output=None):
    """Runs the tool with stderr on a pseudo-terminal (stdout stays a pipe). ``on_output(proc, shown)``
    is called with everything the terminal has shown so far, after each read. Returns the exit status,
    stdout and the terminal's bytes."""
    master, slave = pty.openpty()
    proc = subprocess.Popen([*command_line(via), *args], stdout=subprocess.PIPE, stderr=slave, env=child_env())
    os.close(slave)
    shown = b""
    try:
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: the child has closed the terminal
                break
            if not chunk:
                break
            shown += chunk
            if on_output is not None:
                on_output(proc, shown)
        out = proc.stdout.read()
        return proc.wait(timeout=60), out.decode(), shown.replace(b"\r\n", b"\n").decode()
    finally:
        os.close(master)
        proc.stdout.close()
        if proc.poll() is None:
            proc.kill()


@pytest.fixture
def src(tmp_path):
    base = tmp_path / "src"
    (base / "sub").mkdir(parents=True)
    (base / "a.txt").write_bytes(b"alpha\n")
    (base / "sub" / "b.bin").write_bytes(bytes(range(256)))
    return str(base)


@pytest.fixture
def mapped(root, src):
    ok("init", root, "--strategy", "symlink")
    ok("map", root, src, "/m")
    return root


@pytest.mark.parametrize("command", COMMANDS)
def test_every_command_has_help(command):
    out = ok(command, "--help")
    assert out.startswith(f"usage: brindlex {command} ")
    assert "--json" in out
    assert "exit status:" in out and "130  interrupted" in out


def test_no_command_is_a_usage_error():
    done = cli()
    assert done.returncode == 2 and b"usage: brindlex" in done.stderr


def test_init_and_status_human_and_json(root):
    out = human(ok("init", root, "--strategy", "virtual"))
    assert out["total_entries"] == "0" and out["materialized_root"] == root
    status = json.loads(ok("status", root, "--json"))
    assert status == {**Workspace.open(root).status(), "strategy": "virtual"}
    assert list(status) == ["total_entries", "source_roots", "materialized_root", "last_updated_epoch_secs",
                            "strategy"]


def test_map_prints_the_counts(root, src):
    ok("init", root, "--strategy", "symlink")
    out = human(ok("map", root, src, "/m"))
    assert out == {"entries_added": "4", "reflinked": "0", "copied": "0", "symlinked": "2", "dirs_created": "2",
                   "errors": "0"}
    other = os.path.join(os.path.dirname(src), "other.txt")
    open(other, "w").close()
    counts = json.loads(ok("map", root, other, "/again", "--json"))
    assert counts == {"entries_added": 1, "reflinked": 0, "copied": 0, "symlinked": 1, "dirs_created": 0,
                      "errors": 0, "skipped_links": 0}
    assert list(counts)[-2:] == ["errors", "skipped_links"]
    assert Workspace.open(root).exists("/m/sub/b.bin") and Workspace.open(root).exists("/again")


def test_map_resolves_a_relative_source_where_it_was_typed(root, src):
    ok("init", root, "--strategy", "virtual")
    ok("map", root, "src", "/m", cwd=os.path.dirname(src))
    assert Workspace.open(root).stat("/m/a.txt")["source_path"] == os.path.join(src, "a.txt")


@pytest.mark.parametrize(
    "name, content",
    [
        ("pairs.json", lambda s: json.dumps([[f"{s}/a.txt", "/x/a"], [f"{s}/sub/b.bin", "/x/b"]])),
        ("pairs-object.json", lambda s: json.dumps({f"{s}/a.txt": "/x/a", f"{s}/sub/b.bin": "/x/b"})),
        ("pairs.tsv", lambda s: f"# source\tvirtual\n\n{s}/a.txt\t/x/a\n{s}/sub/b.bin\t/x/b\n"),
    ],
    ids=["json-list", "json-object", "tsv"],
)
def test_map_batch_reads_json_and_tsv(root, src, tmp_path, name, content):
    pairs = tmp_path / name
    pairs.write_text(content(src))
    ok("init", root, "--strategy", "virtual")
    counts = json.loads(ok("map-batch", root, str(pairs), "--json"))
    assert counts == {"entries_added": 2, "reflinked": 0, "copied": 0, "symlinked": 0, "dirs_created": 0}
    ws = Workspace.open(root)
    assert ws.rglob("/x/*") == ["/x/a", "/x/b"]
    assert ws.stat("/x/b")["source_path"] == f"{src}/sub/b.bin"


def test_stat_glob_and_cat(mapped, src):
    st = json.loads(ok("stat", mapped, "/m/sub/b.bin", "--json"))
    assert st == Workspace.open(mapped).stat("/m/sub/b.bin")
    assert human(ok("stat", mapped, "/m/a.txt"))["entry_type"] == "File"
    assert ok("glob", mapped, "/m/**").splitlines() == Workspace.open(mapped).rglob("/m/**")
    assert sorted(ok("glob", mapped, "/m/**").splitlines()) == ["/m/a.txt", "/m/sub", "/m/sub/b.bin"]
    assert json.loads(ok("glob", mapped, "**/*.txt", "--json")) == ["/m/a.txt"]
    done = cli("cat", mapped, "/m/sub/b.bin")
    assert done.returncode == 0 and done.stdout == bytes(range(256))


def test_edits(mapped):
    ok("mkdir", mapped, "/d/e")
    ok("cp", mapped, "/m", "/c")
    ok("mv", mapped, "/c/a.txt", "/d/e/a.txt")
    ok("rename", mapped, "/d/e/a.txt", "renamed.txt")
    ok("rmdir", mapped, "-r", "/c")
    ws = Workspace.open(mapped)
    assert sorted(ws.rglob("**")) == ["/d/e", "/d/e/renamed.txt", "/m", "/m/a.txt", "/m/sub", "/m/sub/b.bin"]
    assert os.path.islink(os.path.join(mapped, "d", "e", "renamed.txt"))
    assert json.loads(ok("unmap", mapped, "/m", "--json")) == {"entries_removed": 4}
    assert human(ok("unmap", mapped, "/d")) == {"entries_removed": "2"}
    assert Workspace.open(mapped).rglob("**") == []


def test_export(mapped, src):
    lines = ok("export", mapped).splitlines()
    assert lines == [f"{src}/a.txt\t/m/a.txt", f"{src}/sub/b.bin\t/m/sub/b.bin"]
    assert ok("export", mapped, "--reverse", "--relative-to", src).splitlines() == [
        "/m/a.txt\ta.txt", "/m/sub/b.bin\tsub/b.bin"]
    as_json = json.loads(ok("export", mapped, "--json"))
    assert as_json == Workspace.open(mapped).export_mapping()


# (arguments after ROOT, text that the error line must hold)
ERRORS = [
    (["stat", "{r}", "/m/missing.txt"], "/m/missing.txt"),
    (["cat", "{r}", "/m/sub"], "cannot read directory /m/sub"),
    (["map", "{r}", "{s}", "relative"], "mount point must be an absolute virtual path"),
    (["rmdir", "{r}", "/m"], "directory /m is not empty"),
    (["glob", "{r}", "[a"], "unclosed character class"),
    (["status", "{r}/nowhere"], "{r}/nowhere is not a workspace"),
    (["map-batch", "{r}", "{r}/no-such-pairs.tsv"], "{r}/no-such-pairs.tsv"),
    (["export", "{r}", "--relative-to", "{s}/sub"], "is not under base"),
]


@pytest.mark.parametrize("args, needle", ERRORS, ids=[" ".join(a[:1]) + str(i) for i, (a, _) in enumerate(ERRORS)])
def test_errors_are_one_line_on_stderr_with_a_nonzero_exit(mapped, src, args, needle):
    fill = lambda t: t.format(r=mapped, s=src)  # noqa: E731
    done = cli(*[fill(a) for a in args])
    assert done.returncode == 1
    assert done.stdout == b""
    lines = done.stderr.decode().splitlines()
    assert len(lines) == 1, lines
    assert lines[0].startswith(f"brindlex {args[0]}: ")
    assert fill(needle) in lines[0]
    assert "Error" not in lines[0]  # what went wrong in words, not an exception's class


def test_bad_tsv_line_names_the_file_and_line(root, tmp_path):
    pairs = tmp_path / "bad.tsv"
    pairs.write_text("only-one-field\n")
    ok("init", root)
    done = cli("map-batch", root, str(pairs))
    assert done.returncode == 1
    assert f"{pairs}:1: expected SOURCE<TAB>VIRTUAL_PATH, got 1 fields" in done.stderr.decode()
    assert Workspace.open(root).status()["total_entries"] == 0


# --------------------------------------------------------------------------------------------------
# Version


@pytest.mark.parametrize("via", RUNNERS)
def test_version_comes_from_the_package(via):
    assert ok("--version", via=via) == f"brindlex {brindlex.__version__}\n"
    assert re.fullmatch(r"\d+\.\d+\.\d+\S*", brindlex.__version__)
    # The distribution's metadata is read from the same place when the package is built.
    assert importlib.metadata.version("brindlex") == brindlex.__version__


# --------------------------------------------------------------------------------------------------
# Exit status: 0 only when everything asked for was done


@pytest.fixture
def fifo_src(src):
    """The source tree with a named pipe in it: listed like a file, but it cannot be cloned or copied."""
    os.mkfifo(os.path.join(src, "sub", "pipe"))
    return src


@pytest.mark.parametrize("via", RUNNERS)
def test_map_with_a_file_that_cannot_be_placed_names_it_and_exits_1(root, fifo_src, via):
    ok("init", root, "--strategy", "reflink", via=via)
    done = cli("map", root, fifo_src, "/m", "--json", via=via)
    assert done.returncode == 1
    counts = json.loads(done.stdout)
    assert counts["reflinked"] + counts["copied"] == 2  # which of the two depends on the file system
    assert {k: counts[k] for k in ("entries_added", "symlinked", "dirs_created", "errors")} == {
        "entries_added": 5, "symlinked": 0, "dirs_created": 2, "errors": 1}
    lines = done.stderr.decode().splitlines()
    assert len(lines) == 2, lines
    assert lines[0].startswith("brindlex map: /m/sub/pipe: ") and "FIFO" in lines[0]
    assert lines[1] == ("brindlex map: 1 of the entries could not be placed (named above); the catalog keeps them, "
                        "marked as not placed")
    ws = Workspace.open(root)
    assert ws.stat("/m/sub/pipe")["materialized"] is False and ws.stat("/m/a.txt")["materialized"] is True


def test_map_batch_with_a_file_that_cannot_be_placed_names_it_and_exits_1(root, fifo_src, tmp_path):
    pairs = tmp_path / "pairs.tsv"
    pairs.write_text(f"{fifo_src}/a.txt\t/x/a\n{fifo_src}/sub/pipe\t/x/pipe\n")
    ok("init", root, "--strategy", "reflink")
    done = cli("map-batch", root, str(pairs))
    assert done.returncode == 1
    assert human(done.stdout.decode())["entries_added"] == "2"
    lines = done.stderr.decode().splitlines()
    assert len(lines) == 2, lines
    assert lines[0].startswith("brindlex map-batch: /x/pipe: ") and "FIFO" in lines[0]
    assert lines[1].startswith("brindlex map-batch: 1 of the entries could not be placed")
    assert Workspace.open(root).stat("/x/pipe")["materialized"] is False


def test_refresh_with_a_file_that_cannot_be_placed_exits_1_and_changes_nothing(root, src):
    ok("init", root, "--strategy", "reflink")
    ok("map", root, src, "/m")
    os.mkfifo(os.path.join(src, "pipe"))
    before = Workspace.open(root).rglob("**")
    done = cli("refresh", root)
    assert done.returncode == 1
    assert human(done.stdout.decode())["errors"] == "1"
    # The problem with its path and reason, then what became of the refresh; nothing counted as done.
    lines = done.stderr.decode().splitlines()
    assert len(lines) == 2, lines
    assert lines[0].startswith("brindlex refresh: /m/pipe: ") and "FIFO" in lines[0], lines[0]
    assert lines[1] == (f"brindlex refresh: {root}: 1 problem(s) found (named above); the refresh was rolled back, "
                        "nothing changed")
    assert human(done.stdout.decode())["added"] == "0"
    assert Workspace.open(root).rglob("**") == before


def test_links_in_a_source_are_counted_in_one_line_and_not_placed(root, src):
    for i in range(3):
        os.symlink("a.txt", os.path.join(src, f"link{i}.txt"))
    ok("init", root, "--strategy", "reflink")
    done = cli("map", root, src, "/m")
    assert done.returncode == 0, done.stderr
    hint = f"skipped 3 symbolic links; brindlex status {root} --stale lists them\n"
    assert done.stderr.decode() == "brindlex map: " + hint
    assert not Workspace.open(root).exists("/m/link0.txt")
    done = cli("refresh", root)
    assert done.returncode == 0
    assert done.stderr.decode() == "brindlex refresh: " + hint
    # With --json, the count beside the others.
    assert json.loads(cli("--json", "refresh", root).stdout)["skipped_links"] == 3
    # And status --stale names them.
    lines = ok("status", root, "--stale").splitlines()
    assert lines[0] == "symbolic links in the sources, not followed: 3"
    assert sorted(lines[1:]) == [f"  {src}/link{i}.txt" for i in range(3)]


def test_a_mount_already_held_is_refused_even_before_its_source_exists(mapped, tmp_path):
    notyet = str(tmp_path / "notyet")
    done = cli("map", mapped, notyet, "/m")
    assert done.returncode == 1
    assert done.stderr.decode() == "brindlex map: /m already exists\n"
    assert Workspace.open(mapped).status()["source_roots"] == 1


@pytest.mark.parametrize("as_json", [False, True])
def test_a_refresh_that_fails_names_every_problem_with_path_and_reason(root, src, tmp_path, as_json):
    # Two roots that meet only once both have changed: a new file of the first lands where the
    # second source, which did not exist when it was mapped, now puts its directory.
    ok("init", root, "--strategy", "reflink")
    ok("map", root, src, "/m")
    later = tmp_path / "later"
    assert cli("map", root, str(later), "/m/later").returncode == 0
    (tmp_path / "src" / "later").write_bytes(b"a file of the first source")
    later.mkdir()
    (later / "x.txt").write_bytes(b"x")
    before = Workspace.open(root).rglob("**")
    done = cli("refresh", root, *(["--json"] if as_json else []))
    assert done.returncode == 1
    lines = done.stderr.decode().splitlines()
    assert lines[0] == "brindlex refresh: /m/later: another entry already holds this place"
    assert lines[-1].endswith("the refresh was rolled back, nothing changed")
    if as_json:
        printed = json.loads(done.stdout)
        assert printed["problems"] == [{"path": "/m/later", "problem": "another entry already holds this place"}]
        assert (printed["added"], printed["errors"]) == (0, 1)
    assert Workspace.open(root).rglob("**") == before


def test_unmap_of_a_mount_that_holds_nothing_exits_1(mapped):
    done = cli("unmap", mapped, "/nope")
    assert done.returncode == 1
    assert done.stderr.decode() == "brindlex unmap: /nope: no entry or source root at or under it; nothing was unmapped\n"
    assert done.stdout == b""
    assert Workspace.open(mapped).exists("/m/a.txt")


# --------------------------------------------------------------------------------------------------
# Careless use: an existing workspace, a directory that is not one, a source that does not exist


def test_init_refuses_an_existing_workspace_unless_forced(mapped):
    done = cli("init", mapped, "--strategy", "virtual")
    assert done.returncode == 1
    assert done.stderr.decode() == (f"brindlex init: {mapped} is a workspace already; brindlex init --force {mapped} "
                                    "starts it again with an empty catalog (the files it placed stay where they "
                                    "are)\n")
    assert Workspace.open(mapped).status()["total_entries"] == 4
    out = human(ok("init", mapped, "--strategy", "virtual", "--force"))
    assert out["total_entries"] == "0" and out["strategy"] == "virtual"


# Every command that opens a workspace, with arguments after ROOT.
ON_A_WORKSPACE = [
    ["status"], ["map", "/etc/hostname", "/h"], ["map-batch", "pairs.json"], ["stat", "/a"], ["glob", "**"],
    ["cat", "/a"], ["mkdir", "/d"], ["rmdir", "/d"], ["cp", "/a", "/b"], ["mv", "/a", "/b"], ["rename", "/a", "b"],
    ["unmap", "/a"], ["refresh"], ["snapshot", "s"], ["snapshots"], ["snapshot-destroy", "s"],
    ["snapshot-cat", "s", "/a"], ["export"], ["watch"],
]


@pytest.mark.parametrize("args", ON_A_WORKSPACE, ids=[a[0] for a in ON_A_WORKSPACE])
@pytest.mark.parametrize("where", ["empty-dir", "missing"])
def test_a_directory_that_is_not_a_workspace_is_named_as_such(tmp_path, args, where):
    root = tmp_path / "plain"
    if where == "empty-dir":
        root.mkdir()
    done = cli(args[0], str(root), *args[1:], cwd=tmp_path)
    assert done.returncode == 1
    assert done.stdout == b""
    assert done.stderr.decode() == (f"brindlex {args[0]}: {root} is not a workspace (no .brindlex/manifest.json); "
                                    f"create one with brindlex init {root}\n")
    assert (os.listdir(root) == []) if where == "empty-dir" else not root.exists()


def test_not_a_workspace_through_the_console_script_quotes_a_root_with_a_space(tmp_path):
    root = tmp_path / "my ws"
    done = cli("status", str(root), via="script")
    assert done.returncode == 1
    assert done.stderr.decode().endswith(f"create one with brindlex init '{root}'\n")


def test_map_of_a_missing_source_warns_and_a_later_refresh_fills_it(root, tmp_path):
    ok("init", root, "--strategy", "symlink")
    missing = tmp_path / "later"
    done = cli("map", root, str(missing), "/later")
    assert done.returncode == 0
    assert done.stderr.decode() == (f"brindlex map: warning: {missing} does not exist; it was recorded at /later "
                                    f"with no entries, and brindlex refresh {root} fills it once it exists\n")
    assert human(done.stdout.decode()) == {k: "0" for k in ("entries_added", "reflinked", "copied", "symlinked",
                                                            "dirs_created", "errors")}
    assert Workspace.open(root).status()["source_roots"] == 1
    write(missing / "f.txt", b"now")
    assert json.loads(ok("refresh", root, "--json"))["added"] >= 1
    assert ok("cat", root, "/later/f.txt") == "now"


# --------------------------------------------------------------------------------------------------
# Errors name the operation and its operands


# (arguments after the command and ROOT, the whole stderr line after "brindlex COMMAND: ")
WORDED_ERRORS = [
    (["mkdir", "/m"], "/m already exists"),
    (["mkdir", "/m/sub/"], "/m/sub already exists"),
    (["cp", "/m/a.txt", "/m/sub"], "/m/sub already exists"),
    (["rename", "/m/a.txt", "sub"], "/m/sub already exists"),
    (["stat", "/m/missing.txt"], "/m/missing.txt: no such entry"),
    (["mv", "/nope", "/m/q"], "/nope: no such entry"),
    (["rename", "/m/a.txt", "a/b"], "/m/a.txt a/b: new name must not contain path separators"),
    (["mkdir", ""], "'': empty path"),
]


@pytest.mark.parametrize("args, line", WORDED_ERRORS, ids=[f"{a[0]}-{i}" for i, (a, _) in enumerate(WORDED_ERRORS)])
def test_errors_name_the_operation_and_operands(mapped, args, line):
    done = cli(args[0], mapped, *args[1:])
    assert done.returncode == 1
    assert done.stderr.decode() == f"brindlex {args[0]}: {line}\n"


def test_an_os_error_of_the_core_names_what_was_asked(mapped):
    done = cli("mv", mapped, "/m", "/m/sub/inside")
    assert done.returncode == 1
    line = done.stderr.decode()
    assert line.startswith("brindlex mv: /m /m/sub/inside: ") and line.count("\n") == 1
    assert Workspace.open(mapped).exists("/m/a.txt")


# --------------------------------------------------------------------------------------------------
# Progress on a terminal, nothing otherwise; Ctrl-C


def make_tree(base, count):
    for i in range(count):
        write(os.path.join(base, f"d{i // 100}", f"f{i}"), b"%d" % i)
    return str(base)


PROGRESS = re.compile(r"\r\x1b\[Kplacing ([\d,]+)/([\d,]+) files  (?:[\d,]+|--) files/s  (?:\d+:\d\d|--:--) left")
# What a command that lists its sources shows first, before it has anything to count.
LISTING = "\r\x1b[Klisting sources\u2026"


@pytest.mark.parametrize("command", ["map", "map-batch"])
def test_progress_goes_to_stderr_only_on_a_terminal(root, tmp_path, command):
    src = make_tree(tmp_path / "tree", 300)
    if command == "map":
        args = [src, "/t"]
    else:
        pairs = tmp_path / "pairs.json"
        pairs.write_text(json.dumps([[f"{src}/d{i // 100}/f{i}", f"/t/{i}"] for i in range(300)]))
        args = [str(pairs)]
    ok("init", root, "--strategy", "reflink")
    status, out, shown = on_terminal(command, root, *args)
    assert status == 0, shown
    entries = 304 if command == "map" else 300  # a map places the directories too
    assert human(out)["entries_added"] == str(entries)
    # The totals are the core's: what it places, counted as it goes.
    counts = [(int(d.replace(",", "")), int(t.replace(",", ""))) for d, t in PROGRESS.findall(shown)]
    assert counts and counts[-1] == (entries, entries) and all(t == entries for _, t in counts)
    assert [d for d, _ in counts] == sorted(d for d, _ in counts)
    assert shown.endswith("\r\x1b[K")  # the line is cleared, nothing else is printed
    if command == "map":
        assert shown.startswith(LISTING)  # from the start, before the listing is done
        shown = shown[len(LISTING):]
    assert PROGRESS.sub("", shown) == "\r\x1b[K"

    # The same with stderr not a terminal: not a byte.
    Workspace.open(root).unmap("/t")
    assert ok(command, root, *args) == out


@pytest.fixture(scope="module")
def big_tree(tmp_path_factory):
    return make_tree(tmp_path_factory.mktemp("big") / "tree", 20000)


@pytest.mark.parametrize("via", RUNNERS)
def test_ctrl_c_stops_a_map_cleanly(tmp_path, big_tree, via):
    def interrupt(proc, shown):
        if PROGRESS.search(shown.decode()) and proc.poll() is None and not sent:
            sent.append(proc.send_signal(signal.SIGINT))

    for attempt in range(3):
        root = str(tmp_path / f"ws{attempt}")
        ok("init", root, "--strategy", "reflink")
        sent = []
        status, out, shown = on_terminal("map", root, big_tree, "/big", via=via, on_output=interrupt)
        if status == 0:
            continue  # the map was done before the signal came; try again
        assert sent and status == 130, shown
        assert out == ""
        assert "Traceback" not in shown
        assert shown.endswith("\r\x1b[Kbrindlex map: interrupted\n")
        assert Workspace.open(root).status()["total_entries"] == 0
        assert files_under(root) == []
        return
    pytest.fail("every map finished before Ctrl-C arrived")


PHASE = re.compile(r"\r\x1b\[K(hashing|applying|verifying|snapshot|removing) ([\d,]+)/([\d,]+) files  "
                   r"(?:[\d,]+|--) files/s  (?:\d+:\d\d|--:--) left")


def test_long_commands_show_their_progress_on_a_terminal_only(tmp_path, big_tree):
    root = str(tmp_path / "ws")
    ok("init", root, "--strategy", "reflink")
    ok("map", root, big_tree, "/big")
    entries = 20000 + 201  # the files, their 200 directories and /big
    # Each long phase of these commands tells how far it has come, named, in the style of map's line,
    # from its start; the command's own output follows a cleared line. (A verifying refresh records
    # every hash the first time: it applies that after hashing. Removal may count one thread's half.)
    commands = [(["verify"], {"verifying": entries}),
                (["refresh", "--verify-hashes"], {"hashing": 20000, "applying": None}),
                (["snapshot", "s"], {"snapshot": entries}),
                (["unmap", "/big"], {"removing": None})]
    for args, phases in commands:
        status, out, shown = on_terminal(*args[:1], root, *args[1:])
        assert status == 0, shown
        if args[0] == "refresh":
            assert shown.startswith(LISTING)
            shown = shown[len(LISTING):]
        counts = [(p, int(d.replace(",", "")), int(t.replace(",", ""))) for p, d, t in PHASE.findall(shown)]
        assert [p for p, _, _ in counts][:1] == list(phases)[:1], f"{args[0]} showed {shown!r}"
        for phase, total in phases.items():
            done = [d for p, d, _ in counts if p == phase]
            totals = {t for p, _, t in counts if p == phase}
            assert done == sorted(done) and len(totals) <= 1, (args, phase, totals)
            assert total is None or totals <= {total}, (args, phase, totals)
            assert all(d <= t for p, d, t in counts)
        assert {p for p, _, _ in counts} <= set(phases)
        assert shown.endswith("\r\x1b[K") and PHASE.sub("", shown) == "\r\x1b[K", repr(PHASE.sub("", shown))
    # Without a terminal, not a byte on stderr (ok() asserts that).
    ok("map", root, big_tree, "/big")
    ok("verify", root)
    ok("refresh", root, "--verify-hashes")
    ok("snapshot", root, "t")
    ok("unmap", root, "/big")


# --------------------------------------------------------------------------------------------------
# mkdir -p, glob's hint and host paths


def test_mkdir_p_makes_the_missing_parents_and_accepts_a_directory_that_is_there(mapped):
    ok("mkdir", mapped, "-p", "/p/q/r")
    ok("mkdir", mapped, "-p", "/p/q/r")  # there already, as a directory: fine
    ok("mkdir", mapped, "--parents", "/m/sub/new")  # parents from a mapped tree count
    ws = Workspace.open(mapped)
    assert [ws.stat(p)["entry_type"] for p in ("/p", "/p/q", "/p/q/r", "/m/sub/new")] == ["Directory"] * 4
    # A file in the way is an error naming it, and the change is not half made.
    done = cli("mkdir", mapped, "-p", "/m/a.txt/x/y")
    assert done.returncode == 1
    assert done.stderr.decode() == "brindlex mkdir: /m/a.txt exists and is not a directory\n"
    assert not Workspace.open(mapped).exists("/m/a.txt/x")
    # Without -p, an existing directory is still an error.
    done = cli("mkdir", mapped, "/p/q")
    assert done.returncode == 1 and done.stderr.decode() == "brindlex mkdir: /p/q already exists\n"


@pytest.mark.parametrize("pattern, meant", [("*.txt", "/**/*.txt"),
                                            ("sub/b.bin", "/**/sub/b.bin")])
def test_a_relative_glob_pattern_gets_a_hint_and_exits_as_before(mapped, pattern, meant):
    done = cli("glob", mapped, pattern)
    assert done.returncode == 0 and done.stdout == b""
    assert done.stderr.decode() == f"brindlex glob: patterns are anchored at /: did you mean '{meant}'?\n"
    assert ok("glob", mapped, meant) != ""  # the hint is a pattern that matches
    assert ok("glob", mapped, "/nothing/*") == ""  # an anchored pattern that matches nothing gets no hint


def test_glob_host_prints_host_paths_for_host_tools(mapped):
    paths = ok("glob", mapped, "--host", "/m/**").splitlines()
    assert paths == [os.path.join(mapped, p.lstrip("/")) for p in ok("glob", mapped, "/m/**").splitlines()]
    assert all(os.path.lexists(p) for p in paths) and os.path.join(mapped, "m", "a.txt") in paths
    done = cli("glob", mapped, "--host", "-0", "/m/**/*.txt")
    assert done.returncode == 0 and done.stdout == os.path.join(mapped, "m", "a.txt").encode() + b"\0"
    # Relative to where it is run, ROOT is made absolute.
    rel = ok("glob", os.path.basename(mapped), "--host", "/m/a.txt", cwd=os.path.dirname(mapped))
    assert rel == os.path.join(mapped, "m", "a.txt") + "\n"


# --------------------------------------------------------------------------------------------------
# JSON from every command, --json before or after it


@pytest.mark.parametrize("place", ["before", "after"])
def test_every_command_prints_json(tmp_path, src, place):
    root = str(tmp_path / "ws")
    pairs = tmp_path / "pairs.json"
    pairs.write_text(json.dumps([[f"{src}/a.txt", "/p/a"]]))

    def run(*args):
        return json.loads(ok("--json", *args) if place == "before" else ok(*args, "--json"))

    assert run("init", root, "--strategy", "symlink")["strategy"] == "symlink"
    assert run("map", root, src, "/m")["entries_added"] == 4
    assert run("map-batch", root, str(pairs)) == {"entries_added": 1, "reflinked": 0, "copied": 0,
                                                  "symlinked": 1, "dirs_created": 0}
    assert run("status", root)["total_entries"] == 5
    assert run("stat", root, "/m/a.txt")["size_bytes"] == 6
    globbed = run("glob", root, "/m/*")
    assert globbed == Workspace.open(root).rglob("/m/*") and sorted(globbed) == ["/m/a.txt", "/m/sub"]
    assert run("cat", root, "/m/a.txt") == {"path": "/m/a.txt", "size": 6, "content_base64": "YWxwaGEK"}
    assert run("mkdir", root, "/d") == {"ok": True, "path": "/d"}
    assert run("cp", root, "/m/a.txt", "/d/a") == {"ok": True, "from": "/m/a.txt", "to": "/d/a"}
    assert run("mv", root, "/d/a", "/d/b") == {"ok": True, "from": "/d/a", "to": "/d/b"}
    assert run("rename", root, "/d/b", "c") == {"ok": True, "path": "/d/b", "new_name": "c"}
    assert run("rmdir", root, "/d", "-r") == {"ok": True, "path": "/d", "recursive": True}
    assert run("unmap", root, "/p") == {"entries_removed": 1}
    assert run("refresh", root) == {"added": 0, "refreshed": 0, "removed": 0, "errors": 0, "problems": [],
                                    "skipped_links": 0, "kept": []}
    assert run("snapshot", root, "s") == {"ok": True, "snapshot": "s"}
    assert run("snapshots", root) == ["s"]
    assert run("snapshot-cat", root, "s", "/m/a.txt")["content_base64"] == "YWxwaGEK"
    assert run("snapshot-destroy", root, "s") == {"ok": True, "snapshot": "s"}
    assert run("export", root) == {f"{src}/a.txt": "/m/a.txt", f"{src}/sub/b.bin": "/m/sub/b.bin"}
    assert run("completion", "bash")["script"] == ok("completion", "bash")
    assert sorted(Workspace.open(root).rglob("**")) == ["/m", "/m/a.txt", "/m/sub", "/m/sub/b.bin"]


# --------------------------------------------------------------------------------------------------
# glob in catalog order, -0


def test_glob_keeps_catalog_order_and_separates_with_nul(root, src, tmp_path):
    pairs = tmp_path / "pairs.json"
    pairs.write_text(json.dumps([[f"{src}/a.txt", "/z"], [f"{src}/a.txt", "/a"], [f"{src}/a.txt", "/line\nbreak"]]))
    ok("init", root, "--strategy", "virtual")
    ok("map-batch", root, str(pairs))
    assert cli("glob", root, "/*", "-0").stdout == b"/z\0/a\0/line\nbreak\0"
    assert json.loads(ok("glob", root, "/*", "--json")) == ["/z", "/a", "/line\nbreak"]
    assert ok("glob", root, "/[az]") == "/z\n/a\n"
    done = cli("--json", "glob", root, "/*", "-0")
    assert done.returncode == 2 and b"-0 and --json do not go together" in done.stderr


# --------------------------------------------------------------------------------------------------
# status and stat for people


@pytest.mark.parametrize("layout", ["as-saved", "strategy-last"])
@pytest.mark.parametrize("strategy", ["reflink", "symlink", "virtual"])
def test_status_shows_the_strategy(root, strategy, layout):
    ok("init", root, "--strategy", strategy)
    if layout == "strategy-last":  # a manifest written by another tool, in one line
        manifest = read_manifest(root)
        write_manifest(root, json.dumps({**{k: v for k, v in manifest.items() if k != "strategy"},
                                         "strategy": strategy}, separators=(",", ":")).encode())
    shown = human(ok("status", root))
    assert shown["strategy"] == strategy
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4}", shown["last_updated"])
    assert json.loads(ok("status", root, "--json"))["strategy"] == strategy


@pytest.mark.parametrize("size, shown", [(6, "6 bytes"), (1536, "1.5 KiB (1,536 bytes)"),
                                         (5 * 2**20 + 1, "5.0 MiB (5,242,881 bytes)")])
def test_stat_shows_sizes_and_times_for_people_and_raw_numbers_in_json(root, tmp_path, size, shown):
    f = tmp_path / "f"
    with open(f, "wb") as out:
        out.truncate(size)
    mtime_ns = 1614834367_500000000  # 2021-03-04 05:06:07.5 UTC
    os.utime(f, ns=(mtime_ns, mtime_ns))
    ok("init", root, "--strategy", "virtual")
    ok("map", root, str(f), "/f")
    done = cli("stat", root, "/f", env=child_env(TZ="UTC"))
    assert human(done.stdout.decode()) == {"virtual_path": "/f", "source_path": str(f), "size": shown,
                                           "modified": "2021-03-04 05:06:07 +0000", "entry_type": "File",
                                           "materialized": "yes"}
    raw = json.loads(ok("stat", root, "/f", "--json"))
    assert (raw["size_bytes"], raw["mtime_ns"]) == (size, mtime_ns)


# --------------------------------------------------------------------------------------------------
# bash completion


def complete(script, *words, env=None):
    """What the completion function offers for the command line ``words`` (the last one being typed)."""
    program = ('brindlex() { "$BRINDLEX_PYTHON" -m brindlex "$@"; }\n' + script +
               'COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _brindlex; printf "%s\\n" "${COMPREPLY[@]}"')
    done = subprocess.run(["bash", "-c", program, "bash", "brindlex", *words], capture_output=True, timeout=60,
                          env=child_env(BRINDLEX_PYTHON=sys.executable))
    assert done.returncode == 0, done.stderr
    return [w for w in done.stdout.decode().split("\n") if w]


@pytest.mark.parametrize("via", RUNNERS)
def test_bash_completion(mapped, src, via):
    script = ok("completion", "bash", via=via)
    assert script.rstrip().endswith("complete -F _brindlex brindlex")
    Workspace.open(mapped).snapshot("before")
    assert complete(script, "ma") == ["map", "map-batch"]
    assert complete(script, "--js") == ["--json"]
    assert complete(script, "init", mapped, "--st") == ["--strategy"]
    assert complete(script, "init", mapped, "--strategy", "s") == ["symlink"]
    assert sorted(complete(script, "--json", "stat", mapped, "/m/")) == ["/m/a.txt", "/m/sub"]
    assert complete(script, "mv", mapped, "/m/a.txt", "/m/s") == ["/m/sub"]
    assert complete(script, "snapshot-cat", mapped, "") == ["before"]
    assert complete(script, "map", mapped, src + "/s") == [src + "/sub"]
    assert complete(script, "rename", mapped, "/m/a.txt", "") == []
    assert complete(script, "mkdir", mapped, "--w") == ["--wait"]
    assert complete(script, "mkdir", mapped, "--wait", "") == []  # a number: no file names offered
    assert complete(script, "mkdir", mapped, "--wait", "5", "/m/s") == ["/m/sub"]
    assert complete(script, "watch", mapped, "--debounce-ms", "") == []  # a number too
    assert complete(script, "export", mapped, "--relative-to", src + "/s") == [src + "/sub"]  # a DIR


# --------------------------------------------------------------------------------------------------
# zsh and fish completion


def fish_complete(script, line):
    """What fish offers for the command line ``line`` (its last word being typed), without descriptions."""
    program = ('function brindlex; $BRINDLEX_PYTHON -m brindlex $argv; end\n' + script +
               '\ncomplete -C $argv[1]')
    done = subprocess.run(["fish", "--no-config", "-c", program, line], capture_output=True, timeout=60,
                          env=child_env(BRINDLEX_PYTHON=sys.executable))
    assert done.returncode == 0, done.stderr
    return sorted(w.split("\t")[0] for w in done.stdout.decode().split("\n") if w)


@pytest.mark.skipif(shutil.which("fish") is None, reason="fish is not installed (scripts/setup.sh installs it)")
def test_fish_completion(mapped, src):
    script = ok("completion", "fish")
    assert subprocess.run(["fish", "--no-config", "-n"], input=script.encode(), timeout=60).returncode == 0
    Workspace.open(mapped).snapshot("before")
    assert fish_complete(script, "brindlex ma") == ["map", "map-batch"]
    assert fish_complete(script, f"brindlex init {mapped} --st") == ["--strategy"]
    assert fish_complete(script, f"brindlex init {mapped} --strategy s") == ["symlink"]
    assert fish_complete(script, f"brindlex stat {mapped} /m/") == ["/m/a.txt", "/m/sub"]
    assert fish_complete(script, f"brindlex --json mv {mapped} /m/a.txt /m/s") == ["/m/sub"]
    assert fish_complete(script, f"brindlex snapshot-cat {mapped} ") == ["before"]
    assert fish_complete(script, f"brindlex mkdir {mapped} --wait 5 /m/s") == ["/m/sub"]
    assert fish_complete(script, f"brindlex completion ") == ["bash", "fish", "zsh"]


@pytest.mark.skipif(shutil.which("zsh") is None, reason="zsh is not installed (scripts/setup.sh installs it)")
def test_zsh_completion_loads_as_a_completion_function():
    script = ok("completion", "zsh")
    assert script.startswith("#compdef brindlex\n")
    assert subprocess.run(["zsh", "-n"], input=script.encode(), timeout=60).returncode == 0
    program = ('autoload -U compinit && compinit -u -D && eval "$(cat)" && whence -w _brindlex && '
               'print -r -- ${_comps[brindlex]}')
    done = subprocess.run(["zsh", "-f", "-c", program], input=script.encode(), capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.decode() == "_brindlex: function\n_brindlex\n"
    # Every command the parser knows is described, with its options.
    for command in ("map", "exclude", "status", "watch", "completion"):
        assert f"'{command}:" in script and f"        {command}) _arguments" in script
    assert "'*--exclude[" in script and "'--stale[" in script


# --------------------------------------------------------------------------------------------------
# The typing stub


def test_stub_gives_every_method_one_line_and_names_the_strategies():
    from test_module import stub_signatures

    stubs = stub_signatures()
    for (cls, name), node in stubs.items():
        if cls not in ("Workspace", "SnapshotWorkspace"):
            continue
        doc = ast.get_docstring(node, clean=False)
        assert doc and "\n" not in doc, f"{cls}.{name}"
    for name in ("init",):
        assert ast.unparse(stubs[("Workspace", name)].args.args[1].annotation) == "_Strategy"
    stub = ast.parse(importlib.resources.files("brindlex").joinpath("_brindlex.pyi").read_text())
    aliases = {n.targets[0].id: ast.unparse(n.value) for n in stub.body if isinstance(n, ast.Assign)}
    assert aliases["_Strategy"] == "Literal['reflink', 'symlink', 'virtual']"


# --------------------------------------------------------------------------------------------------
# Waiting for the workspace lock

LOCK_HOLDING = """
import sys, time
from brindlex import Workspace
ws = Workspace.open(sys.argv[1])
with ws.batch():  # holds the workspace lock until the block ends
    print("holding", flush=True)
    sys.stdin.readline()
"""

CHANGING = [["init", "--force"], ["map", "SRC", "/new"], ["map-batch", "PAIRS"], ["mkdir", "/d"],
            ["rmdir", "/m/a.txt"], ["cp", "/m/a.txt", "/c"], ["mv", "/m/a.txt", "/c"], ["rename", "/m/a.txt", "b"],
            ["unmap", "/m"], ["refresh"], ["snapshot", "t"], ["snapshot-destroy", "s"]]


@pytest.fixture
def lock_holder(mapped):
    Workspace.open(mapped).snapshot("s")
    holder = subprocess.Popen([sys.executable, "-c", LOCK_HOLDING, mapped], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=child_env())
    assert holder.stdout.readline().strip() == "holding"
    with open(f"/proc/{holder.pid}/comm") as f:
        who = f"process {holder.pid} ({f.read().strip()})"
    yield holder, who
    holder.communicate("go\n", timeout=30)


def changing_args(args, root, src, tmp_path):
    pairs = tmp_path / "pairs.tsv"
    pairs.write_text(f"{src}/a.txt\t/pair\n")
    other = tmp_path / "other"
    other.mkdir()
    (other / "o.txt").write_text("o")
    return [args[0], root] + [{"SRC": str(other), "PAIRS": str(pairs)}.get(a, a) for a in args[1:]]


@pytest.mark.parametrize("args", CHANGING, ids=[a[0] for a in CHANGING])
def test_a_changing_command_with_no_wait_fails_at_once_naming_the_holder(mapped, src, tmp_path, lock_holder, args):
    _, who = lock_holder
    started = time.monotonic()
    done = cli(*changing_args(args, mapped, src, tmp_path), "--wait", "0")
    took = time.monotonic() - started
    err = done.stderr.decode()
    assert done.returncode == 1, err
    assert f"workspace is locked by another process: {mapped}, held by {who}" in err
    assert "waiting" not in err
    assert took < 5  # no 10 s wait (a start of Python is most of it)


def test_watch_with_no_wait_says_at_once_who_holds_the_lock_and_keeps_trying(mapped, lock_holder):
    holder, who = lock_holder
    watcher = subprocess.Popen([*command_line("module"), "watch", mapped, "--wait", "0"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=child_env())
    try:
        assert watcher.stderr.readline().startswith("brindlex watch: keeping ")
        assert watcher.stderr.readline() == (f"brindlex watch: workspace is locked by another process: {mapped}, "
                                             f"held by {who}; tried again in 0.25 s\n")
        assert watcher.poll() is None
        holder.stdin.write("go\n")
        holder.stdin.flush()
        while "errors 0" not in (line := watcher.stdout.readline()):
            assert line, "brindlex watch ended"
        watcher.send_signal(signal.SIGINT)
        watcher.communicate(timeout=30)
    finally:
        if watcher.poll() is None:
            watcher.kill()
    assert watcher.returncode == 0
    assert "(full retry, " in line


def test_a_waiting_command_says_for_whom_after_a_second_then_goes_on(mapped, lock_holder):
    holder, who = lock_holder
    waiter = subprocess.Popen([*command_line("module"), "mkdir", mapped, "/later", "--wait", "60"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env())
    os.set_blocking(waiter.stderr.fileno(), True)
    started = time.monotonic()
    line = waiter.stderr.readline()
    said_after = time.monotonic() - started
    assert line == f"brindlex mkdir: waiting for the workspace lock held by {who}\u2026\n"
    assert said_after >= 0.5  # not at once (Python's start counts toward the second, so not a full one)
    assert waiter.poll() is None
    holder.stdin.write("go\n")
    holder.stdin.flush()
    out, err = waiter.communicate(timeout=30)
    assert waiter.returncode == 0, err
    assert err == ""
    assert Workspace.open(mapped).exists("/later")


def test_a_wait_runs_out_after_the_seconds_given(mapped, lock_holder):
    _, who = lock_holder
    started = time.monotonic()
    done = cli("mkdir", mapped, "/x", "--wait", "2.5")
    took = time.monotonic() - started
    lines = done.stderr.decode().splitlines()
    assert done.returncode == 1
    assert len(lines) == 2, lines
    assert lines[0] == f"brindlex mkdir: waiting for the workspace lock held by {who}\u2026"
    assert lines[1].startswith("brindlex mkdir: ")
    assert lines[1].endswith(f"workspace is locked by another process: {mapped}, held by {who}")
    assert 2.5 <= took < 8
    assert not Workspace.open(mapped).exists("/x")


@pytest.mark.parametrize("value", ["-1", "soon", "nan", "1e10"])
def test_a_bad_wait_is_a_usage_error(mapped, value):
    done = cli("mkdir", mapped, "/x", "--wait", value)
    assert done.returncode == 2
    assert "--wait" in done.stderr.decode()


def test_read_only_commands_take_no_wait(mapped):
    done = cli("stat", mapped, "/a", "--wait", "1")
    assert done.returncode == 2


def test_python_callers_keep_the_default_wait():
    import brindlex._brindlex as native
    with pytest.raises(ValueError, match="lock wait must be 0 to 1e9 seconds, not -1"):
        native._set_lock_wait(-1)
    with pytest.raises(TypeError):
        native._set_lock_wait("5")


def test_verify_repair_prints_what_it_did_and_exits_1_for_what_it_left(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "a").write_bytes(b"a")
    (src / "b").write_bytes(b"b")
    root = str(tmp_path / "ws")
    ok("init", root)
    ok("map", root, str(src), "/m")
    os.remove(os.path.join(root, "m", "a"))
    done = cli("verify", root, "--repair")
    assert done.returncode == 0, done.stderr.decode()
    assert done.stdout.decode() == "/m/a: placed again\n"
    assert ok("verify", root) == "ok: 3 entries checked\n"

    with open(os.path.join(root, "mine"), "w") as f:
        f.write("mine")
    os.remove(os.path.join(root, "m", "b"))
    done = cli("--json", "verify", root, "--repair")
    assert done.returncode == 1
    assert json.loads(done.stdout) == [{"path": "/m/b", "action": "placed again"},
                                       {"path": "/mine", "action": "left as it is: no entry describes it"}]
    assert "1 problem(s) left as they are" in done.stderr.decode()
