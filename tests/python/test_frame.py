"""The call frame every method goes through: argument binding, conversion, receivers, errors."""

import os
import pathlib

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
    (lambda ws: Workspace.open(1, 2), "Workspace.open() takes 1 positional arguments but 2 were given"),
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


# (argument, parameter, type name in the explanation)
CONVERSION_CASES = [
    (lambda p: pathlib.Path(p), "path", "PosixPath"),
    (lambda p: os.fsencode(p), "path", "bytes"),
    (lambda p: None, "path", "NoneType"),
    (lambda p: 42, "path", "int"),
]


@pytest.mark.parametrize("make_arg, param, type_name", CONVERSION_CASES, ids=[c[2] for c in CONVERSION_CASES])
@pytest.mark.parametrize("method", ["init", "open"])
def test_path_must_be_a_str(tmp_path, method, make_arg, param, type_name):
    root = str(tmp_path / "ws")
    with pytest.raises(TypeError) as info:
        getattr(Workspace, method)(make_arg(root))
    assert str(info.value) == f"argument '{param}': expected str, got {type_name}"
    assert type(info.value.__cause__) is TypeError
    assert str(info.value.__cause__) == f"expected str, got {type_name}"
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
