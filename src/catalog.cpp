#include "catalog.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "fs.hpp"
#include "undo.hpp"

namespace brindlex {
namespace {

// Walks the components of a host path the way path comparison sees them: a leading "/" is one root
// component, a leading "." of a relative path is kept, empty and other "." components are skipped.
class HostComponents {
 public:
  explicit HostComponents(std::string_view path) : rest_(path) {
    if (rest_.starts_with('/')) {
      pending_ = "/";
    } else if (rest_ == "." || rest_.starts_with("./")) {
      pending_ = ".";
      rest_.remove_prefix(1);
    }
  }

  // Stores the next component in `out`; false at the end.
  bool next(std::string_view& out) {
    if (!pending_.empty()) {
      out = pending_;
      pending_ = {};
      return true;
    }
    for (;;) {
      while (rest_.starts_with('/')) rest_.remove_prefix(1);
      if (rest_.empty()) return false;
      const std::size_t end = rest_.find('/');
      const std::string_view name = rest_.substr(0, end);
      rest_.remove_prefix(name.size());
      if (name != ".") {
        out = name;
        return true;
      }
    }
  }

 private:
  std::string_view rest_;
  std::string_view pending_;
};

struct Rebased {
  VirtualPath path;
  // True when normalising the joined text changed it; only then can two distinct old paths meet.
  bool normalised;
};

// rebase_virtual_path, also telling whether normalisation was needed. A joined text that is already
// normal is taken as it stands, which saves re-parsing every moved path.
Result<Rebased> rebase(std::string_view path, const VirtualPath& from, const VirtualPath& to) {
  const std::string& from_text = from.text();
  if (path == from_text) return Rebased{to, false};
  if (!is_at_or_under(path, from_text)) {
    std::string message(path);
    message += " is not under ";
    message += from_text;
    return fail(Error::invalid_path(std::move(message)));
  }
  const std::size_t prefix_size = from_text == "/" ? 1 : from_text.size() + 1;
  const std::string_view rest = path.substr(prefix_size);
  const std::string& to_text = to.text();
  std::string joined;
  joined.reserve(to_text.size() + 1 + rest.size());
  joined += to_text;
  if (to_text != "/") joined += '/';
  joined += rest;
  // An empty rest (a path written with a trailing "/") rebased onto "/" gives "/" itself: normal
  // text, yet it may meet another rebased path, so it counts as normalised.
  if (VirtualPath::is_normal(joined)) return Rebased{VirtualPath::verbatim(std::move(joined)), rest.empty()};
  auto made = VirtualPath::make(std::move(joined));
  if (!made) return fail(std::move(made.error()));
  return Rebased{std::move(*made), true};
}

// The first path of `paths` (in order) equal to an earlier one, or nullptr.
const VirtualPath* first_repeated(const std::vector<VirtualPath>& paths) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(paths.size());
  for (const VirtualPath& p : paths) {
    if (!seen.insert(p.text()).second) return &p;
  }
  return nullptr;
}

Result<void> check_overlap(std::string_view source, const std::string& source_comparable,
                           std::string_view materialized, const std::string& materialized_comparable) {
  if (relation_to_root(source_comparable, materialized_comparable) != RootRelation::Apart) {
    return fail(Error::path_overlap("source " + quoted(source) + " and materialized " +
                                    quoted(materialized) + " overlap"));
  }
  return {};
}

Result<void> check_overlap(fs::FileSystem& files, std::string_view source, const std::string& source_comparable,
                           std::string_view materialized) {
  return check_overlap(source, source_comparable, materialized, comparable_path(files, std::string(materialized)));
}

// The place under the root a virtual path names: "/a/b" and "a/b" are one place.
std::string_view place_of(std::string_view path) { return path.starts_with('/') ? path.substr(1) : path; }

// Whether the place `place` is `top` or lies under it ("" is the root's place, holding all).
bool place_at_or_under(std::string_view place, std::string_view top) {
  if (top.empty()) return true;
  return place.starts_with(top) && (place.size() == top.size() || place[top.size()] == '/');
}

}  // namespace

// --- Construction ---

Catalog Catalog::create(std::string root, MaterializeStrategy strategy, const Env& env) {
  Catalog catalog;
  catalog.env_ = env;
  const std::uint64_t now = env.now_epoch_secs();
  catalog.manifest_.version = 1;
  catalog.manifest_.created_at_epoch_secs = now;
  catalog.manifest_.updated_at_epoch_secs = now;
  catalog.manifest_.strategy = strategy;
  catalog.materialized_root_ = std::move(root);
  return catalog;
}

Catalog Catalog::from_manifest(Manifest manifest, std::string root, const Env& env) {
  Catalog catalog;
  catalog.env_ = env;
  catalog.manifest_ = std::move(manifest);
  catalog.materialized_root_ = std::move(root);
  return catalog;
}

Catalog::Catalog(const Catalog& other)
    : manifest_(other.manifest_), materialized_root_(other.materialized_root_), index_(other.index_),
      indexed_(other.indexed_), env_(other.env_) {}

