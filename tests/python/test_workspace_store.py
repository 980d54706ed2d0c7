"""Creating, opening and summarising workspaces from Python, and how core errors surface."""

import errno
import logging
import os
import subprocess
import sys
import textwrap
import time

import pytest

from brindlex import Workspace
from conftest import manifest_path, metadata_leftovers, read_manifest, write_manifest

STRATEGY_ERROR = "unknown strategy '{}'; expected reflink, symlink, or virtual"


def entry(vpath, source, size=1):
    return {
        "virtual_path": vpath,
        "source_path": source,
        "content_hash": None,
        "metadata": {"mtime_ns": 1, "size_bytes": size, "entry_type": "File"},
        "materialized": False,
    }


def manifest(version=1, entries=(), roots=(), updated=1700000000, **extra):
    data = {
        "version": version,
        "created_at_epoch_secs": 1600000000,
        "updated_at_epoch_secs": updated,
        "strategy": "virtual",
        "source_roots": list(roots),
        "entries": list(entries),
    }
    data.update(extra)
    return data


def test_fresh_workspace_status(root):
    before = int(time.time())
    ws = Workspace.init(root)
    after = int(time.time())
    status = ws.status()
    assert list(status) == ["total_entries", "source_roots", "materialized_root", "last_updated_epoch_secs"]
    assert status["total_entries"] == 0
    assert status["source_roots"] == 0
    assert status["materialized_root"] == root
    assert before <= status["last_updated_epoch_secs"] <= after
    assert status["last_updated_epoch_secs"] == read_manifest(root)["created_at_epoch_secs"]
    assert type(status["total_entries"]) is int and type(status["materialized_root"]) is str


def test_init_creates_missing_parents(tmp_path):
    root = str(tmp_path / "a" / "b" / "c")
    Workspace.init(root)
    assert os.path.isfile(manifest_path(root))


def test_init_with_relative_path_uses_the_current_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    ws = Workspace.init("rel/ws")
    assert ws.status()["materialized_root"] == "rel/ws"
    assert os.path.isfile(tmp_path / "rel" / "ws" / ".brindlex" / "manifest.json")
    assert Workspace.open("rel/ws").status()["materialized_root"] == "rel/ws"


@pytest.mark.parametrize("strategy", ["reflink", "symlink", "virtual"])
def test_init_records_the_strategy(root, strategy):
    Workspace.init(root, strategy)
    assert read_manifest(root)["strategy"] == strategy


def test_default_strategy_is_reflink(root):
    Workspace.init(root)
    assert read_manifest(root)["strategy"] == "reflink"


@pytest.mark.parametrize("strategy", ["copy", "Reflink", " reflink", "reflink ", "", "symlink\0"])
def test_unknown_strategy_is_rejected_before_touching_the_disk(root, strategy):
    with pytest.raises(ValueError) as info:
        Workspace.init(root, strategy)
    assert info.value.args == (STRATEGY_ERROR.format(strategy),)
    assert not os.path.exists(root)


def test_init_replaces_an_existing_manifest(root):
    write_manifest(root, manifest(entries=[entry("/a", "/src/a")], roots=[]))
    assert Workspace.open(root).status()["total_entries"] == 1
    ws = Workspace.init(root, "symlink")
    assert ws.status()["total_entries"] == 0
    assert read_manifest(root)["entries"] == []
    assert Workspace.open(root).status()["total_entries"] == 0


def test_open_reads_counts_and_update_time(root):
    roots = [{"source_path": "/src", "virtual_mount": "/m", "recursive": True}]
    write_manifest(root, manifest(entries=[entry("/m/a", "/src/a"), entry("/m/b", "/src/b")], roots=roots))
    status = Workspace.open(root).status()
    assert status == {
        "total_entries": 2,
        "source_roots": 1,
        "materialized_root": root,
        "last_updated_epoch_secs": 1700000000,
    }


def test_open_writes_nothing(root):
    Workspace.init(root)
    lock = os.path.join(root, ".brindlex", "lock")
    before = os.stat(manifest_path(root)), os.stat(lock)
    Workspace.open(root)
    after = os.stat(manifest_path(root)), os.stat(lock)
    assert [(s.st_mtime_ns, s.st_ino) for s in before] == [(s.st_mtime_ns, s.st_ino) for s in after]
    assert metadata_leftovers(root) == []


def test_objects_on_one_root_are_independent(root):
    first = Workspace.init(root)
    second = Workspace.open(root)
    del first
    assert second.status()["total_entries"] == 0
    assert os.path.isfile(manifest_path(root))  # dropping an object has no file-system effect


# ---- Error table -----------------------------------------------------------------------------


def assert_plain_os_error(error, text):
    assert type(error) is OSError
    assert error.args == (text,)
    assert error.errno is None and error.strerror is None and error.filename is None


def assert_os_error_naming(error, kind, code, root):
    """The OSError subclass Python gives for the error number, naming the workspace root given."""
    assert type(error) is kind
    assert error.errno == code and error.strerror == os.strerror(code)
    assert error.filename == root
    assert str(error) == f"[Errno {code}] {os.strerror(code)}: {root!r}"


