"""Live watches of sources, and workspaces that keep in step with their sources by themselves.

Both watch kinds are context managers: leaving the ``with`` block stops the watch and waits for its
thread, so no thread outlives it. Waiting for changes never holds the interpreter lock, and Ctrl-C
(KeyboardInterrupt) ends a wait within about 100 ms.
"""

from __future__ import annotations

import os
import stat
import time
from typing import Iterable, Iterator, Literal, TypedDict

from ._brindlex import Workspace
from ._watch import SourceEvent, Watch

__all__ = ["watch", "watch_workspace", "WorkspaceWatch", "Watch", "SourceEvent"]


class RefreshSummary(TypedDict):
    added: int
    refreshed: int
    removed: int
    errors: int


def watch(paths: Iterable[str | os.PathLike[str]], debounce_ms: int = 500) -> Watch:
    """Starts watching ``paths``: each directory with its whole tree, any other path by its name.

    The result is a context manager; iterating it yields each debounced batch of changes (a list of
    ``SourceEvent``, each with ``.kind`` "created", "modified", "removed", "moved" or "rescan",
    ``.path``, None for "rescan", and ``.dest``, the new path of "moved", else None), and
    ``next_batch(timeout)`` returns the next batch or None once ``timeout`` seconds pass. A "rescan"
    means changes may have been missed: list the sources again. A path that does not exist or cannot
    be watched raises OSError ("failed to watch ...") and leaves nothing running.
    """
    if isinstance(paths, (str, bytes, os.PathLike)):
        raise TypeError("paths must be a list of paths, not a single path")
    return Watch([_path_text(p) for p in paths], debounce_ms)


def _path_text(path: str | os.PathLike[str]) -> str:
    text = os.fspath(path)
    if not isinstance(text, str):
        raise TypeError(f"each path must be a str or os.PathLike[str], not {type(path).__name__}")
    if "\0" in text:
        # As the os module words it; the native watch would refuse it too, as an OSError.
        raise ValueError("embedded null byte")
    return text


def source_roots(workspace: Workspace) -> list[str]:
    """The host paths of ``workspace``'s source roots, as absolute paths, in catalog order.

    The core gives them; a relative source is taken against the current directory, as a refresh
    takes it.
    """
    return [os.path.abspath(path) for path in workspace.source_roots()]


# A refresh that met a problem is tried again by itself after a delay that doubles from the first
# to the cap: a passing problem (a source changed while it was read) is over at once, and a source
# away for hours costs one cheap look every few seconds.
RETRY_FIRST_SECONDS = 0.25
RETRY_CAP_SECONDS = 10.0
# Every this many refreshes in a row that were rolled back or raised, the next try refreshes
# everything: a targeted refresh sees only its paths, and what keeps failing may lie beside them (a
# parent directory swapped for a file, a change whose event was lost).
FULL_AFTER_FAILURES = 3

# Problem kinds a retry cannot help with: a name the workspace cannot hold stays so until its source
# is renamed, and that comes as a change.
_NOT_RETRIED = frozenset({"name"})


