// The native module `brindlex._brindlex`: its entry point, the classes Workspace and
// SnapshotWorkspace, and their method tables.
//
// Each method is one Method record (its parameters, how it borrows the receiver, its handler) and
// one line in its class's table; the tables list the methods in their registration order. The call
// frame (frame.hpp) does everything a method has in common, so a handler only calls the core and
// builds the result.
//
// The module also carries the live watches of host paths (watch.cpp), re-exported to Python as
// brindlex._watch; one copy of the core, one event sink and one error table serve both.
//
// Its state (the types, the internal-failure exception, the event bridge, the lock wait) lives in
// the module object (module_state.hpp). The core's event sink is one per process, so the module
// supports one interpreter per process: it is created once and handed out again on a later import;
// an import from another interpreter fails with ImportError.
#include <Python.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "events_bridge.hpp"
#include "frame.hpp"
#include "module_state.hpp"
#include "py_mount.hpp"
#include "watch.hpp"
#include "types.hpp"
#include "workspace.hpp"

namespace brindlex::py {
namespace {

// ---- Native objects -------------------------------------------------------------------------

struct PyWorkspace : NativeObject {
  Workspace core;
  // The whole outcome of the last refresh (or plan) of this object, for last_outcome().
  std::optional<ReconcileSummary> last_outcome;
};

struct PySnapshotWorkspace : NativeObject {
  SnapshotWorkspace core;
};

// What `ws.batch()` returns: a context manager over one batch of its workspace. Entering opens the
// batch (taking the workspace lock) and gives the workspace; leaving saves once, or, when the block
// raised, undoes every change made in it and lets the exception go on.
struct PyBatch : NativeObject {
  PyObject* workspace;  // strong reference
  std::size_t depth;    // the workspace's batch depth once this one is open
  enum class State : std::uint8_t { Made, Open, Ended } state;
};

const Class g_workspace{"Workspace", TypeId::Workspace};
const Class g_snapshot_workspace{"SnapshotWorkspace", TypeId::SnapshotWorkspace};
const Class g_batch{"Batch", TypeId::Batch};

// A fresh instance of `cls` with a free borrow counter; the caller constructs the core member.
template <class T>
T* allocate(const ModuleState& state, const Class& cls) {
  PyTypeObject* type = state.type(cls.id);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* object = alloc(type, 0);
  if (object == nullptr) return nullptr;
  T* native = static_cast<T*>(reinterpret_cast<NativeObject*>(object));
  new (&native->borrows) std::atomic<std::intptr_t>(0);
  return native;
}

PyObject* wrap(const ModuleState& state, Workspace&& core) {
  PyWorkspace* object = allocate<PyWorkspace>(state, g_workspace);
  if (object == nullptr) return nullptr;
  new (&object->core) Workspace(std::move(core));
  new (&object->last_outcome) std::optional<ReconcileSummary>();
  return reinterpret_cast<PyObject*>(object);
}

PyObject* wrap(const ModuleState& state, SnapshotWorkspace&& core) {
  PySnapshotWorkspace* object = allocate<PySnapshotWorkspace>(state, g_snapshot_workspace);
  if (object == nullptr) return nullptr;
  new (&object->core) SnapshotWorkspace(std::move(core));
  return reinterpret_cast<PyObject*>(object);
}

void destroy_members(PyWorkspace* object) {
  object->last_outcome.~optional();
  object->core.~Workspace();
}
void destroy_members(PySnapshotWorkspace* object) { object->core.~SnapshotWorkspace(); }
// A batch dropped while open (never left) is undone, when it is still the innermost one.
void destroy_members(PyBatch* object) {
  if (object->state == PyBatch::State::Open) {
    Workspace& core = static_cast<PyWorkspace*>(reinterpret_cast<NativeObject*>(object->workspace))->core;
    if (core.batch_depth() == object->depth) (void)core.end_batch(false);
  }
  Py_XDECREF(object->workspace);
}

// Destroys the core object and nothing else: no save, no file-system effect.
template <class T>
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  T* native = static_cast<T*>(reinterpret_cast<NativeObject*>(self));
  destroy_members(native);
  native->borrows.~atomic();
  auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_object(self);
  Py_DECREF(type);  // instances of heap types hold a reference to their type
}

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__");
  if (name != nullptr) PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name);
  Py_XDECREF(name);
  return nullptr;
}

// The keys of the result dicts, made once.
Key kActionKey{"action"};
Key kAddedKey{"added"};
Key kProblemKey{"problem"};
Key kProblemsKey{"problems"};
Key kKindKey{"kind"};
Key kRolledBackKey{"rolled_back"};
Key kInterruptedChangeKey{"interrupted_change"};
// Not keys, but the two texts of "entry_type", made once too.
Key kFileKey{"File"};
Key kDirectoryKey{"Directory"};
Key kCopiedKey{"copied"};
Key kDirsCreatedKey{"dirs_created"};
Key kEntriesAddedKey{"entries_added"};
Key kEntriesRemovedKey{"entries_removed"};
Key kEntryTypeKey{"entry_type"};
Key kErrorsKey{"errors"};
Key kLastUpdatedEpochSecsKey{"last_updated_epoch_secs"};
Key kMaterializedKey{"materialized"};
Key kMaterializedRootKey{"materialized_root"};
Key kMtimeNsKey{"mtime_ns"};
Key kPathKey{"path"};
Key kReflinkedKey{"reflinked"};
Key kRefreshedKey{"refreshed"};
Key kRemovedKey{"removed"};
Key kSizeBytesKey{"size_bytes"};
Key kSourceKey{"source"};
Key kSourcePathKey{"source_path"};
Key kSourceRootsKey{"source_roots"};
Key kSymlinkedKey{"symlinked"};
Key kStrategyKey{"strategy"};
Key kSkippedLinksKey{"skipped_links"};
Key kKeptKey{"kept"};
Key kKeptAsKey{"kept_as"};
Key kTotalEntriesKey{"total_entries"};
Key kVirtualPathKey{"virtual_path"};

// ---- Workspace methods -------------------------------------------------------------------------

// The Env of every workspace the module makes: the real file system and clock, and Python's
// interrupt check (Ctrl-C stops a long call, which undoes its work and raises KeyboardInterrupt).
// The lock wait is the module's: only the command line changes it (its --wait, through
// _set_lock_wait); Python callers keep the default.
Env python_env(const ModuleState& state) {
  Env env;
  env.interrupt = events_bridge::interrupt_requested;
  env.lock_wait_ns = state.lock_wait_ns;
  return env;
}

PyObject* set_lock_wait(PyObject* module, PyObject* seconds_object) {
  const double seconds = PyFloat_AsDouble(seconds_object);
  if (seconds == -1.0 && PyErr_Occurred() != nullptr) return nullptr;
  constexpr double kLongest = 1e9;  // some thirty years: no overflow in nanoseconds
  if (!(seconds >= 0.0 && seconds <= kLongest)) {
    PyObject* shown = PyObject_Repr(seconds_object);
    if (shown != nullptr) PyErr_Format(PyExc_ValueError, "lock wait must be 0 to 1e9 seconds, not %U", shown);
    Py_XDECREF(shown);
    return nullptr;
  }
  static_cast<ModuleState*>(PyModule_GetState(module))->lock_wait_ns = static_cast<std::uint64_t>(seconds * 1e9);
  Py_RETURN_NONE;
}