Catalog& Catalog::operator=(const Catalog& other) {
  if (this != &other) *this = Catalog(other);
  return *this;
}

Catalog::Catalog(Catalog&& other) noexcept
    : manifest_(std::move(other.manifest_)), materialized_root_(std::move(other.materialized_root_)),
      index_(std::move(other.index_)), indexed_(other.indexed_), sources_(std::move(other.sources_)),
      sourced_(other.sourced_), env_(other.env_), log_(std::exchange(other.log_, nullptr)),
      own_log_(std::move(other.own_log_)) {
  if (log_ != nullptr) log_->attach(this);
}

Catalog& Catalog::operator=(Catalog&& other) noexcept {
  if (this == &other) return *this;
  detach();
  manifest_ = std::move(other.manifest_);
  materialized_root_ = std::move(other.materialized_root_);
  index_ = std::move(other.index_);
  indexed_ = other.indexed_;
  sources_ = std::move(other.sources_);
  sourced_ = other.sourced_;
  env_ = other.env_;
  log_ = std::exchange(other.log_, nullptr);
  own_log_ = std::move(other.own_log_);
  if (log_ != nullptr) log_->attach(this);
  return *this;
}

Catalog::~Catalog() { detach(); }

bool Catalog::operator==(const Catalog& other) const {
  return manifest_ == other.manifest_ && materialized_root_ == other.materialized_root_;
}

void Catalog::rebuild_index() {
  index_.rebuild(manifest_.entries);
  indexed_ = true;
}

const PathIndex& Catalog::index() const {
  if (!indexed_) {
    index_.rebuild(manifest_.entries);
    indexed_ = true;
  }
  return index_;
}

PathIndex& Catalog::index() {
  std::as_const(*this).index();
  return index_;
}

void Catalog::stamp_update() {
  record({.kind = Inverse::Kind::Stamp, .value = manifest_.updated_at_epoch_secs});
  manifest_.updated_at_epoch_secs = env_.now_epoch_secs();
}

void Catalog::record(Inverse inverse) {
  if (log_ != nullptr) log_->record_catalog(std::move(inverse));
}

// Removes the entries for which `remove` holds in one pass, survivors keeping their order. The index
// follows along: a removed path's key is erased, and a survivor that shifts down gets its new
// position, one probe each, which is much cheaper than re-inserting every path; when most of a
// large list shifts, one pass over the index's arrays in memory order does it instead (probing
// at random for each would cost a cache miss each). With duplicate paths in the list a key may
// name either twin, so the index is rebuilt instead. While the catalog records into an undo log,
// the removed entries move into the log's record for the undo; nothing copies them.
template <class Remove>
std::size_t Catalog::remove_entries(Remove remove) {
  auto& entries = manifest_.entries;
  PathIndex& index = this->index();
  const bool has_duplicates = index.size() != entries.size();
  Inverse reinsert{.kind = Inverse::Kind::Reinsert};
  // Found first: the record is reserved whole (growing it as it fills would move every entry in it
  // again and again), and how much of the list shifts decides how the index follows.
  std::vector<std::size_t> gone;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (remove(std::as_const(entries[i]))) gone.push_back(i);
  }
  if (gone.empty()) return 0;
  if (recording()) reinsert.entries.reserve(gone.size());
  constexpr std::size_t kShiftsForOnePass = 1 << 16;
  const bool one_pass = !has_duplicates && entries.size() - gone.front() - gone.size() > kShiftsForOnePass;
  // The source tree follows the compaction when it describes the whole list; otherwise it is
  // built again when next needed.
  sourced_ = sourced_ && sources_.size() == entries.size();
  std::size_t kept = gone.front();
  auto next_gone = gone.begin();
  for (std::size_t i = gone.front(); i < entries.size(); ++i) {
    CatalogEntry& entry = entries[i];
    if (next_gone != gone.end() && *next_gone == i) {
      ++next_gone;
      if (!has_duplicates) index.erase(entry.virtual_path.text());
      if (recording()) reinsert.entries.emplace_back(i, std::move(entry));
      continue;
    }
    if (!has_duplicates && !one_pass) index.set_position(entry.virtual_path.text(), kept);
    entries[kept] = std::move(entry);
    if (sourced_) sources_.move(i, kept);
    ++kept;
  }
  if (one_pass) index.close_gaps(gone);
  const std::size_t removed = entries.size() - kept;
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
  if (sourced_) sources_.truncate(kept);
  if (has_duplicates && removed != 0) rebuild_index();
  if (removed != 0) record(std::move(reinsert));
  return removed;
}

// --- Undo ---

std::vector<const CatalogEntry*> Catalog::removed_since(std::size_t savepoint) const {
  std::vector<const CatalogEntry*> out;
  if (log_ == nullptr) return out;
  const auto& steps = log_->catalog_steps_;
  std::size_t first = steps.size();
  while (first > 0 && log_->step_of(first - 1) >= savepoint) --first;
  for (std::size_t i = first; i < steps.size(); ++i) {
    if (steps[i].inverse.kind != Inverse::Kind::Reinsert) continue;
    for (const auto& [position, entry] : steps[i].inverse.entries) out.push_back(&entry);
  }
  return out;
}

