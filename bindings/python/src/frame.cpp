#include "frame.hpp"

#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "events.hpp"
#include "events_bridge.hpp"
#include "types.hpp"

namespace brindlex::py {

BorrowGuard::~BorrowGuard() {
  if (object_ == nullptr) return;
  if (kind_ == Borrow::Exclusive) {
    object_->borrows.store(0, std::memory_order_release);
  } else {
    object_->borrows.fetch_sub(1, std::memory_order_release);
  }
}

bool BorrowGuard::acquire(NativeObject* object, Borrow kind) {
  if (kind == Borrow::None) return true;
  std::intptr_t current = object->borrows.load(std::memory_order_relaxed);
  if (kind == Borrow::Exclusive) {
    if (current != 0 || !object->borrows.compare_exchange_strong(current, -1, std::memory_order_acquire)) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      return false;
    }
  } else {
    do {
      if (current < 0) {
        PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
        return false;
      }
    } while (!object->borrows.compare_exchange_weak(current, current + 1, std::memory_order_acquire));
  }
  object_ = object;
  kind_ = kind;
  return true;
}

namespace {

constexpr const char kGenericInternalFailure[] = "internal failure in brindlex";
constexpr const char kUncaughtInternalFailure[] =
    "brindlex: an internal failure escaped the module boundary uncaught";

std::string function_name(const Method& m) { return std::string(m.cls->name) + "." + m.name + "()"; }

// 'a' / 'a' and 'b' / 'a', 'b', and 'c', as the interpreter joins parameter names.
std::string join_names(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        out += " and ";
      } else {
        out += i + 1 == names.size() ? ", and " : ", ";
      }
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

PyObject* raise_type_error(const std::string& text) {
  PyErr_SetString(PyExc_TypeError, text.c_str());
  return nullptr;
}

// Raises the internal-failure exception; a failure to do even that cannot be reported to the caller.
void raise_internal(ModuleState* state, const char* what) noexcept {
  try {
    std::string_view text = (what == nullptr || *what == '\0') ? kGenericInternalFailure : what;
    PyObject* message = new_lossy_str(text);
    if (state == nullptr || state->internal_error == nullptr || message == nullptr) {
      Py_FatalError(kUncaughtInternalFailure);
    }
    PyErr_SetObject(state->internal_error, message);
    Py_DECREF(message);
  } catch (...) {
    Py_FatalError(kUncaughtInternalFailure);
  }
}

// Binds the positional arguments and the keyword names (a vectorcall: the keyword values follow
// the positional ones in `args`) to the parameters. Errors are reported in the order the
// interpreter reports them for its own functions: keyword mistakes, then surplus positional
// arguments, then missing ones.
bool bind_arguments(const Method& m, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject* (&bound)[kMaxParams]) {
  const std::size_t count = m.param_count();
  const std::size_t given = static_cast<std::size_t>(nargs);
  for (std::size_t i = 0; i < given && i < count; ++i) bound[i] = args[i];

  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GetItem(kwnames, k);  // always a str in a vectorcall
      std::size_t index = count;
      for (std::size_t i = 0; i < count; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, m.params[i].name) == 0) {
          index = i;
          break;
        }
      }
      if (index == count) {
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'",
                     function_name(m).c_str(), key);
        return false;
      }
      if (bound[index] != nullptr) {
        return raise_type_error(function_name(m) + " got multiple values for argument '" +
                                m.params[index].name + "'");
      }
      bound[index] = args[nargs + k];
    }
  }

  if (given > count) {
    std::size_t required = 0;
    while (required < count && m.params[required].def.kind == Default::Kind::Required) ++required;
    std::string text = function_name(m) + " takes ";
    if (required == count) {
      text += std::to_string(count);
    } else {
      text += "from " + std::to_string(required) + " to " + std::to_string(count);
    }
    text += " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
    return raise_type_error(text);
  }

  std::vector<const char*> missing;
  for (std::size_t i = 0; i < count; ++i) {
    if (bound[i] == nullptr && m.params[i].def.kind == Default::Kind::Required) missing.push_back(m.params[i].name);
  }
  if (!missing.empty()) {
    return raise_type_error(function_name(m) + " missing " + std::to_string(missing.size()) + " required positional " +
                            (missing.size() == 1 ? "argument" : "arguments") + ": " + join_names(missing));
  }
  return true;
}


