"""The brindlex command-line tool: a thin layer over the Python API.

Every command but init and completion opens the workspace at ROOT, runs one method and prints the
result, readable by people by default or as JSON with --json (before or after the command). Errors
and files that could not be placed go to stderr, one line each; progress goes to stderr only when
it is a terminal.
"""

from __future__ import annotations

import argparse
import base64
import csv
import datetime
import json
import logging
import os
import shlex
import signal
import subprocess
import sys
import time

from . import Workspace, __version__, _brindlex, watch_workspace

_STRATEGIES = ("reflink", "symlink", "virtual")
_MANIFEST = os.path.join(".brindlex", "manifest.json")

EXIT_STATUS = """\
exit status:
  0    everything asked for was done
  1    an error, or some files of a map, map-batch or refresh could not be placed or were left
       out, or a source of a refresh is away (each is named on stderr; a refresh in which a
       change failed is rolled back, so nothing changed)
  2    a usage error
  130  interrupted (Ctrl-C); the change in progress was undone (watch ends on Ctrl-C with 0)"""


class _Failure(Exception):
    """An error whose message is ready to print after "brindlex COMMAND: "."""


# ---------------------------------------------------------------------------------------------
# Output

def _emit_json(value) -> None:
    print(json.dumps(value, indent=2, ensure_ascii=False))


def _print_dict(d: dict, as_json: bool) -> None:
    if as_json:
        _emit_json(d)
        return
    width = max((len(k) for k in d), default=0)
    for key, value in d.items():
        print(f"{key.ljust(width)}  {value}")


def _print_lines(items, as_json: bool) -> None:
    if as_json:
        _emit_json(list(items))
        return
    for item in items:
        print(item)


def _write_bytes(data: bytes) -> None:
    sys.stdout.flush()
    sys.stdout.buffer.write(data)
    sys.stdout.buffer.flush()


def _done(a, **result) -> None:
    """The result of a command that changes the workspace and returns nothing: silent unless --json."""
    if a.json:
        _emit_json({"ok": True, **result})


def _human_size(n: int) -> str:
    if n < 1024:
        return f"{n} bytes"
    value = float(n)
    for unit in ("KiB", "MiB", "GiB", "TiB", "PiB"):
        value /= 1024
        if value < 1024 or unit == "PiB":
            return f"{value:.1f} {unit} ({n:,} bytes)"
    raise AssertionError("unreachable")


def _human_time(epoch_secs: float) -> str:
    return datetime.datetime.fromtimestamp(epoch_secs).astimezone().strftime("%Y-%m-%d %H:%M:%S %z")


# ---------------------------------------------------------------------------------------------
# What the core reports while it works: failed entries and warnings, and progress on a terminal

class _Progress:
    """One line on a terminal: files done / total, rate and time left; redrawn at most 10 times a second.
    A phase the core tells of (hashing, removing, ...) is named at the start of the line."""

    def __init__(self, stream):
        self.stream = stream
        self.total = None
        self.done = 0
        self.start = None  # when the first file was done: the rate counts from there
        self.base = 1  # the count at that moment
        self.drawn_at = None
        self.shown = False
        self.phase = None

    def note(self, text: str) -> None:
        """A phase that has no count yet (listing the sources), shown until the first count."""
        self.shown = True
        self.stream.write("\r\x1b[K" + text)
        self.stream.flush()

    def tell(self, phase: str, done: int, total: int) -> None:
        """A count the core reports (at most 10 times a second) for a phase of its work."""
        now = time.monotonic()
        if phase != self.phase or self.start is None:
            self.phase, self.start, self.base = phase, now, done
        self.done, self.total = done, total
        self.drawn_at = now
        self._draw(now)

    def _draw(self, now: float) -> None:
        elapsed = now - self.start
        rate = (self.done - self.base) / elapsed if elapsed > 0 else 0.0
        text = f"{self.done:,} files" if self.total is None else f"{self.done:,}/{max(self.total, self.done):,} files"
        if self.phase is not None:
            text = f"{self.phase} {text}"
        text += f"  {rate:,.0f} files/s" if rate else "  -- files/s"
        if self.total is not None:
            left = max(self.total - self.done, 0)
            text += f"  {_clock(left / rate) if rate else '--:--'} left"
        self.shown = True  # first: Ctrl-C may stop the write half-way, and the line must be cleared then too
        self.stream.write("\r\x1b[K" + text)
        self.stream.flush()

    def clear(self) -> None:
        if self.shown:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self.shown = False


def _clock(seconds: float) -> str:
    s = int(seconds + 0.5)
    return f"{s // 3600}:{s // 60 % 60:02d}:{s % 60:02d}" if s >= 3600 else f"{s // 60}:{s % 60:02d}"


