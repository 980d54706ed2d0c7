// The in-memory catalog of a workspace: the manifest record (entries and source roots in insertion
// order), the workspace root used for overlap checks, an index from virtual-path text to the
// entry's position in the list, and the entries by source path (source_tree.hpp), for a refresh of
// given host paths.
//
// Index invariant: every value in `index` is a valid position in `manifest.entries`, and the value
// stored under an entry's virtual path is that entry's position (for a manifest loaded with
// duplicate paths, the later one). Every operation keeps it before returning. The catalog's own
// operations never create two entries with the same virtual path.
//
// Order: entries and source roots stay in insertion order. Appends go to the end, removals keep the
// survivors' order, a move renames entries in place. Every scan visits entries in list order.
//
// Subtree rule: the subtree prefix of a virtual path P is "/" when P is "/", otherwise P + "/"; an
// entry is at or under P when its path equals P or begins with that prefix (byte-wise), so "/ab" is
// not under "/a". Host paths, by contrast, are compared component-wise (see host_path_equals).
//
// Every operation that changes the catalog validates everything first. On failure the catalog is
// left exactly as it was (the one documented exception is add_entries); on success the manifest's
// `updated_at_epoch_secs` is set to the current time (the update stamp). The catalog never touches
// materialised files or the manifest file.
//
// Undo: while the catalog records into an undo log (undo.hpp), every change is logged there as its
// inverse, and running the log back puts the catalog back as it was (entries, order, source roots,
// flags, stamp and index), whatever mix of changes came in between. A changing workspace operation
// has it record into its unit's log (record_into), so that its catalog changes and its disk steps
// are undone together, last first. A catalog changed outside a unit takes a checkpoint of its own
// instead: checkpoint() gives it a log of its own, restore() runs that back, release() drops it.
// The records are compact: an append is one length to cut back to, a removal keeps the removed
// entries themselves (moved, not copied), a rename the old paths.
//
// A Catalog is a plain value: copying it copies every field deeply (a copy records nothing). It
// has no internal locking; the owning workspace operation has exclusive use of it while changing it.
// Lookups build the index on first use, so they are safe to run on several threads at once only
// after share_reads(), and only while nothing changes the catalog.
// The clock and the file system it needs (update stamps, overlap checks) come from the Env it was
// made with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "fs.hpp"
#include "path_index.hpp"
#include "source_tree.hpp"
#include "types.hpp"

namespace brindlex {

class UndoLog;

class Catalog {
 public:
  // A new empty catalog for `root`: version 1, both timestamps from one clock reading, no source
  // roots, no entries, the given strategy.
  static Catalog create(std::string root, MaterializeStrategy strategy, const Env& env = {});
  // A catalog over a loaded manifest, unchanged. Never fails. The index is built by the first
  // lookup, so what only reads the list (a status, an export) never pays for it.
  static Catalog from_manifest(Manifest manifest, std::string root, const Env& env = {});

  Catalog(const Catalog& other);
  Catalog& operator=(const Catalog& other);
  // A moved catalog takes its recording along (the log follows it); the one moved from records nothing.
  Catalog(Catalog&& other) noexcept;
  Catalog& operator=(Catalog&& other) noexcept;
  ~Catalog();

  // --- State ---

  const Manifest& manifest() const { return manifest_; }
  const std::vector<CatalogEntry>& entries() const { return manifest_.entries; }
  const std::vector<SourceRoot>& source_roots() const { return manifest_.source_roots; }
  const std::string& materialized_root() const { return materialized_root_; }
  // The number of distinct paths indexed (below entries().size() when the list repeats a path).
  std::size_t indexed_paths() const { return index().size(); }

  // Clears the index and indexes every entry in list order; a repeated path ends up at its later
  // position. Linear.
  void rebuild_index();

  // Builds the index now if a lookup has not, so that lookups from other threads only read it. Called
  // on the owning thread before handing the catalog to a second reader.
  void share_reads() const { (void)index(); }

  // --- Lookups (one index probe each) ---

