#include "catalog.hpp"

#include <unordered_set>
#include <utility>

#include "fs.hpp"

namespace brindlex {
namespace {

void stamp_update(Manifest& manifest) { manifest.updated_at_epoch_secs = fs::now_epoch_secs(); }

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
  if (VirtualPath::is_normal(joined)) return Rebased{VirtualPath::verbatim(std::move(joined)), false};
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

// The rebased paths of every entry at or under `from`, with their positions.
struct RebasePlan {
  std::vector<std::size_t> positions;
  std::vector<VirtualPath> new_paths;
  // Two new paths may coincide (normalisation merged texts, or the catalog holds duplicates).
  bool may_collide = false;
};

Result<void> check_overlap(std::string_view source, const std::string& source_comparable,
                           std::string_view materialized) {
  const std::string materialized_comparable = comparable_path(std::string(materialized));
  if (host_path_starts_with(source_comparable, materialized_comparable) ||
      host_path_starts_with(materialized_comparable, source_comparable)) {
    return fail(Error::path_overlap("source " + quoted(source) + " and materialized " +
                                    quoted(materialized) + " overlap"));
  }
  return {};
}

// Removes the entries for which `remove` holds in one pass, survivors keeping their order, and
// hands each removed entry to `take`. The index follows along: a removed path's key is erased and a
// survivor that shifts down gets its new position, one probe each, which is much cheaper than
// re-inserting every path. With duplicate paths in the list a key may name either twin, so the
// index is rebuilt instead.
template <class Remove, class Take>
std::size_t remove_entries(Catalog& catalog, Remove remove, Take take) {
  auto& entries = catalog.manifest.entries;
  auto& index = catalog.index;
  const bool has_duplicates = index.size() != entries.size();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    CatalogEntry& entry = entries[i];
    if (remove(entry)) {
      if (!has_duplicates) index.erase(entry.virtual_path.text());
      take(std::move(entry));
      continue;
    }
    if (kept != i) {
      if (!has_duplicates) index.find(entry.virtual_path.text())->second = kept;
      entries[kept] = std::move(entry);
    }
    ++kept;
  }
  const std::size_t removed = entries.size() - kept;
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
  if (has_duplicates && removed != 0) catalog.rebuild_index();
  return removed;
}

}  // namespace

// --- Construction ---

Catalog Catalog::create(std::string root) {
  Catalog catalog;
  const std::uint64_t now = fs::now_epoch_secs();
  catalog.manifest.version = 1;
  catalog.manifest.created_at_epoch_secs = now;
  catalog.manifest.updated_at_epoch_secs = now;
  catalog.materialized_root = std::move(root);
  return catalog;
}

Catalog Catalog::from_manifest(Manifest manifest, std::string root) {
  Catalog catalog;
  catalog.manifest = std::move(manifest);
  catalog.materialized_root = std::move(root);
  catalog.rebuild_index();
  return catalog;
}

void Catalog::rebuild_index() {
  index.clear();
  const auto& entries = manifest.entries;
  index.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    index.insert_or_assign(entries[i].virtual_path.text(), i);
  }
}

// --- Lookups ---

const CatalogEntry* Catalog::find(std::string_view path) const {
  const auto it = index.find(path);
  return it == index.end() ? nullptr : &manifest.entries[it->second];
}

Result<const CatalogEntry*> Catalog::get(const VirtualPath& path) const {
  const CatalogEntry* entry = find(path.text());
  if (entry == nullptr) return fail(Error::not_found(path.text()));
  return entry;
}

Result<CatalogEntry*> Catalog::get_mut(const VirtualPath& path) {
  const auto it = index.find(path.text());
  if (it == index.end()) return fail(Error::not_found(path.text()));
  return &manifest.entries[it->second];
}

Result<const SourcePath*> Catalog::resolve(const VirtualPath& path) const {
  const CatalogEntry* entry = find(path.text());
  if (entry == nullptr) return fail(Error::not_found(path.text()));
  return &entry->source_path;
}

