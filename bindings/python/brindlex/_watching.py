"""Live watches of sources, and workspaces that keep in step with their sources by themselves.

Both watch kinds are context managers: leaving the ``with`` block stops the watch and waits for its
thread, so no thread outlives it. Waiting for changes never holds the interpreter lock, and Ctrl-C
(KeyboardInterrupt) ends a wait within about 100 ms.
"""

from __future__ import annotations

import os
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


class WorkspaceWatch:
    """A watch of a workspace's source roots that refreshes the workspace after each batch of changes.

    Made by ``watch_workspace``. Iterating it yields the dict of counts of each refresh;
    ``next_refresh(timeout)`` waits for the next change and returns its refresh's counts, or None once
    ``timeout`` seconds pass with no change. Batches that are complete by the time a refresh starts
    are served by that one refresh. ``last_events`` holds the changes behind the last refresh and
    ``last_seconds`` how long it took.

    A refresh looks only at the paths of its changes (``refresh_paths``), except the first one, which
    catches up with what changed before the watch was in place, and one after a "rescan": those
    refresh everything. ``catch_up()`` runs that full refresh at once. The paths of a refresh that
    failed or reported errors (rolled back, a source away) are looked at again with the next batch.
    """

    def __init__(self, workspace: Workspace, debounce_ms: int = 500) -> None:
        if not isinstance(workspace, Workspace):
            raise TypeError(f"workspace must be a Workspace, not {type(workspace).__name__}")
        self.workspace = workspace
        self.source_roots = source_roots(workspace)
        self.last_events: list[SourceEvent] = []
        self.last_seconds = 0.0
        self._watch = Watch(self.source_roots, debounce_ms)
        self._caught_up = False
        self._pending: list[str | bytes] = []

    def catch_up(self) -> RefreshSummary:
        """Refreshes the whole workspace now and returns the counts; later changes are then refreshed
        by their paths alone."""
        summary = self.workspace.refresh()
        self._caught_up = True
        self._pending = []
        return summary

    def next_refresh(self, timeout: float | None = None) -> RefreshSummary | None:
        batch = self._watch.next_batch(timeout)
        if batch is None:
            return None
        events = list(batch)
        while (more := self._watch.next_batch(0)) is not None:
            events += more
        started = time.monotonic()
        if not self._caught_up or any(e.kind == "rescan" for e in events):
            summary = self.catch_up()
        else:
            reported = [p for e in events for p in (e.path, e.dest) if p is not None]
            paths = list(dict.fromkeys(self._pending + reported))
            try:
                summary = self.workspace.refresh_paths(paths)
            except BaseException:
                self._pending = paths
                raise
            self._pending = paths if summary["errors"] else []
        self.last_seconds = time.monotonic() - started
        self.last_events = events
        return summary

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


def watch_workspace(workspace: Workspace, debounce_ms: int = 500) -> WorkspaceWatch:
    """Watches the source roots of ``workspace`` and refreshes it after each debounced batch of
    changes: the paths of the batch, or everything on a "rescan" and at first; see
    ``WorkspaceWatch``. A source root that does not exist raises OSError ("failed to watch ...")."""
    return WorkspaceWatch(workspace, debounce_ms)
