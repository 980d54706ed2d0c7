// The native module `brindlex._brindlex`: its entry point, the classes Workspace and
// SnapshotWorkspace, and their method tables.
//
// Each method is one Method record (its parameters, how it borrows the receiver, its handler) and
// one line in its class's table; the tables list the methods in their registration order. The call
// frame (frame.hpp) does everything a method has in common, so a handler only calls the core and
// builds the result.
//
// The module supports one interpreter per process: it is created once, kept, and handed out again
// on a later import; an import from another interpreter fails with ImportError.
#include <Python.h>

#include <cstdint>
#include <deque>
#include <new>
#include <string>
#include <utility>

#include "events_bridge.hpp"
#include "frame.hpp"
#include "types.hpp"
#include "workspace.hpp"

namespace brindlex::py {
namespace {

// ---- Native objects -------------------------------------------------------------------------

struct PyWorkspace : NativeObject {
  Workspace core;
};

struct PySnapshotWorkspace : NativeObject {};

Class g_workspace{"Workspace"};
Class g_snapshot_workspace{"SnapshotWorkspace"};

// A fresh instance of `cls` with a free borrow counter; the caller constructs the core member.
template <class T>
T* allocate(const Class& cls) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(cls.type, Py_tp_alloc));
  PyObject* object = alloc(cls.type, 0);
  if (object == nullptr) return nullptr;
  T* native = static_cast<T*>(reinterpret_cast<NativeObject*>(object));
  new (&native->borrows) std::atomic<std::intptr_t>(0);
  return native;
}

PyObject* wrap(Workspace&& core) {
  PyWorkspace* object = allocate<PyWorkspace>(g_workspace);
  if (object == nullptr) return nullptr;
  new (&object->core) Workspace(std::move(core));
  return reinterpret_cast<PyObject*>(object);
}

void destroy_members(PyWorkspace* object) { object->core.~Workspace(); }
void destroy_members(PySnapshotWorkspace*) {}

// Destroys the core object and nothing else: no save, no file-system effect.
template <class T>
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  T* native = static_cast<T*>(reinterpret_cast<NativeObject*>(self));
  destroy_members(native);
  native->borrows.~atomic();
  auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_object(self);
  Py_DECREF(type);  // instances of heap types hold a reference to their type
}

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  const std::string name = type == g_workspace.type ? g_workspace.name : g_snapshot_workspace.name;
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", name.c_str());
  return nullptr;
}

// ---- Workspace methods -------------------------------------------------------------------------

PyObject* workspace_init(Call& call) {
  // The strategy is checked before anything touches the disk.
  auto strategy = parse_strategy(call.text(1));
  if (!strategy) {
    PyObject* message = new_str(strategy.error());  // the rejected text may hold a NUL
    if (message != nullptr) PyErr_SetObject(PyExc_ValueError, message);
    Py_XDECREF(message);
    return nullptr;
  }
  auto root = host_path(call.text(0));
  if (!root) return raise_error(root.error());
  auto workspace = Workspace::init_with_strategy(std::move(*root), *strategy);
  if (!workspace) return raise_error(workspace.error());
  return wrap(std::move(*workspace));
}

PyObject* workspace_open(Call& call) {
  auto root = host_path(call.text(0));
  if (!root) return raise_error(root.error());
  auto workspace = Workspace::open(std::move(*root));
  if (!workspace) return raise_error(workspace.error());
  return wrap(std::move(*workspace));
}

PyObject* workspace_status(Call& call) {
  const WorkspaceStatus status = call.receiver<PyWorkspace>().core.status();
  return DictBuilder()
      .add("total_entries", new_u64(status.total_entries))
      .add("source_roots", new_u64(status.source_roots))
      .add("materialized_root", new_lossy_str(status.materialized_root))
      .add("last_updated_epoch_secs", new_u64(status.last_updated_epoch_secs))
      .finish();
}

constexpr Default kReflink = Default::str("reflink");

const Method kInit{&g_workspace, "init", MethodKind::Static, Borrow::None, workspace_init,
                   {{"path", Conv::Str}, {"strategy", Conv::Str, kReflink}}};
const Method kOpen{&g_workspace, "open", MethodKind::Static, Borrow::None, workspace_open, {{"path", Conv::Str}}};
const Method kStatus{&g_workspace, "status", MethodKind::Instance, Borrow::Shared, workspace_status};

