// Mounts of a workspace's virtual tree, part of the native module (the package wraps `_Mount` as
// brindlex.Mount's engine).
//
// `_mount(root, mountpoint, snapshot=None, allow_other=False)` (and Workspace.mount /
// SnapshotWorkspace.mount) mounts and returns a `_Mount` once the kernel answers from it. The
// mount's own threads never call into Python: what they emit is queued (events_bridge.hpp) and
// forwarded to `logging` by wait() between its slices and by unmount(). Starting, waiting and
// unmounting release the interpreter lock: a Python thread of this process may be reading the mount
// meanwhile, and the mount's threads must never wait on that lock. A wait is cut in 100 ms slices
// between which signals are checked, so Ctrl-C ends it.
//
// unmount() (also leaving a `with` block, or the object being destroyed) unmounts and joins the
// mount's threads. `_unmount(mountpoint)` unmounts a mount of any process, live or dead;
// `_mount_state(mountpoint)` says "none", "live" or "dead".
#include "py_mount.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include "events_bridge.hpp"
#include "frame.hpp"
#include "mount.hpp"  // the core's

namespace brindlex::py {
namespace {

// The longest stretch wait() spends with the interpreter lock released before it forwards queued
// events and checks signals; a shorter remaining timeout shortens the last slice.
constexpr auto kSlice = std::chrono::milliseconds(100);

// `mount` is the only owner of the core mount, and a null `mount` is how every method tells an
// unmounted object from a live one.
struct PyMount {
  PyObject_HEAD
  brindlex::Mount* mount;  // owned; null once unmounted
  PyObject* mountpoint;    // str
};

// Direct construction from Python is refused: an object is only usable once new_mount has started
// the core mount and filled both fields.
PyObject* mount_no_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "a Mount is made by Workspace.mount() or SnapshotWorkspace.mount()");
  return nullptr;
}

PyMount* as_mount(PyObject* self) { return reinterpret_cast<PyMount*>(self); }
// Dereferenced without a check: it is only called with Py_TYPE(self) of a Mount, whose type is one
// of this module's.
ModuleState& state_of(PyTypeObject* type) { return *state_of_type(type); }

// Unmounts with the interpreter lock released (the mount's threads may be queueing events).
void unmount_released(PyMount& m) {
  // Taking the pointer out before deleting makes any later unmount (explicit, then leaving a
  // `with` block, then deallocation) find null and do nothing.
  brindlex::Mount* mount = std::exchange(m.mount, nullptr);
  if (mount == nullptr) return;
  events_bridge::Released released;
  Py_BEGIN_ALLOW_THREADS
  delete mount;  // unmounts and joins
  Py_END_ALLOW_THREADS
}

// Events queued while unmounting are forwarded once the lock is back; if forwarding fails, its
// exception is returned even though the mount is already gone.
PyObject* mount_unmount(PyObject* self, PyObject*) {
  ModuleState& state = state_of(Py_TYPE(self));
  return guarded(&state, [&]() -> PyObject* {
    unmount_released(*as_mount(self));
    if (!events_bridge::forward(state)) return nullptr;
    Py_RETURN_NONE;
  });
}

// wait(timeout=None): True once the mount has ended (unmounted from outside, or by unmount()),
// False when `timeout` seconds passed first.
PyObject* mount_wait(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"timeout", nullptr};
  PyObject* timeout_object = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:wait", const_cast<char**>(kKeywords), &timeout_object)) {
    return nullptr;
  }
  // -1 stands for no timeout. PyFloat_AsDouble also returns -1.0 on failure, so a real -1.0 is
  // told apart by PyErr_Occurred.
  double timeout = -1.0;
  if (timeout_object != Py_None && ((timeout = PyFloat_AsDouble(timeout_object)) == -1.0 && PyErr_Occurred())) {
    return nullptr;
  }
  ModuleState& state = state_of(Py_TYPE(self));
  return guarded(&state, [&]() -> PyObject* {
    // A missing or negative timeout becomes 1e9 seconds, and larger ones are capped there, so the
    // deadline stays representable. Example: timeout=0.25 gives slices of 100, 100 and 50 ms.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(timeout < 0 ? 1e9 : std::min(timeout, 1e9)));
    for (;;) {
      // Re-read each turn: once unmount() has nulled it, the wait ends with True.
      brindlex::Mount* mount = as_mount(self)->mount;
      if (mount == nullptr) Py_RETURN_TRUE;
      // Remaining whole milliseconds, negative past the deadline; the clamp below keeps each wait
      // within 0..kSlice. Example: 30 ms left gives wait(30 ms).
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      bool ended = false;
      {
        events_bridge::Released released;
        Py_BEGIN_ALLOW_THREADS
        ended = mount->wait(std::max(std::chrono::milliseconds(0), std::min(left, std::chrono::milliseconds(kSlice))));
        Py_END_ALLOW_THREADS
      }
      // Forwarded before the result is looked at, so events reach `logging` even when the mount
      // has ended or a signal is pending.
      if (!events_bridge::forward(state)) return nullptr;
      if (ended) Py_RETURN_TRUE;
      // A pending signal handler runs here (Ctrl-C raises KeyboardInterrupt), and its exception
      // ends the wait.
      if (PyErr_CheckSignals() != 0) return nullptr;
      // Checked after a slice rather than before it, so timeout=0 still polls the mount once.
      if (std::chrono::steady_clock::now() >= deadline) Py_RETURN_FALSE;
    }
  });
}

