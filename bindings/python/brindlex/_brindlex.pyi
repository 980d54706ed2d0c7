# Typing for the native module brindlex._brindlex. Parameter names and defaults are the methods'
# own: every parameter may be passed by position or by keyword.
#
# One exception in spelling: the first parameter of cp and mv is named `from` at run time, a Python
# keyword that no function definition can use. The stub calls it `from_` and makes it
# positional-only, which is how every ordinary call passes it (by keyword only **{"from": ...} can).
from os import PathLike
from typing import Iterable, Literal, Sequence, TypedDict, final

from brindlex._watch import SourceEvent as _SourceEvent, Watch as _Watch

__all__ = ["Workspace", "SnapshotWorkspace"]

_Strategy = Literal["reflink", "symlink", "virtual"]
# A host or virtual path: a str, or an os.PathLike whose path is a str (pathlib.Path, ...).
_Path = str | PathLike[str]

# The live watches live here too (one native core per process); brindlex._watch gives them their
# public names, and its stub their typing.

def _set_lock_wait(seconds: float) -> None:
    """How long workspaces opened from now on wait for the workspace lock (the command line's --wait)."""

class BrindlexInternalError(BaseException):
    """A violated internal invariant; not an Exception, so ordinary handlers do not swallow it."""

class _WorkspaceStatus(TypedDict):
    total_entries: int
    source_roots: int
    materialized_root: str
    last_updated_epoch_secs: int

class _WorkspaceStatusOf(_WorkspaceStatus):
    strategy: _Strategy

class _BatchMapSummary(TypedDict):
    entries_added: int
    reflinked: int
    copied: int
    symlinked: int
    dirs_created: int

class _MapSummary(_BatchMapSummary):
    errors: int

class _VirtualStat(TypedDict):
    virtual_path: str
    source_path: str
    size_bytes: int
    mtime_ns: int
    entry_type: Literal["File", "Directory"]
    materialized: bool

class _UnmapSummary(TypedDict):
    entries_removed: int

class _RefreshSummary(TypedDict):
    added: int
    refreshed: int
    removed: int
    errors: int

class _Problem(TypedDict):
    path: str
    problem: str
    kind: Literal["away", "deferred", "name", "failed", "other"]

class _Kept(TypedDict):
    path: str
    kept_as: str  # where in .brindlex/kept the node found at the entry's place now is

class _RefreshOutcome(_RefreshSummary):
    rolled_back: bool
    problems: list[_Problem]
    interrupted_change: bool  # a plan found a crashed change that the next change finishes first
    skipped_links: int  # symbolic links met in the sources: neither listed nor followed
    kept: list[_Kept]  # what a refresh found edited at a placed copy's place and moved aside

class _PlannedAction(TypedDict):
    action: Literal["add", "refresh", "remove", "hash"]
    path: str
    source: str

class _Stale(TypedDict):
    actions: list[_PlannedAction]
    problems: list[_Problem]
    verify: list[_VerifyProblem]
    skipped_links: list[str]
    interrupted_change: bool

class _VerifyProblem(TypedDict):
    path: str
    problem: str

class _RepairAction(TypedDict):
    path: str
    action: str

@final
class _Batch:
    """The context manager ``Workspace.batch`` returns; not made any other way."""

    def __enter__(self) -> Workspace: ...
    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None, traceback: object) -> Literal[False]: ...

