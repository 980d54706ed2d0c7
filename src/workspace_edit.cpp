// Edits of a workspace's virtual tree: mkdir, rmdir, unmap, cp, mv, rename.
//
// Order of effects: validate (catalog and disk), then change the disk, then the catalog, then save.
// Recovery: cp removes the copies it materialised when a later step fails; mv puts a renamed host
// path back when the catalog then refuses the move, so the files under the root and the catalog
// never disagree after a failed edit. A failed save leaves the catalog changed in memory and the
// manifest file as it was.
#include <unordered_set>

#include "catalog.hpp"
#include "fs.hpp"
#include "workspace.hpp"

namespace brindlex {
namespace {

// A dangling symbolic link counts as existing.
bool host_path_exists(const std::string& path) {
  fs::FileSystem& files = fs::current();
  return files.stat(path).has_value() || files.lstat(path).has_value();
}

std::vector<VirtualPath> paths_of(std::span<const CatalogEntry> entries) {
  std::vector<VirtualPath> paths;
  paths.reserve(entries.size());
  for (const CatalogEntry& e : entries) paths.push_back(e.virtual_path);
  return paths;
}

// The parent of a normalised virtual path's text, as a path: "/a" -> "/", "a" -> "", "/" -> none.
std::optional<std::string_view> virtual_parent(std::string_view text) {
  if (text == "/") return std::nullopt;
  const std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::string_view();
  if (slash == 0) return text.substr(0, 1);
  return text.substr(0, slash);
}

}  // namespace

Result<std::vector<CatalogEntry>> Workspace::preflight_rebase(const VirtualPath& from, const VirtualPath& to,
                                                              bool is_move) const {
  auto affected = catalog.entries_under(from);
  if (!affected) return fail(affected.error());

  std::unordered_set<std::string_view> moving;
  moving.reserve(affected->size());
  for (const CatalogEntry& e : *affected) moving.insert(e.virtual_path.text());

  std::unordered_set<std::string> targets;
  targets.reserve(affected->size());
  std::vector<CatalogEntry> planned;
  planned.reserve(affected->size());
  for (const CatalogEntry& e : *affected) {
    auto new_path = rebase_virtual_path(e.virtual_path, from, to);
    if (!new_path) return fail(new_path.error());
    const std::string& text = new_path->text();
    if (!targets.insert(text).second) return fail(Error::already_exists(text));

    const bool vacated = is_move && moving.contains(text);
    if (!vacated) {
      if (catalog.find(text) != nullptr) return fail(Error::already_exists(text));
      auto host = materializer.materialized_path(*new_path);
      if (!host) return fail(host.error());
      if (host_path_exists(*host)) return fail(Error::already_exists(text));
    }

    CatalogEntry copy = e;
    copy.virtual_path = std::move(*new_path);
    copy.materialized = false;
    planned.push_back(std::move(copy));
  }
  return planned;
}

Result<void> Workspace::cp(const VirtualPath& from, const VirtualPath& to) {
  auto planned = preflight_rebase(from, to, false);
  if (!planned) return fail(planned.error());

  for (std::size_t i = 0; i < planned->size(); ++i) {
    if (auto placed = materializer.materialize_entry((*planned)[i]); !placed) {
      // The failed entry is included: the preflight proved its host path was free, so whatever a
      // partial clone or copy left there is ours to remove.
      const auto undo = paths_of(std::span(*planned).first(i + 1));
      (void)materializer.dematerialize_batch(undo);
      return fail(placed.error());
    }
  }

  if (auto copied = catalog.cp(from, to); !copied) {
    (void)materializer.dematerialize_batch(paths_of(*planned));
    return fail(copied.error());
  }
  for (const CatalogEntry& e : *planned) {
    if (auto entry = catalog.get_mut(e.virtual_path)) (*entry)->materialized = true;
  }
  return save();
}

Result<void> Workspace::mv(const VirtualPath& from, const VirtualPath& to) {
  if (auto planned = preflight_rebase(from, to, true); !planned) return fail(planned.error());

  auto src = materializer.materialized_path(from);
  if (!src) return fail(src.error());
  auto dst = materializer.materialized_path(to);
  if (!dst) return fail(dst.error());

  fs::FileSystem& files = fs::current();
  if (const std::string parent = fs::parent(*dst); !parent.empty()) {
    if (auto made = files.create_dir_all(parent); !made) return fail(made.error());
  }
  const bool renamed = host_path_exists(*src);
  if (renamed) {
    if (auto moved = files.rename(*src, *dst); !moved) return fail(moved.error());
  }

  if (auto moved = catalog.mv(from, to); !moved) {
    // Keep the disk in step with the unchanged catalog.
    if (renamed && *src != *dst) (void)files.rename(*dst, *src);
    return fail(moved.error());
  }
  return save();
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
  if (auto host = materializer.materialized_path(path); !host) return fail(host.error());
  if (auto made = catalog.mkdir(path); !made) return fail(made.error());
  auto entry = catalog.get(path);
  if (!entry) return fail(entry.error());
  const CatalogEntry copy = **entry;
  if (auto placed = materializer.materialize_entry(copy); !placed) return fail(placed.error());
  return save();
}

Result<void> Workspace::rmdir(const VirtualPath& path, bool recursive) {
  if (catalog.find(path.text()) == nullptr) return fail(Error::not_found(path.text()));
  const auto& entries = catalog.manifest.entries;
  const std::vector<std::size_t> affected = Catalog::affected_indices(entries, path.text());

  if (recursive) {
    std::vector<VirtualPath> paths;
    paths.reserve(affected.size());
    for (std::size_t i : affected) paths.push_back(entries[i].virtual_path);
    const BatchResult removed = materializer.dematerialize_batch(paths);
    if (!removed.errors.empty()) {
      const auto& [failed_path, error] = removed.errors.front();
      return fail(Error::io_message("failed to dematerialize " + failed_path.text() + ": " + error.display()));
    }
  } else {
    if (affected.size() > 1) return fail(Error::already_exists("directory " + path.text() + " is not empty"));
    if (auto removed = materializer.dematerialize_entry(path); !removed) return fail(removed.error());
  }

  if (auto removed = catalog.rmdir(path, recursive); !removed) return fail(removed.error());
  return save();
}

Result<std::uint64_t> Workspace::unmap(const VirtualPath& mount) {
  const std::vector<CatalogEntry> removed = catalog.unmap(mount);
  for (const CatalogEntry& e : removed) {
    // Entries below an already removed directory are gone with it; what cannot be removed is left.
    (void)materializer.dematerialize_entry(e.virtual_path);
  }
  if (auto saved = save(); !saved) return fail(saved.error());
  return removed.size();
}

}  // namespace brindlex
