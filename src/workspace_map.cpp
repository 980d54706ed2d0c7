// Mapping sources into a workspace: Workspace::map (a file or tree under a mount point) and
// Workspace::map_batch (explicit file/virtual-path pairs).
//
// What a failure leaves behind, step by step (the manifest on disk is untouched by any failure):
//   map:  mount check, overlap check, a listed path that is not UTF-8 -> nothing changed;
//         listing or deriving a virtual path fails -> the new source root stays in memory;
//         an entry clashes -> the source root and the entries before the clash stay in memory;
//         single materialisations fail -> counted, those entries stay unmaterialised;
//         the save fails -> the whole in-memory change and every materialised file stay.
//   map_batch: every check and every status query happens before the first change.
#include <unordered_set>

#include "catalog.hpp"
#include "fs.hpp"
#include "workspace.hpp"

namespace brindlex {
namespace {

constexpr std::uint64_t kProgressInterval = 50;

// The manifest can only hold UTF-8 host paths. Checking before anything changes keeps one odd file
// name from leaving entries in memory that no later save could ever write.
Result<void> check_writable_source(const SourcePath& source) {
  if (!is_valid_utf8(source.bytes)) {
    return fail(Error::manifest_write("path contains invalid UTF-8 characters"));
  }
  return {};
}

// Marks the entries at positions [first, end) of the catalog as materialised unless their
// materialisation failed.
void mark_materialized(Catalog& catalog, std::size_t first, const BatchResult& batch) {
  std::unordered_set<std::string_view> failed;
  failed.reserve(batch.errors.size());
  for (const auto& [path, error] : batch.errors) failed.insert(path.text());
  auto& entries = catalog.manifest.entries;
  for (std::size_t i = first; i < entries.size(); ++i) {
    if (!failed.contains(entries[i].virtual_path.text())) entries[i].materialized = true;
  }
}

// Appends `entries` to the catalog, places them under the root, marks those placed, and saves.
Result<BatchResult> add_materialize_and_save(Workspace& ws, std::vector<CatalogEntry> entries) {
  Catalog& catalog = ws.catalog;
  const std::size_t first = catalog.manifest.entries.size();
  if (auto added = catalog.add_entries(std::move(entries)); !added) return fail(added.error());

  const std::span<const CatalogEntry> fresh(catalog.manifest.entries.begin() + first,
                                            catalog.manifest.entries.end());
  BatchResult batch = ws.materializer.materialize_batch(fresh, {}, kProgressInterval);
  mark_materialized(catalog, first, batch);

  if (auto saved = ws.save(); !saved) return fail(saved.error());
  return batch;
}

CatalogEntry new_entry(VirtualPath path, SourcePath source, const SourceMetadata& metadata) {
  CatalogEntry entry;
  entry.virtual_path = std::move(path);
  entry.source_path = std::move(source);
  entry.metadata = metadata;
  return entry;
}

}  // namespace

Result<void> validate_absolute_virtual_path(std::string_view path, std::string_view label) {
  if (path.empty() || path.front() != '/') {
    return fail(Error::invalid_path(std::string(label) + " must be an absolute virtual path"));
  }
  return {};
}

namespace {

// The common case of a listing: `source` is `root` + "/" + plain names and `mount` is already in
// normal form, so the virtual path is the mount joined with those names as they stand.
std::optional<VirtualPath> plain_virtual_path(std::string_view root, const VirtualPath& mount,
                                              std::string_view source) {
  if (root.empty() || root.back() == '/' || source.size() <= root.size() + 1 || !source.starts_with(root) ||
      source[root.size()] != '/') {
    return std::nullopt;
  }
  const std::string_view names = source.substr(root.size() + 1);
  const std::string& m = mount.text();
  if (names.front() == '/' || !VirtualPath::is_normal(names) || !is_valid_utf8(names) || !m.starts_with('/') ||
      !VirtualPath::is_normal(m)) {
    return std::nullopt;
  }
  std::string text;
  text.reserve(m.size() + 1 + names.size());
  text += m;
  if (m != "/") text += '/';
  text += names;
  return VirtualPath::verbatim(std::move(text));
}

}  // namespace

Result<VirtualPath> virtual_path_for_source(const SourcePath& root, const VirtualPath& mount,
                                            const SourcePath& source) {
  if (auto plain = plain_virtual_path(root.bytes, mount, source.bytes)) return std::move(*plain);
  auto rest = host_path_remainder(source.bytes, root.bytes);
  if (!rest) return fail(Error::invalid_path("source path " + source.display() + " outside root"));
  if (rest->empty()) return mount;
  std::string text = mount.text();
  for (std::size_t i = 0; i < rest->size(); ++i) {
    if (i > 0 || mount.text() != "/") text += '/';
    text += lossy_utf8((*rest)[i]);
  }
  return VirtualPath::make(std::move(text));
}

Result<MapSummary> Workspace::map(SourcePath source, VirtualPath mount) {
  if (auto valid = validate_absolute_virtual_path(mount.text(), "mount point"); !valid) {
    return fail(valid.error());
  }
  if (auto host = materializer.materialized_path(mount); !host) return fail(host.error());
  if (auto writable = check_writable_source(source); !writable) return fail(writable.error());

  const std::uint64_t stamp_before = catalog.manifest.updated_at_epoch_secs;
  if (auto added = catalog.add_source_root(SourceRoot{source, mount, true}); !added) {
    return fail(added.error());
  }

  auto listed = backend->scan(source);
  if (!listed) return fail(listed.error());
  for (const auto& [path, metadata] : *listed) {
    if (auto writable = check_writable_source(path); !writable) {
      // Nothing of this call may stay: drop the source root it added.
      catalog.manifest.source_roots.pop_back();
      catalog.manifest.updated_at_epoch_secs = stamp_before;
      return fail(writable.error());
    }
  }

  std::vector<CatalogEntry> entries;
  entries.reserve(listed->size());
  for (auto& [path, metadata] : *listed) {
    auto virtual_path = virtual_path_for_source(source, mount, path);
    if (!virtual_path) return fail(virtual_path.error());
    entries.push_back(new_entry(std::move(*virtual_path), std::move(path), metadata));
  }

  const std::uint64_t added_count = entries.size();
  auto placed = add_materialize_and_save(*this, std::move(entries));
  if (!placed) return fail(placed.error());
  const BatchResult& batch = *placed;
  return MapSummary{added_count, batch.reflinked, batch.copied, batch.symlinked, batch.dirs_created,
                    batch.failed};
}

Result<BatchMapSummary> Workspace::map_batch(std::vector<std::pair<SourcePath, VirtualPath>> mappings) {
  if (mappings.empty()) return BatchMapSummary{};

  std::unordered_set<std::string_view> seen;
  seen.reserve(mappings.size());
  for (const auto& [source, path] : mappings) {
    if (auto valid = validate_absolute_virtual_path(path.text(), "batch virtual path"); !valid) {
      return fail(valid.error());
    }
    if (!seen.insert(path.text()).second) {
      return fail(Error::already_exists("duplicate virtual path in batch: " + path.text()));
    }
    if (catalog.find(path.text()) != nullptr) {
      return fail(Error::already_exists("virtual path already exists: " + path.text()));
    }
    if (auto host = materializer.materialized_path(path); !host) return fail(host.error());
    if (auto writable = check_writable_source(source); !writable) return fail(writable.error());
  }

  std::vector<CatalogEntry> entries;
  entries.reserve(mappings.size());
  for (auto& [source, path] : mappings) {
    auto metadata = backend->metadata(source);
    if (!metadata) {
      return fail(Error::not_found("source " + source.display() + ": " + metadata.error().display()));
    }
    if (metadata->entry_type == EntryType::Directory) {
      return fail(Error::invalid_path("batch map only accepts files, not directories: " + source.display()));
    }
    entries.push_back(new_entry(std::move(path), std::move(source), *metadata));
  }

  const std::uint64_t added_count = entries.size();
  auto placed = add_materialize_and_save(*this, std::move(entries));
  if (!placed) return fail(placed.error());
  const BatchResult& batch = *placed;
  return BatchMapSummary{added_count, batch.reflinked, batch.copied, batch.symlinked, batch.dirs_created};
}

}  // namespace brindlex
