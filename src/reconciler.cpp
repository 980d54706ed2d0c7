#include "reconciler.hpp"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <atomic>
#include <cerrno>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "progress.hpp"
#include "reconciler_plan.hpp"
#include "reflink.hpp"
#include "workers.hpp"
#include "unit.hpp"

namespace brindlex {

ChangeAction ChangeAction::add(SourceMetadata metadata, SourcePath source, VirtualPath path) {
  return ChangeAction{Kind::Add, std::move(path), std::move(source), metadata, std::nullopt};
}

ChangeAction ChangeAction::remove(VirtualPath path) {
  return ChangeAction{Kind::Remove, std::move(path), SourcePath{}, SourceMetadata{}, std::nullopt};
}

ChangeAction ChangeAction::refresh(SourceMetadata metadata, VirtualPath path, SourcePath source,
                                   std::optional<ContentHash> hash) {
  return ChangeAction{Kind::Refresh, std::move(path), std::move(source), metadata, hash};
}

ChangeAction ChangeAction::update_hash(VirtualPath path, ContentHash hash) {
  return ChangeAction{Kind::UpdateHash, std::move(path), SourcePath{}, SourceMetadata{}, hash};
}

std::string_view to_text(ProblemKind kind) {
  switch (kind) {
    case ProblemKind::Away: return "away";
    case ProblemKind::Deferred: return "deferred";
    case ProblemKind::Name: return "name";
    case ProblemKind::Failed: return "failed";
    case ProblemKind::Other: break;
  }
  return "other";
}

namespace Reconciler {
using namespace planning;
namespace {

using KeySet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// The SHA-256 of the source file at `path`, opened through the back-end and read through the Env,
// provided it still is the file listed with `listed` from its opening to its last byte; otherwise
// (gone, changed, no longer a file) Error::source_changed(), and the caller leaves it for the next
// refresh: a hash is never recorded beside times that do not match the bytes hashed.
Result<ContentHash> hash_source(const Backend& backend, const SourcePath& path, const SourceMetadata& listed,
                                const Env& env) {
  auto opened = backend.open_file(path);
  if (!opened) {
    if (reflink::gone_since_listed(opened.error().os_errno())) {
      return fail(reflink::source_changed(path.bytes, "vanished since it was listed"));
    }
    return fail(opened.error());
  }
  const fs::FileStatus& at_open = opened->status;
  if (auto why = reflink::unlike_listing(at_open, reflink::Listed{listed.mtime_ns, listed.size_bytes})) {
    return fail(reflink::source_changed(path.bytes, *why));
  }
  auto hash = reflink::compute_hash(*opened, env.files());
  if (!hash) return hash;
  auto after = env.files().fstat(opened->fd.get());
  if (after && (after->size != at_open.size || after->mtime_ns != at_open.mtime_ns)) {
    return fail(reflink::source_changed(path.bytes, "changed while it was being hashed"));
  }
  return hash;
}

// One file to hash: its path and what listing it found.
struct ToHash {
  const SourcePath* path;
  const SourceMetadata* listed;
};

// SHA-256 of every listed file, on all cores (where the file system takes calls from more than one
// thread). The results come back in the list's order, whatever thread made them; the calling
// thread, which hashes too, tells the progress. A file that changed while it was read has its
// Error::source_changed() in its place; any other failure fails the whole (the first in the list's
// order, as a sequential run).
Result<std::vector<Result<ContentHash>>> hash_all(const Backend& backend, const std::vector<ToHash>& files,
                                                  const Env& env) {
  std::vector<Result<ContentHash>> results(files.size(), fail(Error::interrupted()));
  std::atomic<std::size_t> next{0};
  ProgressMeter meter(env, "hashing", files.size());
  const std::thread::id caller = std::this_thread::get_id();
  const fs::Task work = [&](const fs::InterruptCheck& stopped) -> Result<void> {
    while (!stopped()) {
      if (std::this_thread::get_id() == caller) meter.at(std::min(next.load(std::memory_order_relaxed), files.size()));
      const std::size_t i = next.fetch_add(1);
      if (i >= files.size()) return {};
      results[i] = hash_source(backend, *files[i].path, *files[i].listed, env);
      if (!results[i] && results[i].error().kind() == ErrorKind::IoError && !results[i].error().is_source_changed()) {
        // The OS error alone would not say which of thousands of files it was.
        const Error& e = results[i].error();
        results[i] =
            fail(Error::io_message("cannot hash " + quoted(files[i].path->bytes) + ": " + e.payload(), e.os_errno()));
      }
    }
    return fail(Error::interrupted());
  };
  const std::size_t helpers = std::min<std::size_t>(env.workers->cores() - 1, files.size() / 64);
  const std::vector<fs::Task> crew(helpers + 1, work);
  if (auto done = fs::run_parallel(env, crew); !done) return fail(done.error());
  for (auto& r : results) {
    if (!r && !r.error().is_source_changed()) return fail(r.error());
  }
  return results;
}

// The hashes of `files`, or of nothing when `verify_hashes` is false.
Result<std::vector<Result<ContentHash>>> hashes_if(const Backend& backend, bool verify_hashes,
                                                   const std::vector<ToHash>& files, const Env& env) {
  if (!verify_hashes) return std::vector<Result<ContentHash>>{};
  return hash_all(backend, files, env);
}

// Whether the copy placed for `e` no longer has the execute bits of its source, whose listing found
// `metadata` (a chmod changes neither size nor time). Only a placed file whose bits were noted can
// tell; a link or an unplaced entry has nothing of its own to lose.
bool lost_its_mode(const CatalogEntry& e, const SourceMetadata& metadata) {
  constexpr std::uint32_t kExecuteBits = 0111;
  return e.materialized && e.node.mode != 0 && metadata.mode != 0 && metadata.entry_type == EntryType::File &&
         ((e.node.mode ^ metadata.mode) & kExecuteBits) != 0;
}

// The actions for a source whose entries start at `first` and whose current status is `metadata`:
// nothing when unchanged, a Refresh of every entry of the chain that `take` accepts when changed.
// With a hash, an unchanged file whose first entry has a different hash is refreshed too; one whose
// first entry has none yet only has it recorded: nothing says its placed copy is stale.
template <class Take>
void plan_source(const Catalog& catalog, const SourceIndex& index, std::size_t first, const SourcePath& path,
                 const SourceMetadata& metadata, const std::optional<ContentHash>& hash, Take take,
                 std::vector<ChangeAction>& actions) {
  const auto& entries = catalog.entries();
  const CatalogEntry& e = entries[first];
  const bool changed = e.metadata.mtime_ns != metadata.mtime_ns || e.metadata.size_bytes != metadata.size_bytes ||
                       lost_its_mode(e, metadata);
  if (!changed && (!hash || e.content_hash == hash)) return;
  const bool record_only = !changed && !e.content_hash;
  for (std::size_t p = first; p != SourceIndex::kNone; p = index.next(p)) {
    if (!take(p)) continue;
    actions.push_back(record_only ? ChangeAction::update_hash(entries[p].virtual_path, *hash)
                                  : ChangeAction::refresh(metadata, entries[p].virtual_path, path, hash));
  }
}

// "cannot map {path}: {why}" for a source whose name the workspace cannot hold.
Error unholdable(const SourcePath& path, std::string_view why) {
  return Error::invalid_path("cannot map " + quoted(path.bytes) + ": " + std::string(why));
}

}  // namespace

namespace planning {

Result<void> plan_scanned(const Backend& backend, const Catalog& catalog, const SourceIndex& index,
                          const SourceRoot& root, const std::vector<ScanItem>& scanned, bool verify_hashes,
                          const Env& env, Plan& plan, std::vector<bool>& seen) {
  const auto& entries = catalog.entries();
  // The first catalog position of each scanned path's source (kNone for a new one). An entry whose
  // source has since changed kind (a file become a directory, or the reverse) is not seen: it is
  // removed, and what its source now is gets added as new.
  std::vector<std::size_t> firsts(scanned.size(), SourceIndex::kNone);
  std::string storage;
  for (std::size_t i = 0; i < scanned.size(); ++i) {
    if (i + SourceIndex::kAhead < scanned.size()) index.prefetch(scanned[i + SourceIndex::kAhead].first.bytes);
    const EntryType kind = scanned[i].second.entry_type;
    for (std::size_t p = index.first(key_of(scanned[i].first.bytes, storage)); p != SourceIndex::kNone;
         p = index.next(p)) {
      if (entries[p].metadata.entry_type != kind) continue;
      seen[p] = true;
      if (firsts[i] == SourceIndex::kNone) firsts[i] = p;
    }
  }

  std::vector<std::size_t> hash_of(scanned.size(), SIZE_MAX);
  std::vector<ToHash> to_hash;
  if (verify_hashes) {
    for (std::size_t i = 0; i < scanned.size(); ++i) {
      if (scanned[i].second.entry_type != EntryType::File || firsts[i] == SourceIndex::kNone) continue;
      hash_of[i] = to_hash.size();
      to_hash.push_back(ToHash{&scanned[i].first, &scanned[i].second});
    }
  }
  auto hashes = hashes_if(backend, verify_hashes, to_hash, env);
  if (!hashes) return fail(hashes.error());

  // A name that cannot be held is reported once, at the topmost node that has it; what lies
  // beneath it (listed right after it, in pre-order) goes with it.
  std::string unholdable_dir;
  for (std::size_t i = 0; i < scanned.size(); ++i) {
    const auto& [path, metadata] = scanned[i];
    if (firsts[i] != SourceIndex::kNone) {
      if (metadata.entry_type != EntryType::File) continue;
      std::optional<ContentHash> hash;
      if (verify_hashes) {
        const Result<ContentHash>& h = (*hashes)[hash_of[i]];
        if (!h) {
          plan.note(entries[firsts[i]].virtual_path, h.error(), ProblemKind::Deferred);
          continue;
        }
        hash = *h;
      }
      plan_source(catalog, index, firsts[i], path, metadata, hash, [&](std::size_t p) { return bool(seen[p]); },
                  plan.actions);
      continue;
    }
    if (!unholdable_dir.empty() && path.bytes.starts_with(unholdable_dir)) continue;
    if (!host_path_equals(path.bytes, root.source_path.bytes)) {
      const std::string_view name = std::string_view(path.bytes).substr(path.bytes.rfind('/') + 1);
      if (auto why = unholdable_name(name)) {
        plan.note(root.virtual_mount, unholdable(path, *why), ProblemKind::Name);
        if (metadata.entry_type == EntryType::Directory) unholdable_dir = path.bytes + "/";
        continue;
      }
    }
    auto vp = source_to_virtual(catalog, path);
    if (!vp) continue;
    if (metadata.entry_type == EntryType::Directory) {
      // A directory entry already there (made by mkdir, or by another source) holds the place.
      const CatalogEntry* there = catalog.find_same_place(vp->text());
      if (there != nullptr && there->metadata.entry_type == EntryType::Directory) continue;
    }
    plan.actions.push_back(ChangeAction::add(metadata, path, std::move(*vp)));
  }
  return {};
}

RootGuard::RootGuard(const Catalog& catalog, const Env& env)
    : files_(env.files()), root_(catalog.materialized_root()), root_comparable_(comparable_path(files_, root_)) {}

bool RootGuard::admits(const SourceRoot& root, Plan& plan) const {
  const std::string comparable = comparable_path(files_, root.source_path.bytes);
  std::string_view where;
  switch (relation_to_root(comparable, root_comparable_)) {
    case RootRelation::Apart: return true;
    case RootRelation::Is: where = " is the workspace root "; break;
    case RootRelation::Holds: where = " holds the workspace root "; break;
    case RootRelation::Inside: where = " lies inside the workspace root "; break;
  }
  // Where it leads, when a link or a relative path hides it.
  std::string message = "source root " + root.source_path.display();
  if (comparable != root.source_path.bytes && comparable != root_comparable_) message += " (" + lossy_utf8(comparable) + ")";
  message += where;
  message += lossy_utf8(root_);
  message += "; it is not refreshed";
  plan.note(root.virtual_mount, Error::path_overlap(std::move(message)), ProblemKind::Other);
  return false;
}

Error root_problem(const SourceRoot& root, const Error& why) {
  // Away for a moment or for good, it is not a deletion: its entries stay until it is unmapped.
  const int err = why.os_errno();
  return err == ENOENT || err == ENOTDIR
             ? Error::not_found("source root missing: " + root.source_path.display())
             : Error::io_message("source root unreadable: " + root.source_path.display() + ": " + why.payload(), err);
}

Result<void> plan_unrooted_sources(const Backend& backend, const Catalog& catalog, const SourceIndex& index,
                                   const std::vector<std::size_t>& firsts, bool verify_hashes, const Env& env,
                                   Plan& plan) {
  const auto& entries = catalog.entries();
  struct Source {
    std::size_t first;
    SourceMetadata metadata;
  };
  std::vector<Source> sources;
  for (std::size_t i : firsts) {
    if (auto stop = check_interrupt(env); !stop) return fail(stop.error());
    const SourcePath& source = entries[i].source_path;
    auto metadata = backend.metadata(source);
    if (!metadata) {
      const int err = metadata.error().os_errno();
      plan.note(entries[i].virtual_path,
                err == ENOENT || err == ENOTDIR
                    ? Error::not_found("source missing: " + source.display())
                    : Error::io_message("source unreadable: " + source.display() + ": " + metadata.error().payload(),
                                        err),
                ProblemKind::Away);
      continue;
    }
    if (metadata->entry_type != entries[i].metadata.entry_type) {
      plan.note(entries[i].virtual_path, Error::invalid_path("source changed kind: " + source.display()),
                ProblemKind::Other);
      continue;
    }
    sources.push_back(Source{i, *metadata});
  }
  std::vector<ToHash> to_hash;
  if (verify_hashes) {
    for (const Source& s : sources) {
      if (s.metadata.entry_type == EntryType::File) to_hash.push_back(ToHash{&entries[s.first].source_path, &s.metadata});
    }
  }
  auto hashes = hashes_if(backend, verify_hashes, to_hash, env);
  if (!hashes) return fail(hashes.error());
  std::size_t hashed = 0;
  for (const Source& s : sources) {
    if (s.metadata.entry_type != EntryType::File) continue;  // a directory's own status says nothing
    std::optional<ContentHash> hash;
    if (verify_hashes) {
      const Result<ContentHash>& h = (*hashes)[hashed++];
      if (!h) {
        plan.note(entries[s.first].virtual_path, h.error(), ProblemKind::Deferred);
        continue;
      }
      hash = *h;
    }
    plan_source(catalog, index, s.first, entries[s.first].source_path, s.metadata, hash,
                [](std::size_t) { return true; }, plan.actions);
  }
  return {};
}

Result<void> plan_root(const Backend& backend, const Catalog& catalog, const SourceIndex& index,
                       const SourceRoot& root, bool verify_hashes, const Env& env, Plan& plan,
                       std::vector<bool>& seen) {
  ScanNotes notes;
  auto scanned = backend.scan(root.source_path, &notes);
  if (!scanned) return fail(scanned.error());
  for (SourcePath& link : notes.links) plan.links.push_back(std::move(link));
  if (notes.root_unreadable) {
    plan.note(root.virtual_mount, planning::root_problem(root, *notes.root_unreadable), ProblemKind::Away);
    return {};
  }
  std::fill(seen.begin(), seen.end(), false);
  if (auto listed = planning::plan_scanned(backend, catalog, index, root, *scanned, verify_hashes, env, plan, seen);
      !listed) {
    return listed;
  }
  const auto& entries = catalog.entries();
  const std::string root_key = host_path_key(root.source_path.bytes);
  const std::vector<std::string> unreadable = unreadable_dirs(catalog, root, notes, plan);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!seen[i] && key_at_or_under(index.key_of(i), root_key) && !beneath_one_of(index.key_of(i), unreadable)) {
      plan.actions.push_back(ChangeAction::remove(entries[i].virtual_path));
    }
  }
  return {};
}

std::vector<std::string> unreadable_dirs(const Catalog& catalog, const SourceRoot& root, const ScanNotes& notes,
                                         Plan& plan) {
  std::vector<std::string> keys;
  for (const auto& [dir, why] : notes.unreadable_dirs) {
    keys.push_back(host_path_key(dir.bytes));
    auto vp = source_to_virtual(catalog, dir);
    plan.note(vp ? std::move(*vp) : root.virtual_mount,
              Error::io_message("source directory unreadable: " + dir.display() + ": " + why.payload(), why.os_errno()),
              ProblemKind::Away);
  }
  return keys;
}

bool beneath_one_of(std::string_view key, const std::vector<std::string>& dir_keys) {
  return std::ranges::any_of(dir_keys,
                             [&](const std::string& d) { return key.size() > d.size() && key_at_or_under(key, d); });
}

}  // namespace planning

