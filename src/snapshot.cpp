#include "snapshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "workspace.hpp"

namespace brindlex {
namespace {

constexpr std::string_view kManifest = "manifest.json";

// The snapshots directory of a workspace, reached from its root without following a link.
struct SnapshotsDir {
  fs::RootDir root;
  fs::FdGuard metadata;
  fs::FdGuard snapshots;
  std::string path;  // <root>/.brindlex/snapshots, for messages and records
};

// Opens (with `create`, makes) the snapshots directory. ENOENT when it does not exist.
// `metadata_path` names the metadata directory in messages.
Result<SnapshotsDir> open_snapshots(const std::string& workspace_root, const std::string& metadata_path,
                                    fs::FileSystem& files, bool create) {
  auto root = fs::RootDir::open(files, workspace_root);
  if (!root) return fail(root.error());
  auto metadata = manifest::open_metadata_dir(*root, false);
  if (!metadata) return fail(metadata.error());
  const std::string path = fs::join(metadata_path, kSnapshotsDirName);
  if (create) {
    if (auto made = files.make_dir_at(metadata->get(), kSnapshotsDirName, 0777);
        !made && made.error().os_errno() != EEXIST) {
      return fail(made.error());
    }
  }
  auto fd = files.open_at(metadata->get(), kSnapshotsDirName, O_RDONLY | O_DIRECTORY);
  if (!fd) {
    if (fd.error().os_errno() == ELOOP) return fail(fs::through_link_error(quoted(path), quoted(path)));
    return fail(fd.error());
  }
  return SnapshotsDir{std::move(*root), std::move(*metadata), fs::FdGuard(files, *fd), path};
}

Error missing(std::string_view name) { return Error::not_found("snapshot '" + std::string(name) + "' does not exist"); }

// The snapshot directory `name`, opened without following a link (one planted there is refused).
Result<fs::RootDir> open_snapshot_dir(fs::FileSystem& files, const SnapshotsDir& dirs, std::string_view name) {
  const std::string path = fs::join(dirs.path, name);
  auto fd = files.open_at(dirs.snapshots.get(), name, O_RDONLY | O_DIRECTORY);
  if (!fd) {
    if (fd.error().os_errno() == ENOENT) return fail(missing(name));
    if (fd.error().os_errno() == ELOOP) return fail(fs::through_link_error(quoted(path), quoted(path)));
    return fail(fd.error());
  }
  return fs::RootDir::adopt(files, path, fs::FdGuard(files, *fd));
}

SnapshotWorkspace view_of(const Workspace& ws, std::string_view name, Manifest manifest, const std::string& dir) {
  return SnapshotWorkspace{std::string(name),
                           Catalog::from_manifest(std::move(manifest), dir, ws.env),
                           Materializer{dir, MaterializeStrategy::Symlink},
                           fs::join(dir, kManifest),
                           dir,
                           ws.materializer.root,
                           ws.backend,
                           ws.env};
}

// Fills the snapshot tree: a link to each placed file, a directory for each directory entry; what
// has nothing at its place under the workspace root (or lies beyond a link there) gets no node.
Result<void> fill_tree(const Workspace& ws, const fs::RootDir& workspace_root, const fs::RootDir& snapshot) {
  fs::FileSystem& files = ws.env.files();
  fs::StatCursor present(workspace_root);
  fs::DirCursor cursor;
  for (const CatalogEntry& e : ws.catalog.entries()) {
    if (auto stop = check_interrupt(ws.env); !stop) return stop;
    auto rel = Materializer::relative_path(e.virtual_path);
    if (!rel || rel->empty()) continue;
    if (!present.stat(*rel)) continue;
    if (e.metadata.entry_type == EntryType::Directory) {
      if (auto made = snapshot.make_dirs(*rel, 0777); !made) return fail(made.error());
      continue;
    }
    const auto [up, name] = fs::split_parent(*rel);
    auto dir = cursor.enter(snapshot, up, true);
    if (!dir) return fail(dir.error());
    const std::string target = workspace_root.host_path(*rel);
    if (auto linked = files.symlink_at(target, *dir, name); !linked) {
      return fail(Error::reflink_failed("snapshot symlink " + quoted(target) + " -> " +
                                        quoted(snapshot.host_path(*rel)) + ": " + linked.error().payload()));
    }
  }
  return {};
}

}  // namespace

Result<void> validate_snapshot_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos || holds_nul(name)) {
    return fail(Error::invalid_path("snapshot name must be a single path component: " + quoted(name)));
  }
  return {};
}

