"""The call frame every method goes through: argument binding, conversion, receivers, errors."""

import os

import pytest

from brindlex import Workspace


class StrSubclass(str):
    pass


# (call, expected TypeError text). Binding errors come before any argument is converted, so the
# arguments here are deliberately of the wrong type where that would otherwise fail first.
ARITY_CASES = [
    (lambda ws: Workspace.init(), "Workspace.init() missing 1 required positional argument: 'path'"),
    (lambda ws: Workspace.init(strategy="virtual"), "Workspace.init() missing 1 required positional argument: 'path'"),
    (lambda ws: Workspace.open(), "Workspace.open() missing 1 required positional argument: 'path'"),
    (lambda ws: Workspace.init(b"x", bogus=1), "Workspace.init() got an unexpected keyword argument 'bogus'"),
    (lambda ws: Workspace.open(path=1, Path=2), "Workspace.open() got an unexpected keyword argument 'Path'"),
    (lambda ws: Workspace.init(1, path=2), "Workspace.init() got multiple values for argument 'path'"),
    (lambda ws: Workspace.init(1, 2, strategy=3), "Workspace.init() got multiple values for argument 'strategy'"),
    (lambda ws: Workspace.init(1, 2, 3), "Workspace.init() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda ws: Workspace.open(1, 2, 3), "Workspace.open() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda ws: ws.status(1), "Workspace.status() takes 0 positional arguments but 1 was given"),
    (lambda ws: ws.status(1, 2), "Workspace.status() takes 0 positional arguments but 2 were given"),
    (lambda ws: ws.status(verbose=True), "Workspace.status() got an unexpected keyword argument 'verbose'"),
]


@pytest.mark.parametrize("call, message", ARITY_CASES, ids=[m for _, m in ARITY_CASES])
def test_argument_binding_errors(workspace, call, message):
    with pytest.raises(TypeError) as info:
        call(workspace)
    assert str(info.value) == message
    assert info.value.args == (message,)


def test_keyword_arguments_bind_by_name(tmp_path):
    ws = Workspace.init(strategy="virtual", path=str(tmp_path / "kw"))
    assert ws.status()["materialized_root"] == str(tmp_path / "kw")


class BytesPath:
    """An os.PathLike whose path is bytes."""

    def __init__(self, path):
        self.path = os.fsencode(path)

    def __fspath__(self):
        return self.path


# (argument, parameter, type name in the explanation)
CONVERSION_CASES = [
    (lambda p: os.fsencode(p), "path", "bytes"),
    (lambda p: BytesPath(p), "path", "BytesPath"),
    (lambda p: None, "path", "NoneType"),
    (lambda p: 42, "path", "int"),
]


@pytest.mark.parametrize("make_arg, param, type_name", CONVERSION_CASES, ids=[c[2] for c in CONVERSION_CASES])
@pytest.mark.parametrize("method", ["init", "open"])
def test_path_must_be_a_str_or_path_like(tmp_path, method, make_arg, param, type_name):
    root = str(tmp_path / "ws")
    with pytest.raises(TypeError) as info:
        getattr(Workspace, method)(make_arg(root))
    assert str(info.value) == f"argument '{param}': expected str or os.PathLike, got {type_name}"
    assert type(info.value.__cause__) is TypeError
    assert str(info.value.__cause__) == f"expected str or os.PathLike, got {type_name}"
    assert not os.path.exists(root)


@pytest.mark.parametrize("strategy", [None, b"reflink", 0, True])
def test_strategy_must_be_a_str_and_none_is_not_the_default(root, strategy):
    with pytest.raises(TypeError) as info:
        Workspace.init(root, strategy)
    assert str(info.value).startswith("argument 'strategy': expected str, got ")
    assert not os.path.exists(root)


def test_first_failing_conversion_is_reported(root):
    with pytest.raises(TypeError, match="^argument 'path'"):
        Workspace.init(None, None)


def test_str_subclass_is_accepted(tmp_path):
    ws = Workspace.init(StrSubclass(str(tmp_path / "sub")), StrSubclass("virtual"))
    assert ws.status()["materialized_root"] == str(tmp_path / "sub")


