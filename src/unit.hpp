// One changing operation of a workspace, carried out as a unit.
//
// begin() opens the root and the metadata directory (neither through a link), takes the workspace
// lock, deals with a journal a crashed operation left, reloads the catalog when another process
// saved since this workspace object last loaded or saved it (one status read decides), clears a
// trash left by a commit that could not empty it, and starts a catalog checkpoint. The operation
// then plans against the current catalog, records its intent (record), changes the disk through
// site() (every change logged in the undo log) and the catalog, and ends with commit(), which saves
// the manifest, empties the trash, removes the journal and releases the lock.
//
// A Unit that is destroyed without a successful commit (an error, an interrupt) rolls back: the
// undo log runs backwards and the catalog returns to its checkpoint, so memory, the manifest and
// the files under the root are as before. A failed save rolls back the same way. When the undo
// itself cannot finish, the journal stays, for the next unit or open to finish the job.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <string_view>

#include "catalog.hpp"
#include "error.hpp"
#include "fs.hpp"
#include "journal.hpp"
#include "lock.hpp"
#include "manifest.hpp"
#include "materializer.hpp"
#include "undo.hpp"

namespace brindlex {

struct Workspace;

class Unit {
 public:
  static Result<Unit> begin(Workspace& workspace);

  Unit(Unit&& other) noexcept;
  Unit& operator=(Unit&&) = delete;
  ~Unit();

  const fs::RootDir& root() const { return *root_; }
  Site site() {
    return Site{*root_, *undo_, [this](const journal::Intent& more) { return record(more); }};
  }

  // A journal record for this operation, to be filled and passed to record(): the whole journal the
  // first time, further records (appended) after that.
  journal::Intent intent(std::string_view op) const {
    return journaled_ ? journal::Intent::more() : journal::Intent(op, before_);
  }
  // Writes (or extends) the journal before the changes it announces; an empty intent writes nothing.
  Result<void> record(const journal::Intent& intent);
  // Records the intent to place `entries` (nothing when the strategy writes nothing): the paths
  // among them that are free now, so that recovery after a crash removes only what this operation
  // made, never a file that was there before it.
  Result<void> record_placements(std::string_view op, std::span<const CatalogEntry> entries);

  // Saves the catalog and keeps every change. On a failed save everything is rolled back and the
  // save's error returned.
  Result<void> commit();

  // What an intent has learned about paths under the root, so that each missing directory is
  // recorded once, before what goes in it.
  struct NewPaths {
    using Set = std::unordered_set<std::string, TextHash, std::equal_to<>>;
    Set present, absent, recorded;
    // Records in `intent` the ancestors of `rel` that do not exist (outermost first); true when
    // `rel`'s own parent is among the missing.
    bool add_missing_parents(const fs::RootDir& root, std::string_view rel, journal::Intent& intent);
  };

 private:
  Unit() = default;
  void roll_back();
  void finish();

  Workspace* workspace_ = nullptr;
  std::unique_ptr<fs::RootDir> root_;  // on the heap: the undo log keeps a reference to it
  fs::FdGuard metadata_;
  std::optional<WorkspaceLock> lock_;
  std::unique_ptr<UndoLog> undo_;
  std::optional<manifest::Stamp> before_;
  bool journaled_ = false;
  bool active_ = false;
};

// The manifest file of an open metadata directory, shown as `manifest_path`.
manifest::ManifestFile manifest_file(int metadata_dir, const std::string& manifest_path);

}  // namespace brindlex
