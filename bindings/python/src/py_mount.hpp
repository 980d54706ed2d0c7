// Mounts of a workspace's virtual tree (Mount, mount.hpp in the core), part of the native module:
// see mount.cpp.
#pragma once

#include <Python.h>

#include <optional>
#include <string>

#include "module_state.hpp"

namespace brindlex::py {

// Creates the mount type into `state` and adds it to `module` as `_Mount`, with the module
// functions `_mount`, `_unmount` and `_mount_state`. False with an exception set on failure.
// Called once, at module initialisation.
bool add_mount_types(PyObject* module, ModuleState& state);

// Mounts the workspace at `root` (its snapshot `snapshot`) at `mountpoint` and returns the new
// `_Mount` object, or nullptr with the exception set. For Workspace.mount and
// SnapshotWorkspace.mount.
PyObject* new_mount(ModuleState& state, std::string root, std::optional<std::string> snapshot,
                    std::string mountpoint, bool allow_other);

}  // namespace brindlex::py
