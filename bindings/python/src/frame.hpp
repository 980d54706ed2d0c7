// The call frame: the one path every Python method of the module takes into the core.
//
// A method is declared as data (a Method: its class, name, parameters with optional defaults and
// converters, how it borrows its receiver, and a handler). Methods are called the fast way
// (METH_FASTCALL | METH_KEYWORDS: no argument tuple or dict is built). For each call the frame
//   1. binds the positional arguments and keyword names to the parameters, raising TypeError with
//      the interpreter's own wording for arity and keyword mistakes;
//   2. checks the receiver's type and takes a shared or exclusive borrow of it;
//   3. converts the arguments in parameter order ("argument 'x': ..." TypeError on failure, the
//      converter's own error attached as the cause);
//   4. runs the handler, which calls the core and builds the result;
//   5. turns any C++ exception that escaped into MemoryError or BrindlexInternalError;
//   6. releases the borrow on every path;
//   7. tells, at info level on the logger "brindlex.call" when that is enabled, that the call ended:
//      its method, its duration, and what it returned in numbers (unless the method is quick).
// Handlers turn a core Error into a Python exception with raise_error (the error table).
//
// Everything here runs on a Python thread holding the interpreter lock; nothing releases it.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <initializer_list>
#include <string>
#include <vector>
#include <string_view>

#include "error.hpp"
#include "module_state.hpp"
#include "types.hpp"

namespace brindlex::py {

// A static method has no receiver; an instance method is called on an object of its class.
enum class MethodKind : std::uint8_t { Static, Instance };

// How a method borrows its receiver for the length of one call.
enum class Borrow : std::uint8_t { None, Shared, Exclusive };

// How an argument is converted before the handler runs.
enum class Conv : std::uint8_t {
  Str,          // str only (paths, mounts, names, patterns); UTF-8 text borrowed from the object
  Bool,         // bool, or numpy's scalar bool
  Bytes,        // bytes only
  OptionalStr,  // None or str
  Object,       // any object, converted by the handler itself (see argument_error)
  Path,         // str or os.PathLike whose path is a str (host and virtual paths); UTF-8 as Str
  OptionalPath, // None, or what Path takes
};

// A parameter's default: none (the parameter is required), a string, False, or None.
struct Default {
  enum class Kind : std::uint8_t { Required, Str, False, None };
  Kind kind = Kind::Required;
  const char* text = nullptr;  // for Kind::Str

  static constexpr Default required() { return {}; }
  static constexpr Default str(const char* text) { return {Kind::Str, text}; }
  static constexpr Default no() { return {Kind::False, nullptr}; }
  static constexpr Default none() { return {Kind::None, nullptr}; }
};

struct Param {
  const char* name = nullptr;
  Conv conv = Conv::Str;
  Default def = Default::required();
};

inline constexpr std::size_t kMaxParams = 4;

class Call;
using Handler = PyObject* (*)(Call& call);

// The native part of every instance: the object header and the borrow counter (0 free, n > 0 held
// by n shared borrows, -1 held exclusively). Each class's object struct derives from it.
struct NativeObject {
  PyObject_HEAD
  std::atomic<std::intptr_t> borrows;
};

// Holds a shared or exclusive borrow of one object for its lifetime; acquire() raises RuntimeError
// ("Already borrowed" / "Already mutably borrowed") and returns false when it cannot be had.
class BorrowGuard {
 public:
  BorrowGuard() = default;
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;
  ~BorrowGuard();

  bool acquire(NativeObject* object, Borrow kind);

 private:
  NativeObject* object_ = nullptr;
  Borrow kind_ = Borrow::None;
};

// A class of the module: its Python name and which of the module's types it is (the type object
// itself is in the module state).
struct Class {
  const char* name;
  TypeId id;
};

struct Method {
  const Class* cls;
  const char* name;
  MethodKind kind;
  Borrow borrow;  // None for a static method

  bool is_static() const { return kind == MethodKind::Static; }
  Handler handler;
  Param params[kMaxParams] = {};
  // A quick query answered from memory (stat, exists, ...): no record at the end of its call, which
  // would cost more than the call itself.
  bool quick = false;

  std::size_t param_count() const {
    std::size_t n = 0;
    while (n < kMaxParams && params[n].name != nullptr) ++n;
    return n;
  }
};

// The converted arguments of one call and its receiver, handed to the handler.
class Call {
 public:
  Call() = default;
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call();

  const Method& method() const { return *method_; }
  // The receiver of an instance method (nullptr for a static one).
  PyObject* self() const { return self_; }
  // The state of the module the method belongs to.
  ModuleState& state() const { return *state_; }
  template <class T>
  T& receiver() const { return *static_cast<T*>(reinterpret_cast<NativeObject*>(self_)); }

  // The argument at `index` as its converter left it. Calling the accessor that does not match the
  // parameter's converter is a programming error.
  std::string_view text(std::size_t index) const { return args_[index].text; }
  bool flag(std::size_t index) const { return args_[index].flag; }
  std::string_view bytes(std::size_t index) const { return args_[index].text; }
  std::optional<std::string_view> optional_text(std::size_t index) const {
    if (!args_[index].present) return std::nullopt;
    return args_[index].text;
  }
  // The object as given (borrowed; nullptr when an optional parameter was omitted).
  PyObject* object(std::size_t index) const { return args_[index].object; }