namespace {

// The plan for the entries whose source lies under none of `roots` (mapped by map_batch, or left by
// an unmap of their root): each source's own status against its first entry.
Result<void> plan_unrooted(const Backend& backend, const Catalog& catalog, const SourceIndex& index,
                           const std::vector<SourceRoot>& roots, bool verify_hashes, const Env& env, Plan& plan) {
  std::vector<std::string> root_keys;
  root_keys.reserve(roots.size());
  for (const SourceRoot& r : roots) root_keys.push_back(host_path_key(r.source_path.bytes));
  const auto& entries = catalog.entries();
  std::vector<std::size_t> firsts;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string_view key = index.key_of(i);
    if (entries[i].source_path.bytes.empty()) continue;  // a directory made by mkdir
    if (std::ranges::any_of(root_keys, [&](const std::string& r) { return key_at_or_under(key, r); })) continue;
    if (index.first(key) != i) continue;  // not the source's first entry
    firsts.push_back(i);
  }
  return planning::plan_unrooted_sources(backend, catalog, index, firsts, verify_hashes, env, plan);
}

Error disappeared(const SourcePath& source) {
  return Error::io_message("source " + source.display() + " disappeared before apply", ENOENT);
}

bool at_or_under_any(std::string_view path, const KeySet& set);

