// Mapping sources into a workspace: Workspace::map (a file or tree under a mount point) and
// Workspace::map_batch (explicit file/virtual-path pairs).
//
// Both are one unit (unit.hpp): the source is listed (map) or every pair's source is looked at
// (map_batch) before the lock is taken, so a long listing never holds other writers up; then, under
// the lock, the catalog is checked, the journal records every path about to be placed, the entries
// are added and placed while the new manifest is written on another thread, and that manifest is
// put in place. A failure of the whole (an overlapping source, a
// clash with an existing entry, a failed save, an interrupt) undoes everything; single files that
// cannot be placed are counted and stay unmaterialised, as before. A name the workspace cannot hold
// (a backslash, bytes that are not UTF-8) is left out, counted as an error and named in a warning
// event, with the links met in the source: one odd name never blocks the rest.
#include <algorithm>
#include <unordered_set>

#include "catalog.hpp"
#include "events.hpp"
#include "fs.hpp"
#include "progress.hpp"
#include "unit.hpp"
#include "workspace.hpp"

namespace brindlex {
namespace {

constexpr std::uint64_t kProgressInterval = 50;

constexpr std::string_view kTarget = "brindlex::workspace_map";

// The manifest can only hold UTF-8 host paths. Checking before anything changes keeps one odd file
// name from leaving entries in memory that no later save could ever write.
Result<void> check_writable_source(const SourcePath& source) {
  if (!is_valid_utf8(source.bytes)) {
    return fail(Error::manifest_write("path contains invalid UTF-8 characters: " + quoted(source.bytes)));
  }
  return {};
}

// What a listing holds that the workspace cannot: nodes whose name it cannot hold (each named once,
// at the topmost such node; what lies beneath goes with it), taken out of `listed`.
std::vector<std::pair<SourcePath, std::string_view>> take_unholdable(std::vector<ScanItem>& listed,
                                                                     const SourcePath& root) {
  std::vector<std::pair<SourcePath, std::string_view>> out;
  std::string under;  // the subtree prefix of the last such directory
  std::erase_if(listed, [&](const ScanItem& item) {
    const std::string& path = item.first.bytes;
    if (!under.empty() && path.starts_with(under)) return true;
    if (host_path_equals(path, root.bytes)) return false;
    auto why = Reconciler::unholdable_name(std::string_view(path).substr(path.rfind('/') + 1));
    if (!why) return false;
    out.emplace_back(item.first, *why);
    if (item.second.entry_type == EntryType::Directory) under = path + "/";
    return true;
  });
  return out;
}

// Tells what the map left out: links in the source, names it cannot hold, and directories it could
// not read.
void report_skipped(const Env& env, const ScanNotes& notes,
                    const std::vector<std::pair<SourcePath, std::string_view>>& unholdable) {
  // Links are counted in the summary; each is named at debug level only (a tree may hold many).
  if (events::enabled(*env.sink, kTarget, events::Level::Debug)) {
    for (const SourcePath& link : notes.links) {
      events::emit(*env.sink, kTarget, events::Level::Debug, "skipped symbolic link", {{"path", link.display()}});
    }
  }
  if (!events::enabled(*env.sink, kTarget, events::Level::Warn)) return;
  for (const auto& [path, why] : unholdable) {
    events::emit(*env.sink, kTarget, events::Level::Warn, "skipped a name the workspace cannot hold",
                 {{"path", quoted(path.bytes)}, {"reason", std::string(why)}});
  }
  for (const auto& [dir, why] : notes.unreadable_dirs) {
    events::emit(*env.sink, kTarget, events::Level::Warn, "source directory unreadable",
                 {{"path", dir.display()}, {"reason", why.payload()}});
  }
}

// Takes back the mark of the entries from `first` on that the batch could not place.
void unmark_failed(Catalog& catalog, std::size_t first, const BatchResult& batch) {
  std::unordered_set<std::string_view> failed;
  failed.reserve(batch.errors.size());
  for (const auto& [path, error] : batch.errors) failed.insert(path.text());
  catalog.set_added_materialized(first, [&](const CatalogEntry& e) { return failed.contains(e.virtual_path.text()); });
}

// An entry that names the same place under the root as one already catalogued, in either written
// form, would be placed over it.
Result<void> check_free(const Catalog& catalog, const std::vector<CatalogEntry>& entries, std::string_view prefix) {
  for (const CatalogEntry& e : entries) {
    if (catalog.find_same_place(e.virtual_path.text()) != nullptr) {
      return fail(Error::already_exists(std::string(prefix) + e.virtual_path.text()));
    }
  }
  return {};
}

// Under the unit: records the paths about to be placed, appends `entries`, places them, marks
// those placed, and saves.
Result<BatchResult> add_materialize_and_save(Workspace& ws, Unit& unit, std::vector<CatalogEntry> entries,
                                             std::string_view op) {
  Catalog& catalog = ws.catalog;
  if (auto recorded = unit.record_placements(op, entries); !recorded) return fail(recorded.error());

  const std::size_t first = catalog.entries().size();
  if (auto added = catalog.add_entries(std::move(entries)); !added) return fail(added.error());
  const std::span<const CatalogEntry> fresh(catalog.entries().begin() + static_cast<std::ptrdiff_t>(first),
                                            catalog.entries().end());
  // Marked placed before they are, so that the new manifest is written while the files are placed;
  // should one fail after all, that write is dropped and the manifest saved again.
  catalog.set_added_materialized(first, [](const CatalogEntry&) { return false; });
  unit.start_save();
  Site site = unit.site();
  // What a listing just read is what the entries of a map record. (A pair of map_batch may name a
  // link, whose own status it records while its target's bytes are placed: not a listing.)
  site.sources_as_listed = op == "map";
  site.links_noted_ahead = true;  // record_placements noted every link's identity
  ProgressMeter meter(ws.env, "placing", fresh.size());
  const MaterializeProgress told = [&meter](std::uint64_t done, std::uint64_t, const VirtualPath&) { meter.at(done); };
  BatchResult batch = ws.materializer.materialize_batch(fresh, site, told, kProgressInterval);
  if (batch.interrupted) return fail(Error::interrupted());
  if (!batch.errors.empty()) {
    unit.cancel_save();
    unmark_failed(catalog, first, batch);
  }
  catalog.set_added_nodes(first, batch.nodes);

  if (auto saved = unit.commit(); !saved) return fail(saved.error());
  return batch;
}

CatalogEntry new_entry(VirtualPath path, SourcePath source, const SourceMetadata& metadata) {
  CatalogEntry entry;
  entry.virtual_path = std::move(path);
  entry.source_path = std::move(source);
  entry.metadata = metadata;
  return entry;
}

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

Result<void> validate_absolute_virtual_path(std::string_view path, std::string_view label) {
  if (path.empty() || path.front() != '/') {
    return fail(Error::invalid_path(std::string(label) + " must be an absolute virtual path"));
  }
  return {};
}

Result<VirtualPath> virtual_path_for_source(const SourcePath& root, const VirtualPath& mount,
                                            const SourcePath& source) {
  if (auto plain = plain_virtual_path(root.bytes, mount, source.bytes)) return std::move(*plain);
  auto rest = host_path_remainder(source.bytes, root.bytes);
  if (!rest) return fail(Error::invalid_path("source path " + source.display() + " outside root"));
  if (rest->empty()) return mount;
  std::string text = mount.text();
  for (std::size_t i = 0; i < rest->size(); ++i) {
    const std::string_view name = (*rest)[i];
    // Normalisation would turn a backslash into a separator and then resolve "..": the file
    // "..\..\x" would be catalogued above its mount, and "a\b" as nested directories.
    if (name.find('\\') != std::string_view::npos) {
      return fail(Error::invalid_path("cannot map " + quoted(source.bytes) +
                                      ": a name holding a backslash cannot be a virtual path"));
    }
    if (name == "..") {
      return fail(Error::invalid_path("cannot map " + quoted(source.bytes) + ": it climbs out of " +
                                      quoted(root.bytes)));
    }
    if (i > 0 || mount.text() != "/") text += '/';
    text += lossy_utf8(name);
  }
  return VirtualPath::make(std::move(text));
}

Result<MapSummary> Workspace::map(SourcePath source, VirtualPath mount) {
  if (auto valid = validate_absolute_virtual_path(mount.text(), "mount point"); !valid) {
    return fail(valid.error());
  }
  if (auto rel = Materializer::relative_path(mount); !rel) return fail(rel.error());
  if (auto writable = check_writable_source(source); !writable) return fail(writable.error());
  // The overlap checks come before the listing, as the catalog stands now; they are made again
  // under the lock, where they count.
  if (auto checked = catalog.check_source_root(source); !checked) return fail(checked.error());
  if (auto free = catalog.check_mount_free(mount); !free) return fail(free.error());

  if (auto loaded = load_exclude(); !loaded) return fail(loaded.error());  // what the listing leaves out
  ScanNotes notes;
  auto listed = backend->scan(source, &notes);
  if (!listed) return fail(listed.error());
  const auto unholdable = take_unholdable(*listed, source);
  std::vector<CatalogEntry> entries;
  entries.reserve(listed->size());
  for (auto& [path, metadata] : *listed) {
    auto virtual_path = virtual_path_for_source(source, mount, path);
    if (!virtual_path) return fail(virtual_path.error());
    entries.push_back(new_entry(std::move(*virtual_path), std::move(path), metadata));
  }
  std::vector<ScanItem>().swap(*listed);  // its paths were moved into the entries

  auto unit = Unit::begin(unit_ground());
  if (!unit) return fail(unit.error());
  if (auto free = catalog.check_mount_free(mount); !free) return fail(free.error());
  if (auto added = catalog.add_source_root(SourceRoot{source, mount, true}); !added) return fail(added.error());
  if (auto free = check_free(catalog, entries, ""); !free) return fail(free.error());

  const std::uint64_t added_count = entries.size();
  auto placed = add_materialize_and_save(*this, *unit, std::move(entries), "map");
  if (!placed) return fail(placed.error());
  const BatchResult& batch = *placed;
  report_skipped(env, notes, unholdable);
  // A directory that could not be read is mapped empty: what it holds is not there, and says so.
  return MapSummary{added_count,       batch.reflinked,
                    batch.copied,      batch.symlinked,
                    batch.dirs_created, batch.failed + unholdable.size() + notes.unreadable_dirs.size(),
                    notes.links.size()};
}

Result<BatchMapSummary> Workspace::map_batch(std::vector<std::pair<SourcePath, VirtualPath>> mappings) {
  if (mappings.empty()) return BatchMapSummary{};

  std::unordered_set<std::string_view> seen;
  seen.reserve(mappings.size());
  // A source inside the root (a placed file, the manifest) would have the workspace map itself.
  const std::string root = catalog.comparable_root();
  for (const auto& [source, path] : mappings) {
    if (auto valid = validate_absolute_virtual_path(path.text(), "batch virtual path"); !valid) {
      return fail(valid.error());
    }
    if (!seen.insert(path.text()).second) {
      return fail(Error::already_exists("duplicate virtual path in batch: " + path.text()));
    }
    if (catalog.find_same_place(path.text()) != nullptr) {
      return fail(Error::already_exists("virtual path already exists: " + path.text()));
    }
    if (auto rel = Materializer::relative_path(path); !rel) return fail(rel.error());
    if (auto writable = check_writable_source(source); !writable) return fail(writable.error());
    if (auto apart = catalog.check_outside_root(source.bytes, root); !apart) return fail(apart.error());
  }

  std::vector<CatalogEntry> entries;
  entries.reserve(mappings.size());
  for (auto& [source, path] : mappings) {
    if (auto stop = check_interrupt(env); !stop) return fail(stop.error());
    auto metadata = backend->metadata(source);
    if (!metadata) {
      return fail(Error::not_found("source " + source.display() + ": " + metadata.error().display()));
    }
    if (metadata->entry_type == EntryType::Directory) {
      return fail(Error::invalid_path("batch map only accepts files, not directories: " + source.display()));
    }
    entries.push_back(new_entry(std::move(path), std::move(source), *metadata));
  }

  auto unit = Unit::begin(unit_ground());
  if (!unit) return fail(unit.error());
  // Another process may have added some of these paths since the checks above.
  if (auto free = check_free(catalog, entries, "virtual path already exists: "); !free) return fail(free.error());

  const std::uint64_t added_count = entries.size();
  auto placed = add_materialize_and_save(*this, *unit, std::move(entries), "map_batch");
  if (!placed) return fail(placed.error());
  const BatchResult& batch = *placed;
  return BatchMapSummary{added_count, batch.reflinked, batch.copied, batch.symlinked, batch.dirs_created};
}

}  // namespace brindlex
