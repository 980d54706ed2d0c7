/*
 * Collects diagnostic events from any thread in one process-wide queueing sink and, when forward()
 * runs on a Python thread, drains the whole queue in one swap and hands each event to Python's
 * `logging`. The queue is bounded: once full, each new event pushes out the oldest and bumps a
 * drop count. take() returns that count with the batch and resets both. forward() then puts one
 * warning naming the count in front of the batch it logs.
 */
#include "diagnostics.hpp"

#include <Python.h>

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events.hpp"
#include "../module_common.hpp"

namespace brindlex::py::watch_diagnostics {

namespace {

using events::Level;

// Cap on queued events. When nobody forwards, memory stays bounded and the newest events are kept.
constexpr std::size_t kMaxQueued = 10'000;

struct Queued {
  std::string target;
  Level level;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

class QueueSink final : public events::Sink {
 public:
  bool enabled(std::string_view, Level) override { return true; }

  void emit(std::string_view target, Level level, std::string_view message,
            std::span<const events::Field> fields) override {
    // Everything is copied into owned strings before the lock is taken. The views and fields are
    // only valid during the call, and the lock then covers just the push.
    Queued event{std::string(target), level, std::string(message), {}};
    for (const auto& field : fields) event.fields.emplace_back(std::string(field.name), field.value);
    std::lock_guard lock(mu_);
    // A full queue loses its oldest event. The drop count grows by one per event lost, so
    // forward() can report how many went.
    if (queue_.size() == kMaxQueued) {
      queue_.pop_front();
      ++dropped_;
    }
    queue_.push_back(std::move(event));
  }

  std::deque<Queued> take(std::size_t& dropped) {
    std::lock_guard lock(mu_);
    // The count and the queue are taken and reset under the same lock. A reported count therefore
    // always belongs to the batch it comes with.
    dropped = std::exchange(dropped_, 0);
    return std::exchange(queue_, {});
  }

 private:
  std::mutex mu_;
  std::deque<Queued> queue_;
  std::size_t dropped_ = 0;
};

QueueSink g_sink;

PyObject* text(std::string_view utf8) {
  // "replace" turns invalid UTF-8 into replacement characters, so odd bytes in a message or field
  // never make decoding fail.
  return PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace");
}

// Logs one event; false with the exception set when logging failed.
bool log_one(PyObject* logging, const Queued& event) {
  PyObject* logger = PyObject_CallMethod(logging, "getLogger", "s", logger_name(event.target).c_str());
  if (logger == nullptr) return false;
  const int level = python_level(event.level);
  PyObject* on = PyObject_CallMethod(logger, "isEnabledFor", "i", level);
  // -1 covers both a failed isEnabledFor call and a failed truth test. In either case `ok` becomes
  // false with the exception still set.
  const int enabled = on == nullptr ? -1 : PyObject_IsTrue(on);
  Py_XDECREF(on);
  bool ok = enabled >= 0;
  if (enabled == 1) {
    PyObject* fields = PyDict_New();
    ok = fields != nullptr;
    for (const auto& [name, value] : event.fields) {
      PyObject* v = ok ? text(value) : nullptr;
      ok = v != nullptr && PyDict_SetItemString(fields, name.c_str(), v) == 0;
      Py_XDECREF(v);
    }
    PyObject* log = ok ? PyObject_GetAttrString(logger, "log") : nullptr;
    // "N" hands the decoded message's new reference to the tuple, so it needs no decref of its own
    // here.
    PyObject* args = log == nullptr ? nullptr : Py_BuildValue("(iN)", level, text(event.message));
    // Builds {"extra": {"fields": fields}}. "O" takes its own reference to `fields`, which is why
    // `fields` is still released below.
    PyObject* kwargs = args == nullptr ? nullptr : Py_BuildValue("{s{sO}}", "extra", "fields", fields);
    PyObject* result = kwargs == nullptr ? nullptr : PyObject_Call(log, args, kwargs);
    ok = result != nullptr;
    Py_XDECREF(result);
    Py_XDECREF(kwargs);
    Py_XDECREF(args);
    Py_XDECREF(log);
    Py_XDECREF(fields);
  }
  Py_DECREF(logger);
  return ok;
}

}  // namespace

void install() { events::set_sink(&g_sink); }

bool forward() {
  std::size_t dropped = 0;
  std::deque<Queued> queued = g_sink.take(dropped);
  // The drop count is only non-zero after the queue was full, so an empty batch never has a drop
  // to report and logging is not imported.
  if (queued.empty()) return true;
  if (dropped > 0) {
    queued.push_front(Queued{"brindlex::backend::local", Level::Warn,
                             std::to_string(dropped) + " diagnostic events were dropped: nobody forwarded them in time",
                             {}});
  }
  PyObject* logging = PyImport_ImportModule("logging");
  // A handler's ordinary exception is reported and the next event is still tried. If `logging`
  // could not be imported, the failure is reported once and the rest of the batch is left
  // unlogged.
  for (std::size_t i = 0; i < queued.size(); ++i) {
    if (logging != nullptr && log_one(logging, queued[i])) continue;
    // Only reached with an exception set: either the import failed or log_one returned false with
    // one set.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
      Py_XDECREF(logging);
      return false;  // KeyboardInterrupt and the like go to the caller; the rest is not logged
    }
    PyErr_WriteUnraisable(nullptr);
    if (logging == nullptr) break;
  }
  Py_XDECREF(logging);
  return true;
}

}  // namespace brindlex::py::watch_diagnostics