  // The entry at `path`, or nullptr.
  const CatalogEntry* find(std::string_view path) const;
  // The position of the entry at `path`, or nullopt.
  std::optional<std::size_t> position(std::string_view path) const;
  // The entry whose virtual path names the same place under the root as `path`: `path` itself, or
  // its other form ("/a/b" for "a/b" and the reverse). nullptr when neither is held.
  const CatalogEntry* find_same_place(std::string_view path) const;
  // find_same_place for the other written form only ("a/b" for "/a/b", and the reverse).
  const CatalogEntry* find_other_form(std::string_view path) const;
  // The entry at `path`, or EntryNotFound (the path text).
  Result<const CatalogEntry*> get(const VirtualPath& path) const;
  // The source path of the entry at `path`, or EntryNotFound (the path text).
  Result<const SourcePath*> resolve(const VirtualPath& path) const;

  // --- Scans (linear, list order) ---

  // Copies of every entry at or under `path`, the entry at `path` included; EntryNotFound (the path
  // text) when no entry is exactly at `path`.
  Result<std::vector<CatalogEntry>> entries_under(const VirtualPath& path) const;
  // Ascending positions of the catalog's entries at or under `path`; builds the index.
  std::vector<std::size_t> positions_at_or_under(std::string_view path) const;
  // What a move or copy from `from` to `to` starts from, found in one pass: the ascending positions
  // of the entries at or under `from`, whether all of their paths are absolute and in normal form,
  // and whether any entry holds a place at or under `to`'s ("/a" and "a" are one place). When none
  // does and every path is normal, no path rebased onto a normal `to` can be taken, and a check
  // need not look each one up.
  struct Subtree {
    std::vector<std::size_t> positions;
    bool all_normal = true;
    bool target_place_taken = true;
  };
  Subtree rebase_scan(std::string_view from, std::string_view to) const;
  // Every entry whose source path equals `source` component-wise; possibly empty.
  std::vector<const CatalogEntry*> find_all_by_source(const SourcePath& source) const;
  // Ascending positions of the entries whose source path is one of `exact` or lies at or below one
  // of `subtrees` (all in host_path_key form). The first call builds the source tree (one pass over
  // the entries, kept in step with the list from then on); after that a call costs a pass over its
  // dense records, not over the entries. Like a lookup, not to be called from two threads at once.
  std::vector<std::size_t> positions_by_source(std::span<const std::string> exact,
                                               std::span<const std::string> subtrees) const;

  // --- Appends ---

  // Appends the entries in order, indexing each. A path already indexed (including one added earlier
  // in this call) fails with EntryAlreadyExists (that path): the entries before it stay added, it
  // and the later ones are dropped, and there is no update stamp.
  Result<void> add_entries(std::vector<CatalogEntry> entries);
  // Appends a source root after checking that its source path does not nest with the workspace root
  // or with any existing root's source path (PathOverlap). Mounts are not compared.
  Result<void> add_source_root(SourceRoot root);
  // The checks of add_source_root, without adding: PathOverlap as add_source_root reports it.
  Result<void> check_source_root(const SourcePath& source) const;
  // PathOverlap "source {} and materialized {} overlap" (both quoted) when the comparable forms of
  // the two host paths nest or are equal.
  Result<void> validate_no_overlap(std::string_view source, std::string_view materialized) const;
  // The workspace root in the form the overlap checks compare it (comparable_path), for a caller
  // that checks many host paths against it and works it out once.
  std::string comparable_root() const;
  // validate_no_overlap of `source` and the workspace root, given as comparable_root() gave it: one
  // canonicalisation, of `source` alone.
  Result<void> check_outside_root(std::string_view source, const std::string& root_comparable) const;

  // --- The mount rule ---

  // EntryAlreadyExists (the mount) when an entry or a source root already holds the place of
  // `mount` ("/a" and "a" are one place), whether or not that root's source exists yet: a clash
  // left for a source to appear would then block every refresh.
  Result<void> check_mount_free(const VirtualPath& mount) const;

  // --- Flags ---