PyObject* mount_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyObject* mount_exit(PyObject* self, PyObject*) {
  // The exception arguments are ignored; returning False lets an exception from the block
  // propagate, while a failure to unmount replaces it.
  PyObject* done = mount_unmount(self, nullptr);
  if (done == nullptr) return nullptr;
  Py_DECREF(done);
  Py_RETURN_FALSE;
}

PyObject* mount_get_mountpoint(PyObject* self, void*) { return Py_NewRef(as_mount(self)->mountpoint); }
// True only while this object still owns the mount and a zero-length wait says it has not ended,
// so a mount unmounted from outside reads False before unmount() is called.
PyObject* mount_get_mounted(PyObject* self, void*) {
  brindlex::Mount* mount = as_mount(self)->mount;
  return PyBool_FromLong(mount != nullptr && !mount->wait(std::chrono::milliseconds(0)));
}

void mount_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Deallocation unmounts too, so a Mount dropped without unmount() still stops serving and joins
  // its threads.
  unmount_released(*as_mount(self));
  Py_XDECREF(as_mount(self)->mountpoint);
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  // An instance of a heap type holds a reference to its type; it is dropped only after the free
  // slot, read from that type, has run.
  Py_DECREF(type);
}

PyObject* mount_repr(PyObject* self) {
  // Here `mounted` reflects only whether this object still owns the mount, unlike the `mounted`
  // getter, which also asks the mount.
  return PyUnicode_FromFormat("<Mount mountpoint=%R mounted=%s>", as_mount(self)->mountpoint,
                              as_mount(self)->mount != nullptr ? "True" : "False");
}

PyMethodDef g_mount_methods[] = {
    {"unmount", &mount_unmount, METH_NOARGS,
     "unmount($self)\n--\n\nUnmounts (lazily when something still uses the mount) and stops serving it."},
    {"wait", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&mount_wait)), METH_VARARGS | METH_KEYWORDS,
     "wait($self, timeout=None)\n--\n\nWaits for the mount to end (unmounted from outside); True when it has, "
     "False after `timeout` seconds."},
    {"__enter__", &mount_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", &mount_exit, METH_VARARGS, "__exit__($self, *exc_info)\n--\n\nUnmounts."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_mount_getset[] = {
    {"mountpoint", &mount_get_mountpoint, nullptr, "Where the tree is mounted (as given).", nullptr},
    {"mounted", &mount_get_mounted, nullptr, "Whether the mount is still served.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_mount_slots[] = {
    {Py_tp_doc, const_cast<char*>("A read-only mount of a workspace's virtual tree; a context manager.")},
    {Py_tp_new, reinterpret_cast<void*>(&mount_no_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&mount_dealloc)},
    {Py_tp_methods, g_mount_methods},
    {Py_tp_getset, g_mount_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&mount_repr)},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed from Python.
PyType_Spec g_mount_spec{"brindlex._brindlex.Mount", static_cast<int>(sizeof(PyMount)), 0, Py_TPFLAGS_DEFAULT,
                         g_mount_slots};

// ---- Module functions -------------------------------------------------------------------------

std::optional<std::string> fs_path(PyObject* object) {
  // PyUnicode_FSConverter accepts str, bytes or an os.PathLike and yields bytes in the file-system
  // encoding, so the path reaches the core byte for byte; it returns 0 with an exception set on
  // failure.
  PyObject* bytes = nullptr;
  if (PyUnicode_FSConverter(object, &bytes) == 0) return std::nullopt;
  std::string out(PyBytes_AsString(bytes), static_cast<std::size_t>(PyBytes_Size(bytes)));
  Py_DECREF(bytes);
  return out;
}

PyObject* module_mount(PyObject* module, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"root", "mountpoint", "snapshot", "allow_other", nullptr};
  PyObject *root_object, *mountpoint_object, *snapshot_object = Py_None;
  int allow_other = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|Op:_mount", const_cast<char**>(kKeywords), &root_object,
                                   &mountpoint_object, &snapshot_object, &allow_other)) {
    return nullptr;
  }
  auto root = fs_path(root_object);
  // The mountpoint is converted only when the root was, so at most one exception is set; either
  // failure leaves `mountpoint` empty.
  auto mountpoint = root ? fs_path(mountpoint_object) : std::nullopt;
  if (!mountpoint) return nullptr;
  std::optional<std::string> snapshot;
  // Unlike the paths, the snapshot name is taken as UTF-8 text, not file-system bytes.
  if (snapshot_object != Py_None) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(snapshot_object, &size);
    if (text == nullptr) return nullptr;
    snapshot.emplace(text, static_cast<std::size_t>(size));
  }
  // A module function receives the module itself, so its state is read directly rather than
  // through a type.
  auto* state = static_cast<ModuleState*>(PyModule_GetState(module));
  return new_mount(*state, std::move(*root), std::move(snapshot), std::move(*mountpoint), allow_other != 0);
}

