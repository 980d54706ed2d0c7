"""Model-based test of a workspace's virtual tree: random sequences of mapping, edits, queries and
export on a real workspace, checked after every step against a small reference model.

The model is deliberately naive: the catalog is a dict virtual path -> Entry in insertion order, and
the workspace directory is a dict of host path components -> node ("dir", a file with its bytes, or
a link with its target). Each operation is written out as the sequence of effects a workspace
promises (validate, then disk, then catalog, then save), using only ordinary POSIX rules for the
directory (mkdir -p, rename, unlink). After every step:

* results and errors (exception type and text) of the live object agree with the model;
* the files under the root (the metadata directory aside) are exactly the model's directory;
* the live object answers stat, exists, rglob("**") and export_mapping(reverse=True) as the
  model's catalog, and `Workspace.open` of the root answers them as the model's last saved catalog
  (an operation that fails after changing the catalog in memory leaves the manifest as it was).

The directory is modelled exactly, including the parent directories that materialising a file or
moving an entry creates without any catalog entry; so no leftover directory is "tolerated": every
empty directory the workspace leaves must be one the model predicts.
"""

import dataclasses
import errno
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

STRATEGIES = ("reflink", "symlink", "virtual")

# Virtual paths: a small alphabet so that collisions, subtree moves, moves into the own subtree and
# copies onto existing paths happen often. Repeats weight the draw. "a" and "a/x" are relative
# paths (accepted by the edits) whose host paths alias those of "/a" and "/a/x"; the last four
# are two other spellings of alphabet paths and two texts that are not paths at all.
EDIT_PATHS = (
    ["/a", "/a", "/a", "/b", "/b", "/c", "/a/x", "/a/x", "/a/y", "/b/x", "/a/x/y", "/d/e"]
    + ["/", "a", "a/x"]
    + ["/a/./x/", "\\b\\x", "", "."]
)
BATCH_PATHS = ["/a", "/a", "/b", "/c", "/a/x", "/a/x", "/a/y", "/b/x", "/a/x/y", "/d/e", "a"]
NEW_NAMES = ["x", "y", "b", "c", " ", ".", "..", "", "p/q", "p\\q"]

# Sources, relative to the source directory: three files, a symbolic link to a file (accepted as a
# file by map_batch), a directory (refused by map_batch) and a missing path. "f2" is removed and put
# back by a rule, so that copies of its entries fail to clone and links to it dangle.
SOURCE_FILES = {"f1": b"one\n", "f2": b"two two\n", "sub/f3": b"three three three\n"}
SOURCES = ["f1", "f1", "f2", "f2", "sub/f3", "lnk", "sub", "nope"]
FLAKY_SOURCE = "f2"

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


def quoted(path):
    return '"' + path.replace("\\", "\\\\").replace('"', '\\"') + '"'


def vp_new(text):
    """Normalises a virtual path text: backslashes separate, "." and empty components go, ".."
    pops without climbing above the start, a leading slash is kept."""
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


