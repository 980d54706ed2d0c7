// A workspace: one root directory on the host with its metadata directory `.brindlex`, and in memory
// the catalog of mapped entries, the materializer that places them under the root, the manifest path
// and a shared handle to the source back-end.
//
// A Workspace is a plain value owned by one caller at a time (the Python object that wraps it). The
// back-end is the only part shared with others (snapshot views keep their own share). It holds no
// open file between calls.
//
// Every operation that changes the workspace is one unit (unit.hpp): it plans and validates without
// touching anything, takes the workspace lock (reloading the manifest first when another process
// saved since this object last loaded or saved it), records its intent in the journal, changes the
// disk while logging the inverse of each change, changes the catalog, saves, and releases the lock.
// A failure or an interrupt at any step undoes every change, on disk and in memory, so the catalog,
// the manifest and every file under the root are as they were; a crash leaves a journal that the
// next open or operation acts on. Nothing under the root is reached through a symbolic link, and
// nothing the workspace did not place is replaced or removed.
//
// Threads: every call runs on the caller's thread and returns only once every thread it started has
// ended; those threads come from the Env's one worker facility (workers.hpp), which runs the work
// inline where the Env allows no thread. Calls that may start one, when the work is large enough
// to pay for it: map and map_batch (placing files on two threads, and the new manifest written on
// another thread while they are placed: Unit::start_save); refresh and refresh_paths with hash
// verification (files hashed on every core); cp and mv of a large subtree (its new paths checked
// in two halves); unmap, rmdir and a refresh that removes a large tree (the trash emptied on two
// threads when the change commits); open, and every call that reloads the catalog, for a large
// manifest (read in two halves). Only the calling thread ever changes the catalog.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend.hpp"
#include "catalog.hpp"
#include "error.hpp"
#include "exclude.hpp"
#include "export.hpp"
#include "manifest.hpp"
#include "materializer.hpp"
#include "reconciler.hpp"
#include "snapshot.hpp"
#include "types.hpp"
#include "unit.hpp"

namespace brindlex {

// A summary of a workspace, as answered by Workspace::status.
struct WorkspaceStatus {
  std::string materialized_root;
  std::uint64_t total_entries = 0;
  std::uint64_t source_roots = 0;
  std::uint64_t last_updated_epoch_secs = 0;
  // How the workspace places its entries, as its manifest records it.
  MaterializeStrategy strategy = MaterializeStrategy::Reflink;
  bool operator==(const WorkspaceStatus&) const = default;
};

// One way a workspace differs from its catalog and sources, as Workspace::verify finds it.
struct VerifyProblem {
  VirtualPath path;
  std::string problem;
  bool operator==(const VerifyProblem&) const = default;
};

// Counts of one Workspace::map call.
struct MapSummary {
  std::uint64_t entries_added = 0;
  std::uint64_t reflinked = 0;
  std::uint64_t copied = 0;
  std::uint64_t symlinked = 0;
  std::uint64_t dirs_created = 0;
  std::uint64_t errors = 0;
  // The symbolic links met in the source: neither listed nor followed (not an error).
  std::uint64_t skipped_links = 0;
  bool operator==(const MapSummary&) const = default;
};

// Counts of one Workspace::map_batch call.
struct BatchMapSummary {
  std::uint64_t entries_added = 0;
  std::uint64_t reflinked = 0;
  std::uint64_t copied = 0;
  std::uint64_t symlinked = 0;
  std::uint64_t dirs_created = 0;
  bool operator==(const BatchMapSummary&) const = default;
};

struct Workspace {
  Catalog catalog;
  Materializer materializer;
  std::string manifest_path;  // <root>/.brindlex/manifest.json
  std::shared_ptr<const Backend> backend;
  Env env;
  // The manifest file as this object last loaded or saved it; a change means another writer saved.
  std::optional<manifest::Stamp> stamp;
  // What the back-end leaves out of the sources (workspace_exclude.cpp), as last read or set.
  ExcludeList exclude = {};