void Catalog::record_into(UndoLog& log) {
  detach();
  log_ = &log;
  log.attach(this);
}

void Catalog::checkpoint() {
  if (log_ != nullptr) return;
  own_log_ = std::make_unique<UndoLog>();
  log_ = own_log_.get();
  log_->attach(this);
}

void Catalog::detach() {
  if (log_ != nullptr && log_ != own_log_.get() && log_->catalog_ == this) log_->attach(nullptr);
  log_ = nullptr;
  own_log_.reset();
}

void Catalog::release() { detach(); }

void Catalog::restore() {
  if (log_ == nullptr) return;
  restore_to(0);
  detach();
}

std::size_t Catalog::savepoint() const { return log_ != nullptr ? log_->mark() : 0; }

void Catalog::restore_to(std::size_t savepoint) {
  if (log_ == nullptr) return;
  // Only disk steps can fail, and a log of its own holds none; a unit runs its log back itself,
  // reporting what fails, rather than through here.
  (void)log_->rollback_to(savepoint);
}

void Catalog::undo(Inverse& inv) {
  auto& entries = manifest_.entries;
  auto& roots = manifest_.source_roots;
  switch (inv.kind) {
    case Inverse::Kind::Truncate:
      entries.resize(std::min(entries.size(), inv.count));
      break;
    case Inverse::Kind::Reinsert: {
      // Ascending positions of the list as it was: each goes back in front of what followed it.
      std::vector<CatalogEntry> merged;
      merged.reserve(entries.size() + inv.entries.size());
      std::size_t next = 0;
      for (auto& [position, entry] : inv.entries) {
        while (merged.size() < position && next < entries.size()) merged.push_back(std::move(entries[next++]));
        merged.push_back(std::move(entry));
      }
      while (next < entries.size()) merged.push_back(std::move(entries[next++]));
      entries = std::move(merged);
      break;
    }
    case Inverse::Kind::Rename:
      for (auto& [position, path] : inv.paths) entries[position].virtual_path = std::move(path);
      break;
    case Inverse::Kind::PopRoot:
      roots.resize(std::min(roots.size(), inv.count));
      break;
    case Inverse::Kind::ReinsertRoots:
      for (auto& [position, root] : inv.roots) {
        roots.insert(roots.begin() + static_cast<std::ptrdiff_t>(std::min(position, roots.size())), std::move(root));
      }
      break;
    case Inverse::Kind::Flag:
      entries[static_cast<std::size_t>(inv.value)].materialized = inv.flag;
      break;
    case Inverse::Kind::Stamp:
      manifest_.updated_at_epoch_secs = inv.value;
      break;
    case Inverse::Kind::Entry:
      entries[inv.entries[0].first] = std::move(inv.entries[0].second);
      break;
    case Inverse::Kind::Remount:
      for (auto& [position, root] : inv.roots) roots[position] = std::move(root);
      break;
  }
  indexed_ = false;  // rebuilt by the next lookup
  sourced_ = false;
}

// --- Lookups ---

const SourceTree& Catalog::source_tree() const {
  const auto& entries = manifest_.entries;
  // Directories are never taken out one by one: once mostly stale, the tree starts over.
  if (!sourced_ || sources_.size() > entries.size() || sources_.directories() > 2 * entries.size() + 4096) {
    sources_.clear();
    sources_.reserve(entries.size());
    sourced_ = true;
  }
  std::string storage;
  for (std::size_t i = sources_.size(); i < entries.size(); ++i) sources_.append(key_of(entries[i].source_path.bytes, storage));
  return sources_;
}

std::vector<std::size_t> Catalog::positions_by_source(std::span<const std::string> exact,
                                                      std::span<const std::string> subtrees) const {
  std::string storage;
  return source_tree().gather(exact, subtrees,
                              [&](std::size_t i) { return key_of(manifest_.entries[i].source_path.bytes, storage); });
}

// The entry a candidate slot names is asked for before the key is compared: on a large catalog the
// slot, the key and the entry are each a likely cache miss, and this lets the last two overlap.
const CatalogEntry* Catalog::find(std::string_view path) const {
  const CatalogEntry* entries = manifest_.entries.data();
  const auto at = index().find(path, [&](std::size_t candidate) { __builtin_prefetch(entries + candidate); });
  return at ? entries + *at : nullptr;
}

std::optional<std::size_t> Catalog::position(std::string_view path) const {
  return index().find(path);
}

const CatalogEntry* Catalog::find_same_place(std::string_view path) const {
  if (const CatalogEntry* entry = find(path)) return entry;
  return find_other_form(path);
}

