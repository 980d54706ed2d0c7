// One changing operation of a workspace, carried out as a unit.
//
// begin() opens the root and the metadata directory (neither through a link), takes the workspace
// lock, deals with a journal a crashed operation left, reloads the catalog when another process
// saved since this workspace object last loaded or saved it (one status read decides), clears a
// trash left by a commit that could not empty it, and has the catalog record into the unit's undo
// log. The operation then plans against the current catalog, records its intent (record), changes
// the disk through site() and the catalog, and ends with commit(), which saves the manifest,
// empties the trash, removes the journal and releases the lock. An operation whose
// catalog is final before its disk changes are done starts the save early (start_save): the new
// manifest is written on another thread meanwhile, and commit() only renames it into place.
//
// Bytes before names: before the new manifest is renamed into place, everything the unit changed
// under the root (files placed, with their bytes, and the directories naming them; nodes moved to the
// trash) is flushed in one wait (syncfs), after the register of placed nodes (placed.hpp) has been
// written beside it; so a power cut never leaves a manifest naming files that are not there.
//
// One undo log (undo.hpp) holds every change the unit made, in the order made: each disk step and
// each change of the catalog, as its inverse. A Unit that is destroyed without a successful commit
// (an error, an interrupt) rolls back: the log runs backwards, disk and catalog steps interleaved as
// they came, so memory, the manifest and the files under the root are as before. A failed save
// rolls back the same way. When the undo itself cannot finish, the journal stays, for the next unit
// or open to finish the job. So that Ctrl-C comes promptly after a large map, a directory the unit
// made with many nodes in it is moved whole into the trash by one journaled rename; the journal
// stays, and the next unit or open removes the nodes, as it does for an operation that never
// committed.
//
// States. A unit is handed what it works on (Ground: the Env, the catalog, the materializer's root
// and strategy, the back-end of the sources, the stamp of the manifest last loaded or saved, the open
// batch's unit) and changes
// only those; it never reaches back into the workspace that owns them.
//
//     begin() ──► Open ──record()──► Journaled
//     Open, Journaled ──commit() saved, end_unchanged()──► Ended    (changes kept)
//     Open, Journaled ──failed save, destroyed unended──► Ended     (rolled back)
//     begin_reading() ──► Reading ──end_unchanged(), destroyed──► Ended
//     Open, Journaled ──a rollback that could not undo every change──► Stranded
//
//   Open       the lock is held (a savepoint: its batch's), stale work of a crash dealt with, the
//              catalog reloaded if need be and recording into the log; no journal yet. The
//              operation plans.
//   Journaled  an intent is on disk (the batch's journal, for a savepoint): changes under the root
//              may follow, each one in the undo log (the catalog's go there in any state).
//   Reading    the lock is held and the catalog reloaded if need be, for a caller that only reads
//              (a dry run): nothing of a crash was dealt with, nothing is recorded, and nothing may be
//              changed through the unit (no site, no record, no commit).
//   Ended      nothing held; final. A savepoint's commit keeps its changes in its batch's unit.
//   Stranded   nothing held; final: a rollback (of a failure, an interrupt, a failed save) could
//              not undo every change. The journal stays on disk (a savepoint's, in its batch's
//              log), and the next unit or open finishes the undoing before anything else.
// An early save (start_save) runs beside Open or Journaled; every way to Ended joins or stops it.
//
// Snapshots: a unit handed an Under changes a snapshot's directory and catalog (a view's write), or
// the snapshots directory (taking and destroying a snapshot), under the workspace's lock, journal
// and trash; see Under.
//
// Batches: while a workspace has a batch open (Workspace::begin_batch), the batch holds one unit
// (lock, journal, undo log) and every unit begun inside it is a savepoint of that one: it shares its
// root and log, its commit() keeps its changes for the batch's single save, and its rollback runs
// the log back to the one mark it took when it began, undoing its own disk and catalog changes
// only. The batch's unit saves once, when the batch ends.
//
// Threads: a unit, its log and its catalog are used on the thread that began it. The log takes disk
// steps from two threads only while files are placed on two (under the placing's lock), when the
// catalog does not change; an early save's writer only reads the catalog.
#pragma once