// --- Scans ---

Result<std::vector<CatalogEntry>> Catalog::entries_under(const VirtualPath& path) const {
  if (!index.contains(path.text())) return fail(Error::not_found(path.text()));
  std::vector<CatalogEntry> out;
  for (const CatalogEntry& entry : manifest.entries) {
    if (is_at_or_under(entry.virtual_path.text(), path.text())) out.push_back(entry);
  }
  return out;
}

std::vector<std::size_t> Catalog::affected_indices(const std::vector<CatalogEntry>& entries,
                                                   std::string_view path) {
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (is_at_or_under(entries[i].virtual_path.text(), path)) positions.push_back(i);
  }
  return positions;
}

std::vector<const CatalogEntry*> Catalog::find_all_by_source(const SourcePath& source) const {
  std::vector<const CatalogEntry*> out;
  for (const CatalogEntry& entry : manifest.entries) {
    if (host_path_equals(entry.source_path.bytes, source.bytes)) out.push_back(&entry);
  }
  return out;
}

// --- Appends ---

Result<void> Catalog::add_entries(std::vector<CatalogEntry> entries) {
  auto& list = manifest.entries;
  list.reserve(list.size() + entries.size());
  for (CatalogEntry& entry : entries) {
    const auto [it, inserted] = index.try_emplace(entry.virtual_path.text(), list.size());
    if (!inserted) return fail(Error::already_exists(entry.virtual_path.text()));
    list.push_back(std::move(entry));
  }
  stamp_update(manifest);
  return {};
}

Result<void> Catalog::add_source_root(SourceRoot root) {
  const std::string& source = root.source_path.bytes;
  const std::string comparable = comparable_path(source);
  if (auto checked = check_overlap(source, comparable, materialized_root); !checked) return checked;
  for (const SourceRoot& existing : manifest.source_roots) {
    const std::string existing_comparable = comparable_path(existing.source_path.bytes);
    if (host_path_starts_with(comparable, existing_comparable) ||
        host_path_starts_with(existing_comparable, comparable)) {
      return fail(Error::path_overlap("source root " + quoted(source) +
                                      " overlaps existing source root " +
                                      quoted(existing.source_path.bytes)));
    }
  }
  manifest.source_roots.push_back(std::move(root));
  stamp_update(manifest);
  return {};
}

Result<void> Catalog::validate_no_overlap(std::string_view source, std::string_view materialized) {
  return check_overlap(source, comparable_path(std::string(source)), materialized);
}

// --- Edits ---

Result<void> Catalog::mkdir(const VirtualPath& path) {
  const auto [it, inserted] = index.try_emplace(path.text(), manifest.entries.size());
  if (!inserted) return fail(Error::already_exists(path.text()));
  CatalogEntry entry;
  entry.virtual_path = path;
  entry.metadata.entry_type = EntryType::Directory;
  manifest.entries.push_back(std::move(entry));
  stamp_update(manifest);
  return {};
}

Result<void> Catalog::rmdir(const VirtualPath& path, bool recursive) {
  const std::string& target = path.text();
  auto& entries = manifest.entries;
  if (!recursive) {
    for (const CatalogEntry& entry : entries) {
      const std::string& p = entry.virtual_path.text();
      if (p != target && is_at_or_under(p, target)) {
        return fail(Error::already_exists("directory " + target + " is not empty"));
      }
    }
  }
  // Every entry at the path goes, so a duplicate loaded from disk cannot survive its twin.
  remove_entries(
      *this,
      [&](const CatalogEntry& entry) {
        const std::string& p = entry.virtual_path.text();
        return recursive ? is_at_or_under(p, target) : p == target;
      },
      [](CatalogEntry&&) {});
  stamp_update(manifest);
  return {};
}

