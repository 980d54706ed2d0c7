// The plan of a refresh of given host paths: what the plan of every source would say about those
// paths, found by looking at them alone.
//
// A path is placed under the root that holds it, as names below that root. A name on the way that
// the catalog does not know as a directory of that source (new, gone, a file or a link now) makes
// that name the path to look at instead: a full plan would add or remove everything below it, so
// this one must see all of it. Each path is then listed with the tree below it, as the scan of the
// whole root lists that part, and the listing is planned by the same code as a whole root's; the
// removals are the entries whose source lies at or below one of the paths and was not listed.
// Costs the listing of the paths, plus a pass over the catalog's dense source records.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reconciler.hpp"
#include "reconciler_plan.hpp"

namespace brindlex::Reconciler {
namespace {

using namespace planning;

// One path to look at, below a root: its names and its host-path key.
struct Target {
  std::vector<std::string> names;
  std::string key;
};

// Component order: "/" before any other byte, so that what lies below a path sorts right after it
// and before its next sibling ("/a", "/a/b", "/a-b").
bool component_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  // Keys compared here share long prefixes (their root's path at least): skip those by words.
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x = 0, y = 0;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) break;
  }
  for (; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// `path` as an absolute path with "." and ".." worked out by name (the listing never holds either),
// taken against `cwd` when relative.
std::string absolute_lexical(std::string_view path, const std::string& cwd) {
  const std::string whole = path.starts_with('/') ? std::string(path) : fs::join(cwd, path);
  std::string out;
  for (std::string_view name : lexical_names(whole)) {
    out += '/';
    out += name;
  }
  return out.empty() ? "/" : out;
}

std::string joined(const SourceRoot& root, const std::vector<std::string>& names, std::size_t count) {
  std::string path = root.source_path.bytes;
  for (std::size_t i = 0; i < count; ++i) path = fs::join(path, names[i]);
  return path;
}

// Gives each target its key, puts them in component order and drops those at or below another.
void settle(const SourceRoot& root, std::vector<Target>& targets) {
  for (Target& t : targets) t.key = host_path_key(joined(root, t.names, t.names.size()));
  std::ranges::sort(targets, [](const Target& a, const Target& b) { return component_less(a.key, b.key); });
  std::vector<Target> kept;
  for (Target& t : targets) {
    if (!kept.empty() && key_at_or_under(t.key, kept.back().key)) continue;
    kept.push_back(std::move(t));
  }
  targets = std::move(kept);
}

// Whether `key` lies at or below one of `subtrees` (in component order, none below another): only
// the last one not after `key` can hold it.
bool under_one_of(std::string_view key, const std::vector<std::string>& subtrees) {
  auto after = std::ranges::upper_bound(subtrees, key, component_less);
  return after != subtrees.begin() && key_at_or_under(key, *std::prev(after));
}

// Whether the catalog has a directory entry of the source `path`.
bool known_directory(const Catalog& catalog, const SourceIndex& index, const std::string& path) {
  std::string storage;
  for (std::size_t p = index.first(key_of(path, storage)); p != SourceIndex::kNone; p = index.next(p)) {
    if (catalog.entries()[p].metadata.entry_type == EntryType::Directory) return true;
  }
  return false;
}

// Cuts each target's names at the first name on the way that the catalog does not know as a
// directory of that source, then settles them. True when a target was cut.
Result<bool> widen(const Backend& backend, const Catalog& catalog, const SourceIndex& index, const SourceRoot& root,
                   std::vector<Target>& targets, const Env& env) {
  bool cut = false;
  for (Target& t : targets) {
    if (auto stop = check_interrupt(env); !stop) return fail(stop.error());
    for (std::size_t d = 0; d + 1 < t.names.size(); ++d) {
      const std::string path = joined(root, t.names, d + 1);
      auto status = backend.metadata(SourcePath{path});
      if (!status || status->entry_type != EntryType::Directory || !known_directory(catalog, index, path)) {
        t.names.resize(d + 1);
        cut = true;
        break;
      }
    }
  }
  settle(root, targets);
  return cut;
}

// The plan for the targets of one root (widened, settled), appended to `plan` as plan_root appends
// a whole root's. `index` and `gathered` hold what Catalog::positions_by_source found for them.
Result<void> plan_root_targets(const Backend& backend, const Catalog& catalog, const SourceIndex& index,
                               const std::vector<std::size_t>& gathered, const SourceRoot& root,
                               const std::vector<Target>& targets, bool verify_hashes, const Env& env, Plan& plan,
                               std::vector<bool>& seen) {
  if (targets.size() == 1 && targets.front().names.empty()) {
    return plan_root(backend, catalog, index, root, verify_hashes, env, plan, seen);
  }
  ScanNotes notes;
  std::vector<ScanItem> listed;
  for (const Target& t : targets) {
    auto part = backend.scan_subtree(root.source_path, t.names, &notes);
    if (!part) return fail(part.error());
    if (notes.root_unreadable) {
      plan.note(root.virtual_mount, root_problem(root, *notes.root_unreadable), ProblemKind::Away);
      return {};
    }
    listed.insert(listed.end(), std::make_move_iterator(part->begin()), std::make_move_iterator(part->end()));
  }
  for (SourcePath& link : notes.links) plan.links.push_back(std::move(link));
  std::fill(seen.begin(), seen.end(), false);
  if (auto planned = plan_scanned(backend, catalog, index, root, listed, verify_hashes, env, plan, seen); !planned) {
    return planned;
  }
  std::vector<std::string> keys;
  for (const Target& t : targets) keys.push_back(t.key);
  const std::vector<std::string> unreadable = unreadable_dirs(catalog, root, notes, plan);
  for (std::size_t i : gathered) {
    if (!seen[i] && under_one_of(index.key_of(i), keys) && !beneath_one_of(index.key_of(i), unreadable)) {
      plan.actions.push_back(ChangeAction::remove(catalog.entries()[i].virtual_path));
    }
  }
  return {};
}

// What positions_by_source needs for the targets of every root and the sources under none: the sources of
// the names on the way to each target (exact, to widen) and the targets' trees.
void lookups(const std::vector<SourceRoot>& roots, const std::vector<std::vector<Target>>& by_root,
             const std::vector<std::string>& unrooted, std::vector<std::string>& exact,
             std::vector<std::string>& subtrees) {
  exact = unrooted;
  subtrees.clear();
  for (std::size_t r = 0; r < roots.size(); ++r) {
    for (const Target& t : by_root[r]) {
      for (std::size_t d = 1; d < t.names.size(); ++d) exact.push_back(host_path_key(joined(roots[r], t.names, d)));
      subtrees.push_back(t.key);
    }
  }
  std::ranges::sort(exact, component_less);
  exact.erase(std::unique(exact.begin(), exact.end()), exact.end());
  std::ranges::sort(subtrees, component_less);
  std::vector<std::string> kept;
  for (std::string& k : subtrees) {
    if (!kept.empty() && key_at_or_under(k, kept.back())) continue;
    kept.push_back(std::move(k));
  }
  subtrees = std::move(kept);
}

}  // namespace