def host(vpath):
    """Host path of a virtual path, as components under the root (() is the root itself)."""
    return tuple(c for c in vpath.split("/") if c)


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
        self.saved = {}  # the catalog as of the last successful save
        self.disk = {}  # host components -> DIR | ("file", bytes, mode) | ("link", target)

    def teardown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def source(self, name):
        return os.path.join(self.src, name)

    # --- The directory under the root, by plain POSIX rules ---

    def host_is_dir(self, p):
        return p == () or self.disk.get(p) == DIR

    def host_exists(self, p):
        """Whether the host path can be stat'ed or lstat'ed: every ancestor is a directory and the
        node is there (a dangling link included)."""
        return all(self.host_is_dir(p[:i]) for i in range(len(p))) and (p == () or p in self.disk)

    def dangling(self, node):
        return node[0] == "link" and not os.path.exists(node[1])

    def host_makedirs(self, p):
        """mkdir -p: creates the missing tail of p. Fails with EEXIST when p itself, or an ancestor
        that is a dangling link, is in the way; ENOTDIR when an ancestor is a file or a link to one."""
        for i in range(1, len(p) + 1):
            node = self.disk.get(p[:i])
            if node is None:
                for j in range(i, len(p) + 1):
                    self.disk[p[:j]] = DIR
                return
            if node != DIR:
                raise io_fail(errno.EEXIST if i == len(p) or self.dangling(node) else errno.ENOTDIR)

    def host_remove(self, p):
        """Dematerialising: whatever is at p goes, with everything beneath it. The root itself is
        never removed (it holds the metadata directory)."""
        if p == () or not self.host_exists(p):
            return
        for q in [q for q in self.disk if q[: len(p)] == p]:
            del self.disk[q]

    def host_rename(self, src, dst):
        moved = {q: n for q, n in self.disk.items() if q[: len(src)] == src}
        assert dst not in self.disk, "model: rename onto an existing path is never expected"
        for q in moved:
            del self.disk[q]
        for q, n in moved.items():
            self.disk[dst + q[len(src):]] = n

    def host_text(self, p):
        return os.path.join(self.root, *p)

    def materialize(self, vpath, entry):
        """Places one entry under the root by the strategy; returns the outcome or raises Fail."""
        if self.strategy == "virtual":
            return "skipped"
        p = host(vpath)
        if entry.kind == "Directory":
            self.host_makedirs(p)
            return "dir"
        self.host_makedirs(p[:-1])
        dst = self.host_text(p)
        if self.strategy == "symlink":
            if p in self.disk:
                raise Fail(RuntimeError,
                           f"Reflink failed: symlink {entry.source} -> {quoted(dst)}: {os_text(errno.EEXIST)}")
            self.disk[p] = ("link", entry.source)
            return "symlinked"
        # Reflink: an existing file is replaced, a directory cannot be (unlink gives EISDIR).
        if self.disk.get(p) == DIR:
            raise Fail(RuntimeError,
                       f"Reflink failed: failed to remove existing dst {quoted(dst)}: {os_text(errno.EISDIR)}")
        self.disk.pop(p, None)
        try:
            with open(entry.source, "rb") as f:
                content = f.read()
        except FileNotFoundError:
            raise Fail(RuntimeError, f"Reflink failed: reflink_or_copy {quoted(entry.source)} -> {quoted(dst)}: "
                                     f"{os_text(errno.ENOENT)}") from None
        self.disk[p] = ("file", content, 0o444)
        return "copied"

    # --- The catalog ---

    def save(self):
        self.saved = dict(self.entries)

    def under(self, path):
        return [(vp, e) for vp, e in self.entries.items() if at_or_under(vp, path)]

    def preflight(self, frm, to, is_move):
        if frm not in self.entries:
            raise Fail(FileNotFoundError, frm)
        affected = self.under(frm)
        moving = {vp for vp, _ in affected}
        targets = set()
        planned = []
        for vp, e in affected:
            new = rebase(vp, frm, to)
            if new in targets:
                raise Fail(ValueError, new)
            targets.add(new)
            vacated = is_move and new in moving
            if not vacated and (new in self.entries or self.host_exists(host(new))):
                raise Fail(ValueError, new)
            planned.append((new, dataclasses.replace(e, materialized=False)))
        return planned

    # --- The operations, as the model performs them ---

    def model_map_batch(self, pairs):
        if not pairs:
            return {"entries_added": 0, "reflinked": 0, "copied": 0, "symlinked": 0, "dirs_created": 0}
        vpaths = [vp_new(v) for _, v in pairs]
        seen = set()
        for vp in vpaths:
            if not vp.startswith("/"):
                raise Fail(ValueError, "batch virtual path must be an absolute virtual path")
            if vp in seen:
                raise Fail(ValueError, f"duplicate virtual path in batch: {vp}")
            seen.add(vp)
            if vp in self.entries:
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
        counts = {"entries_added": len(new), "reflinked": 0, "copied": 0, "symlinked": 0, "dirs_created": 0}
        # Files only, so materialisation goes by depth (fewer slashes first), ties in list order.
        for vp, e in sorted(new, key=lambda item: item[0].count("/")):
            try:
                outcome = self.materialize(vp, e)
            except Fail:
                continue
            if outcome in counts:
                counts[outcome] += 1
            self.entries[vp] = dataclasses.replace(e, materialized=True)
        self.save()
        return counts

    def model_mkdir(self, path):
        path = vp_new(path)
        if path in self.entries:
            raise Fail(ValueError, path)
        self.entries[path] = Entry("Directory", "", 0, 0, False)
        self.materialize(path, self.entries[path])  # a failure leaves the entry, unsaved
        self.save()

    def model_rmdir(self, path, recursive):
        path = vp_new(path)
        if path not in self.entries:
            raise Fail(FileNotFoundError, path)
        affected = [vp for vp, _ in self.under(path)]
        if not recursive and len(affected) > 1:
            raise Fail(ValueError, f"directory {path} is not empty")
        for vp in affected:
            self.host_remove(host(vp))
        for vp in affected:
            del self.entries[vp]
        self.save()

    def model_unmap(self, mount):
        mount = vp_new(mount)
        removed = [vp for vp, _ in self.under(mount)]
        for vp in removed:
            del self.entries[vp]
            self.host_remove(host(vp))
        self.save()
        return {"entries_removed": len(removed)}

    def model_cp(self, frm, to):
        frm, to = vp_new(frm), vp_new(to)
        planned = self.preflight(frm, to, is_move=False)
        made = []
        for vp, e in planned:
            try:
                self.materialize(vp, e)
            except Fail:
                # Every copy of this call goes again, the failing one included (it may be partial).
                for done in made + [vp]:
                    self.host_remove(host(done))
                raise
            made.append(vp)
        for vp, e in planned:
            self.entries[vp] = dataclasses.replace(e, materialized=True)
        self.save()

    def model_mv(self, frm, to):
        frm, to = vp_new(frm), vp_new(to)
        self.mv_normalised(frm, to)

    def mv_normalised(self, frm, to):
        self.preflight(frm, to, is_move=True)
        src, dst = host(frm), host(to)
        if dst:
            self.host_makedirs(dst[:-1])  # even when nothing of frm is on disk
        renamed = False
        if self.host_exists(src) and src != dst:
            if dst[: len(src)] == src:
                raise io_fail(errno.EINVAL)  # a directory cannot move into itself
            self.host_rename(src, dst)
            renamed = True
        moved = [(vp, rebase(vp, frm, to)) for vp, _ in self.under(frm)]
        clash = [to] if to in self.entries else [new for _, new in moved if new in self.entries]
        if clash:
            if renamed:
                self.host_rename(dst, src)  # the catalog refused: the host path goes back
            raise Fail(ValueError, clash[0])
        new_names = dict(moved)
        self.entries = {new_names.get(vp, vp): e for vp, e in self.entries.items()}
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

    def call(self, name, *args):
        """Calls the workspace method `name` and the model's `model_<name>` with the same arguments."""
        normalise = NORMALISE.get(name, lambda r: r)
        return self.agree(lambda: normalise(getattr(self.ws, name)(*args)),
                          lambda: normalise(getattr(self, "model_" + name)(*args)))

    def agree(self, live, model):
        """Runs the live call, then the model; both must succeed with equal results or fail alike."""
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
            assert (type(got_error), str(got_error)) == (expected_error.exc_type, expected_error.text)
        else:
            assert got_error is None, f"expected {expected!r}, got {type(got_error).__name__}({got_error})"
            assert got == expected
        return got

    def batch(self, pairs):
        """map_batch with source names of the source directory."""
        return self.call("map_batch", [(self.source(s), v) for s, v in pairs])

    def toggle_source(self):
        path = self.source(FLAKY_SOURCE)
        if os.path.exists(path):
            os.remove(path)
        else:
            with open(path, "wb") as f:
                f.write(SOURCE_FILES[FLAKY_SOURCE])

    def path(self, data, label, near=None):
        """Draws a virtual path text: one of the alphabet, one the catalog holds, or one with entries
        below it (so subtrees get copied, moved and removed); `near` adds paths just below that one
        (moves into the own subtree)."""
        options = [st.sampled_from(EDIT_PATHS)]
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
        self.call("unmap", self.path(data, "mount"))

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

    # --- After every step ---

    def known_paths(self):
        paths = set(self.entries) | set(self.saved)
        for text in EDIT_PATHS:
            try:
                paths.add(vp_new(text))
            except Fail:
                pass
        return sorted(paths)

    def check_catalog(self, ws, entries):
        for path in self.known_paths():
            self.agree(lambda: as_items(ws.stat(path)), lambda: as_items(self.model_stat(path, entries)))
            assert ws.exists(path) == (path in entries)
        assert ws.rglob("**") == list(entries)
        assert ws.status()["total_entries"] == len(entries)
        expected_export = self.model_export_mapping(True, None, entries)
        assert as_items(ws.export_mapping(reverse=True)) == as_items(expected_export)

    @invariant()
    def live_catalog_agrees(self):
        self.check_catalog(self.ws, self.entries)

    @invariant()
    def reopened_catalog_is_the_saved_one(self):
        self.check_catalog(Workspace.open(self.root), self.saved)

    @invariant()
    def directory_agrees(self):
        assert read_disk(self.root) == self.disk

    def check(self):
        self.live_catalog_agrees()
        self.reopened_catalog_is_the_saved_one()
        self.directory_agrees()


