// The live watches of source paths, part of the native module (re-exported as brindlex._watch).
//
// Watch(paths, debounce_ms=500, capacity=1024) starts a watch (backend/watch.hpp) whose thread sends
// on a channel of `capacity` events; next_batch() hands out one debounced batch at a time as a list
// of SourceEvent objects. Waiting happens with the interpreter lock released, in slices of at most
// 100 ms between which pending signals are checked, so Ctrl-C ends a wait promptly; diagnostic
// events that the watch thread queued (events_bridge.hpp) are forwarded to `logging` between
// slices. close() (also
// leaving a `with` block, or the object being destroyed) cancels the watch, closes the channel so
// that a thread waiting for room wakes up, and joins the watch thread.
//
// Host paths cross the boundary in the file-system encoding (os.fsencode / os.fsdecode), so a
// reported path names the file it is about even when it is not valid UTF-8.
//
// The types reach the module state (module_state.hpp) through their own type object; errors go
// through the frame's one error table (raise_error) and boundary (guarded).
#include <Python.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "watch.hpp"

#include "backend/local.hpp"
#include "backend/watch.hpp"
#include "events_bridge.hpp"
#include "frame.hpp"

namespace brindlex::py {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kSlice = std::chrono::milliseconds(100);
constexpr long long kMaxDebounceMs = 3'600'000;
constexpr long long kMaxCapacity = 1'000'000;

ModuleState& state_of(PyTypeObject* type) { return *state_of_type(type); }

// ---- SourceEvent ------------------------------------------------------------------------------

struct PySourceEvent {
  PyObject_HEAD
  PyObject* kind;  // interned str
  PyObject* path;  // str or None
  PyObject* dest;  // str or None
};

PySourceEvent* as_event(PyObject* self) { return reinterpret_cast<PySourceEvent*>(self); }

PyObject* fs_text(const SourcePath& path) {
  return PyUnicode_DecodeFSDefaultAndSize(path.bytes.data(), static_cast<Py_ssize_t>(path.bytes.size()));
}

PyObject* new_event(const ModuleState& state, const SourceEvent& e) {
  PyTypeObject* type = state.type(TypeId::SourceEvent);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* object = alloc(type, 0);
  if (object == nullptr) return nullptr;
  PySourceEvent* event = as_event(object);
  event->kind = Py_NewRef(state.event_kind_text[static_cast<int>(e.kind)]);
  const bool has_path = e.kind != SourceEvent::Kind::Rescan;
  event->path = has_path ? fs_text(e.path) : Py_NewRef(Py_None);
  event->dest = e.kind == SourceEvent::Kind::Moved ? fs_text(e.to) : Py_NewRef(Py_None);
  if (event->path == nullptr || event->dest == nullptr) {
    Py_DECREF(object);
    return nullptr;
  }
  return object;
}

void event_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Py_XDECREF(as_event(self)->kind);
  Py_XDECREF(as_event(self)->path);
  Py_XDECREF(as_event(self)->dest);
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(type);
}

PyObject* event_kind(PyObject* self, void*) { return Py_NewRef(as_event(self)->kind); }
PyObject* event_path(PyObject* self, void*) { return Py_NewRef(as_event(self)->path); }
PyObject* event_dest(PyObject* self, void*) { return Py_NewRef(as_event(self)->dest); }

PyObject* event_fields(PyObject* self) {
  return PyTuple_Pack(3, as_event(self)->kind, as_event(self)->path, as_event(self)->dest);
}

PyObject* event_repr(PyObject* self) {
  return PyUnicode_FromFormat("SourceEvent(kind=%R, path=%R, dest=%R)", as_event(self)->kind, as_event(self)->path,
                              as_event(self)->dest);
}

PyObject* event_richcompare(PyObject* self, PyObject* other, int op) {
  if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, Py_TYPE(self))) Py_RETURN_NOTIMPLEMENTED;
  PyObject* a = event_fields(self);
  PyObject* b = a == nullptr ? nullptr : event_fields(other);
  PyObject* result = b == nullptr ? nullptr : PyObject_RichCompare(a, b, op);
  Py_XDECREF(a);
  Py_XDECREF(b);
  return result;
}

