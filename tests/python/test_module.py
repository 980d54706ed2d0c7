"""The native module and its two classes as Python sees them."""

import ast
import importlib
import importlib.resources
import inspect
import keyword
import os
import subprocess
import sys
import textwrap
import weakref

import pytest

import brindlex
from brindlex import SnapshotWorkspace, Workspace
from brindlex import _brindlex

# The order in which Workspace's methods are registered; methods not built yet are simply absent.
WORKSPACE_ORDER = [
    "init", "open", "map", "unmap", "mv", "cp", "mkdir", "rmdir", "rename", "exists", "stat",
    "read_bytes", "refresh", "status", "export_mapping", "map_batch", "rglob",
    "refresh_with_hash_verification", "list_snapshots", "destroy_snapshot", "snapshot", "open_snapshot",
    # beyond the specified ones
    "batch", "status_of", "plan_refresh", "verify", "refresh_paths", "repair", "source_roots",
    "last_outcome", "set_exclude", "stale", "mount",
    # attributes, after the methods
    "strategy", "exclude",
]
SNAPSHOT_ORDER = ["exists", "stat", "read_bytes", "write", "export_mapping", "destroy", "mount"]

CLASSES = [Workspace, SnapshotWorkspace]


def own_methods(cls):
    return [name for name in own_names(cls) if not inspect.isdatadescriptor(vars(cls)[name])]


def own_names(cls):
    """The methods and attributes a class defines itself, in their order."""
    return [name for name in vars(cls) if not name.startswith("__")]


def test_module_identity_and_attributes():
    assert _brindlex.__name__ == "brindlex._brindlex"
    assert _brindlex.__doc__ == ""
    assert _brindlex.__all__ == ["Workspace", "SnapshotWorkspace"]
    assert _brindlex.Workspace is Workspace and _brindlex.SnapshotWorkspace is SnapshotWorkspace
    # The package adds its Python functions (watching: test_watch.py) after the two classes.
    assert brindlex.__all__ == ["Workspace", "SnapshotWorkspace", "watch", "watch_workspace"]
    assert os.path.basename(_brindlex.__file__) == "_brindlex.abi3.so"


def test_second_import_returns_the_same_module_object():
    first = sys.modules.pop("brindlex._brindlex")
    try:
        second = importlib.import_module("brindlex._brindlex")
        assert second is first
        assert second.Workspace is Workspace
    finally:
        sys.modules["brindlex._brindlex"] = first