  // Sets the `materialized` flag of the entry at `position` (no update stamp: placing files is not
  // a change of the virtual tree).
  void set_materialized(std::size_t position, bool materialized);
  // Sets the flag of every entry from `first` on, which the last add_entries appended, and clears
  // it for those `unplaced(entry)` picks. Undoing that add removes them whole, so no flag is
  // recorded for an undo (at a million entries, a record each would be a hundred megabytes).
  void set_added_materialized(std::size_t first, const std::function<bool(const CatalogEntry&)>& unplaced);
  // Records the nodes placed for the entries from `first` on, which the last add_entries appended
  // (nodes[i] for entry first + i); as set_added_materialized, no undo record is kept.
  void set_added_nodes(std::size_t first, std::span<const NodeId> nodes);
  // Records the node placed for the entry at `position` (no update stamp).
  void set_node(std::size_t position, const NodeId& node);
  // Records, for the directory entry at `position`, its directory's status change time after the
  // workspace's last change in it (kept in its node's mtime field, which a directory's identity does
  // not use). The change time, not the modification time: no call sets it, so a directory time put
  // back (touch -d, cp -a, rsync -a) does not pass for the stamp. A hint with no undo record: a
  // directory changed since no longer matches it, however the catalog moved meanwhile.
  void stamp_directory(std::size_t position, u128 ctime_ns) { manifest_.entries[position].node.mtime_ns = ctime_ns; }
  // Gives the entry at `position` new source metadata, hash, flag and placed node (a refresh; no
  // update stamp).
  void update_entry(std::size_t position, const SourceMetadata& metadata, const std::optional<ContentHash>& hash,
                    bool materialized, const NodeId& node);
  // Replaces the stored hash of the entry at `position` (no update stamp).
  void set_content_hash(std::size_t position, const std::optional<ContentHash>& hash);
  // Points the entry at `position` at another source, with its metadata (a snapshot view's own
  // file); the entry is marked materialised and its hash, which described the old content, goes.
  // No update stamp.
  void set_source(std::size_t position, SourcePath source, const SourceMetadata& metadata);

  // --- Edits ---

  // Appends a directory entry (empty source, zero metadata, not materialised) at `path`;
  // EntryAlreadyExists (path) when any entry is there. No parent entries are required or created.
  Result<void> mkdir(const VirtualPath& path);
  // Removes every entry at `path` and, when recursive, every entry under it. Not recursive with an
  // entry under `path`: EntryAlreadyExists "directory {} is not empty". A missing path removes
  // nothing and succeeds. Entry types are not looked at. As unmap does, it lets go of the source
  // roots mounted at `path` and, when recursive, of those mounted under it: a root kept with its
  // tree gone would bring that tree back at the next refresh, and block mapping its source again.
  Result<void> rmdir(const VirtualPath& path, bool recursive);
  // Removes every entry at or under `mount` and returns how many, and drops the source roots
  // mounted exactly at `mount` (roots mounted below it stay). Never fails.
  std::size_t unmap(const VirtualPath& mount);
  // unmap of every path of `mounts` at once: one pass over the entries, one update stamp.
  void unmap_all(std::span<const VirtualPath> mounts);
  // Appends copies of the entry at `from` and its subtree, re-rooted at `to`, not materialised,
  // sharing the originals' sources. Fails, changing nothing, with EntryNotFound (from) when
  // nothing is at `from`, EntryAlreadyExists (to) when something is at `to`, a rebase error, or
  // EntryAlreadyExists (the path) when a new path is already indexed or two new paths coincide.
  Result<void> cp(const VirtualPath& from, const VirtualPath& to);
  // Renames the entry at `from` and its subtree in place to their paths under `to`; every other
  // field stays. Fails as cp does, and also when a new path is held by a moving entry. A source
  // root mounted at or under `from` moves with the tree (its mount rebased under `to`), so that
  // what its source gains later lands beside what was moved. The mount rule is the caller's to
  // check first (check_mounts_of_rebase).
  Result<void> mv(const VirtualPath& from, const VirtualPath& to);
  // The entries at or under `from` (positions, in list order) and their paths under `to`: what cp
  // and mv change.
  struct Rebase {
    std::vector<std::size_t> positions;
    std::vector<VirtualPath> new_paths;
    bool may_collide = false;  // two new paths may coincide (normalising the joined texts merged them)
    // Set by a caller that looked every new path up in this catalog already: the index in
    // new_paths of the first one it holds, or kNoneHeld. mv then does not look them up again.
    static constexpr std::size_t kNoneHeld = SIZE_MAX;
    std::optional<std::size_t> first_held;
  };
  // mv with the rebase of this catalog as it stands worked out already (a caller that checked the
  // move first), so that the list is neither scanned nor its paths joined a second time. Fails as
  // mv does.
  Result<void> mv(const VirtualPath& from, const VirtualPath& to, Rebase rebase);
  // The mount rule for a copy (`is_move` false) or a move from `from` to `to` whose entries land at
  // `rebase.new_paths`, checked before anything changes. A move takes every source root mounted at
  // or under `from` along (mv): the new mount of each, in list order, must be a place that no entry
  // and no source root that stays holds. Then no entry may land on the mount of a source root that
  // stays (for a root whose source is away, nothing else holds that place). EntryAlreadyExists
  // naming the first mount at stake. Costs a few lookups per source root, and a pass over the new
  // paths only when a root that stays is mounted at or under `to`.
  Result<void> check_mounts_of_rebase(const VirtualPath& from, const VirtualPath& to, const Rebase& rebase,
                                      bool is_move) const;