class _Events(logging.Handler):
    """Receives the core's events (logger "brindlex" and below) for one command, for people: prints
    every warning, and the entries that could not be placed, on stderr, and moves the progress line.
    What a command concludes (its exit status, the problems it names) comes from the values its calls
    return; the records a refresh's outcome already holds are left to it, so that nothing is said twice."""

    _FAILED = "could not materialize entry"
    _UNHOLDABLE = "skipped a name the workspace cannot hold"
    _TOLD_BY_OUTCOME = ("refresh problem", "refresh rolled back")
    _WAITING = "waiting for the workspace lock"

    def __init__(self, command: str, progress: _Progress | None):
        super().__init__(logging.NOTSET)
        self.command = command
        self.progress = progress
        self.failed = 0
        self.skipped = 0

    def emit(self, record: logging.LogRecord) -> None:
        message = getattr(record, "event", None) or record.getMessage()
        fields = getattr(record, "fields", {})
        if record.name == "brindlex.backend.local" and message.startswith("failed to watch "):
            return  # the same text comes back as the command's error
        if record.name == "brindlex.lock" and message.startswith(self._WAITING):
            self.say(message + "\u2026")
            return
        if record.levelno >= logging.WARNING:
            if message in (self._FAILED, self._UNHOLDABLE):
                if message == self._FAILED:
                    self.failed += 1
                else:
                    self.skipped += 1
                self.say(f"{fields.get('path', '?')}: {fields.get('reason', '?')}")
            elif message in self._TOLD_BY_OUTCOME:
                pass
            else:
                details = ", ".join(f"{k}={v}" for k, v in fields.items())
                self.say(f"warning: {message}" + (f" ({details})" if details else ""))
        if self.progress is None:
            return
        if record.name == "brindlex.progress":
            self.progress.tell(fields["phase"], int(fields["done"]), int(fields["total"]))

    def say(self, text: str) -> None:
        self.clear()
        print(f"brindlex {self.command}: {text}".replace("\n", "\\n"), file=sys.stderr, flush=True)

    def clear(self) -> None:
        if self.progress is not None:
            self.progress.clear()

    def __enter__(self):
        logger = logging.getLogger("brindlex")
        logger.addHandler(self)
        # Per-file events cost a call each, so they are asked for only when a terminal shows them.
        self._levels = [(logger, logger.level)]
        # The lock says whom it waits for (after a second) at info level.
        waiting = logging.getLogger("brindlex.lock")
        self._levels.append((waiting, waiting.level))
        waiting.setLevel(logging.INFO)
        if self.progress is not None:
            shown = logging.getLogger("brindlex.progress")
            self._levels.append((shown, shown.level))
            shown.setLevel(logging.INFO)
        return self

    def listing(self) -> None:
        """Says on a terminal that the sources are being listed, until the first count comes."""
        if self.progress is not None:
            self.progress.note("listing sources\u2026")

    def __exit__(self, *exc):
        self.clear()
        logging.getLogger("brindlex").removeHandler(self)
        for logger, level in self._levels:
            logger.setLevel(level)
        return False


# ---------------------------------------------------------------------------------------------
# Commands

def _is_workspace(root: str) -> bool:
    return os.path.lexists(os.path.join(root, _MANIFEST))


def _on_root(a, call):
    """``call(ROOT)`` for a ROOT that holds a workspace, its errors naming the root."""
    if not _is_workspace(a.root):
        raise _Failure(f"{a.root} is not a workspace (no .brindlex/manifest.json); "
                       f"create one with brindlex init {shlex.quote(a.root)}")
    try:
        return call(a.root)
    except (OSError, RuntimeError) as e:
        raise _Failure(_about_root(a.root, e)) from e


def _open(a) -> Workspace:
    return _on_root(a, Workspace.open)


def _about_root(root: str, e: Exception) -> str:
    return str(e) if root in str(e) else f"{root}: {e}"


def _print_status(a, status: dict) -> None:
    if not a.json:
        status["last_updated_epoch_secs"] = _human_time(status["last_updated_epoch_secs"])
        status = {("last_updated" if k == "last_updated_epoch_secs" else k): v for k, v in status.items()}
    _print_dict(status, a.json)


def _cmd_init(a, events):
    if _is_workspace(a.root) and not a.force:
        raise _Failure(f"{a.root} is a workspace already; brindlex init --force {shlex.quote(a.root)} starts it "
                       "again with an empty catalog (the files it placed stay where they are)")
    try:
        ws = Workspace.init(a.root, a.strategy)
    except OSError as e:
        raise _Failure(_about_root(a.root, e)) from e
    _print_status(a, {**ws.status(), "strategy": ws.strategy})


def _cmd_status(a, events):
    if a.stale:
        return _print_stale(a, events)
    _print_status(a, _on_root(a, Workspace.status_of))  # counts only: the catalog is not built


_STALE_GROUPS = (("add", "to add"), ("refresh", "to place again"), ("remove", "to remove"),
                 ("hash", "hash to record"))


def _print_stale(a, events) -> None:
    """What a refresh would do and leave, what verify finds, and the links no refresh follows, each
    group with its count; changes nothing (not even to finish a change a crash interrupted)."""
    ws = _on_root(a, lambda root: Workspace.open(root, as_saved=True))
    stale = ws.stale(a.verify_hashes)
    if a.json:
        _emit_json(stale)
        return
    groups = [(title, [f"{s['path']}" + (f"  <- {s['source']}" if s["source"] else "")
                       for s in stale["actions"] if s["action"] == action]) for action, title in _STALE_GROUPS]
    groups += [("a refresh leaves as it is", [f"{p['path']}: {p['problem']}" for p in stale["problems"]]),
               ("differs from the catalog (brindlex verify --repair)",
                [f"{p['path']}: {p['problem']}" for p in stale["verify"]]),
               ("symbolic links in the sources, not followed", stale["skipped_links"])]
    shown = [(title, lines) for title, lines in groups if lines]
    for title, lines in shown:
        print(f"{title}: {len(lines):,}")
        for line in lines:
            print(f"  {line}")
    if not shown:
        total = ws.status()["total_entries"]
        print(f"nothing is stale: {total:,} entries in step with their sources")


def _absolute(source: str) -> str:
    """A source as typed, taken against the directory it was typed in (and tidied: "a/../b" is "b",
    as the shell user reads it), for the messages that name it."""
    return os.path.abspath(source) if source else source


def _links_skipped(a, events, ws: Workspace) -> int:
    """Says once how many symbolic links the last call met in the sources (none is followed)."""
    count = ws.last_outcome()["skipped_links"]
    if count:
        events.say(f"skipped {count:,} symbolic link{'' if count == 1 else 's'}; "
                   f"brindlex status {shlex.quote(a.root)} --stale lists them")
    return count


def _check_placed(count: int, skipped: int = 0) -> None:
    said = []
    if count:
        said.append(f"{count} of the entries could not be placed (named above); the catalog keeps them, "
                    "marked as not placed")
    if skipped:
        said.append(f"{skipped} source name(s) the workspace cannot hold were left out (named above)")
    if said:
        raise _Failure("; ".join(said))


def _cmd_map(a, events):
    ws = _open(a)
    source = _absolute(a.source)
    if a.exclude:
        ws.set_exclude(_with_patterns(ws.exclude, a.exclude))
    events.listing()
    summary = ws.map(source, a.mount)
    events.clear()
    if summary["entries_added"] == 0 and not os.path.exists(source):
        events.say(f"warning: {source} does not exist; it was recorded at {a.mount} with no entries, "
                   f"and brindlex refresh {shlex.quote(a.root)} fills it once it exists")
    links = _links_skipped(a, events, ws)
    _print_dict({**summary, "skipped_links": links} if a.json else summary, a.json)
    _check_placed(max(summary["errors"] - events.skipped, events.failed), events.skipped)