def test_open_without_metadata_directory_is_a_file_not_found_error(tmp_path):
    with pytest.raises(FileNotFoundError) as info:
        Workspace.open(str(tmp_path))
    assert_os_error_naming(info.value, FileNotFoundError, errno.ENOENT, str(tmp_path))
    assert not os.path.exists(tmp_path / ".brindlex")


def test_open_of_a_missing_root_creates_nothing(tmp_path):
    root = tmp_path / "missing"
    with pytest.raises(OSError):
        Workspace.open(str(root))
    assert not root.exists()


def test_open_after_manifest_deleted_is_an_os_error(root):
    Workspace.init(root)
    os.remove(manifest_path(root))
    with pytest.raises(FileNotFoundError) as info:
        Workspace.open(root)
    assert_os_error_naming(info.value, FileNotFoundError, errno.ENOENT, root)


def test_init_on_a_regular_file_is_an_os_error(tmp_path):
    root = tmp_path / "file"
    root.write_bytes(b"")
    with pytest.raises(OSError) as info:
        Workspace.init(str(root))
    assert_os_error_naming(info.value, NotADirectoryError, errno.ENOTDIR, str(root))


def test_init_when_metadata_path_is_a_file_is_an_os_error(tmp_path):
    (tmp_path / ".brindlex").write_bytes(b"")
    with pytest.raises(OSError) as info:
        Workspace.init(str(tmp_path))
    assert_os_error_naming(info.value, NotADirectoryError, errno.ENOTDIR, str(tmp_path))


def test_manifest_that_is_not_utf8_is_an_os_error(root):
    write_manifest(root, b'{"version": 1, "x": "\xff"}')
    with pytest.raises(OSError) as info:
        Workspace.open(root)
    assert_plain_os_error(info.value, "stream did not contain valid UTF-8")


@pytest.mark.parametrize(
    "content, message",
    [
        (manifest(version=2), "Manifest parse error: unsupported manifest version: 2 (expected 1)"),
        (b"{", None),
        (b"[]", None),
        ({"version": 1}, None),
    ],
    ids=["version", "truncated", "short-array", "missing-fields"],
)
def test_malformed_manifest_is_a_runtime_error_with_the_display_text(root, content, message):
    write_manifest(root, content)
    with pytest.raises(RuntimeError) as info:
        Workspace.open(root)
    assert type(info.value) is RuntimeError
    (text,) = info.value.args
    if message is not None:
        assert text == message
    else:
        assert text.startswith("Manifest parse error: ")
        assert " at line 1 column " in text


def outcome(call):
    try:
        return "ok", call()
    except Exception as e:  # the type and the text are what must agree
        return type(e), e.args


@pytest.mark.parametrize(
    "content",
    [
        manifest(entries=[entry("/m/a", "/src/a"), entry("/m/b", "/src/b"), entry("/m/a", "/src/a")],
                 roots=[{"source_path": "/src", "virtual_mount": "/m", "recursive": True}], updated=7),
        manifest(),
        manifest(version=2),
        manifest(entries=[{"virtual_path": "/a"}]),
        manifest(entries=[entry("/a", "/s/a")], zzz=[{"ignored": [1, 2]}]),
        b'{"version": 1, "x": "\xff"}',
        b"{",
        None,
    ],
    ids=["repeated-path", "empty", "version", "bad-entry", "ignored-key", "not-utf8", "truncated", "missing"],
)
def test_status_of_answers_as_open_then_status_does(root, content):
    """The fast status reads the same file with the same checks, only counting the entries."""
    if content is None:
        Workspace.init(root)
        os.remove(manifest_path(root))
    else:
        write_manifest(root, content)
    def opened():
        ws = Workspace.open(root)
        return {**ws.status(), "strategy": ws.strategy}  # status_of tells the strategy too

    assert outcome(lambda: Workspace.status_of(root)) == outcome(opened)


# ---- Diagnostic events -----------------------------------------------------------------------


def quoted(path):
    return '"' + path.replace("\\", "\\\\").replace('"', '\\"') + '"'


def test_manifest_events_reach_logging_when_enabled(root, brindlex_log):
    logging.getLogger("brindlex.manifest").setLevel(logging.INFO)
    Workspace.init(root)
    size = os.path.getsize(manifest_path(root))
    Workspace.open(root)
    records = [(r.name, r.levelno, r.event, r.fields) for r in brindlex_log.records]
    path = manifest_path(root)
    assert records == [
        ("brindlex.manifest", logging.INFO, f"saved manifest to {quoted(path)} ({size} bytes)",
         {"path": path, "bytes": str(size)}),
        ("brindlex.manifest", logging.INFO, f"loaded manifest from {quoted(path)} (0 entries)",
         {"path": path, "entries": "0"}),
    ]
    # A record reads with its fields.
    assert brindlex_log.records[0].getMessage() == f"saved manifest to {quoted(path)} ({size} bytes) path={path} bytes={size}"