  // --- Undo ---

  // Records every change from here on into `log` (a unit's, holding its disk steps too), until
  // release(); a checkpoint of its own is dropped first. One catalog records into a log at a time.
  void record_into(UndoLog& log);
  // Starts a checkpoint of its own: records into a log of its own (a recording already going on
  // is kept).
  void checkpoint();
  // Undoes every change recorded since recording began, by running the log it records into back to
  // its start, and stops recording. Nothing happens when it records nothing.
  void restore();
  // Keeps every change and stops recording (a log of its own goes; a unit's log keeps its records
  // until it ends, but no longer hands them back to this catalog).
  void release();
  // A point in the log it records into (0 when it records nothing), to come back to with
  // restore_to(): everything recorded in that log since the point is undone, last first (in a
  // unit's log, the disk steps with it); recording goes on.
  std::size_t savepoint() const;
  void restore_to(std::size_t savepoint);
  // The entries removed since `savepoint`, as the list had them (each removal's in list order); kept for
  // the undo, so they stay until the log ends or goes back past them.
  std::vector<const CatalogEntry*> removed_since(std::size_t savepoint) const;

  // Manifest and root (the index follows from the list); the checkpoint and the Env are not compared.
  bool operator==(const Catalog& other) const;

 private:
  friend class UndoLog;
  // The inverse of one change, recorded into the log while the catalog records.
  struct Inverse {
    enum class Kind : std::uint8_t { Truncate, Reinsert, Rename, PopRoot, ReinsertRoots, Flag, Stamp, Entry, Remount };
    Kind kind;
    std::size_t count = 0;                                         // Truncate: list length to go back to
    std::vector<std::pair<std::size_t, CatalogEntry>> entries{};  // Reinsert: (position, entry) ascending;
                                                                   // Entry: (position, the entry as it was)
    std::vector<std::pair<std::size_t, VirtualPath>> paths{};     // Rename: (position, old path)
    std::vector<std::pair<std::size_t, SourceRoot>> roots{};      // ReinsertRoots, ascending; Remount:
                                                                   // (position, the root as it was)
    std::uint64_t value = 0;                                  // Stamp: old stamp; Flag: position
    bool flag = false;                                        // Flag: old value
  };