Result<SnapshotWorkspace> Workspace::snapshot(std::string_view name) const {
  if (auto valid = validate_snapshot_name(name); !valid) return fail(valid.error());
  if (batch_ != nullptr) {
    return fail(Error::io_message("cannot take snapshot '" + std::string(name) + "' while a batch is open"));
  }
  fs::FileSystem& files = env.files();
  auto dirs = open_snapshots(materializer.root, fs::parent(manifest_path), files, true);
  if (!dirs) return fail(dirs.error());
  const Error taken = Error::already_exists("snapshot '" + std::string(name) + "' already exists");
  if (files.stat_at(dirs->snapshots.get(), name)) return fail(taken);
  if (auto made = files.make_dir_at(dirs->snapshots.get(), name, 0777); !made) {
    return fail(made.error().os_errno() == EEXIST ? taken : made.error());
  }
  // From here on a failure takes back what this call made.
  auto made = [&]() -> Result<SnapshotWorkspace> {
    auto dir = open_snapshot_dir(files, *dirs, name);
    if (!dir) return fail(dir.error());
    Manifest m = catalog.manifest();
    m.updated_at_epoch_secs = env.now_epoch_secs();
    m.strategy = MaterializeStrategy::Symlink;
    if (auto filled = fill_tree(*this, dirs->root, *dir); !filled) return fail(filled.error());
    // Written last: a snapshot with a manifest is a whole one.
    auto saved = manifest::save_at(files, manifest::ManifestFile{dir->fd(), std::string(kManifest),
                                                                 fs::join(dir->path(), kManifest)},
                                   m);
    if (!saved) return fail(saved.error());
    return view_of(*this, name, std::move(m), dir->path());
  }();
  if (!made) (void)fs::remove_tree_at(files, dirs->snapshots.get(), name);
  return made;
}

Result<std::vector<std::string>> Workspace::list_snapshots() const {
  fs::FileSystem& files = env.files();
  auto dirs = open_snapshots(materializer.root, fs::parent(manifest_path), files, false);
  if (!dirs) {
    if (dirs.error().os_errno() == ENOENT) return std::vector<std::string>();
    return fail(dirs.error());
  }
  auto listed = files.list_dir(dirs->snapshots.get());
  if (!listed) return fail(listed.error());
  std::vector<std::string> names;
  for (fs::DirEntry& e : *listed) {
    fs::NodeKind kind = e.kind;
    if (kind == fs::NodeKind::Other) {
      auto st = files.stat_at(dirs->snapshots.get(), e.name);
      if (!st) return fail(st.error());
      kind = st->kind;
    }
    if (kind == fs::NodeKind::Directory && is_valid_utf8(e.name)) names.push_back(std::move(e.name));
  }
  std::ranges::sort(names);
  return names;
}

Result<SnapshotWorkspace> Workspace::open_snapshot(std::string_view name) const {
  if (auto valid = validate_snapshot_name(name); !valid) return fail(valid.error());
  fs::FileSystem& files = env.files();
  auto dirs = open_snapshots(materializer.root, fs::parent(manifest_path), files, false);
  if (!dirs) return fail(dirs.error().os_errno() == ENOENT ? missing(name) : dirs.error());
  auto dir = open_snapshot_dir(files, *dirs, name);
  if (!dir) return fail(dir.error());
  auto loaded = manifest::load_at(
      files, manifest::ManifestFile{dir->fd(), std::string(kManifest), fs::join(dir->path(), kManifest)}, nullptr);
  if (!loaded) return fail(loaded.error());
  return view_of(*this, name, std::move(*loaded), dir->path());
}