# ---- What is left out of the sources

def _with_patterns(patterns: list[str], more: list[str]) -> list[str]:
    """``patterns`` followed by those of ``more`` it does not hold yet, in order."""
    out = list(patterns)
    out += [p for i, p in enumerate(more) if p not in out and p not in more[:i]]
    return out


def _cmd_exclude(a, events):
    ws = _open(a)
    if a.clear or a.patterns:
        ws.set_exclude(_with_patterns([] if a.clear else ws.exclude, a.patterns))
    _print_lines(ws.exclude, a.json)


def _read_pairs(path: str) -> list[tuple[str, str]]:
    """Pairs (source, virtual path) from a JSON file (a list of 2-item lists, or an object mapping
    source to virtual path) or from tab-separated lines."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    stripped = text.lstrip()
    if stripped.startswith(("[", "{")):
        data = json.loads(text)
        items = data.items() if isinstance(data, dict) else data
        pairs = []
        for i, item in enumerate(items):
            if not (isinstance(item, (list, tuple)) and len(item) == 2
                    and all(isinstance(x, str) for x in item)):
                raise ValueError(f"{path}: item {i} is not a pair of strings: {item!r}")
            pairs.append((item[0], item[1]))
        return pairs
    pairs = []
    for lineno, row in enumerate(csv.reader(text.splitlines(), delimiter="\t"), start=1):
        if not row or (len(row) == 1 and not row[0].strip()) or row[0].startswith("#"):
            continue
        if len(row) != 2:
            raise ValueError(f"{path}:{lineno}: expected SOURCE<TAB>VIRTUAL_PATH, got {len(row)} fields")
        pairs.append((row[0], row[1]))
    return pairs


def _cmd_map_batch(a, events):
    ws = _open(a)
    pairs = [(_absolute(source), vpath) for source, vpath in _read_pairs(a.file)]
    summary = ws.map_batch(pairs)
    events.clear()
    _print_dict(summary, a.json)
    _check_placed(events.failed)


def _cmd_stat(a, events):
    st = _open(a).stat(a.path)
    if not a.json:
        st = {"virtual_path": st["virtual_path"], "source_path": st["source_path"],
              "size": _human_size(st["size_bytes"]), "modified": _human_time(st["mtime_ns"] / 1e9),
              "entry_type": st["entry_type"], "materialized": "yes" if st["materialized"] else "no"}
    _print_dict(st, a.json)


def _cmd_glob(a, events):
    paths = _open(a).rglob(a.pattern)
    if not a.pattern.startswith("/") and not paths:
        # Patterns are matched against whole virtual paths, which all begin with "/".
        meant = "/" + a.pattern if a.pattern.startswith("**") else "/**/" + a.pattern
        events.say(f"patterns are anchored at /: did you mean {shlex.quote(meant)}?")
    if a.host:
        # Host tools want the files under the root; a virtual path is relative to it.
        root = os.path.abspath(a.root)
        paths = [os.path.join(root, p.lstrip("/")) if p != "/" else root for p in paths]
    if a.null:
        _write_bytes(b"".join(p.encode("utf-8", "surrogateescape") + b"\0" for p in paths))
    else:
        _print_lines(paths, a.json)


def _print_content(a, data: bytes, **about) -> None:
    if a.json:
        _emit_json({**about, "size": len(data), "content_base64": base64.b64encode(data).decode("ascii")})
    else:
        _write_bytes(data)


def _cmd_cat(a, events):
    _print_content(a, _open(a).read_bytes(a.path), path=a.path)


def _cmd_mkdir(a, events):
    ws = _open(a)
    if not a.parents:
        ws.mkdir(a.path)
    else:
        _mkdir_parents(ws, a.path)
    _done(a, path=a.path)


def _mkdir_parents(ws: Workspace, path: str) -> None:
    """A directory entry at ``path`` and at each place above it that has none, as one change; one
    that is there already as a directory is fine, anything else there is an error."""
    names = [n for n in path.split("/") if n]
    if not path.startswith("/") or not names:
        ws.mkdir(path)  # the core says what is wrong with it
        return
    with ws.batch():
        for i in range(1, len(names) + 1):
            place = "/" + "/".join(names[:i])
            if not ws.exists(place):
                ws.mkdir(place)
            elif ws.stat(place)["entry_type"] != "Directory":
                raise _Failure(f"{place} exists and is not a directory")


def _cmd_rmdir(a, events):
    _open(a).rmdir(a.path, a.recursive)
    _done(a, path=a.path, recursive=a.recursive)


def _cmd_cp(a, events):
    _open(a).cp(a.src, a.dst)
    _done(a, **{"from": a.src, "to": a.dst})


def _cmd_mv(a, events):
    _open(a).mv(a.src, a.dst)
    _done(a, **{"from": a.src, "to": a.dst})


def _cmd_rename(a, events):
    _open(a).rename(a.path, a.new_name)
    _done(a, path=a.path, new_name=a.new_name)


def _cmd_unmap(a, events):
    ws = _open(a)
    roots = ws.status()["source_roots"]
    summary = ws.unmap(a.mount)
    if summary["entries_removed"] == 0 and ws.status()["source_roots"] == roots:
        raise _Failure(f"{a.mount}: no entry or source root at or under it; nothing was unmapped")
    _print_dict(summary, a.json)


def _refresh_outcome(root: str, summary: dict, rolled_back: bool, watching: bool = False,
                     retry_delay: float | None = None) -> str | None:
    """What to say after a refresh with problems (each already named on stderr), or None. A live
    workspace says when it tries again (``retry_delay``, None when only a change can help)."""
    if not summary["errors"]:
        return None
    again = f"tried again in {retry_delay:g} s" if retry_delay is not None else "the next change tries again"
    if rolled_back:
        then = f"that refresh was rolled back, {again}" if watching else "the refresh was rolled back, nothing changed"
        return f"{root}: {summary['errors']} problem(s) found (named above); {then}"
    return (f"{root}: {summary['errors']} problem(s) found (named above); what they name was left as it was, "
            "everything else was refreshed" + (f"; {again}" if watching else ""))


def _cmd_refresh(a, events):
    if a.dry_run:
        # Changing nothing, not even to finish a crashed change: the core's warning says it waits.
        ws = _on_root(a, lambda root: Workspace.open(root, as_saved=True))
        plan = ws.plan_refresh(a.verify_hashes)
        if a.json:
            _emit_json(plan)
        else:
            for step in plan:
                print(f"{step['action']:<7} {step['path']}" + (f"  <- {step['source']}" if step["source"] else ""))
        # What a refresh would meet and leave as it is (a source away, a name it cannot hold) is named
        # as the refresh names it, and fails the dry run as it would fail the refresh.
        problems = (ws.last_outcome() or {}).get("problems", [])
        for p in problems:
            events.say(f"{p['path']}: {p['problem']}")
        if problems:
            raise _Failure(f"{a.root}: {len(problems)} problem(s) found (named above); a refresh would leave "
                           "what they name as it is")
        return
    ws = _open(a)
    events.listing()
    summary = ws.refresh_with_hash_verification(a.verify_hashes)
    events.clear()
    last = ws.last_outcome()
    problems = [{"path": p["path"], "problem": p["problem"]} for p in last["problems"]]
    for p in problems:
        events.say(f"{p['path']}: {p['problem']}")
    for k in last["kept"]:
        events.say(f"{k['path']}: not what the workspace placed there; kept as {k['kept_as']}")
    links = _links_skipped(a, events, ws)
    if a.json:
        _emit_json({**summary, "problems": problems, "skipped_links": links, "kept": last["kept"]})
    else:
        _print_dict(summary, False)
    outcome = _refresh_outcome(a.root, summary, last["rolled_back"])
    if outcome:
        raise _Failure(outcome)


def _print_findings(findings: list, key: str, as_json: bool) -> None:
    """verify's problems or repair's actions: one "path: text" line each, the text under ``key``."""
    if as_json:
        _emit_json(findings)
    else:
        for f in findings:
            print(f"{f['path']}: {f[key]}")


def _cmd_verify(a, events):
    if a.repair:
        return _cmd_repair(a, events)
    ws = _open(a)
    problems = ws.verify()
    events.clear()
    _print_findings(problems, "problem", a.json)
    if problems:
        raise _Failure(f"{a.root}: {len(problems)} problem(s): the workspace differs from its catalog and sources")
    if not a.json:
        print(f"ok: {ws.status()['total_entries']:,} entries checked")


def _cmd_repair(a, events):
    done = _open(a).repair()
    events.clear()
    _print_findings(done, "action", a.json)
    left = [d for d in done if d["action"].startswith("left as it is")]
    if left:
        raise _Failure(f"{a.root}: {len(left)} problem(s) left as they are")


def _cmd_snapshot(a, events):
    _open(a).snapshot(a.name)
    _done(a, snapshot=a.name)


def _cmd_snapshots(a, events):
    _print_lines(_open(a).list_snapshots(), a.json)


def _cmd_snapshot_destroy(a, events):
    _open(a).destroy_snapshot(a.name)
    _done(a, snapshot=a.name)


def _cmd_snapshot_cat(a, events):
    _print_content(a, _open(a).open_snapshot(a.name).read_bytes(a.path), snapshot=a.name, path=a.path)


def _cmd_export(a, events):
    mapping = _open(a).export_mapping(a.reverse, a.relative_to)
    if a.json:
        _emit_json(mapping)
    else:
        for key, value in mapping.items():
            print(f"{key}\t{value}")


def _refresh_line(a, summary: dict, seconds: float, why: str, **more) -> None:
    """One line per refresh of ``watch``: the time, the counts and what caused it; with --json, one
    compact JSON object per line, so that the stream can be read as it comes, with ``more``."""
    now = datetime.datetime.now().astimezone()
    if a.json:
        print(json.dumps({"time": now.isoformat(timespec="seconds"), "cause": why, **summary,
                          "seconds": round(seconds, 3), **more}), flush=True)
        return
    counts = "  ".join(f"{key} {value}" for key, value in summary.items())
    print(f"{now:%H:%M:%S}  {counts}  ({why}, {seconds:.2f} s)", flush=True)


def _cause(live) -> str:
    """Why the live workspace's last refresh ran."""
    if live.last_retry:
        return "full retry" if live.last_full else "retry"
    if any(e.kind == "rescan" for e in live.last_events):
        return "rescan"
    count = len(live.last_events)
    return f"{count} change" + ("" if count == 1 else "s")


