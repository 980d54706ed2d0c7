// Loads libfuse 3 at run time (see mount_fuse.hpp for why nothing links against it).
#include "mount_fuse.hpp"

#include <dlfcn.h>

#include <mutex>
#include <optional>

namespace brindlex::fuse3 {
namespace {

// A symbol of `handle` in the form `version` names, or its default form when `version` is null.
template <class F>
bool bind(void* handle, F& slot, const char* name, const char* version, std::string& missing) {
  // dlvsym binds the symbol of the named version node, so a function whose arguments changed in a
  // later 3.x still binds to the "FUSE_3.0" form that mount_fuse.hpp declares; dlsym takes the
  // library's default version.
  void* found = version != nullptr ? dlvsym(handle, name, version) : dlsym(handle, name);
  if (found == nullptr) {
    // Only the first name not found is kept, so the error names one symbol even when several are
    // absent.
    if (missing.empty()) missing = name;
    return false;
  }
  // Nothing checks the symbol's signature against F; the declarations in mount_fuse.hpp must match
  // the library's.
  slot = reinterpret_cast<F>(found);
  return true;
}

Result<FuseLibrary> load_once() {
  // RTLD_NOW resolves the library's own references at load, so a broken install fails here rather
  // than at a later call; RTLD_LOCAL keeps its symbols out of the global lookup scope.
  void* handle = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return fail(Error::io_message(std::string("cannot mount: ") + kLibraryName + " could not be loaded (" +
                                  (why != nullptr ? why : "not found") + "); install the Debian packages " +
                                  kDebianPackages));
  }
  // Value-initialized, so every slot starts null.
  FuseLibrary lib{};
  std::string missing;
  // The return values are ignored, so every lookup still runs after a failure; `missing` alone
  // decides the outcome.
  bind(handle, lib.session_new, "fuse_session_new", "FUSE_3.0", missing);
  bind(handle, lib.session_mount, "fuse_session_mount", nullptr, missing);
  bind(handle, lib.session_loop_mt, "fuse_session_loop_mt", "FUSE_3.0", missing);
  bind(handle, lib.session_exit, "fuse_session_exit", nullptr, missing);
  bind(handle, lib.session_unmount, "fuse_session_unmount", nullptr, missing);
  bind(handle, lib.session_destroy, "fuse_session_destroy", nullptr, missing);
  bind(handle, lib.req_userdata, "fuse_req_userdata", nullptr, missing);
  bind(handle, lib.req_ctx, "fuse_req_ctx", nullptr, missing);
  bind(handle, lib.reply_err, "fuse_reply_err", nullptr, missing);
  bind(handle, lib.reply_none, "fuse_reply_none", nullptr, missing);
  bind(handle, lib.reply_entry, "fuse_reply_entry", nullptr, missing);
  bind(handle, lib.reply_attr, "fuse_reply_attr", nullptr, missing);
  bind(handle, lib.reply_open, "fuse_reply_open", nullptr, missing);
  bind(handle, lib.reply_buf, "fuse_reply_buf", nullptr, missing);
  bind(handle, lib.reply_data, "fuse_reply_data", nullptr, missing);
  bind(handle, lib.reply_statfs, "fuse_reply_statfs", nullptr, missing);
  bind(handle, lib.add_direntry, "fuse_add_direntry", nullptr, missing);
  bind(handle, lib.add_direntry_plus, "fuse_add_direntry_plus", nullptr, missing);
  bind(handle, lib.notify_inval_inode, "fuse_lowlevel_notify_inval_inode", nullptr, missing);
  bind(handle, lib.notify_inval_entry, "fuse_lowlevel_notify_inval_entry", nullptr, missing);
  if (!missing.empty()) {
    // No pointer taken from this handle is returned, so it is closed.
    dlclose(handle);
    return fail(Error::io_message(std::string("cannot mount: ") + kLibraryName + " lacks " + missing +
                                  "; install the Debian packages " + kDebianPackages + " (libfuse 3.0 or newer)"));
  }
  return lib;  // the handle stays open for the life of the process
}

}  // namespace

Result<const FuseLibrary*> load_library() {
  static std::mutex guard;
  static std::optional<Result<FuseLibrary>> loaded;
  // The mutex serializes loading, so two mounts starting at once do not load twice.
  std::lock_guard lock(guard);
  // A failure is tried again next time: the packages may have been installed meanwhile.
  if (!loaded || !*loaded) loaded.emplace(load_once());
  // The failed result stays cached only until the next call replaces it.
  if (!*loaded) return fail(loaded->error());
  // The pointer targets the static optional; a successful result is never replaced, because the
  // emplace above runs only when it is empty or failed.
  return &**loaded;
}

}  // namespace brindlex::fuse3