const CatalogEntry* Catalog::find_other_form(std::string_view path) const {
  if (path.starts_with('/')) {
    if (index().relative_keys() == 0) return nullptr;
    const std::string_view relative = path.substr(1);
    return relative.empty() ? nullptr : find(relative);
  }
  std::string absolute;
  absolute.reserve(path.size() + 1);
  absolute += '/';
  absolute += path;
  return find(absolute);
}

Result<const CatalogEntry*> Catalog::get(const VirtualPath& path) const {
  const CatalogEntry* entry = find(path.text());
  if (entry == nullptr) return fail(Error::not_found(path.text()));
  return entry;
}

Result<const SourcePath*> Catalog::resolve(const VirtualPath& path) const {
  const CatalogEntry* entry = find(path.text());
  if (entry == nullptr) return fail(Error::not_found(path.text()));
  return &entry->source_path;
}

// --- Scans ---

Result<std::vector<CatalogEntry>> Catalog::entries_under(const VirtualPath& path) const {
  if (!position(path.text())) return fail(Error::not_found(path.text()));
  std::vector<CatalogEntry> out;
  for (const CatalogEntry& entry : manifest_.entries) {
    if (is_at_or_under(entry.virtual_path.text(), path.text())) out.push_back(entry);
  }
  return out;
}

namespace {

// is_at_or_under(key, base) for one base and many keys, the cheapest rejection first: most keys of
// a large catalog already differ from the base in its last byte.
class AtOrUnder {
 public:
  explicit AtOrUnder(std::string_view base) : base_(base), root_(base == "/") {}
  bool operator()(std::string_view key) const {
    const std::size_t n = base_.size();
    if (root_ || n == 0) return is_at_or_under(key, base_);
    return key.size() >= n && key[n - 1] == base_[n - 1] && std::memcmp(key.data(), base_.data(), n) == 0 &&
           (key.size() == n || key[n] == '/');
  }

 private:
  std::string_view base_;
  bool root_;
};

// A key's record moves to the arena's end when it is re-keyed, so positions read from the arena
// need sorting once the catalog has been edited.
void sort_positions(std::vector<std::size_t>& positions) {
  if (!std::ranges::is_sorted(positions)) std::ranges::sort(positions);
}

}  // namespace

// Both read the keys from the index's dense arena rather than from the list, whose paths sit in as
// many scattered heap blocks. With twins in the list the index holds only one of them: then the
// list is read instead.
template <class Visit>
void Catalog::for_each_path(Visit visit) const {
  const PathIndex& keys = index();
  if (keys.size() == manifest_.entries.size()) {
    keys.for_each(visit);
    return;
  }
  for (std::size_t i = 0; i < manifest_.entries.size(); ++i) visit(manifest_.entries[i].virtual_path.text(), i);
}

std::vector<std::size_t> Catalog::positions_at_or_under(std::string_view path) const {
  std::vector<std::size_t> positions;
  const AtOrUnder under(path);
  for_each_path([&](std::string_view key, std::size_t position) {
    if (under(key)) positions.push_back(position);
  });
  sort_positions(positions);
  return positions;
}

Catalog::Subtree Catalog::rebase_scan(std::string_view from, std::string_view to) const {
  Subtree out;
  const AtOrUnder moving(from);
  const std::string_view to_place = to.starts_with('/') ? to.substr(1) : to;
  out.target_place_taken = to_place.empty();  // every place is under the root's: no need to look
  const bool relative_keys = index().relative_keys() != 0;
  const std::string absolute = "/" + std::string(to_place);
  const AtOrUnder absolute_target(absolute), relative_target(to_place);
  for_each_path([&](std::string_view key, std::size_t position) {
    if (moving(key)) {
      out.positions.push_back(position);
      out.all_normal = out.all_normal && key.starts_with('/') && VirtualPath::is_normal(key);
    }
    if (!out.target_place_taken && (absolute_target(key) || (relative_keys && relative_target(key)))) {
      out.target_place_taken = true;
    }
  });
  sort_positions(out.positions);
  return out;
}

std::vector<const CatalogEntry*> Catalog::find_all_by_source(const SourcePath& source) const {
  std::vector<const CatalogEntry*> out;
  for (const CatalogEntry& entry : manifest_.entries) {
    if (host_path_equals(entry.source_path.bytes, source.bytes)) out.push_back(&entry);
  }
  return out;
}

// --- Appends ---

Result<void> Catalog::add_entries(std::vector<CatalogEntry> entries) {
  auto& list = manifest_.entries;
  record({.kind = Inverse::Kind::Truncate, .count = list.size()});
  // Grown geometrically: appending entries one call at a time must not copy the list each time.
  if (list.capacity() < list.size() + entries.size()) {
    list.reserve(std::max(list.size() + entries.size(), list.capacity() * 2));
  }
  PathIndex& index = this->index();
  index.reserve(list.size() + entries.size());
  for (CatalogEntry& entry : entries) {
    list.push_back(std::move(entry));
    if (index.try_insert(list.back().virtual_path.text(), list.size() - 1)) {
      Error clash = Error::already_exists(list.back().virtual_path.text());
      list.pop_back();
      return fail(std::move(clash));
    }
  }
  stamp_update();
  return {};
}