@pytest.mark.skipif(
    importlib.util.find_spec("_xxsubinterpreters") is None,
    reason="second-interpreter test skipped: this Python has no _xxsubinterpreters",
)
def test_import_from_a_second_interpreter_fails_with_import_error():
    # In a child process, so the test process keeps a single interpreter.
    code = textwrap.dedent(
        """
        import _xxsubinterpreters as interpreters
        import brindlex._brindlex
        sub = interpreters.create()
        try:
            interpreters.run_string(sub, "import brindlex._brindlex")
        except interpreters.RunFailedError as e:
            print("failed:", e)
        else:
            print("imported")
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.startswith("failed: ") and "ImportError" in out, out
    assert "only one interpreter per process" in out


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_class_has_no_constructor(cls):
    with pytest.raises(TypeError) as info:
        cls()
    assert str(info.value) == f"No constructor defined for {cls.__name__}"
    with pytest.raises(TypeError, match="No constructor defined"):
        cls("/tmp", strategy="reflink")


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_class_shape(cls):
    assert cls.__base__ is object
    assert cls.__qualname__ == cls.__name__
    assert cls.__module__ == "brindlex._brindlex"
    # Not subclassable, no instance dict, no weak references.
    assert cls.__name__ in ("Workspace", "SnapshotWorkspace")
    # The type's own name carries no module qualifier.
    with pytest.raises(TypeError, match=f"^type '{cls.__name__}' is not an acceptable base type$"):
        type("Sub", (cls,), {})
    assert cls.__dictoffset__ == 0
    assert cls.__weakrefoffset__ == 0


def test_instances_have_no_dict_or_weakref(workspace):
    with pytest.raises(AttributeError):
        workspace.anything = 1
    assert not hasattr(workspace, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(workspace)


def test_methods_are_registered_in_their_order():
    assert own_names(Workspace) == [m for m in WORKSPACE_ORDER if m in own_names(Workspace)]
    ws_methods = own_methods(Workspace)
    assert ws_methods == [m for m in WORKSPACE_ORDER if m in ws_methods]
    assert {"init", "open", "status"} <= set(ws_methods)
    assert set(ws_methods) <= set(WORKSPACE_ORDER)
    snap_methods = own_methods(SnapshotWorkspace)
    assert snap_methods == [m for m in SNAPSHOT_ORDER if m in snap_methods]


@pytest.mark.parametrize(
    "method, signature, parameters",
    [
        (Workspace.init, '(path, strategy="reflink")', {"path": None, "strategy": "reflink"}),
        (Workspace.open, "(path, as_saved=False)", {"path": None, "as_saved": False}),
        (Workspace.status, "($self)", {"self": None}),
    ],
    ids=["init", "open", "status"],
)
def test_text_signatures(method, signature, parameters):
    assert method.__text_signature__ == signature
    # The whole docstring is the signature line and the separator; nothing follows it.
    assert method.__doc__ is None
    params = inspect.signature(method).parameters
    assert {n: (None if p.default is p.empty else p.default) for n, p in params.items()} == parameters
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for n, p in params.items() if n != "self")


def test_static_and_instance_methods():
    assert isinstance(inspect.getattr_static(Workspace, "init"), staticmethod)
    assert isinstance(inspect.getattr_static(Workspace, "open"), staticmethod)
    assert not isinstance(inspect.getattr_static(Workspace, "status"), staticmethod)


def test_internal_failure_type_is_not_an_exception():
    assert issubclass(brindlex.BrindlexInternalError, BaseException)
    assert not issubclass(brindlex.BrindlexInternalError, Exception)
    assert "BrindlexInternalError" not in _brindlex.__all__


def stub_signatures():
    stub = importlib.resources.files("brindlex").joinpath("_brindlex.pyi").read_text()
    tree = ast.parse(stub)
    found = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            for item in node.body:
                # dunders (the batch context manager's) are checked where they are used
                is_property = isinstance(item, ast.FunctionDef) and any(
                    isinstance(d, ast.Name) and d.id == "property" for d in item.decorator_list)
                if isinstance(item, ast.FunctionDef) and not item.name.startswith("__") and not is_property:
                    found[(node.name, item.name)] = item
    return found


@pytest.mark.parametrize("strategy", ["reflink", "symlink", "virtual"])
def test_strategy_is_the_workspaces_own_and_read_only(tmp_path, strategy):
    root = str(tmp_path / "ws")
    assert Workspace.init(root, strategy).strategy == strategy
    ws = Workspace.open(root)  # read back from the manifest, not remembered by this process
    assert ws.strategy == strategy
    with pytest.raises(AttributeError):
        ws.strategy = "virtual"
    assert Workspace.open(root).strategy == strategy
    stub = stub_properties()
    assert ast.unparse(stub[("Workspace", "strategy")].returns) == "_Strategy"
    described = {key for key in stub if key[0] != "Mount"}  # the mount's stub: test_mount_stub_matches_its_type
    assert described == {(c.__name__, n) for c in CLASSES for n in own_names(c) if n not in own_methods(c)}


def stub_properties():
    tree = ast.parse(importlib.resources.files("brindlex").joinpath("_brindlex.pyi").read_text())
    return {(node.name, item.name): item for node in tree.body if isinstance(node, ast.ClassDef)
            for item in node.body if isinstance(item, ast.FunctionDef)
            and any(isinstance(d, ast.Name) and d.id == "property" for d in item.decorator_list)}


def test_package_ships_typing_files():
    files = importlib.resources.files("brindlex")
    assert files.joinpath("py.typed").is_file()
    assert files.joinpath("_brindlex.pyi").is_file()


def native_parameters(method):
    """{name: default or inspect.Parameter.empty} of a native method. inspect cannot parse a text
    signature holding a Python keyword (cp's and mv's `from`), so such a one is read here."""
    try:
        return {n: p.default for n, p in inspect.signature(method).parameters.items()}
    except ValueError:
        text = method.__text_signature__
        assert text.startswith("(") and text.endswith(")"), text
        params = {}
        for part in text[1:-1].split(", "):
            name, _, default = part.partition("=")
            params[name.lstrip("$")] = ast.literal_eval(default) if default else inspect.Parameter.empty
        return params


def stub_name(name):
    """The run-time name of a stub parameter: a keyword is spelt with a trailing underscore there."""
    return name[:-1] if name.endswith("_") and keyword.iskeyword(name[:-1]) else name


def test_stub_matches_every_native_method():
    stubs = stub_signatures()
    for cls in CLASSES:
        for name in own_methods(cls):
            node = stubs.get((cls.__name__, name))
            assert node is not None, f"{cls.__name__}.{name} missing from the stub"
            params = native_parameters(getattr(cls, name))
            args = [stub_name(a.arg) for a in node.args.posonlyargs + node.args.args]
            # Only a keyword-named parameter may be positional-only in the stub.
            assert all(stub_name(a.arg) != a.arg for a in node.args.posonlyargs if a.arg != "self")
            defaults = [ast.literal_eval(d) for d in node.args.defaults]
            is_static = any(isinstance(d, ast.Name) and d.id == "staticmethod" for d in node.decorator_list)
            assert args[:1] != ["self"] if is_static else args[:1] == ["self"]
            assert args == list(params), f"{cls.__name__}.{name}"
            native_defaults = [d for d in params.values() if d is not inspect.Parameter.empty]
            assert defaults == native_defaults, f"{cls.__name__}.{name}"
    assert {(c, n) for c, n in stubs if c != "Mount"} == {(c.__name__, n) for c in CLASSES for n in own_methods(c)}


def test_mount_stub_matches_its_type():
    mount = brindlex.Mount
    assert mount.__name__ == "Mount" and mount.__module__ == "brindlex._brindlex"
    stubs = {n for c, n in stub_signatures() if c == "Mount" and not n.startswith("__")}
    assert stubs == set(own_methods(mount)) == {"unmount", "wait"}
    properties = {n for c, n in stub_properties() if c == "Mount"}
    assert properties == {n for n in own_names(mount) if n not in own_methods(mount)} == {"mountpoint", "mounted"}
    with pytest.raises(TypeError, match="Workspace.mount"):
        mount()