// The converter's explanation for a rejected object, e.g. "expected str, got bytes".
bool conversion_failed(const Param& p, PyObject* object, const char* expected) {
  argument_error(p.name, std::string("expected ") + expected + ", got " + type_name(object));
  return false;
}

bool is_numpy_bool(PyObject* object) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  PyObject* module = PyObject_GetAttrString(type, "__module__");
  if (module == nullptr) {
    PyErr_Clear();
    return false;
  }
  const bool from_numpy = PyUnicode_Check(module) && PyUnicode_CompareWithASCIIString(module, "numpy") == 0;
  Py_DECREF(module);
  if (!from_numpy) return false;
  const std::string name = type_name(object);
  // numpy 2 names its scalar bool type "bool", numpy 1 "bool_".
  return name == "bool" || name == "bool_";
}

// Borrowed UTF-8 of a str. A str that cannot be encoded (a lone surrogate) fails with the
// encoder's own UnicodeEncodeError, which is left as it is.
bool utf8_of(PyObject* object, std::string_view& out) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) return false;
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

// The str of an os.PathLike (kept in `out.path`, owned) as borrowed UTF-8. A path given as bytes is
// refused as a bare bytes argument is: paths are text here.
template <class Value>
bool convert_path_like(const Param& p, PyObject* object, Value& out) {
  PyObject* path = PyOS_FSPath(object);
  if (path == nullptr || !PyUnicode_Check(path)) {
    Py_XDECREF(path);
    PyErr_Clear();
    return conversion_failed(p, object, p.conv == Conv::OptionalPath ? "str, os.PathLike or None" : "str or os.PathLike");
  }
  out.path = path;
  return utf8_of(path, out.text);
}

template <class Value>
bool convert(const Param& p, PyObject* object, Value& out) {
  out.object = object;
  if (object == nullptr) {  // omitted: take the default
    out.present = false;
    if (p.def.kind == Default::Kind::Str) {
      out.text = p.def.text;
      out.present = true;
    }
    out.flag = false;
    return true;
  }
  out.present = true;
  switch (p.conv) {
    case Conv::Str:
      if (!PyUnicode_Check(object)) return conversion_failed(p, object, "str");
      return utf8_of(object, out.text);
    case Conv::OptionalStr:
      if (object == Py_None) {
        out.present = false;
        return true;
      }
      if (!PyUnicode_Check(object)) return conversion_failed(p, object, "str or None");
      return utf8_of(object, out.text);
    case Conv::Bool:
      if (PyBool_Check(object)) {
        out.flag = object == Py_True;
        return true;
      }
      if (is_numpy_bool(object)) {
        const int truth = PyObject_IsTrue(object);
        if (truth < 0) return false;
        out.flag = truth == 1;
        return true;
      }
      return conversion_failed(p, object, "bool");
    case Conv::Bytes: {
      if (!PyBytes_Check(object)) return conversion_failed(p, object, "bytes");
      char* data = nullptr;
      Py_ssize_t size = 0;
      if (PyBytes_AsStringAndSize(object, &data, &size) != 0) return false;
      out.text = std::string_view(data, static_cast<std::size_t>(size));
      return true;
    }
    case Conv::Object:
      return true;
    case Conv::OptionalPath:
      if (object == Py_None) {
        out.present = false;
        return true;
      }
      [[fallthrough]];
    case Conv::Path:
      if (PyUnicode_Check(object)) return utf8_of(object, out.text);
      return convert_path_like(p, object, out);
  }
  return false;
}