def test_lone_surrogate_fails_with_the_encoders_own_error(tmp_path):
    root = str(tmp_path) + "/\udcff"
    with pytest.raises(UnicodeEncodeError) as info:
        Workspace.init(root)
    assert info.value.encoding == "utf-8"
    assert os.listdir(tmp_path) == []


def test_non_ascii_text_is_passed_as_utf8(tmp_path):
    root = str(tmp_path / "répertoire ✓")
    Workspace.init(root)
    assert os.path.isfile(os.path.join(os.fsencode(root), b".brindlex", b"manifest.json"))
    assert Workspace.open(root).status()["materialized_root"] == root


@pytest.mark.parametrize("method", ["init", "open"])
def test_nul_byte_in_host_path_is_refused_not_truncated(tmp_path, method):
    target = tmp_path / "ws"
    if method == "open":
        Workspace.init(str(target))
    with pytest.raises(OSError) as info:
        getattr(Workspace, method)(str(target) + "\0ignored")
    assert info.value.args == ("path contains a NUL byte",)
    if method == "init":
        assert not target.exists()


@pytest.mark.parametrize("receiver", [None, 1, "text", object()], ids=repr)
def test_wrong_receiver_is_a_type_error(receiver):
    with pytest.raises(TypeError):
        Workspace.status(receiver)
    with pytest.raises(TypeError):
        Workspace.__dict__["status"](receiver)


def test_unbound_call_with_the_right_receiver_works(workspace):
    assert Workspace.status(workspace) == workspace.status()


# ---- Frame behaviour seen through methods of other areas ---------------------------------------
# These pin conversions and messages that only methods added later exercise; each test runs as soon
# as its method is registered.


def needs(name):
    return pytest.mark.skipif(not hasattr(Workspace, name), reason=f"this build has no Workspace.{name} to test")


@needs("rmdir")
def test_rmdir_without_recursive_is_an_argument_error(workspace):
    with pytest.raises(TypeError) as info:
        workspace.rmdir("/a")
    assert str(info.value) == "Workspace.rmdir() missing 1 required positional argument: 'recursive'"


@needs("map")
def test_two_missing_arguments_are_joined_with_and(workspace):
    with pytest.raises(TypeError) as info:
        workspace.map()
    assert str(info.value) == "Workspace.map() missing 2 required positional arguments: 'source' and 'mount'"


@needs("export_mapping")
@pytest.mark.parametrize("value, type_name", [(1, "int"), (None, "NoneType"), ("yes", "str")])
def test_bool_parameter_accepts_only_bool(workspace, value, type_name):
    with pytest.raises(TypeError) as info:
        workspace.export_mapping(reverse=value)
    assert str(info.value) == f"argument 'reverse': expected bool, got {type_name}"
    assert type(info.value.__cause__) is TypeError


@needs("export_mapping")
def test_numpy_bool_is_accepted(workspace):
    numpy = pytest.importorskip("numpy", reason="numpy bool test skipped: numpy is not installed")
    assert workspace.export_mapping(reverse=numpy.True_) == workspace.export_mapping(reverse=True)
    assert workspace.export_mapping(numpy.bool_(False), None) == workspace.export_mapping()


@needs("export_mapping")
def test_optional_str_accepts_none_or_str_only(workspace):
    with pytest.raises(TypeError) as info:
        workspace.export_mapping(relative_to=b"/")
    assert str(info.value) == "argument 'relative_to': expected str, os.PathLike or None, got bytes"


@needs("map_batch")
@pytest.mark.parametrize(
    "reenter, message",
    [(lambda ws: ws.status(), "Already mutably borrowed"), (lambda ws: ws.map_batch([]), "Already borrowed")],
    ids=["shared-inside-exclusive", "exclusive-inside-exclusive"],
)
def test_reentrant_call_during_conversion_is_a_borrow_conflict(workspace, reenter, message):
    class Reentering:
        """A sequence (not a list) whose item lookup calls back into the workspace."""

        def __len__(self):
            return 1

        def __getitem__(self, index):
            if index > 0:
                raise IndexError(index)
            reenter(workspace)
            return ("/nonexistent-source", "/x")

    with pytest.raises(RuntimeError) as info:
        workspace.map_batch(Reentering())
    assert info.value.args == (message,)
    # The borrow was released on the failure path.
    assert workspace.status()["total_entries"] == 0
