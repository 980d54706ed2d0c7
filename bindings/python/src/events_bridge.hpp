// The bridge from the core's diagnostic events to Python's `logging`.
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
// The enabled check runs at most once per frame call, target and level: a CallScope opened by the
// frame starts each call with an empty cache, so a logging configuration changed between calls is
// seen by the next call. Events raised outside a frame call (the core emits only on the thread
// running one, with the interpreter lock held) are dropped. A failure inside `logging` cannot be
// raised from the middle of a core operation: an ordinary exception is reported through
// sys.unraisablehook, while a KeyboardInterrupt (or SystemExit) is kept pending, stops the core
// operation at its next interrupt check, and is raised when the call returns. No exception is
// swallowed.
#pragma once

namespace brindlex::py::events_bridge {

// Installs the sink into the core's event layer; called once at module initialisation.
void install();

// The core's interrupt check (runs on the calling thread with the interpreter lock held): true when
// an exception is pending for the caller, or when a signal handler raised one (Ctrl-C), which is
// then kept pending.
bool interrupt_requested();

// Raises the pending exception, if any, and returns true; false when none is pending.
bool raise_pending();

// Marks one frame call on this thread for its lifetime and resets the enabled cache.
class CallScope {
 public:
  CallScope();
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
};

}  // namespace brindlex::py::events_bridge
