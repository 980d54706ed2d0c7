#include "snapshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "journal.hpp"
#include "lock.hpp"
#include "progress.hpp"
#include "unit.hpp"
#include "workspace.hpp"

namespace brindlex {
namespace {

constexpr std::string_view kManifest = "manifest.json";
// Names in the snapshots directory that are no snapshot: one being built (renamed to its name when
// whole) and one being destroyed (renamed away first, so that its name is free at once). Whatever a
// crash leaves under them is removed by the next snapshot operation that holds the lock.
constexpr std::string_view kReservedPrefix = ".brindlex-";
constexpr std::string_view kBuildingPrefix = ".brindlex-new-";
constexpr std::string_view kDestroyingPrefix = ".brindlex-old-";

bool is_reserved(std::string_view name) { return name.starts_with(kReservedPrefix); }

std::string temporary_name(std::string_view prefix) {
  return std::string(prefix) + std::to_string(static_cast<std::uint32_t>(::getpid()));
}

// The snapshots directory of a workspace, reached from its root without following a link, and the
// workspace lock when it was asked for.
struct SnapshotsDir {
  fs::RootDir root;
  fs::FdGuard metadata;
  fs::FdGuard snapshots;
  std::string path;  // <root>/.brindlex/snapshots, for messages and records
  std::optional<WorkspaceLock> lock;
};

Error io_about(std::string_view what, const std::string& path, const Error& e) {
  return Error::io_message(std::string(what) + " " + quoted(path) + ": " + e.payload(), e.os_errno());
}

// An I/O error of the manifest layer, which may not say which file it was about, naming `path`.
Error naming(const Error& e, std::string_view what, const std::string& path) {
  if (e.kind() != ErrorKind::IoError || e.payload().find(path) != std::string::npos) return e;
  return io_about(what, path, e);
}

// Removes what a crashed snapshot operation left (the lock is held, so none is running).
Result<void> remove_leftovers(fs::FileSystem& files, const SnapshotsDir& dirs) {
  auto listed = files.list_dir(dirs.snapshots.get());
  if (!listed) return fail(io_about("cannot list", dirs.path, listed.error()));
  for (const fs::DirEntry& e : *listed) {
    if (!e.name.starts_with(kBuildingPrefix) && !e.name.starts_with(kDestroyingPrefix)) continue;
    if (auto removed = fs::remove_tree_at(files, dirs.snapshots.get(), e.name); !removed) {
      return fail(io_about("cannot remove the unfinished snapshot", fs::join(dirs.path, e.name), removed.error()));
    }
  }
  return {};
}

// Opens (with `create`, makes) the snapshots directory; with `locked`, first takes the workspace
// lock and then clears what a crashed snapshot operation left. ENOENT when it does not exist.
// `metadata_path` names the metadata directory in messages.
Result<SnapshotsDir> open_snapshots(const std::string& workspace_root, const std::string& metadata_path,
                                    const Env& env, bool create, bool locked) {
  fs::FileSystem& files = env.files();
  auto root = fs::RootDir::open(files, workspace_root);
  if (!root) return fail(root.error());
  auto metadata = manifest::open_metadata_dir(*root, false);
  if (!metadata) return fail(metadata.error());
  std::optional<WorkspaceLock> lock;
  if (locked) {
    auto taken = WorkspaceLock::acquire(env, metadata->get(), workspace_root);
    if (!taken) return fail(taken.error());
    lock.emplace(std::move(*taken));
  }
  const std::string path = fs::join(metadata_path, kSnapshotsDirName);
  if (create) {
    if (auto made = files.make_dir_at(metadata->get(), kSnapshotsDirName, 0777);
        !made && made.error().os_errno() != EEXIST) {
      return fail(io_about("cannot create the snapshots directory", path, made.error()));
    }
  }
  auto fd = files.open_at(metadata->get(), kSnapshotsDirName, O_RDONLY | O_DIRECTORY);
  if (!fd) {
    if (fd.error().os_errno() == ELOOP) return fail(fs::through_link_error(quoted(path), quoted(path)));
    if (fd.error().os_errno() == ENOENT) return fail(fd.error());  // no snapshot yet: the callers say so
    return fail(io_about("cannot open the snapshots directory", path, fd.error()));
  }
  SnapshotsDir dirs{std::move(*root), std::move(*metadata), fs::FdGuard(files, *fd), path, std::move(lock)};
  if (locked) {
    if (auto cleared = remove_leftovers(files, dirs); !cleared) return fail(cleared.error());
  }
  return dirs;
}

Error missing(std::string_view name) { return Error::not_found("snapshot '" + std::string(name) + "' does not exist"); }

// The snapshot directory `name`, opened without following a link (one planted there is refused).
Result<fs::RootDir> open_snapshot_dir(fs::FileSystem& files, const SnapshotsDir& dirs, std::string_view name) {
  const std::string path = fs::join(dirs.path, name);
  auto fd = files.open_at(dirs.snapshots.get(), name, O_RDONLY | O_DIRECTORY);
  if (!fd) {
    if (fd.error().os_errno() == ENOENT) return fail(missing(name));
    if (fd.error().os_errno() == ELOOP) return fail(fs::through_link_error(quoted(path), quoted(path)));
    return fail(io_about("cannot open snapshot", path, fd.error()));
  }
  return fs::RootDir::adopt(files, path, fs::FdGuard(files, *fd));
}

// Whether the directory `name` of the snapshots directory holds a manifest: a whole snapshot.
bool is_whole(fs::FileSystem& files, const SnapshotsDir& dirs, std::string_view name) {
  auto fd = files.open_at(dirs.snapshots.get(), name, O_RDONLY | O_DIRECTORY);
  if (!fd) return false;
  const fs::FdGuard dir(files, *fd);
  auto st = files.stat_at(dir.get(), kManifest);
  return st && st->kind == fs::NodeKind::File;
}

// Takes the snapshot `name` (or the snapshots directory itself) out of the way under a temporary
// name, then removes it: its name is free at once, and a crash part way leaves a leftover that the
// next snapshot operation removes, never half a snapshot.
Result<void> remove_snapshot(fs::FileSystem& files, const SnapshotsDir& dirs, std::string_view name) {
  const std::string path = fs::join(dirs.path, name);
  const std::string aside = temporary_name(kDestroyingPrefix);
  if (auto moved = files.rename_at(dirs.snapshots.get(), name, dirs.snapshots.get(), aside, false); !moved) {
    if (moved.error().os_errno() == ENOENT) return fail(missing(name));
    return fail(io_about("cannot remove snapshot", path, moved.error()));
  }
  if (auto removed = fs::remove_tree_at(files, dirs.snapshots.get(), aside); !removed) {
    return fail(io_about("cannot remove snapshot", path, removed.error()));
  }
  return {};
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

// The target of the snapshot link for the entry at `rel`: relative, from the link's own place
// (<root>/.brindlex/snapshots/<name>/<rel>) up to the root and down to `rel`, so that it resolves
// however the workspace was opened (a relative root gave dangling links) and wherever it is moved.
std::string link_target(std::string_view rel) {
  std::string target;
  const auto depth = static_cast<std::size_t>(std::ranges::count(rel, '/')) + 3;  // <name>, snapshots, .brindlex
  target.reserve(depth * 3 + rel.size());
  for (std::size_t i = 0; i < depth; ++i) target += "../";
  target += rel;
  return target;
}

// Fills the snapshot tree: a link to each placed file, a directory for each directory entry; what
// has nothing at its place under the workspace root (or lies beyond a link there) gets no node.
Result<void> fill_tree(const Env& env, const std::vector<CatalogEntry>& entries, const fs::RootDir& workspace_root,
                       const fs::RootDir& snapshot, const std::string& final_dir) {
  fs::FileSystem& files = env.files();
  fs::StatCursor present(workspace_root);
  fs::DirCursor cursor;
  ProgressMeter meter(env, "snapshot", entries.size());
  for (const CatalogEntry& e : entries) {
    if (auto stop = check_interrupt(env); !stop) return stop;
    meter.step();
    auto rel = Materializer::relative_path(e.virtual_path);
    if (!rel || rel->empty()) continue;
    if (!present.stat(*rel)) continue;
    if (e.metadata.entry_type == EntryType::Directory) {
      if (auto made = snapshot.make_dirs(*rel, 0777); !made) {
        return fail(io_about("cannot create the snapshot directory", fs::join(final_dir, *rel), made.error()));
      }
      continue;
    }
    const auto [up, name] = fs::split_parent(*rel);
    auto dir = cursor.enter(snapshot, up, true);
    if (!dir) return fail(io_about("cannot create the snapshot directory", fs::join(final_dir, up), dir.error()));
    const std::string target = link_target(*rel);
    if (auto linked = files.symlink_at(target, *dir, name); !linked) {
      return fail(Error::io_message("cannot make the snapshot link " + quoted(fs::join(final_dir, *rel)) + " -> " +
                                        quoted(workspace_root.host_path(*rel)) + ": " + linked.error().payload(),
                                    linked.error().os_errno()));
    }
  }
  return {};
}

// The catalog as it is saved now: this object's when nobody saved since it loaded or saved it,
// else read again, so that a snapshot never freezes a stale catalog. Under the lock.
Result<Manifest> current_manifest(const Workspace& ws, const SnapshotsDir& dirs) {
  fs::FileSystem& files = ws.env.files();
  const manifest::ManifestFile file = manifest_file(dirs.metadata.get(), ws.manifest_path);
  auto now = manifest::stamp_at(files, file);
  if (!now) return fail(now.error());
  if (*now && ws.stamp && **now == *ws.stamp) return ws.catalog.manifest();
  return manifest::load_at(files, file, nullptr);
}

}  // namespace

Result<void> validate_snapshot_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos || holds_nul(name)) {
    return fail(Error::invalid_path("snapshot name must be a single path component: " + quoted(name)));
  }
  if (is_reserved(name)) {
    return fail(Error::invalid_path("snapshot names beginning with \"" + std::string(kReservedPrefix) +
                                    "\" are reserved: " + quoted(name)));
  }
  return {};
}

