"""Model-based test of a workspace's virtual tree: random sequences of mapping, edits, queries and
export on a real workspace, checked after every step against a small reference model.

The model is deliberately naive: the catalog is a dict virtual path -> Entry in insertion order, the
source roots a list of (source, mount), and the workspace directory a dict of host path components
-> node ("dir", a file with its bytes and mode, or a link with its target). Each operation is
written out as the sequence of effects a workspace promises (validate, then disk, then catalog, then
save), with the directory reached as the workspace reaches it: never through a symbolic link, and
never replacing anything that is there. Every changing call is all-or-nothing, so when the model
expects a call to fail, the driver puts the model back as it was before the call. After every step:

* results and errors (exception type and text) of the live object agree with the model;
* a failed call, and every query, left the manifest file untouched;
* the files under the root (the metadata directory aside) are exactly the model's directory, and
  the metadata directory holds the manifest alone;
* the live object answers stat, exists, rglob("**"), status and export_mapping(reverse=True) as the
  model's catalog, and `Workspace.open` of the root answers them as the model's last saved catalog,
  whose source roots the manifest lists;
* memory and disk agree: under a writing strategy every file entry marked materialised has what
  the strategy places at its host path, and every file or link under the root is one of those.

The directory is modelled exactly, including the parent directories that materialising a file or
moving an entry creates without any catalog entry, and the ones removal leaves because something
is still in them; so no leftover directory is "tolerated": every directory the workspace leaves
must be one the model predicts.
"""

import dataclasses
import errno
import json
import os
import re
import shutil
import stat as statmod
import tempfile

import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, rule, run_state_machine_as_test

from brindlex import Workspace
from conftest import metadata_leftovers

STRATEGIES = ("reflink", "symlink", "virtual")

# Virtual paths: a small alphabet so that collisions, subtree moves, moves into the own subtree and
# copies onto existing paths happen often. Repeats weight the draw. "a" and "a/x" are relative
# paths (accepted by the edits) that name the same places under the root as "/a" and "/a/x"; the
# last five are two other spellings of alphabet paths and three texts that are not paths at all.
EDIT_PATHS = (
    ["/a", "/a", "/a", "/b", "/b", "/c", "/a/x", "/a/x", "/a/y", "/b/x", "/a/x/y", "/d/e"]
    + ["/", "a", "a/x"]
    + ["/a/./x/", "\\b\\x", "", ".", "/a\0x"]
)
BATCH_PATHS = ["/a", "/a", "/b", "/c", "/a/x", "/a/x", "/a/y", "/b/x", "/a/x/y", "/d/e", "a"]
MOUNTS = ["/a", "/b", "/a/x", "/d/e", "/", "a"]
NEW_NAMES = ["x", "y", "b", "c", " ", ".", "..", "", "p/q", "p\\q", "x\0"]

# Sources, relative to the source directory: four files, a symbolic link to a file (accepted as a
# file by map_batch, skipped by map), a directory tree (refused by map_batch, mapped whole by map)
# and a missing path. "f2" is removed and put back by a rule, so that copies of its entries fail to
# clone, links to it dangle and mapping it finds nothing.
SOURCE_FILES = {"f1": b"one\n", "f2": b"two two\n", "sub/f3": b"three three three\n", "sub/deep/f4": b"four\n"}
SOURCES = ["f1", "f1", "f2", "f2", "sub/f3", "lnk", "sub", "nope"]
MAP_SOURCES = ["sub", "sub", "sub/deep", "f1", "f2", "lnk", "nope"]
FLAKY_SOURCE = "f2"

# What the user puts under the root by hand, where the place is free: a file, a directory, a link to a
# file outside the workspace and a dangling link. The workspace must step around all of them: never
# replace, follow or remove them (an empty directory of the user's between removed entries aside).
PLANT_PATHS = ["a", "a", "b", "c", "a/x", "a/y", "b/x", "d/e"]
PLANTS = ("file", "dir", "link", "dangling link")
USER_BYTES = b"the user's own\n"

# Glob patterns with what each must match, written as plain predicates; the last two are malformed.
GLOBS = {
    "**": lambda p: True,
    "/*": lambda p: p.startswith("/") and "/" not in p[1:],
    "/a/**": lambda p: p.startswith("/a/"),
    "**/x": lambda p: p == "x" or p.endswith("/x"),
    "/?": lambda p: len(p) == 2 and p[0] == "/" and p[1] != "/",
    "*": lambda p: "/" not in p,
    "/{a,b}/*": lambda p: re.fullmatch(r"/[ab]/[^/]*", p) is not None,
    "[a": "unclosed character class; missing ']'",
    "/{a": "unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)",
}

DIR = ("dir",)

# The calls that change a workspace; every other call is a query and must never write.
CHANGING = {"map", "map_batch", "mkdir", "rmdir", "unmap", "cp", "mv", "rename"}

# Every step saves the manifest durably; on a memory-backed directory those flushes cost nothing,
# which keeps thousands of steps fast. Any directory will do for what is checked here.
SCRATCH = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None


def as_items(d):
    """A dict's items in iteration order, so that comparisons also check the key order."""
    return list(d.items())


@dataclasses.dataclass(frozen=True)
class Entry:
    kind: str  # "File" or "Directory"
    source: str
    size: int
    mtime: int
    materialized: bool


class Fail(Exception):
    """An expected failure: the exception type and text the workspace must raise."""

    def __init__(self, exc_type, text):
        super().__init__(exc_type, text)
        self.exc_type = exc_type
        self.text = text


def os_text(code):
    return f"{os.strerror(code)} (os error {code})"


def io_fail(code):
    return Fail(OSError, os_text(code))


