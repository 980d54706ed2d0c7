// Diagnostic events of the watch module, carried from the watch threads to Python's `logging`.
//
// A watch thread must never call into Python, so the sink installed here only queues what it is
// given (from any thread, under a lock). A Python thread holding the interpreter lock forwards the
// queue with forward(): an event of target "brindlex::backend::local" goes to the logger
// "brindlex.backend.local" at the level Error=40, Warn=30, Info=20, Debug=10, Trace=5, only when
// that logger is enabled for the level, with the event's message as the record's message and
// `extra={"fields": {...}}` as the module `_brindlex` does. The queue holds at most 10,000 events;
// beyond that the oldest are dropped, and the count of dropped events is reported with the next
// forwarded one.
#pragma once

namespace brindlex::py::watch_diagnostics {

// Installs the queueing sink into this module's copy of the core's event layer.
void install();

// Forwards every queued event (interpreter lock held). An ordinary exception raised by a handler is
// reported through sys.unraisablehook; false, with the exception set, when a KeyboardInterrupt or
// another BaseException came out of logging, which the caller must let through.
bool forward();

}  // namespace brindlex::py::watch_diagnostics