Result<SnapshotWorkspace> Workspace::snapshot(std::string_view name) const {
  if (auto valid = validate_snapshot_name(name); !valid) return fail(valid.error());
  if (batch_ != nullptr) {
    return fail(Error::io_message("cannot take snapshot '" + std::string(name) + "' while a batch is open"));
  }
  fs::FileSystem& files = env.files();
  auto dirs = open_snapshots(materializer.root, fs::parent(manifest_path), env, true, true);
  if (!dirs) return fail(dirs.error());
  // Nobody else holds the lock: what a crashed operation left is dealt with before the catalog is read.
  if (auto recovered = journal::recover(dirs->root, dirs->metadata.get(), materializer.root); !recovered) {
    return fail(recovered.error());
  }
  auto m = current_manifest(*this, *dirs);
  if (!m) return fail(m.error());

  const std::string final_dir = fs::join(dirs->path, name);
  const Error taken = Error::already_exists("snapshot '" + std::string(name) + "' already exists");
  if (auto there = files.stat_at(dirs->snapshots.get(), name); there) {
    return fail(taken);
  } else if (there.error().os_errno() != ENOENT) {
    return fail(io_about("cannot take snapshot", final_dir, there.error()));  // a name too long, say
  }
  // Built under a temporary name and renamed into place when whole: a crash leaves no snapshot.
  const std::string building = temporary_name(kBuildingPrefix);
  if (auto made = files.make_dir_at(dirs->snapshots.get(), building, 0777); !made) {
    return fail(io_about("cannot create", fs::join(dirs->path, building), made.error()));
  }
  auto made = [&]() -> Result<SnapshotWorkspace> {
    auto dir = open_snapshot_dir(files, *dirs, building);
    if (!dir) return fail(dir.error());
    m->updated_at_epoch_secs = env.now_epoch_secs();
    m->strategy = MaterializeStrategy::Symlink;
    if (auto filled = fill_tree(env, m->entries, dirs->root, *dir, final_dir); !filled) return fail(filled.error());
    // The tree is on disk before its manifest makes it a whole snapshot.
    if (auto flushed = files.sync_fs(dir->fd()); !flushed) {
      return fail(io_about("cannot flush", final_dir, flushed.error()));
    }
    const std::string manifest_path = fs::join(final_dir, kManifest);
    auto saved = manifest::save_at(files, manifest::ManifestFile{dir->fd(), std::string(kManifest), manifest_path}, *m);
    if (!saved) return fail(naming(saved.error(), "cannot write the snapshot manifest", manifest_path));
    if (auto placed = files.rename_at(dirs->snapshots.get(), building, dirs->snapshots.get(), name, false); !placed) {
      if (placed.error().os_errno() == EEXIST) return fail(taken);
      return fail(io_about("cannot take snapshot", final_dir, placed.error()));
    }
    if (auto flushed = files.fsync(dirs->snapshots.get()); !flushed) {
      return fail(io_about("cannot flush", dirs->path, flushed.error()));
    }
    return view_of(*this, name, std::move(*m), final_dir);
  }();
  if (!made) (void)fs::remove_tree_at(files, dirs->snapshots.get(), building);
  return made;
}

