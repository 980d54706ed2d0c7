# Typing for the native module brindlex._brindlex. Parameter names and defaults are the methods'
# own: every parameter may be passed by position or by keyword.
from typing import TypedDict, final

__all__ = ["Workspace", "SnapshotWorkspace"]

class BrindlexInternalError(BaseException):
    """A violated internal invariant; not an Exception, so ordinary handlers do not swallow it."""

class _WorkspaceStatus(TypedDict):
    total_entries: int
    source_roots: int
    materialized_root: str
    last_updated_epoch_secs: int

@final
class Workspace:
    """A workspace root on the host with its catalog of mapped entries.

    Instances come from ``Workspace.init`` and ``Workspace.open`` only.
    """

    @staticmethod
    def init(path: str, strategy: str = "reflink") -> Workspace:
        """Creates (or re-initialises) the workspace at ``path``.

        ``strategy`` is "reflink", "symlink" or "virtual"; any other text raises ValueError.
        """
    @staticmethod
    def open(path: str) -> Workspace:
        """Opens the existing workspace at ``path``; OSError when it has no manifest."""
    def status(self) -> _WorkspaceStatus:
        """Entry and source-root counts, the root, and the time of the last catalog change."""

@final
class SnapshotWorkspace:
    """A read/write view of a named snapshot of a workspace."""
