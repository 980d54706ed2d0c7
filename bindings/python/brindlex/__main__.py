"""The brindlex command-line tool: a thin layer over the Python API.

Every command opens (or creates) the workspace at ROOT, runs one method and prints the result,
human-readable by default or as JSON with --json. Errors go to stderr as one line and the exit
status is 1 (2 for usage errors, as argparse does).
"""

from __future__ import annotations

import argparse
import csv
import json
import os
import sys

from . import Workspace

_STRATEGIES = ("reflink", "symlink", "virtual")


def _print_dict(d: dict, as_json: bool) -> None:
    if as_json:
        print(json.dumps(d, indent=2, ensure_ascii=False))
        return
    width = max((len(k) for k in d), default=0)
    for key, value in d.items():
        print(f"{key.ljust(width)}  {value}")


def _print_lines(items, as_json: bool) -> None:
    if as_json:
        print(json.dumps(list(items), indent=2, ensure_ascii=False))
        return
    for item in items:
        print(item)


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


def _cmd_init(a):
    ws = Workspace.init(a.root, a.strategy)
    _print_dict(ws.status(), a.json)


def _cmd_status(a):
    _print_dict(Workspace.open(a.root).status(), a.json)


def _absolute(source: str) -> str:
    """Sources are recorded as given, and a relative one is resolved against the working directory
    each time it is used; on the command line it means the directory it was typed in."""
    return os.path.abspath(source) if source else source


def _cmd_map(a):
    _print_dict(Workspace.open(a.root).map(_absolute(a.source), a.mount), a.json)


def _cmd_map_batch(a):
    pairs = [(_absolute(source), vpath) for source, vpath in _read_pairs(a.file)]
    _print_dict(Workspace.open(a.root).map_batch(pairs), a.json)


def _cmd_stat(a):
    _print_dict(Workspace.open(a.root).stat(a.path), a.json)


def _cmd_glob(a):
    _print_lines(Workspace.open(a.root).rglob(a.pattern), a.json)


def _cmd_cat(a):
    data = Workspace.open(a.root).read_bytes(a.path)
    sys.stdout.flush()
    sys.stdout.buffer.write(data)
    sys.stdout.buffer.flush()


def _cmd_mkdir(a):
    Workspace.open(a.root).mkdir(a.path)


def _cmd_rmdir(a):
    Workspace.open(a.root).rmdir(a.path, a.recursive)


def _cmd_cp(a):
    Workspace.open(a.root).cp(a.src, a.dst)


def _cmd_mv(a):
    Workspace.open(a.root).mv(a.src, a.dst)


def _cmd_rename(a):
    Workspace.open(a.root).rename(a.path, a.new_name)


def _cmd_unmap(a):
    _print_dict(Workspace.open(a.root).unmap(a.mount), a.json)


class _RolledBack(Exception):
    """A refresh found problems and was undone; the counts were printed already."""


def _cmd_refresh(a):
    summary = Workspace.open(a.root).refresh_with_hash_verification(a.verify_hashes)
    _print_dict(summary, a.json)
    if summary["errors"]:
        raise _RolledBack(f"{summary['errors']} problem(s) found; the refresh was rolled back, nothing changed")


def _cmd_snapshot(a):
    Workspace.open(a.root).snapshot(a.name)
    if a.json:
        print(json.dumps({"snapshot": a.name}))


def _cmd_snapshots(a):
    _print_lines(Workspace.open(a.root).list_snapshots(), a.json)


def _cmd_snapshot_destroy(a):
    Workspace.open(a.root).destroy_snapshot(a.name)


def _cmd_snapshot_cat(a):
    data = Workspace.open(a.root).open_snapshot(a.name).read_bytes(a.path)
    sys.stdout.flush()
    sys.stdout.buffer.write(data)
    sys.stdout.buffer.flush()


