"""export_mapping: the source <-> virtual path pairs of every file entry, in byte-wise key order."""

import os

import pytest

from brindlex import Workspace
from conftest import manifest_path, write


@pytest.fixture
def base(tmp_path):
    """A canonical host directory "src" holding docs/a.txt."""
    src = os.path.realpath(tmp_path) + "/src"
    write(src + "/docs/a.txt")
    return src


@pytest.fixture
def ws(root, base):
    w = Workspace.init(root, "virtual")
    w.map_batch([(base + "/docs/a.txt", "/docs/a.txt")])
    return w


def test_text_signature():
    assert Workspace.export_mapping.__text_signature__ == "($self, reverse=False, relative_to=None)"


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, {"{b}/docs/a.txt": "/docs/a.txt"}),
        ({"reverse": True}, {"/docs/a.txt": "{b}/docs/a.txt"}),
        ({"relative_to": "{b}"}, {"docs/a.txt": "/docs/a.txt"}),
        ({"reverse": True, "relative_to": "{b}/docs"}, {"/docs/a.txt": "a.txt"}),
        ({"relative_to": "{b}/docs/a.txt"}, {"": "/docs/a.txt"}),  # a base equal to the file itself
        ({"relative_to": "{b}/./docs/../"}, {"docs/a.txt": "/docs/a.txt"}),
        ({"reverse": False, "relative_to": None}, {"{b}/docs/a.txt": "/docs/a.txt"}),
    ],
    ids=["default", "reverse", "relative", "reverse-relative", "base-is-the-file", "base-not-canonical",
         "explicit-defaults"],
)
def test_export_shapes(ws, base, kwargs, expected):
    kwargs = {k: v.format(b=base) if isinstance(v, str) else v for k, v in kwargs.items()}
    fill = lambda t: t.format(b=base)  # noqa: E731
    assert ws.export_mapping(**kwargs) == {fill(k): fill(v) for k, v in expected.items()}


def test_positional_arguments(ws, base):
    assert ws.export_mapping(True, base) == {"/docs/a.txt": "docs/a.txt"}


def test_relative_base_is_resolved_against_the_working_directory(ws, base, monkeypatch):
    monkeypatch.chdir(base)
    assert ws.export_mapping(relative_to="docs") == {"a.txt": "/docs/a.txt"}


def test_directories_are_left_out(root, base):
    w = Workspace.init(root, "virtual")
    w.map(base, "/tree")  # two directories and one file
    w.mkdir("/made")
    assert list(w.export_mapping(reverse=True)) == ["/tree/docs/a.txt"]
    w.rmdir("/tree/docs/a.txt", False)
    assert w.export_mapping() == {} and w.export_mapping(reverse=True) == {}


def test_keys_iterate_in_byte_order(root, tmp_path):
    names = ["b", "B", "a", "é", "Z", "a0", "a/b", "~", "✓"]
    w = Workspace.init(root, "virtual")
    w.map_batch([(write(tmp_path / "s" / f"f{i}"), "/" + n) for i, n in enumerate(names)])
    keys = list(w.export_mapping(reverse=True))
    assert keys == sorted(keys, key=str.encode)
    assert keys.index("/B") < keys.index("/a")
    values = list(w.export_mapping().values())
    assert list(w.export_mapping()) == sorted(w.export_mapping(), key=str.encode)
    assert sorted(values) == sorted(keys)


def test_a_copied_file_makes_the_default_export_a_duplicate(ws, base):
    ws.cp("/docs/a.txt", "/docs/b.txt")
    with pytest.raises(ValueError) as info:
        ws.export_mapping()
    assert info.value.args == (f"duplicate source path {base}/docs/a.txt: maps to both /docs/a.txt and the current entry",)
    assert ws.export_mapping(reverse=True) == {"/docs/a.txt": f"{base}/docs/a.txt", "/docs/b.txt": f"{base}/docs/a.txt"}
    with pytest.raises(ValueError, match="^duplicate source path docs/a.txt: "):
        ws.export_mapping(relative_to=base)


def test_base_that_is_a_link_is_resolved_first(root, base, tmp_path):
    link = str(tmp_path / "link")
    os.symlink(base, link)
    w = Workspace.init(root, "virtual")
    w.map_batch([(base + "/docs/a.txt", "/real")])
    assert w.export_mapping(reverse=True, relative_to=link) == {"/real": "docs/a.txt"}
    # Stored source paths are compared as stored: one recorded through the link is not under the
    # resolved base.
    w.map_batch([(link + "/docs/a.txt", "/through-link")])
    with pytest.raises(ValueError) as info:
        w.export_mapping(relative_to=link)
    assert info.value.args == (f'source path {link}/docs/a.txt is not under base "{base}"',)


def test_missing_base_cannot_be_canonicalised(ws, tmp_path):
    missing = str(tmp_path / 'we"ird\\dir')
    with pytest.raises(ValueError) as info:
        ws.export_mapping(relative_to=missing)
    quoted = '"' + missing.replace("\\", "\\\\").replace('"', '\\"') + '"'
    assert info.value.args == (f"cannot canonicalize relative_to base {quoted}: No such file or directory (os error 2)",)


def test_export_changes_nothing(ws, root, base):
    before = os.stat(manifest_path(root)).st_ino, ws.status()
    ws.export_mapping(), ws.export_mapping(True, base)
    assert (os.stat(manifest_path(root)).st_ino, ws.status()) == before