PyObject* receiver_error(const Method& m, PyObject* self) {
  const std::string got = self == nullptr ? "NoneType" : type_name(self);
  return raise_type_error(std::string("descriptor '") + m.name + "' requires a '" + m.cls->name +
                          "' object but received a '" + got + "'");
}

// The facts of a call's result, as record fields: each number (and true/false) of a result dict, the
// length of each list in it; the length of a result list.
void result_facts(PyObject* result, std::vector<std::pair<std::string, std::string>>& facts) {
  if (PyList_Check(result)) {
    facts.emplace_back("items", std::to_string(PyList_Size(result)));
    return;
  }
  if (!PyDict_Check(result)) return;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t at = 0;
  while (PyDict_Next(result, &at, &key, &value)) {
    std::string_view name;
    if (!PyUnicode_Check(key) || !utf8_of(key, name)) {
      PyErr_Clear();
      continue;
    }
    if (PyBool_Check(value)) {
      facts.emplace_back(name, value == Py_True ? "true" : "false");
    } else if (PyLong_Check(value)) {
      const unsigned long long n = PyLong_AsUnsignedLongLong(value);
      if (PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        continue;
      }
      facts.emplace_back(name, std::to_string(n));
    } else if (PyList_Check(value)) {
      facts.emplace_back(name, std::to_string(PyList_Size(value)));
    }
  }
}

// The record at the end of a call: "call ended" with its method, seconds, what it raised, and its
// result's numbers. Only when somebody listens.
void tell_call_ended(const Method& m, PyObject* result, std::chrono::steady_clock::time_point started) {
  constexpr std::string_view kTarget = "brindlex::call";
  events::Sink& sink = events::installed();
  if (m.quick || !sink.enabled(kTarget, events::Level::Info)) return;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char shown[32];
  std::snprintf(shown, sizeof shown, "%.3f", seconds);
  std::vector<std::pair<std::string, std::string>> facts{{"method", std::string(m.cls->name) + "." + m.name},
                                                         {"seconds", shown}};
  // Logging must not lose the call's own exception.
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (result == nullptr) {
    PyErr_NormalizeException(&type, &value, &traceback);
    facts.emplace_back("raised", value == nullptr ? "?" : type_name(value));
  } else {
    result_facts(result, facts);
  }
  std::vector<events::Field> fields;
  fields.reserve(facts.size());
  for (const auto& [name, fact] : facts) fields.push_back(events::Field{name, fact});
  sink.emit(kTarget, events::Level::Info, "call ended", fields);
  PyErr_Restore(type, value, traceback);
}

}  // namespace

Call::~Call() {
  for (Value& value : args_) Py_XDECREF(value.path);
}

PyObject* invoke(const Method& m, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ModuleState* state = nullptr;
  try {
    // An instance method finds the module through its receiver's type; a static method, handed no
    // receiver, through the interpreter.
    state = m.is_static() ? current_state() : self == nullptr ? nullptr : state_of_type(Py_TYPE(self));
    PyObject* bound[kMaxParams] = {};
    if (!bind_arguments(m, args, nargs, kwnames, bound)) return nullptr;
    if (state == nullptr || (!m.is_static() && !PyObject_TypeCheck(self, state->type(m.cls->id)))) {
      return receiver_error(m, self);
    }
    events_bridge::CallScope scope(*state);

    Call call;
    call.method_ = &m;
    call.state_ = state;
    BorrowGuard borrow;
    if (!m.is_static()) {
      if (!borrow.acquire(reinterpret_cast<NativeObject*>(self), m.borrow)) return nullptr;
      call.self_ = self;
    }
    for (std::size_t i = 0; i < m.param_count(); ++i) {
      if (!convert(m.params[i], bound[i], call.args_[i])) return nullptr;
    }
    const auto started = std::chrono::steady_clock::now();
    PyObject* result = m.handler(call);
    scope.finish();
    tell_call_ended(m, result, started);
    // An interrupt that arrived during the call is raised now, in place of whatever the call gave.
    if (events_bridge::raise_pending()) {
      Py_XDECREF(result);
      return nullptr;
    }
    return result;
  } catch (...) {
    return raise_caught(state);
  }
}

