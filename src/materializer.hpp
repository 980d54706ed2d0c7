// The Materializer turns catalog entries into real objects under its root directory and removes
// them again, by the workspace's strategy: Reflink places a read-only clone or copy of the source
// file (0444 plus the source's execute bits), Symlink a symbolic link to it (a relative source
// resolved from the working directory), Virtual writes nothing. Directory entries become real
// directories under both writing strategies.
//
// A Materializer is a plain value (root, strategy) that never changes and never touches the catalog:
// callers decide from its results which entries to mark as materialised. Its operations work
// through a Site: the root opened as a fs::RootDir (so no path under the root is ever reached
// through a symbolic link: a link in the way fails the entry with an IoError saying so) and the
// undo log of the operation, which records every change so that a failed or interrupted operation
// can be undone.
//
// Threads: called on the calling thread of a core call, and it returns only once all it started has
// ended. A large batch of files places its second half on a helper thread, through the Env's one door
// (workers.hpp): the outcomes, events and progress reach the caller on the calling thread, in the
// order one thread gives; the two halves share no directory, and the undo log and the journal are
// written under the Site's undo_lock meanwhile.
//
// Two rules keep the user's own files safe:
//   - placing never replaces anything: a path taken by something the catalog does not describe
//     fails that entry ("File exists"), and
//   - removing takes only what this strategy placed (a regular file, or a link, at a file entry
//     that is marked materialised), then directories only when they are empty; what else is there
//     stays, with a warning event naming it.
//
// A virtual path names `<root>/<path without its leading "/">`; one with a ".." component, or whose
// first component is the metadata directory, is refused with InvalidPath before any file-system call.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "fs.hpp"
#include "journal.hpp"
#include "reflink.hpp"
#include "steps.hpp"
#include "types.hpp"
#include "undo.hpp"

namespace brindlex {

// The result of one successful entry operation.
struct MaterializeOutcome {
  enum class Kind : std::uint8_t { Reflinked, Copied, DirCreated, Symlinked, Skipped };
  Kind kind = Kind::Skipped;
  std::uint64_t bytes = 0;  // bytes copied, for Copied only
  NodeId node;              // what was placed (unknown when nothing was, or a directory was there)

  static MaterializeOutcome reflinked() { return {Kind::Reflinked, 0, {}}; }
  static MaterializeOutcome copied(std::uint64_t bytes) { return {Kind::Copied, bytes, {}}; }
  static MaterializeOutcome dir_created() { return {Kind::DirCreated, 0, {}}; }
  static MaterializeOutcome symlinked() { return {Kind::Symlinked, 0, {}}; }
  static MaterializeOutcome skipped() { return {Kind::Skipped, 0, {}}; }
  // Outcomes compare by what was done; the node is what it was done to.
  bool operator==(const MaterializeOutcome& o) const { return kind == o.kind && bytes == o.bytes; }
};

// The result of a batch. Skipped outcomes count only in `succeeded`; a removing batch fills only
// `errors`, `succeeded` and `failed`. `interrupted` is set when the batch stopped early because the
// Env's interrupt check asked it to; the entries after that point were not processed.
struct BatchResult {
  std::vector<std::pair<VirtualPath, Error>> errors;  // in processing order
  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;
  std::uint64_t reflinked = 0;
  std::uint64_t copied = 0;
  std::uint64_t symlinked = 0;
  std::uint64_t dirs_created = 0;
  bool interrupted = false;
  unsigned threads = 1;  // that placed the files
  std::vector<NodeId> nodes;  // what was placed for each entry, in the entries' order (unknown: nothing)
};

// Called with (entries done, total entries, virtual path of the entry just processed).
using MaterializeProgress = std::function<void(std::uint64_t, std::uint64_t, const VirtualPath&)>;

class Backend;

// Where one operation places and removes entries: the open root, the back-end every source file is
// opened through, the undo log that records every change (and owns the trash removed files wait in
// until the operation commits) and, when the operation keeps a journal, that journal: a change not
// planned in advance is recorded there before it is made, and the identity of every node placed is
// noted there. The materializer writes only into these; it never calls back into the operation.
struct Site {
  const fs::RootDir& root;
  const Backend& sources;
  UndoLog& undo;
  // Held around each record of the undo log and the journal while placing on two threads.
  std::mutex* undo_lock = nullptr;
  journal::Writer* journal = nullptr;
  // The journal already holds the identity of every link to be placed (written with the intent,
  // from the link's target): a link placed needs no note of its own.
  bool links_noted_ahead = false;
  // The entries' size and time are what a listing of their sources has just found (a map, a
  // refresh): a file copied from a source that no longer has them, or that changes while it is
  // copied, is not placed (Error::source_changed), so that no copy is recorded with times that do
  // not match its bytes. Other callers (cp, repair) place the source as it is now.
  bool sources_as_listed = false;
  // The unit's door (steps.hpp), through which every step that replaces, moves or sets aside a node
  // that is already there goes. None on the helper thread of a two-thread placing, which only creates.
  Door* door = nullptr;
  const Env& env() const { return undo.env(); }
  // Runs `record` (a change to the undo log or the journal) under the lock, when placing is shared.
  template <class Record>
  auto locked(Record&& record) {
    if (undo_lock == nullptr) return record();
    std::lock_guard hold(*undo_lock);
    return record();
  }
  void record_created(std::string rel, bool directory) {
    locked([&] { undo.created(std::move(rel), directory); });
  }
  // Just before the first change of the names in the directory `dir_fd` at `rel` (UndoLog::before_change_in).
  void before_change_in(int dir_fd, std::string_view rel) {
    locked([&] { undo.before_change_in(dir_fd, rel); });
  }
  // After a stay in that directory (UndoLog::after_change_in).
  void after_change_in(int dir_fd, std::string_view rel) {
    locked([&] { undo.after_change_in(dir_fd, rel); });
  }
  void record_placed(std::string_view rel, const NodeId& node) {
    if (journal == nullptr || !node.known()) return;
    std::optional<journal::Intent> full = locked([&] { return journal->note_placed(rel, node); });
    // Written outside the lock, so that the other placing thread never waits on the disk for it.
    if (full) journal->append_group(*full);
  }
};

// What removing a set of entries will do, found before anything is removed (so that it can be
// written to the journal first): the files and links to take, the directories that hold nothing
// else (each taken whole, in one rename), and the directories to remove when they end up empty,
// deepest first.
struct RemovalPlan {
  struct File {
    std::string rel;
    VirtualPath path;
  };
  struct Tree {
    std::string rel;
    VirtualPath path;                  // as for Dir
    UndoLog::TreeContents contents;    // every file, link and directory inside, relative to it
  };
  struct Dir {
    std::string rel;
    VirtualPath path;      // the entry's, or the subtree's for a parent that is not an entry
    bool is_entry;         // a directory entry of the catalog, rather than a parent made for one
    std::uint32_t mode;    // to make it again on undo
  };
  std::vector<File> files;
  std::vector<Tree> trees;
  std::vector<Dir> dirs;
  // The trash slot of files[0]; files[i] goes to first_slot + i, trees[j] to first_slot +
  // files.size() + j.
  std::size_t first_slot = 0;