Result<void> Catalog::add_source_root(SourceRoot root) {
  if (auto checked = check_source_root(root.source_path); !checked) return checked;
  record({.kind = Inverse::Kind::PopRoot, .count = manifest_.source_roots.size()});
  manifest_.source_roots.push_back(std::move(root));
  stamp_update();
  return {};
}

namespace {

// The same source mapped again (under any spelling): where it is mapped says what to do about it.
Error already_mapped(const std::string& source, const SourceRoot& existing) {
  const std::string& as = existing.source_path.bytes;
  return Error::path_overlap("source root " + quoted(source) + " is already mapped at " +
                             existing.virtual_mount.text() + (as == source ? "" : " (as " + quoted(as) + ")"));
}

}  // namespace

Result<void> Catalog::check_source_root(const SourcePath& source_path) const {
  fs::FileSystem& files = env_.files();
  const std::string& source = source_path.bytes;
  const std::string comparable = comparable_path(files, source);
  if (auto checked = check_overlap(files, source, comparable, materialized_root_); !checked) return checked;
  for (const SourceRoot& existing : manifest_.source_roots) {
    const std::string existing_comparable = comparable_path(files, existing.source_path.bytes);
    if (host_path_equals(comparable, existing_comparable)) return fail(already_mapped(source, existing));
    if (host_path_starts_with(comparable, existing_comparable) ||
        host_path_starts_with(existing_comparable, comparable)) {
      return fail(Error::path_overlap("source root " + quoted(source) +
                                      " overlaps existing source root " +
                                      quoted(existing.source_path.bytes)));
    }
  }
  return {};
}

Result<void> Catalog::validate_no_overlap(std::string_view source, std::string_view materialized) const {
  return check_overlap(env_.files(), source, comparable_path(env_.files(), std::string(source)), materialized);
}

std::string Catalog::comparable_root() const { return comparable_path(env_.files(), materialized_root_); }

Result<void> Catalog::check_outside_root(std::string_view source, const std::string& root_comparable) const {
  return check_overlap(source, comparable_path(env_.files(), std::string(source)), materialized_root_,
                       root_comparable);
}

// --- The mount rule ---

Result<void> Catalog::check_mount_free(const VirtualPath& mount) const {
  const std::string_view place = place_of(mount.text());
  const bool taken = find_same_place(mount.text()) != nullptr ||
                     std::ranges::any_of(manifest_.source_roots,
                                         [&](const SourceRoot& r) { return place_of(r.virtual_mount.text()) == place; });
  if (taken) return fail(Error::already_exists(mount.text()));
  return {};
}

Result<void> Catalog::check_mounts_of_rebase(const VirtualPath& from, const VirtualPath& to, const Rebase& rebase,
                                             bool is_move) const {
  const auto& roots = manifest_.source_roots;
  // What a move takes along: the entries and the roots at or under `from`, by text as mv moves them.
  auto moves = [&](std::string_view path) { return is_move && is_at_or_under(path, from.text()); };
  auto stays_at = [&](const CatalogEntry* e) { return e != nullptr && !moves(e->virtual_path.text()); };
  for (const SourceRoot& root : roots) {
    if (!moves(root.virtual_mount.text())) continue;
    auto moved = rebase_virtual_path(root.virtual_mount, from, to);
    if (!moved) return fail(std::move(moved.error()));
    const std::string_view place = place_of(moved->text());
    const bool taken = stays_at(find(moved->text())) || stays_at(find_other_form(moved->text())) ||
                       std::ranges::any_of(roots, [&](const SourceRoot& r) {
                         return !moves(r.virtual_mount.text()) && place_of(r.virtual_mount.text()) == place;
                       });
    if (taken) return fail(Error::already_exists(moved->text()));
  }
  // An entry lands only at or under `to` (by place, normalisation aside): the roots that stay
  // elsewhere cannot be met, and most moves and copies look at no new path at all.
  std::vector<const SourceRoot*> within;
  for (const SourceRoot& root : roots) {
    const std::string_view mount = root.virtual_mount.text();
    if (moves(mount)) continue;
    if (rebase.may_collide || place_at_or_under(place_of(mount), place_of(to.text()))) within.push_back(&root);
  }
  if (within.empty()) return {};
  std::unordered_set<std::string_view> landing;
  landing.reserve(rebase.new_paths.size());
  for (const VirtualPath& p : rebase.new_paths) landing.insert(place_of(p.text()));
  for (const SourceRoot* root : within) {
    if (landing.contains(place_of(root->virtual_mount.text()))) return fail(Error::already_exists(root->virtual_mount.text()));
  }
  return {};
}

// --- Flags ---

void Catalog::set_materialized(std::size_t position, bool materialized) {
  CatalogEntry& entry = manifest_.entries[position];
  if (entry.materialized == materialized) return;
  record({.kind = Inverse::Kind::Flag, .value = position, .flag = entry.materialized});
  entry.materialized = materialized;
}