Result<Plan> plan_paths(const Backend& backend, const Catalog& catalog, const std::vector<SourceRoot>& roots,
                        const std::vector<SourcePath>& paths, bool verify_hashes, const Env& env) {
  Plan out;
  if (paths.empty()) return out;
  const std::string cwd = [&] {
    auto here = env.files().canonicalize(".");
    return here ? *here : std::string("/");
  }();
  std::vector<std::string> root_paths;
  root_paths.reserve(roots.size());
  for (const SourceRoot& r : roots) root_paths.push_back(absolute_lexical(r.source_path.bytes, cwd));

  std::vector<std::vector<Target>> by_root(roots.size());
  std::vector<std::string> unrooted;  // keys, as given and made absolute
  bool any = false;
  for (const SourcePath& path : paths) {
    const std::string absolute = absolute_lexical(path.bytes, cwd);
    bool placed = false;
    for (std::size_t r = 0; r < roots.size() && !placed; ++r) {
      auto rest = host_path_remainder(absolute, root_paths[r]);
      if (!rest) continue;
      by_root[r].push_back(Target{std::vector<std::string>(rest->begin(), rest->end()), {}});
      placed = any = true;
    }
    if (placed) continue;
    unrooted.push_back(host_path_key(absolute));
    unrooted.push_back(host_path_key(path.bytes));
  }

  if (!any && unrooted.empty()) return out;
  for (std::size_t r = 0; r < roots.size(); ++r) {
    if (std::ranges::any_of(by_root[r], [](const Target& t) { return t.names.empty(); })) {
      by_root[r] = {Target{}};  // the root itself: all of it
    }
    settle(roots[r], by_root[r]);
  }

  std::vector<std::string> exact, subtrees;
  lookups(roots, by_root, unrooted, exact, subtrees);
  std::vector<std::size_t> gathered = catalog.positions_by_source(exact, subtrees);
  std::optional<SourceIndex> index(std::in_place, catalog, gathered);
  bool cut = false;
  for (std::size_t r = 0; r < roots.size(); ++r) {
    if (by_root[r].empty() || by_root[r].front().names.empty()) continue;
    auto widened = widen(backend, catalog, *index, roots[r], by_root[r], env);
    if (!widened) return fail(widened.error());
    cut = cut || *widened;
  }
  if (cut) {
    // A target moved up to a name on the way: what lies below that name is looked up too.
    lookups(roots, by_root, unrooted, exact, subtrees);
    gathered = catalog.positions_by_source(exact, subtrees);
    index.emplace(catalog, gathered);
  }

  std::vector<bool> seen(catalog.entries().size());
  for (std::size_t r = 0; r < roots.size(); ++r) {
    if (by_root[r].empty()) continue;
    if (auto planned = plan_root_targets(backend, catalog, *index, gathered, roots[r], by_root[r], verify_hashes, env,
                                         out, seen);
        !planned) {
      return fail(planned.error());
    }
  }

  // An entry under no root whose source is one of the paths: followed as the full plan follows it.
  std::vector<std::string> root_keys;
  for (const SourceRoot& r : roots) root_keys.push_back(host_path_key(r.source_path.bytes));
  std::vector<std::size_t> firsts;
  for (const std::string& key : unrooted) {
    const std::size_t p = index->first(key);
    if (p == SourceIndex::kNone || catalog.entries()[p].source_path.bytes.empty()) continue;
    if (std::ranges::any_of(root_keys, [&](const std::string& r) { return key_at_or_under(key, r); })) continue;
    firsts.push_back(p);
  }
  std::ranges::sort(firsts);
  firsts.erase(std::unique(firsts.begin(), firsts.end()), firsts.end());
  if (auto planned = plan_unrooted_sources(backend, catalog, *index, firsts, verify_hashes, env, out); !planned) {
    return fail(planned.error());
  }
  ready_to_apply(catalog, nullptr, out);  // the index holds only the entries looked up
  return out;
}

}  // namespace brindlex::Reconciler