PyObject* module_unmount(PyObject* module, PyObject* mountpoint_object) {
  auto mountpoint = fs_path(mountpoint_object);
  if (!mountpoint) return nullptr;
  auto* state = static_cast<ModuleState*>(PyModule_GetState(module));
  return guarded(state, [&]() -> PyObject* {
    Result<void> done;
    {
      events_bridge::Released released;
      Py_BEGIN_ALLOW_THREADS
      done = unmount_path(*mountpoint);
      Py_END_ALLOW_THREADS
    }
    if (!done) return raise_error(done.error());
    Py_RETURN_NONE;
  });
}

PyObject* module_mount_state(PyObject* module, PyObject* mountpoint_object) {
  auto mountpoint = fs_path(mountpoint_object);
  if (!mountpoint) return nullptr;
  auto* state = static_cast<ModuleState*>(PyModule_GetState(module));
  return guarded(state, [&]() -> PyObject* {
    MountState found = MountState::None;
    Py_BEGIN_ALLOW_THREADS
    found = mount_state(*mountpoint);
    Py_END_ALLOW_THREADS
    return PyUnicode_FromString(found == MountState::Live ? "live" : found == MountState::Dead ? "dead" : "none");
  });
}

PyMethodDef g_mount_functions[] = {
    {"_mount", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&module_mount)), METH_VARARGS | METH_KEYWORDS,
     "_mount(root, mountpoint, snapshot=None, allow_other=False)\n--\n\nMounts the workspace at `root` (its "
     "snapshot `snapshot`) read-only at `mountpoint`; returns a Mount once it is ready."},
    {"_unmount", &module_unmount, METH_O,
     "_unmount(mountpoint)\n--\n\nUnmounts the brindlex mount at `mountpoint`, of any process, live or dead."},
    {"_mount_state", &module_mount_state, METH_O,
     "_mount_state(mountpoint)\n--\n\n\"none\", \"live\" or \"dead\" (its process gone)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject* new_mount(ModuleState& state, std::string root, std::optional<std::string> snapshot, std::string mountpoint,
                    bool allow_other) {
  return guarded(&state, [&]() -> PyObject* {
    // Decoded for display before `mountpoint` is moved into start(); a decoding failure stops
    // before anything is mounted.
    PyObject* shown = PyUnicode_DecodeFSDefaultAndSize(mountpoint.data(), static_cast<Py_ssize_t>(mountpoint.size()));
    if (shown == nullptr) return nullptr;
    // An optional because the Result is made inside the released block and must outlive it.
    std::optional<Result<std::unique_ptr<brindlex::Mount>>> started;
    {
      events_bridge::Released released;
      Py_BEGIN_ALLOW_THREADS
      started.emplace(brindlex::Mount::start(std::move(root), std::move(snapshot), std::move(mountpoint),
                                             MountOptions{.allow_other = allow_other}));
      Py_END_ALLOW_THREADS
    }
    // Queued events are forwarded whether or not the start succeeded. A failed start raises the
    // core's error; a forwarding failure after a good start returns that exception, and the
    // started mount is destroyed along with `started`.
    if (!events_bridge::forward(state) || !*started) {
      Py_DECREF(shown);
      return *started ? nullptr : raise_error(started->error());
    }
    PyTypeObject* type = state.type(TypeId::Mount);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* object = alloc(type, 0);
    if (object == nullptr) {
      Py_DECREF(shown);
      return nullptr;  // the Mount unmounts as it goes
    }
    // Ownership moves from the unique_ptr to the object; unmount() or deallocation deletes it.
    as_mount(object)->mount = (**started).release();
    as_mount(object)->mountpoint = shown;
    return object;
  });
}

bool add_mount_types(PyObject* module, ModuleState& state) {
  PyObject* type = PyType_FromModuleAndSpec(module, &g_mount_spec, nullptr);
  if (type == nullptr) return false;
  // Stored in the state before being added to the module, so new_mount can allocate through
  // state.type(TypeId::Mount).
  state.types[static_cast<std::size_t>(TypeId::Mount)] = reinterpret_cast<PyTypeObject*>(type);
  if (PyModule_AddObjectRef(module, "_Mount", type) != 0) return false;
  return PyModule_AddFunctions(module, g_mount_functions) == 0;
}

}  // namespace brindlex::py
