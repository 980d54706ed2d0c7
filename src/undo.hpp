// The undo log of one changing operation: the inverse of every change it made, to the files under
// a root (the disk steps) and to its catalog, in the order they were made, run last-first when the
// operation fails or is interrupted, so that every file under the root (bytes, modes, link targets,
// the user's own files) and the catalog are as they were before the operation.
//
// Disk steps are recorded as they are made: what the operation created (undone by removing it), what
// it renamed (renamed back), what it removed. Removal is itself reversible: a file or link leaves
// its place for the trash, `<root>/.brindlex/trash`, until the operation commits, and an emptied
// directory is made again on rollback. A directory that holds nothing but what is being removed
// goes to the trash whole, in one rename, with the list of what it held: commit() removes only
// that, and puts anything else found inside (made there meanwhile) back where it was. commit()
// keeps the changes and empties the trash.
//
// Catalog steps are the inverses the catalog recording into the log (Catalog::record_into) hands it,
// one per change of the catalog (an append of a million entries is one); a rollback hands each back
// to that catalog to apply, between the disk steps made before and after it. A log made without a
// root holds catalog steps only: a catalog's checkpoint of its own (Catalog::checkpoint).
//
// Relative paths are those of fs::RootDir. One UndoLog belongs to one operation and is used on its
// thread, with one exception: while files are placed on two threads, each records its disk steps
// holding the lock the placing shares (Site::undo_lock), and the catalog does not change meanwhile.
// It borrows the root and the metadata directory, which must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalog.hpp"
#include "error.hpp"
#include "fs.hpp"
#include "names.hpp"
#include "types.hpp"

namespace brindlex {

inline constexpr std::string_view kTrashDirName = names::kTrashDir;
inline constexpr std::string_view kKeptDirName = names::kKeptDir;

class UndoLog {
 public:
  UndoLog(const fs::RootDir& root, int metadata_dir, const Env& env)
      : root_(&root), metadata_dir_(metadata_dir), env_(&env) {}
  // A log of catalog steps only (no disk step may be recorded in it).
  UndoLog() = default;
  UndoLog(const UndoLog&) = delete;
  UndoLog& operator=(const UndoLog&) = delete;
  // A catalog still recording into the log stops.
  ~UndoLog();

  const fs::RootDir& root() const { return *root_; }
  const Env& env() const { return *env_; }

  // --- Records of changes the caller made ---

  // A file, link or directory the operation created at `rel`; undone by removing it (a directory
  // only when empty).
  void created(std::string rel, bool directory);
  // A directory the operation made at `rel`, under a name reserved for it so that nobody else puts
  // anything inside, and filled; undone by removing it with everything in it (never following a link).
  void built(std::string rel);
  // `from` renamed to `to`; undone by renaming back, never over something that took `from`.
  void renamed(std::string from, std::string to);
  // `a` and `b` swapped; undone by swapping them again.
  void exchanged(std::string a, std::string b);

  // Trash slots for `count` files, numbered on from those given before (so that a journal written
  // before the removals can name each one).
  std::size_t reserve_slots(std::size_t count) {
    const std::size_t first = next_slot_;
    next_slot_ += count;
    return first;
  }

  // --- Changes made through the log ---

  // Moves the file or link `name` in the open directory `dir_fd` (at `rel`) into the trash under
  // the name `slot`; undone by moving it back. IoError when it cannot be moved.
  Result<void> move_to_trash(int dir_fd, std::string_view name, std::string rel, std::size_t slot);
  // A name a directory held when it was listed: its kind, and whether the planner of a removal
  // counted it as the workspace's (every name of a tree in the trash is).
  struct KnownName {
    fs::NodeKind kind;
    bool ours = false;
    ino_t ino = 0;  // as listed (0 when the listing did not say)
  };
  using KnownNames = std::unordered_map<std::string, KnownName, TextHash, std::equal_to<>>;
  // What a directory moved to the trash whole is known to hold: the names in it (under "") and in
  // each directory inside it (under its path relative to it), as they were listed. Kept by
  // directory, as listed, so that emptying it looks up one short name per file and builds no path.
  using TreeContents = std::unordered_map<std::string, KnownNames, TextHash, std::equal_to<>>;
  // Moves the directory `name` in `dir_fd` (at `rel`) into the trash under the name `slot`, as
  // move_to_trash does; commit() then removes `contents` from it and nothing else.
  Result<void> move_tree_to_trash(int dir_fd, std::string_view name, std::string rel, std::size_t slot,
                                  TreeContents contents);
  // Removes the empty directory `name` in `dir_fd` (at `rel`); undone by making it again with
  // `mode`. The IoError of rmdir (ENOTEMPTY when something is inside) when it cannot.
  Result<void> remove_empty_dir(int dir_fd, std::string_view name, std::string rel, std::uint32_t mode);

  // --- Outcome ---