def through_link(shown, link=""):
    """The refusal of a path under the root that a symbolic link stands in."""
    if not link:
        what = "passes through a symbolic link"
    elif link == shown:
        what = "is a symbolic link"
    else:
        what = f"passes through the symbolic link {link}"
    return Fail(OSError, f"{shown} {what}; links inside a workspace are not followed")


def placed_in_another_order(got_error, expected):
    """Whether a call that must fail at an entry below a file or link it places (the entry passes
    through the link, or its parent is not a directory) failed instead at that file's own name,
    because the directories of the subtree below it were made first. The call fails either way and
    undoes everything, which the checks after each step hold it to."""
    below_a_file = expected.exc_type is OSError and (
        expected.text.endswith("; links inside a workspace are not followed")
        or expected.text.endswith(os_text(errno.ENOTDIR)))
    text = str(got_error)
    at_the_file = (text.startswith("could not make the link ") or text.startswith("Reflink failed: cannot place "))
    return below_a_file and at_the_file and text.endswith(os_text(errno.EEXIST))


def quoted(path):
    return '"' + path.replace("\\", "\\\\").replace('"', '\\"') + '"'


def vp_new(text):
    """Normalises a virtual path text: backslashes separate, "." and empty components go, ".."
    pops without climbing above the start, a leading slash is kept."""
    if "\0" in text:
        raise Fail(ValueError, "path contains a NUL byte")
    if text == "":
        raise Fail(ValueError, "empty path")
    text = text.replace("\\", "/")
    names = []
    for c in text.split("/"):
        if c in ("", "."):
            continue
        if c == "..":
            if names:
                names.pop()
            continue
        names.append(c)
    if text.startswith("/"):
        return "/" + "/".join(names)
    if not names:
        raise Fail(ValueError, "path normalizes to empty")
    return "/".join(names)


def at_or_under(path, top):
    return path == top or path.startswith("/" if top == "/" else top + "/")


def rebase(path, frm, to):
    if path == frm:
        return to
    rest = path[len("/" if frm == "/" else frm + "/"):]
    return vp_new(to + ("" if to == "/" else "/") + rest)


def place(vpath):
    """The place under the root a virtual path names: "/a/b" and "a/b" are one place."""
    return vpath[1:] if vpath.startswith("/") else vpath


def host(vpath):
    """Host path of a virtual path, as components under the root (() is the root itself)."""
    return tuple(c for c in vpath.split("/") if c)


def under_host(p, top):
    return p[: len(top)] == top


# --- A directory under the root (host components -> node), reached as the workspace reaches it ---


def dir_error(disk, p):
    """None when p opens as a directory without following a link; otherwise the errno of the
    failure: ENOENT (a component is missing), ENOTDIR (one is a file) or ELOOP (one is a link)."""
    for i in range(1, len(p) + 1):
        node = disk.get(p[:i])
        if node is None:
            return errno.ENOENT
        if node != DIR:
            return errno.ELOOP if node[0] == "link" else errno.ENOTDIR
    return None


def host_node(disk, p):
    """What the status of p (its directory opened without links, p itself not followed) finds: the
    node, or the errno of the failure."""
    if p == ():
        return DIR
    return dir_error(disk, p[:-1]) or disk.get(p, errno.ENOENT)


def first_link(disk, p):
    """The first component of p that is a symbolic link, as a relative path text ("" for none)."""
    for i in range(1, len(p) + 1):
        node = disk.get(p[:i])
        if node == DIR:
            continue
        return "/".join(p[:i]) if node is not None and node[0] == "link" else ""
    return ""


def read_disk(root):
    """Everything under the root except the metadata directory, as host components -> node."""
    found = {}

    def walk(directory, rel):
        with os.scandir(directory) as it:
            for d in it:
                if not rel and d.name == ".brindlex":
                    continue
                p = rel + (d.name,)
                if d.is_symlink():
                    found[p] = ("link", os.readlink(d.path))
                elif d.is_dir(follow_symlinks=False):
                    found[p] = DIR
                    walk(d.path, p)
                else:
                    with open(d.path, "rb") as f:
                        found[p] = ("file", f.read(), statmod.S_IMODE(os.lstat(d.path).st_mode))

    walk(root, ())
    return found


def scan_source(source):
    """What mapping `source` lists: the source itself unless it is a link, and, for a directory, the
    tree beneath it in pre-order (directory order), links left out. A missing source lists nothing."""
    if not os.path.exists(source):
        return []
    found = []

    def add(path, info):
        kind = "Directory" if statmod.S_ISDIR(info.st_mode) else "File"
        found.append((path, kind, info.st_size, info.st_mtime_ns))

    own = os.lstat(source)
    if not statmod.S_ISLNK(own.st_mode):
        add(source, own)

    def walk(directory):
        with os.scandir(directory) as it:
            for d in it:
                if d.is_symlink():
                    continue
                add(d.path, os.lstat(d.path))
                if d.is_dir(follow_symlinks=False):
                    walk(d.path)

    if os.path.isdir(source):
        walk(source)
    return found


