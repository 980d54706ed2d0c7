// The state of the native module `brindlex._brindlex`, kept in the module object itself (its
// PyModuleDef has m_size = sizeof(ModuleState)), not in C++ globals.
//
// Every type of the module is created with PyType_FromModuleAndSpec, so a method reaches the state
// from its receiver's type with state_of_type(); a static method, which has no receiver, with
// current_state(). The state lives as long as the module; the module's types and the event bridge
// it holds are released when the module is freed.
//
// Everything here runs with the interpreter lock held.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace brindlex::py {

namespace events_bridge {
class Bridge;
}

// The module's types, in the order they are created.
enum class TypeId : std::uint8_t { Workspace, SnapshotWorkspace, Batch, Watch, SourceEvent, Mount, Count };

struct ModuleState {
  PyTypeObject* types[static_cast<std::size_t>(TypeId::Count)];
  PyObject* internal_error;      // BrindlexInternalError
  PyObject* event_kind_text[5];  // "created", "modified", "removed", "moved", "rescan", interned
  // How long the workspaces made from now on wait for the workspace lock (the command line's --wait).
  std::uint64_t lock_wait_ns;
  // The one sink of the core's diagnostic events (events_bridge.hpp).
  events_bridge::Bridge* bridge;

  PyTypeObject* type(TypeId id) const { return types[static_cast<std::size_t>(id)]; }
};

// The state of the module that made `type`, or nullptr (no exception set) when `type` is not one of
// this module's types.
ModuleState* state_of_type(PyTypeObject* type);

// The state of the module as imported by the running interpreter (for a static method, which is
// handed no receiver), or nullptr (no exception set) before the import has finished.
ModuleState* current_state();

}  // namespace brindlex::py