void Catalog::set_added_materialized(std::size_t first,
                                     const std::function<bool(const CatalogEntry&)>& unplaced) {
  auto& entries = manifest_.entries;
  // Only when the last record (its update stamp aside) is that add's own truncation do the entries
  // from `first` on all go with it; otherwise each flag is recorded as usual.
  bool added_last = true;
  if (log_ != nullptr) {
    const auto& steps = log_->catalog_steps_;
    auto last = steps.rbegin();
    while (last != steps.rend() && last->inverse.kind == Inverse::Kind::Stamp) ++last;
    added_last = last != steps.rend() && last->inverse.kind == Inverse::Kind::Truncate && last->inverse.count == first;
  }
  for (std::size_t i = first; i < entries.size(); ++i) {
    const bool placed = !unplaced(entries[i]);
    if (added_last) {
      entries[i].materialized = placed;
    } else if (entries[i].materialized != placed) {
      set_materialized(i, placed);
    }
  }
}

void Catalog::set_added_nodes(std::size_t first, std::span<const NodeId> nodes) {
  auto& entries = manifest_.entries;
  // The add's undo removes these entries whole, so their nodes need no record of their own.
  for (std::size_t i = 0; i < nodes.size() && first + i < entries.size(); ++i) entries[first + i].node = nodes[i];
}

void Catalog::set_node(std::size_t position, const NodeId& node) {
  CatalogEntry& entry = manifest_.entries[position];
  if (recording()) record({.kind = Inverse::Kind::Entry, .entries = {{position, entry}}});
  entry.node = node;
}

void Catalog::update_entry(std::size_t position, const SourceMetadata& metadata,
                           const std::optional<ContentHash>& hash, bool materialized, const NodeId& node) {
  CatalogEntry& entry = manifest_.entries[position];
  if (recording()) record({.kind = Inverse::Kind::Entry, .entries = {{position, entry}}});
  entry.metadata = metadata;
  entry.content_hash = hash;
  entry.materialized = materialized;
  entry.node = node;
}

void Catalog::set_content_hash(std::size_t position, const std::optional<ContentHash>& hash) {
  CatalogEntry& entry = manifest_.entries[position];
  if (recording()) record({.kind = Inverse::Kind::Entry, .entries = {{position, entry}}});
  entry.content_hash = hash;
}

void Catalog::set_source(std::size_t position, SourcePath source, const SourceMetadata& metadata) {
  CatalogEntry& entry = manifest_.entries[position];
  if (recording()) record({.kind = Inverse::Kind::Entry, .entries = {{position, entry}}});
  entry.source_path = std::move(source);
  entry.metadata = metadata;
  sourced_ = false;  // a rare change (a view's own file): the tree is built again when needed
  entry.content_hash.reset();
  entry.materialized = true;
}

// --- Edits ---

Result<void> Catalog::mkdir(const VirtualPath& path) {
  if (position(path.text())) return fail(Error::already_exists(path.text()));
  record({.kind = Inverse::Kind::Truncate, .count = manifest_.entries.size()});
  CatalogEntry entry;
  entry.virtual_path = path;
  entry.metadata.entry_type = EntryType::Directory;
  manifest_.entries.push_back(std::move(entry));
  index().try_insert(manifest_.entries.back().virtual_path.text(), manifest_.entries.size() - 1);
  stamp_update();
  return {};
}

Result<void> Catalog::rmdir(const VirtualPath& path, bool recursive) {
  const std::string& target = path.text();
  auto& entries = manifest_.entries;
  if (!recursive) {
    for (const CatalogEntry& entry : entries) {
      const std::string& p = entry.virtual_path.text();
      if (p != target && is_at_or_under(p, target)) {
        return fail(Error::already_exists("directory " + target + " is not empty"));
      }
    }
  }
  // Every entry at the path goes, so a duplicate loaded from disk cannot survive its twin.
  auto goes = [&](std::string_view p) { return recursive ? is_at_or_under(p, target) : p == target; };
  remove_entries([&](const CatalogEntry& entry) { return goes(entry.virtual_path.text()); });
  remove_roots(goes);
  stamp_update();
  return {};
}
template <class Goes>
void Catalog::remove_roots(Goes goes) {
  auto& roots = manifest_.source_roots;
  Inverse reinsert{.kind = Inverse::Kind::ReinsertRoots};
  std::size_t kept = 0;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (goes(std::string_view(roots[i].virtual_mount.text()))) {
      if (recording()) reinsert.roots.emplace_back(i, std::move(roots[i]));
      continue;
    }
    if (kept != i) roots[kept] = std::move(roots[i]);
    ++kept;
  }
  if (kept != roots.size()) {
    roots.erase(roots.begin() + static_cast<std::ptrdiff_t>(kept), roots.end());
    record(std::move(reinsert));
  }
}