PyObject* raise_caught(ModuleState* state) noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal(state, e.what());
  } catch (...) {
    raise_internal(state, nullptr);
  }
  return nullptr;
}

const char* docstring(const Method& m) {
  static std::deque<std::string> texts;  // stable addresses for the life of the process
  std::string text = std::string(m.name) + "(";
  bool first = true;
  if (!m.is_static()) {
    text += "$self";
    first = false;
  }
  for (std::size_t i = 0; i < m.param_count(); ++i) {
    const Param& p = m.params[i];
    if (!first) text += ", ";
    first = false;
    text += p.name;
    switch (p.def.kind) {
      case Default::Kind::Required: break;
      case Default::Kind::Str: text += std::string("=\"") + p.def.text + "\""; break;
      case Default::Kind::False: text += "=False"; break;
      case Default::Kind::None: text += "=None"; break;
    }
  }
  text += ")\n--\n\n";
  return texts.emplace_back(std::move(text)).c_str();
}

PyObject* raise_error(const Error& error) {
  PyObject* type = PyExc_RuntimeError;
  std::string text;
  switch (error.kind()) {
    case ErrorKind::IoError:
      type = PyExc_OSError;
      text = error.payload();
      break;
    case ErrorKind::EntryNotFound:
      type = PyExc_FileNotFoundError;
      text = error.payload();
      break;
    case ErrorKind::EntryAlreadyExists:
    case ErrorKind::InvalidPath:
      type = PyExc_ValueError;
      text = error.payload();
      break;
    case ErrorKind::Interrupted:
      // The operation stopped for the caller's own exception; it is raised by the frame. Without
      // one (an interrupt check that is not Python's), it is a KeyboardInterrupt.
      if (PyErr_Occurred() == nullptr) PyErr_SetNone(PyExc_KeyboardInterrupt);
      return nullptr;
    default:
      text = error.display();
      break;
  }
  // One plain str argument: OSError built this way has no errno and no filename.
  PyObject* argument = new_lossy_str(text);
  if (argument == nullptr) return nullptr;
  PyErr_SetObject(type, argument);
  Py_DECREF(argument);
  return nullptr;
}

PyObject* argument_error(const char* name, std::string_view explanation) {
  PyObject* cause_text = new_str(explanation);
  PyObject* cause = cause_text == nullptr ? nullptr : PyObject_CallFunctionObjArgs(PyExc_TypeError, cause_text, nullptr);
  Py_XDECREF(cause_text);
  if (cause == nullptr) return nullptr;
  PyObject* text = new_str(std::string("argument '") + name + "': " + std::string(explanation));
  PyObject* error = text == nullptr ? nullptr : PyObject_CallFunctionObjArgs(PyExc_TypeError, text, nullptr);
  Py_XDECREF(text);
  if (error == nullptr) {
    Py_DECREF(cause);
    return nullptr;
  }
  PyException_SetCause(error, cause);  // steals `cause`
  PyErr_SetObject(PyExc_TypeError, error);
  Py_DECREF(error);
  return nullptr;
}

Result<std::string> host_path(std::string_view text) {
  if (holds_nul(text)) return fail(Error::io_message("path contains a NUL byte"));
  return std::string(text);
}