// Every problem of the list against the catalog and, unless `sources` is null (a plan whose planner
// has just read them), against the sources, in order; empty when it can be applied. The entries at
// or under a path of `removed_first` count as gone: those removals are carried out before the list.
std::vector<std::pair<VirtualPath, Error>> validate(const Catalog& catalog, const std::vector<ChangeAction>& actions,
                                                    const Backend* sources, const KeySet& removed_first = {}) {
  std::vector<std::pair<VirtualPath, Error>> errors;
  KeySet add_targets;
  auto held = [&](const CatalogEntry* e) {
    return e != nullptr && (removed_first.empty() || !at_or_under_any(e->virtual_path.text(), removed_first));
  };
  for (const ChangeAction& a : actions) {
    const std::string& vp = a.virtual_path.text();
    switch (a.kind) {
      case ChangeAction::Kind::Add:
        if (held(catalog.find_same_place(vp)) || !add_targets.insert(vp).second) {
          errors.emplace_back(a.virtual_path, Error::already_exists(vp));
        }
        if (sources != nullptr && !sources->exists(a.source_path)) {
          errors.emplace_back(a.virtual_path, disappeared(a.source_path));
        }
        break;
      case ChangeAction::Kind::Refresh:
        if (!held(catalog.find(vp))) errors.emplace_back(a.virtual_path, Error::not_found(vp));
        if (sources != nullptr && !sources->exists(a.source_path)) {
          errors.emplace_back(a.virtual_path, disappeared(a.source_path));
        }
        break;
      case ChangeAction::Kind::Remove:
      case ChangeAction::Kind::UpdateHash:
        if (!held(catalog.find(vp))) errors.emplace_back(a.virtual_path, Error::not_found(vp));
        break;
    }
  }
  return errors;
}