@final
class Workspace:
    """A workspace root on the host with its catalog of mapped entries.

    Instances come from ``Workspace.init`` and ``Workspace.open`` only.
    """

    @staticmethod
    def init(path: _Path, strategy: _Strategy = "reflink") -> Workspace:
        """Creates the workspace at ``path`` (an existing one starts again with an empty catalog)."""
    @staticmethod
    def open(path: _Path, as_saved: bool = False) -> Workspace:
        """Opens the existing workspace at ``path``; FileNotFoundError (its ``filename`` the path) when there is none. ``as_saved``: its catalog as saved, a crashed change left for the next change to finish (nothing on disk changes)."""
    def map(self, source: _Path, mount: _Path) -> _MapSummary:
        """Maps the host file or tree ``source`` (a relative one made absolute now) under the absolute ``mount``; "errors" counts failed files."""
    def unmap(self, mount: _Path) -> _UnmapSummary:
        """Removes every entry at or under ``mount`` and what was placed for it under the root."""
    def mv(self, from_: _Path, /, to: _Path) -> None:
        """Moves the entry ``from`` and everything under it to ``to``, on disk and in the catalog."""
    def cp(self, from_: _Path, /, to: _Path) -> None:
        """Copies the entry ``from`` and everything under it to ``to``; nothing changes on failure."""
    def mkdir(self, path: _Path) -> None:
        """Adds a directory entry at ``path``; ValueError when an entry is already there."""
    def rmdir(self, path: _Path, recursive: bool) -> None:
        """Removes the entry at ``path``; with ``recursive`` False it must have no entries under it."""
    def rename(self, path: _Path, new_name: str) -> None:
        """Renames ``path`` within its directory; ``new_name`` is one name, without separators."""
    def exists(self, path: _Path) -> bool:
        """Whether ``path`` (normalised; ValueError when it normalises to nothing) is in the catalog."""
    def stat(self, path: _Path) -> _VirtualStat:
        """The recorded facts about the entry at ``path``; FileNotFoundError when there is none."""
    def read_bytes(self, path: _Path) -> bytes:
        """The current content of the entry's source file (not of the copy under the root)."""
    def refresh(self) -> _RefreshSummary:
        """Follows the sources (by size and time); "errors" counts problems (a source away, an odd name: the rest goes through; a failed change: all undone, counts 0), each a warning event of "brindlex.reconciler"."""
    def status(self) -> _WorkspaceStatus:
        """Entry and source-root counts, the root, and the time of the last catalog change."""
    def export_mapping(self, reverse: bool = False, relative_to: _Path | None = None) -> dict[str, str]:
        """Source path -> virtual path of each file entry (reversed with ``reverse``), in byte order."""
    def map_batch(self, mappings: Sequence[tuple[_Path, _Path]]) -> _BatchMapSummary:
        """Maps explicit (source file, absolute virtual path) pairs, all checked before anything changes; a relative source is made absolute first."""
    def rglob(self, pattern: str) -> list[str]:
        """Virtual paths of the entries matching the glob ``pattern``, in catalog order."""
    def refresh_with_hash_verification(self, verify_hashes: bool = False) -> _RefreshSummary:
        """As ``refresh``; with ``verify_hashes`` file contents are compared by SHA-256 as well."""
    def list_snapshots(self) -> list[str]:
        """The names of the workspace's snapshots, in byte order."""
    def destroy_snapshot(self, name: str) -> None:
        """Removes the snapshot ``name`` (its links, never their targets); FileNotFoundError if none."""
    def snapshot(self, name: str) -> SnapshotWorkspace:
        """Records the catalog as the snapshot ``name`` (one path component) and returns a view of it."""
    def open_snapshot(self, name: str) -> SnapshotWorkspace:
        """A view of the existing snapshot ``name``; FileNotFoundError when there is none."""
    # Methods beyond the ones above follow here.
    def batch(self) -> _Batch:
        """``with ws.batch():`` saves once at the end, holds the lock, and undoes the block on an exception."""
    @staticmethod
    def status_of(path: _Path) -> _WorkspaceStatusOf:
        """As ``Workspace.open(path).status()``, counting the manifest's entries without loading them, with the strategy."""
    def plan_refresh(self, verify_hashes: bool = False) -> list[_PlannedAction]:
        """The actions ``refresh_with_hash_verification(verify_hashes)`` would take now, in order, changing nothing ("hash": only a hash is recorded)."""
    def verify(self) -> list[_VerifyProblem]:
        """One {"path", "problem"} per way the tree under the root differs from the catalog and the sources, changing nothing; empty when faithful."""
    def refresh_paths(self, paths: Iterable[str | bytes | PathLike[str] | PathLike[bytes]], verify_hashes: bool = False) -> _RefreshSummary:
        """As ``refresh_with_hash_verification``, looking only at the host ``paths`` (with what a directory holds); paths under no source root are ignored, and nothing is written when nothing changed."""
    def repair(self) -> list[_RepairAction]:
        """Places again what ``verify`` finds missing or wrong (another's node at a place goes to .brindlex/kept/), returning one {"path", "action"} per problem."""
    def source_roots(self) -> list[str]:
        """The host paths of the source roots, in catalog order, as recorded (relative ones taken against the current directory)."""
    def last_outcome(self) -> _RefreshOutcome | None:
        """The whole outcome of this object's last refresh (of any kind), ``plan_refresh`` or ``map`` (what it added and the links it met): its counts, whether it was undone, and each problem with its path, reason and kind ("deferred": changed while read, left for the next refresh); None before any."""
    def set_exclude(self, patterns: Iterable[str]) -> None:
        """Keeps ``patterns`` (gitignore-style: ".git/", "*.pyc", "/build/") as what the workspace leaves out of its sources; the next refresh removes what they now leave out and brings back what they no longer do."""
    def stale(self, verify_hashes: bool = False) -> _Stale:
        """What is out of step, changing nothing: the actions a refresh would take, the problems it would leave as they are, what ``verify`` finds, and the symbolic links in the sources that no refresh follows."""
    def mount(self, mountpoint: str, allow_other: bool = False) -> Mount:
        """Mounts the virtual tree read-only at the directory ``mountpoint`` (FUSE, libfuse 3) and returns once it is ready; the mount follows the catalog as it changes. OSError naming the library and the Debian packages when libfuse 3 is missing."""
    @property
    def strategy(self) -> _Strategy:
        """How the workspace places its entries, as ``init`` was given it (read-only)."""
    @property
    def exclude(self) -> list[str]:
        """The patterns the workspace leaves out of its sources, as kept beside its manifest now (read-only; ``set_exclude`` changes them)."""