Py_hash_t event_hash(PyObject* self) {
  PyObject* fields = event_fields(self);
  if (fields == nullptr) return -1;
  const Py_hash_t hash = PyObject_Hash(fields);
  Py_DECREF(fields);
  return hash;
}

PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for SourceEvent");
  return nullptr;
}

PyGetSetDef g_event_getset[] = {
    {"kind", event_kind, nullptr, "One of \"created\", \"modified\", \"removed\", \"moved\", \"rescan\".", nullptr},
    {"path", event_path, nullptr, "The path changed (the old one for \"moved\"); None for \"rescan\".", nullptr},
    {"dest", event_dest, nullptr, "The new path of \"moved\"; None otherwise.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_event_slots[] = {
    {Py_tp_doc, const_cast<char*>("One change under a watched path.")},
    {Py_tp_new, reinterpret_cast<void*>(&no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&event_dealloc)},
    {Py_tp_getset, g_event_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&event_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&event_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(&event_hash)},
    {0, nullptr},
};

PyType_Spec g_event_spec{"brindlex._watch.SourceEvent", static_cast<int>(sizeof(PySourceEvent)), 0,
                         Py_TPFLAGS_DEFAULT, g_event_slots};

// ---- Watch ------------------------------------------------------------------------------------

// What a Watch object and the calls waiting on it share; a waiting call keeps it alive while the
// interpreter lock is released.
struct WatchState {
  WatchState(Receiver<SourceEvent> rx, brindlex::Watch w) : receiver(std::move(rx)), watch(std::move(w)) {}
  std::mutex receive_mu;  // one receiving call at a time; guards `partial`
  Receiver<SourceEvent> receiver;
  std::vector<SourceEvent> partial;  // the part of a batch received by a call that timed out
  std::mutex close_mu;
  brindlex::Watch watch;
  std::atomic<bool> closed{false};

  // Cancels the watch, wakes its thread if it waits for room, and waits for it to end.
  void close() {
    std::lock_guard lock(close_mu);
    if (closed.exchange(true)) return;
    watch.cancel();
    receiver.close();
    watch.join();
  }
};

struct PyWatch {
  PyObject_HEAD
  std::shared_ptr<WatchState>* state;
};

std::shared_ptr<WatchState> watch_state(PyObject* self) { return *reinterpret_cast<PyWatch*>(self)->state; }

void close_without_lock(const std::shared_ptr<WatchState>& state) {
  events_bridge::Released released;
  Py_BEGIN_ALLOW_THREADS
  state->close();
  Py_END_ALLOW_THREADS
}

// An int in [low, high] that is not a bool; -1 with an exception set otherwise.
long long int_argument(PyObject* value, const char* name, long long low, long long high) {
  if (!PyLong_Check(value) || PyBool_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be an int, not %s", name, type_name(value).c_str());
    return -1;
  }
  const long long n = PyLong_AsLongLong(value);
  if (n == -1 && PyErr_Occurred() != nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return -1;
    PyErr_Clear();
  } else if (n >= low && n <= high) {
    return n;
  }
  PyErr_Format(PyExc_ValueError, "%s must be between %lld and %lld", name, low, high);
  return -1;
}

PyObject* watch_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  ModuleState& module = state_of(type);
  return guarded(&module, [&]() -> PyObject* {
    static const char* keywords[] = {"paths", "debounce_ms", "capacity", nullptr};
    PyObject* paths = nullptr;
    PyObject* debounce = nullptr;
    PyObject* capacity = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:Watch", const_cast<char**>(keywords), &paths, &debounce,
                                     &capacity)) {
      return nullptr;
    }
    auto sources = host_paths_arg(paths, "paths");
    if (!sources) return nullptr;
    long long debounce_ms = 500;
    if (debounce != nullptr && (debounce_ms = int_argument(debounce, "debounce_ms", 0, kMaxDebounceMs)) < 0) return nullptr;
    long long slots = 1024;
    if (capacity != nullptr && (slots = int_argument(capacity, "capacity", 1, kMaxCapacity)) < 0) return nullptr;

    auto [tx, rx] = make_channel<SourceEvent>(static_cast<std::size_t>(slots));
    const LocalBackend backend(Env{}, WatchConfig{std::chrono::milliseconds(debounce_ms)});
    std::optional<Result<brindlex::Watch>> started;
    {
      // Setting up walks the whole trees: other Python threads may run meanwhile.
      events_bridge::Released released;
      Py_BEGIN_ALLOW_THREADS
      started.emplace(backend.watch(*sources, std::move(tx)));
      Py_END_ALLOW_THREADS
    }
    Result<brindlex::Watch>& watch = *started;
    if (!watch) {
      if (!events_bridge::forward(module)) return nullptr;
      return raise_error(watch.error());
    }
    auto state = std::make_shared<WatchState>(std::move(rx), std::move(*watch));
    if (!events_bridge::forward(module)) {
      close_without_lock(state);
      return nullptr;
    }
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* object = alloc(type, 0);
    if (object == nullptr) {
      close_without_lock(state);
      return nullptr;
    }
    reinterpret_cast<PyWatch*>(object)->state = new std::shared_ptr<WatchState>(std::move(state));
    return object;
  });
}

