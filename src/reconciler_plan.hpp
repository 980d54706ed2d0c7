// The pieces of planning that the full plan (reconciler.cpp) and the plan of given paths
// (reconciler_paths.cpp) share, so that both give the same actions for what they both look at.
// Internal to the reconciler: nothing else includes it. Like the planners, nothing here changes
// anything, and all of it runs on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend.hpp"
#include "catalog.hpp"
#include "path_index.hpp"
#include "reconciler.hpp"

namespace brindlex::Reconciler::planning {

// Catalog positions by source path, compared as host paths: one key per distinct source in the
// catalog's open-addressing index (no node per key, so building it allocates a few large arrays),
// the positions of a source chained in catalog order. It holds every entry, or only those at given
// positions (a plan of a few paths looks up nothing else).
class SourceIndex {
 public:
  static constexpr std::size_t kNone = SIZE_MAX;

  explicit SourceIndex(const Catalog& catalog) : SourceIndex(catalog, catalog.entries().size()) {
    // From the last entry to the first, each put in front: the chains come out in catalog order.
    // A large table is probed at random, one cache miss a key: the slot of a key a few entries on
    // is asked for ahead, so that the misses overlap.
    const auto& entries = catalog.entries();
    for (std::size_t i = entries.size(); i-- > 0;) {
      if (i >= kAhead) first_.prefetch(entries[i - kAhead].source_path.bytes);
      add(catalog, i);
    }
  }
  // How far ahead a loop over many keys asks for their slots.
  static constexpr std::size_t kAhead = 8;
  // Asks for the slot a lookup of `key` starts at, ahead of it.
  void prefetch(std::string_view key) const { first_.prefetch(key); }
  // Only the entries at `positions` (ascending); key_of() is empty for the others.
  SourceIndex(const Catalog& catalog, const std::vector<std::size_t>& positions)
      : SourceIndex(catalog, positions.size()) {
    for (auto it = positions.rbegin(); it != positions.rend(); ++it) add(catalog, *it);
  }
  // The first position of the entries of the source with this key (kNone when none); next() walks on.
  std::size_t first(std::string_view key) const { return first_.find(key).value_or(kNone); }
  std::size_t next(std::size_t position) const { return next_[position]; }
  std::string_view key_of(std::size_t position) const { return keys_[position]; }

 private:
  SourceIndex(const Catalog& catalog, std::size_t indexed) {
    keys_.resize(catalog.entries().size());
    next_.assign(catalog.entries().size(), kNone);
    first_.reserve(indexed);
  }
  void add(const Catalog& catalog, std::size_t i) {
    const std::string& source = catalog.entries()[i].source_path.bytes;
    if (is_key_form(source)) {
      keys_[i] = source;
    } else {
      owned_.push_back(std::make_unique<std::string>(host_path_key(source)));
      keys_[i] = *owned_.back();
    }
    if (auto there = first_.try_insert(keys_[i], i)) {
      next_[i] = *there;
      first_.set_position(keys_[i], i);
    }
  }

  std::vector<std::string_view> keys_;
  std::vector<std::unique_ptr<std::string>> owned_;  // keys of paths not in key form
  PathIndex first_;
  std::vector<std::size_t> next_;
};

// Whether the host-path key `key` lies at or below `root_key` (component-wise).
inline bool key_at_or_under(std::string_view key, std::string_view root_key) {
  if (!key.starts_with(root_key)) return false;
  if (key.size() == root_key.size()) return true;
  return root_key == "/" || key[root_key.size()] == '/';
}

// The Add and Refresh actions (and UpdateHash, with `verify_hashes`) for `scanned`, a pre-order
// listing of part or all of `root`'s tree as Backend::scan gives it, appended to `plan` in listing
// order; problems for the names the workspace cannot hold. Files are hashed through `backend`.
// `seen` (one flag per catalog entry, all false on entry) gets set for every entry whose source was
// listed with the entry's kind: those not set below what was listed are the removals. Fails with a
// hash's error (or an interrupt).
Result<void> plan_scanned(const Backend& backend, const Catalog& catalog, const SourceIndex& index,
                          const SourceRoot& root, const std::vector<ScanItem>& scanned, bool verify_hashes,
                          const Env& env, Plan& plan, std::vector<bool>& seen);

// The plan for one whole root, appended to `plan`: the listing's actions (plan_scanned), then the
// removals of the entries below the root that were not listed, in catalog order; a problem and
// nothing else when the root is away. `seen` holds one flag per catalog entry (any values).
Result<void> plan_root(const Backend& backend, const Catalog& catalog, const SourceIndex& index, const SourceRoot& root,
                       bool verify_hashes, const Env& env, Plan& plan, std::vector<bool>& seen);

// Sets plan.ready from plan.actions, once planning is done: what apply_plan carries out. Every
// source of the plan is taken to exist, as planning has just read it. `full`, when given, indexes
// the whole catalog (an index of some entries only will not do).
void ready_to_apply(const Catalog& catalog, const SourceIndex* full, Plan& plan);

// The guard against listing the workspace into itself. A source root is checked when it is mapped,
// but one mapped while it did not exist may turn out later (through a link made since) to be the
// workspace root, a directory inside it, or one that holds it: listed, its tree would hold the
// workspace, which every refresh would copy into itself one level deeper. Such a root is not
// listed; it stays as a root that is away does, and is a problem of the plan. The workspace root is
// put in the form the overlap checks compare (comparable_path) once; each root then costs one
// canonicalisation of its source.
class RootGuard {
 public:
  RootGuard(const Catalog& catalog, const Env& env);
  // Whether `root` may be listed; when not, notes at its mount why, naming its source.
  bool admits(const SourceRoot& root, Plan& plan) const;

 private:
  fs::FileSystem& files_;
  const std::string& root_;
  std::string root_comparable_;
};

// The problem of a root whose scan found it away ("source root missing: PATH") or unreadable.
Error root_problem(const SourceRoot& root, const Error& why);

// A directory below a root that could not be read says nothing about what it holds: what lies
// beneath it stays as it is, as for a root that is away. Appends a problem naming each one of
// `notes` to `plan` and returns their keys, for beneath_one_of.
std::vector<std::string> unreadable_dirs(const Catalog& catalog, const SourceRoot& root, const ScanNotes& notes,
                                         Plan& plan);
// Whether `key` lies strictly below one of `dir_keys`.
bool beneath_one_of(std::string_view key, const std::vector<std::string>& dir_keys);

// The plan for entries whose source lies under no root, given by the ascending catalog positions of
// each such source's first entry: each source's own status against that entry.
Result<void> plan_unrooted_sources(const Backend& backend, const Catalog& catalog, const SourceIndex& index,
                                   const std::vector<std::size_t>& firsts, bool verify_hashes, const Env& env,
                                   Plan& plan);

}  // namespace brindlex::Reconciler::planning