std::optional<std::vector<SourcePath>> host_paths_arg(PyObject* paths, const char* name) {
  // A str is iterable too (by character), and would refresh nothing without complaint.
  if (PyUnicode_Check(paths) || PyBytes_Check(paths)) {
    argument_error(name, "expected an iterable of paths, got " + type_name(paths));
    return std::nullopt;
  }
  PyObject* iterator = PyObject_GetIter(paths);
  if (iterator == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      argument_error(name, "expected an iterable of paths, got " + type_name(paths));
    }
    return std::nullopt;
  }
  std::vector<SourcePath> out;
  bool ok = true;
  while (PyObject* item = PyIter_Next(iterator)) {
    PyObject* path = PyOS_FSPath(item);
    PyObject* encoded = nullptr;
    if (path == nullptr) {
      PyErr_Clear();
      argument_error(name, "item " + std::to_string(out.size()) + ": expected str, bytes or os.PathLike, got " +
                                  type_name(item));
    } else if (PyUnicode_Check(path)) {
      encoded = PyUnicode_EncodeFSDefault(path);
    } else {
      encoded = Py_NewRef(path);
    }
    Py_XDECREF(path);
    Py_DECREF(item);
    if (encoded == nullptr) {
      ok = false;
      break;
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    ok = PyBytes_AsStringAndSize(encoded, &data, &size) == 0;
    if (ok) {
      auto host = host_path(std::string_view(data, static_cast<std::size_t>(size)));
      if (host) {
        out.push_back(SourcePath{std::move(*host)});
      } else {
        raise_error(host.error());
        ok = false;
      }
    }
    Py_DECREF(encoded);
    if (!ok) break;
  }
  Py_DECREF(iterator);
  if (!ok || PyErr_Occurred() != nullptr) return std::nullopt;
  return out;
}

PyObject* new_str(std::string_view utf8) {
  return PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "strict");
}

PyObject* new_lossy_str(std::string_view bytes) {
  // Host paths are UTF-8 nearly always: decode at once, and replace bytes only when that fails.
  if (PyObject* text = new_str(bytes)) return text;
  if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return nullptr;
  PyErr_Clear();
  const std::string text = lossy_utf8(bytes);
  return new_str(text);
}

PyObject* new_u64(std::uint64_t value) { return PyLong_FromUnsignedLongLong(value); }

PyObject* new_u128(unsigned __int128 value) {
  if (value <= UINT64_MAX) return new_u64(static_cast<std::uint64_t>(value));
  const std::string digits = u128_to_string(value);
  return PyLong_FromString(digits.c_str(), nullptr, 10);
}

PyObject* Key::object() {
  // Made and interned once, kept for the life of the process: the dicts of every call share it.
  if (object_ == nullptr) object_ = PyUnicode_InternFromString(text_);
  return object_;
}

PyObject* DictShape::object() {
  if (object_ != nullptr) return object_;
  PyObject* dict = PyDict_New();
  for (Key* key : keys_) {
    PyObject* name = dict == nullptr ? nullptr : key->object();
    if (name == nullptr || PyDict_SetItem(dict, name, Py_None) != 0) {
      Py_XDECREF(dict);
      return nullptr;
    }
  }
  object_ = dict;  // kept for the life of the process
  return object_;
}

DictBuilder& DictBuilder::add(Key& key, PyObject* value) {
  PyObject* name = value == nullptr ? nullptr : key.object();
  if (dict_ == nullptr || name == nullptr) {
    Py_XDECREF(value);
    Py_CLEAR(dict_);
    return *this;
  }
  const int rc = PyDict_SetItem(dict_, name, value);
  Py_DECREF(value);
  if (rc != 0) Py_CLEAR(dict_);
  return *this;
}

PyObject* DictBuilder::finish() {
  PyObject* dict = dict_;
  dict_ = nullptr;
  return dict;
}

PyObject* new_internal_error_type() {
  return PyErr_NewExceptionWithDoc(
      "brindlex._brindlex.BrindlexInternalError",
      "A violated invariant inside brindlex. Derived from BaseException so that ordinary\n"
      "`except Exception` handlers do not swallow it.",
      PyExc_BaseException, nullptr);
}

std::string type_name(PyObject* object) {
  PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__");
  std::string out = "?";
  std::string_view text;
  if (name != nullptr && PyUnicode_Check(name) && utf8_of(name, text)) out = std::string(text);
  Py_XDECREF(name);
  if (PyErr_Occurred() != nullptr) PyErr_Clear();
  return out;
}

}  // namespace brindlex::py