def _cmd_export(a):
    mapping = Workspace.open(a.root).export_mapping(a.reverse, a.relative_to)
    if a.json:
        print(json.dumps(mapping, indent=2, ensure_ascii=False))
    else:
        for key, value in mapping.items():
            print(f"{key}\t{value}")


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="brindlex",
        description="Assemble a workspace directory from host files and trees under virtual paths.")
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def command(name, func, help_text):
        c = sub.add_parser(name, help=help_text, description=help_text)
        c.add_argument("root", metavar="ROOT", help="workspace root directory")
        c.add_argument("--json", action="store_true", help="print machine-readable JSON")
        c.set_defaults(func=func)
        return c

    c = command("init", _cmd_init, "create a workspace (replaces the manifest of an existing one)")
    c.add_argument("--strategy", choices=_STRATEGIES, default="reflink",
                   help="how entries are placed under the root (default: reflink)")
    command("status", _cmd_status, "show entry and source-root counts")
    c = command("map", _cmd_map, "map a host file or directory tree under a mount point")
    c.add_argument("source", metavar="SOURCE", help="host file or directory")
    c.add_argument("mount", metavar="MOUNT", help="absolute virtual path, e.g. /data")
    c = command("map-batch", _cmd_map_batch,
                "map explicit (source file, virtual path) pairs from a JSON or tab-separated file")
    c.add_argument("file", metavar="FILE",
                   help='JSON ([["src", "/virt"], ...] or {"src": "/virt"}) or SOURCE<TAB>VIRTUAL lines')
    c = command("stat", _cmd_stat, "show the recorded facts about one entry")
    c.add_argument("path", metavar="PATH")
    c = command("glob", _cmd_glob, "list virtual paths matching a glob pattern, e.g. '/**/*.txt'")
    c.add_argument("pattern", metavar="PATTERN")
    c = command("cat", _cmd_cat, "write the current bytes of an entry's source to stdout")
    c.add_argument("path", metavar="PATH")
    c = command("mkdir", _cmd_mkdir, "create a directory entry")
    c.add_argument("path", metavar="PATH")
    c = command("rmdir", _cmd_rmdir, "remove an entry (with -r, everything under it)")
    c.add_argument("path", metavar="PATH")
    c.add_argument("-r", "--recursive", action="store_true", help="remove the whole subtree")
    for name, func, text in (("cp", _cmd_cp, "copy an entry and its subtree"),
                             ("mv", _cmd_mv, "move an entry and its subtree")):
        c = command(name, func, text)
        c.add_argument("src", metavar="FROM")
        c.add_argument("dst", metavar="TO")
    c = command("rename", _cmd_rename, "rename an entry within its directory")
    c.add_argument("path", metavar="PATH")
    c.add_argument("new_name", metavar="NEW_NAME")
    c = command("unmap", _cmd_unmap, "remove every entry at or under a mount point")
    c.add_argument("mount", metavar="MOUNT")
    c = command("refresh", _cmd_refresh,
                "bring the workspace in step with its sources (exit status 1 if it had to be rolled back)")
    c.add_argument("--verify-hashes", action="store_true",
                   help="also compare file contents by SHA-256, not only size and modification time")
    c = command("snapshot", _cmd_snapshot, "record the catalog as a named snapshot")
    c.add_argument("name", metavar="NAME")
    command("snapshots", _cmd_snapshots, "list the snapshots, in byte order")
    c = command("snapshot-destroy", _cmd_snapshot_destroy, "remove a snapshot (its links, never their targets)")
    c.add_argument("name", metavar="NAME")
    c = command("snapshot-cat", _cmd_snapshot_cat, "write the bytes of PATH as the snapshot NAME reads them")
    c.add_argument("name", metavar="NAME")
    c.add_argument("path", metavar="PATH")
    c = command("export", _cmd_export, "print the source-to-virtual-path mapping of file entries")
    c.add_argument("--reverse", action="store_true", help="key by virtual path instead of source")
    c.add_argument("--relative-to", metavar="DIR", default=None,
                   help="show source paths relative to DIR")
    return p


def main(argv: list[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    try:
        args.func(args)
    except BrokenPipeError:  # e.g. `brindlex glob ... | head`
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except _RolledBack as e:
        print(f"brindlex refresh {_operands(args)}: {e}", file=sys.stderr)
        return 1
    except (OSError, ValueError, RuntimeError, TypeError) as e:
        # OS errors from the core carry only the OS text, so name the operands here.
        message = str(e).replace("\n", "\\n")  # one line, whatever the paths hold
        print(f"brindlex {args.command} {_operands(args)}: {type(e).__name__}: {message}", file=sys.stderr)
        return 1
    return 0


def _operands(args) -> str:
    names = ("root", "name", "source", "mount", "file", "path", "pattern", "src", "dst", "new_name")
    return " ".join(repr(getattr(args, n)) for n in names if getattr(args, n, None) is not None)


if __name__ == "__main__":
    sys.exit(main())