std::vector<CatalogEntry> Catalog::unmap(const VirtualPath& mount) {
  const std::string& target = mount.text();
  std::vector<CatalogEntry> removed;
  remove_entries(
      *this, [&](const CatalogEntry& entry) { return is_at_or_under(entry.virtual_path.text(), target); },
      [&](CatalogEntry&& entry) { removed.push_back(std::move(entry)); });
  // Only a root mounted exactly here goes: a root mounted below keeps its mapping, and a later
  // refresh brings its entries back.
  std::erase_if(manifest.source_roots,
                [&](const SourceRoot& root) { return root.virtual_mount.text() == target; });
  stamp_update(manifest);
  return removed;
}

Result<void> Catalog::cp(const VirtualPath& from, const VirtualPath& to) {
  if (!index.contains(from.text())) return fail(Error::not_found(from.text()));
  if (index.contains(to.text())) return fail(Error::already_exists(to.text()));
  auto& entries = manifest.entries;
  const std::size_t count = entries.size();

  RebasePlan plan;
  plan.may_collide = index.size() != count;  // the list holds duplicate paths
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& old_path = entries[i].virtual_path.text();
    if (!is_at_or_under(old_path, from.text())) continue;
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

  // Reserve first: the copies are made from entries of the same vector.
  entries.reserve(count + plan.positions.size());
  index.reserve(count + plan.positions.size());
  for (std::size_t j = 0; j < plan.positions.size(); ++j) {
    const CatalogEntry& original = entries[plan.positions[j]];
    index.try_emplace(plan.new_paths[j].text(), entries.size());
    entries.push_back(CatalogEntry{std::move(plan.new_paths[j]), original.source_path,
                                   original.content_hash, original.metadata, false});
  }
  stamp_update(manifest);
  return {};
}

Result<void> Catalog::mv(const VirtualPath& from, const VirtualPath& to) {
  if (!index.contains(from.text())) return fail(Error::not_found(from.text()));
  if (index.contains(to.text())) return fail(Error::already_exists(to.text()));
  auto& entries = manifest.entries;
  const bool has_duplicates = index.size() != entries.size();

  RebasePlan plan;
  plan.may_collide = has_duplicates;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& old_path = entries[i].virtual_path.text();
    if (!is_at_or_under(old_path, from.text())) continue;
    auto rebased = rebase(old_path, from, to);
    if (!rebased) return fail(std::move(rebased.error()));
    plan.may_collide = plan.may_collide || rebased->normalised;
    plan.positions.push_back(i);
    plan.new_paths.push_back(std::move(rebased->path));
  }
  // Checked against every current path, the moving ones included.
  for (const VirtualPath& p : plan.new_paths) {
    if (index.contains(p.text())) return fail(Error::already_exists(p.text()));
  }
  if (plan.may_collide) {
    if (const VirtualPath* repeated = first_repeated(plan.new_paths)) {
      return fail(Error::already_exists(repeated->text()));
    }
  }

  // Positions do not change, so only the moved keys need re-keying: the index nodes are reused.
  // With duplicates in the list a key may not point at the moving entry, so rebuild instead.
  for (std::size_t j = 0; j < plan.positions.size(); ++j) {
    CatalogEntry& entry = entries[plan.positions[j]];
    if (!has_duplicates) {
      auto node = index.extract(entry.virtual_path.text());
      node.key() = plan.new_paths[j].text();
      index.insert(std::move(node));
    }
    entry.virtual_path = std::move(plan.new_paths[j]);
  }
  if (has_duplicates) rebuild_index();
  stamp_update(manifest);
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

std::string comparable_path(const std::string& path) {
  fs::FileSystem& files = fs::current();
  if (auto canonical = files.canonicalize(path)) return std::move(*canonical);
  if (path.starts_with('/')) return path;
  // The canonical form of "." is the working directory as getcwd reports it.
  auto cwd = files.canonicalize(".");
  return fs::join(cwd ? *cwd : std::string("."), path);
}

}  // namespace brindlex