// The journal and the plans of the first pass (everything but removals), made before it changes
// anything. A refresh whose place holds something the workspace did not place cannot be planned;
// its error is kept for the moment the pass reaches it.
struct FirstPass {
  std::vector<std::optional<Result<Materializer::RefreshPlan>>> refresh;  // by action index
  bool links_noted = false;  // the intent holds the identity of every link the pass places
};

// The identities of the links a pass will place, noted with its intent: a link's is its target,
// known before it is made, so that recovery after a crash knows every link the pass may have
// placed (and removes it, rather than keeping it aside as possibly someone else's).
class LinksAhead {
 public:
  LinksAhead(const Materializer& materializer, fs::FileSystem& files)
      : on_(materializer.strategy == MaterializeStrategy::Symlink), files_(files) {}
  bool on() const { return on_; }
  Result<void> note(std::string_view rel, const SourcePath& source, journal::Intent& intent) {
    if (!on_) return {};
    auto target = Materializer::link_target_for(files_, source);
    if (!target) return fail(target.error());
    if (const NodeId id = fs::link_node_id(*target); !pack_.add(rel, id)) intent.placed(rel, id);
    return {};
  }
  void close(journal::Intent& intent) {
    if (!pack_.empty()) intent.placed(pack_);
  }

 private:
  bool on_;
  fs::FileSystem& files_;
  journal::PlacedPack pack_;
};