std::size_t Catalog::unmap(const VirtualPath& mount) {
  const std::string& target = mount.text();
  const std::size_t removed =
      remove_entries([&](const CatalogEntry& entry) { return is_at_or_under(entry.virtual_path.text(), target); });
  // Only a root mounted exactly here goes: a root mounted below keeps its mapping, and a later
  // refresh brings its entries back.
  remove_roots([&](std::string_view mount) { return mount == target; });
  stamp_update();
  return removed;
}

void Catalog::unmap_all(std::span<const VirtualPath> mounts) {
  std::unordered_set<std::string_view> tops;
  for (const VirtualPath& m : mounts) tops.insert(m.text());
  const bool everything = tops.contains("/");
  // An entry goes when it, or one of its ancestors by "/", is one of the mounts.
  auto removed = [&](const CatalogEntry& entry) {
    std::string_view p = entry.virtual_path.text();
    if (everything && p.starts_with('/')) return true;
    while (!p.empty()) {
      if (tops.contains(p)) return true;
      const std::size_t slash = p.rfind('/');
      if (slash == std::string_view::npos || slash == 0) return false;
      p = p.substr(0, slash);
    }
    return false;
  };
  remove_entries(removed);
  remove_roots([&](std::string_view mount) { return tops.contains(mount); });
  stamp_update();
}

Result<void> Catalog::cp(const VirtualPath& from, const VirtualPath& to) {
  if (!position(from.text())) return fail(Error::not_found(from.text()));
  if (position(to.text())) return fail(Error::already_exists(to.text()));
  auto& entries = manifest_.entries;
  const std::size_t count = entries.size();
  PathIndex& index = this->index();

  Rebase plan;
  plan.may_collide = index.size() != count;  // the list holds duplicate paths
  for (std::size_t i : positions_at_or_under(from.text())) {
    const std::string& old_path = entries[i].virtual_path.text();
    auto rebased = rebase(old_path, from, to);
    if (!rebased) return fail(std::move(rebased.error()));
    if (index.contains(rebased->path.text())) return fail(Error::already_exists(rebased->path.text()));
    plan.may_collide = plan.may_collide || rebased->normalised;
    plan.positions.push_back(i);
    plan.new_paths.push_back(std::move(rebased->path));
  }
  if (plan.may_collide) {
    if (const VirtualPath* repeated = first_repeated(plan.new_paths)) {
      return fail(Error::already_exists(repeated->text()));
    }
  }

  record({.kind = Inverse::Kind::Truncate, .count = count});
  // Reserve first: the copies are made from entries of the same vector.
  entries.reserve(count + plan.positions.size());
  index.reserve(count + plan.positions.size());
  for (std::size_t j = 0; j < plan.positions.size(); ++j) {
    const CatalogEntry& original = entries[plan.positions[j]];
    entries.push_back(CatalogEntry{std::move(plan.new_paths[j]), original.source_path,
                                   original.content_hash, original.metadata, false, {}});
    index.try_insert(entries.back().virtual_path.text(), entries.size() - 1);
  }
  stamp_update();
  return {};
}

Result<void> Catalog::mv(const VirtualPath& from, const VirtualPath& to) {
  if (!position(from.text())) return fail(Error::not_found(from.text()));
  if (position(to.text())) return fail(Error::already_exists(to.text()));
  Rebase plan;
  for (std::size_t i : positions_at_or_under(from.text())) {
    const std::string& old_path = manifest_.entries[i].virtual_path.text();
    auto rebased = rebase(old_path, from, to);
    if (!rebased) return fail(std::move(rebased.error()));
    plan.may_collide = plan.may_collide || rebased->normalised;
    plan.positions.push_back(i);
    plan.new_paths.push_back(std::move(rebased->path));
  }
  return move_planned(std::move(plan), from, to);
}

Result<void> Catalog::mv(const VirtualPath& from, const VirtualPath& to, Rebase plan) {
  if (!position(from.text())) return fail(Error::not_found(from.text()));
  if (position(to.text())) return fail(Error::already_exists(to.text()));
  return move_planned(std::move(plan), from, to);
}