Result<void> Workspace::destroy_snapshot(std::string_view name) const {
  if (auto valid = validate_snapshot_name(name); !valid) return fail(valid.error());
  fs::FileSystem& files = env.files();
  auto dirs = open_snapshots(materializer.root, fs::parent(manifest_path), files, false);
  if (!dirs) return fail(dirs.error().os_errno() == ENOENT ? missing(name) : dirs.error());
  if (!files.stat_at(dirs->snapshots.get(), name)) return fail(missing(name));
  return fs::remove_tree_at(files, dirs->snapshots.get(), name);
}

// ---------------------------------------------------------------------------------------------
// SnapshotWorkspace

Result<const CatalogEntry*> SnapshotWorkspace::stat(const VirtualPath& path) const { return catalog.get(path); }

bool SnapshotWorkspace::exists(const VirtualPath& path) const { return catalog.find(path.text()) != nullptr; }

Result<std::string> SnapshotWorkspace::read_bytes(const VirtualPath& path) const {
  auto entry = catalog.get(path);
  if (!entry) return fail(entry.error());
  if ((*entry)->metadata.entry_type == EntryType::Directory) {
    return fail(Error::invalid_path("cannot read directory: " + path.text()));
  }
  return backend->read_bytes((*entry)->source_path);
}

namespace {

// One write of a view, undone as a whole when a later step fails: the directories it made, the
// old node it moved aside, the new file it put in place.
class ViewWrite {
 public:
  ViewWrite(fs::FileSystem& files, const fs::RootDir& dir) : files_(files), dir_(dir) {}
  ~ViewWrite() {
    if (!done_) undo();
  }

  Result<void> run(std::string_view rel, std::string_view content, std::uint64_t now) {
    const auto [up, name] = fs::split_parent(rel);
    auto parent = dir_.make_dirs(up, 0777, [&](std::string_view m) { made_dirs_.emplace_back(m); });
    if (!parent) return fail(parent.error());
    parent_ = std::move(*parent);
    name_ = std::string(name);
    const std::string stamp = std::to_string(static_cast<std::uint32_t>(::getpid())) + "-" + std::to_string(now);
    temp_ = ".brindlex-write-" + stamp;
    aside_ = ".brindlex-old-" + stamp;

    auto old = files_.stat_at(parent_.get(), name_);
    if (old && old->kind == fs::NodeKind::Directory) return fail(Error::io(EISDIR));
    auto fd = files_.open_at(parent_.get(), temp_, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!fd) return fail(fd.error());
    temp_made_ = true;
    {
      const fs::FdGuard file(files_, *fd);
      if (auto w = files_.write_all(file.get(), content); !w) return w;
    }
    // The old node (a link into the workspace, or an earlier file of the view) steps aside, never
    // followed, and comes back if anything later fails.
    if (old) {
      if (auto r = files_.rename_at(parent_.get(), name_, parent_.get(), aside_, false); !r) return r;
      aside_made_ = true;
    }
    if (auto r = files_.rename_at(parent_.get(), temp_, parent_.get(), name_, false); !r) return r;
    temp_made_ = false;
    placed_ = true;
    return {};
  }

  // Keeps the write: the old node goes for good.
  void keep() {
    done_ = true;
    if (aside_made_) (void)files_.unlink_at(parent_.get(), aside_, false);
  }