Result<std::vector<std::string>> Workspace::list_snapshots() const {
  fs::FileSystem& files = env.files();
  auto dirs = open_snapshots(materializer.root, fs::parent(manifest_path), env, false, false);
  if (!dirs) {
    if (dirs.error().os_errno() == ENOENT) return std::vector<std::string>();
    return fail(dirs.error());
  }
  auto listed = files.list_dir(dirs->snapshots.get());
  if (!listed) return fail(io_about("cannot list", dirs->path, listed.error()));
  std::vector<std::string> names;
  for (fs::DirEntry& e : *listed) {
    if (is_reserved(e.name) || !is_valid_utf8(e.name)) continue;
    fs::NodeKind kind = e.kind;
    if (kind == fs::NodeKind::Other) {
      auto st = files.stat_at(dirs->snapshots.get(), e.name);
      if (!st) return fail(io_about("cannot read the status of", fs::join(dirs->path, e.name), st.error()));
      kind = st->kind;
    }
    // A directory without a manifest is no snapshot (made by hand, or by an older version that crashed).
    if (kind == fs::NodeKind::Directory && is_whole(files, *dirs, e.name)) names.push_back(std::move(e.name));
  }
  std::ranges::sort(names);
  return names;
}

Result<SnapshotWorkspace> Workspace::open_snapshot(std::string_view name) const {
  if (auto valid = validate_snapshot_name(name); !valid) return fail(valid.error());
  fs::FileSystem& files = env.files();
  auto dirs = open_snapshots(materializer.root, fs::parent(manifest_path), env, false, false);
  if (!dirs) return fail(dirs.error().os_errno() == ENOENT ? missing(name) : dirs.error());
  auto dir = open_snapshot_dir(files, *dirs, name);
  if (!dir) return fail(dir.error());
  const std::string manifest_path = fs::join(dir->path(), kManifest);
  auto loaded = manifest::load_at(files, manifest::ManifestFile{dir->fd(), std::string(kManifest), manifest_path}, nullptr);
  if (!loaded) return fail(naming(loaded.error(), "cannot read the snapshot manifest", manifest_path));
  return view_of(*this, name, std::move(*loaded), dir->path());
}