// The intent for an Add of the first pass: its missing parents, and its place when free.
Result<void> intend_add(const ChangeAction& a, Unit& unit, Unit::NewPaths& paths, LinksAhead& links,
                        journal::Intent& intent) {
  auto rel = Materializer::relative_path(a.virtual_path);
  if (!rel || rel->empty() || paths.recorded.try_insert(*rel, 0)) return {};
  const bool free = paths.add_missing_parents(unit.root(), *rel, intent) || !unit.root().stat(*rel);
  if (!free) return {};
  intent.created(*rel);
  paths.absent.emplace(*rel);
  if (a.metadata.entry_type == EntryType::File) return links.note(*rel, a.source_path, intent);
  return {};
}

Result<FirstPass> prepare_first_pass(const Catalog& catalog, const Materializer& materializer,
                                     const std::vector<ChangeAction>& actions, Unit& unit) {
  FirstPass pass;
  pass.refresh.resize(actions.size());
  if (!materializer.writes()) return pass;
  Site site = unit.site();
  journal::Intent intent = unit.intent("refresh");
  Unit::NewPaths paths;
  LinksAhead links(materializer, unit.root().files());
  const std::string temp_prefix = names::temporary_name(names::kRefreshKind) + "-";
  const std::uint64_t now = site.env().clock->now_epoch_ns();
  std::uint64_t made = 0;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const ChangeAction& a = actions[i];
    if (a.kind == ChangeAction::Kind::Add) {
      if (auto r = intend_add(a, unit, paths, links, intent); !r) return fail(r.error());
    } else if (a.kind == ChangeAction::Kind::Refresh) {
      const CatalogEntry* entry = catalog.find(a.virtual_path.text());
      if (entry == nullptr) continue;
      // Each new node gets a name of its own: the nanoseconds of this plan, counted on.
      const std::string temp_name = temp_prefix + std::to_string(now + made++);
      auto plan = materializer.plan_refresh(*entry, unit.root(), temp_name, site.undo.reserve_slots(1));
      if (plan) Materializer::intend_refresh(*plan, intent);
      if (plan && !plan->keep_aside && entry->metadata.entry_type == EntryType::File) {
        const std::string& made_at = plan->temp_rel.empty() ? plan->rel : plan->temp_rel;
        if (auto r = links.note(made_at, a.source_path, intent); !r) return fail(r.error());
      }
      pass.refresh[i] = std::move(plan);
      if (!*pass.refresh[i]) break;  // applying stops there; nothing after it will change
    }
  }
  links.close(intent);
  pass.links_noted = links.on();
  if (auto recorded = unit.record(intent); !recorded) return fail(recorded.error());
  return pass;
}

// Removes the entries at or under every path of `removals` with everything placed for them, in
// one plan (one journal record, one pass over the catalog): files first, taking only what the
// workspace placed, then directories when empty. On failure, the path of the removal whose
// subtree held what could not be removed, and the error.
Result<void> remove_subtrees(Catalog& catalog, const Materializer& materializer,
                             const std::vector<const ChangeAction*>& removals, Unit& unit,
                             std::optional<VirtualPath>& failed_at) {
  RemovalPlan plan;
  std::vector<bool> taken(catalog.entries().size(), false);
  for (const ChangeAction* a : removals) {
    std::vector<const CatalogEntry*> under;
    for (std::size_t i : catalog.positions_at_or_under(a->virtual_path.text())) {
      if (taken[i]) continue;
      taken[i] = true;
      under.push_back(&catalog.entries()[i]);
    }
    plan.merge(materializer.plan_removal(under, a->virtual_path, unit.root(), *unit.env().sink));
  }
  if (!plan.empty()) {
    Site site = unit.site();
    journal::Intent intent = unit.intent("refresh");
    plan.intend(site.undo, intent);
    if (auto recorded = unit.record(intent); !recorded) return recorded;
    if (auto removed = materializer.remove(std::move(plan), site); !removed) {
      // Name the removal whose subtree held the path that failed.
      failed_at = removals.front()->virtual_path;
      for (const ChangeAction* a : removals) {
        if (removed.error().payload().find(" " + a->virtual_path.text()) != std::string::npos) {
          failed_at = a->virtual_path;
        }
      }
      return removed;
    }
  }
  std::vector<VirtualPath> paths;
  paths.reserve(removals.size());
  for (const ChangeAction* a : removals) paths.push_back(a->virtual_path);
  catalog.unmap_all(paths);
  return {};
}

// The parent of a virtual path ("/a" for "/a/b", "/" for "/a"); none for "/" or a single name.
std::optional<std::string_view> parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path == "/") return std::nullopt;
  return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

