/*
 * Builds the OpenRoot fixture in the order its parts depend on each other. Any failure prints a
 * message and aborts the process rather than returning an error.
 */
#include "testing/open_root.hpp"

#include <cstdio>
#include <cstdlib>

namespace brindlex::test {
namespace {

template <class T>
T must(Result<T> r, const char* what, const std::string& root) {
  if (!r) {
    std::fprintf(stderr, "test fixture: %s %s: %s\n", what, root.c_str(), r.error().display().c_str());
    std::abort();
  }
  return std::move(*r);
}

}  // namespace

OpenRoot::OpenRoot(const std::string& root, Env env) : env_(std::move(env)) {
  // The directory is made through the local file system rather than env_'s, so faults set on env_
  // cannot stop it.
  must(manifest::ensure_workspace_dir(root, fs::local()), "cannot create", root);
  dir_ = std::make_unique<fs::RootDir>(must(fs::RootDir::open(env_.files(), root), "cannot open", root));
  metadata_ = must(manifest::open_metadata_dir(*dir_, false), "cannot open the metadata directory of", root);
  // The undo log and the door take the opened RootDir and metadata descriptor, so they are built
  // after them.
  undo_ = std::make_unique<UndoLog>(*dir_, metadata_.get(), env_);
  door_ = std::make_unique<UnitDoor>(nullptr, *dir_, metadata_.get(), *undo_, env_);
  sources_ = std::make_unique<LocalBackend>(env_);
}

}  // namespace brindlex::test