Result<void> Workspace::destroy_snapshot(std::string_view name) const {
  if (auto valid = validate_snapshot_name(name); !valid) return fail(valid.error());
  auto dirs = open_snapshots(materializer.root, fs::parent(manifest_path), env, false, true);
  if (!dirs) return fail(dirs.error().os_errno() == ENOENT ? missing(name) : dirs.error());
  return remove_snapshot(env.files(), *dirs, name);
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
  auto bytes = backend->read_bytes((*entry)->source_path);
  if (!bytes && bytes.error().kind() == ErrorKind::IoError) {
    // A snapshot keeps the catalog, not the contents: a source that changed or went is read as it is now.
    return fail(Error::io_message("cannot read " + path.text() + " from its source " +
                                      quoted((*entry)->source_path.bytes) + ": " + bytes.error().payload(),
                                  bytes.error().os_errno()));
  }
  return bytes;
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
  // Under the workspace lock, like every change of what the workspace holds.
  auto dirs = open_snapshots(workspace_root, fs::parent(fs::parent(root)), env, false, true);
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
  // Bytes before names: the view's new file is on disk before its manifest names it.
  Result<manifest::Stamp> saved = fail(Error::io(EIO));
  if (auto flushed = files.sync_fs(dir->fd()); !flushed) {
    saved = fail(io_about("cannot flush", root, flushed.error()));
  } else {
    saved = manifest::save_at(files, manifest::ManifestFile{dir->fd(), std::string(kManifest), manifest_path},
                              catalog.manifest());
    if (!saved) saved = fail(naming(saved.error(), "cannot write the snapshot manifest", manifest_path));
  }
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
  const Error gone = Error::io_message("no snapshot at " + quoted(root), ENOENT);
  auto dirs = open_snapshots(workspace_root, fs::parent(fs::parent(root)), env, false, true);
  if (!dirs) return fail(dirs.error().os_errno() == ENOENT ? gone : dirs.error());
  auto removed = remove_snapshot(env.files(), *dirs, name);
  if (!removed && removed.error().kind() == ErrorKind::EntryNotFound) return fail(gone);
  return removed;
}

}  // namespace brindlex
