"""Live watches of host paths: the native module's Watch and SourceEvent under their public names.

They live in ``brindlex._brindlex`` (one native core per process); this module only names them.
"""

from ._brindlex import _SourceEvent as SourceEvent, _Watch as Watch

__all__ = ["Watch", "SourceEvent"]
