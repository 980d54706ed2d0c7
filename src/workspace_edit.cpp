// Edits of a workspace's virtual tree: mkdir, rmdir, unmap, cp, mv, rename.
//
// Each is one unit (unit.hpp): under the workspace lock it validates against the current catalog
// and the disk, records its intent in the journal, changes the disk (every change in the undo log),
// then the catalog, then saves. Any failure, a failed save or an interrupt included, undoes all of
// it, so the catalog, the manifest and the files under the root are as they were before the call.
//
// Removals take only what the workspace placed and then directories only when empty (see
// materializer.hpp); the files they take wait in the trash until the save has succeeded. They change
// the catalog first, so that the new manifest is written while the files go to the trash.
#include <functional>
#include <iterator>
#include <optional>
#include <span>

#include <unordered_set>

#include "catalog.hpp"
#include "fs.hpp"
#include "workers.hpp"
#include "unit.hpp"
#include "workspace.hpp"

namespace brindlex {
namespace {

// The parent of a normalised virtual path's text, as a path: "/a" -> "/", "a" -> "", "/" -> none.
std::optional<std::string_view> virtual_parent(std::string_view text) {
  if (text == "/") return std::nullopt;
  const std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::string_view();
  if (slash == 0) return text.substr(0, 1);
  return text.substr(0, slash);
}

// The place under the root that a virtual path names: "/a/b" and "a/b" are the same place.
std::string_view place_key(std::string_view text) { return text.starts_with('/') ? text.substr(1) : text; }

// Records a removal plan in the journal, carries it out, and lets the caller change the catalog.
Result<void> remove_planned(Workspace& ws, Unit& unit, RemovalPlan plan, std::string_view op) {
  if (plan.empty()) return {};
  Site site = unit.site();
  journal::Intent intent = unit.intent(op);
  plan.intend(site.undo, intent);
  if (auto recorded = unit.record(intent); !recorded) return recorded;
  return ws.materializer.remove(std::move(plan), site);
}

// For a removal whose catalog change is made (since `mark`): starts writing the new manifest, and
// meanwhile removes from the disk what the removed entries placed, planned from those entries as the
// catalog keeps them for an undo (nothing is copied). The caller then commits.
Result<void> remove_saving(Workspace& ws, Unit& unit, std::size_t mark, const VirtualPath& subtree,
                           std::string_view op) {
  unit.start_save();
  RemovalPlan plan = ws.materializer.plan_removal(ws.catalog.removed_since(mark), subtree, unit.root(), *ws.env.sink);
  return remove_planned(ws, unit, std::move(plan), op);
}

// Moves what lies at `from`'s place under the root to `to`'s, as one rename, so that every placed
// file of the moving subtree follows its entry: a real directory there (whoever made it: the files
// of the entries under it are inside), or the file or link this strategy placed for `from` itself.
// Anything else stays. Refused when the root itself would move, or when an entry that does not
// move has its place inside what would (its file would leave it behind).
Result<void> move_on_disk(Workspace& ws, Unit& unit, const VirtualPath& from, const VirtualPath& to,
                          const std::string& src, const std::string& dst) {
  if (src.empty()) return fail(Error::invalid_path("cannot move " + from.text() + ": it is the workspace root"));
  for (const CatalogEntry& e : ws.catalog.entries()) {
    const std::string& text = e.virtual_path.text();
    if (is_at_or_under(text, from.text())) continue;
    const std::string_view key = place_key(text);
    if (key.starts_with(src) && (key.size() == src.size() || key[src.size()] == '/')) {
      return fail(Error::invalid_path("cannot move " + from.text() + ": " + text + " has its place inside it"));
    }
  }
  const fs::RootDir& root = unit.root();
  auto st = root.stat(src);
  if (!st) {
    const int e = st.error().os_errno();
    if (e == ELOOP) return fail(fs::through_link_error(from.text(), {}));
    if (e == ENOENT || e == ENOTDIR) return {};  // nothing there
    return fail(st.error());
  }
  const CatalogEntry* entry = ws.catalog.find(from.text());
  const fs::NodeKind placed_kind =
      ws.materializer.strategy == MaterializeStrategy::Symlink ? fs::NodeKind::Symlink : fs::NodeKind::File;
  const bool moves = st->kind == fs::NodeKind::Directory ||
                     (entry != nullptr && entry->metadata.entry_type == EntryType::File && entry->materialized &&
                      st->kind == placed_kind);
  if (!moves) return {};

  journal::Intent intent = unit.intent("mv");
  Unit::NewPaths paths;
  paths.add_missing_parents(root, dst, intent);
  if (auto recorded = unit.record(intent); !recorded) return recorded;
  Site site = unit.site();
  auto dst_dir = root.make_dirs(fs::split_parent(dst).first, 0777,
                                [&](std::string_view made) { site.undo.created(std::string(made), true); });
  if (!dst_dir) {
    if (dst_dir.error().os_errno() == ELOOP) return fail(fs::through_link_error(to.text(), {}));
    return fail(dst_dir.error());
  }
  // A file or link moves only while it is still the node judged above; a directory whatever it holds.
  std::optional<fs::FileStatus> expect;
  if (st->kind != fs::NodeKind::Directory) expect = *st;
  auto moved = unit.door().carry_out(DiskStep::rename(src, dst, std::move(expect), "mv"));
  if (!moved) return fail(moved.error());
  return {};
}

}  // namespace

namespace {

// One stretch of a rebase, checked: the new paths in order up to the first failure.
struct CheckedPart {
  std::vector<VirtualPath> new_paths;
  std::optional<Error> error;             // the first failure, in order
  std::optional<std::size_t> first_held;  // the first new path the catalog holds (index in the part)
};

// What each stretch of a rebase is checked against.
struct RebaseCheck {
  const Catalog& catalog;
  const VirtualPath& from;
  const VirtualPath& to;
  bool is_move;
  bool look_up;  // whether a new path may be held in the catalog at all
  const fs::RootDir& root;
};

// Rebases the entries at `positions` and checks each new place in turn: not taken in the catalog
// (a place an entry of a moving subtree holds now is free once the move is done) nor on disk, and,
// with `targets`, not met twice. Reads the catalog only, so two stretches may be checked at once.
CheckedPart check_part(const RebaseCheck& check, std::span<const std::size_t> positions,
                       std::unordered_set<std::string_view>* targets) {
  const auto& entries = check.catalog.entries();
  CheckedPart part;
  part.new_paths.reserve(positions.size());  // kept in place, so that `targets` can view them
  fs::StatCursor disk(check.root);
  auto failed = [&](Error e) {
    part.error = std::move(e);
    return std::move(part);
  };
  for (std::size_t i : positions) {
    auto new_path = rebase_virtual_path(entries[i].virtual_path, check.from, check.to);
    if (!new_path) return failed(new_path.error());
    const VirtualPath& path = part.new_paths.emplace_back(std::move(*new_path));
    const std::string& text = path.text();
    if (targets != nullptr && !targets->insert(place_key(text)).second) return failed(Error::already_exists(text));
    if (check.look_up) {
      const CatalogEntry* exact = check.catalog.find(text);
      if (exact != nullptr && !part.first_held) part.first_held = part.new_paths.size() - 1;
      const CatalogEntry* occupant = exact != nullptr ? exact : check.catalog.find_other_form(text);
      if (occupant != nullptr) {
        if (check.is_move && is_at_or_under(occupant->virtual_path.text(), check.from.text())) continue;  // vacated
        return failed(Error::already_exists(text));
      }
    }
    std::string storage;
    auto place = Materializer::place_of(path, storage);
    if (!place) return failed(place.error());
    auto st = disk.stat(*place);
    if (st) return failed(Error::already_exists(text));
    if (st.error().os_errno() == ELOOP) return failed(fs::through_link_error(text, {}));
  }
  return part;
}

}  // namespace

Result<Catalog::Rebase> Workspace::check_rebase(const VirtualPath& from, const VirtualPath& to, bool is_move,
                                                const fs::RootDir& root) const {
  if (!catalog.position(from.text())) return fail(Error::not_found(from.text()));  // builds the index, too
  Catalog::Subtree subtree = catalog.rebase_scan(from.text(), to.text());
  Catalog::Rebase plan;
  plan.positions = std::move(subtree.positions);
  const std::span<const std::size_t> positions = plan.positions;

  // Distinct absolute paths in normal form stay distinct when re-rooted onto a normal absolute
  // path; only other forms (relative, or read verbatim from a manifest) can meet at one place.
  const bool may_meet = !subtree.all_normal || !to.text().starts_with('/') || !VirtualPath::is_normal(to.text());
  plan.may_collide = may_meet;
  const RebaseCheck check{catalog, from, to, is_move, may_meet || subtree.target_place_taken, root};

  // A large subtree is checked in two halves at once, the second half's findings counting after the
  // first's as one pass would find them. Places that may meet are tracked in one set, on one thread.
  CheckedPart first;
  CheckedPart second;
  if (!may_meet && fs::two_threads_pay(env, positions.size())) {
    const std::size_t half = positions.size() / 2;
    catalog.share_reads();
    const fs::Task halves[] = {[&](const fs::InterruptCheck&) -> Result<void> {
                                 first = check_part(check, positions.first(half), nullptr);
                                 return {};
                               },
                               [&](const fs::InterruptCheck&) -> Result<void> {
                                 second = check_part(check, positions.subspan(half), nullptr);
                                 return {};
                               }};
    if (auto checked = fs::run_parallel(env, halves); !checked) return fail(checked.error());
  } else {
    std::unordered_set<std::string_view> targets;
    if (may_meet) targets.reserve(positions.size());
    first = check_part(check, positions, may_meet ? &targets : nullptr);
  }
  if (first.error) return fail(std::move(*first.error));
  if (second.error) return fail(std::move(*second.error));
  plan.new_paths = std::move(first.new_paths);
  if (first.first_held) {
    plan.first_held = first.first_held;
  } else if (second.first_held) {
    plan.first_held = plan.new_paths.size() + *second.first_held;
  } else {
    plan.first_held = Catalog::Rebase::kNoneHeld;
  }
  std::ranges::move(second.new_paths, std::back_inserter(plan.new_paths));
  // The mount rule map keeps, for the roots a move takes along and the mounts of those that stay
  // (of a source that is away, no entry holds the mount to be met above).
  if (auto mounts = catalog.check_mounts_of_rebase(from, to, plan, is_move); !mounts) return fail(mounts.error());
  return plan;
}

Result<std::vector<CatalogEntry>> Workspace::preflight_rebase(const VirtualPath& from, const VirtualPath& to,
                                                              bool is_move, const fs::RootDir& root) const {
  auto plan = check_rebase(from, to, is_move, root);
  if (!plan) return fail(plan.error());
  std::vector<CatalogEntry> planned;
  planned.reserve(plan->positions.size());
  for (std::size_t k = 0; k < plan->positions.size(); ++k) {
    CatalogEntry copy = catalog.entries()[plan->positions[k]];
    copy.virtual_path = std::move(plan->new_paths[k]);
    copy.materialized = false;
    copy.node = {};
    planned.push_back(std::move(copy));
  }
  return planned;
}

Result<void> Workspace::cp(const VirtualPath& from, const VirtualPath& to) {
  auto unit = Unit::begin(unit_ground());
  if (!unit) return fail(unit.error());
  auto planned = preflight_rebase(from, to, false, unit->root());
  if (!planned) return fail(planned.error());

  if (auto recorded = unit->record_placements("cp", *planned); !recorded) return fail(recorded.error());
  Site site = unit->site();
  auto placed = materializer.place_all(*planned, site);
  if (!placed) return fail(placed.error());

  // Every copy is placed, and the checks above are the catalog's own: the copies join it as they
  // stand, in the order of their originals, without a second scan of the subtree.
  for (std::size_t i = 0; i < planned->size(); ++i) {
    (*planned)[i].materialized = true;
    (*planned)[i].node = (*placed)[i];
  }
  if (auto added = catalog.add_entries(std::move(*planned)); !added) return fail(added.error());
  return unit->commit();
}

Result<void> Workspace::mv(const VirtualPath& from, const VirtualPath& to) {
  auto unit = Unit::begin(unit_ground());
  if (!unit) return fail(unit.error());
  auto plan = check_rebase(from, to, true, unit->root());
  if (!plan) return fail(plan.error());

  if (materializer.writes()) {
    auto src = Materializer::relative_path(from);
    if (!src) return fail(src.error());
    auto dst = Materializer::relative_path(to);
    if (!dst) return fail(dst.error());
    // Onto itself: nothing moves on disk, and the catalog refuses below.
    if (*src != *dst) {
      if (auto moved = move_on_disk(*this, *unit, from, to, *src, *dst); !moved) return fail(moved.error());
    }
  }

  if (auto moved = catalog.mv(from, to, std::move(*plan)); !moved) return fail(moved.error());
  return unit->commit();
}

Result<void> Workspace::rename(const VirtualPath& path, std::string_view new_name) {
  if (new_name.empty()) return fail(Error::invalid_path("new name must not be empty"));
  if (new_name.find_first_of("/\\") != std::string_view::npos) {
    return fail(Error::invalid_path("new name must not contain path separators"));
  }
  const auto parent = virtual_parent(path.text());
  if (!parent) return fail(Error::invalid_path("cannot rename root"));

  std::string destination(*parent);
  if (*parent != "/") destination += '/';
  destination += new_name;
  auto to = VirtualPath::make(std::move(destination));
  if (!to) return fail(to.error());
  return mv(path, *to);
}

Result<void> Workspace::mkdir(const VirtualPath& path) {
  // A path the materializer can never place (inside the metadata directory) would give an entry that
  // no strategy could hold and no rmdir could remove.
  auto rel = Materializer::relative_path(path);
  if (!rel) return fail(rel.error());
  auto unit = Unit::begin(unit_ground());
  if (!unit) return fail(unit.error());
  // "/m" and "m" are one place on disk: a second entry there would share (and later remove) it.
  if (catalog.find_same_place(path.text()) != nullptr) return fail(Error::already_exists(path.text()));

  if (auto made = catalog.mkdir(path); !made) return fail(made.error());
  const CatalogEntry entry = *catalog.find(path.text());
  if (auto recorded = unit->record_placements("mkdir", std::span(&entry, 1)); !recorded) return fail(recorded.error());
  Site site = unit->site();
  auto placed = materializer.materialize_entry(entry, site);
  if (!placed) return fail(placed.error());
  if (placed->node.known()) catalog.set_node(*catalog.position(path.text()), placed->node);
  return unit->commit();
}

Result<void> Workspace::rmdir(const VirtualPath& path, bool recursive) {
  auto unit = Unit::begin(unit_ground());
  if (!unit) return fail(unit.error());
  if (catalog.find(path.text()) == nullptr) return fail(Error::not_found(path.text()));
  const std::size_t mark = catalog.savepoint();
  if (auto removed = catalog.rmdir(path, recursive); !removed) return fail(removed.error());  // not empty
  if (auto removed = remove_saving(*this, *unit, mark, path, "rmdir"); !removed) return fail(removed.error());
  return unit->commit();
}

Result<std::uint64_t> Workspace::unmap(const VirtualPath& mount) {
  auto unit = Unit::begin(unit_ground());
  if (!unit) return fail(unit.error());
  const std::size_t mark = catalog.savepoint();
  const std::size_t removed = catalog.unmap(mount);
  if (auto gone = remove_saving(*this, *unit, mark, mount, "unmap"); !gone) return fail(gone.error());
  if (auto saved = unit->commit(); !saved) return fail(saved.error());
  return removed;
}

}  // namespace brindlex