PyMethodDef g_module_functions[] = {
    {"_set_lock_wait", &set_lock_wait, METH_O,
     "_set_lock_wait(seconds)\n--\n\nHow long workspaces opened from now on wait for the workspace lock "
     "(for the command line's --wait; 0 fails at once)."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- Paths the caller names (Python conventions) -------------------------------------------------

// Raises the error of a call about the host path the caller gave (`given`, the argument as passed):
// an OS error carries its number and the path, so that it is the OSError subclass Python code
// expects (FileNotFoundError for a missing workspace) and says which path it is about. Any other
// error goes through the error table.
PyObject* raise_about(const Error& error, PyObject* given) {
  // Only a bare OS error: a text of the system's own (why a workspace is refused, naming what and the
  // fix) is raised whole, as the error table has it.
  if (error.kind() != ErrorKind::IoError || error.os_errno() == 0 ||
      error.payload() != Error::io(error.os_errno()).payload()) {
    return raise_error(error);
  }
  PyObject* filename = given == nullptr ? nullptr : PyOS_FSPath(given);
  PyObject* text = filename == nullptr ? nullptr : new_lossy_str(os_error_description(error.os_errno()));
  PyObject* exception = text == nullptr ? nullptr
                                        : PyObject_CallFunction(PyExc_OSError, "iOO", error.os_errno(), text, filename);
  Py_XDECREF(filename);
  Py_XDECREF(text);
  if (exception == nullptr) return nullptr;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
  Py_DECREF(exception);
  return nullptr;
}

// A source as the catalog records it: a relative one is taken against the working directory now,
// once, so that a later call from another directory follows the same files.
Result<std::string> absolute_source(std::string_view text) {
  auto source = host_path(text);
  if (!source || source->empty() || source->front() == '/') return source;
  std::string_view rest = *source;
  while (rest.starts_with("./")) rest.remove_prefix(2);
  if (rest == ".") rest = {};
  std::string cwd(256, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return fail(Error::io_message("cannot make the relative source " + *source +
                                                       " absolute: " + os_error_description(errno), errno));
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  if (rest.empty()) return cwd;
  return cwd + (cwd.back() == '/' ? "" : "/") + std::string(rest);
}

// ---- Workspace methods, continued ------------------------------------------------------------

PyObject* workspace_init(Call& call) {
  // The strategy is checked before anything touches the disk.
  auto strategy = parse_strategy(call.text(1));
  if (!strategy) {
    PyObject* message = new_str(strategy.error());  // the rejected text may hold a NUL
    if (message != nullptr) PyErr_SetObject(PyExc_ValueError, message);
    Py_XDECREF(message);
    return nullptr;
  }
  auto root = host_path(call.text(0));
  if (!root) return raise_error(root.error());
  auto workspace = Workspace::init_with_strategy(std::move(*root), *strategy, python_env(call.state()));
  if (!workspace) return raise_about(workspace.error(), call.object(0));
  return wrap(call.state(), std::move(*workspace));
}

PyObject* workspace_open(Call& call) {
  auto root = host_path(call.text(0));
  if (!root) return raise_error(root.error());
  // as_saved: the catalog as saved, a crashed operation left for the next change (a dry run).
  auto workspace = call.flag(1) ? Workspace::open_as_saved(std::move(*root), python_env(call.state()))
                                : Workspace::open(std::move(*root), python_env(call.state()));
  if (!workspace) return raise_about(workspace.error(), call.object(0));
  return wrap(call.state(), std::move(*workspace));
}

PyObject* status_dict(const WorkspaceStatus& status) {
  return DictBuilder()
      .add(kTotalEntriesKey, new_u64(status.total_entries))
      .add(kSourceRootsKey, new_u64(status.source_roots))
      .add(kMaterializedRootKey, new_lossy_str(status.materialized_root))
      .add(kLastUpdatedEpochSecsKey, new_u64(status.last_updated_epoch_secs))
      .finish();
}

PyObject* workspace_status(Call& call) { return status_dict(call.receiver<PyWorkspace>().core.status()); }

// ---- Batches ----------------------------------------------------------------------------------

PyObject* workspace_batch(Call& call) {
  PyBatch* batch = allocate<PyBatch>(call.state(), g_batch);
  if (batch == nullptr) return nullptr;
  batch->workspace = Py_NewRef(call.self());
  batch->depth = 0;
  batch->state = PyBatch::State::Made;
  return reinterpret_cast<PyObject*>(batch);
}

Workspace& batch_workspace(PyBatch& batch) {
  return static_cast<PyWorkspace*>(reinterpret_cast<NativeObject*>(batch.workspace))->core;
}

PyObject* batch_enter(Call& call) {
  PyBatch& batch = call.receiver<PyBatch>();
  if (batch.state != PyBatch::State::Made) {
    PyErr_SetString(PyExc_RuntimeError, "this batch was already used; call batch() again for another");
    return nullptr;
  }
  BorrowGuard borrow;
  if (!borrow.acquire(reinterpret_cast<NativeObject*>(batch.workspace), Borrow::Exclusive)) return nullptr;
  Workspace& core = batch_workspace(batch);
  if (auto begun = core.begin_batch(); !begun) return raise_error(begun.error());
  batch.depth = core.batch_depth();
  batch.state = PyBatch::State::Open;
  return Py_NewRef(batch.workspace);
}

PyObject* batch_exit(Call& call) {
  PyBatch& batch = call.receiver<PyBatch>();
  if (batch.state != PyBatch::State::Open) {
    PyErr_SetString(PyExc_RuntimeError, "this batch is not open");
    return nullptr;
  }
  BorrowGuard borrow;
  if (!borrow.acquire(reinterpret_cast<NativeObject*>(batch.workspace), Borrow::Exclusive)) return nullptr;
  Workspace& core = batch_workspace(batch);
  if (core.batch_depth() != batch.depth) {
    PyErr_SetString(PyExc_RuntimeError, "batches of a workspace must end in the reverse order they began");
    return nullptr;
  }
  batch.state = PyBatch::State::Ended;
  const bool keep = call.object(0) == Py_None;
  if (auto ended = core.end_batch(keep); !ended) return raise_error(ended.error());
  Py_RETURN_FALSE;  // an exception from the block goes on
}

// open(path).status(), counting the manifest's entries instead of building the catalog.
PyObject* workspace_status_of(Call& call) {
  auto root = host_path(call.text(0));
  if (!root) return raise_error(root.error());
  auto status = Workspace::status_of(std::move(*root), python_env(call.state()));
  if (!status) return raise_about(status.error(), call.object(0));
  // Beyond status()'s keys, the strategy, so that no caller reads the manifest for it.
  PyObject* dict = status_dict(*status);
  PyObject* strategy = dict == nullptr ? nullptr : new_str(to_text(status->strategy));
  const int rc = strategy == nullptr ? -1 : PyDict_SetItem(dict, kStrategyKey.object(), strategy);
  Py_XDECREF(strategy);
  if (rc != 0) Py_CLEAR(dict);
  return dict;
}

// A virtual path argument, normalised before any core work; ValueError with the payload on failure.
std::optional<VirtualPath> virtual_path_arg(std::string_view text) {
  auto path = VirtualPath::make(text);
  if (!path) {
    raise_error(path.error());
    return std::nullopt;
  }
  return std::move(*path);
}

// The counts shared by map and map_batch, in their key order.
template <class Summary>
DictBuilder& add_counts(DictBuilder& dict, const Summary& s) {
  return dict.add(kEntriesAddedKey, new_u64(s.entries_added))
      .add(kReflinkedKey, new_u64(s.reflinked))
      .add(kCopiedKey, new_u64(s.copied))
      .add(kSymlinkedKey, new_u64(s.symlinked))
      .add(kDirsCreatedKey, new_u64(s.dirs_created));
}

PyObject* workspace_map(Call& call) {
  auto source = absolute_source(call.text(0));
  if (!source) return raise_error(source.error());
  auto mount = virtual_path_arg(call.text(1));
  if (!mount) return nullptr;
  auto summary = call.receiver<PyWorkspace>().core.map(SourcePath{std::move(*source)}, std::move(*mount));
  if (!summary) return raise_error(summary.error());
  // For last_outcome: what the map added and the links it met (its failures are in its own result).
  ReconcileSummary outcome;
  outcome.added = summary->entries_added;
  outcome.skipped_links = summary->skipped_links;
  call.receiver<PyWorkspace>().last_outcome = std::move(outcome);
  DictBuilder dict;
  return add_counts(dict, *summary).add(kErrorsKey, new_u64(summary->errors)).finish();
}

// The text of one member of a mapping pair, copied out of the str (the pair is released soon after).
// A member may be a str or an os.PathLike whose path is a str.
bool pair_member(PyObject* pair, Py_ssize_t index, std::size_t item, std::string& out) {
  PyObject* given = PyTuple_GetItem(pair, index);  // borrowed
  if (given == nullptr) return false;
  PyObject* member = PyUnicode_Check(given) ? Py_NewRef(given) : PyOS_FSPath(given);
  if (member == nullptr || !PyUnicode_Check(member)) {
    Py_XDECREF(member);
    PyErr_Clear();
    argument_error("mappings", "item " + std::to_string(item) + ": expected a tuple of two str or os.PathLike, got (" +
                                   type_name(PyTuple_GetItem(pair, 0)) + ", " +
                                   type_name(PyTuple_GetItem(pair, 1)) + ")");
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(member, &size);  // a lone surrogate fails here
  if (data != nullptr) out.assign(data, static_cast<std::size_t>(size));
  Py_DECREF(member);
  return data != nullptr;
}

// `mappings` as (source text, virtual path text) pairs. Iterating a user-defined sequence runs
// Python code, which may fail or call back into the workspace (a borrow conflict); such an error is
// passed on as it is.
std::optional<std::vector<std::pair<std::string, std::string>>> mapping_texts(PyObject* mappings) {
  // A str is a sequence too (of one-character str), and "" would map nothing without complaint.
  if (PyUnicode_Check(mappings) || !PySequence_Check(mappings)) {
    argument_error("mappings", "expected a sequence of (source, virtual path) tuples, got " + type_name(mappings));
    return std::nullopt;
  }
  std::vector<std::pair<std::string, std::string>> texts;
  if (PyList_Check(mappings) || PyTuple_Check(mappings)) {
    const Py_ssize_t size = PySequence_Size(mappings);
    if (size > 0) texts.reserve(static_cast<std::size_t>(size));
  }
  PyObject* iterator = PyObject_GetIter(mappings);
  if (iterator == nullptr) return std::nullopt;
  bool ok = true;
  while (PyObject* item = PyIter_Next(iterator)) {
    const std::size_t index = texts.size();
    if (!PyTuple_CheckExact(item) || PyTuple_Size(item) != 2) {
      const std::string got = PyTuple_CheckExact(item) ? "tuple of length " + std::to_string(PyTuple_Size(item))
                                                      : type_name(item);
      argument_error("mappings", "item " + std::to_string(index) + ": expected a tuple of two str, got " + got);
      ok = false;
    } else {
      auto& pair = texts.emplace_back();
      ok = pair_member(item, 0, index, pair.first) && pair_member(item, 1, index, pair.second);
    }
    Py_DECREF(item);
    if (!ok) break;
  }
  Py_DECREF(iterator);
  if (!ok || PyErr_Occurred() != nullptr) return std::nullopt;
  return texts;
}

PyObject* workspace_map_batch(Call& call) {
  auto texts = mapping_texts(call.object(0));
  if (!texts) return nullptr;
  // Every path is checked, in order, before the core sees any of them.
  std::vector<std::pair<SourcePath, VirtualPath>> mappings;
  mappings.reserve(texts->size());
  for (auto& [source_text, path_text] : *texts) {
    auto source = absolute_source(source_text);
    if (!source) return raise_error(source.error());
    auto path = virtual_path_arg(path_text);
    if (!path) return nullptr;
    mappings.emplace_back(SourcePath{std::move(*source)}, std::move(*path));
  }
  texts.reset();
  auto summary = call.receiver<PyWorkspace>().core.map_batch(std::move(mappings));
  if (!summary) return raise_error(summary.error());
  DictBuilder dict;
  return add_counts(dict, *summary).finish();
}

// The stat dict of an entry, in its key order. `path_object`, when given, is a str already equal
// to the entry's virtual path (the caller's own argument), used as it is. On a large catalog the
// entry and its source path's bytes are each a likely cache miss: both are asked for ahead, and the
// dict is copied and the numbers made while they arrive.
DictShape g_stat_shape{&kVirtualPathKey, &kSourcePathKey, &kSizeBytesKey, &kMtimeNsKey, &kEntryTypeKey, &kMaterializedKey};

PyObject* stat_dict(const CatalogEntry& entry, PyObject* path_object) {
  const auto* lines = reinterpret_cast<const char*>(&entry);
  for (std::size_t at = 0; at < sizeof(CatalogEntry); at += 64) __builtin_prefetch(lines + at);
  DictBuilder dict(g_stat_shape);
  const std::string& source = entry.source_path.bytes;
  __builtin_prefetch(source.data());
  const SourceMetadata& metadata = entry.metadata;
  dict.add(kSizeBytesKey, new_u64(metadata.size_bytes))
      .add(kMtimeNsKey, new_u64(static_cast<std::uint64_t>(metadata.mtime_ns)))  // low 64 bits
      .add(kEntryTypeKey, Py_XNewRef(metadata.entry_type == EntryType::File ? kFileKey.object() : kDirectoryKey.object()))
      .add(kMaterializedKey, PyBool_FromLong(entry.materialized ? 1 : 0))
      .add(kVirtualPathKey, path_object != nullptr ? Py_NewRef(path_object) : new_str(entry.virtual_path.text()))
      .add(kSourcePathKey, new_lossy_str(source));
  return dict.finish();
}

// The text a path argument is looked up by: the argument's own when already in normal form (queries
// are answered from memory, and this keeps them from allocating), else its normal form, kept in
// `normalised`. Nullopt with ValueError set when the text is not a path.
std::optional<std::string_view> lookup_text(std::string_view text, std::optional<VirtualPath>& normalised) {
  if (VirtualPath::is_normal(text) && !holds_nul(text)) return text;
  normalised = virtual_path_arg(text);
  if (!normalised) return std::nullopt;
  return normalised->text();
}

// The stat dict of the entry the call's path names (the error table's FileNotFoundError when there
// is none). A plain str argument equal to the entry's path is handed back as the dict's path; a str
// subclass is not.
PyObject* stat_in(const Catalog& catalog, Call& call) {
  const std::string_view text = call.text(0);
  std::optional<VirtualPath> normalised;
  const auto key = lookup_text(text, normalised);
  if (!key) return nullptr;
  const CatalogEntry* entry = catalog.find(*key);
  if (entry == nullptr) return raise_error(Error::not_found(std::string(*key)));
  PyObject* same = !normalised && PyUnicode_CheckExact(call.object(0)) ? call.object(0) : nullptr;
  return stat_dict(*entry, same);
}

// Only whether the path is held: its entry is not read.
PyObject* exists_in(const Catalog& catalog, Call& call) {
  std::optional<VirtualPath> normalised;
  const auto key = lookup_text(call.text(0), normalised);
  if (!key) return nullptr;
  return PyBool_FromLong(catalog.position(*key) ? 1 : 0);
}

PyObject* workspace_stat(Call& call) { return stat_in(call.receiver<PyWorkspace>().core.catalog, call); }

PyObject* workspace_exists(Call& call) { return exists_in(call.receiver<PyWorkspace>().core.catalog, call); }

PyObject* workspace_read_bytes(Call& call) {
  auto path = virtual_path_arg(call.text(0));
  if (!path) return nullptr;
  auto content = call.receiver<PyWorkspace>().core.read_bytes(*path);
  if (!content) return raise_error(content.error());
  return PyBytes_FromStringAndSize(content->data(), static_cast<Py_ssize_t>(content->size()));
}

// A list of `make(item)` for each of `items`, in order; nullptr with the exception set when one fails.
template <class Items, class Make>
PyObject* new_list(const Items& items, Make make) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (list == nullptr) return nullptr;
  Py_ssize_t i = 0;
  for (const auto& item : items) {
    PyObject* value = make(item);
    if (value == nullptr || PyList_SetItem(list, i++, value) != 0) {
      Py_DECREF(list);
      return nullptr;
    }
  }
  return list;
}

PyObject* workspace_rglob(Call& call) {
  auto matched = call.receiver<PyWorkspace>().core.rglob(call.text(0));
  if (!matched) return raise_error(matched.error());
  return new_list(*matched, [](const CatalogEntry* e) { return new_str(e->virtual_path.text()); });
}

PyObject* workspace_mkdir(Call& call) {
  auto path = virtual_path_arg(call.text(0));
  if (!path) return nullptr;
  if (auto made = call.receiver<PyWorkspace>().core.mkdir(*path); !made) return raise_error(made.error());
  Py_RETURN_NONE;
}

PyObject* workspace_rmdir(Call& call) {
  auto path = virtual_path_arg(call.text(0));
  if (!path) return nullptr;
  auto removed = call.receiver<PyWorkspace>().core.rmdir(*path, call.flag(1));
  if (!removed) return raise_error(removed.error());
  Py_RETURN_NONE;
}

PyObject* workspace_unmap(Call& call) {
  auto mount = virtual_path_arg(call.text(0));
  if (!mount) return nullptr;
  auto removed = call.receiver<PyWorkspace>().core.unmap(*mount);
  if (!removed) return raise_error(removed.error());
  return DictBuilder().add(kEntriesRemovedKey, new_u64(*removed)).finish();
}

// cp and mv: both paths normalised, `from` first, before the core runs.
template <Result<void> (Workspace::*Op)(const VirtualPath&, const VirtualPath&)>
PyObject* workspace_rebase(Call& call) {
  auto from = virtual_path_arg(call.text(0));
  if (!from) return nullptr;
  auto to = virtual_path_arg(call.text(1));
  if (!to) return nullptr;
  if (auto done = (call.receiver<PyWorkspace>().core.*Op)(*from, *to); !done) return raise_error(done.error());
  Py_RETURN_NONE;
}

PyObject* workspace_rename(Call& call) {
  auto path = virtual_path_arg(call.text(0));
  if (!path) return nullptr;
  // The new name goes to the core as given: it checks it as a single name, not as a path.
  auto renamed = call.receiver<PyWorkspace>().core.rename(*path, call.text(1));
  if (!renamed) return raise_error(renamed.error());
  Py_RETURN_NONE;
}

// verify: a list of {"path", "problem"} dicts, in the order found.
PyObject* workspace_verify(Call& call) {
  auto problems = call.receiver<PyWorkspace>().core.verify();
  if (!problems) return raise_error(problems.error());
  return new_list(*problems, [](const VerifyProblem& p) {
    return DictBuilder().add(kPathKey, new_str(p.path.text())).add(kProblemKey, new_lossy_str(p.problem)).finish();
  });
}

// repair: a list of {"path", "action"} dicts, one per problem verify would name, in its order.
PyObject* workspace_repair(Call& call) {
  auto done = call.receiver<PyWorkspace>().core.repair();
  if (!done) return raise_error(done.error());
  return new_list(*done, [](const VerifyProblem& p) {
    return DictBuilder().add(kPathKey, new_str(p.path.text())).add(kActionKey, new_lossy_str(p.problem)).finish();
  });
}

// The source paths of the catalog's roots, in its order, as recorded (a relative one is taken
// against the current directory, as a refresh takes it), in the file-system encoding.
PyObject* workspace_source_roots(Call& call) {
  return new_list(call.receiver<PyWorkspace>().core.catalog.source_roots(), [](const SourceRoot& root) {
    const std::string& bytes = root.source_path.bytes;
    return PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
  });
}

PyObject* refresh_result(Call& call, Result<ReconcileSummary> summary) {
  if (!summary) return raise_error(summary.error());
  call.receiver<PyWorkspace>().last_outcome = *summary;
  return DictBuilder()
      .add(kAddedKey, new_u64(summary->added))
      .add(kRefreshedKey, new_u64(summary->refreshed))
      .add(kRemovedKey, new_u64(summary->removed))
      .add(kErrorsKey, new_u64(summary->errors.size()))
      .finish();
}

// One planned action as {"action", "path", "source"}: a removal names the source its entry had, a
// recorded hash ("hash") the source of the entry.
PyObject* action_dict(const Catalog& catalog, const ChangeAction& a) {
  static constexpr const char* kNames[] = {"add", "remove", "refresh", "hash"};
  const SourcePath* source = &a.source_path;
  if (a.kind == ChangeAction::Kind::Remove || a.kind == ChangeAction::Kind::UpdateHash) {
    const CatalogEntry* entry = catalog.find(a.virtual_path.text());
    static const SourcePath none;
    source = entry != nullptr ? &entry->source_path : &none;
  }
  return DictBuilder()
      .add(kActionKey, new_str(kNames[static_cast<int>(a.kind)]))
      .add(kPathKey, new_str(a.virtual_path.text()))
      .add(kSourceKey, new_lossy_str(source->bytes))
      .finish();
}

PyObject* workspace_plan_refresh(Call& call) {
  Workspace& ws = call.receiver<PyWorkspace>().core;
  auto plan = ws.plan_refresh(call.flag(0));
  if (!plan) return raise_error(plan.error());
  ReconcileSummary outcome;  // what the plan leaves as it is, nothing applied
  outcome.errors = plan->problems;
  outcome.kinds = plan->problem_kinds;
  outcome.interrupted_change = plan->interrupted_change;
  outcome.skipped_links = plan->links.size();
  call.receiver<PyWorkspace>().last_outcome = std::move(outcome);
  return new_list(plan->actions, [&](const ChangeAction& a) { return action_dict(ws.catalog, a); });
}

PyObject* workspace_refresh(Call& call) { return refresh_result(call, call.receiver<PyWorkspace>().core.refresh()); }

PyObject* workspace_refresh_with_hash_verification(Call& call) {
  return refresh_result(call, call.receiver<PyWorkspace>().core.refresh_with_hash_verification(call.flag(0)));
}

PyObject* workspace_refresh_paths(Call& call) {
  auto paths = host_paths_arg(call.object(0), "paths");
  if (!paths) return nullptr;
  return refresh_result(call, call.receiver<PyWorkspace>().core.refresh_paths(*paths, call.flag(1)));
}

// The whole outcome of the last refresh, plan or map of this object: its counts, whether it was
// undone, each problem with its path, reason and kind, the links skipped, and what was found
// edited at a placed copy's place and kept aside; None before any.
PyObject* workspace_last_outcome(Call& call) {
  const auto& last = call.receiver<PyWorkspace>().last_outcome;
  if (!last) Py_RETURN_NONE;
  std::size_t i = 0;
  PyObject* problems = new_list(last->errors, [&](const std::pair<VirtualPath, Error>& p) {
    const ProblemKind kind = i < last->kinds.size() ? last->kinds[i] : ProblemKind::Other;
    ++i;
    return DictBuilder()
        .add(kPathKey, new_str(p.first.text()))
        .add(kProblemKey, new_lossy_str(Reconciler::reason_of(p.first, p.second)))
        .add(kKindKey, new_str(to_text(kind)))
        .finish();
  });
  PyObject* kept = new_list(last->kept, [](const std::pair<VirtualPath, std::string>& k) {
    return DictBuilder().add(kPathKey, new_str(k.first.text())).add(kKeptAsKey, new_lossy_str(k.second)).finish();
  });
  return DictBuilder()
      .add(kAddedKey, new_u64(last->added))
      .add(kRefreshedKey, new_u64(last->refreshed))
      .add(kRemovedKey, new_u64(last->removed))
      .add(kErrorsKey, new_u64(last->errors.size()))
      .add(kRolledBackKey, PyBool_FromLong(last->rolled_back ? 1 : 0))
      .add(kProblemsKey, problems)
      .add(kInterruptedChangeKey, PyBool_FromLong(last->interrupted_change ? 1 : 0))
      .add(kSkippedLinksKey, new_u64(last->skipped_links))
      .add(kKeptKey, kept)
      .finish();
}

// export_mapping of either class: the map as a dict in its byte-wise key order.
template <class T>
PyObject* export_mapping_of(Call& call) {
  std::optional<std::string> relative_to;
  if (auto base = call.optional_text(1)) relative_to.emplace(*base);
  auto mapping = call.receiver<T>().core.export_mapping(call.flag(0), relative_to);
  if (!mapping) return raise_error(mapping.error());
  PyObject* dict = PyDict_New();
  if (dict == nullptr) return nullptr;
  // The map is ordered byte-wise, and the dict keeps that insertion order.
  for (const auto& [key, value] : *mapping) {
    PyObject* k = new_str(key);
    PyObject* v = k == nullptr ? nullptr : new_str(value);
    const int rc = v == nullptr ? -1 : PyDict_SetItem(dict, k, v);
    Py_XDECREF(k);
    Py_XDECREF(v);
    if (rc != 0) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  return dict;
}

// ---- What is left out of the sources ------------------------------------------------------------

// `patterns` as a list of str: any iterable of str, not a str itself.
std::optional<std::vector<std::string>> pattern_texts(PyObject* patterns) {
  if (PyUnicode_Check(patterns) || PyBytes_Check(patterns)) {
    argument_error("patterns", "expected an iterable of str, got " + type_name(patterns));
    return std::nullopt;
  }
  PyObject* iterator = PyObject_GetIter(patterns);
  if (iterator == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      argument_error("patterns", "expected an iterable of str, got " + type_name(patterns));
    }
    return std::nullopt;
  }
  std::vector<std::string> texts;
  bool ok = true;
  while (ok) {
    PyObject* item = PyIter_Next(iterator);
    if (item == nullptr) break;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_Check(item) ? PyUnicode_AsUTF8AndSize(item, &size) : nullptr;
    if (!PyUnicode_Check(item)) {
      argument_error("patterns", "item " + std::to_string(texts.size()) + ": expected str, got " + type_name(item));
    }
    ok = data != nullptr;
    if (ok) texts.emplace_back(data, static_cast<std::size_t>(size));
    Py_DECREF(item);
  }
  Py_DECREF(iterator);
  if (!ok || PyErr_Occurred() != nullptr) return std::nullopt;
  return texts;
}

PyObject* workspace_set_exclude(Call& call) {
  auto patterns = pattern_texts(call.object(0));
  if (!patterns) return nullptr;
  if (auto set = call.receiver<PyWorkspace>().core.set_exclude(std::move(*patterns)); !set) {
    return raise_error(set.error());
  }
  Py_RETURN_NONE;
}

// ---- What is stale -------------------------------------------------------------------------------

Key kActionsKey{"actions"};
Key kVerifyKey{"verify"};

// The problems a plan leaves as they are, as last_outcome lists them.
PyObject* plan_problems(const Plan& plan) {
  std::size_t i = 0;
  return new_list(plan.problems, [&](const std::pair<VirtualPath, Error>& p) {
    const ProblemKind kind = i < plan.problem_kinds.size() ? plan.problem_kinds[i] : ProblemKind::Other;
    ++i;
    return DictBuilder()
        .add(kPathKey, new_str(p.first.text()))
        .add(kProblemKey, new_lossy_str(Reconciler::reason_of(p.first, p.second)))
        .add(kKindKey, new_str(to_text(kind)))
        .finish();
  });
}

// What a refresh would do now and leave as it is, what verify finds, and the links the sources
// hold that no refresh follows, changing nothing.
PyObject* workspace_stale(Call& call) {
  Workspace& ws = call.receiver<PyWorkspace>().core;
  auto plan = ws.plan_refresh(call.flag(0));
  if (!plan) return raise_error(plan.error());
  auto differences = ws.verify();
  if (!differences) return raise_error(differences.error());
  return DictBuilder()
      .add(kActionsKey, new_list(plan->actions, [&](const ChangeAction& a) { return action_dict(ws.catalog, a); }))
      .add(kProblemsKey, plan_problems(*plan))
      .add(kVerifyKey, new_list(*differences, [](const VerifyProblem& p) {
        return DictBuilder().add(kPathKey, new_str(p.path.text())).add(kProblemKey, new_lossy_str(p.problem)).finish();
      }))
      .add(kSkippedLinksKey, new_list(plan->links, [](const SourcePath& link) {
        return PyUnicode_DecodeFSDefaultAndSize(link.bytes.data(), static_cast<Py_ssize_t>(link.bytes.size()));
      }))
      .add(kInterruptedChangeKey, PyBool_FromLong(plan->interrupted_change ? 1 : 0))
      .finish();
}

constexpr Default kReflink = Default::str("reflink");

const Method kInit{&g_workspace, "init", MethodKind::Static, Borrow::None, workspace_init,
                   {{"path", Conv::Path}, {"strategy", Conv::Str, kReflink}}};
const Method kOpen{&g_workspace, "open", MethodKind::Static, Borrow::None, workspace_open,
                   {{"path", Conv::Path}, {"as_saved", Conv::Bool, Default::no()}}};
const Method kStatusOf{&g_workspace, "status_of", MethodKind::Static, Borrow::None, workspace_status_of,
                       {{"path", Conv::Path}}};
const Method kBatch{&g_workspace, "batch", MethodKind::Instance, Borrow::Shared, workspace_batch, {}, true};
const Method kVerify{&g_workspace, "verify", MethodKind::Instance, Borrow::Shared, workspace_verify, {}};
const Method kRepair{&g_workspace, "repair", MethodKind::Instance, Borrow::Exclusive, workspace_repair, {}};
const Method kSourceRoots{&g_workspace, "source_roots", MethodKind::Instance, Borrow::Shared, workspace_source_roots,
                          {}, true};
const Method kBatchEnter{&g_batch, "__enter__", MethodKind::Instance, Borrow::Exclusive, batch_enter, {}};
const Method kBatchExit{&g_batch, "__exit__", MethodKind::Instance, Borrow::Exclusive, batch_exit,
                        {{"exc_type", Conv::Object}, {"exc", Conv::Object}, {"traceback", Conv::Object}}};
const Method kStatus{&g_workspace, "status", MethodKind::Instance, Borrow::Shared, workspace_status, {}, true};
const Method kMap{&g_workspace, "map", MethodKind::Instance, Borrow::Exclusive, workspace_map,
                  {{"source", Conv::Path}, {"mount", Conv::Path}}};
const Method kMapBatch{&g_workspace, "map_batch", MethodKind::Instance, Borrow::Exclusive, workspace_map_batch,
                       {{"mappings", Conv::Object}}};
const Method kStat{&g_workspace, "stat", MethodKind::Instance, Borrow::Shared, workspace_stat, {{"path", Conv::Path}},
                   true};
const Method kExists{&g_workspace, "exists", MethodKind::Instance, Borrow::Shared, workspace_exists,
                     {{"path", Conv::Path}}, true};
const Method kReadBytes{&g_workspace, "read_bytes", MethodKind::Instance, Borrow::Shared, workspace_read_bytes,
                        {{"path", Conv::Path}}, true};
const Method kRglob{&g_workspace, "rglob", MethodKind::Instance, Borrow::Shared, workspace_rglob,
                    {{"pattern", Conv::Str}}, true};
const Method kMkdir{&g_workspace, "mkdir", MethodKind::Instance, Borrow::Exclusive, workspace_mkdir,
                    {{"path", Conv::Path}}};
const Method kRmdir{&g_workspace, "rmdir", MethodKind::Instance, Borrow::Exclusive, workspace_rmdir,
                    {{"path", Conv::Path}, {"recursive", Conv::Bool}}};
const Method kUnmap{&g_workspace, "unmap", MethodKind::Instance, Borrow::Exclusive, workspace_unmap,
                    {{"mount", Conv::Path}}};
const Method kCp{&g_workspace, "cp", MethodKind::Instance, Borrow::Exclusive, workspace_rebase<&Workspace::cp>,
                 {{"from", Conv::Path}, {"to", Conv::Path}}};
const Method kMv{&g_workspace, "mv", MethodKind::Instance, Borrow::Exclusive, workspace_rebase<&Workspace::mv>,
                 {{"from", Conv::Path}, {"to", Conv::Path}}};
const Method kRename{&g_workspace, "rename", MethodKind::Instance, Borrow::Exclusive, workspace_rename,
                     {{"path", Conv::Path}, {"new_name", Conv::Str}}};
// ---- Snapshots -----------------------------------------------------------------------------------

PyObject* snapshot_result(const Call& call, Result<SnapshotWorkspace> view) {
  if (!view) return raise_error(view.error());
  return wrap(call.state(), std::move(*view));
}

PyObject* workspace_snapshot(Call& call) {
  return snapshot_result(call, call.receiver<PyWorkspace>().core.snapshot(call.text(0)));
}

PyObject* workspace_open_snapshot(Call& call) {
  return snapshot_result(call, call.receiver<PyWorkspace>().core.open_snapshot(call.text(0)));
}

PyObject* workspace_list_snapshots(Call& call) {
  auto names = call.receiver<PyWorkspace>().core.list_snapshots();
  if (!names) return raise_error(names.error());
  return new_list(*names, [](const std::string& name) { return new_str(name); });
}

PyObject* workspace_destroy_snapshot(Call& call) {
  if (auto destroyed = call.receiver<PyWorkspace>().core.destroy_snapshot(call.text(0)); !destroyed) {
    return raise_error(destroyed.error());
  }
  Py_RETURN_NONE;
}

PyObject* view_exists(Call& call) { return exists_in(call.receiver<PySnapshotWorkspace>().core.catalog, call); }

PyObject* view_stat(Call& call) { return stat_in(call.receiver<PySnapshotWorkspace>().core.catalog, call); }

PyObject* view_read_bytes(Call& call) {
  auto path = virtual_path_arg(call.text(0));
  if (!path) return nullptr;
  auto content = call.receiver<PySnapshotWorkspace>().core.read_bytes(*path);
  if (!content) return raise_error(content.error());
  return PyBytes_FromStringAndSize(content->data(), static_cast<Py_ssize_t>(content->size()));
}

PyObject* view_write(Call& call) {
  auto path = virtual_path_arg(call.text(0));
  if (!path) return nullptr;
  if (auto written = call.receiver<PySnapshotWorkspace>().core.write(*path, call.bytes(1)); !written) {
    return raise_error(written.error());
  }
  Py_RETURN_NONE;
}

PyObject* view_destroy(Call& call) {
  if (auto destroyed = call.receiver<PySnapshotWorkspace>().core.destroy(); !destroyed) {
    // Its own text, not the error table's.
    PyObject* text = new_lossy_str("failed to destroy snapshot: " + destroyed.error().payload());
    if (text != nullptr) PyErr_SetObject(PyExc_OSError, text);
    Py_XDECREF(text);
    return nullptr;
  }
  Py_RETURN_NONE;
}

const Method kRefresh{&g_workspace, "refresh", MethodKind::Instance, Borrow::Exclusive, workspace_refresh};
const Method kRefreshWithHashVerification{&g_workspace, "refresh_with_hash_verification", MethodKind::Instance,
                                          Borrow::Exclusive, workspace_refresh_with_hash_verification,
                                          {{"verify_hashes", Conv::Bool, Default::no()}}};
const Method kPlanRefresh{&g_workspace, "plan_refresh", MethodKind::Instance, Borrow::Exclusive, workspace_plan_refresh,
                          {{"verify_hashes", Conv::Bool, Default::no()}}};
const Method kRefreshPaths{&g_workspace, "refresh_paths", MethodKind::Instance, Borrow::Exclusive, workspace_refresh_paths,
                           {{"paths", Conv::Object}, {"verify_hashes", Conv::Bool, Default::no()}}};
const Method kSetExclude{&g_workspace, "set_exclude", MethodKind::Instance, Borrow::Exclusive, workspace_set_exclude,
                          {{"patterns", Conv::Object}}};
const Method kStale{&g_workspace, "stale", MethodKind::Instance, Borrow::Exclusive, workspace_stale,
                    {{"verify_hashes", Conv::Bool, Default::no()}}};
const Method kLastOutcome{&g_workspace, "last_outcome", MethodKind::Instance, Borrow::Shared, workspace_last_outcome,
                          {}, true};
const Method kExportMapping{&g_workspace, "export_mapping", MethodKind::Instance, Borrow::Shared,
                            export_mapping_of<PyWorkspace>,
                            {{"reverse", Conv::Bool, Default::no()}, {"relative_to", Conv::OptionalPath, Default::none()}}};

const Method kSnapshot{&g_workspace, "snapshot", MethodKind::Instance, Borrow::Shared, workspace_snapshot,
                       {{"name", Conv::Str}}};
const Method kOpenSnapshot{&g_workspace, "open_snapshot", MethodKind::Instance, Borrow::Shared,
                           workspace_open_snapshot, {{"name", Conv::Str}}};
const Method kListSnapshots{&g_workspace, "list_snapshots", MethodKind::Instance, Borrow::Shared,
                            workspace_list_snapshots};
const Method kDestroySnapshot{&g_workspace, "destroy_snapshot", MethodKind::Instance, Borrow::Shared,
                              workspace_destroy_snapshot, {{"name", Conv::Str}}};

const Method kViewExists{&g_snapshot_workspace, "exists", MethodKind::Instance, Borrow::Shared, view_exists,
                         {{"path", Conv::Path}}, true};
const Method kViewStat{&g_snapshot_workspace, "stat", MethodKind::Instance, Borrow::Shared, view_stat,
                       {{"path", Conv::Path}}, true};
const Method kViewReadBytes{&g_snapshot_workspace, "read_bytes", MethodKind::Instance, Borrow::Shared,
                            view_read_bytes, {{"path", Conv::Path}}, true};
const Method kViewWrite{&g_snapshot_workspace, "write", MethodKind::Instance, Borrow::Exclusive, view_write,
                        {{"path", Conv::Path}, {"content", Conv::Bytes}}};
const Method kViewExportMapping{&g_snapshot_workspace, "export_mapping", MethodKind::Instance, Borrow::Shared,
                                export_mapping_of<PySnapshotWorkspace>,
                                {{"reverse", Conv::Bool, Default::no()},
                                 {"relative_to", Conv::OptionalPath, Default::none()}}};
const Method kViewDestroy{&g_snapshot_workspace, "destroy", MethodKind::Instance, Borrow::Shared, view_destroy};

// ---- Mounts (py_mount.cpp) -----------------------------------------------------------------------

PyObject* workspace_mount(Call& call) {
  auto mountpoint = host_path(call.text(0));
  if (!mountpoint) return raise_error(mountpoint.error());
  return new_mount(call.state(), call.receiver<PyWorkspace>().core.materializer.root, std::nullopt,
                   std::move(*mountpoint), call.flag(1));
}

PyObject* view_mount(Call& call) {
  auto mountpoint = host_path(call.text(0));
  if (!mountpoint) return raise_error(mountpoint.error());
  const SnapshotWorkspace& view = call.receiver<PySnapshotWorkspace>().core;
  return new_mount(call.state(), view.workspace_root, view.name, std::move(*mountpoint), call.flag(1));
}

const Method kMount{&g_workspace, "mount", MethodKind::Instance, Borrow::Shared, workspace_mount,
                    {{"mountpoint", Conv::Path}, {"allow_other", Conv::Bool, Default::no()}}};
const Method kViewMount{&g_snapshot_workspace, "mount", MethodKind::Instance, Borrow::Shared, view_mount,
                        {{"mountpoint", Conv::Path}, {"allow_other", Conv::Bool, Default::no()}}};

// Registration order: init, open, map, unmap, mv, cp, mkdir, rmdir, rename, exists, stat,
// read_bytes, refresh, status, export_mapping, map_batch, rglob, refresh_with_hash_verification,
// list_snapshots, destroy_snapshot, snapshot, open_snapshot; then what goes beyond that list:
// batch, status_of, plan_refresh, verify, refresh_paths, repair, source_roots, last_outcome,
// set_exclude, stale, mount.
PyMethodDef* workspace_methods() {
  static PyMethodDef table[] = {
      method_def<kInit>(),
      method_def<kOpen>(),
      method_def<kMap>(),
      method_def<kUnmap>(),
      method_def<kMv>(),
      method_def<kCp>(),
      method_def<kMkdir>(),
      method_def<kRmdir>(),
      method_def<kRename>(),
      method_def<kExists>(),
      method_def<kStat>(),
      method_def<kReadBytes>(),
      method_def<kRefresh>(),
      method_def<kStatus>(),
      method_def<kExportMapping>(),
      method_def<kMapBatch>(),
      method_def<kRglob>(),
      method_def<kRefreshWithHashVerification>(),
      method_def<kListSnapshots>(),
      method_def<kDestroySnapshot>(),
      method_def<kSnapshot>(),
      method_def<kOpenSnapshot>(),
      method_def<kBatch>(),
      method_def<kStatusOf>(),
      method_def<kPlanRefresh>(),
      method_def<kVerify>(),
      method_def<kRefreshPaths>(),
      method_def<kRepair>(),
      method_def<kSourceRoots>(),
      method_def<kLastOutcome>(),
      method_def<kSetExclude>(),
      method_def<kStale>(),
      method_def<kMount>(),
      {nullptr, nullptr, 0, nullptr},
  };
  return table;
}

// ---- SnapshotWorkspace methods -----------------------------------------------------------------

// Registration order: exists, stat, read_bytes, write, export_mapping, destroy; then mount.
PyMethodDef* snapshot_workspace_methods() {
  static PyMethodDef table[] = {
      method_def<kViewExists>(),
      method_def<kViewStat>(),
      method_def<kViewReadBytes>(),
      method_def<kViewWrite>(),
      method_def<kViewExportMapping>(),
      method_def<kViewDestroy>(),
      method_def<kViewMount>(),
      {nullptr, nullptr, 0, nullptr},
  };
  return table;
}

// ---- Batch methods ------------------------------------------------------------------------------

PyMethodDef* batch_methods() {
  static PyMethodDef table[] = {
      method_def<kBatchEnter>(),
      method_def<kBatchExit>(),
      {nullptr, nullptr, 0, nullptr},
  };
  return table;
}

// ---- Types and module --------------------------------------------------------------------------

// What a workspace shows at the prompt and in logs: its root and strategy (a view: its snapshot's
// name and the workspace it was taken from).
PyObject* workspace_repr(PyObject* self) {
  const Materializer& m = reinterpret_cast<PyWorkspace*>(self)->core.materializer;
  PyObject* root = new_lossy_str(m.root);
  if (root == nullptr) return nullptr;
  PyObject* text = PyUnicode_FromFormat("<Workspace root=%R strategy='%s'>", root, std::string(to_text(m.strategy)).c_str());
  Py_DECREF(root);
  return text;
}

PyObject* snapshot_workspace_repr(PyObject* self) {
  const SnapshotWorkspace& view = reinterpret_cast<PySnapshotWorkspace*>(self)->core;
  PyObject* name = new_lossy_str(view.name);
  PyObject* root = name == nullptr ? nullptr : new_lossy_str(view.workspace_root);
  PyObject* text = root == nullptr ? nullptr : PyUnicode_FromFormat("<SnapshotWorkspace name=%R workspace=%R>", name, root);
  Py_XDECREF(name);
  Py_XDECREF(root);
  return text;
}

// Workspace.strategy, read-only: how the workspace places its entries, as init names it.
PyObject* workspace_strategy(PyObject* self, void* /*closure*/) {
  const MaterializeStrategy strategy = reinterpret_cast<PyWorkspace*>(self)->core.materializer.strategy;
  const std::string_view name = strategy == MaterializeStrategy::Symlink   ? "symlink"
                                : strategy == MaterializeStrategy::Virtual ? "virtual"
                                                                           : "reflink";
  return new_str(name);
}

// Workspace.exclude, read-only: the patterns the workspace leaves out of its sources, as kept beside
// its manifest now (set by set_exclude, here or in another process).
PyObject* workspace_exclude(PyObject* self, void* /*closure*/) {
  return guarded(state_of_type(Py_TYPE(self)), [self]() -> PyObject* {
    BorrowGuard borrow;
    if (!borrow.acquire(reinterpret_cast<NativeObject*>(self), Borrow::Exclusive)) return nullptr;
    Workspace& core = reinterpret_cast<PyWorkspace*>(self)->core;
    if (auto loaded = core.load_exclude(); !loaded) return raise_error(loaded.error());
    return new_list(core.exclude.patterns(), [](const std::string& p) { return new_str(p); });
  });
}

// The attributes beyond the specified ones, after the methods.
PyGetSetDef* workspace_getset() {
  static PyGetSetDef table[] = {
      {"strategy", &workspace_strategy, nullptr,
       "How the workspace places its entries: \"reflink\", \"symlink\" or \"virtual\" (read-only).", nullptr},
      {"exclude", &workspace_exclude, nullptr,
       "The gitignore-style patterns the workspace leaves out of its sources, as a list (set_exclude "
       "changes it).", nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  return table;
}

constexpr const char kModuleName[] = "brindlex._brindlex";

// A native class: derived from object, not subclassable (no Py_TPFLAGS_BASETYPE), without instance
// __dict__ or weak references, and without a constructor callable from Python. Its type object is
// kept in the module state.
//
// Its type name is the bare class name. The type is created under its qualified name so that it
// gets a real __module__ (a type created without one draws a DeprecationWarning on every import,
// which fails the import outright where warnings are errors), then renamed.
template <class T>
bool create_type(PyObject* module, ModuleState& state, const Class& cls, PyMethodDef* methods,
                 reprfunc repr = nullptr, PyGetSetDef* getset = nullptr) {
  static PyGetSetDef kNone[] = {{nullptr, nullptr, nullptr, nullptr, nullptr}};
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(&no_constructor)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<T>)},
      {Py_tp_methods, methods},
      {Py_tp_getset, getset != nullptr ? getset : kNone},
      {repr != nullptr ? Py_tp_repr : 0, reinterpret_cast<void*>(repr)},
      {0, nullptr},
  };
  // The type keeps a pointer to its name, so the name must outlive it.
  static std::deque<std::string> qualified_names;
  const std::string& qualified = qualified_names.emplace_back(std::string(kModuleName) + "." + cls.name);
  PyType_Spec spec{qualified.c_str(), static_cast<int>(sizeof(T)), 0, Py_TPFLAGS_DEFAULT, slots};
  PyObject* type = PyType_FromModuleAndSpec(module, &spec, nullptr);
  if (type == nullptr) return false;
  state.types[static_cast<std::size_t>(cls.id)] = reinterpret_cast<PyTypeObject*>(type);
  PyObject* bare_name = PyUnicode_FromString(cls.name);
  const int renamed = bare_name == nullptr ? -1 : PyObject_SetAttrString(type, "__name__", bare_name);
  Py_XDECREF(bare_name);
  return renamed == 0;
}

// A class of the module: its type, an attribute of the module, named in __all__.
template <class T>
bool create_class(PyObject* module, ModuleState& state, PyObject* all, const Class& cls, PyMethodDef* methods,
                  reprfunc repr, PyGetSetDef* getset = nullptr) {
  if (!create_type<T>(module, state, cls, methods, repr, getset)) return false;
  if (PyModule_AddObjectRef(module, cls.name, reinterpret_cast<PyObject*>(state.type(cls.id))) != 0) return false;
  PyObject* name = PyUnicode_FromString(cls.name);
  if (name == nullptr) return false;
  const int rc = PyList_Append(all, name);
  Py_DECREF(name);
  return rc == 0;
}

int module_traverse(PyObject* module, visitproc visit, void* arg) {
  auto* state = static_cast<ModuleState*>(PyModule_GetState(module));
  if (state == nullptr) return 0;
  for (PyTypeObject* type : state->types) Py_VISIT(type);
  Py_VISIT(state->internal_error);
  return 0;
}

int module_clear(PyObject* module) {
  auto* state = static_cast<ModuleState*>(PyModule_GetState(module));
  if (state == nullptr) return 0;
  for (PyTypeObject*& type : state->types) Py_CLEAR(type);
  Py_CLEAR(state->internal_error);
  for (PyObject*& text : state->event_kind_text) Py_CLEAR(text);
  return 0;
}

void module_free(void* module) {
  auto* state = static_cast<ModuleState*>(PyModule_GetState(static_cast<PyObject*>(module)));
  if (state != nullptr) events_bridge::uninstall(*state);
  module_clear(static_cast<PyObject*>(module));
}

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "_brindlex", "", static_cast<Py_ssize_t>(sizeof(ModuleState)), g_module_functions,
    nullptr, &module_traverse, &module_clear, &module_free,
};

// Fills the state of a new module (zeroed by the interpreter) and its attributes.
bool fill_module(PyObject* module, ModuleState& state) {
  state.lock_wait_ns = kDefaultLockWaitNs;
  PyObject* all = PyList_New(0);
  bool ok = all != nullptr && PyModule_AddObjectRef(module, "__all__", all) == 0 &&
            create_class<PyWorkspace>(module, state, all, g_workspace, workspace_methods(), &workspace_repr,
                                      workspace_getset()) &&
            create_class<PySnapshotWorkspace>(module, state, all, g_snapshot_workspace,
                                              snapshot_workspace_methods(), &snapshot_workspace_repr) &&
            // The type of batch()'s objects is no attribute of the module: nothing else makes one.
            create_type<PyBatch>(module, state, g_batch, batch_methods());
  Py_XDECREF(all);
  return ok && (state.internal_error = new_internal_error_type()) != nullptr &&
         PyModule_AddObjectRef(module, "BrindlexInternalError", state.internal_error) == 0 &&
         add_watch_types(module, state) && add_mount_types(module, state) && events_bridge::install(state);
}

// The interpreter that imported the module first. The core's event sink is one per process, so
// it is the only one that may.
std::atomic<std::int64_t> g_interpreter_id{-1};

PyObject* init_module_unguarded() {
  const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter < 0) return nullptr;
  std::int64_t owner = -1;
  if (!g_interpreter_id.compare_exchange_strong(owner, interpreter) && owner != interpreter) {
    PyErr_Format(PyExc_ImportError,
                 "%s can be imported by only one interpreter per process; it is already loaded by another "
                 "interpreter",
                 kModuleName);
    return nullptr;
  }
  // A later import (sys.modules emptied) gets the module made first.
  if (PyObject* made = PyState_FindModule(&g_module_def)) return Py_NewRef(made);
  PyObject* module = PyModule_Create(&g_module_def);
  if (module == nullptr) return nullptr;
  if (!fill_module(module, *static_cast<ModuleState*>(PyModule_GetState(module)))) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}

// No C++ exception leaves it: running out of memory is MemoryError, anything else ImportError.
PyObject* init_module() {
  try {
    return init_module_unguarded();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (...) {
    PyErr_Format(PyExc_ImportError, "%s failed to initialise", kModuleName);
    return nullptr;
  }
}

}  // namespace

ModuleState* state_of_type(PyTypeObject* type) {
  if ((PyType_GetFlags(type) & Py_TPFLAGS_HEAPTYPE) == 0) return nullptr;
  PyObject* module = PyType_GetModule(type);
  if (module == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  if (PyModule_GetDef(module) != &g_module_def) return nullptr;
  return static_cast<ModuleState*>(PyModule_GetState(module));
}

ModuleState* current_state() {
  PyObject* module = PyState_FindModule(&g_module_def);
  return module == nullptr ? nullptr : static_cast<ModuleState*>(PyModule_GetState(module));
}

}  // namespace brindlex::py

PyMODINIT_FUNC PyInit__brindlex(void) { return brindlex::py::init_module(); }
