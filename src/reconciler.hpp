// Reconciliation: keeping a workspace in step with its sources.
//
// Planning (plan) scans every source root and compares what it finds with the catalog, giving an
// ordered list of ChangeActions, and that list in the form applying takes; it changes nothing.
// Applying a plan (apply_plan) carries that form out as it is; applying a list from elsewhere
// (apply_actions) first normalises and validates it. Either runs inside the caller's Unit:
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

// What kind of problem a refresh met, for a caller that acts on it (a live workspace retries, and
// falls back to a full refresh only after failures).
enum class ProblemKind : std::uint8_t {
  Away,      // a source root or a source is missing or cannot be read: its entries stay as they are
  Deferred,  // a source changed or vanished while it was being read: left for the next refresh
  Name,      // a name the workspace cannot hold: left out
  Failed,    // an action failed: the refresh was undone
  Other,     // anything else the plan left as it is (an entry's source that changed kind)
};

// "away", "deferred", "name", "failed" or "other".
std::string_view to_text(ProblemKind kind);

// The outcome of one apply (and of a refresh: its errors then also hold the problems of the plan).
struct ReconcileSummary {
  std::vector<std::pair<VirtualPath, Error>> errors;  // in the order found
  // The kind of each of `errors`, in the same order (filled by the refresh operations; an apply
  // alone leaves it empty).
  std::vector<ProblemKind> kinds;
  // Additions and refreshes whose source changed while it was being placed: not applied, and not a
  // failure of the apply (the rest goes through); the next refresh finds them again.
  std::vector<std::pair<VirtualPath, Error>> deferred;
  // Refreshed entries whose place held a file that was not, for sure, the copy placed (edited in
  // place, or put there by someone): kept as the host path named, in the kept folder, before the
  // new copy took its place. Not a problem: nothing of anyone's was lost.
  std::vector<std::pair<VirtualPath, std::string>> kept;
  std::uint64_t added = 0;
  std::uint64_t refreshed = 0;
  std::uint64_t removed = 0;
  // An action failed and the caller undoes the apply: the counts are then 0, as nothing changed.
  bool rolled_back = false;
  // The apply stopped because the Env's interrupt check asked it to (not one of the counted
  // outcomes: the caller undoes the apply and reports the interrupt).
  bool interrupted = false;
  // Of a dry run's outcome: Plan::interrupted_change.
  bool interrupted_change = false;
  // The symbolic links met in the sources (Plan::links), neither listed nor followed.
  std::uint64_t skipped_links = 0;
};

// The order in which an apply carries out a list of actions. A Remove at or above the place of an
// Add of the same list (the source changed kind, or another source now takes the place) would
// leave the Add nowhere to go if it came last: such removals, with everything under them, are
// applied first.
struct ApplyOrder {
  std::vector<ChangeAction> first;  // the topmost of those removals
  std::size_t first_covers = 0;     // how many removals of the list they stand for, themselves included
  std::vector<ChangeAction> rest;   // every other action, in list order
};

// What a refresh would do, with what it found and leaves as it is.
struct Plan {
  std::vector<ChangeAction> actions;
  // Each counted as an error of the refresh, none of them blocking the rest: a source root that is
  // away (at its mount: nothing of it is removed), the source of an entry under no root that is
  // away or no longer a file (at the entry: it is kept), a name the workspace cannot hold (at the
  // mount of its root: it is not planned). The error names the host path and why.
  std::vector<std::pair<VirtualPath, Error>> problems;
  std::vector<ProblemKind> problem_kinds;  // the kind of each of `problems`
  // The symbolic links met in the sources, which are neither listed nor placed.
  std::vector<SourcePath> links;
  // `actions` as apply_plan carries them out, made once by the planner from what it read: in apply
  // order, the rest normalised (normalize_replacement_actions) with every source present.
  ApplyOrder ready;
  // What of `ready` the catalog cannot take (a place held, an entry missing), found while planning;
  // apply_plan then changes nothing and reports these.
  std::vector<std::pair<VirtualPath, Error>> unappliable;
  // Set by a dry run (Workspace::plan_refresh) that found a crashed operation waiting to be finished:
  // the plan is against the catalog as saved, and the next change finishes that one first.
  bool interrupted_change = false;

  // Adds a problem of that kind.
  void note(VirtualPath path, Error error, ProblemKind kind) {
    problems.emplace_back(std::move(path), std::move(error));
    problem_kinds.push_back(kind);
  }
};