// remove_subtrees, its outcome told in `summary`: the removals counted, or the interrupt or the
// error (at the removal whose subtree failed). False when it failed.
bool remove_into_summary(Catalog& catalog, const Materializer& materializer,
                         const std::vector<const ChangeAction*>& removals, Unit& unit, ReconcileSummary& summary) {
  std::optional<VirtualPath> failed_at;
  auto removed = remove_subtrees(catalog, materializer, removals, unit, failed_at);
  if (removed) {
    summary.removed += removals.size();
    return true;
  }
  if (removed.error().kind() == ErrorKind::Interrupted) {
    summary.interrupted = true;
  } else {
    summary.errors.emplace_back(failed_at.value_or(removals.front()->virtual_path), removed.error());
  }
  return false;
}

// Whether `path` or one of its ancestors is in `set`.
bool at_or_under_any(std::string_view path, const KeySet& set) {
  for (std::optional<std::string_view> p = path; p; p = parent_of(*p)) {
    if (set.contains(*p)) return true;
  }
  return false;
}

}  // namespace

ApplyOrder order_for_apply(const std::vector<ChangeAction>& actions) {
  ApplyOrder out;
  KeySet removal_paths;
  for (const ChangeAction& a : actions) {
    if (a.kind == ChangeAction::Kind::Remove) removal_paths.insert(a.virtual_path.text());
  }
  KeySet early_paths;
  if (!removal_paths.empty()) {
    for (const ChangeAction& a : actions) {
      if (a.kind != ChangeAction::Kind::Add) continue;
      for (std::optional<std::string_view> p = a.virtual_path.text(); p; p = parent_of(*p)) {
        if (removal_paths.contains(*p)) early_paths.insert(std::string(*p));
      }
    }
  }
  if (early_paths.empty()) {
    out.rest = actions;
    return out;
  }
  for (const ChangeAction& a : actions) {
    if (a.kind == ChangeAction::Kind::Remove && at_or_under_any(a.virtual_path.text(), early_paths)) {
      // A removal under one of those goes with it.
      const auto parent = parent_of(a.virtual_path.text());
      if (early_paths.contains(a.virtual_path.text()) && !(parent && at_or_under_any(*parent, early_paths))) {
        out.first.push_back(a);
      }
      ++out.first_covers;
      continue;
    }
    out.rest.push_back(a);
  }
  return out;
}

namespace {

// Applies the removals that free the places of adds (ApplyOrder::first), counted in `summary`.
// False (with the problem in `summary`) when they failed.
bool free_places_of_adds(Catalog& catalog, const Materializer& materializer, const ApplyOrder& order, Unit& unit,
                         ReconcileSummary& summary) {
  if (order.first.empty()) return true;
  std::vector<const ChangeAction*> early;
  early.reserve(order.first.size());
  for (const ChangeAction& a : order.first) early.push_back(&a);
  if (!remove_into_summary(catalog, materializer, early, unit, summary)) return false;
  summary.removed += order.first_covers - early.size();
  return true;
}

}  // namespace

std::string reason_of(const VirtualPath& path, const Error& error) {
  if (error.payload() != path.text()) return error.payload();
  switch (error.kind()) {
    case ErrorKind::EntryAlreadyExists: return "another entry already holds this place";
    case ErrorKind::EntryNotFound: return "no entry at this place";
    default: return error.display();
  }
}

std::optional<std::string_view> unholdable_name(std::string_view name) {
  if (name.find('\\') != std::string_view::npos) return "a name holding a backslash cannot be a virtual path";
  if (!is_valid_utf8(name)) return "its name is not valid UTF-8";
  return std::nullopt;
}

Result<Plan> plan(const Backend& backend, const Catalog& catalog, const std::vector<SourceRoot>& roots,
                  bool verify_hashes, const Env& env) {
  const SourceIndex index(catalog);
  Plan out;
  std::vector<bool> seen(catalog.entries().size());
  const RootGuard guard(catalog, env);
  for (const SourceRoot& root : roots) {
    if (!guard.admits(root, out)) continue;
    if (auto planned = plan_root(backend, catalog, index, root, verify_hashes, env, out, seen); !planned) {
      return fail(planned.error());
    }
  }
  if (auto planned = plan_unrooted(backend, catalog, index, roots, verify_hashes, env, out); !planned) {
    return fail(planned.error());
  }
  planning::ready_to_apply(catalog, &index, out);
  return out;
}

Result<std::vector<ChangeAction>> full_reconcile_with_options(const Backend& backend, const Catalog& catalog,
                                                              const std::vector<SourceRoot>& roots,
                                                              bool verify_hashes, const Env& env) {
  auto planned = plan(backend, catalog, roots, verify_hashes, env);
  if (!planned) return fail(planned.error());
  return std::move(planned->actions);
}