  Workspace(Catalog catalog, Materializer materializer, std::string manifest_path,
            std::shared_ptr<const Backend> backend, Env env, std::optional<manifest::Stamp> stamp)
      : catalog(std::move(catalog)), materializer(std::move(materializer)), manifest_path(std::move(manifest_path)),
        backend(std::move(backend)), env(std::move(env)), stamp(std::move(stamp)) {}

  // What a changing operation's unit works on (unit.hpp): this workspace's catalog, materializer,
  // back-end and stamp, and its open batch. The workspace must not move while the unit is alive.
  Unit::Ground unit_ground() {
    return Unit::Ground{env, materializer, *backend, manifest_path, catalog, stamp, batch_.get()};
  }

  // Creates the metadata directory (and the root) when missing and, under the workspace lock,
  // writes a new, empty manifest with `strategy`, replacing any manifest already there; materialised
  // files and snapshots under the root are left alone. IoError or ManifestWriteError on failure;
  // the directories created stay. A `.brindlex` already there that is not the caller's own (owned
  // by another user, or writable by others: owner.hpp) is refused with an IoError naming it.
  static Result<Workspace> init_with_strategy(std::string root, MaterializeStrategy strategy, Env env = {});

  // Loads `<root>/.brindlex/manifest.json`, after dealing with a journal a crashed operation left
  // (when no live operation holds the lock). Creates nothing. IoError when the manifest cannot be
  // read, ManifestParseError when it is malformed or of another version; IoError naming it when
  // the metadata directory, or what in it holds the workspace's state, is not the caller's own.
  static Result<Workspace> open(std::string root, Env env = {});
  // open() without finishing a crashed operation, so that nothing on disk changes (for a dry run):
  // the catalog as saved; the next change finishes that operation first.
  static Result<Workspace> open_as_saved(std::string root, Env env = {});

  // Root, entry and source-root counts and the last update time. Cannot fail.
  WorkspaceStatus status() const;
  // open(root).status() without building the catalog: the manifest is read and checked in full (the
  // same errors and events as open), its entries only counted. For a status of a large workspace.
  static Result<WorkspaceStatus> status_of(std::string root, Env env = {});

  // --- Batches (workspace.cpp) ---

  // Opens a batch: until end_batch every change is applied as usual, with its own errors and
  // rollback, but the manifest is saved once, when the batch ends, and the workspace lock is held
  // all along. Inside an open batch, opens a nested one. Errors as any changing operation's start
  // (the lock, recovery, reloading the catalog). The workspace must not move while a batch is open.
  Result<void> begin_batch();
  // Ends the innermost open batch. Kept: the outermost batch saves (when anything was done in it);
  // a failed save undoes the whole batch and is the error. Not kept: every change made in the batch
  // is undone. IoError "no batch is open" without one.
  Result<void> end_batch(bool keep);
  std::size_t batch_depth() const { return batch_ == nullptr ? 0 : 1 + batch_levels_.size(); }

  // --- Mapping (workspace_map.cpp) ---

  // Records `source` as a source root at `mount`, lists it, adds one entry per listed path under
  // `mount`, materialises them (single failures are counted, not fatal) and saves. A listed name the
  // workspace cannot hold is left out and counted as an error (warning event naming it), as are the
  // links met (named, not counted). Fails before any change on a relative mount, a mount that an
  // entry or another root holds (EntryAlreadyExists, whether or not the source exists), an
  // overlapping source, or a source path that is not UTF-8 (ManifestWriteError).
  Result<MapSummary> map(SourcePath source, VirtualPath mount);
  // Maps explicit (source file, absolute virtual path) pairs. Every pair is checked, and every
  // source's status read, before anything changes; then as map.
  Result<BatchMapSummary> map_batch(std::vector<std::pair<SourcePath, VirtualPath>> mappings);

