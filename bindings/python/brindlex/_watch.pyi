# Typing for brindlex._watch: live watches of host paths, native types of brindlex._brindlex named
# here. Paths cross in the file-system encoding (os.fsencode / os.fsdecode).
from typing import Iterable, Literal, final

__all__ = ["Watch", "SourceEvent"]

_Kind = Literal["created", "modified", "removed", "moved", "rescan"]

@final
class SourceEvent:
    """One change under a watched path; made by a watch only. Compares and hashes by its three fields."""

    @property
    def kind(self) -> _Kind:
        """One of "created", "modified", "removed", "moved", "rescan"."""
    @property
    def path(self) -> str | None:
        """The path changed (the old one for "moved"); None for "rescan"."""
    @property
    def dest(self) -> str | None:
        """The new path of "moved"; None otherwise."""

@final
class Watch:
    """A live watch of host paths: directories with their whole trees, other paths by name.

    Starting fails with OSError "failed to watch {path}: {reason}" and leaves no thread behind.
    """

    def __init__(self, paths: Iterable[str], debounce_ms: int = 500, capacity: int = 1024) -> None: ...
    def next_batch(self, timeout: float | None = None) -> list[SourceEvent] | None:
        """The next debounced batch, or None once ``timeout`` seconds pass (never when None) or the watch ends."""
    def close(self) -> None:
        """Stops the watch and waits for its thread to end; closing again does nothing."""
    @property
    def closed(self) -> bool:
        """Whether the watch has been closed."""
    def __enter__(self) -> Watch: ...
    def __exit__(self, *exc_info: object) -> Literal[False]: ...
    def __iter__(self) -> Watch: ...
    def __next__(self) -> list[SourceEvent]: ...