def both_copy_counts(summary):
    """Whether a file is cloned or copied depends on the host file system; their sum does not."""
    summary = dict(summary)
    summary["copied"] += summary.pop("reflinked")
    return as_items(summary)


NORMALISE = {"map_batch": both_copy_counts, "unmap": as_items, "stat": as_items, "export_mapping": as_items}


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
# method with its arguments ("batch" maps source names, "toggle" removes or restores the flaky source).
SEQUENCES = {
    "cp removes its copies when a later copy fails": [
        ("batch", [("f1", "/a/x"), ("f2", "/a/y")]), ("mkdir", "/a"), ("toggle",),
        ("cp", "/a", "/c"), ("toggle",), ("cp", "/a", "/c"), ("cp", "/a/x", "/c/x"),
    ],
    "a copy fails on the directory its own subtree made": [
        ("mkdir", "/a/x"), ("batch", [("f1", "/a")]), ("cp", "/a", "/c"), ("cp", "/a/x", "/c"),
        ("cp", "/a", "/c/y"),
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
        ("batch", [("f1", "/b/x")]), ("toggle",), ("mv", "/b", "b"),
    ],
    "removing the root entry keeps the metadata": [
        ("mkdir", "/"), ("batch", [("f1", "/a/x")]), ("rmdir", "/", False), ("mv", "/", "/c"),
        ("cp", "/", "/c"), ("rmdir", "/", True), ("mkdir", "/"), ("batch", [("f1", "/b")]), ("unmap", "/"),
    ],
    "a failed mkdir stays in memory until the next save": [
        ("batch", [("f1", "/a")]), ("mkdir", "/a/x"), ("mkdir", "/a/x/y"), ("mkdir", "/b"),
    ],
    "relative paths share host paths with absolute ones": [
        ("batch", [("f1", "/a")]), ("cp", "/a", "a"), ("mv", "/a", "b"), ("cp", "b", "a"),
        ("batch", [("f2", "/a")]), ("unmap", "/"), ("rename", "a", "c"),
    ],
    "a file and a path below it in one batch": [
        ("batch", [("f1", "/a"), ("f2", "/a/x")]), ("batch", [("f1", "/b/x"), ("f2", "/b")]),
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
            elif op == "toggle":
                m.toggle_source()
            else:
                m.call(op, *args)
            m.check()
        assert os.path.isfile(os.path.join(m.root, ".brindlex", "manifest.json"))
    finally:
        m.teardown()