namespace Reconciler {

// The reason of a refresh's problem, for a reader who already has its path: the errors that carry
// only the path say what it means.
std::string reason_of(const VirtualPath& path, const Error& error);

// Why a name met below a source root cannot become part of a virtual path (a backslash would be
// read as a separator; the manifest holds only UTF-8), or nullopt when it can.
std::optional<std::string_view> unholdable_name(std::string_view name);

// The plan for every root of `roots` (a copy of the catalog's), then for the entries whose source
// lies under none of them. A root: its Add and Refresh actions in scan order (several Refresh
// actions of one source in catalog order), then its Remove actions in catalog order. A source
// directory that no entry mirrors is added, as map adds it, before what it holds; the entries of a
// root that is away are kept, and that is a problem of the plan. An entry under no root is compared
// with its source's own status: changed, it is refreshed; away, it is kept (a problem too). Only the
// first catalog entry of a source decides whether it changed; an entry whose source changed kind
// (file to directory or back) is removed, and the source is planned as a new one.
// With `verify_hashes`, every file that has entries is hashed too: an unchanged file whose first
// entry's hash differs is refreshed, and one whose first entry has no hash yet gets an UpdateHash
// for each of its entries (recorded, not placed again). Fails, planning nothing, with the error of
// a scan or a hash (or Error::interrupted()).
Result<Plan> plan(const Backend& backend, const Catalog& catalog, const std::vector<SourceRoot>& roots,
                  bool verify_hashes, const Env& env);

// The plan that plan() would give for `paths` (host paths) alone, found by looking only at them:
// for each path under a root (in root order), its node and the tree below it as the scan of the root
// lists them, planned as plan() plans that listing, then the Remove actions of the entries whose
// source lies at or below the path and was not listed; then, for a path under no root, the entries
// whose source it is, as plan() follows them. A name on the way to a path that the catalog does not
// know as a directory of that source (new, gone, or no longer a directory) is looked at instead of
// the path, with all it holds, as plan() would. A path equal to a root plans that whole root; a
// root that is away is a problem, as in plan(). Paths that are neither under a root nor the source
// of an entry under none are ignored. The Adds and Refreshes of several paths of one root come in
// the order of the paths (by name), each path's own in scan order. A path the system would refuse
// (PATH_MAX bytes or more, a name longer than NAME_MAX, a NUL byte: InvalidPath) or whose listing
// fails (IoError) is a problem of kind Other, "cannot refresh PATH: why", at the mount of its root
// (at "/" under none), and nothing at or below it is planned; the other paths are. Fails as plan()
// does otherwise.
Result<Plan> plan_paths(const Backend& backend, const Catalog& catalog, const std::vector<SourceRoot>& roots,
                        const std::vector<SourcePath>& paths, bool verify_hashes, const Env& env);

// The actions of plan(), for a caller that does not report what the plan left alone.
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
// Whether a source exists is read through `sources`.
std::vector<ChangeAction> normalize_replacement_actions(const Catalog& catalog, const std::vector<ChangeAction>& actions,
                                                        const Backend& sources);

// Normalises, validates and applies `actions` to the catalog and the root of `unit` (the sources
// read through the unit's back-end), as the file comment says; a Remove at or above the place of an
// Add is applied before everything else, so that the Add finds its place free. Validation problems
// are all reported and nothing is applied; an apply stops at its first failing action with that one
// error. After an error (or an interrupt) the caller must not commit the unit: its rollback
// restores what was applied. Never fails as a whole.
ReconcileSummary apply_actions(Catalog& catalog, const Materializer& materializer,
                               const std::vector<ChangeAction>& actions, Unit& unit);

// The apply order of `actions` (ApplyOrder).
ApplyOrder order_for_apply(const std::vector<ChangeAction>& actions);

// Applies a plan made by plan() or plan_paths() against this catalog, under the same lock, as
// apply_actions applies its actions, but as planned (plan.ready): neither normalised again nor
// checked against the sources, which are not read again before each is placed. Only the places of
// the adds are checked, against the catalog as the removals that free them leave it. A source gone
// since planning fails its placement, and the apply with it.
ReconcileSummary apply_plan(Catalog& catalog, const Materializer& materializer, const Plan& plan, Unit& unit);

}  // namespace Reconciler
}  // namespace brindlex