  // --- Queries (workspace_query.cpp); none changes anything ---

  Result<VirtualStat> stat(const VirtualPath& path) const;
  bool exists(const VirtualPath& path) const;
  // The current bytes of the entry's source file (not of the materialised copy).
  Result<std::string> read_bytes(const VirtualPath& path) const;
  // Entries whose virtual path matches `pattern`, in catalog order; InvalidPath for a bad pattern.
  Result<std::vector<const CatalogEntry*>> rglob(std::string_view pattern) const;

  // --- Edits (workspace_edit.cpp) ---

  // The entries at or under `from` rebased under `to`, not materialised, after checking that no
  // target is taken in the catalog (in either of its written forms) or on disk (a target vacated by
  // a move does not count), and that the mount rule holds (Catalog::check_mounts_of_rebase: no
  // root's mount is taken, none that is away either). Changes nothing. `root` is the open workspace
  // root for the disk checks.
  Result<std::vector<CatalogEntry>> preflight_rebase(const VirtualPath& from, const VirtualPath& to, bool is_move,
                                                     const fs::RootDir& root) const;
  // The checks of preflight_rebase without the copies: the positions of the entries at or under
  // `from` and their new paths, once every check has passed.
  Result<Catalog::Rebase> check_rebase(const VirtualPath& from, const VirtualPath& to, bool is_move,
                                       const fs::RootDir& root) const;
  Result<void> mkdir(const VirtualPath& path);
  Result<void> rmdir(const VirtualPath& path, bool recursive);
  Result<std::uint64_t> unmap(const VirtualPath& mount);
  Result<void> cp(const VirtualPath& from, const VirtualPath& to);
  Result<void> mv(const VirtualPath& from, const VirtualPath& to);
  Result<void> rename(const VirtualPath& path, std::string_view new_name);

  // --- Refresh (workspace_refresh.cpp) ---

  // Plans the changes of every source root and of the entries under no root (hashing every file
  // that has entries when `verify_hashes`), applies them, and saves unless an action failed. Under
  // the workspace lock from planning to save. What the plan leaves alone (a source that is away, a
  // name that cannot be held) is counted in the summary's errors and the rest is applied; an action
  // that fails undoes the apply (rolled_back, counts 0: nothing has changed). A source that changes
  // or vanishes while it is read is not a failure: a node gone from a listing is gone, and a file
  // that changed while it was hashed or copied is left as it was and counted among the errors as
  // deferred (summary.kinds), for the next refresh to take. A scan, hash or save failure is the
  // error, and nothing has changed either. Error::interrupted() when the caller asks it to stop
  // (undone too). Every problem is also a warning event naming its path. A refresh that finds
  // nothing to change writes nothing: no journal, no manifest.
  Result<ReconcileSummary> refresh_with_hash_verification(bool verify_hashes);
  Result<ReconcileSummary> refresh() { return refresh_with_hash_verification(false); }
  // refresh_with_hash_verification for `paths` alone (host paths, as a watch reports them): their
  // changes are planned by Reconciler::plan_paths and applied, counted, reported and undone as a
  // full refresh's. A path under no source root (and the source of no entry under none) is ignored.
  Result<ReconcileSummary> refresh_paths(const std::vector<SourcePath>& paths, bool verify_hashes);
  // The plan such a refresh would carry out now, changing nothing (it waits for the lock, and reads
  // what another process saved). Errors as the refresh's planning.
  Result<Plan> plan_refresh(bool verify_hashes);

  // --- Snapshots (snapshot.cpp); none changes the workspace's catalog or manifest ---