class WorkspaceModel(RuleBasedStateMachine):
    strategy = "virtual"  # set by the subclass per strategy

    def __init__(self):
        super().__init__()
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="brindlex-model-", dir=SCRATCH))
        self.src = os.path.join(self.tmp, "src")
        for name, content in SOURCE_FILES.items():
            os.makedirs(os.path.dirname(os.path.join(self.src, name)), exist_ok=True)
            with open(os.path.join(self.src, name), "wb") as f:
                f.write(content)
        os.symlink(os.path.join(self.src, "f1"), os.path.join(self.src, "lnk"))
        self.root = os.path.join(self.tmp, "ws")
        self.ws = Workspace.init(self.root, self.strategy)
        self.entries = {}  # the live catalog
        self.roots = []  # the live source roots, as (source, mount)
        self.saved = {}  # the catalog as of the last save
        self.saved_roots = []
        self.disk = {}  # host components -> DIR | ("file", bytes, mode) | ("link", target)
        self.user_target = os.path.join(self.tmp, "user-target")  # a file outside the workspace
        with open(self.user_target, "wb") as f:
            f.write(USER_BYTES)
        self.gone = os.path.join(self.tmp, "gone")  # what a dangling link names

    def teardown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def source(self, name):
        return os.path.join(self.src, name)

    @property
    def writes(self):
        return self.strategy != "virtual"

    @property
    def placed_kind(self):
        """The node a materialised file entry has at its host path."""
        return "link" if self.strategy == "symlink" else "file"

    # --- The directory under the root ---

    def node(self, p):
        return host_node(self.disk, p)

    def kind_at(self, p):
        """"dir", "file" or "link" for what is at p, None when nothing can be found there."""
        node = self.node(p)
        return node[0] if isinstance(node, tuple) else None

    def host_makedirs(self, p):
        """Makes the missing tail of p, as the workspace does (nothing through a link, nothing in
        place of a file); returns None, or the errno when p cannot be reached."""
        code = dir_error(self.disk, p)
        if code is None:
            return None
        if code != errno.ENOENT:
            return code
        for i in range(1, len(p) + 1):
            self.disk.setdefault(p[:i], DIR)
        return None

    def reach_fail(self, vpath, p, code):
        """The failure to reach the directory p for the entry at vpath."""
        if code != errno.ELOOP:
            return io_fail(code)
        link = first_link(self.disk, p)
        if link and vpath.startswith("/"):
            link = "/" + link
        return through_link(vpath, link)

    def host_rename(self, src, dst):
        moved = {q: n for q, n in self.disk.items() if under_host(q, src)}
        for q in moved:
            del self.disk[q]
        for q, n in moved.items():
            self.disk[dst + q[len(src):]] = n

    def host_text(self, p):
        return os.path.join(self.root, *p)

    def materialize(self, vpath, entry):
        """Places one entry under the root by the strategy; returns the outcome or raises Fail.
        Nothing that is there is ever replaced: a directory that is there serves a directory entry."""
        if not self.writes:
            return "skipped"
        p = host(vpath)
        if entry.kind == "Directory":
            code = self.host_makedirs(p)
            if code is not None:
                raise self.reach_fail(vpath, p, code)
            return "dir"
        if not p:
            raise Fail(ValueError, "cannot place a file at the workspace root")
        code = self.host_makedirs(p[:-1])
        if code is not None:
            raise self.reach_fail(vpath, p[:-1], code)
        dst = self.host_text(p)
        if self.strategy == "symlink":
            if p in self.disk:
                raise Fail(OSError, f"could not make the link {quoted(dst)} -> {entry.source}: {os_text(errno.EEXIST)}")
            self.disk[p] = ("link", entry.source)
            return "symlinked"

        def clone_fail(code):
            return Fail(RuntimeError,
                        f"Reflink failed: cannot place {quoted(entry.source)} at {quoted(dst)}: {os_text(code)}")

        try:
            with open(entry.source, "rb") as f:
                content = f.read()
        except FileNotFoundError:
            raise clone_fail(errno.ENOENT) from None
        if p in self.disk:
            raise clone_fail(errno.EEXIST)
        self.disk[p] = ("file", content, 0o444)
        return "copied"

    def materialize_batch(self, new, counts):
        """Places freshly added entries, directories first, then fewer "/" first (stably); an entry
        that cannot be placed stays unmaterialised and is counted in "errors" (when counted)."""
        for vp, e in sorted(new, key=lambda item: (item[1].kind == "File", item[0].count("/"))):
            try:
                outcome = self.materialize(vp, e)
            except Fail:
                if "errors" in counts:
                    counts["errors"] += 1
                continue
            if outcome == "dir":
                counts["dirs_created"] += 1
            elif outcome != "skipped":
                counts[outcome] += 1
            self.entries[vp] = dataclasses.replace(e, materialized=True)

    def dematerialize(self, removed, subtree):
        """Takes what the workspace placed for the removed entries: a file entry's file (or link)
        when the entry is marked materialised and the strategy's kind of node is there, then the
        real directories of directory entries and the parents between the entries and `subtree`,
        each only when it has become empty. Nothing under a link is looked at."""
        if not self.writes:
            return
        placed = sorted(((host(vp), e) for vp, e in removed if host(vp)), key=lambda item: -len(item[0]))
        entry_dirs = {p for p, e in placed if e.kind == "Directory"}
        files = [p for p, e in placed if e.kind == "File" and e.materialized and self.kind_at(p) == self.placed_kind]
        dirs = [p for p in entry_dirs if self.node(p) == DIR]
        if subtree is not None:
            top = host(subtree)
            parents = set()
            for p, _ in placed:
                up = p[:-1]
                while up and under_host(up, top):
                    if up not in entry_dirs:
                        if up in parents:
                            break
                        parents.add(up)
                    up = up[:-1]
            dirs += [p for p in parents if self.node(p) == DIR]
        for p in files:
            del self.disk[p]
        for p in sorted(dirs, key=len, reverse=True):
            if not any(len(q) > len(p) and under_host(q, p) for q in self.disk):
                del self.disk[p]

    # --- The catalog ---

    def save(self):
        self.saved = dict(self.entries)
        self.saved_roots = list(self.roots)

    def under(self, path):
        return [(vp, e) for vp, e in self.entries.items() if at_or_under(vp, path)]

    def same_place(self, path):
        """Whether the catalog holds `path` in either written form."""
        other = place(path) if path.startswith("/") else "/" + path
        return path in self.entries or (other != "" and other in self.entries)

    def preflight(self, frm, to, is_move):
        if frm not in self.entries:
            raise Fail(FileNotFoundError, frm)
        affected = self.under(frm)
        moving = {place(vp) for vp, _ in affected}
        targets = set()
        planned = []
        for vp, e in affected:
            new = rebase(vp, frm, to)
            if place(new) in targets:
                raise Fail(ValueError, new)
            targets.add(place(new))
            if not (is_move and place(new) in moving):
                if self.same_place(new):
                    raise Fail(ValueError, new)
                found = self.node(host(new))
                if isinstance(found, tuple):
                    raise Fail(ValueError, new)
                if found == errno.ELOOP:
                    raise through_link(new)
            planned.append((new, dataclasses.replace(e, materialized=False)))
        self.check_mounts(frm, to, planned, is_move)
        return planned

    def check_mounts(self, frm, to, planned, is_move):
        """Map's mount rule: the mount a moved root takes must be free of the entries and roots that
        stay, and nothing may land on the mount of a root that stays, even one whose source is away."""
        moves = (lambda p: is_move and at_or_under(p, frm))
        for _, m in self.roots:
            if not moves(m):
                continue
            new = rebase(m, frm, to)
            if any(place(vp) == place(new) and not moves(vp) for vp in self.entries) or any(
                    place(other) == place(new) and not moves(other) for _, other in self.roots):
                raise Fail(ValueError, new)
        landing = {place(vp) for vp, _ in planned}
        for _, m in self.roots:
            if not moves(m) and place(m) in landing:
                raise Fail(ValueError, m)

    # --- The operations, as the model performs them ---

    def model_map(self, source, mount):
        mount = vp_new(mount)
        if not mount.startswith("/"):
            raise Fail(ValueError, "mount point must be an absolute virtual path")

        def comparable(path):
            try:
                return os.path.realpath(path, strict=True)
            except OSError:
                return path

        mine = host(comparable(source))
        for existing, at in self.roots:
            theirs = host(comparable(existing))
            if mine == theirs:
                as_ = "" if existing == source else f" (as {quoted(existing)})"
                raise Fail(RuntimeError, "Path overlap: source and materialized roots must not overlap: source "
                                         f"root {quoted(source)} is already mapped at {at}{as_}")
            if under_host(mine, theirs) or under_host(theirs, mine):
                raise Fail(RuntimeError, "Path overlap: source and materialized roots must not overlap: source "
                                         f"root {quoted(source)} overlaps existing source root {quoted(existing)}")
        # A mount held by an entry or another root is refused, whether or not the source exists.
        if self.same_place(mount) or any(place(m) == place(mount) for _, m in self.roots):
            raise Fail(ValueError, mount)
        new = []
        for path, kind, size, mtime in scan_source(source):
            vp = mount if path == source else mount.rstrip("/") + path[len(source):]
            new.append((vp, Entry(kind, path, size, mtime, False)))
        self.roots.append((source, mount))
        for vp, _ in new:
            if self.same_place(vp):
                raise Fail(ValueError, vp)
        self.entries.update(new)
        counts = {"entries_added": len(new), "reflinked": 0, "copied": 0, "symlinked": 0, "dirs_created": 0,
                  "errors": 0}
        self.materialize_batch(new, counts)
        self.save()
        return counts

    def model_map_batch(self, pairs):
        counts = {"entries_added": 0, "reflinked": 0, "copied": 0, "symlinked": 0, "dirs_created": 0}
        if not pairs:
            return counts
        vpaths = [vp_new(v) for _, v in pairs]
        seen = set()
        for vp in vpaths:
            if not vp.startswith("/"):
                raise Fail(ValueError, "batch virtual path must be an absolute virtual path")
            if vp in seen:
                raise Fail(ValueError, f"duplicate virtual path in batch: {vp}")
            seen.add(vp)
            if self.same_place(vp):
                raise Fail(ValueError, f"virtual path already exists: {vp}")
        new = []
        for (src, _), vp in zip(pairs, vpaths):
            try:
                info = os.lstat(src)
            except OSError as e:
                raise Fail(FileNotFoundError, f"source {src}: I/O error: {os_text(e.errno)}") from None
            if statmod.S_ISDIR(info.st_mode):
                raise Fail(ValueError, f"batch map only accepts files, not directories: {src}")
            new.append((vp, Entry("File", src, info.st_size, info.st_mtime_ns, False)))
        self.entries.update(new)
        counts["entries_added"] = len(new)
        self.materialize_batch(new, counts)
        self.save()
        return counts

    def model_mkdir(self, path):
        path = vp_new(path)
        if self.same_place(path):
            raise Fail(ValueError, path)
        self.entries[path] = Entry("Directory", "", 0, 0, False)
        self.materialize(path, self.entries[path])
        self.save()

    def model_rmdir(self, path, recursive):
        path = vp_new(path)
        if path not in self.entries:
            raise Fail(FileNotFoundError, path)
        affected = self.under(path)
        if not recursive and len(affected) > 1:
            raise Fail(ValueError, f"directory {path} is not empty")
        self.dematerialize(affected, path)
        for vp, _ in affected:
            del self.entries[vp]
        # As unmap does, it lets go of the roots whose trees it takes.
        self.roots = [(s, m) for s, m in self.roots if not (at_or_under(m, path) if recursive else m == path)]
        self.save()

    def model_unmap(self, mount):
        mount = vp_new(mount)
        removed = self.under(mount)
        self.dematerialize(removed, mount)
        for vp, _ in removed:
            del self.entries[vp]
        self.roots = [(s, m) for s, m in self.roots if m != mount]
        self.save()
        return {"entries_removed": len(removed)}

    def model_cp(self, frm, to):
        frm, to = vp_new(frm), vp_new(to)
        planned = self.preflight(frm, to, is_move=False)
        for vp, e in planned:
            self.materialize(vp, e)
        for vp, e in planned:
            self.entries[vp] = dataclasses.replace(e, materialized=True)
        self.save()

    def model_mv(self, frm, to):
        frm, to = vp_new(frm), vp_new(to)
        self.mv_normalised(frm, to)

    def mv_normalised(self, frm, to):
        self.preflight(frm, to, is_move=True)
        src, dst = host(frm), host(to)
        if self.writes and src != dst:
            # One rename moves what lies at `from`'s place, so that every placed file of the
            # subtree follows its entry: a real directory (with the files of the entries inside),
            # or the file (link) placed for a materialised file entry. Refused for the root, and
            # when an entry that stays has its place inside what would move.
            if not src:
                raise Fail(ValueError, f"cannot move {frm}: it is the workspace root")
            moving = {vp for vp, _ in self.under(frm)}
            for vp in self.entries:
                if vp not in moving and under_host(host(vp), src):
                    raise Fail(ValueError, f"cannot move {frm}: {vp} has its place inside it")
            entry = self.entries[frm]
            found = self.node(src)
            if found == errno.ELOOP:
                raise through_link(frm)
            if isinstance(found, int) and found not in (errno.ENOENT, errno.ENOTDIR):
                raise io_fail(found)
            moves = found == DIR or (
                entry.kind == "File" and entry.materialized and self.kind_at(src) == self.placed_kind)
            if moves:
                code = self.host_makedirs(dst[:-1])
                if code == errno.ELOOP:
                    raise through_link(to)
                if code is not None:
                    raise io_fail(code)
                if dst in self.disk:
                    raise io_fail(errno.EEXIST)
                if under_host(dst, src):
                    raise io_fail(errno.EINVAL)  # a directory cannot move into itself
                self.host_rename(src, dst)
        moved = [(vp, rebase(vp, frm, to)) for vp, _ in self.under(frm)]
        clash = [to] if to in self.entries else [new for _, new in moved if new in self.entries]
        if clash:
            raise Fail(ValueError, clash[0])
        new_names = dict(moved)
        self.entries = {new_names.get(vp, vp): e for vp, e in self.entries.items()}
        # A mount at or under the moved path moves with it.
        self.roots = [(s, rebase(m, frm, to) if at_or_under(m, frm) else m) for s, m in self.roots]
        self.save()

    def model_rename(self, path, new_name):
        path = vp_new(path)
        if new_name == "":
            raise Fail(ValueError, "new name must not be empty")
        if "/" in new_name or "\\" in new_name:
            raise Fail(ValueError, "new name must not contain path separators")
        if path == "/":
            raise Fail(ValueError, "cannot rename root")
        parent = path.rpartition("/")[0] if "/" in path[1:] else ("/" if path.startswith("/") else "")
        dest = vp_new(parent + ("" if parent == "/" else "/") + new_name)
        self.mv_normalised(path, dest)

    def model_stat(self, path, entries=None):
        entries = self.entries if entries is None else entries
        path = vp_new(path)
        if path not in entries:
            raise Fail(FileNotFoundError, path)
        e = entries[path]
        return {
            "virtual_path": path,
            "source_path": e.source,
            "size_bytes": e.size,
            "mtime_ns": e.mtime,
            "entry_type": e.kind,
            "materialized": e.materialized,
        }

    def model_exists(self, path):
        return vp_new(path) in self.entries

    def model_rglob(self, pattern):
        wanted = GLOBS[pattern]
        if isinstance(wanted, str):
            raise Fail(ValueError, f"invalid glob pattern: error parsing glob '{pattern}': {wanted}")
        return [vp for vp in self.entries if wanted(vp)]

    def model_export_mapping(self, reverse, relative_to, entries=None):
        entries = self.entries if entries is None else entries
        base = None
        if relative_to is not None:
            try:
                base = os.path.realpath(relative_to, strict=True)
            except OSError as e:
                raise Fail(ValueError, f"cannot canonicalize relative_to base {quoted(relative_to)}: "
                                       f"{os_text(e.errno)}") from None
        out = {}
        for vp, e in entries.items():
            if e.kind != "File":
                continue
            text = e.source
            if base is not None:
                parts, base_parts = e.source.split("/"), base.split("/")
                if parts[: len(base_parts)] != base_parts:
                    raise Fail(ValueError, f"source path {e.source} is not under base {quoted(base)}")
                text = "/".join(c for c in parts[len(base_parts):] if c not in ("", "."))
            key, value = (vp, text) if reverse else (text, vp)
            if key in out and not reverse:
                raise Fail(ValueError,
                           f"duplicate source path {text}: maps to both {out[key]} and the current entry")
            out[key] = value
        return dict(sorted(out.items(), key=lambda kv: kv[0].encode()))

    # --- Driving both sides ---

    def manifest_file(self):
        return os.path.join(self.root, ".brindlex", "manifest.json")

    def manifest_identity(self):
        path = self.manifest_file()
        info = os.stat(path)
        with open(path, "rb") as f:
            return info.st_ino, info.st_mtime_ns, f.read()

    def call(self, name, *args):
        """Calls the workspace method `name` and the model's `model_<name>` with the same arguments.
        A call the model expects to fail must change nothing, so the model goes back to where it
        was, and the manifest must be the very file it was."""
        normalise = NORMALISE.get(name, lambda r: r)
        before = (dict(self.entries), list(self.roots), dict(self.disk))
        manifest = self.manifest_identity()
        got, failed = self.agree(lambda: normalise(getattr(self.ws, name)(*args)),
                                 lambda: normalise(getattr(self, "model_" + name)(*args)))
        if failed:
            self.entries, self.roots, self.disk = before
        if failed or name not in CHANGING:
            assert self.manifest_identity() == manifest, f"{name}{args!r} rewrote the manifest"
        return got

    def agree(self, live, model):
        """Runs the live call, then the model; both must succeed with equal results or fail alike.
        Returns the result and whether the call failed."""
        try:
            got, got_error = live(), None
        except Exception as e:  # compared with the model's expectation below
            got, got_error = None, e
        try:
            expected, expected_error = model(), None
        except Fail as f:
            expected, expected_error = None, f
        if expected_error is not None:
            expected_text = f"{expected_error.exc_type.__name__}({expected_error.text!r})"
            assert got_error is not None, f"expected {expected_text}, got {got!r}"
            if not placed_in_another_order(got_error, expected_error):
                assert (type(got_error), str(got_error)) == (expected_error.exc_type, expected_error.text)
        else:
            assert got_error is None, f"expected {expected!r}, got {type(got_error).__name__}({got_error})"
            assert got == expected
        return got, expected_error is not None

    def batch(self, pairs):
        """map_batch with source names of the source directory."""
        return self.call("map_batch", [(self.source(s), v) for s, v in pairs])

    def map_source(self, name, mount):
        """map of a source name of the source directory."""
        return self.call("map", self.source(name), mount)

    def users(self, node):
        """Whether a node under the root is one the user made."""
        return node in (("file", USER_BYTES, 0o644), ("link", self.user_target), ("link", self.gone))

    def plant_node(self, where, what):
        """Puts something of the user's at a free place (making its missing parents, as mkdir -p
        would, when no file or link is in the way); does nothing where that cannot be done."""
        p = tuple(where.split("/"))
        if dir_error(self.disk, p[:-1]) not in (None, errno.ENOENT) or p in self.disk:
            return
        self.host_makedirs(p[:-1])
        path = self.host_text(p)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if what == "file":
            with open(path, "wb") as f:
                f.write(USER_BYTES)
            os.chmod(path, 0o644)
            self.disk[p] = ("file", USER_BYTES, 0o644)
        elif what == "dir":
            os.mkdir(path)
            self.disk[p] = DIR
        else:
            target = self.user_target if what == "link" else self.gone
            os.symlink(target, path)
            self.disk[p] = ("link", target)

    def toggle_source(self):
        path = self.source(FLAKY_SOURCE)
        if os.path.exists(path):
            os.remove(path)
        else:
            with open(path, "wb") as f:
                f.write(SOURCE_FILES[FLAKY_SOURCE])

    def path(self, data, label, near=None, extra=()):
        """Draws a virtual path text: one of the alphabet (and of `extra`), one the catalog holds, or
        one with entries below it (so subtrees get copied, moved and removed); `near` adds paths just
        below that one (moves into the own subtree)."""
        options = [st.sampled_from(EDIT_PATHS + list(extra))]
        if self.entries:
            options.append(st.sampled_from(list(self.entries)))
        parents = [p for p in self.entries if len(self.under(p)) > 1]
        if parents:
            options.append(st.sampled_from(parents))
        if near:
            options.append(st.sampled_from([near.rstrip("/") + "/x", near.rstrip("/") + "/x/y"]))
        return data.draw(st.one_of(*options), label=label)

    # --- Rules ---

    @initialize(pairs=st.lists(st.tuples(st.sampled_from(list(SOURCE_FILES)), st.sampled_from(BATCH_PATHS[:-1])),
                               min_size=1, max_size=5, unique_by=lambda pair: pair[1]),
                dirs=st.lists(st.sampled_from(["/a", "/b", "/d", "/a/x"]), unique=True, max_size=3),
                drop_flaky_source=st.booleans())
    def start(self, pairs, dirs, drop_flaky_source):
        """A first tree of files and directory entries, sometimes with one source gone already."""
        self.map_batch(pairs)
        for path in dirs:
            self.call("mkdir", path)
        if drop_flaky_source:
            self.toggle_source()

    @rule(source=st.sampled_from(MAP_SOURCES), mount=st.sampled_from(MOUNTS))
    def map(self, source, mount):
        self.map_source(source, mount)

    @rule(pairs=st.lists(st.tuples(st.sampled_from(SOURCES), st.sampled_from(BATCH_PATHS)), max_size=3))
    def map_batch(self, pairs):
        self.batch(pairs)

    @rule(data=st.data())
    def mkdir(self, data):
        self.call("mkdir", self.path(data, "path"))

    @rule(data=st.data(), recursive=st.booleans())
    def rmdir(self, data, recursive):
        self.call("rmdir", self.path(data, "path"), recursive)

    @rule(data=st.data())
    def unmap(self, data):
        self.call("unmap", self.path(data, "mount", extra=MOUNTS))

    @rule(data=st.data())
    def cp(self, data):
        frm = self.path(data, "from")
        self.call("cp", frm, self.path(data, "to", near=frm))

    @rule(data=st.data())
    def mv(self, data):
        frm = self.path(data, "from")
        self.call("mv", frm, self.path(data, "to", near=frm))

    @rule(data=st.data(), new_name=st.sampled_from(NEW_NAMES))
    def rename(self, data, new_name):
        self.call("rename", self.path(data, "path"), new_name)

    @rule(data=st.data())
    def stat(self, data):
        self.call("stat", self.path(data, "path"))

    @rule(data=st.data())
    def exists(self, data):
        self.call("exists", self.path(data, "path"))

    @rule(pattern=st.sampled_from(list(GLOBS)))
    def rglob(self, pattern):
        self.call("rglob", pattern)

    @rule(reverse=st.booleans(), base=st.sampled_from([None, "", "sub", "f1", "nope"]))
    def export_mapping(self, reverse, base):
        self.call("export_mapping", reverse, None if base is None else self.source(base))

    @rule()
    def toggle_flaky_source(self):
        self.toggle_source()

    @rule(where=st.sampled_from(PLANT_PATHS), what=st.sampled_from(PLANTS))
    def plant(self, where, what):
        self.plant_node(where, what)

    # --- After every step ---

    def known_paths(self):
        paths = set(self.entries) | set(self.saved)
        for text in EDIT_PATHS + MOUNTS:
            try:
                paths.add(vp_new(text))
            except Fail:
                pass
        return sorted(paths)

    def check_catalog(self, ws, entries, roots):
        for path in self.known_paths():
            self.agree(lambda: as_items(ws.stat(path)), lambda: as_items(self.model_stat(path, entries)))
            assert ws.exists(path) == (path in entries)
        assert ws.rglob("**") == list(entries)
        status = ws.status()
        assert (status["total_entries"], status["source_roots"]) == (len(entries), len(roots))
        expected_export = self.model_export_mapping(True, None, entries)
        assert as_items(ws.export_mapping(reverse=True)) == as_items(expected_export)

    @invariant()
    def live_catalog_agrees(self):
        self.check_catalog(self.ws, self.entries, self.roots)

    @invariant()
    def reopened_catalog_is_the_saved_one(self):
        self.check_catalog(Workspace.open(self.root), self.saved, self.saved_roots)
        with open(self.manifest_file(), "rb") as f:
            saved_roots = json.load(f)["source_roots"]
        assert [(r["source_path"], r["virtual_mount"]) for r in saved_roots] == self.saved_roots

    @invariant()
    def directory_agrees(self):
        assert read_disk(self.root) == self.disk
        assert metadata_leftovers(self.root) == []

    @invariant()
    def memory_and_disk_agree(self):
        """Read from the live object and the real directory: every file entry marked materialised
        has what the strategy places at its host path (under symlink, a link to its source), and
        every file or link under the root is either the one of such an entry or the user's."""
        if not self.writes:
            return
        disk = read_disk(self.root)
        placed = {}
        for vp in self.ws.rglob("**"):
            info = self.ws.stat(vp)
            if info["entry_type"] == "File" and info["materialized"]:
                placed[host(vp)] = vp
                found = host_node(disk, host(vp))
                what = found[0] if isinstance(found, tuple) else errno.errorcode[found]
                assert what == self.placed_kind, f"{vp} is marked materialised, but its host path holds {what}"
                if self.strategy == "symlink":
                    assert found == ("link", info["source_path"]), f"{vp} links to {found[1]}"
        strays = ["/".join(p) for p, node in disk.items() if node != DIR and p not in placed and not self.users(node)]
        assert not strays, f"files under the root that no materialised entry holds: {strays}"

    def check(self):
        self.live_catalog_agrees()
        self.reopened_catalog_is_the_saved_one()
        self.directory_agrees()
        self.memory_and_disk_agree()