std::optional<VirtualPath> source_to_virtual(const Catalog& catalog, const SourcePath& source) {
  for (const SourceRoot& root : catalog.source_roots()) {
    auto rest = host_path_remainder(source.bytes, root.source_path.bytes);
    if (!rest) continue;
    if (rest->empty()) return root.virtual_mount;
    std::string joined;
    for (std::string_view name : *rest) {
      if (name == "." || name == ".." || name.empty()) continue;
      // A backslash would become a separator and could lead out of the mount.
      if (name.find('\\') != std::string_view::npos) {
        joined.clear();
        break;
      }
      if (!joined.empty()) joined += '/';
      joined += lossy_utf8(name);
    }
    if (joined.empty()) continue;
    const std::string& mount = root.virtual_mount.text();
    auto made = VirtualPath::make(mount == "/" ? "/" + joined : mount + "/" + joined);
    if (made) return std::move(*made);
  }
  return std::nullopt;
}

namespace {

// normalize_replacement_actions with whether each action's source exists already known (`exists`,
// by action; empty: every one does). `full`, when given, indexes the whole catalog.
std::vector<ChangeAction> normalized(const Catalog& catalog, const std::vector<ChangeAction>& actions,
                                     const std::vector<bool>& exists_by_action, const SourceIndex* full) {
  auto exists = [&](std::size_t i) { return exists_by_action.empty() || exists_by_action[i]; };
  // The entries mirroring each Add's source, found through one index rather than a scan per Add:
  // without a whole one, an index of the entries of those sources alone, which the catalog finds
  // by source path (a few Adds in a large catalog cost what they name, not the catalog).
  std::optional<SourceIndex> built;
  const SourceIndex* index = full;
  std::string storage;
  if (index == nullptr) {
    std::vector<std::string> added;
    for (std::size_t i = 0; i < actions.size(); ++i) {
      if (exists(i) && actions[i].kind == ChangeAction::Kind::Add) {
        added.emplace_back(key_of(actions[i].source_path.bytes, storage));
      }
    }
    if (!added.empty()) index = &built.emplace(catalog, catalog.positions_by_source(added, {}));
  }
  KeySet replaced;
  std::vector<std::vector<const CatalogEntry*>> mirrors(actions.size());
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const ChangeAction& a = actions[i];
    if (!exists(i)) continue;
    if (a.kind == ChangeAction::Kind::Refresh) {
      replaced.insert(a.virtual_path.text());
    } else if (a.kind == ChangeAction::Kind::Add) {
      for (std::size_t p = index->first(key_of(a.source_path.bytes, storage)); p != SourceIndex::kNone;
           p = index->next(p)) {
        // An entry of the other kind mirrors what the source was, not what it is.
        const CatalogEntry& e = catalog.entries()[p];
        if (e.metadata.entry_type == a.metadata.entry_type) mirrors[i].push_back(&e);
      }
      if (mirrors[i].empty()) replaced.insert(a.virtual_path.text());
      for (const CatalogEntry* e : mirrors[i]) replaced.insert(e->virtual_path.text());
    }
  }
  std::vector<ChangeAction> out;
  out.reserve(actions.size());
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const ChangeAction& a = actions[i];
    switch (a.kind) {
      case ChangeAction::Kind::Remove:
        if (!replaced.contains(a.virtual_path.text())) out.push_back(a);
        break;
      case ChangeAction::Kind::Refresh:
        if (exists(i)) out.push_back(a);
        break;
      case ChangeAction::Kind::UpdateHash:
        out.push_back(a);
        break;
      case ChangeAction::Kind::Add:
        if (!exists(i)) break;
        if (mirrors[i].empty()) {
          out.push_back(a);
        } else {
          for (const CatalogEntry* e : mirrors[i]) {
            out.push_back(ChangeAction::refresh(a.metadata, e->virtual_path, a.source_path, std::nullopt));
          }
        }
        break;
    }
  }
  return out;
}

}  // namespace

std::vector<ChangeAction> normalize_replacement_actions(const Catalog& catalog, const std::vector<ChangeAction>& actions,
                                                        const Backend& sources) {
  // Whether each action's source exists, read once.
  std::vector<bool> exists(actions.size(), false);
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const auto kind = actions[i].kind;
    if (kind == ChangeAction::Kind::Add || kind == ChangeAction::Kind::Refresh) {
      exists[i] = sources.exists(actions[i].source_path);
    }
  }
  return normalized(catalog, actions, exists, nullptr);
}

void planning::ready_to_apply(const Catalog& catalog, const SourceIndex* full, Plan& plan) {
  ApplyOrder order = order_for_apply(plan.actions);
  order.rest = normalized(catalog, order.rest, {}, full);
  // The places are checked here, once, against the catalog as the removals that go first leave it.
  KeySet removed_first;
  for (const ChangeAction& a : order.first) removed_first.insert(a.virtual_path.text());
  plan.unappliable = validate(catalog, order.rest, nullptr, removed_first);
  plan.ready = std::move(order);
}

void apply_add(Catalog& catalog, const Materializer& materializer, ReconcileSummary& summary, SourcePath source,
               VirtualPath path, SourceMetadata metadata, Site& site) {
  CatalogEntry entry;
  entry.virtual_path = std::move(path);
  entry.source_path = std::move(source);
  entry.metadata = metadata;
  auto placed = materializer.materialize_entry(entry, site);
  if (!placed) {
    summary.errors.emplace_back(entry.virtual_path, placed.error());
    return;
  }
  entry.materialized = true;
  entry.node = placed->node;
  VirtualPath vp = entry.virtual_path;
  std::vector<CatalogEntry> one;
  one.push_back(std::move(entry));
  if (auto added = catalog.add_entries(std::move(one)); !added) {
    summary.errors.emplace_back(std::move(vp), added.error());
    return;
  }
  ++summary.added;
}