  // Records the catalog as the snapshot `name` with a tree of links to the placed files.
  // InvalidPath for a name that is not one normal path component, or holds a control character or
  // a backslash (validate_snapshot_name); EntryAlreadyExists "snapshot '{}' already exists";
  // ReflinkFailed "snapshot symlink {} -> {}: {}" when a link cannot be made;
  // IoError otherwise, and while a batch is open (what it would record may yet be undone). On
  // failure nothing of the snapshot is left.
  Result<SnapshotWorkspace> snapshot(std::string_view name) const;
  // The names of the snapshots (directories with UTF-8 names that validate_snapshot_name accepts),
  // in byte order.
  Result<std::vector<std::string>> list_snapshots() const;
  // EntryNotFound "snapshot '{}' does not exist", or the snapshot manifest's load error.
  Result<SnapshotWorkspace> open_snapshot(std::string_view name) const;
  // Removes the snapshot; EntryNotFound as open_snapshot.
  Result<void> destroy_snapshot(std::string_view name) const;

  // --- Verification (workspace_verify.cpp); verify changes nothing ---

  // Compares the tree under the root with the catalog and the sources: for each entry in catalog
  // order, a placed node missing, of the wrong kind or not the one placed, a copy whose bytes differ
  // from its source, a link pointing elsewhere, a file entry not placed; then each node under the
  // root (outside the metadata directory) that no entry describes, in path order. Empty when the
  // workspace is faithful. IoError when the root cannot be opened; Error::interrupted() when the
  // Env's check asks (between entries, directories and megabytes compared).
  Result<std::vector<VerifyProblem>> verify() const;
  // What verify finds, put right in one unit: an entry missing, not placed, or placed with other
  // bytes is placed again from its source; a node holding an entry's place that the workspace did not
  // place (another kind, another node, a link pointing elsewhere) is first moved to the metadata
  // directory's "kept" folder, never removed. Left as they are: nodes no entry describes, entries
  // whose place or source cannot be read. Returns what was done for each problem, in verify's order
  // ("placed again", "moved what held its place to '...', then placed again", "left as it is: ...").
  // IoError naming the entry when a placement fails; then nothing has changed.
  Result<std::vector<VerifyProblem>> repair();

  // --- What is left out of the sources (workspace_exclude.cpp) ---

  // Reads the list kept beside the manifest (none when there is no file) and lists sources by it
  // from now on. IoError when it cannot be read or is not the caller's own; InvalidPath naming the
  // file for a pattern that does not compile.
  Result<void> load_exclude();
  // Keeps `patterns` as the list, under the workspace lock, and lists sources by it from now on;
  // the catalog follows at the next refresh. InvalidPath for a pattern that does not compile;
  // IoError inside a batch, or when the file cannot be written (the old list stays).
  Result<void> set_exclude(std::vector<std::string> patterns);
  // Lists sources by `list` from now on (a new back-end; views already opened keep theirs).
  void use_exclude(ExcludeList list);

  // --- Export (workspace_export.cpp) ---

  // Source text -> virtual path of every File entry (virtual path -> source text when `reverse`),
  // with source texts relative to the canonical form of `relative_to` when given.
  Result<ExportMap> export_mapping(bool reverse, const std::optional<std::string>& relative_to) const;

 private:
  // The open batch (see begin_batch): its unit, and one savepoint per batch opened inside it. Live
  // units: only the batch calls above open, end and hand them out (unit_ground).
  std::unique_ptr<Unit> batch_ = nullptr;
  std::vector<std::unique_ptr<Unit>> batch_levels_ = {};
};

// InvalidPath "{label} must be an absolute virtual path" unless `path` begins with "/".
Result<void> validate_absolute_virtual_path(std::string_view path, std::string_view label);
// The virtual path of `source`, a path at or below `root`, when `root` is mapped at `mount`.
// InvalidPath when a name below `root` holds a backslash, which a virtual path would read as a
// separator (the entry would land elsewhere than its source says, even outside its mount).
Result<VirtualPath> virtual_path_for_source(const SourcePath& root, const VirtualPath& mount,
                                            const SourcePath& source);
}  // namespace brindlex
