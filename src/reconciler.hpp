// Reconciliation: keeping a workspace in step with its sources.
//
// Planning (full_reconcile_with_options) scans every source root and compares what it finds with
// the catalog, giving an ordered list of ChangeActions; it changes nothing. Applying
// (apply_actions) normalises and validates the list, then carries it out inside the caller's Unit:
// everything but removals first, then removals. At the first action that fails, applying stops
// and the unit's rollback puts back exactly what the apply changed (files it added go, files it
// replaced or removed come back from the trash as they were: bytes, modes, links), leaving every
// other path, the user's own files included, alone. Nothing is ever copied to prepare a rollback:
// a replaced or removed file is moved aside into the workspace's trash, on the same file system.
//
// Planning is linear in the number of scanned files plus entries: one index from source path to
// catalog positions per plan, one membership set per root. With hash verification the files are
// hashed on all cores, the results used in the plan's own order, so the plan is the one a
// sequential run would make. Everything else runs on the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend.hpp"
#include "catalog.hpp"
#include "error.hpp"
#include "fs.hpp"
#include "materializer.hpp"
#include "types.hpp"

namespace brindlex {

class Unit;

// One planned change.
struct ChangeAction {
  enum class Kind : std::uint8_t { Add, Remove, Refresh, UpdateHash };
  Kind kind = Kind::Add;
  VirtualPath virtual_path = VirtualPath::verbatim("/");
  SourcePath source_path;                   // Add, Refresh
  SourceMetadata metadata;                  // Add, Refresh
  std::optional<ContentHash> content_hash;  // Refresh (when computed), UpdateHash (always)

  static ChangeAction add(SourceMetadata metadata, SourcePath source, VirtualPath path);
  static ChangeAction remove(VirtualPath path);
  static ChangeAction refresh(SourceMetadata metadata, VirtualPath path, SourcePath source,
                              std::optional<ContentHash> hash);
  static ChangeAction update_hash(VirtualPath path, ContentHash hash);
  bool operator==(const ChangeAction&) const = default;
};

// The outcome of one apply.
struct ReconcileSummary {
  std::vector<std::pair<VirtualPath, Error>> errors;  // in the order found
  std::uint64_t added = 0;
  std::uint64_t refreshed = 0;
  std::uint64_t removed = 0;
  // The apply stopped because the Env's interrupt check asked it to (not one of the counted
  // outcomes: the caller undoes the apply and reports the interrupt).
  bool interrupted = false;
};

namespace Reconciler {

// The plan for `roots` (a copy of the catalog's): root by root, the Add and Refresh actions of the
// root in scan order (several Refresh actions of one source in catalog order), then its Remove
// actions in catalog order. Only the first catalog entry of a source decides whether it changed.
// An entry whose source changed kind (file to directory or back) is removed, and the source is
// planned as a new one.
// With `verify_hashes`, every scanned file that has entries is hashed, and an unchanged file whose
// first entry's hash differs (or is missing) is refreshed too. Fails, planning nothing, with the
// error of a scan or a hash (or Error::interrupted()).
Result<std::vector<ChangeAction>> full_reconcile_with_options(const Backend& backend, const Catalog& catalog,
                                                              const std::vector<SourceRoot>& roots,
                                                              bool verify_hashes, const Env& env);

// The virtual path a newly found source file takes: under the first source root (in list order)
// that holds it and gives a valid path; nullopt when none does.
std::optional<VirtualPath> source_to_virtual(const Catalog& catalog, const SourcePath& source);

// Rewrites an action list so that a source that still exists replaces entries rather than being
// removed and added again: an Add of a source that entries already mirror becomes one Refresh per
// entry, a Remove of a path that is being replaced is dropped, and Add or Refresh actions of
// sources that no longer exist are dropped.
std::vector<ChangeAction> normalize_replacement_actions(const Catalog& catalog, const std::vector<ChangeAction>& actions,
                                                        fs::FileSystem& files);

// Normalises, validates and applies `actions` to the catalog and the root of `unit`, as the file
// comment says; a Remove at or above the place of an Add is applied before everything else, so
// that the Add finds its place free. Validation problems are all reported and nothing is applied; an apply stops at its
// first failing action with that one error. After an error (or an interrupt) the caller must not
// commit the unit: its rollback restores what was applied. Never fails as a whole.
ReconcileSummary apply_actions(Catalog& catalog, const Materializer& materializer,
                               const std::vector<ChangeAction>& actions, Unit& unit);

}  // namespace Reconciler
}  // namespace brindlex
