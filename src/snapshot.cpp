#include "snapshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "journal.hpp"
#include "undo.hpp"
#include "lock.hpp"
#include "owner.hpp"
#include "progress.hpp"
#include "unit.hpp"
#include "workspace.hpp"

namespace brindlex {
namespace {

constexpr std::string_view kManifest = names::kManifestFile;
// Names in the snapshots directory that are no snapshot (names.hpp): one being built (renamed to its
// name when whole) and one being destroyed (renamed away first, so that its name is free at once).
// Whatever a crash leaves under them is removed by the next snapshot operation that holds the lock.
using names::is_reserved;

// A time as people read it, in UTC to the second: "2026-12-14T19:04:15Z".
std::string utc_text(u128 ns) {
  const auto seconds = static_cast<std::time_t>(ns / 1'000'000'000u);
  std::tm tm{};
  char text[32] = "";
  if (::gmtime_r(&seconds, &tm) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// A control character (a newline, say) would break the lines that name a snapshot (the command
// line's list, completion, logs); a backslash reads as a separator to many tools.
bool has_unwelcome_byte(std::string_view name) {
  return std::ranges::any_of(name, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f || c == '\\';
  });
}

// The snapshots directory of a workspace, reached from its root without following a link, and the
// workspace lock when it was asked for.
struct SnapshotsDir {
  fs::RootDir root;
  fs::FdGuard metadata;
  fs::FdGuard snapshots;
  std::string path;  // <root>/.brindlex/snapshots, for messages and records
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
Result<void> remove_leftovers(fs::FileSystem& files, int snapshots, const std::string& path) {
  auto listed = files.list_dir(snapshots);
  if (!listed) return fail(io_about("cannot list", path, listed.error()));
  const std::string building = names::temporary_prefix(names::kBuildingKind);
  const std::string destroying = names::temporary_prefix(names::kDestroyingKind);
  for (const fs::DirEntry& e : *listed) {
    if (!e.name.starts_with(building) && !e.name.starts_with(destroying)) continue;
    if (auto removed = fs::remove_tree_at(files, snapshots, e.name); !removed) {
      return fail(io_about("cannot remove the unfinished snapshot", fs::join(path, e.name), removed.error()));
    }
  }
  return {};
}

// Opens (with `create`, makes) the snapshots directory in the metadata directory `metadata`, shown
// as `path`. ENOENT when it does not exist.
Result<fs::FdGuard> open_snapshots_dir(fs::FileSystem& files, int metadata, const std::string& path, bool create) {
  if (create) {
    // Like everything made in the metadata directory, never writable by others, whatever the umask.
    if (auto made = files.make_dir_at(metadata, kSnapshotsDirName, owner::kDirMode);
        !made && made.error().os_errno() != EEXIST) {
      return fail(io_about("cannot create the snapshots directory", path, made.error()));
    }
  }
  auto fd = files.open_at(metadata, kSnapshotsDirName, O_RDONLY | O_DIRECTORY);
  if (!fd) {
    if (fd.error().os_errno() == ELOOP) return fail(fs::through_link_error(quoted(path), quoted(path)));
    if (fd.error().os_errno() == ENOENT) return fail(fd.error());  // no snapshot yet: the callers say so
    return fail(io_about("cannot open the snapshots directory", path, fd.error()));
  }
  fs::FdGuard dir(files, *fd);
  // Another user's snapshots (or ones others may write) are none of the owner's.
  auto st = files.fstat(dir.get());
  if (!st) return fail(io_about("cannot read the status of", path, st.error()));
  if (auto mine = owner::check(*st, path); !mine) return fail(mine.error());
  return dir;
}

// Opens the snapshots directory of a workspace for reading, without the lock. `metadata_path`
// names the metadata directory in messages.
Result<SnapshotsDir> open_snapshots(const std::string& workspace_root, const std::string& metadata_path,
                                    const Env& env) {
  fs::FileSystem& files = env.files();
  auto root = fs::RootDir::open(files, workspace_root);
  if (!root) return fail(root.error());
  auto metadata = manifest::open_metadata_dir(*root, false);
  if (!metadata) return fail(metadata.error());
  const std::string path = fs::join(metadata_path, kSnapshotsDirName);
  auto fd = open_snapshots_dir(files, metadata->get(), path, false);
  if (!fd) return fail(fd.error());
  return SnapshotsDir{std::move(*root), std::move(*metadata), std::move(*fd), path};
}

// For a unit over the snapshots directory (made when `create`) of the workspace whose lock it holds:
// opens it and clears what a crashed snapshot operation left.
Result<fs::RootDir> open_snapshots_locked(const fs::RootDir& root, int metadata, bool create) {
  fs::FileSystem& files = root.files();
  const std::string path = fs::join(fs::join(root.path(), manifest::kMetadataDirName), kSnapshotsDirName);
  auto fd = open_snapshots_dir(files, metadata, path, create);
  if (!fd) return fail(fd.error());
  if (auto cleared = remove_leftovers(files, fd->get(), path); !cleared) return fail(cleared.error());
  return fs::RootDir::adopt(files, path, std::move(*fd));
}

Error missing(std::string_view name) { return Error::not_found("snapshot '" + std::string(name) + "' does not exist"); }

// The snapshot directory `name`, opened without following a link (one planted there is refused).
Result<fs::RootDir> open_snapshot_dir(fs::FileSystem& files, int snapshots, const std::string& snapshots_path,
                                      std::string_view name) {
  const std::string path = fs::join(snapshots_path, name);
  auto fd = files.open_at(snapshots, name, O_RDONLY | O_DIRECTORY);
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
Result<void> remove_snapshot(fs::FileSystem& files, const fs::RootDir& snapshots, std::string_view name) {
  const std::string path = fs::join(snapshots.path(), name);
  const std::string aside = names::temporary_name(names::kDestroyingKind);
  if (auto moved = files.rename_at(snapshots.fd(), name, snapshots.fd(), aside, false); !moved) {
    if (moved.error().os_errno() == ENOENT) return fail(missing(name));
    return fail(io_about("cannot remove snapshot", path, moved.error()));
  }
  if (auto removed = fs::remove_tree_at(files, snapshots.fd(), aside); !removed) {
    return fail(io_about("cannot remove snapshot", path, removed.error()));
  }
  return {};
}

// Destroys the snapshot `name` of the workspace at `workspace_root` in a unit over the snapshots
// directory. The rename away is the point of no return, so the undo log holds nothing: a failure
// after it leaves a leftover, removed by the next unit over the snapshots directory.
// `absent` is the error when there is no snapshots directory.
Result<void> destroy_in_unit(const Env& env, const Backend& sources, const std::string& workspace_root,
                             std::string_view name, const Error& absent) {
  Catalog none = Catalog::create(workspace_root, MaterializeStrategy::Symlink, env);
  std::optional<manifest::Stamp> no_stamp;
  Materializer place{workspace_root, MaterializeStrategy::Symlink};
  const std::string no_manifest;
  const Unit::Under under{Unit::Scope::Snapshots, workspace_root, {}, [](const fs::RootDir& root, int metadata) {
                            return open_snapshots_locked(root, metadata, false);
                          }};
  auto unit = Unit::begin(Unit::Ground{env, place, sources, no_manifest, none, no_stamp, nullptr, &under});
  if (!unit) return fail(unit.error().os_errno() == ENOENT ? absent : unit.error());
  if (auto removed = remove_snapshot(env.files(), unit->root(), name); !removed) return removed;
  return unit->commit();
}

SnapshotWorkspace view_of(const Workspace& ws, std::string_view name, Manifest manifest, const std::string& dir) {
  return SnapshotWorkspace{std::string(name),
                           Catalog::from_manifest(std::move(manifest), dir, ws.env),
                           Materializer{dir, MaterializeStrategy::Symlink},
                           fs::join(dir, kManifest),
                           dir,
                           ws.materializer.root,
                           ws.backend,
                           ws.env,
                           std::nullopt};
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
      if (auto made = snapshot.make_dirs(*rel, owner::kDirMode); !made) {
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
Result<Manifest> current_manifest(const Workspace& ws, int metadata_dir) {
  fs::FileSystem& files = ws.env.files();
  const manifest::ManifestFile file = manifest_file(metadata_dir, ws.manifest_path);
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
  if (has_unwelcome_byte(name)) {
    return fail(Error::invalid_path("snapshot name must hold no control character or backslash: " + quoted(name)));
  }
  if (is_reserved(name)) {
    return fail(Error::invalid_path("snapshot names beginning with \"" + std::string(names::kReservedPrefix) +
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
  const std::string final_dir = fs::join(fs::join(fs::parent(manifest_path), kSnapshotsDirName), name);
  // The view to be: its catalog is the unit's, empty until the snapshot is whole.
  SnapshotWorkspace view{std::string(name),
                         Catalog::create(final_dir, MaterializeStrategy::Symlink, env),
                         Materializer{final_dir, MaterializeStrategy::Symlink},
                         fs::join(final_dir, kManifest),
                         final_dir,
                         materializer.root,
                         backend,
                         env,
                         std::nullopt};
  const Unit::Under under{Unit::Scope::Snapshots, materializer.root, {}, [](const fs::RootDir& root, int metadata) {
                            return open_snapshots_locked(root, metadata, true);
                          }};
  auto unit = Unit::begin(
      Unit::Ground{env, view.materializer, *backend, view.manifest_path, view.catalog, view.stamp, nullptr, &under});
  if (!unit) return fail(unit.error());
  const fs::RootDir& snapshots = unit->root();
  // Under the lock, after recovery: the catalog as it is saved now.
  auto m = current_manifest(*this, unit->metadata_dir());
  if (!m) return fail(m.error());

  const Error taken = Error::already_exists("snapshot '" + std::string(name) + "' already exists");
  if (auto there = files.stat_at(snapshots.fd(), name); there) {
    return fail(taken);
  } else if (there.error().os_errno() != ENOENT) {
    return fail(io_about("cannot take snapshot", final_dir, there.error()));  // a name too long, say
  }
  // Built under a temporary name and renamed into place when whole: a crash leaves no snapshot, and
  // a failure here is undone by the unit.
  UndoLog& undo = unit->site().undo;
  const std::string building = names::temporary_name(names::kBuildingKind);
  if (auto made = files.make_dir_at(snapshots.fd(), building, owner::kDirMode); !made) {
    return fail(io_about("cannot create", fs::join(snapshots.path(), building), made.error()));
  }
  undo.built(building);
  auto dir = open_snapshot_dir(files, snapshots.fd(), snapshots.path(), building);
  if (!dir) return fail(dir.error());
  m->updated_at_epoch_secs = env.now_epoch_secs();
  m->strategy = MaterializeStrategy::Symlink;
  if (auto filled = fill_tree(env, m->entries, unit->workspace_root(), *dir, final_dir); !filled) {
    return fail(filled.error());
  }
  // The tree is on disk before its manifest makes it a whole snapshot.
  if (auto flushed = files.sync_fs(dir->fd()); !flushed) return fail(io_about("cannot flush", final_dir, flushed.error()));
  auto saved = manifest::save_at(files, manifest::ManifestFile{dir->fd(), std::string(kManifest), view.manifest_path}, *m);
  if (!saved) return fail(naming(saved.error(), "cannot write the snapshot manifest", view.manifest_path));
  if (auto placed = files.rename_at(snapshots.fd(), building, snapshots.fd(), name, false); !placed) {
    if (placed.error().os_errno() == EEXIST) return fail(taken);
    return fail(io_about("cannot take snapshot", final_dir, placed.error()));
  }
  undo.renamed(building, std::string(name));
  if (auto flushed = files.fsync(snapshots.fd()); !flushed) {
    return fail(io_about("cannot flush", snapshots.path(), flushed.error()));
  }
  if (auto committed = unit->commit(); !committed) return fail(committed.error());
  view.catalog = Catalog::from_manifest(std::move(*m), final_dir, env);
  view.stamp = *saved;
  return view;
}

Result<std::vector<std::string>> Workspace::list_snapshots() const {
  fs::FileSystem& files = env.files();
  auto dirs = open_snapshots(materializer.root, fs::parent(manifest_path), env);
  if (!dirs) {
    if (dirs.error().os_errno() == ENOENT) return std::vector<std::string>();
    return fail(dirs.error());
  }
  auto listed = files.list_dir(dirs->snapshots.get());
  if (!listed) return fail(io_about("cannot list", dirs->path, listed.error()));
  std::vector<std::string> names;
  for (fs::DirEntry& e : *listed) {
    if (is_reserved(e.name) || !is_valid_utf8(e.name) || has_unwelcome_byte(e.name)) continue;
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
  auto dirs = open_snapshots(materializer.root, fs::parent(manifest_path), env);
  if (!dirs) return fail(dirs.error().os_errno() == ENOENT ? missing(name) : dirs.error());
  auto dir = open_snapshot_dir(files, dirs->snapshots.get(), dirs->path, name);
  if (!dir) return fail(dir.error());
  const std::string manifest_path = fs::join(dir->path(), kManifest);
  manifest::Stamp stamp;
  auto loaded = manifest::load_at(files, manifest::ManifestFile{dir->fd(), std::string(kManifest), manifest_path}, &stamp);
  if (!loaded) return fail(naming(loaded.error(), "cannot read the snapshot manifest", manifest_path));
  SnapshotWorkspace view = view_of(*this, name, std::move(*loaded), dir->path());
  view.stamp = stamp;
  return view;
}

Result<void> Workspace::destroy_snapshot(std::string_view name) const {
  if (auto valid = validate_snapshot_name(name); !valid) return fail(valid.error());
  return destroy_in_unit(env, *backend, materializer.root, name, missing(name));
}

// ---------------------------------------------------------------------------------------------
// SnapshotWorkspace

Result<const CatalogEntry*> SnapshotWorkspace::stat(const VirtualPath& path) const { return catalog.get(path); }

bool SnapshotWorkspace::exists(const VirtualPath& path) const { return catalog.find(path.text()) != nullptr; }

// A snapshot keeps its catalog, not the bytes: a source changed since reads as it is now, which the
// reader learns here rather than from a stat that no longer agrees with what it read.
void SnapshotWorkspace::warn_read_differs(const VirtualPath& path, const CatalogEntry& entry, std::uint64_t read) const {
  const std::string taken = stamp ? utc_text(stamp->mtime_ns) : std::string("unknown");
  events::emit(*env.sink, "brindlex::backend", events::Level::Warn,
               "snapshot " + quoted(name) + " recorded " + path.text() + " with " +
                   std::to_string(entry.metadata.size_bytes) + " bytes at " + taken + "; its source " +
                   quoted(entry.source_path.bytes) + " now holds " + std::to_string(read),
               {{"path", path.text()},
                {"recorded_size", std::to_string(entry.metadata.size_bytes)},
                {"read_size", std::to_string(read)},
                {"snapshot_time", taken}});
}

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
  if (bytes && bytes->size() != (*entry)->metadata.size_bytes) warn_read_differs(path, **entry, bytes->size());
  return bytes;
}

Result<void> SnapshotWorkspace::write(const VirtualPath& path, std::string_view content) {
  auto rel = Materializer::relative_path(path);
  if (!rel) return fail(rel.error());
  // A directory entry takes no content, whether or not its directory is in the snapshot tree.
  auto is_directory_entry = [&] {
    const CatalogEntry* e = catalog.find(path.text());
    return e != nullptr && e->metadata.entry_type == EntryType::Directory;
  };
  if (rel->empty() || is_directory_entry()) return fail(Error::io(EISDIR));
  fs::FileSystem& files = env.files();
  // A unit over the snapshot's directory: the workspace lock, a journal, the undo log, the catalog
  // reloaded when another process wrote to this snapshot since, and saved to its manifest.
  const Unit::Under under{Unit::Scope::Snapshot, workspace_root, name,
                          [&](const fs::RootDir& ws_root, int metadata) -> Result<fs::RootDir> {
                            auto snapshots = open_snapshots_locked(ws_root, metadata, false);
                            if (!snapshots) return fail(snapshots.error());
                            return open_snapshot_dir(files, snapshots->fd(), snapshots->path(), name);
                          }};
  auto unit = Unit::begin(Unit::Ground{env, materializer, *backend, manifest_path, catalog, stamp, nullptr, &under});
  if (!unit) return fail(unit.error());
  if (is_directory_entry()) return fail(Error::io(EISDIR));  // so it became, in a reloaded catalog
  const fs::RootDir& dir = unit->root();
  Site site = unit->site();
  auto through_link = [&](const Error& e) { return e.os_errno() == ELOOP ? fs::through_link_error(path.text(), {}) : e; };

  // The new file is written beside its place under a name of its own and renamed over the old node
  // (a link into the workspace, or an earlier file of the view), which goes to the trash, never
  // followed, until the unit commits.
  const std::uint64_t now = env.clock->now_epoch_ns();
  const auto [up, leaf] = fs::split_parent(*rel);
  const std::string temp_name = names::temporary_name(names::kViewWriteKind) + "-" + std::to_string(now);
  const std::string temp = up.empty() ? temp_name : fs::join(up, temp_name);
  journal::Intent intent = unit->intent("snapshot write");
  Unit::NewPaths paths;
  paths.add_missing_parents(dir, *rel, intent);
  auto old = dir.stat(*rel);
  if (!old && old.error().os_errno() != ENOENT) return fail(through_link(old.error()));
  if (old && old->kind == fs::NodeKind::Directory) return fail(Error::io(EISDIR));
  intent.created(temp);
  if (auto recorded = unit->record(intent); !recorded) return recorded;
  // The view's file is stamped when it is written, after the journal (which may wait for the clock).
  const std::uint64_t written_at = env.clock->now_epoch_ns();

  auto parent = dir.make_dirs(up, owner::kDirMode, [&](std::string_view made) { site.record_created(std::string(made), true); });
  if (!parent) return fail(through_link(parent.error()));
  auto fd = files.open_at(parent->get(), temp_name, O_WRONLY | O_CREAT | O_EXCL, owner::kFileMode);
  if (!fd) return fail(fd.error());
  site.record_created(temp, false);
  {
    const fs::FdGuard file(files, *fd);
    if (auto w = files.write_all(file.get(), content); !w) return w;
    // Its identity in the journal at once, so that recovery after a kill knows it for the view's.
    if (auto st = files.fstat(file.get()); st) site.record_placed(temp, fs::node_id(*st));
    if (auto noted = site.journal->flush_placed(); !noted) return noted;
  }
  // Only now that the new file is there does the journal announce the swap: recovery undoes a
  // rename by moving back what sits at its end, which before then is the old node.
  journal::Intent swap = unit->intent("snapshot write");
  std::size_t slot = 0;
  if (old) {
    slot = site.undo.reserve_slots(1);
    swap.trashed(*rel, slot);
  }
  swap.renamed(temp, *rel);
  if (auto recorded = unit->record(swap); !recorded) return recorded;
  if (old) {
    if (auto moved = site.undo.move_to_trash(parent->get(), leaf, *rel, slot); !moved) return moved;
  }
  if (auto r = files.rename_at(parent->get(), temp_name, parent->get(), leaf, false); !r) return r;
  site.undo.renamed(temp, *rel);

  const std::string target = dir.host_path(*rel);
  if (auto position = catalog.position(path.text())) {
    SourceMetadata metadata = catalog.entries()[*position].metadata;
    metadata.mtime_ns = written_at;
    metadata.size_bytes = content.size();
    catalog.set_source(*position, SourcePath{target}, metadata);
  } else {
    CatalogEntry entry;
    entry.virtual_path = path;
    entry.source_path = SourcePath{target};
    entry.metadata = SourceMetadata{written_at, content.size(), EntryType::File};
    entry.materialized = true;
    std::vector<CatalogEntry> one;
    one.push_back(std::move(entry));
    if (auto added = catalog.add_entries(std::move(one)); !added) return fail(added.error());
  }
  // Bytes before names: the unit flushes the view's new file before its manifest names it.
  auto committed = unit->commit();
  if (!committed) return fail(naming(committed.error(), "cannot write the snapshot manifest", manifest_path));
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
  auto removed = destroy_in_unit(env, *backend, workspace_root, name, gone);
  if (!removed && removed.error().kind() == ErrorKind::EntryNotFound) return fail(gone);
  return removed;
}

}  // namespace brindlex
