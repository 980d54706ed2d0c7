"""The command-line tool, run as `python -m brindlex` in a child process."""

import json
import os
import subprocess
import sys

import pytest

import brindlex
from brindlex import Workspace

COMMANDS = ["init", "status", "map", "map-batch", "stat", "glob", "cat", "mkdir", "rmdir", "cp", "mv",
            "rename", "unmap", "export"]


def cli(*args, cwd=None):
    # The child imports the same brindlex as this process, installed or staged.
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(brindlex.__file__)))
    return subprocess.run([sys.executable, "-m", "brindlex", *args], capture_output=True, cwd=cwd, env=env,
                          timeout=60)


def ok(*args, cwd=None):
    done = cli(*args, cwd=cwd)
    assert done.returncode == 0, done.stderr.decode()
    assert done.stderr == b""
    return done.stdout.decode()


def human(text):
    """The "key  value" lines of a human-readable dict, as a dict of str."""
    return dict(line.split(None, 1) for line in text.splitlines())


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


def test_no_command_is_a_usage_error():
    done = cli()
    assert done.returncode == 2 and b"usage: brindlex" in done.stderr


def test_init_and_status_human_and_json(root):
    out = human(ok("init", root, "--strategy", "virtual"))
    assert out["total_entries"] == "0" and out["materialized_root"] == root
    status = json.loads(ok("status", root, "--json"))
    assert status == Workspace.open(root).status()
    assert list(status) == ["total_entries", "source_roots", "materialized_root", "last_updated_epoch_secs"]


def test_map_prints_the_counts(root, src):
    ok("init", root, "--strategy", "symlink")
    out = human(ok("map", root, src, "/m"))
    assert out == {"entries_added": "4", "reflinked": "0", "copied": "0", "symlinked": "2", "dirs_created": "2",
                   "errors": "0"}
    other = os.path.join(os.path.dirname(src), "other.txt")
    open(other, "w").close()
    counts = json.loads(ok("map", root, other, "/again", "--json"))
    assert counts == {"entries_added": 1, "reflinked": 0, "copied": 0, "symlinked": 1, "dirs_created": 0,
                      "errors": 0}
    assert list(counts)[-1] == "errors"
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
    (["status", "{r}/nowhere"], "{r}/nowhere"),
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
    assert lines[0].startswith(f"brindlex {args[0]} ")
    assert fill(needle) in lines[0]


def test_bad_tsv_line_names_the_file_and_line(root, tmp_path):
    pairs = tmp_path / "bad.tsv"
    pairs.write_text("only-one-field\n")
    ok("init", root)
    done = cli("map-batch", root, str(pairs))
    assert done.returncode == 1
    assert f"{pairs}:1: expected SOURCE<TAB>VIRTUAL_PATH, got 1 fields" in done.stderr.decode()
    assert Workspace.open(root).status()["total_entries"] == 0