// Registration order: init, open, map, unmap, mv, cp, mkdir, rmdir, rename, exists, stat,
// read_bytes, refresh, status, export_mapping, map_batch, rglob, refresh_with_hash_verification,
// list_snapshots, destroy_snapshot, snapshot, open_snapshot.
PyMethodDef* workspace_methods() {
  static PyMethodDef table[] = {
      method_def<kInit>(),
      method_def<kOpen>(),
      method_def<kStatus>(),
      {nullptr, nullptr, 0, nullptr},
  };
  return table;
}

// ---- SnapshotWorkspace methods -----------------------------------------------------------------

// Registration order: exists, stat, read_bytes, write, export_mapping, destroy.
PyMethodDef* snapshot_workspace_methods() {
  static PyMethodDef table[] = {
      {nullptr, nullptr, 0, nullptr},
  };
  return table;
}

// ---- Types and module --------------------------------------------------------------------------

constexpr const char kModuleName[] = "brindlex._brindlex";

// A native class: derived from object, not subclassable (no Py_TPFLAGS_BASETYPE), without instance
// __dict__ or weak references, and without a constructor callable from Python.
//
// Its type name is the bare class name. The type is created under its qualified name so that it
// gets a real __module__ (a type created without one draws a DeprecationWarning on every import,
// which fails the import outright where warnings are errors), then renamed.
template <class T>
bool create_class(PyObject* module, PyObject* all, Class& cls, PyMethodDef* methods) {
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(&no_constructor)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<T>)},
      {Py_tp_methods, methods},
      {0, nullptr},
  };
  static std::deque<std::string> qualified_names;  // the spec's name must outlive the type
  const std::string& qualified = qualified_names.emplace_back(std::string(kModuleName) + "." + cls.name);
  PyType_Spec spec{qualified.c_str(), static_cast<int>(sizeof(T)), 0, Py_TPFLAGS_DEFAULT, slots};
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) return false;
  cls.type = reinterpret_cast<PyTypeObject*>(type);  // kept for the life of the process
  PyObject* bare_name = PyUnicode_FromString(cls.name);
  const int renamed = bare_name == nullptr ? -1 : PyObject_SetAttrString(type, "__name__", bare_name);
  Py_XDECREF(bare_name);
  if (renamed != 0) return false;
  if (PyModule_AddObjectRef(module, cls.name, type) != 0) return false;
  PyObject* name = PyUnicode_FromString(cls.name);
  if (name == nullptr) return false;
  const int rc = PyList_Append(all, name);
  Py_DECREF(name);
  return rc == 0;
}

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "_brindlex", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* g_module = nullptr;
std::int64_t g_interpreter_id = -1;

PyObject* create_module() {
  PyObject* module = PyModule_Create(&g_module_def);
  if (module == nullptr) return nullptr;
  PyObject* all = PyList_New(0);
  bool ok = all != nullptr && PyModule_AddObjectRef(module, "__all__", all) == 0 &&
            create_class<PyWorkspace>(module, all, g_workspace, workspace_methods()) &&
            create_class<PySnapshotWorkspace>(module, all, g_snapshot_workspace, snapshot_workspace_methods());
  Py_XDECREF(all);
  ok = ok && internal_error_type() != nullptr &&
       PyModule_AddObjectRef(module, "BrindlexInternalError", internal_error_type()) == 0;
  if (!ok) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}

PyObject* init_module() {
  const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter < 0) return nullptr;
  if (g_interpreter_id >= 0 && interpreter != g_interpreter_id) {
    PyErr_SetString(PyExc_ImportError,
                    "brindlex._brindlex can be imported by only one interpreter per process; "
                    "it is already loaded by another interpreter");
    return nullptr;
  }
  if (g_module == nullptr) {
    g_module = create_module();
    if (g_module == nullptr) return nullptr;
    g_interpreter_id = interpreter;
    events_bridge::install();
  }
  return Py_NewRef(g_module);
}

}  // namespace
}  // namespace brindlex::py

PyMODINIT_FUNC PyInit__brindlex(void) {
  try {
    return brindlex::py::init_module();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (...) {
    PyErr_SetString(PyExc_ImportError, "brindlex._brindlex failed to initialise");
    return nullptr;
  }
}