def _cmd_watch(a, events):
    ws = _open(a)
    try:
        live = watch_workspace(ws, a.debounce_ms)
    except OSError as e:
        raise _Failure(_about_root(a.root, e)) from e
    with live:
        roots = len(live.source_roots)
        print(f"brindlex watch: keeping {a.root} in step with its {roots} source root{'' if roots == 1 else 's'}; "
              "Ctrl-C stops", file=sys.stderr, flush=True)
        try:
            # Changes made before the watch was in place are caught up with first. A refresh's
            # problem is told and tried again by the live workspace itself: only Ctrl-C ends this.
            _watch_refreshed(a, events, live, live.catch_up(), "start")
            for summary in live:
                _watch_refreshed(a, events, live, summary, _cause(live))
        except KeyboardInterrupt:
            events.say("stopped")


def _watch_refreshed(a, events, live, summary: dict, why: str) -> None:
    """Prints a refresh of the live workspace and what it met, from the values it keeps."""
    events.clear()
    error, outcome = live.last_error, live.last_outcome
    _refresh_line(a, summary, live.last_seconds, why, retry=live.last_retry,
                  error=None if error is None else str(error),
                  problems=[] if outcome is None else outcome["problems"], retry_in=live.retry_delay)
    if outcome is not None:
        for p in outcome["problems"]:
            events.say(f"{p['path']}: {p['problem']}")
    if error is not None:
        events.say(f"{_about_root(a.root, error)}; tried again in {live.retry_delay:g} s")
        return
    told = _refresh_outcome(a.root, summary, outcome["rolled_back"], watching=True, retry_delay=live.retry_delay)
    if told:
        events.say(told)


