// OpenRoot: a root directory opened as an operation opens it (with its metadata directory, an undo
// log and a local back-end over the same Env for the sources), for tests of code that works through
// a Site without a whole workspace.
#pragma once

#include <memory>
#include <string>

#include "backend/local.hpp"
#include "fs.hpp"
#include "manifest.hpp"
#include "materializer.hpp"
#include "undo.hpp"
#include "unit_door.hpp"

namespace brindlex::test {

class OpenRoot {
 public:
  // Creates `root` and its metadata directory when missing, then opens both through `env`'s file
  // system. Aborts the test process when that is impossible.
  explicit OpenRoot(const std::string& root, Env env = {});

  const fs::RootDir& dir() const { return *dir_; }
  int metadata_fd() const { return metadata_.get(); }
  UndoLog& undo() { return *undo_; }
  Site site() {
    Site site{*dir_, *sources_, *undo_};
    site.door = door_.get();
    return site;
  }
  Env& env() { return env_; }

 private:
  Env env_;
  std::unique_ptr<fs::RootDir> dir_;
  fs::FdGuard metadata_;
  std::unique_ptr<UndoLog> undo_;
  std::unique_ptr<UnitDoor> door_;  // journals nothing: there is no unit
  std::unique_ptr<LocalBackend> sources_;
};

}  // namespace brindlex::test