def test_message_is_not_percent_formatted(tmp_path, brindlex_log):
    logging.getLogger("brindlex.manifest").setLevel(logging.INFO)
    root = str(tmp_path / "100%s %d")
    Workspace.init(root)
    (record,) = brindlex_log.records
    assert record.getMessage().startswith(f"saved manifest to {quoted(manifest_path(root))} (")


@pytest.mark.parametrize("name, shown", [("a.txt", None), ("with space.txt", '"{}"'), ('q"uote=.txt', '"{}"')],
                         ids=["plain", "space", "quote-and-equals"])
def test_a_record_reads_with_its_fields_and_keeps_them_for_programs(tmp_path, brindlex_log, name, shown):
    src = tmp_path / "src"
    src.mkdir()
    (src / name).write_bytes(b"x")
    root = str(tmp_path / "ws")
    ws = Workspace.init(root, "reflink")
    logging.getLogger("brindlex.materializer").setLevel(logging.INFO)
    try:
        ws.map(str(src / name), "/a")
    finally:
        logging.getLogger("brindlex.materializer").setLevel(logging.NOTSET)
    (record,) = [r for r in brindlex_log.records if r.name == "brindlex.materializer"]
    source, placed = str(src / name), os.path.join(root, "a")
    # For programs: the message alone and every field as it is, no quotes added.
    assert record.event == "materialized file"
    assert record.fields == {"src": source, "dst": placed, "strategy": "Reflink"}
    # For people: the default formatting shows the fields; a value that would not read as one is quoted.
    escaped = source.replace("\\", "\\\\").replace('"', '\\"')
    src_shown = source if shown is None else shown.format(escaped)
    assert logging.Formatter().format(record) == f"materialized file src={src_shown} dst={placed} strategy=Reflink"


def test_a_warning_gives_its_reason_in_reason(tmp_path, brindlex_log):
    # A directory the workspace made holds a file of the user's: it stays, and the warning says why.
    src = tmp_path / "src"
    (src / "d").mkdir(parents=True)
    (src / "d" / "f").write_bytes(b"x")
    root = str(tmp_path / "ws")
    ws = Workspace.init(root, "reflink")
    ws.map(str(src), "/m")
    (tmp_path / "ws" / "m" / "d" / "mine.txt").write_bytes(b"the user's")
    ws.unmap("/m")
    left = [r for r in brindlex_log.records if r.event == "directory left in place"]
    why = "it holds files the workspace did not place"
    assert [(r.levelname, r.fields) for r in left] == [("WARNING", {"path": "/m/d", "reason": why}),
                                                       ("WARNING", {"path": "/m", "reason": why})]
    assert left[0].getMessage() == 'directory left in place path=/m/d reason="it holds files the workspace did not place"'
    assert (tmp_path / "ws" / "m" / "d" / "mine.txt").read_bytes() == b"the user's"


def test_events_are_off_by_default(root, brindlex_log):
    Workspace.init(root)
    Workspace.open(root)
    assert brindlex_log.records == []


def test_logging_configuration_is_seen_by_the_next_call(root, brindlex_log):
    logger = logging.getLogger("brindlex.manifest")
    logger.setLevel(logging.WARNING)
    Workspace.init(root)
    assert brindlex_log.records == []
    logger.setLevel(logging.DEBUG)
    Workspace.open(root)
    assert [r.getMessage().split(" ")[0] for r in brindlex_log.records] == ["loaded"]
    logger.setLevel(logging.WARNING)
    Workspace.open(root)
    assert len(brindlex_log.records) == 1


@pytest.mark.parametrize("level, records", [(logging.INFO, 1), (logging.WARNING, 0)])
def test_enabled_check_is_made_once_per_call(root, brindlex_log, monkeypatch, level, records):
    logger = logging.getLogger("brindlex.manifest")
    logger.setLevel(level)
    calls = []
    real = logger.isEnabledFor
    monkeypatch.setattr(logger, "isEnabledFor", lambda lvl: calls.append(lvl) or real(lvl))
    Workspace.init(root)
    assert len(brindlex_log.records) == records
    # The core asks before building a message and again when emitting it; the bridge answers the
    # repeats from its cache. Logger.log itself checks once more for each record it is given.
    assert calls == [logging.INFO] * (1 + records)


def test_failure_inside_logging_does_not_fail_the_operation(root, brindlex_log, monkeypatch):
    logger = logging.getLogger("brindlex.manifest")
    logger.setLevel(logging.INFO)

    def broken_filter(record):
        raise ZeroDivisionError("filter failed")

    reported = []
    monkeypatch.setattr("sys.unraisablehook", lambda info: reported.append(info.exc_type))
    logger.addFilter(broken_filter)
    try:
        ws = Workspace.init(root)
    finally:
        logger.removeFilter(broken_filter)
    assert ws.status()["total_entries"] == 0
    assert os.path.isfile(manifest_path(root))
    assert reported == [ZeroDivisionError]


def test_nothing_is_printed_without_logging_configuration(tmp_path):
    code = textwrap.dedent(
        f"""
        import brindlex
        ws = brindlex.Workspace.init({str(tmp_path / 'ws')!r})
        brindlex.Workspace.open({str(tmp_path / 'ws')!r})
        """
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert (done.stdout, done.stderr) == ("", "")