 private:
  void undo() {
    if (placed_) (void)files_.unlink_at(parent_.get(), name_, false);
    if (aside_made_) (void)files_.rename_at(parent_.get(), aside_, parent_.get(), name_, false);
    if (temp_made_) (void)files_.unlink_at(parent_.get(), temp_, false);
    parent_.reset();
    for (auto it = made_dirs_.rbegin(); it != made_dirs_.rend(); ++it) {
      const auto [up, name] = fs::split_parent(*it);
      if (auto dir = dir_.open_dir(up)) (void)files_.unlink_at(dir->get(), name, true);
    }
  }

  fs::FileSystem& files_;
  const fs::RootDir& dir_;
  std::vector<std::string> made_dirs_;
  fs::FdGuard parent_;
  std::string name_, temp_, aside_;
  bool temp_made_ = false, aside_made_ = false, placed_ = false, done_ = false;
};

}  // namespace

Result<void> SnapshotWorkspace::write(const VirtualPath& path, std::string_view content) {
  auto rel = Materializer::relative_path(path);
  if (!rel) return fail(rel.error());
  // A directory entry takes no content, whether or not its directory is in the snapshot tree.
  const CatalogEntry* existing = catalog.find(path.text());
  if (rel->empty() || (existing != nullptr && existing->metadata.entry_type == EntryType::Directory)) {
    return fail(Error::io(EISDIR));
  }
  fs::FileSystem& files = env.files();
  auto dirs = open_snapshots(workspace_root, fs::parent(fs::parent(root)), files, false);
  if (!dirs) return fail(dirs.error());
  auto dir = open_snapshot_dir(files, *dirs, name);
  if (!dir) return fail(dir.error());

  const std::uint64_t now = env.clock->now_epoch_ns();
  ViewWrite written(files, *dir);
  if (auto r = written.run(*rel, content, now); !r) {
    if (r.error().os_errno() == ELOOP) return fail(fs::through_link_error(path.text(), {}));
    return r;
  }

  const std::string target = dir->host_path(*rel);
  catalog.checkpoint();
  if (auto position = catalog.position(path.text())) {
    SourceMetadata metadata = catalog.entries()[*position].metadata;
    metadata.mtime_ns = now;
    metadata.size_bytes = content.size();
    catalog.set_source(*position, SourcePath{target}, metadata);
  } else {
    CatalogEntry entry;
    entry.virtual_path = path;
    entry.source_path = SourcePath{target};
    entry.metadata = SourceMetadata{now, content.size(), EntryType::File};
    entry.materialized = true;
    std::vector<CatalogEntry> one;
    one.push_back(std::move(entry));
    if (auto added = catalog.add_entries(std::move(one)); !added) {
      catalog.restore();
      return fail(added.error());
    }
  }
  auto saved = manifest::save_at(
      files, manifest::ManifestFile{dir->fd(), std::string(kManifest), manifest_path}, catalog.manifest());
  if (!saved) {
    catalog.restore();
    return fail(saved.error());
  }
  catalog.release();
  written.keep();
  return {};
}

Result<ExportMap> SnapshotWorkspace::export_mapping(bool reverse, const std::optional<std::string>& relative_to) const {
  static const ExportMessages messages{
      [](const std::string& base, const Error& e) { return "cannot canonicalize base " + quoted(base) + ": " + e.payload(); },
      [](const SourcePath& source, const std::string& base) {
        return "source " + source.display() + " is not under " + quoted(base);
      },
      [](const std::string& key, const std::string& existing) {
        return "duplicate source " + key + ": maps to both " + existing + " and current";
      }};
  return export_catalog(catalog, reverse, relative_to, env.files(), messages);
}

Result<void> SnapshotWorkspace::destroy() const {
  fs::FileSystem& files = env.files();
  auto dirs = open_snapshots(workspace_root, fs::parent(fs::parent(root)), files, false);
  if (!dirs) return fail(dirs.error());
  if (!files.stat_at(dirs->snapshots.get(), name)) return fail(Error::io(ENOENT));
  return fs::remove_tree_at(files, dirs->snapshots.get(), name);
}

}  // namespace brindlex
