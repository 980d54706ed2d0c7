#include "events_bridge.hpp"

#include <Python.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events.hpp"
#include "frame.hpp"
#include "types.hpp"

namespace brindlex::py::events_bridge {

using events::Level;

namespace {

// Depth of frame calls on this thread; events are logged at once only inside one, where the
// interpreter lock is known to be held.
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

// The `logging` level of an event level.
int python_level(Level level) {
  switch (level) {
    case Level::Error: return 40;
    case Level::Warn: return 30;
    case Level::Info: return 20;
    case Level::Debug: return 10;
    case Level::Trace: return 5;
  }
  return 0;
}

// The logger of an event target: "brindlex::manifest" -> "brindlex.manifest".
std::string logger_name(std::string_view target) {
  std::string name;
  name.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target.compare(i, 2, "::") == 0) {
      name += '.';
      ++i;
    } else {
      name += target[i];
    }
  }
  return name;
}

// A field's name and value, whether as the core gives it or as a queued event keeps it.
std::string_view name_of(const events::Field& f) { return f.name; }
std::string_view value_of(const events::Field& f) { return f.value; }
std::string_view name_of(const std::pair<std::string, std::string>& f) { return f.first; }
std::string_view value_of(const std::pair<std::string, std::string>& f) { return f.second; }

// Whether a field's value reads as one word in a log line, without quotes.
bool plain(std::string_view value) {
  if (value.empty() || lossy_utf8(value) != value) return false;
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '"' || c == '\\' || c == '=') return false;
  }
  return true;
}

// The message and " name=value" for each field, a value quoted only where it would not read as one.
template <class Fields>
std::string readable(std::string_view message, const Fields& fields) {
  std::string text(message);
  for (const auto& field : fields) {
    text += ' ';
    text += name_of(field);
    text += '=';
    const std::string_view value = value_of(field);
    text += plain(value) ? std::string(value) : quoted(value);
  }
  return text;
}

// `extra={"fields": {...}, "event": message}` of one record: the values as they are, for programs.
template <class Fields>
PyObject* extra_of(std::string_view message, const Fields& fields) {
  PyObject* dict = PyDict_New();
  for (const auto& field : fields) {
    PyObject* value = dict == nullptr ? nullptr : new_lossy_str(value_of(field));
    const std::string name(name_of(field));
    if (value == nullptr || PyDict_SetItemString(dict, name.c_str(), value) != 0) Py_CLEAR(dict);
    Py_XDECREF(value);
  }
  PyObject* event = dict == nullptr ? nullptr : new_lossy_str(message);
  if (event == nullptr) {
    Py_XDECREF(dict);
    return nullptr;
  }
  return Py_BuildValue("{s{sNsN}}", "extra", "fields", dict, "event", event);
}

// Calls logger.log(level, message, extra=...); takes over `message` and `kwargs`.
void log_record(PyObject* logger, Level level, PyObject* message, PyObject* kwargs) {
  PyObject* log = message == nullptr || kwargs == nullptr ? nullptr : PyObject_GetAttrString(logger, "log");
  PyObject* args = log == nullptr ? nullptr : Py_BuildValue("(iN)", python_level(level), message);
  if (args == nullptr) Py_XDECREF(message);
  if (args != nullptr) Py_XDECREF(PyObject_Call(log, args, kwargs));
  Py_XDECREF(kwargs);
  Py_XDECREF(args);
  Py_XDECREF(log);
}

constexpr std::size_t kMaxQueued = 10'000;
constexpr std::size_t kMaxTargets = 64;

}  // namespace

// The sink. Targets are kept in a fixed table that only grows, so another thread can read a
// target's last answers while the calling thread adds one.
class Bridge final : public events::Sink {
 public:
  ~Bridge() override {
    for (std::size_t i = 0; i < count_.load(std::memory_order_acquire); ++i) Py_XDECREF(targets_[i].logger);
  }

  bool enabled(std::string_view target, Level level) override {
    Target* t = find(target);
    if (t_call_depth == 0) {
      // Not a frame call: no Python here. Queue unless the logger was last seen disabled.
      return t == nullptr || t->answer[index(level)].load(std::memory_order_relaxed) != Answer::Off;
    }
    if (t == nullptr && (t = add(target)) == nullptr) return false;
    std::atomic<Answer>& answer = t->answer[index(level)];
    if (t->checked_in[index(level)] != call_) {
      t->checked_in[index(level)] = call_;
      answer.store(check_enabled(*t, level) ? Answer::On : Answer::Off, std::memory_order_relaxed);
    }
    return answer.load(std::memory_order_relaxed) == Answer::On;
  }

  void emit(std::string_view target, Level level, std::string_view message,
            std::span<const events::Field> fields) override {
    if (!enabled(target, level)) return;
    if (t_call_depth == 0) return enqueue(target, level, message, fields);
    ErrorGuard guard;
    log_record(find(target)->logger, level, new_lossy_str(readable(message, fields)), extra_of(message, fields));
  }

  // A new frame call: every enabled answer is to be checked again.
  void begin_call() { ++call_; }