#include <atomic>
#include <functional>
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
#include "path_index.hpp"
#include "undo.hpp"
#include "unit_door.hpp"
#include "workers.hpp"

namespace brindlex {

class Unit {
 public:
  enum class State : std::uint8_t { Open, Journaled, Ended, Reading, Stranded };

  // A unit that changes a snapshot, or the snapshots directory, rather than the workspace itself. It
  // takes the workspace's lock, deals with its journal and trash as any unit does, then `open`
  // (handed the workspace root and its metadata directory) opens the directory it changes: every
  // path of its site, undo log and journal is relative to that.
  //   Snapshot   the directory of the snapshot `snapshot`, whose manifest (manifest.json in it) holds
  //              the unit's catalog: reloaded, journaled, saved and rolled back as the workspace's
  //              are. The materializer's root is that directory; no register of placed nodes.
  //   Snapshots  the snapshots directory. No catalog is read or saved: a snapshot is taken or
  //              destroyed whole by its last rename, and the catalog handed is only restored on a
  //              rollback. Nothing is journaled: what a crash leaves is under names reserved for
  //              it, which `open` clears.
  enum class Scope : std::uint8_t { Snapshot, Snapshots };
  struct Under {
    Scope scope;
    std::string_view workspace_root;
    std::string_view snapshot;  // Snapshot: its name, recorded in its journal
    std::function<Result<fs::RootDir>(const fs::RootDir& root, int metadata_dir)> open;
  };

  // What a unit works on, handed to it by its owner, which outlives the unit.
  struct Ground {
    const Env& env;
    Materializer& materializer;   // its root is the workspace root; its strategy follows a reload
    const Backend& sources;       // what the unit's sites open source files through
    const std::string& manifest_path;
    Catalog& catalog;             // reloaded, recorded in the undo log, saved, rolled back by the unit
    std::optional<manifest::Stamp>& stamp;  // the manifest as last loaded or saved
    Unit* batch = nullptr;        // the open batch's unit: this one is then its savepoint
    const Under* under = nullptr;  // what else than the workspace the unit changes (Under)
  };

  static Result<Unit> begin(const Ground& ground);
  // A unit in state Reading, for a caller that must change nothing on disk: the lock is taken and
  // the catalog reloaded when another process saved, as begin() does, but an interrupted operation
  // is left for the next unit to finish (its journal, its trash) and nothing is cleared, so the
  // catalog is the one saved. Inside a batch, a savepoint of the batch's unit (which dealt with
  // any crash when it began). Not for a unit under a snapshot. Errors as begin()'s.
  static Result<Unit> begin_reading(const Ground& ground);
  // For a unit begun reading: whether the journal of an interrupted operation waits for the next
  // change to finish it.
  bool interrupted_waiting() const { return interrupted_waiting_; }

  Unit(Unit&& other) noexcept;
  Unit& operator=(Unit&&) = delete;
  ~Unit();

  State state() const { return state_; }
  const Env& env() const { return ground_.env; }
  const Backend& sources() const { return ground_.sources; }
  // The workspace root and its metadata directory (for a unit under a snapshot, root() is not it).
  const fs::RootDir& workspace_root() const { return owner().workspace_ ? *owner().workspace_ : *owner().root_; }
  int metadata_dir() const { return owner().metadata_.get(); }
  const fs::RootDir& root() const { return *owner().root_; }
  Site site() {
    Unit& o = owner();
    Site site{*o.root_, sources(), *o.undo_, nullptr, o.journal_.get()};
    site.door = o.door_.get();
    return site;
  }
  // The door every step of this unit goes through (steps.hpp).
  Door& door() { return *owner().door_; }

  // A journal record for this operation, to be filled and passed to record(): the whole journal the
  // first time, further records (appended) after that.
  journal::Intent intent(std::string_view op) const {
    const Unit& o = owner();
    return o.journal_->intent(op, o.before_);
  }
  // Writes (or extends) the journal before the changes it announces; an empty intent writes nothing.
  Result<void> record(const journal::Intent& intent);
  // Writes out the identities of placed nodes noted so far, ahead of an intent that needs them.
  Result<void> flush_placed();
  // Records the intent to place `entries` (nothing when the strategy writes nothing): the paths
  // among them that are free now, so that recovery after a crash removes only what this operation
  // made, never a file that was there before it.
  Result<void> record_placements(std::string_view op, std::span<const CatalogEntry> entries);