  bool empty() const { return files.empty() && trees.empty() && dirs.empty(); }
  std::size_t slots() const { return files.size() + trees.size(); }
  // Takes in the plan of another, disjoint set of entries; the directories stay deepest first.
  void merge(RemovalPlan&& other);
  // Reserves the trash slots and writes what the plan will do into the intent.
  void intend(UndoLog& undo, journal::Intent& intent);
};

struct Materializer {
  std::string root;
  MaterializeStrategy strategy = MaterializeStrategy::Reflink;

  // A materializer for `root`, creating `root` and its missing ancestors (0777 less the umask) when
  // its status cannot be read. The root is used as given: not canonicalised, and an existing
  // non-directory there is not detected. IoError when the creation fails.
  static Result<Materializer> with_strategy(std::string root, MaterializeStrategy strategy,
                                            fs::FileSystem& files = fs::local());

  // The path of `path` relative to the root ("" for the root itself), empty and "." components
  // dropped. InvalidPath when it has a ".." component or lies in the metadata directory.
  static Result<std::string> relative_path(const VirtualPath& path);
  // relative_path without a copy, for a path already in normal form (nearly every path): a view
  // into `text`, or nothing when `text` is not normal or lies in the metadata directory (then ask
  // relative_path, which tells which).
  static std::optional<std::string_view> normal_place(std::string_view text);
  // The place of `path` as a view: into its own text when normal_place gives one, else into
  // `storage`, which then holds relative_path's result. InvalidPath as relative_path.
  static Result<std::string_view> place_of(const VirtualPath& path, std::string& storage);
  // `root` joined with the relative path (for messages). InvalidPath as relative_path.
  Result<std::string> materialized_path(const VirtualPath& path) const;

  bool writes() const { return strategy != MaterializeStrategy::Virtual; }

  // The target of the link the symlink strategy places for `source`: the source itself, or, for a
  // relative one, the source from the working directory now (a link's target is read from the
  // link's own directory).
  static Result<std::string> link_target_for(fs::FileSystem& files, const SourcePath& source);

  // Whether the node at `e`'s place, of status `st`, is what this strategy placed for `e`, known for
  // sure; anything else is someone else's, never to be replaced or removed:
  //   - a link whose target is exactly the one placed for the entry (its recorded fingerprint, or
  //     the entry's source as a link is made to it now: a relative one from the working directory);
  //   - a regular file that is the node recorded for the entry and unmodified since (its time as
  //     placed: an edit in place keeps the inode), or, where no recorded identity matches (none was
  //     kept, the register was lost or damaged, the workspace was copied, the file system remounted
  //     with new device numbers), one with exactly the size and time recorded for the entry, which a
  //     copy placed for it has.
  // `read_target` gives a link's target and is asked only for a link. Only for a file entry that is
  // marked materialised; never true under the virtual strategy.
  bool holds_placed(const CatalogEntry& e, const fs::FileStatus& st,
                    const std::function<Result<std::string>()>& read_target, fs::FileSystem& files) const;