namespace {

// Carries out `list` (normalised and validated) inside `unit`: everything but removals, then the
// removals, stopping at the first failure; the outcome is added to `summary`.
void apply_list(Catalog& catalog, const Materializer& materializer, const std::vector<ChangeAction>& list, Unit& unit,
                ReconcileSummary& summary) {
  auto first_pass = prepare_first_pass(catalog, materializer, list, unit);
  if (!first_pass) {
    summary.errors.emplace_back(list.front().virtual_path, first_pass.error());
    return;
  }
  Site site = unit.site();
  site.sources_as_listed = true;  // each action carries what its source's listing found
  site.links_noted_ahead = first_pass->links_noted;
  const Env& env = site.env();
  auto stopped = [&](const ChangeAction& a, const Error& e) {
    if (e.kind() == ErrorKind::Interrupted) {
      summary.interrupted = true;
    } else {
      summary.errors.emplace_back(a.virtual_path, e);
    }
  };

  ProgressMeter meter(env, "applying", list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const ChangeAction& a = list[i];
    meter.at(i);
    if (a.kind == ChangeAction::Kind::Remove) continue;
    if (env.interrupted()) {
      summary.interrupted = true;
      return;
    }
    const std::size_t errors_before = summary.errors.size();
    switch (a.kind) {
      case ChangeAction::Kind::Add:
        apply_add(catalog, materializer, summary, a.source_path, a.virtual_path, a.metadata, site);
        break;
      case ChangeAction::Kind::Refresh: {
        auto position = catalog.position(a.virtual_path.text());
        if (!position) {
          apply_add(catalog, materializer, summary, a.source_path, a.virtual_path, a.metadata, site);
          break;
        }
        CatalogEntry fresh = catalog.entries()[*position];
        fresh.metadata = a.metadata;
        fresh.content_hash = a.content_hash;
        fresh.materialized = true;
        Result<MaterializeOutcome> refreshed = MaterializeOutcome::skipped();
        std::string kept;
        if (const auto& planned = first_pass->refresh[i]) {
          refreshed = *planned ? materializer.refresh_entry(fresh, **planned, site, &kept)
                               : Result<MaterializeOutcome>(fail(planned->error()));
        }
        if (!refreshed) {
          stopped(a, refreshed.error());
          break;
        }
        if (!kept.empty()) summary.kept.emplace_back(a.virtual_path, std::move(kept));
        catalog.update_entry(*position, fresh.metadata, fresh.content_hash, true,
                             refreshed->node.known() ? refreshed->node : fresh.node);
        ++summary.refreshed;
        break;
      }
      case ChangeAction::Kind::UpdateHash:
        if (auto position = catalog.position(a.virtual_path.text())) catalog.set_content_hash(*position, a.content_hash);
        break;
      case ChangeAction::Kind::Remove:
        break;
    }
    if (summary.errors.size() == errors_before + 1 && summary.errors.back().second.is_source_changed()) {
      // A source that changed while it was being placed is left as it was, for the next refresh;
      // nothing of it was placed, and the rest goes on.
      summary.deferred.push_back(std::move(summary.errors.back()));
      summary.errors.pop_back();
      continue;
    }
    if (summary.interrupted || summary.errors.size() != errors_before) {
      // An interrupted placement shows up as an error of the add: it is the interrupt.
      if (!summary.errors.empty() && summary.errors.back().second.kind() == ErrorKind::Interrupted) {
        summary.errors.pop_back();
        summary.interrupted = true;
      }
      return;
    }
  }

  std::vector<const ChangeAction*> removals;
  for (const ChangeAction& a : list) {
    if (a.kind == ChangeAction::Kind::Remove) removals.push_back(&a);
  }
  if (removals.empty()) return;
  if (env.interrupted()) {
    summary.interrupted = true;
    return;
  }
  remove_into_summary(catalog, materializer, removals, unit, summary);
}

}  // namespace

ReconcileSummary apply_actions(Catalog& catalog, const Materializer& materializer,
                               const std::vector<ChangeAction>& given, Unit& unit) {
  ReconcileSummary summary;
  const Backend& sources = unit.sources();
  const ApplyOrder order = order_for_apply(given);
  if (!free_places_of_adds(catalog, materializer, order, unit, summary)) return summary;
  const std::vector<ChangeAction> list = normalize_replacement_actions(catalog, order.rest, sources);
  summary.errors = validate(catalog, list, &sources);
  if (!summary.errors.empty() || list.empty()) return summary;
  apply_list(catalog, materializer, list, unit, summary);
  return summary;
}

ReconcileSummary apply_plan(Catalog& catalog, const Materializer& materializer, const Plan& plan, Unit& unit) {
  ReconcileSummary summary;
  if (!plan.unappliable.empty()) {
    summary.errors = plan.unappliable;
    return summary;
  }
  if (!free_places_of_adds(catalog, materializer, plan.ready, unit, summary)) return summary;
  if (plan.ready.rest.empty()) return summary;
  apply_list(catalog, materializer, plan.ready.rest, unit, summary);
  return summary;
}

}  // namespace Reconciler
}  // namespace brindlex
