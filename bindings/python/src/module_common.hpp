// What the two native modules (brindlex._brindlex and brindlex._watch) share: how a core event's
// target and level map to a `logging` logger and level, and the one-interpreter module
// initialisation. Header-only, since each module is its own shared object.
#pragma once

#include <Python.h>

#include <cstdint>
#include <new>
#include <string>
#include <string_view>

#include "events.hpp"

namespace brindlex::py {

// The `logging` level of an event level: Error=40, Warn=30, Info=20, Debug=10, Trace=5.
inline int python_level(events::Level level) {
  switch (level) {
    case events::Level::Error: return 40;
    case events::Level::Warn: return 30;
    case events::Level::Info: return 20;
    case events::Level::Debug: return 10;
    case events::Level::Trace: return 5;
  }
  return 0;
}

// The logger of an event target: "brindlex::manifest" -> "brindlex.manifest".
inline std::string logger_name(std::string_view target) {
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

// init_once without its guard.
inline PyObject* init_once_unguarded(const char* qualified, PyObject*& module, std::int64_t& interpreter_id,
                                     PyObject* (*create)(), void (*on_first)()) {
  const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter < 0) return nullptr;
  if (interpreter_id >= 0 && interpreter != interpreter_id) {
    PyErr_Format(PyExc_ImportError,
                 "%s can be imported by only one interpreter per process; it is already loaded by another "
                 "interpreter",
                 qualified);
    return nullptr;
  }
  if (module == nullptr) {
    module = create();
    if (module == nullptr) return nullptr;
    interpreter_id = interpreter;
    on_first();
  }
  return Py_NewRef(module);
}

// The module object of `qualified` ("brindlex._watch"), made by `create` on the first import and
// then `on_first()` called; every later import returns the same object. A module keeps process-wide
// state, so an import by a second interpreter is refused. No C++ exception leaves it: running out
// of memory is MemoryError, anything else ImportError.
inline PyObject* init_once(const char* qualified, PyObject*& module, std::int64_t& interpreter_id,
                           PyObject* (*create)(), void (*on_first)()) {
  try {
    return init_once_unguarded(qualified, module, interpreter_id, create, on_first);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (...) {
    PyErr_Format(PyExc_ImportError, "%s failed to initialise", qualified);
    return nullptr;
  }
}

}  // namespace brindlex::py