class WorkspaceWatch:
    """A watch of a workspace's source roots that refreshes the workspace after each batch of changes.

    Made by ``watch_workspace``. Iterating it yields the dict of counts of each refresh;
    ``next_refresh(timeout)`` waits for the next change (or the next retry, below) and returns its
    refresh's counts, or None once ``timeout`` seconds pass with neither. Batches that are complete
    by the time a refresh starts are served by that one refresh. ``last_events`` holds the changes
    behind the last refresh (empty for a retry) and ``last_seconds`` how long it took.

    A refresh looks only at the paths of its changes (``refresh_paths``), except the first one, which
    catches up with what changed before the watch was in place, and one after a "rescan": those
    refresh everything. ``catch_up()`` runs that full refresh at once.

    A live workspace never ends on a refresh's problem. A refresh that raised (an ``Exception``:
    ``OSError``, ``RuntimeError``...; it changed nothing, and counts as one error), was rolled back,
    or went through around problems (a source away, a source that changed while it was read) keeps its
    paths pending and is tried again by itself, with the changes that came meanwhile, after a delay
    that doubles from ``RETRY_FIRST_SECONDS`` up to ``RETRY_CAP_SECONDS``; a refresh that finds
    nothing wrong resets it. After ``FULL_AFTER_FAILURES`` refreshes in a row that raised or were
    rolled back, the next try is a full ``refresh()``. A source root that stays away is looked at by
    its paths alone. Only a name the workspace cannot hold is not tried again (its renaming is a
    change). Ctrl-C (``KeyboardInterrupt``) and other ``BaseException``s are not caught: the paths of
    the refresh they stopped stay pending.

    What happened is in plain values: ``last_error`` (the exception of the last refresh, or None),
    ``last_outcome`` (the workspace's ``last_outcome()`` after the last refresh, None when it
    raised), ``last_retry`` (the last refresh ran because its retry time came, not for a change),
    ``last_full`` (it was a full refresh), ``failures`` (refreshes in a row that raised or were
    rolled back), ``retry_delay`` (seconds from the last refresh to the next try, or None when
    nothing waits) and ``pending_paths`` (the host paths waiting for it).
    """

    def __init__(self, workspace: Workspace, debounce_ms: int = 500) -> None:
        if not isinstance(workspace, Workspace):
            raise TypeError(f"workspace must be a Workspace, not {type(workspace).__name__}")
        self.workspace = workspace
        self.source_roots = source_roots(workspace)
        self.last_events: list[SourceEvent] = []
        self.last_seconds = 0.0
        self.last_error: Exception | None = None
        self.last_outcome: dict | None = None
        self.last_retry = False
        self.last_full = False
        self.failures = 0
        self.retry_delay: float | None = None
        self._watch = Watch(self.source_roots, debounce_ms)
        self._full_due = True  # not caught up yet
        self._pending: list[str | bytes] = []
        self._retry_at: float | None = None

    @property
    def pending_paths(self) -> list[str | bytes]:
        """The host paths a retry will look at again (the source roots after a full refresh)."""
        return list(self._pending)

    def catch_up(self) -> RefreshSummary:
        """Refreshes the whole workspace now and returns the counts; later changes are then refreshed
        by their paths alone. A problem is handled as any refresh's: see the class."""
        self._full_due = True
        return self._refresh([], retry=False)

    def next_refresh(self, timeout: float | None = None) -> RefreshSummary | None:
        deadline = _deadline(timeout)
        while not self._watch.closed:
            batch = self._watch.next_batch(self._wait(deadline))
            if batch is not None:
                events = list(batch)
                while (more := self._watch.next_batch(0)) is not None:
                    events += more
                return self._refresh(events, retry=False)
            now = time.monotonic()
            if self._retry_at is not None and now >= self._retry_at:
                return self._refresh([], retry=True)
            if deadline is not None and now >= deadline:
                break
        return None

    def _wait(self, deadline: float | None) -> float | None:
        """How long the next wait for a batch may last: until the deadline or the retry, whichever
        comes first; None for as long as it takes."""
        ends = [t for t in (deadline, self._retry_at) if t is not None]
        return max(0.0, min(ends) - time.monotonic()) if ends else None

    def _refresh(self, events: list[SourceEvent], retry: bool) -> RefreshSummary:
        if any(e.kind == "rescan" for e in events):
            self._full_due = True
        reported = [p for e in events for p in (e.path, e.dest) if p is not None]
        # Pending at once, so that a refresh stopped by Ctrl-C leaves them for the next one.
        self._pending = list(dict.fromkeys(self._pending + reported))
        full = self._full_due or (self.failures > 0 and self.failures % FULL_AFTER_FAILURES == 0)
        self.last_events, self.last_retry, self.last_full = events, retry, full
        started = time.monotonic()
        try:
            summary = self.workspace.refresh() if full else self.workspace.refresh_paths(self._pending)
            error = None
        except Exception as e:  # a live workspace outlives any one refresh
            summary, error = {"added": 0, "refreshed": 0, "removed": 0, "errors": 1}, e
        finally:
            self.last_seconds = time.monotonic() - started
        self.last_error = error
        self.last_outcome = None if error else self.workspace.last_outcome()
        self._settle(summary, full)
        return summary

    def _settle(self, summary: RefreshSummary, full: bool) -> None:
        """Decides what is left for a retry after a refresh, and when it comes."""
        if self.last_error is None and not summary["errors"]:
            self._in_step()
            return
        if self.last_error is not None or self.last_outcome["rolled_back"]:
            # Nothing changed: what was pending still is, a full refresh still due if it was.
            self.failures += 1
        else:
            self.failures = 0
            kinds = {p["kind"] for p in self.last_outcome["problems"]}
            if kinds and kinds <= _NOT_RETRIED:
                self._in_step()
                return
            if full:
                self._full_due = False
                self._pending = self._roots_to_retry(kinds)
        self.retry_delay = min(RETRY_CAP_SECONDS, 2 * self.retry_delay) if self.retry_delay else RETRY_FIRST_SECONDS
        self._retry_at = time.monotonic() + self.retry_delay

    def _in_step(self) -> None:
        self._pending, self._full_due, self.failures = [], False, 0
        self.retry_delay = self._retry_at = None

    def _roots_to_retry(self, kinds: set[str]) -> list[str | bytes]:
        """After a full refresh that went through around problems: the source roots that are away
        when only such problems were met (their paths cost nothing to look at), else every root.
        A problem names a root by its mount, so the roots away are the ones the host cannot show."""
        away = [root for root in self.source_roots if not _reachable(root)]
        if away and kinds <= {"away"} | _NOT_RETRIED:
            return away
        return list(self.source_roots)

    def close(self) -> None:
        """Stops the watch and waits for its thread to end; closing again does nothing."""
        self._watch.close()

    @property
    def closed(self) -> bool:
        return self._watch.closed

    def __enter__(self) -> WorkspaceWatch:
        return self

    def __exit__(self, exc_type: object, exc: object, traceback: object) -> Literal[False]:
        self.close()
        return False

    def __iter__(self) -> Iterator[RefreshSummary]:
        while (summary := self.next_refresh(None)) is not None:
            yield summary


def _deadline(timeout: float | None) -> float | None:
    """The monotonic time a wait of ``timeout`` seconds ends, refusing what ``Watch.next_batch``
    refuses, with its words."""
    if timeout is None:
        return None
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"timeout must be a number or None, not {type(timeout).__name__}")
    if not timeout >= 0:  # also refuses nan
        raise ValueError("timeout must be a non-negative number or None")
    return time.monotonic() + timeout


def _reachable(root: str) -> bool:
    """Whether a source root can be looked at: there, and readable (a directory searchable too)."""
    try:
        is_dir = stat.S_ISDIR(os.stat(root).st_mode)
    except OSError:
        return False
    return os.access(root, os.R_OK | (os.X_OK if is_dir else 0))


def watch_workspace(workspace: Workspace, debounce_ms: int = 500) -> WorkspaceWatch:
    """Watches the source roots of ``workspace`` and refreshes it after each debounced batch of
    changes: the paths of the batch, or everything on a "rescan" and at first; see
    ``WorkspaceWatch``. A source root that does not exist raises OSError ("failed to watch ...")."""
    return WorkspaceWatch(workspace, debounce_ms)
