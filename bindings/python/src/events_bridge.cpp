#include "events_bridge.hpp"

#include <Python.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "events.hpp"
#include "module_common.hpp"
#include "frame.hpp"

namespace brindlex::py::events_bridge {

namespace {

using events::Level;

// Depth of frame calls on this thread; events are forwarded only inside one, where the interpreter
// lock is known to be held.
thread_local int t_call_depth = 0;

// An exception that must reach the caller but arose where it cannot be raised at once: a
// KeyboardInterrupt delivered while logging ran, or one found by the interrupt check. The core is
// asked to stop (its next interrupt check says so) and the frame raises it when the call returns.
struct Pending {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  bool set() const { return type != nullptr; }
};
thread_local Pending t_pending;

// Takes the current exception into t_pending unless one is held already (the first one wins).
void stash_current() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (t_pending.set()) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return;
  }
  t_pending = Pending{type, value, traceback};
}

// Keeps a pending exception (there should be none) out of the way while logging runs. What logging
// raises cannot escape into the middle of a core operation: an ordinary error of a handler is
// reported through sys.unraisablehook, but a KeyboardInterrupt or SystemExit is kept for the
// caller and stops the operation.
class ErrorGuard {
 public:
  ErrorGuard() { PyErr_Fetch(&type_, &value_, &traceback_); }
  ~ErrorGuard() {
    if (PyErr_Occurred() != nullptr) {
      if (PyErr_ExceptionMatches(PyExc_Exception)) {
        PyErr_WriteUnraisable(nullptr);
      } else {
        stash_current();
      }
    }
    PyErr_Restore(type_, value_, traceback_);
  }
  ErrorGuard(const ErrorGuard&) = delete;
  ErrorGuard& operator=(const ErrorGuard&) = delete;

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

class LoggingSink final : public events::Sink {
 public:
  bool enabled(std::string_view target, Level level) override {
    if (t_call_depth == 0) return false;
    Target& t = target_for(target);
    State& state = t.state[static_cast<std::size_t>(level)];
    if (state == State::Unknown) state = check_enabled(t, level) ? State::On : State::Off;
    return state == State::On;
  }

  void emit(std::string_view target, Level level, std::string_view message,
            std::span<const events::Field> fields) override {
    if (!enabled(target, level)) return;
    ErrorGuard guard;
    PyObject* logger = target_for(target).logger;
    PyObject* log = PyObject_GetAttrString(logger, "log");
    PyObject* args = log == nullptr ? nullptr : Py_BuildValue("(iN)", python_level(level), new_str(message));
    PyObject* kwargs = args == nullptr ? nullptr : build_extra(fields);
    if (kwargs != nullptr) Py_XDECREF(PyObject_Call(log, args, kwargs));
    Py_XDECREF(kwargs);
    Py_XDECREF(args);
    Py_XDECREF(log);
  }

  // Forgets every enabled answer; the loggers themselves are kept (logging never discards one).
  void reset() {
    for (Target& t : targets_) t.state.fill(State::Unknown);
  }

 private:
  enum class State : std::uint8_t { Unknown, On, Off };
  struct Target {
    std::string name;           // the event target, e.g. "brindlex::manifest"
    PyObject* logger = nullptr;  // owned; nullptr when getLogger failed
    std::array<State, 5> state{};
  };

  Target& target_for(std::string_view target) {
    for (Target& t : targets_) {
      if (t.name == target) return t;
    }
    Target& t = targets_.emplace_back();
    t.name = std::string(target);
    ErrorGuard guard;
    PyObject* logging = PyImport_ImportModule("logging");
    if (logging != nullptr) {
      t.logger = PyObject_CallMethod(logging, "getLogger", "s", logger_name(target).c_str());
      Py_DECREF(logging);
    }
    return t;
  }

  static bool check_enabled(const Target& t, Level level) {
    if (t.logger == nullptr) return false;
    ErrorGuard guard;
    PyObject* answer = PyObject_CallMethod(t.logger, "isEnabledFor", "i", python_level(level));
    if (answer == nullptr) return false;
    const int truth = PyObject_IsTrue(answer);
    Py_DECREF(answer);
    return truth == 1;
  }

  static PyObject* build_extra(std::span<const events::Field> fields) {
    PyObject* field_dict = PyDict_New();
    if (field_dict == nullptr) return nullptr;
    for (const events::Field& field : fields) {
      PyObject* value = new_lossy_str(field.value);
      if (value == nullptr) {
        Py_DECREF(field_dict);
        return nullptr;
      }
      const std::string name(field.name);
      const int rc = PyDict_SetItemString(field_dict, name.c_str(), value);
      Py_DECREF(value);
      if (rc != 0) {
        Py_DECREF(field_dict);
        return nullptr;
      }
    }
    return Py_BuildValue("{s{sN}}", "extra", "fields", field_dict);
  }

  std::vector<Target> targets_;
};

LoggingSink g_sink;

}  // namespace

void install() { events::set_sink(&g_sink); }

bool interrupt_requested() {
  if (t_pending.set()) return true;
  if (PyErr_CheckSignals() == 0) return false;
  stash_current();
  return true;
}

bool raise_pending() {
  if (!t_pending.set()) return false;
  PyErr_Restore(t_pending.type, t_pending.value, t_pending.traceback);
  t_pending = Pending{};
  return true;
}

CallScope::CallScope() {
  ++t_call_depth;
  g_sink.reset();
}

CallScope::~CallScope() { --t_call_depth; }

}  // namespace brindlex::py::events_bridge