 private:
  friend PyObject* invoke(const Method&, PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
  struct Value {
    PyObject* object = nullptr;  // borrowed from the call's arguments
    PyObject* path = nullptr;    // owned: an os.PathLike's str, whose UTF-8 `text` points into
    std::string_view text;
    bool flag = false;
    bool present = false;
  };
  const Method* method_ = nullptr;
  ModuleState* state_ = nullptr;
  PyObject* self_ = nullptr;
  Value args_[kMaxParams];
};

// Runs one call of `method` through the frame. `self` is the receiver (for a static method, the
// type it is called on, as the interpreter passes it); `args` holds the positional arguments (`nargs` of them, as a vectorcall counts them)
// followed by the values of the keywords named in `kwnames` (a tuple of str, or nullptr).
PyObject* invoke(const Method& method, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// "name($self, a, b=\"x\")\n--\n\n"; the returned text lives for the rest of the process.
const char* docstring(const Method& method);

// The C entry point for one method: a distinct function per Method, all sharing the frame.
template <const Method& M>
PyObject* entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return invoke(M, self, args, nargs, kwnames);
}

// The PyMethodDef of a method. The docstring (its text signature, "--" and an empty line) is built
// once and kept for the life of the process.
template <const Method& M>
PyMethodDef method_def() {
  return PyMethodDef{M.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<M>)),
                     METH_FASTCALL | METH_KEYWORDS | (M.is_static() ? METH_STATIC : 0),
                     docstring(M)};
}

// Raises the Python exception for a core error (the error table) and returns nullptr.
PyObject* raise_error(const Error& error);

// Raises TypeError "argument '{name}': {explanation}" with a TypeError(explanation) as its cause,
// for handlers that convert an Object parameter themselves. Returns nullptr.
PyObject* argument_error(const char* name, std::string_view explanation);

// A host-path argument as the OS bytes. The OS cannot take a NUL byte, and passing one on would
// silently cut the path short, so a text holding one is refused as an IoError.
Result<std::string> host_path(std::string_view text);

// The argument `name` as host paths: an iterable of str, bytes or os.PathLike, not a single path (a
// str is encoded as the file system's names are; a NUL byte is refused as host_path does). Iterating
// may run Python code, whose error is passed on as it is. nullopt with an exception set on failure.
std::optional<std::vector<SourcePath>> host_paths_arg(PyObject* paths, const char* name);

// A new str from UTF-8 text (virtual paths, messages); nullptr with an exception set on failure.
PyObject* new_str(std::string_view utf8);
// A new str from host path bytes, invalid UTF-8 replaced by U+FFFD.
PyObject* new_lossy_str(std::string_view bytes);

// A new int from an unsigned 64-bit or 128-bit value.
PyObject* new_u64(std::uint64_t value);
PyObject* new_u128(unsigned __int128 value);

// A dict key: its str is made and interned on first use and kept, so building a result dict makes
// no key objects. Declare each as a static object.
class Key {
 public:
  constexpr explicit Key(const char* text) : text_(text) {}
  // The str (borrowed); nullptr with an exception set when it cannot be made.
  PyObject* object();

 private:
  const char* text_;
  PyObject* object_ = nullptr;
};

// A fixed set of keys in order, as a dict of None values made once: a result dict copied from it has
// its keys in place and a table sized for them, so filling it in replaces values and never grows.
class DictShape {
 public:
  DictShape(std::initializer_list<Key*> keys) : keys_(keys) {}
  // The dict (borrowed); nullptr with an exception set when it cannot be made.
  PyObject* object();

 private:
  std::vector<Key*> keys_;
  PyObject* object_ = nullptr;
};

// Builds a result dict in key order (Python keeps insertion order, so the order is observable).
// Each add takes over the reference to `value`; a null value (a failed conversion, its exception
// set) makes every later add a no-op and finish() return nullptr.
class DictBuilder {
 public:
  DictBuilder() : dict_(PyDict_New()) {}
  // Starts from a copy of `shape`; every key of the shape must then be added, in any order.
  explicit DictBuilder(DictShape& shape) : dict_(shape.object() != nullptr ? PyDict_Copy(shape.object()) : nullptr) {}
  ~DictBuilder() { Py_XDECREF(dict_); }
  DictBuilder(const DictBuilder&) = delete;
  DictBuilder& operator=(const DictBuilder&) = delete;

  DictBuilder& add(Key& key, PyObject* value);
  // The dict (a new reference), or nullptr with the exception set.
  PyObject* finish();

 private:
  PyObject* dict_;
};

// Creates the internal-failure exception class (a new reference), for the module state.
PyObject* new_internal_error_type();

// Raises the internal-failure exception of `state` for a C++ exception that reached the boundary
// (MemoryError for std::bad_alloc) and returns nullptr. Must be called from a catch block.
PyObject* raise_caught(ModuleState* state) noexcept;

// Runs `body` (a callable returning a new reference or nullptr with an exception set) with the
// frame's boundary: no C++ exception leaves it. For the entry points that do not bind arguments
// through a Method (the watch's).
template <class F>
PyObject* guarded(ModuleState* state, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return raise_caught(state);
  }
}

// The type's __name__ as UTF-8 ("?" when it cannot be had).
std::string type_name(PyObject* object);

}  // namespace brindlex::py
