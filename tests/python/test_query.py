"""Read-only queries on the virtual tree: stat, exists, read_bytes and rglob."""

import os

import pytest

from brindlex import Workspace
from conftest import manifest_path, read_manifest, write_manifest

STAT_KEYS = ["virtual_path", "source_path", "size_bytes", "mtime_ns", "entry_type", "materialized"]

# Source tree, mapped at /m.
TREE = {
    "a.txt": b"alpha",
    "b.md": b"bee",
    "A1.txt": b"upper",
    "docs/c.txt": b"see",
    "docs/deep/d.txt": b"\x00\xffbinary\n",
    "docs/{x}.txt": b"braces",
}


@pytest.fixture
def src(tmp_path):
    base = tmp_path / "src"
    for rel, data in TREE.items():
        path = base / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    return str(base)


@pytest.fixture(params=["reflink", "virtual"])
def mapped(request, root, src):
    ws = Workspace.init(root, request.param)
    ws.map(src, "/m")
    return ws


def catalog_order(root):
    return [e["virtual_path"] for e in read_manifest(root)["entries"]]


@pytest.mark.parametrize(
    "method, signature",
    [(Workspace.stat, "($self, path)"), (Workspace.exists, "($self, path)"),
     (Workspace.read_bytes, "($self, path)"), (Workspace.rglob, "($self, pattern)")],
    ids=["stat", "exists", "read_bytes", "rglob"],
)
def test_text_signatures(method, signature):
    assert method.__text_signature__ == signature


# ---- stat and exists ---------------------------------------------------------------------------


def test_stat_of_a_file_reports_the_recorded_facts(mapped, src):
    st = mapped.stat("/m/docs/c.txt")
    assert list(st) == STAT_KEYS
    source = os.path.join(src, "docs", "c.txt")
    assert st == {
        "virtual_path": "/m/docs/c.txt",
        "source_path": source,
        "size_bytes": 3,
        "mtime_ns": os.stat(source).st_mtime_ns,
        "entry_type": "File",
        "materialized": True,
    }
    assert [type(v) for v in st.values()] == [str, str, int, int, str, bool]


def test_stat_of_a_directory(mapped, src):
    st = mapped.stat("/m/docs")
    assert st["entry_type"] == "Directory" and st["source_path"] == os.path.join(src, "docs")


@pytest.mark.parametrize("text", ["/m/./docs//c.txt", "\\m\\docs\\c.txt", "/m/docs/deep/../c.txt", "/m/docs/c.txt/"])
def test_paths_are_normalised_before_lookup(mapped, text):
    assert mapped.stat(text)["virtual_path"] == "/m/docs/c.txt"
    assert mapped.exists(text) is True


@pytest.mark.parametrize("text", ["m/a.txt", "/m/nope", "/M/a.txt", "/"])
def test_stat_and_read_of_a_path_not_in_the_catalog(mapped, text):
    for query in (mapped.stat, mapped.read_bytes):
        with pytest.raises(FileNotFoundError) as info:
            query(text)
        assert info.value.args == (text,)
        assert info.value.errno is None and info.value.filename is None
    assert mapped.exists(text) is False


@pytest.mark.parametrize("text, payload", [("", "empty path"), (".", "path normalizes to empty"),
                                           ("a/..", "path normalizes to empty")])
@pytest.mark.parametrize("query", ["stat", "exists", "read_bytes"])
def test_invalid_path_raises_value_error_even_for_exists(workspace, query, text, payload):
    with pytest.raises(ValueError) as info:
        getattr(workspace, query)(text)
    assert info.value.args == (payload,)


@pytest.mark.parametrize("query", ["stat", "exists", "read_bytes", "rglob"])
def test_query_arguments_must_be_str(workspace, query):
    param = "pattern" if query == "rglob" else "path"
    with pytest.raises(TypeError) as info:
        getattr(workspace, query)(b"/m")
    expected = "str" if query == "rglob" else "str or os.PathLike"  # a pattern is no path
    assert str(info.value) == f"argument '{param}': expected {expected}, got bytes"


def test_exists_of_the_root_needs_an_entry_at_slash(root, src):
    ws = Workspace.init(root, "virtual")
    ws.map(src, "/m")
    assert ws.exists("/") is False
    other = Workspace.init(root + "2", "virtual")
    other.map(src, "/")
    assert other.exists("/") is True