@final
class SnapshotWorkspace:
    """A read/write view of a named snapshot of a workspace.

    Instances come from ``Workspace.snapshot`` and ``Workspace.open_snapshot`` only; a view keeps
    working after its workspace object is gone, and never changes the workspace.
    """

    def exists(self, path: _Path) -> bool:
        """Whether the snapshot's catalog has an entry at ``path``."""
    def stat(self, path: _Path) -> _VirtualStat:
        """The entry as the snapshot recorded it (or as the view last wrote it)."""
    def read_bytes(self, path: _Path) -> bytes:
        """The current content of the entry's source, or of the view's own file once written."""
    def write(self, path: _Path, content: bytes) -> None:
        """Puts ``content`` at ``path`` as the view's own file (copy on write: the workspace is untouched)."""
    def export_mapping(self, reverse: bool = False, relative_to: _Path | None = None) -> dict[str, str]:
        """As ``Workspace.export_mapping``, over the snapshot's catalog."""
    def destroy(self) -> None:
        """Removes the snapshot; OSError "failed to destroy snapshot: ..." when it cannot."""
    def mount(self, mountpoint: str, allow_other: bool = False) -> Mount:
        """As ``Workspace.mount``, showing the snapshot's catalog."""

@final
class Mount:
    """A read-only mount of a virtual tree, served by threads of this process; a context manager that unmounts when the block is left."""

    @property
    def mountpoint(self) -> str: ...
    @property
    def mounted(self) -> bool:
        """Whether the mount is still served."""
    def unmount(self) -> None:
        """Unmounts (lazily while something still uses it) and stops serving; idempotent."""
    def wait(self, timeout: float | None = None) -> bool:
        """Waits for the mount to end (unmounted from outside); True when it has, False after ``timeout`` seconds."""
    def __enter__(self) -> Mount: ...
    def __exit__(self, *exc_info: object) -> Literal[False]: ...

_Mount = Mount

def _mount(root: str | bytes | PathLike[str], mountpoint: str | bytes | PathLike[str], snapshot: str | None = None, allow_other: bool = False) -> Mount: ...
def _unmount(mountpoint: str | bytes | PathLike[str]) -> None: ...
def _mount_state(mountpoint: str | bytes | PathLike[str]) -> Literal["none", "live", "dead"]: ...
