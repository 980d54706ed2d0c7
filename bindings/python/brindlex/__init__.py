"""Workspaces assembled from host files and trees under virtual paths."""

import logging as _logging

from ._brindlex import SnapshotWorkspace, Workspace

_logging.getLogger("brindlex").addHandler(_logging.NullHandler())

__all__ = ["Workspace", "SnapshotWorkspace"]
