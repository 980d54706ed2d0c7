// The live watches of host paths (Watch, SourceEvent), part of the native module: see watch.cpp.
#pragma once

#include <Python.h>

#include "module_state.hpp"

namespace brindlex::py {

// Creates the Watch and SourceEvent types into `state` and adds them to `module` as `_Watch` and
// `_SourceEvent` (brindlex._watch gives them their public names). False with an exception set on
// failure. Called once, at module initialisation.
bool add_watch_types(PyObject* module, ModuleState& state);

}  // namespace brindlex::py