def _debounce_ms(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number of milliseconds: {text!r}") from None
    if not 0 <= value <= 3_600_000:
        raise argparse.ArgumentTypeError(f"must be between 0 and 3600000 milliseconds: {value}")
    return value


def _wait_seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not 0 <= value <= 1e9:  # also refuses nan
        raise argparse.ArgumentTypeError(f"must be between 0 and 1e9 seconds: {text}")
    return value


def _cmd_completion(a, events):
    script = {"bash": _bash_completion, "zsh": _zsh_completion, "fish": _fish_completion}[a.shell](_parser())
    if a.json:
        _emit_json({"shell": a.shell, "script": script})
    else:
        sys.stdout.write(script)


# ---------------------------------------------------------------------------------------------
# Mounting

def _cmd_mount(a, events):
    """Mounts ROOT's virtual tree at MOUNTPOINT and serves it until Ctrl-C, SIGTERM or an unmount;
    with --background, in a process of its own, returning once the mount is ready."""
    if a.background:
        return _mount_in_background(a)
    ready = os.fdopen(a.ready_fd, "w") if a.ready_fd is not None else None
    try:
        mount = _brindlex._mount(a.root, a.mountpoint, a.snapshot, a.allow_other)
    except (OSError, ValueError, RuntimeError) as e:
        if ready is not None:
            ready.write(f"error: {_explain(e, a)}\n")
        raise
    with mount:
        # Ctrl-C, SIGTERM and SIGHUP end the wait, and leaving the block unmounts. Set before the
        # mount is announced: whoever was told it is ready may signal it at once.
        for name in ("SIGTERM", "SIGHUP"):
            signal.signal(getattr(signal, name), _stop_on_signal)
        try:
            _announce_mount(a, events, ready)
            mount.wait()
        except KeyboardInterrupt:
            pass


def _announce_mount(a, events, ready) -> None:
    told = {"root": a.root, "mountpoint": a.mountpoint, "snapshot": a.snapshot, "pid": os.getpid()}
    if ready is not None:
        ready.write("ready " + json.dumps(told) + "\n")
        ready.close()
    elif a.json:
        _emit_json({"ok": True, **told})
        sys.stdout.flush()
    else:
        events.say(f"{a.mountpoint} shows {a.root}" + (f" (snapshot {a.snapshot})" if a.snapshot else "") +
                   f"; Ctrl-C or `brindlex unmount {shlex.quote(a.mountpoint)}` unmounts")


def _stop_on_signal(signum, frame):
    raise KeyboardInterrupt


def _mount_in_background(a) -> None:
    """Starts `brindlex mount` in a session of its own and waits for it to say it is ready."""
    read_end, write_end = os.pipe()
    command = [sys.executable, "-m", "brindlex", "mount", a.root, a.mountpoint, "--ready-fd", str(write_end)]
    command += ["--snapshot", a.snapshot] if a.snapshot else []
    command += ["--allow-other"] if a.allow_other else []
    with open(os.devnull, "r+b") as null:
        child = subprocess.Popen(command, stdin=null, stdout=null, stderr=null, pass_fds=(write_end,),
                                 start_new_session=True)
    os.close(write_end)
    with os.fdopen(read_end) as ready:
        said = ready.readline().strip()
    if not said.startswith("ready "):
        child.wait()
        raise _Failure(said.removeprefix("error: ") or f"{a.mountpoint}: the mounting process ended early "
                       f"(exit status {child.returncode})")
    told = json.loads(said.removeprefix("ready "))
    if a.json:
        _emit_json({"ok": True, **told})
    else:
        print(f"brindlex mount: {a.mountpoint} shows {a.root} (process {told['pid']}); "
              f"`brindlex unmount {shlex.quote(a.mountpoint)}` unmounts", file=sys.stderr)


def _cmd_unmount(a, events):
    _brindlex._unmount(a.mountpoint)
    _done(a, unmounted=a.mountpoint)


def _add_mount_commands(command, arg) -> None:
    c = command("mount", _cmd_mount,
                "show the virtual tree read-only at MOUNTPOINT (FUSE) to every program, following the "
                "catalog as it changes, until Ctrl-C, SIGTERM or `brindlex unmount`")
    arg(c, "mountpoint", "MOUNTPOINT", "dir", "an empty directory")
    c.add_argument("--snapshot", metavar="NAME", default=None, help="show the snapshot NAME instead")
    c.add_argument("--background", action="store_true", help="serve from a process of its own; return once ready")
    c.add_argument("--allow-other", action="store_true",
                   help="let other users read the mount (FUSE's allow_other, with default_permissions)")
    c.add_argument("--ready-fd", type=int, default=None, help=argparse.SUPPRESS)
    c = command("unmount", _cmd_unmount, "unmount a brindlex mount (also one whose process died)", root=False)
    arg(c, "mountpoint", "MOUNTPOINT", "dir")


# ---------------------------------------------------------------------------------------------
# Arguments

def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="brindlex",
        description="Assemble a workspace directory from host files and trees under virtual paths.",
        epilog=EXIT_STATUS, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--version", action="version", version=f"brindlex {__version__}")
    p.add_argument("--json", action="store_true", help="print the result as JSON (also accepted after COMMAND)")
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def command(name, func, help_text, root=True, changes=False):
        c = sub.add_parser(name, help=help_text, description=help_text, epilog=EXIT_STATUS,
                           formatter_class=argparse.RawDescriptionHelpFormatter)
        if root:
            arg(c, "root", "ROOT", "dir", "workspace root directory")
        if changes:
            c.add_argument("--wait", metavar="SECONDS", type=_wait_seconds, default=10.0,
                           help="how long to wait for another process that is changing the workspace "
                                "(default: 10; 0 fails at once)")
        # SUPPRESS keeps a --json given before the command when none follows it.
        c.add_argument("--json", action="store_true", default=argparse.SUPPRESS, help="print the result as JSON")
        c.set_defaults(func=func)
        return c

    def arg(c, dest, metavar, complete, help_text=None):
        """A positional argument; ``complete`` says what the shell completion offers for it."""
        action = c.add_argument(dest, metavar=metavar, help=help_text)
        action.complete = complete

    c = command("init", _cmd_init, "create a workspace", changes=True)
    c.add_argument("--strategy", choices=_STRATEGIES, default="reflink",
                   help="how entries are placed under the root (default: reflink)")
    c.add_argument("--force", action="store_true",
                   help="start an existing workspace again with an empty catalog (its placed files stay)")
    c = command("status", _cmd_status, "show the entry and source-root counts and the strategy")
    c.add_argument("--stale", action="store_true",
                   help="list instead what is out of step, grouped, with counts: what a refresh would add, "
                        "place again or remove and what it would leave as it is, what verify finds, and "
                        "the symbolic links in the sources that no refresh follows; changes nothing")
    c.add_argument("--verify-hashes", action="store_true",
                   help="with --stale, also compare file contents by SHA-256")
    c = command("map", _cmd_map, "map a host file or directory tree under a mount point", changes=True)
    arg(c, "source", "SOURCE", "file", "host file or directory")
    arg(c, "mount", "MOUNT", "vpath", "absolute virtual path, e.g. /data")
    c.add_argument("--exclude", metavar="PATTERN", action="append", default=[],
                   help="leave out what PATTERN names (gitignore-style, e.g. '.git/', '*.pyc', '/build/'); "
                        "added to the workspace's list, which every refresh honours too; repeatable")
    c = command("map-batch", _cmd_map_batch,
                "map explicit (source file, virtual path) pairs from a JSON or tab-separated file", changes=True)
    arg(c, "file", "FILE", "file",
        'JSON ([["src", "/virt"], ...] or {"src": "/virt"}) or SOURCE<TAB>VIRTUAL lines')
    c = command("stat", _cmd_stat, "show the recorded facts about one entry")
    arg(c, "path", "PATH", "vpath")
    c = command("glob", _cmd_glob, "list the virtual paths matching a glob pattern, e.g. '/**/*.txt', "
                "in catalog order")
    arg(c, "pattern", "PATTERN", "vpath")
    c.add_argument("-0", "--null", action="store_true", help="end each path with NUL instead of a newline")
    c.add_argument("--host", action="store_true",
                   help="print host paths (ROOT joined with each virtual path), for host tools")
    c = command("cat", _cmd_cat, "write the current bytes of an entry's source to stdout")
    arg(c, "path", "PATH", "vpath")
    c = command("mkdir", _cmd_mkdir, "create a directory entry", changes=True)
    arg(c, "path", "PATH", "vpath")
    c.add_argument("-p", "--parents", action="store_true",
                   help="also create the directory entries above it that are missing; no error when it "
                        "exists as a directory")
    c = command("rmdir", _cmd_rmdir, "remove an entry (with -r, everything under it)", changes=True)
    arg(c, "path", "PATH", "vpath")
    c.add_argument("-r", "--recursive", action="store_true", help="remove the whole subtree")
    for name, func, text in (("cp", _cmd_cp, "copy an entry and its subtree"),
                             ("mv", _cmd_mv, "move an entry and its subtree")):
        c = command(name, func, text, changes=True)
        arg(c, "src", "FROM", "vpath")
        arg(c, "dst", "TO", "vpath")
    c = command("rename", _cmd_rename, "rename an entry within its directory", changes=True)
    arg(c, "path", "PATH", "vpath")
    arg(c, "new_name", "NEW_NAME", None)
    c = command("unmap", _cmd_unmap, "remove every entry at or under a mount point", changes=True)
    arg(c, "mount", "MOUNT", "vpath")
    c = command("refresh", _cmd_refresh,
                "bring the workspace in step with its sources; each problem is named on stderr: a source "
                "that is away keeps its entries (unmap it once it is gone for good), a name the workspace "
                "cannot hold is left out, and a change that fails rolls the whole refresh back",
                changes=True)
    c.add_argument("--verify-hashes", action="store_true",
                   help="also compare file contents by SHA-256, not only size and modification time")
    c.add_argument("-n", "--dry-run", action="store_true",
                   help="print what a refresh would do, one line per action (add, refresh, remove, hash), "
                        "and change nothing")
    c = command("verify", _cmd_verify,
                "compare the tree under ROOT with the catalog and the sources: one line per difference "
                "(exit status 1 when there is any)", changes=True)
    c.add_argument("--repair", action="store_true",
                   help="place again what is missing or wrong, moving any node the workspace did not place "
                        "to ROOT/.brindlex/kept/, and print what was done (exit status 1 when something "
                        "had to be left as it is)")
    c = command("snapshot", _cmd_snapshot, "record the catalog as a named snapshot", changes=True)
    arg(c, "name", "NAME", None)
    command("snapshots", _cmd_snapshots, "list the snapshots, in byte order")
    c = command("snapshot-destroy", _cmd_snapshot_destroy, "remove a snapshot (its links, never their targets)", changes=True)
    arg(c, "name", "NAME", "snapshot")
    c = command("snapshot-cat", _cmd_snapshot_cat, "write the bytes of PATH as the snapshot NAME reads them")
    arg(c, "name", "NAME", "snapshot")
    arg(c, "path", "PATH", None)
    c = command("watch", _cmd_watch,
                "keep the workspace in step with its sources until Ctrl-C: a refresh after each burst of "
                "changes, one line each (counts, cause, time taken; with --json one JSON object per line); "
                "a refresh's problem is named and tried again by itself, never ends it",
                changes=True)
    c.add_argument("--debounce-ms", metavar="N", type=_debounce_ms, default=500,
                   help="how long a changed path must stay quiet before its change counts (default: 500)")
    c = command("export", _cmd_export, "print the source-to-virtual-path mapping of file entries")
    c.add_argument("--reverse", action="store_true", help="key by virtual path instead of source")
    c.add_argument("--relative-to", metavar="DIR", default=None, help="show source paths relative to DIR")
    c = command("exclude", _cmd_exclude,
                "show or change what the workspace leaves out of its sources: gitignore-style patterns "
                "('.git/', '__pycache__/', '*.pyc', '/build/' anchored at each source root, '!keep.pyc' "
                "takes one back); PATTERNs are added to the list, then it is printed; the next refresh "
                "removes what the list now leaves out and brings back what it no longer does",
                changes=True)
    c.add_argument("patterns", metavar="PATTERN", nargs="*", help="a pattern to add")
    c.add_argument("--clear", action="store_true", help="empty the list first")
    _add_mount_commands(command, arg)
    c = command("completion", _cmd_completion,
                "print a shell completion script; e.g. in ~/.bashrc: eval \"$(brindlex completion bash)\"; in "
                "~/.zshrc (after compinit): eval \"$(brindlex completion zsh)\"; for fish: brindlex completion "
                "fish > ~/.config/fish/completions/brindlex.fish",
                root=False)
    c.add_argument("shell", metavar="SHELL", choices=["bash", "zsh", "fish"], help="the shell (bash, zsh or fish)")
    return p


def _bash_completion(p: argparse.ArgumentParser) -> str:
    """A bash completion script made from the parser: commands, options and their values, host paths
    for ROOT and sources, the workspace's virtual paths and snapshot names from brindlex itself."""
    sub = next(a for a in p._actions if isinstance(a, argparse._SubParsersAction))
    with_value, value_cases, option_cases, kind_cases = set(), [], [], []
    for name, c in sub.choices.items():
        options, kinds = [], []
        for action in c._actions:
            if action.help == argparse.SUPPRESS:  # an option for brindlex's own use
                continue
            if not action.option_strings:
                kinds.append(getattr(action, "complete", None) or "none")
                continue
            options += action.option_strings
            if action.nargs != 0:
                with_value.update(action.option_strings)
                words = " ".join(action.choices) if action.choices else None
                value = f'COMPREPLY=($(compgen -W "{words}" -- "$cur"))' if words else \
                    'compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -d -- "$cur"))' \
                    if action.metavar == "DIR" else 'COMPREPLY=()'
                value_cases.append(f"        {'|'.join(action.option_strings)}) {value}; return ;;")
        option_cases.append(f"            {name}) opts=\"{' '.join(options)}\" ;;")
        kind_cases.append(f"            {name}) kinds=({' '.join(kinds)}) ;;")
    commands = " ".join(sub.choices)
    global_options = " ".join(o for a in p._actions for o in a.option_strings)
    return f"""\
# bash completion for brindlex, made by `brindlex completion bash`
_brindlex() {{
    local cur=${{COMP_WORDS[COMP_CWORD]}} prev=${{COMP_WORDS[COMP_CWORD-1]}}
    local cmd="" root="" word opts kinds=() i n=0
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${{COMP_WORDS[i]}}
        case $word in
            {'|'.join(sorted(with_value))}) i=$((i + 1)) ;;
            -*) ;;
            *) if [[ -z $cmd ]]; then cmd=$word; else [[ $n -eq 0 ]] && root=$word; n=$((n + 1)); fi ;;
        esac
    done
    root=${{root/#\\~/$HOME}}
    case $prev in
{chr(10).join(sorted(set(value_cases)))}
    esac
    if [[ -z $cmd ]]; then
        COMPREPLY=($(compgen -W "{global_options} {commands}" -- "$cur"))
        return
    fi
    if [[ $cur == -* ]]; then
        case $cmd in
{chr(10).join(option_cases)}
        esac
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
        return
    fi
    case $cmd in
{chr(10).join(kind_cases)}
    esac
    case ${{kinds[n]:-none}} in
        dir) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -d -- "$cur")) ;;
        file) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- "$cur")) ;;
        vpath) mapfile -t COMPREPLY < <("${{COMP_WORDS[0]}}" glob "$root" "${{cur:-/}}*" 2>/dev/null) ;;
        snapshot) COMPREPLY=($(compgen -W "$("${{COMP_WORDS[0]}}" snapshots "$root" 2>/dev/null)" -- "$cur")) ;;
        bash) COMPREPLY=($(compgen -W "bash" -- "$cur")) ;;
        *) COMPREPLY=() ;;
    esac
}}
complete -F _brindlex brindlex
"""


def _commands(p: argparse.ArgumentParser) -> dict:
    return next(a for a in p._actions if isinstance(a, argparse._SubParsersAction)).choices


def _short_help(text: str | None) -> str:
    """The first clause of a help text, for the one-line descriptions zsh and fish show."""
    text = (text or "").split(";")[0].split(" (default")[0].strip()
    return text if len(text) <= 70 else text[:67].rstrip() + "..."


def _zsh_quote(text: str) -> str:
    return "'" + text.replace("'", "'\\''") + "'"


def _zsh_option_spec(action) -> str:
    """An _arguments spec of one option: its names (exclusive of each other), description, value."""
    what = _short_help(action.help).replace("\\", "\\\\").replace("[", "\\[").replace("]", "\\]")
    value = ""
    if action.nargs != 0:
        complete = "(" + " ".join(action.choices) + ")" if action.choices else \
            "_files -/" if action.metavar == "DIR" else " "
        value = f":{(action.metavar or action.dest).lower()}:{complete}"
    repeat = "*" if isinstance(action, argparse._AppendAction) else ""
    names = action.option_strings
    if len(names) == 1:
        return _zsh_quote(f"{repeat}{names[0]}[{what}]{value}")
    return _zsh_quote(f"({' '.join(names)})") + "{" + ",".join(names) + "}" + _zsh_quote(f"[{what}]{value}")


_ZSH_KINDS = {"dir": "_files -/", "file": "_files", "vpath": "->vpath", "snapshot": "->snapshot"}


def _zsh_completion(p: argparse.ArgumentParser) -> str:
    """A zsh completion function made from the parser, as the bash one: commands, options and their
    values, host paths, and the workspace's own virtual paths and snapshot names from brindlex."""
    described, cases = [], []
    for name, c in _commands(p).items():
        described.append(_zsh_quote(f"{name}:{_short_help(c.description)}"))
        specs = []
        for action in c._actions:
            if action.option_strings:
                if "-h" not in action.option_strings:
                    specs.append(_zsh_option_spec(action))
                continue
            kind = _ZSH_KINDS.get(getattr(action, "complete", None) or "", " ")
            if action.choices:
                kind = "(" + " ".join(action.choices) + ")"
            star = "*" if action.nargs in ("*", "+") else ""
            specs.append(_zsh_quote(f"{star}:{action.metavar}:{kind}"))
        cases.append(f"        {name}) _arguments -C {' '.join(specs)} && return ;;")
    return f"""\
#compdef brindlex
# zsh completion for brindlex, made by `brindlex completion zsh`
_brindlex() {{
    local curcontext="$curcontext" state line ret=1
    local -a commands=(
        {(chr(10) + "        ").join(described)}
    )
    _arguments -C '--json[print the result as JSON]' '--version[show the version]' '(-h --help)'{{-h,--help}}'[show help]' \\
        '1:command:->command' '*::arg:->args' && return
    case $state in
        command) _describe -t commands command commands; return ;;
    esac
    local root=${{words[2]/#\~/$HOME}}
    case $words[1] in
{chr(10).join(cases)}
    esac
    case $state in
        vpath)
            local -a found=(${{(f)"$(${{service:-brindlex}} glob "$root" "${{PREFIX:-/}}*" 2>/dev/null)"}})
            compadd -U -- $found ;;
        snapshot)
            local -a names=(${{(f)"$(${{service:-brindlex}} snapshots "$root" 2>/dev/null)"}})
            compadd -- $names ;;
    esac
}}
if [[ $zsh_eval_context[-1] == loadautofunc ]]; then
    _brindlex "$@"
else
    compdef _brindlex brindlex
fi
"""


def _fish_quote(text: str) -> str:
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


def _fish_completion(p: argparse.ArgumentParser) -> str:
    """A fish completion script made from the parser, as the bash one."""
    commands = _commands(p)
    lines = ["complete -c brindlex -f",
             "complete -c brindlex -n __fish_use_subcommand -l json -d 'print the result as JSON'",
             "complete -c brindlex -n __fish_use_subcommand -l version -d 'show the version'"]
    for name, c in commands.items():
        lines.append(f"complete -c brindlex -n __fish_use_subcommand -a {name} -d {_fish_quote(_short_help(c.description))}")
        seen = f"'__fish_seen_subcommand_from {name}'"
        kinds = []
        for action in c._actions:
            if not action.option_strings:
                kinds.append(action.choices and ",".join(action.choices) or getattr(action, "complete", None))
                continue
            if "-h" in action.option_strings:
                continue
            flags = " ".join(f"-s {o[1:]}" if not o.startswith("--") else f"-l {o[2:]}" for o in action.option_strings)
            value = ""
            if action.nargs != 0:
                value = f" -x -a {_fish_quote(' '.join(action.choices))}" if action.choices else \
                    " -x -a '(__fish_complete_directories)'" if action.metavar == "DIR" else " -x"
            lines.append(f"complete -c brindlex -n {seen} {flags}{value} -d {_fish_quote(_short_help(action.help))}")
        lines.append(f"complete -c brindlex -n {seen} -a '(__brindlex_operand {' '.join(k or 'none' for k in kinds)})'")
    return f"""\
# fish completion for brindlex, made by `brindlex completion fish`
# The n-th operand after the command (options and their values skipped) and what it completes to.
function __brindlex_operands
    set -l tokens (commandline -opc)
    set -e tokens[1]
    set -l skip 0
    for t in $tokens
        if test $skip -eq 1
            set skip 0
            continue
        end
        switch $t
            case {' '.join(sorted(o for c in commands.values() for a in c._actions if a.option_strings and a.nargs != 0 for o in a.option_strings))}
                set skip 1
            case '-*'
            case '*'
                echo $t
        end
    end
end

function __brindlex_operand
    set -l given (__brindlex_operands)
    set -l n (count $given)  # the command and the operands typed so far
    set -l kind $argv[$n]
    test -n "$kind"; or set kind $argv[-1]
    set -l root (string replace -r '^~' $HOME -- $given[2])
    set -l cur (commandline -ct)
    switch $kind
        case dir
            __fish_complete_directories $cur
        case file
            __fish_complete_path $cur
        case vpath
            test -n "$cur"; or set cur /
            brindlex glob $root "$cur*" 2>/dev/null
        case snapshot
            brindlex snapshots $root 2>/dev/null
        case none
        case '*'
            string split , -- $kind
    end
end

{chr(10).join(lines)}
"""


# ---------------------------------------------------------------------------------------------
# Errors

def _operands(a) -> list[str]:
    names = ("source", "mount", "file", "path", "pattern", "src", "dst", "new_name", "name")
    return [getattr(a, n) for n in names if isinstance(getattr(a, n, None), str)]


def _explain(e: Exception, a) -> str:
    """The error as "what: why", naming what the command was given. The core's errors for a missing
    or already present entry carry only the virtual path, so they are worded here."""
    text = str(e)
    given = _operands(a)
    bare_path = text.startswith("/") and (" " not in text or text in given or text.rstrip("/") in given)
    if isinstance(e, FileNotFoundError) and bare_path:
        return f"{text}: no such entry"
    if type(e) is ValueError and bare_path:
        return f"{text} already exists"
    if not given or any(g and g in text for g in given):
        return text
    return f"{' '.join(shlex.quote(g) for g in given)}: {text}"


def main(argv: list[str] | None = None) -> int:
    parser = _parser()
    args, extra = parser.parse_known_args(argv)
    if extra and args.command == "exclude" and not any(e.startswith("-") for e in extra):
        args.patterns += extra  # PATTERNs after an option (exclude ROOT --clear PATTERN)
    elif extra:
        parser.error(f"unrecognized arguments: {' '.join(extra)}")
    if getattr(args, "null", False) and args.json:
        parser.error("glob: -0 and --json do not go together")
    if hasattr(args, "wait"):
        _brindlex._set_lock_wait(args.wait)
    events = _Events(args.command, _Progress(sys.stderr) if sys.stderr.isatty() else None)
    try:
        with events:
            args.func(args, events)
    except KeyboardInterrupt:
        events.say("interrupted")
        return 130
    except BrokenPipeError:  # e.g. `brindlex glob ... | head`
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except _Failure as e:
        events.say(str(e))
        return 1
    except (OSError, ValueError, RuntimeError, TypeError) as e:
        events.say(_explain(e, args))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
