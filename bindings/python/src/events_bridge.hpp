// The bridge from the core's diagnostic events to Python's `logging`: the one sink of the process.
//
// An event of target "brindlex::manifest" goes to the logger "brindlex.manifest" ("::" becomes ".")
// at the level Error=40, Warn=30, Info=20, Debug=10, Trace=5, and only when that logger is enabled
// for the level. The record's message is the event's message followed by its fields as people read
// them, "materialized file src=/s/a.txt dst=/ws/a.txt strategy=Reflink" (a value holding a space, a
// quote, a backslash, "=", a control character or bytes that are not UTF-8 is shown in quotes,
// escaped), and is never %-formatted. For programs, the event's message alone is `record.event` and
// its fields are `record.fields` (a dict of str to str, the values as they are, empty when the event
// has none).
//
// Thread contract. An event raised on a thread running a frame call (it holds the interpreter lock)
// is logged at once; the enabled check runs at most once per frame call, target and level (a
// CallScope starts each call with fresh answers, so a logging configuration changed between calls
// is seen by the next one). An event raised on any other thread (a watch's thread, a worker, or a
// Python thread that released the interpreter lock) never calls into Python: it is queued, under a
// lock, unless its logger was last seen disabled for its level, and forward() logs the queue later
// on a thread holding the interpreter lock: at the end of every frame call, and between the waits
// of a watch. The queue holds at most 10,000 events; beyond that the oldest are dropped and their
// count is reported with the next forwarded one.
//
// A failure inside `logging` cannot be raised from the middle of a core operation: an ordinary
// exception is reported through sys.unraisablehook, while a KeyboardInterrupt (or SystemExit) is
// kept pending, stops the core operation at its next interrupt check, and is raised when the call
// returns. No exception is swallowed.
#pragma once

#include "module_state.hpp"

namespace brindlex::py::events_bridge {

// Makes the bridge of `state` and installs it as the core's sink; false with MemoryError set when
// it cannot be made. Called once, at module initialisation.
bool install(ModuleState& state);

// Removes the sink from the core; called when the module is freed. The bridge itself is left to
// the process's end, since a thread of a watch never closed may still be using it.
void uninstall(ModuleState& state);

// The core's interrupt check (runs on the calling thread with the interpreter lock held): true when
// an exception is pending for the caller, or when a signal handler raised one (Ctrl-C), which is
// then kept pending.
bool interrupt_requested();

// Raises the pending exception, if any, and returns true; false when none is pending.
bool raise_pending();

// Logs every queued event (interpreter lock held). An ordinary exception raised by a handler is
// reported through sys.unraisablehook; false, with the exception set, when a KeyboardInterrupt or
// another BaseException came out of logging, which the caller must let through.
bool forward(ModuleState& state);

// Marks one frame call on this thread for its lifetime: events raised meanwhile on this thread are
// logged at once.
class CallScope {
 public:
  explicit CallScope(ModuleState& state);
  ~CallScope();
  // Forwards what other threads queued during the call; an exception that logging raises then is
  // kept pending, for raise_pending().
  void finish();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  ModuleState& state_;
};

// Marks a stretch, inside a call, where this thread releases the interpreter lock: events raised
// meanwhile are queued, never logged from a thread that does not hold the lock.
class Released {
 public:
  Released();
  ~Released();
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;

 private:
  int depth_;
};

}  // namespace brindlex::py::events_bridge