  // Places one entry under the root (see the file comment). Directories are created with missing
  // ancestors, an existing one counting as success; a file's missing parents are created first.
  // Errors: IoError for directory creation, chmod failures and links in the way; ReflinkFailed for
  // clone, copy and link failures, including a path already taken; InvalidPath for a virtual path
  // that would leave the root. Every creation is recorded in the site's undo log.
  Result<MaterializeOutcome> materialize_entry(const CatalogEntry& entry, Site& site) const;

  // materialize_entry for each of `entries` in order, stopping at the first failure (an interrupt
  // included); the directory being filled stays open from one entry to the next, and a file system
  // that cannot clone is found out once.
  // Returns what was placed for each entry, in the entries' order.
  Result<std::vector<NodeId>> place_all(std::span<const CatalogEntry> entries, Site& site) const;

  // Materialises `entries` directories first, then by fewer "/" first, stably; records each failure
  // (with the warning event "could not materialize entry") and goes on. Checks the interrupt before
  // every entry. Calls `progress` (when set) after the k-th entry when k is a multiple of
  // `progress_interval` (50 when 0) and after the last one.
  BatchResult materialize_batch(std::span<const CatalogEntry> entries, Site& site,
                                const MaterializeProgress& progress = {}, std::uint64_t progress_interval = 0) const;

  // The removal plan for `entries` (all of them at or under the virtual path `subtree`, when given):
  // files and links this strategy placed at materialised file entries; directory entries that are
  // real directories; and the parents between them and `subtree` that are real directories. A
  // directory holding nothing but planned files and such directories becomes one tree. Each
  // directory involved is listed once; nothing under a link is looked at. Under Virtual the plan is
  // empty: nothing was placed. A node left in place (not what was placed there) is told to `sink`.
  RemovalPlan plan_removal(std::span<const CatalogEntry* const> entries, const std::optional<VirtualPath>& subtree,
                           const fs::RootDir& root, events::Sink& sink = events::installed()) const;

  // Carries out a plan: each file, then each tree, goes to the trash (slots as the plan numbers
  // them), then each directory is removed if empty. A directory that is not empty stays, with the warning event
  // "directory left in place: it holds files the workspace did not place". Stops at the first file
  // (or directory entry) that cannot be removed with IoError "failed to dematerialize {path}: {error}",
  // and when interrupted; what was removed before is in the undo log.
  Result<void> remove(RemovalPlan plan, Site& site) const;

  // What refreshing one entry will do, found before anything changes so that the journal can name
  // it (see intend_refresh): the entry's place, and when something of ours is there, the name
  // beside it where the new node is made, the trash slot the old node goes to and the old node's
  // status as judged (the door checks it is still that node before it is swapped away). Under the
  // copying strategy, a regular file there that is not, for sure, the copy placed (the user edited
  // it or put their own there) is set aside into the kept folder, and the new copy made in its place.
  struct RefreshPlan {
    std::string rel;
    std::string temp_rel;  // empty: nothing is there (or it is set aside), the new node is made in place
    std::size_t slot = 0;
    std::optional<fs::FileStatus> seen;
    bool keep_aside = false;
  };
  // Plans refresh_entry for `entry`. `temp_name` names the new node's place beside the old one
  // (names::temporary_name of kRefreshKind, then "-{nanos}"), `slot` the old one's trash slot.
  // Fails, changing nothing, when what is at the entry's place is not what this strategy places and
  // is not a file to set aside (IoError), or the path is refused (InvalidPath, with "materialized
  // path {} has no parent" for the root).
  Result<RefreshPlan> plan_refresh(const CatalogEntry& entry, const fs::RootDir& root, std::string_view temp_name,
                                   std::size_t slot) const;
  // The journal records of a plan.
  static void intend_refresh(const RefreshPlan& plan, journal::Intent& intent);

  // Puts the current content of the source in place of what is materialised, as planned: the new
  // node (a read-only clone or copy, or a link) is made beside the old one and the two are swapped
  // in one step, so a reader sees the old or the new node and never a partial file; the old one
  // goes to the trash. Where the file system cannot swap, the old node goes to the trash first and
  // the new one is renamed in. A node planned to be kept goes to the kept folder first, and `kept`
  // (when given) is set to where. Every step but the creation goes through the site's door.
  Result<MaterializeOutcome> refresh_entry(const CatalogEntry& entry, const RefreshPlan& plan, Site& site,
                                           std::string* kept = nullptr) const;
};

}  // namespace brindlex