def test_mtime_beyond_64_bits_is_reported_by_its_low_64_bits(root):
    entry = {"virtual_path": "/f", "source_path": "/nowhere", "content_hash": None,
             "metadata": {"mtime_ns": 2**64 + 5, "size_bytes": 1, "entry_type": "File"}, "materialized": False}
    write_manifest(root, {"version": 1, "created_at_epoch_secs": 1, "updated_at_epoch_secs": 1,
                          "strategy": "virtual", "source_roots": [], "entries": [entry]})
    assert Workspace.open(root).stat("/f")["mtime_ns"] == 5


# ---- read_bytes --------------------------------------------------------------------------------


@pytest.mark.parametrize("rel", list(TREE))
def test_read_bytes_returns_the_source_content(mapped, rel):
    data = mapped.read_bytes("/m/" + rel)
    assert type(data) is bytes and data == TREE[rel]


def test_read_bytes_reads_the_source_as_it_is_now(mapped, src):
    path = os.path.join(src, "a.txt")
    big = os.urandom(3 << 20)
    with open(path, "wb") as f:
        f.write(big)
    assert mapped.read_bytes("/m/a.txt") == big
    assert mapped.stat("/m/a.txt")["size_bytes"] == len(TREE["a.txt"])  # no refresh happened
    os.remove(path)
    with pytest.raises(OSError) as info:
        mapped.read_bytes("/m/a.txt")
    assert type(info.value) is OSError
    assert info.value.args == ("No such file or directory (os error 2)",)


def test_read_bytes_of_a_directory_is_refused(mapped):
    with pytest.raises(ValueError) as info:
        mapped.read_bytes("/m/docs/")
    assert info.value.args == ("cannot read directory /m/docs",)


def test_queries_change_nothing(mapped, root):
    before = os.stat(manifest_path(root)).st_ino, mapped.status()
    mapped.stat("/m/a.txt"), mapped.exists("/m"), mapped.read_bytes("/m/b.md"), mapped.rglob("**")
    assert (os.stat(manifest_path(root)).st_ino, mapped.status()) == before


# ---- rglob -------------------------------------------------------------------------------------

# (pattern, expected set); the order is checked against the catalog separately.
GLOB_CASES = [
    ("*.txt", set()),  # the leading "/" is not matched by *
    ("/*", {"/m"}),
    ("/m/*.txt", {"/m/a.txt", "/m/A1.txt"}),
    ("**/*.txt", {"/m/a.txt", "/m/A1.txt", "/m/docs/c.txt", "/m/docs/deep/d.txt", "/m/docs/{x}.txt"}),
    ("/m/docs/**", {"/m/docs/c.txt", "/m/docs/deep", "/m/docs/deep/d.txt", "/m/docs/{x}.txt"}),
    ("/m/**/d.txt", {"/m/docs/deep/d.txt"}),
    ("/A*", set()),
    ("/m/A*", {"/m/A1.txt"}),
    ("/m/{a,b}.*", {"/m/a.txt", "/m/b.md"}),
    ("/m/{,a}.txt", {"/m/a.txt"}),
    ("/m/[!a-z]?.txt", {"/m/A1.txt"}),
    ("/m/docs/\\{x\\}.txt", {"/m/docs/{x}.txt"}),
    ("/m/?.txt", {"/m/a.txt"}),
    ("/m//a.txt", set()),  # the pattern is not normalised
    ("/m/docs", {"/m/docs"}),
]


@pytest.mark.parametrize("pattern, expected", GLOB_CASES, ids=[c[0] for c in GLOB_CASES])
def test_rglob_matches_in_catalog_order(mapped, root, pattern, expected):
    found = mapped.rglob(pattern)
    assert type(found) is list and all(type(p) is str for p in found)
    assert found == [p for p in catalog_order(root) if p in expected]


def test_rglob_double_star_alone_lists_everything_in_catalog_order(mapped, root):
    assert mapped.rglob("**") == catalog_order(root)
    assert len(catalog_order(root)) == len(TREE) + 3  # /m, /m/docs, /m/docs/deep


ERR = "invalid glob pattern: error parsing glob '{}': {}"
GLOB_ERRORS = [
    ("[a", "unclosed character class; missing ']'"),
    ("/[z-a]", "invalid range; 'z' > 'a'"),
    ("/a}", "unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)"),
    ("/{a", "unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)"),
    ("/{a,{b}}", "nested alternate groups are not allowed"),
    ("/a\\", "dangling '\\'"),
]


@pytest.mark.parametrize("pattern, reason", GLOB_ERRORS, ids=[c[0] for c in GLOB_ERRORS])
def test_malformed_pattern_raises_value_error(mapped, pattern, reason):
    with pytest.raises(ValueError) as info:
        mapped.rglob(pattern)
    assert info.value.args == (ERR.format(pattern, reason),)