  bool has_queued() const { return has_queued_.load(std::memory_order_acquire); }

  bool forward() {
    std::deque<Queued> queued;
    std::size_t dropped = 0;
    {
      std::lock_guard lock(mu_);
      queued = std::exchange(queue_, {});
      dropped = std::exchange(dropped_, 0);
      has_queued_.store(false, std::memory_order_release);
    }
    if (queued.empty()) return true;
    if (dropped > 0) {
      queued.push_front(Queued{"brindlex::backend::local", Level::Warn,
                               std::to_string(dropped) + " diagnostic events were dropped: nobody forwarded them in time",
                               {}});
    }
    for (const Queued& event : queued) {
      if (log_queued(event)) continue;
      if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;  // KeyboardInterrupt and the like
      PyErr_WriteUnraisable(nullptr);
    }
    return true;
  }

 private:
  enum class Answer : std::uint8_t { Unknown, On, Off };
  static constexpr std::size_t kLevels = 5;
  static std::size_t index(Level level) { return static_cast<std::size_t>(level); }

  struct Target {
    std::string name;            // the event target, e.g. "brindlex::manifest"
    PyObject* logger = nullptr;  // owned; nullptr when getLogger failed
    std::array<std::atomic<Answer>, kLevels> answer{};
    std::array<std::uint64_t, kLevels> checked_in{};  // the call that last checked (calling thread only)
  };

  struct Queued {
    std::string target;
    Level level;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
  };

  Target* find(std::string_view target) {
    const std::size_t n = count_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i) {
      if (targets_[i].name == target) return &targets_[i];
    }
    return nullptr;
  }

  // Adds a target (calling thread only); nullptr when the table is full.
  Target* add(std::string_view target) {
    const std::size_t n = count_.load(std::memory_order_relaxed);
    if (n == kMaxTargets) return nullptr;
    Target& t = targets_[n];
    t.name = std::string(target);
    {
      ErrorGuard guard;
      PyObject* logging = PyImport_ImportModule("logging");
      if (logging != nullptr) {
        t.logger = PyObject_CallMethod(logging, "getLogger", "s", logger_name(target).c_str());
        Py_DECREF(logging);
      }
    }
    count_.store(n + 1, std::memory_order_release);
    return &t;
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

  void enqueue(std::string_view target, Level level, std::string_view message,
               std::span<const events::Field> fields) {
    Queued event{std::string(target), level, std::string(message), {}};
    for (const events::Field& field : fields) event.fields.emplace_back(std::string(field.name), field.value);
    std::lock_guard lock(mu_);
    if (queue_.size() == kMaxQueued) {
      queue_.pop_front();
      ++dropped_;
    }
    queue_.push_back(std::move(event));
    has_queued_.store(true, std::memory_order_release);
  }

  // Logs one queued event when its logger is enabled for it; false with the exception set when
  // logging failed.
  static bool log_queued(const Queued& event) {
    PyObject* logging = PyImport_ImportModule("logging");
    PyObject* logger = logging == nullptr ? nullptr
                                          : PyObject_CallMethod(logging, "getLogger", "s", logger_name(event.target).c_str());
    Py_XDECREF(logging);
    if (logger == nullptr) return false;
    PyObject* on = PyObject_CallMethod(logger, "isEnabledFor", "i", python_level(event.level));
    const int enabled = on == nullptr ? -1 : PyObject_IsTrue(on);
    Py_XDECREF(on);
    bool ok = enabled >= 0;
    if (enabled == 1) {
      log_record(logger, event.level, new_lossy_str(readable(event.message, event.fields)),
                 extra_of(event.message, event.fields));
      ok = PyErr_Occurred() == nullptr;
    }
    Py_DECREF(logger);
    return ok;
  }

  std::array<Target, kMaxTargets> targets_;
  std::atomic<std::size_t> count_{0};
  std::uint64_t call_ = 0;

  std::mutex mu_;
  std::deque<Queued> queue_;
  std::size_t dropped_ = 0;
  std::atomic<bool> has_queued_{false};
};

bool install(ModuleState& state) {
  state.bridge = new (std::nothrow) Bridge();
  if (state.bridge == nullptr) {
    PyErr_NoMemory();
    return false;
  }
  events::set_sink(state.bridge);
  return true;
}

void uninstall(ModuleState& state) {
  if (state.bridge == nullptr) return;
  events::set_sink(nullptr);
  // Not deleted: a watch thread that was never closed (the interpreter is finalising) may still be
  // inside emit(), and nothing can wait for it here. What is left goes with the process.
  state.bridge = nullptr;
}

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

bool forward(ModuleState& state) { return state.bridge->forward(); }

CallScope::CallScope(ModuleState& state) : state_(state) {
  ++t_call_depth;
  state_.bridge->begin_call();
}

CallScope::~CallScope() { --t_call_depth; }

void CallScope::finish() {
  if (state_.bridge->has_queued() && !state_.bridge->forward()) stash_current();
}

Released::Released() : depth_(std::exchange(t_call_depth, 0)) {}

Released::~Released() { t_call_depth = depth_; }

}  // namespace brindlex::py::events_bridge