void watch_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* holder = reinterpret_cast<PyWatch*>(self)->state;
  if (holder != nullptr) {
    close_without_lock(*holder);
    delete holder;
  }
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(type);
}

PyObject* batch_list(const ModuleState& module, std::vector<SourceEvent>& batch) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(batch.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    PyObject* event = new_event(module, batch[i]);
    if (event == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), event);
  }
  return list;
}

// Puts a received batch back in front of what comes next, when it cannot be handed out. The lock is
// taken with the interpreter lock released: a receiving call holds it while it waits for that one.
void requeue(WatchState& state, std::vector<SourceEvent>&& batch) {
  events_bridge::Released released;
  Py_BEGIN_ALLOW_THREADS
  {
    std::lock_guard lock(state.receive_mu);
    batch.insert(batch.end(), std::make_move_iterator(state.partial.begin()),
                 std::make_move_iterator(state.partial.end()));
    state.partial = std::move(batch);
  }
  Py_END_ALLOW_THREADS
}

// The next batch, or None once `timeout` seconds (forever when negative) pass or the watch ends.
PyObject* next_batch(PyObject* self, double timeout) {
  ModuleState& module = state_of(Py_TYPE(self));
  std::shared_ptr<WatchState> state = watch_state(self);
  const auto start = SteadyClock::now();
  const auto deadline = timeout < 0 ? SteadyClock::time_point::max()
                                    : start + std::chrono::duration_cast<SteadyClock::duration>(
                                                  std::chrono::duration<double>(std::min(timeout, 1e9)));
  for (;;) {
    if (state->closed) Py_RETURN_NONE;
    RecvStatus status = RecvStatus::TimedOut;
    std::vector<SourceEvent> batch;
    std::optional<events_bridge::Released> released(std::in_place);
    Py_BEGIN_ALLOW_THREADS
    {
      // Released before the interpreter lock is taken back, never held while waiting for it.
      std::lock_guard lock(state->receive_mu);
      const auto now = SteadyClock::now();
      const auto slice_end = deadline - now > kSlice ? now + kSlice : deadline;
      status = state->receiver.recv_batch(state->partial, slice_end);
      if (status == RecvStatus::Received) batch = std::exchange(state->partial, {});
    }
    Py_END_ALLOW_THREADS
    released.reset();
    if (!events_bridge::forward(module)) {
      if (!batch.empty()) requeue(*state, std::move(batch));
      return nullptr;
    }
    if (status == RecvStatus::Received) {
      PyObject* list = batch_list(module, batch);
      if (list == nullptr) requeue(*state, std::move(batch));
      return list;
    }
    if (status == RecvStatus::Closed) Py_RETURN_NONE;
    if (PyErr_CheckSignals() < 0) return nullptr;
    if (SteadyClock::now() >= deadline) Py_RETURN_NONE;
  }
}