Result<void> Catalog::move_planned(Rebase plan, const VirtualPath& from, const VirtualPath& to) {
  auto& entries = manifest_.entries;
  PathIndex& index = this->index();
  const bool has_duplicates = index.size() != entries.size();
  plan.may_collide = plan.may_collide || has_duplicates;
  // Checked against every current path, the moving ones included.
  if (plan.first_held) {
    if (*plan.first_held != Rebase::kNoneHeld) return fail(Error::already_exists(plan.new_paths[*plan.first_held].text()));
  } else {
    for (const VirtualPath& p : plan.new_paths) {
      if (index.contains(p.text())) return fail(Error::already_exists(p.text()));
    }
  }
  if (plan.may_collide) {
    if (const VirtualPath* repeated = first_repeated(plan.new_paths)) {
      return fail(Error::already_exists(repeated->text()));
    }
  }

  // Positions do not change, so only the moved keys need re-keying: each old key goes while its
  // entry still holds it, and the new one comes once the entry holds that. With duplicates in the
  // list a key may not point at the moving entry, so rebuild instead.
  Inverse rename{.kind = Inverse::Kind::Rename};
  if (recording()) rename.paths.reserve(plan.positions.size());
  // Each re-keying reads an entry, its old path and two slots, all likely cache misses in a large
  // catalog. They are asked for ahead in stages (the entry, then its path, then the slots, each
  // needing the one before), so that the misses of several entries overlap.
  constexpr std::size_t kAhead = 8;
  const std::size_t count = plan.positions.size();
  auto ask_ahead = [&](std::size_t j) {
    if (j + 3 * kAhead < count) __builtin_prefetch(&entries[plan.positions[j + 3 * kAhead]]);
    if (j + 2 * kAhead < count) __builtin_prefetch(entries[plan.positions[j + 2 * kAhead]].virtual_path.text().data());
    if (has_duplicates || j + kAhead >= count) return;
    index.prefetch(entries[plan.positions[j + kAhead]].virtual_path.text());
    index.prefetch(plan.new_paths[j + kAhead].text());
  };
  for (std::size_t j = 0; j < count; ++j) {
    ask_ahead(j);
    CatalogEntry& entry = entries[plan.positions[j]];
    if (!has_duplicates) index.erase(entry.virtual_path.text());
    if (recording()) rename.paths.emplace_back(plan.positions[j], std::move(entry.virtual_path));
    entry.virtual_path = std::move(plan.new_paths[j]);
    if (!has_duplicates) index.try_insert(entry.virtual_path.text(), plan.positions[j]);
  }
  if (has_duplicates) rebuild_index();
  record(std::move(rename));

  Inverse remount{.kind = Inverse::Kind::Remount};
  auto& roots = manifest_.source_roots;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (!is_at_or_under(roots[i].virtual_mount.text(), from.text())) continue;
    auto moved = rebase_virtual_path(roots[i].virtual_mount, from, to);
    if (!moved) continue;  // cannot happen for a mount at or under `from`; it then stays
    if (recording()) remount.roots.emplace_back(i, roots[i]);
    roots[i].virtual_mount = std::move(*moved);
  }
  if (!remount.roots.empty()) record(std::move(remount));
  stamp_update();
  return {};
}

// --- Free functions ---

std::string subtree_prefix(std::string_view path) {
  if (path == "/") return "/";
  std::string prefix(path);
  prefix += '/';
  return prefix;
}

bool is_at_or_under(std::string_view path, std::string_view base) {
  if (base == "/") return path.starts_with('/');
  return path.starts_with(base) && (path.size() == base.size() || path[base.size()] == '/');
}

Result<VirtualPath> rebase_virtual_path(const VirtualPath& path, const VirtualPath& from,
                                        const VirtualPath& to) {
  auto rebased = rebase(path.text(), from, to);
  if (!rebased) return fail(std::move(rebased.error()));
  return std::move(rebased->path);
}

bool host_path_equals(std::string_view a, std::string_view b) {
  if (a == b) return true;
  HostComponents left(a), right(b);
  std::string_view l, r;
  for (;;) {
    const bool has_left = left.next(l);
    const bool has_right = right.next(r);
    if (has_left != has_right) return false;
    if (!has_left) return true;
    if (l != r) return false;
  }
}

bool host_path_starts_with(std::string_view path, std::string_view base) {
  HostComponents whole(path), prefix(base);
  std::string_view w, p;
  while (prefix.next(p)) {
    if (!whole.next(w) || w != p) return false;
  }
  return true;
}

std::optional<std::vector<std::string_view>> host_path_remainder(std::string_view path,
                                                                 std::string_view base) {
  HostComponents whole(path), prefix(base);
  std::string_view w, p;
  while (prefix.next(p)) {
    if (!whole.next(w) || w != p) return std::nullopt;
  }
  std::vector<std::string_view> rest;
  while (whole.next(w)) rest.push_back(w);
  return rest;
}

std::string host_path_key(std::string_view path) {
  HostComponents components(path);
  std::string key;
  key.reserve(path.size());
  std::string_view c;
  while (components.next(c)) {
    if (!key.empty() && key != "/") key += '/';
    key += c;
  }
  return key;
}

RootRelation relation_to_root(std::string_view comparable, std::string_view root_comparable) {
  if (host_path_starts_with(comparable, root_comparable)) {
    return host_path_equals(comparable, root_comparable) ? RootRelation::Is : RootRelation::Inside;
  }
  return host_path_starts_with(root_comparable, comparable) ? RootRelation::Holds : RootRelation::Apart;
}

std::string comparable_path(fs::FileSystem& files, const std::string& path) {
  if (auto canonical = files.canonicalize(path)) return std::move(*canonical);
  if (path.starts_with('/')) return path;
  // The canonical form of "." is the working directory as getcwd reports it.
  auto cwd = files.canonicalize(".");
  return fs::join(cwd ? *cwd : std::string("."), path);
}

}  // namespace brindlex