  // Starts writing the manifest of the catalog as it stands now on another thread, so that it is
  // written while the operation changes the disk; commit() then only puts it in place. The catalog
  // must not change from here until commit() (the writer is reading it); commit() checks that it
  // did not, and writes again if it did. Does nothing in a batch's savepoint, for a strategy that
  // writes no files, or where no thread can be had: commit() saves as usual.
  void start_save();
  // Drops what start_save() began (its writer stopped, its temporary gone), for a catalog that has
  // to change after all; commit() then saves as usual.
  void cancel_save();

  // Saves the catalog and keeps every change. On a failed save everything is rolled back and the
  // save's error returned. A savepoint keeps its changes for its batch instead.
  Result<void> commit();
  // Ends the unit without a save, keeping what it changed in memory; for a batch in which nothing
  // was done. A savepoint rolls back instead, like a destroyed unit.
  void end_unchanged();
  // Whether anything was kept in this unit (by a savepoint's commit) since it began.
  bool changed() const { return changed_; }

  // What an intent has learned about paths under the root, so that each missing directory is
  // recorded once, before what goes in it.
  struct NewPaths {
    using Set = std::unordered_set<std::string, TextHash, std::equal_to<>>;
    Set present, absent;
    PathIndex recorded;  // every path recorded as created (positions unused)
    // Records in `intent` the ancestors of `rel` that do not exist (outermost first); true when
    // `rel`'s own parent is among the missing.
    bool add_missing_parents(const fs::RootDir& root, std::string_view rel, journal::Intent& intent);
  };

 private:
  explicit Unit(const Ground& ground) : ground_(ground) {}
  Unit& owner() { return outer_ != nullptr ? *outer_ : *this; }
  const Unit& owner() const { return outer_ != nullptr ? *outer_ : *this; }
  void roll_back();
  // For a rollback: moves the large trees the operation created into the trash whole, journaled, so
  // that the rollback returns at once; the journal then stays, and the next unit or open brings them
  // back and removes what was placed there, as it recovers any operation that did not commit.
  // Whether any tree was moved.
  bool set_aside_created_trees();
  void finish();
  bool saves_catalog() const { return ground_.under == nullptr || ground_.under->scope == Scope::Snapshot; }
  // The manifest the catalog is saved to: the workspace's, or the snapshot's.
  manifest::ManifestFile catalog_file() const;
  Result<manifest::Stamp> save();

  // A save started by start_save(): the writer and, once joined, what it wrote.
  struct EarlySave {
    std::unique_ptr<fs::Background> writer;
    std::atomic<bool> abandoned{false};  // raised when the unit rolls back: the writer stops early
    std::optional<Result<manifest::PendingSave>> written;
    std::size_t mark = 0;  // the undo log's mark when it began, to check the catalog is unchanged since
  };

  Ground ground_;
  State state_ = State::Open;
  std::unique_ptr<fs::RootDir> root_;  // on the heap: the undo log keeps a reference to it
  std::unique_ptr<fs::RootDir> workspace_;  // under a snapshot: the workspace root (root_ is what it changes)
  fs::FdGuard metadata_;
  std::optional<WorkspaceLock> lock_;
  std::unique_ptr<UndoLog> undo_;
  std::unique_ptr<journal::Writer> journal_;  // on the heap: sites keep a pointer to it
  std::unique_ptr<UnitDoor> door_;            // on the heap: sites keep a pointer to it
  std::optional<manifest::Stamp> before_;
  Unit* outer_ = nullptr;            // a savepoint's batch unit
  std::size_t mark_ = 0;             // a savepoint's place in its batch's undo log
  bool changed_ = false;
  std::unique_ptr<EarlySave> early_save_;
  std::optional<Error> unflushed_;  // the save's directory flush failed after the rename
  bool interrupted_waiting_ = false;  // begin_reading() found a crashed operation's journal
};

// The manifest file of an open metadata directory, shown as `manifest_path`.
manifest::ManifestFile manifest_file(int metadata_dir, const std::string& manifest_path);

}  // namespace brindlex