PyObject* watch_next_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded(&state_of(Py_TYPE(self)), [&]() -> PyObject* {
    static const char* keywords[] = {"timeout", nullptr};
    PyObject* timeout = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:next_batch", const_cast<char**>(keywords), &timeout)) {
      return nullptr;
    }
    double seconds = -1;
    if (timeout != Py_None) {
      if (PyBool_Check(timeout) || !(PyFloat_Check(timeout) || PyLong_Check(timeout))) {
        PyErr_Format(PyExc_TypeError, "timeout must be a number or None, not %s", type_name(timeout).c_str());
        return nullptr;
      }
      seconds = PyFloat_AsDouble(timeout);
      if (seconds == -1 && PyErr_Occurred() != nullptr) return nullptr;
      if (std::isnan(seconds) || seconds < 0) {
        PyErr_SetString(PyExc_ValueError, "timeout must be a non-negative number or None");
        return nullptr;
      }
    }
    return next_batch(self, seconds);
  });
}

PyObject* watch_close(PyObject* self, PyObject*) {
  ModuleState& module = state_of(Py_TYPE(self));
  return guarded(&module, [&]() -> PyObject* {
    close_without_lock(watch_state(self));
    if (!events_bridge::forward(module)) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* watch_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyObject* watch_exit(PyObject* self, PyObject*) {
  PyObject* closed = watch_close(self, nullptr);
  if (closed == nullptr) return nullptr;
  Py_DECREF(closed);
  Py_RETURN_FALSE;
}

PyObject* watch_iter(PyObject* self) { return Py_NewRef(self); }

PyObject* watch_iternext(PyObject* self) {
  return guarded(&state_of(Py_TYPE(self)), [&]() -> PyObject* {
    PyObject* batch = next_batch(self, -1);
    if (batch == Py_None) {
      Py_DECREF(batch);
      return nullptr;  // StopIteration: the watch has ended
    }
    return batch;
  });
}

PyObject* watch_closed(PyObject* self, void*) { return PyBool_FromLong(watch_state(self)->closed ? 1 : 0); }

PyMethodDef g_watch_methods[] = {
    {"next_batch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&watch_next_batch)),
     METH_VARARGS | METH_KEYWORDS,
     "next_batch($self, timeout=None)\n--\n\n"
     "The next debounced batch of events, or None once `timeout` seconds pass without one (never, when\n"
     "None) or once the watch has ended."},
    {"close", &watch_close, METH_NOARGS,
     "close($self)\n--\n\nStops the watch and waits for its thread to end; closing again does nothing."},
    {"__enter__", &watch_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", &watch_exit, METH_VARARGS, "__exit__($self, *exc_info)\n--\n\nCloses the watch."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_watch_getset[] = {
    {"closed", watch_closed, nullptr, "Whether the watch has been closed.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_watch_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Watch(paths, debounce_ms=500, capacity=1024)\n--\n\n"
                    "A live watch of `paths` (directories with their whole trees, other paths by name). Iterating\n"
                    "it gives each debounced batch of events until it is closed.")},
    {Py_tp_new, reinterpret_cast<void*>(&watch_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&watch_dealloc)},
    {Py_tp_methods, g_watch_methods},
    {Py_tp_getset, g_watch_getset},
    {Py_tp_iter, reinterpret_cast<void*>(&watch_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(&watch_iternext)},
    {0, nullptr},
};

PyType_Spec g_watch_spec{"brindlex._watch.Watch", static_cast<int>(sizeof(PyWatch)), 0, Py_TPFLAGS_DEFAULT,
                         g_watch_slots};

}  // namespace

bool add_watch_types(PyObject* module, ModuleState& state) {
  const char* kinds[] = {"created", "modified", "removed", "moved", "rescan"};
  for (int i = 0; i < 5; ++i) {
    if ((state.event_kind_text[i] = PyUnicode_InternFromString(kinds[i])) == nullptr) return false;
  }
  const struct {
    TypeId id;
    PyType_Spec* spec;
    const char* attribute;
  } types[] = {{TypeId::Watch, &g_watch_spec, "_Watch"}, {TypeId::SourceEvent, &g_event_spec, "_SourceEvent"}};
  for (const auto& t : types) {
    PyObject* type = PyType_FromModuleAndSpec(module, t.spec, nullptr);
    if (type == nullptr) return false;
    state.types[static_cast<std::size_t>(t.id)] = reinterpret_cast<PyTypeObject*>(type);
    if (PyModule_AddObjectRef(module, t.attribute, type) != 0) return false;
  }
  return true;
}

}  // namespace brindlex::py