  Catalog() = default;
  // The index, built on first use.
  const PathIndex& index() const;
  // The source tree, built or caught up with the list.
  const SourceTree& source_tree() const;
  // Calls `visit(path, position)` for every entry, in no particular order.
  template <class Visit>
  void for_each_path(Visit visit) const;
  PathIndex& index();
  void stamp_update();
  void record(Inverse inverse);
  // Applies one inverse the log hands back, last first.
  void undo(Inverse& inverse);
  // Stops recording: a log of its own goes, a unit's log forgets this catalog.
  void detach();
  // Drops the source roots whose mount `goes` picks, recording them for an undo.
  template <class Goes>
  void remove_roots(Goes goes);
  bool recording() const { return log_ != nullptr; }
  template <class Remove>
  std::size_t remove_entries(Remove remove);
  // mv once its ends are checked: the rest of its checks, then the renames and the mounts.
  Result<void> move_planned(Rebase plan, const VirtualPath& from, const VirtualPath& to);

  Manifest manifest_;
  std::string materialized_root_;  // host path of the workspace root
  mutable PathIndex index_;        // virtual-path text -> position in manifest_.entries
  mutable bool indexed_ = false;   // index_ describes manifest_.entries
  // The entries by source path. While sourced_, its records describe the list's first entries in
  // order (an append is caught up with by the next use); any other change to a source clears it.
  mutable SourceTree sources_;
  mutable bool sourced_ = false;
  Env env_;
  UndoLog* log_ = nullptr;             // the log changes are recorded into, or null
  std::unique_ptr<UndoLog> own_log_;   // a checkpoint's own log (log_ then points to it)
};

// "/" for "/", otherwise `path` + "/".
std::string subtree_prefix(std::string_view path);
// True when `path` equals `base` or begins with the subtree prefix of `base`.
bool is_at_or_under(std::string_view path, std::string_view base);

// `path` re-rooted from `from` to `to`: `to` itself for `from`, otherwise `to` joined with the part
// of `path` after the subtree prefix of `from` and normalised as VirtualPath::make does.
// InvalidPath "{} is not under {}" (path, from) when `path` is not at or under `from`.
Result<VirtualPath> rebase_virtual_path(const VirtualPath& path, const VirtualPath& from,
                                        const VirtualPath& to);

// Host path comparison by components: runs of "/" are one separator, a trailing "/" and interior
// "." components are ignored, ".." is an ordinary name, an absolute path never equals a relative
// one. So "/x/y/" equals "/x//y" and "/xy" does not start with "/x".
bool host_path_equals(std::string_view a, std::string_view b);
// True when the components of `base` are a prefix of those of `path` (equal paths included).
bool host_path_starts_with(std::string_view path, std::string_view base);
// The components of `path` after the components of `base`, when `path` starts with `base`
// (host_path_starts_with); the views point into `path`. Empty when `path` equals `base`.
std::optional<std::vector<std::string_view>> host_path_remainder(std::string_view path,
                                                                 std::string_view base);
// A text that is equal for two paths exactly when host_path_equals holds, for hashing host paths.
std::string host_path_key(std::string_view path);

// Whether `path` is already in the form host_path_key gives it (true for nearly every path a
// listing or a catalog holds), so that it can serve as its own key without a copy.
inline bool is_key_form(std::string_view path) {
  if (path.size() > 1 && path.back() == '/') return false;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    if (path[i] != '/') continue;
    if (path[i + 1] == '/') return false;
    if (path[i + 1] == '.' && (i + 2 == path.size() || path[i + 2] == '/')) return false;
  }
  return true;
}

// The host-path key of `path`, as a view of `path` itself when it is in key form, or of `storage`.
inline std::string_view key_of(std::string_view path, std::string& storage) {
  if (is_key_form(path)) return path;
  storage = host_path_key(path);
  return storage;
}

// The form of a host path used for overlap tests: its canonical form when the file system can
// resolve it; otherwise the path itself when absolute, or the path joined onto the working
// directory (onto "." when that is unknown). Stored paths are never replaced by it.
std::string comparable_path(fs::FileSystem& fs, const std::string& path);

// Where a host path lies with respect to the workspace root, both in comparable form
// (comparable_path), compared by components: apart, the root itself, above it, or below it.
enum class RootRelation : std::uint8_t { Apart, Is, Holds, Inside };
RootRelation relation_to_root(std::string_view comparable, std::string_view root_comparable);

}  // namespace brindlex