  // Runs every inverse, last first (disk and catalog steps as they came), trying each even after one
  // fails; returns the first failure (a catalog step cannot fail). The trash is removed when it ends
  // up empty. The log is empty afterwards.
  Result<void> rollback();
  // Keeps every change: empties and removes the trash. Returns the first failure (the trash then
  // stays, holding only files the operation removed), Error::interrupted() when `interrupted`
  // (asked on this thread between files) says stop. The log is empty afterwards.
  Result<void> commit(const fs::InterruptCheck& interrupted = {});
  // How many nodes the directories moved to the trash whole hold: what commit() has to remove.
  std::size_t trashed_nodes() const;

  // A point in the log to come back to, and the undoing of every change recorded since it, disk and
  // catalog alike (last first, as rollback does); the changes before it stay. For a batch of
  // operations under one log.
  std::size_t mark() const { return actions_.size() + catalog_steps_.size(); }
  Result<void> rollback_to(std::size_t mark);
  // Whether the catalog changed (recorded a step) since `mark`, when nothing was rolled back past it.
  bool catalog_changed_since(std::size_t mark) const {
    return !catalog_steps_.empty() && step_of(catalog_steps_.size() - 1) >= mark;
  }

  // The directories the operation created whose parents it did not create, each holding at least
  // `min_nodes` nodes it created and nothing else it changed (every record under it a creation).
  std::vector<std::string> created_trees(std::size_t min_nodes) const;
  // Moves `rel` (one of created_trees) whole into the trash under the name `slot` and forgets the
  // records at and under it, so that a rollback takes one rename instead of a removal per node. What
  // is moved stays in the trash: the caller has journaled the move, and recovery of its journal
  // brings the tree back and removes what the operation placed there. IoError when it cannot be
  // moved (the records then stay).
  Result<void> set_aside(std::string_view rel, std::size_t slot);

  bool empty() const { return actions_.empty() && catalog_steps_.empty(); }
  // Whether a disk step is recorded: something under the root changed.
  bool touches_disk() const { return !actions_.empty(); }
  // Notes the status change time of the directory `dir_fd` (at `rel`) before the operation's first
  // change of its names, unless one is noted already: called just before a change there. Together
  // with the creations recorded, it tells which directories hold only names the operation knows.
  void before_change_in(int dir_fd, std::string_view rel);
  // Notes the status change time of the directory `dir_fd` (at `rel`) after a run of the operation's
  // changes there: the last one noted counts. A later time means someone else changed it since.
  void after_change_in(int dir_fd, std::string_view rel);
  // A directory whose names a recorded change added, removed or renamed: made by the operation, or
  // with the change time it had before the operation's first change there, and the time it
  // had after its last noted run of changes there, when noted.
  struct TouchedDir {
    std::string rel;
    bool made = false;
    std::optional<u128> ctime_before;
    std::optional<u128> ctime_after;
  };
  std::vector<TouchedDir> touched_dirs() const;
  // The places of the nodes the recorded changes made or moved into place (files, links and
  // directories), for a flush of each: where a flush of the whole file system does not reach the
  // disk, each must be flushed itself. Some may be gone since (moved on, or to the trash).
  std::vector<std::string> placed_paths() const;

 private:
  struct Action {
    enum class Kind : std::uint8_t { Created, CreatedDir, Built, Renamed, Exchanged, Trashed, RemovedDir };
    Kind kind;
    std::string rel;
    std::string other;  // Renamed: the new path; Exchanged: the other path; Trashed: the slot
    std::uint32_t mode = 0;
  };

  struct Tree {
    std::string slot;
    std::string rel;
    TreeContents contents;
    std::size_t action = 0;  // its Trashed action's place in actions_
  };

  // A catalog step: the inverse, and how many disk steps were recorded before it (so its place in
  // the log is that number plus its own place among the catalog steps).
  struct CatalogStep {
    std::size_t after;
    Catalog::Inverse inverse;
  };

  // Called by the catalog that records into this log.
  friend class Catalog;
  void attach(Catalog* catalog) { catalog_ = catalog; }
  void record_catalog(Catalog::Inverse inverse) { catalog_steps_.push_back({actions_.size(), std::move(inverse)}); }
  std::size_t step_of(std::size_t catalog_step) const { return catalog_steps_[catalog_step].after + catalog_step; }

  Result<void> undo(const Action& action);
  Result<int> trash_dir();
  Result<void> empty_tree(int trash, const Tree& tree, const fs::InterruptCheck& interrupted);


  const fs::RootDir* root_ = nullptr;
  int metadata_dir_ = -1;
  const Env* env_ = nullptr;
  std::vector<Action> actions_;              // the disk steps
  std::vector<CatalogStep> catalog_steps_;   // the catalog steps, interleaved with them by `after`
  Catalog* catalog_ = nullptr;               // the catalog they go back to
  std::vector<Tree> trees_;  // the directories moved to the trash whole
  // The times noted by before_change_in and after_change_in.
  std::unordered_map<std::string, std::optional<u128>, TextHash, std::equal_to<>> ctimes_before_;
  std::unordered_map<std::string, u128, TextHash, std::equal_to<>> ctimes_after_;
  fs::FdGuard trash_;
  bool trash_made_ = false;
  std::size_t next_slot_ = 0;  // the trash was (or may have been) made by this log
};

}  // namespace brindlex