def both_copy_counts(summary):
    """Whether a file is cloned or copied depends on the host file system; their sum does not."""
    summary = dict(summary)
    summary["copied"] += summary.pop("reflinked")
    return as_items(summary)


NORMALISE = {"map": both_copy_counts, "map_batch": both_copy_counts, "unmap": as_items, "stat": as_items,
             "export_mapping": as_items}


def machine_for(strategy):
    return type(f"WorkspaceModel_{strategy}", (WorkspaceModel,), {"strategy": strategy})


SETTINGS = settings(
    max_examples=100,
    stateful_step_count=30,
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.too_slow],
)


@pytest.mark.parametrize("strategy", STRATEGIES)
def test_random_edit_sequences_agree_with_the_model(strategy):
    run_state_machine_as_test(machine_for(strategy), settings=SETTINGS)


# Sequences that random search reaches rarely, run through the same model: each step is a workspace
# method with its arguments ("batch" maps pairs of source names, "map" a source name, "toggle"
# removes or restores the flaky source, "plant" puts something of the user's under the root).
SEQUENCES = {
    "cp removes its copies when a later copy fails": [
        ("batch", [("f1", "/a/x"), ("f2", "/a/y")]), ("mkdir", "/a"), ("toggle",),
        ("cp", "/a", "/c"), ("toggle",), ("cp", "/a", "/c"), ("cp", "/a/x", "/c/x"),
    ],
    "a copy fails on the directory its own subtree made": [
        ("mkdir", "/a/x"), ("batch", [("f1", "/a")]), ("cp", "/a", "/c"), ("cp", "/a/x", "/c"),
        ("cp", "/a", "/c/y"),
    ],
    "a file with a mapped tree below it cannot be copied, whichever it places first": [
        ("batch", [("f1", "/a")]), ("map", "sub", "/a/x"), ("cp", "/a", "/b"), ("cp", "/a", "/b"),
    ],
    "a file with an entry below it cannot be copied": [
        ("batch", [("f1", "/a")]), ("mkdir", "/a/x"), ("mkdir", "/b"), ("cp", "/a", "/c"), ("mv", "/a", "/c"),
    ],
    "mv onto itself leaves everything where it was": [
        ("batch", [("f1", "/a/x")]), ("mkdir", "/a"), ("mv", "/a", "/a"), ("mv", "/a/x", "/a/x"),
        ("rename", "/a/x", "."), ("rename", "/a", "a"),
    ],
    "mv into its own subtree": [
        ("mkdir", "/a"), ("batch", [("f1", "/a/x")]), ("mv", "/a", "/a/y"), ("mv", "/a", "/a/x/y"),
        ("mv", "/a", "/a/x"), ("cp", "/a", "/a/y"),
    ],
    "a dangling link is in the way": [
        ("batch", [("f2", "/b")]), ("toggle",), ("cp", "/b", "b"), ("mv", "/b", "b"),
        ("batch", [("f1", "/b/x")]), ("toggle",), ("mv", "/b", "b"), ("cp", "b", "/c/x"), ("mv", "b/x", "/d"),
    ],
    "removing the root entry keeps the metadata": [
        ("mkdir", "/"), ("batch", [("f1", "/a/x")]), ("rmdir", "/", False), ("cp", "/", "/c"),
        ("rmdir", "/", True), ("mkdir", "/"), ("batch", [("f1", "/b")]), ("unmap", "/"),
    ],
    "a failed mkdir leaves nothing behind": [
        ("batch", [("f1", "/a")]), ("mkdir", "/a/x"), ("mkdir", "/a/x/y"), ("mkdir", "/b"),
    ],
    "relative paths name the places of absolute ones": [
        ("batch", [("f1", "/a")]), ("cp", "/a", "a"), ("mv", "/a", "b"), ("cp", "b", "a"),
        ("batch", [("f2", "/a")]), ("mkdir", "/b"), ("unmap", "/"), ("rename", "a", "c"), ("map", "sub", "/c"),
    ],
    "a file and a path below it in one batch": [
        ("batch", [("f1", "/a"), ("f2", "/a/x")]), ("batch", [("f1", "/b/x"), ("f2", "/b")]),
    ],
    "placing never replaces what is there": [
        ("batch", [("f1", "/a/x")]), ("batch", [("f2", "/a")]), ("mkdir", "/a/x/y"), ("cp", "/a/x", "/a/y"),
        ("map", "f1", "/a/y"), ("map", "sub/deep", "/a/x"), ("map", "sub/deep", "/d"), ("batch", [("f1", "/d/e")]),
    ],
    "a directory entry takes the directory that is there": [
        ("batch", [("f1", "/a/x")]), ("mkdir", "/a"), ("rmdir", "/a", False), ("unmap", "/a/x"), ("rmdir", "/a", False),
    ],
    "links under the root are never followed": [
        ("batch", [("f1", "/a")]), ("batch", [("f1", "/a/x")]), ("mkdir", "/a/x/y"), ("cp", "/a/x", "/c"),
        ("cp", "/c", "/a/x/y"), ("mv", "/a/x", "/d"), ("mv", "/c", "/a/y"), ("rename", "/a/x", "y"),
        ("rmdir", "/a/x", False), ("map", "sub", "/a/x"),
    ],
    "removal takes only what was placed and directories only when empty": [
        ("mkdir", "a"), ("batch", [("f1", "/a/x")]), ("rmdir", "a", True), ("batch", [("f2", "/a")]),
        ("mv", "/a/x", "/c"), ("rmdir", "/a", False), ("mkdir", "/a/q"), ("unmap", "/"),
    ],
    "a mapped tree goes as a whole or not at all": [
        ("batch", [("f1", "/a/f3")]), ("map", "sub", "/a"), ("map", "sub", "/b"), ("map", "sub/f3", "/c"),
        ("map", "lnk", "/c"), ("map", "f1", "/d"), ("unmap", "/b"), ("map", "sub/f3", "/c"), ("map", "nope", "/"),
    ],
    "the user's links, files and directories are stepped around": [
        ("plant", "a", "link"), ("batch", [("f1", "/a"), ("f1", "/a/x")]), ("mkdir", "/a/y"), ("mv", "/a", "/e"),
        ("plant", "b", "dangling link"), ("mkdir", "/b"), ("cp", "/e", "/b/x"), ("map", "sub", "/b/m"),
        ("plant", "c", "file"), ("batch", [("f2", "/c")]), ("mkdir", "/c/x"), ("mv", "/c", "/f"),
        ("plant", "d/e", "dir"), ("mkdir", "/d/e"), ("batch", [("f1", "/d/e/x")]), ("plant", "d/e/u", "file"),
        ("rmdir", "/d/e", True), ("mkdir", "/d/e"), ("mv", "/d/e", "/g"), ("unmap", "/"),
    ],
    "a NUL byte is no part of a virtual path": [
        ("batch", [("f1", "/a")]), ("mkdir", "/a\0x"), ("cp", "/a", "/b\0"), ("mv", "/a\0", "/b"),
        ("rename", "/a", "x\0"), ("rmdir", "/a\0", True), ("unmap", "\0"),
    ],
    # Each of the last three ends in a mv of an entry whose subtree in the catalog and whose tree on
    # disk hold different entries' files (an entry below it placed while it was not, the root, a
    # relative entry inside its directory): memory and disk must still agree afterwards.
    "placed files follow their entries when an unplaced entry above them moves": [
        ("batch", [("f1", "/b/x")]), ("batch", [("f2", "/b")]), ("mv", "/b", "/c"),
    ],
    "placed files follow their entries when the root entry moves": [
        ("mkdir", "/"), ("batch", [("f1", "/a/x")]), ("mv", "/", "/c"),
    ],
    "a moved directory takes no file of an entry that stays": [
        ("mkdir", "/a"), ("batch", [("f1", "/b")]), ("cp", "/b", "a/x"), ("mv", "/a", "/c"),
    ],
}


@pytest.mark.parametrize("strategy", STRATEGIES)
@pytest.mark.parametrize("name", list(SEQUENCES))
def test_sequence_agrees_with_the_model(name, strategy):
    m = machine_for(strategy)()
    try:
        m.check()
        for op, *args in SEQUENCES[name]:
            if op == "batch":
                m.batch(*args)
            elif op == "map":
                m.map_source(*args)
            elif op == "toggle":
                m.toggle_source()
            elif op == "plant":
                m.plant_node(*args)
            else:
                m.call(op, *args)
            m.check()
    finally:
        m.teardown()
