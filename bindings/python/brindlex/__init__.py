"""Workspaces assembled from host files and trees under virtual paths.

Diagnostic events of the native core go to the standard `logging` module, under loggers named after
their source ("brindlex.manifest", "brindlex.materializer", ...). A record's message is the event's
text followed by its fields as ``name=value`` (``materialized file src=... dst=...``); for programs,
the text alone is ``record.event`` and the fields are ``record.fields`` (a dict of str to str, values
as they are). Long phases tell their progress on "brindlex.progress" at info level. The "brindlex"
logger has a NullHandler, so nothing is printed unless the application configures logging.

``watch(paths)`` gives live, debounced batches of changes under host paths, and
``watch_workspace(ws)`` keeps a workspace in step with its sources by refreshing it after each
batch; both are context managers that stop their thread when the block is left.

``ws.mount(mountpoint)`` (and ``view.mount`` of a snapshot) shows the virtual tree as a read-only
FUSE file system that every program can read; the ``Mount`` it returns is a context manager that
unmounts when the block is left.

A violated internal invariant surfaces as ``BrindlexInternalError``, which derives from
BaseException so that ``except Exception`` does not swallow it.
"""

import logging as _logging

__version__ = "0.1.0"  # the one place the version is written; pyproject.toml reads it from here

from ._brindlex import BrindlexInternalError, SnapshotWorkspace, Workspace
from ._brindlex import _Mount as Mount
from ._watching import SourceEvent, Watch, WorkspaceWatch, watch, watch_workspace

_logging.getLogger("brindlex").addHandler(_logging.NullHandler())

__all__ = ["Workspace", "SnapshotWorkspace", "watch", "watch_workspace"]
