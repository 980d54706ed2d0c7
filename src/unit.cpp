#include "unit.hpp"

#include <fcntl.h>

#include <cerrno>

#include "events.hpp"
#include "placed.hpp"
#include "progress.hpp"
#include "workers.hpp"

namespace brindlex {
namespace {

constexpr std::string_view kTarget = "brindlex::workspace";

void warn(const Env& env, std::string_view message, const std::string& root, const Error& error) {
  if (!events::enabled(*env.sink, kTarget, events::Level::Warn)) return;
  events::emit(*env.sink, kTarget, events::Level::Warn, message, {{"root", root}, {"reason", error.display()}});
}

// Reloads the catalog when the manifest on disk is not the one last loaded or saved.
Result<void> sync_catalog(const Unit::Ground& g, const manifest::ManifestFile& file,
                          const std::optional<manifest::Stamp>& now) {
  if (now && now == g.stamp) return {};
  manifest::Stamp stamp;
  auto loaded = manifest::load_at(g.env.files(), file, &stamp);
  if (!loaded) return fail(loaded.error());
  // A snapshot keeps no register of placed nodes.
  if (g.under == nullptr) {
    placed::load_into(g.env.files(), file.dir_fd, {static_cast<std::uint64_t>(stamp.ino), stamp.size}, loaded->entries);
  }
  const MaterializeStrategy strategy = loaded->strategy;
  g.catalog = Catalog::from_manifest(std::move(*loaded), g.materializer.root, g.env);
  g.materializer.strategy = strategy;
  g.stamp = stamp;
  return {};
}

// Whether every name the open directory `dir` (at `rel`) holds now is a node the workspace placed
// there: an entry of the catalog at that place whose recorded identity the node has (its inode, as
// listed; a link known by its target alone, its target, read). Anything else, or a listing that
// fails, says no.
bool holds_only_ours(const Catalog& catalog, fs::FileSystem& files, int dir, std::string_view rel) {
  auto listed = files.list_dir(dir);
  if (!listed) return false;
  std::string place;
  for (const fs::DirEntry& d : *listed) {
    place.assign(rel).append("/").append(d.name);
    const CatalogEntry* e = catalog.find_same_place(place);
    if (e == nullptr || !e->node.known()) return false;
    if (fs::names_target(e->node)) {
      if (d.kind != fs::NodeKind::Symlink && d.kind != fs::NodeKind::Other) return false;
      fs::FileStatus link;
      link.kind = fs::NodeKind::Symlink;
      if (!fs::by_target_alone(e->node)) return false;  // its device and inode would need a status read
      if (!fs::is_node(e->node, link, [&] { return files.read_link_at(dir, d.name); })) return false;
    } else if (fs::by_content(e->node) || d.ino == 0 || static_cast<std::uint64_t>(d.ino) != e->node.ino) {
      return false;
    }
  }
  return true;
}

// Stamps the directory entries among `dirs` (their directories changed by this unit) with their
// status change times now (which no call can set back), so that a later removal can tell, with one
// status read per directory, that no name in one changed since (see Materializer::plan_removal).
// Only where every name is known to be the workspace's: a directory the unit made, or one whose
// time before the unit's first change there was the stamp it had; whose time now is the one noted
// after the unit's last changes there; and where a listing now shows every name is a node the
// workspace placed, the directory's time unchanged across that listing. The listing is what keeps
// out a change someone made while the unit was placing beside it, which the times alone would fold
// in. Any other stays unstamped, and its links are read when they are to go.
void stamp_directories(Catalog& catalog, const fs::RootDir& root, const std::vector<UndoLog::TouchedDir>& dirs) {
  fs::FileSystem& files = root.files();
  for (const UndoLog::TouchedDir& d : dirs) {
    if (d.rel.empty()) continue;
    const CatalogEntry* e = catalog.find_same_place(d.rel);
    if (e == nullptr || e->metadata.entry_type != EntryType::Directory || !e->node.known()) continue;
    const auto position = static_cast<std::size_t>(e - catalog.entries().data());
    const bool ours_before = d.made || (e->node.mtime_ns != 0 && d.ctime_before == e->node.mtime_ns);
    catalog.stamp_directory(position, u128{0});
    if (!ours_before) continue;
    auto dir = root.open_dir(d.rel);
    if (!dir) continue;
    auto st = files.fstat(dir->get());
    if (!st || !fs::is_node(e->node, *st) || d.ctime_after != st->ctime_ns) continue;
    if (!holds_only_ours(catalog, files, dir->get(), d.rel)) continue;
    auto after = files.fstat(dir->get());
    if (after && after->ctime_ns == st->ctime_ns) catalog.stamp_directory(position, st->ctime_ns);
  }
}

// Flushes, one by one, every node the unit placed under `root` and every directory whose names it
// changed: for a file system that a flush of the whole file system does not reach. A node gone
// since (moved on, or to the trash) has nothing to flush; a link is made durable by its directory.
Result<void> flush_each_placed(const fs::RootDir& root, int metadata_dir, const UndoLog& undo) {
  fs::FileSystem& files = root.files();
  // The trash first, with its own name: a node moved there from under the root is never gone from
  // both places, whichever directory reaches the disk.
  if (auto trash = files.open_at(metadata_dir, kTrashDirName, O_RDONLY | O_DIRECTORY)) {
    const fs::FdGuard guard(files, *trash);
    if (auto r = files.fsync(guard.get()); !r) return r;
    if (auto r = files.fsync(metadata_dir); !r) return r;
  } else if (trash.error().os_errno() != ENOENT) {
    return fail(trash.error());
  }
  for (const std::string& rel : undo.placed_paths()) {
    auto fd = files.open_beneath(root.fd(), rel, O_RDONLY | O_NONBLOCK);
    if (!fd) {
      const int e = fd.error().os_errno();
      if (e == ENOENT || e == ELOOP) continue;
      return fail(fd.error());
    }
    const fs::FdGuard guard(files, *fd);
    if (auto r = files.fsync(guard.get()); !r) return r;
  }
  std::vector<std::string> dirs;
  for (const UndoLog::TouchedDir& d : undo.touched_dirs()) dirs.push_back(d.rel);
  dirs.emplace_back();  // the root itself
  for (const std::string& rel : dirs) {
    auto dir = root.open_dir(rel);
    if (!dir) {
      if (dir.error().os_errno() == ENOENT) continue;
      return fail(dir.error());
    }
    if (auto r = files.fsync(dir->get()); !r) return r;
  }
  return {};
}

}  // namespace

manifest::ManifestFile manifest_file(int metadata_dir, const std::string& manifest_path) {
  return manifest::ManifestFile{metadata_dir, std::string(manifest::kManifestFileName), manifest_path};
}

Result<Unit> Unit::begin(const Ground& g) {
  if (g.batch != nullptr) {
    Unit savepoint(g);
    savepoint.outer_ = g.batch;
    savepoint.mark_ = g.batch->undo_->mark();
    return savepoint;
  }
  fs::FileSystem& files = g.env.files();
  const std::string root_path(g.under != nullptr ? g.under->workspace_root : std::string_view(g.materializer.root));
  Unit unit(g);
  unit.state_ = State::Ended;  // nothing to roll back until the log below begins
  auto root = fs::RootDir::open(files, root_path);
  if (!root) return fail(root.error());
  unit.root_ = std::make_unique<fs::RootDir>(std::move(*root));
  auto metadata = manifest::open_metadata_dir(*unit.root_, false);
  if (!metadata) return fail(metadata.error());
  unit.metadata_ = std::move(*metadata);
  auto lock = WorkspaceLock::acquire(g.env, unit.metadata_.get(), root_path);
  if (!lock) return fail(lock.error());
  unit.lock_.emplace(std::move(*lock));

  // Nobody else holds the lock, so a journal or a trash found now was left by an operation that
  // is no longer running.
  if (auto recovered = journal::recover(*unit.root_, unit.metadata_.get(), root_path, g.env.interrupt, *g.env.sink);
      !recovered) {
    return fail(recovered.error());
  }
  if (auto stale = fs::remove_tree_at(files, unit.metadata_.get(), kTrashDirName); !stale) {
    const std::string trash = fs::join(fs::parent(g.manifest_path), kTrashDirName);
    return fail(Error::io_message("could not empty the trash an earlier operation left in " + quoted(trash) + ": " +
                                      stale.error().display(),
                                  stale.error().os_errno()));
  }

  if (g.under != nullptr) {
    auto under = g.under->open(*unit.root_, unit.metadata_.get());
    if (!under) return fail(under.error());
    unit.workspace_ = std::move(unit.root_);
    unit.root_ = std::make_unique<fs::RootDir>(std::move(*under));
  }

  if (unit.saves_catalog()) {
    const manifest::ManifestFile file = unit.catalog_file();
    auto now = manifest::stamp_at(files, file);
    if (!now) return fail(now.error());
    if (auto synced = sync_catalog(g, file, *now); !synced) return fail(synced.error());
    unit.before_ = g.stamp;
  }

  unit.journal_ = std::make_unique<journal::Writer>(
      g.env, unit.metadata_.get(), g.env.clock->now_epoch_ns(),
      g.under != nullptr && g.under->scope == Scope::Snapshot ? std::string(g.under->snapshot) : std::string());
  unit.undo_ = std::make_unique<UndoLog>(*unit.root_, unit.metadata_.get(), g.env);
  unit.door_ = std::make_unique<UnitDoor>(&unit, *unit.root_, unit.metadata_.get(), *unit.undo_, g.env);
  g.catalog.record_into(*unit.undo_);
  unit.state_ = State::Open;
  return unit;
}

Result<Unit> Unit::begin_reading(const Ground& g) {
  if (g.batch != nullptr) return begin(g);
  fs::FileSystem& files = g.env.files();
  Unit unit(g);
  unit.state_ = State::Ended;
  auto root = fs::RootDir::open(files, g.materializer.root);
  if (!root) return fail(root.error());
  unit.root_ = std::make_unique<fs::RootDir>(std::move(*root));
  auto metadata = manifest::open_metadata_dir(*unit.root_, false);
  if (!metadata) return fail(metadata.error());
  unit.metadata_ = std::move(*metadata);
  auto lock = WorkspaceLock::acquire(g.env, unit.metadata_.get(), g.materializer.root);
  if (!lock) return fail(lock.error());
  unit.lock_.emplace(std::move(*lock));
  // Under the lock, a journal is no running operation's: one that crashed. Recovery would change the
  // tree, so it waits for the next change; the saved catalog is what that recovery leaves standing
  // (it completes a change whose manifest was saved and undoes one whose manifest was not).
  unit.interrupted_waiting_ = journal::present(files, unit.metadata_.get());
  const manifest::ManifestFile file = unit.catalog_file();
  auto now = manifest::stamp_at(files, file);
  if (!now) return fail(now.error());
  if (auto synced = sync_catalog(g, file, *now); !synced) return fail(synced.error());
  unit.state_ = State::Reading;
  return unit;
}

Unit::Unit(Unit&& other) noexcept
    : ground_(other.ground_), state_(other.state_), root_(std::move(other.root_)),
      workspace_(std::move(other.workspace_)), metadata_(std::move(other.metadata_)), lock_(std::move(other.lock_)), undo_(std::move(other.undo_)),
      journal_(std::move(other.journal_)), door_(std::move(other.door_)), before_(other.before_), outer_(other.outer_),
      mark_(other.mark_), changed_(other.changed_),
      early_save_(std::move(other.early_save_)), unflushed_(other.unflushed_),
      interrupted_waiting_(other.interrupted_waiting_) {
  other.state_ = State::Ended;
  if (door_ != nullptr) door_->rebind(*this);
}

Unit::~Unit() {
  if (state_ == State::Reading) {
    finish();  // nothing was changed, so nothing is rolled back
  } else if (state_ != State::Ended && state_ != State::Stranded) {
    roll_back();
  }
}

Result<void> Unit::record(const journal::Intent& intent) {
  if (outer_ != nullptr) return outer_->record(intent);
  if (auto r = journal_->record(intent); !r) return r;
  if (journal_->written()) state_ = State::Journaled;
  return {};
}

Result<void> Unit::flush_placed() {
  if (outer_ != nullptr) return outer_->flush_placed();
  return journal_->flush_placed();
}

bool Unit::NewPaths::add_missing_parents(const fs::RootDir& root, std::string_view rel, journal::Intent& intent) {
  // The missing ancestors, deepest first, up to the first that exists.
  std::vector<std::string_view> missing;
  for (std::string_view up = fs::split_parent(rel).first; !up.empty(); up = fs::split_parent(up).first) {
    if (present.contains(up)) break;
    if (!absent.contains(up)) {
      auto st = root.stat(up);
      if (st || st.error().os_errno() != ENOENT) {
        present.emplace(up);
        break;
      }
      absent.emplace(up);
      recorded.try_insert(up, 0);
      missing.push_back(up);
    }
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) intent.created_dir(*it);
  const std::string_view parent = fs::split_parent(rel).first;
  return !parent.empty() && absent.contains(parent);
}

Result<void> Unit::record_placements(std::string_view op, std::span<const CatalogEntry> entries) {
  if (!ground_.materializer.writes()) return {};
  journal::Intent plan = intent(op);
  NewPaths paths;
  paths.recorded.reserve(entries.size());
  const fs::RootDir& under = root();
  // A listing keeps siblings together, so the cursor opens each existing parent once, and the
  // parent's state (to be made, or there) is worked out once per run of siblings. A parent's state
  // cannot change within the loop: one to be made stays so, one there stays there.
  fs::StatCursor disk(under);
  std::string last_parent;
  std::optional<bool> last_parent_missing;
  // A link's identity is its target, known before it is made: noted with the intent, so that
  // recovery after a crash knows every link the operation may have placed (and removes it, rather
  // than keeping it aside as possibly someone else's). The same for what a copy holds.
  const bool links = ground_.materializer.strategy == MaterializeStrategy::Symlink;
  // A copy of a listed source takes its size and time (a map holds it to them): known ahead too. (A
  // pair of map_batch may name a link, whose own status is what it records.)
  const bool copies_as_listed = ground_.materializer.strategy == MaterializeStrategy::Reflink && op == "map";
  journal::PlacedPack ahead;
  for (const CatalogEntry& e : entries) {
    std::string storage;
    const auto place = Materializer::place_of(e.virtual_path, storage);
    if (!place) continue;
    const std::string_view rel = *place;
    if (rel.empty() || paths.recorded.try_insert(rel, 0)) continue;  // a place named twice is recorded once
    const std::string_view parent = fs::split_parent(rel).first;
    if (!last_parent_missing || parent != last_parent) {
      last_parent_missing = paths.add_missing_parents(under, rel, plan);
      last_parent.assign(parent);
    }
    // In a directory still to be made, a path is surely free; elsewhere it is looked at.
    bool free = *last_parent_missing;
    if (!free) {
      auto st = disk.stat(rel);
      free = !st && st.error().os_errno() == ENOENT;
    }
    if (!free) continue;
    // Only a directory can hold what comes later.
    if (e.metadata.entry_type == EntryType::Directory) {
      plan.created_dir(rel);
      paths.absent.emplace(rel);
    } else {
      plan.created(rel);
      if (links) {
        auto target = Materializer::link_target_for(under.files(), e.source_path);
        if (!target) return fail(target.error());
        if (const NodeId id = fs::link_node_id(*target); !ahead.add(rel, id)) plan.placed(rel, id);
      } else if (copies_as_listed) {
        if (const NodeId id = fs::copy_node_id(e.metadata.size_bytes, e.metadata.mtime_ns); !ahead.add(rel, id)) {
          plan.placed(rel, id);
        }
      }
    }
  }
  if (!ahead.empty()) plan.placed(ahead);
  return record(plan);
}

manifest::ManifestFile Unit::catalog_file() const {
  if (ground_.under == nullptr) return manifest_file(metadata_.get(), ground_.manifest_path);
  return manifest::ManifestFile{root_->fd(), std::string(manifest::kManifestFileName), ground_.manifest_path};
}

void Unit::start_save() {
  if (outer_ != nullptr || early_save_ != nullptr || ground_.under != nullptr) return;
  const Ground& ws = ground_;
  // A strategy that writes nothing leaves nothing for the save to overlap: a thread would only cost.
  if (!ws.materializer.writes()) return;
  auto early = std::make_unique<EarlySave>();
  early->mark = undo_->mark();
  EarlySave* out = early.get();
  early->writer = fs::Background::start(
      ws.env, [out, &files = ws.env.files(), file = manifest_file(metadata_.get(), ws.manifest_path),
               &manifest = ws.catalog.manifest()](const fs::InterruptCheck&) -> Result<void> {
        // Unflushed: the unit's flush of the whole file system takes it along, and a unit that
        // ends up changing nothing under the root flushes it itself (save()).
        out->written.emplace(manifest::PendingSave::write(files, file, manifest, &out->abandoned, false));
        return {};
      });
  // No thread to be had (or a file system that takes calls from one thread only): commit() saves as usual.
  if (early->writer == nullptr) return;
  early_save_ = std::move(early);
}

void Unit::cancel_save() {
  if (early_save_ == nullptr) return;
  early_save_->abandoned = true;
  (void)early_save_->writer->join();
  early_save_.reset();
}

Result<manifest::Stamp> Unit::save() {
  const Ground& ws = ground_;
  fs::FileSystem& files = ws.env.files();
  const manifest::ManifestFile file = catalog_file();
  // The workspace's placed nodes have their register and their directories' stamps; a snapshot's none.
  const bool register_placed = ws.under == nullptr && ws.materializer.writes();
  std::optional<manifest::PendingSave> pending;
  if (early_save_ != nullptr) {
    auto early = std::move(early_save_);
    if (auto joined = early->writer->join(); !joined) return fail(joined.error());
    // A catalog changed after the writer began is written again rather than saved stale.
    if (!undo_->catalog_changed_since(early->mark)) {
      auto& written = *early->written;
      if (!written) return fail(written.error());
      pending.emplace(std::move(*written));
    }
  }
  // A unit that changed something under the root flushes the whole file system before the rename,
  // which takes the manifest's bytes along.
  const bool touched = undo_->touches_disk();
  if (pending && !touched) {
    if (auto r = pending->flush(); !r) return fail(r.error());
  }
  if (!pending) {
    auto written = manifest::PendingSave::write(files, file, ws.catalog.manifest(), nullptr, !touched);
    if (!written) return fail(written.error());
    pending.emplace(std::move(*written));
  }
  if (auto recorded = journal_->flush_placed(); !recorded) return fail(recorded.error());
  if (touched && register_placed) stamp_directories(ws.catalog, *root_, undo_->touched_dirs());
  const placed::Binding binding{pending->inode(), pending->size()};
  // The register's and the manifest's own bytes are flushed by their descriptors whatever else is:
  // a file system flush does not reach every file system (the kernel passes it to no FUSE daemon),
  // and a rename durable before the bytes it names leaves an empty catalog after a power cut. Where
  // the flush of the whole file system came first they are clean, and their fsync costs little.
  if (register_placed) {
    if (auto r = placed::write_temp(files, metadata_.get(), ws.catalog.entries(), binding, true); !r) {
      return fail(r.error());
    }
  }
  // Bytes before names: what the unit changed under the root is on disk before the manifest says so.
  if (touched) {
    if (files.sync_fs_reaches_disk(root_->fd())) {
      if (auto r = files.sync_fs(root_->fd()); !r) return fail(r.error());
    } else {
      // The journal's records of what was placed too: should the manifest's rename not get out,
      // recovery knows the nodes by them.
      if (auto r = journal_->sync(); !r) return fail(r.error());
      if (auto r = flush_each_placed(*root_, metadata_.get(), *undo_); !r) return fail(r.error());
    }
    if (auto r = pending->flush(); !r) return fail(r.error());
  }
  auto stamp = std::move(*pending).commit();
  if (!stamp) return fail(stamp.error());
  unflushed_ = pending->unflushed();
  // The register's temporary belongs to the new manifest: should this rename fail, readers and
  // recovery take the temporary.
  if (register_placed) (void)placed::commit(files, metadata_.get());
  return stamp;
}

Result<void> Unit::commit() {
  if (outer_ != nullptr) {
    outer_->changed_ = true;
    state_ = State::Ended;
    return {};
  }
  const Ground& ws = ground_;
  fs::FileSystem& files = ws.env.files();
  if (saves_catalog()) {
    auto saved = save();
    if (!saved) {
      roll_back();
      return fail(saved.error());
    }
    ws.stamp = *saved;
  }
  ws.catalog.release();
  if (unflushed_) {
    // Saved, but a power cut may yet take the manifest back: the journal and the trash stay, so that
    // whichever manifest survives, the next open or operation finishes or undoes the change.
    const Error error = Error::io_message("the change was saved, but " + quoted(ws.manifest_path) +
                                              " could not be flushed to disk: " + unflushed_->display(),
                                          unflushed_->os_errno());
    undo_.reset();
    finish();
    return fail(error);
  }
  // The change is saved: what is left to do is tidying, and a failure there loses nothing. A trash
  // that could not be emptied keeps its journal, which tells a later recovery what in the trash
  // was the workspace's and where the rest goes back.
  // The trash is asked about Ctrl-C once per node it removes: that is also its progress.
  ProgressMeter meter(ws.env, "removing", undo_->trashed_nodes());
  auto emptied = undo_->commit([&] {
    meter.step();
    return ws.env.interrupted();
  });
  if (!emptied) {
    // Ctrl-C while the trash empties: the change stands, and the next operation goes on emptying.
    if (emptied.error().kind() != ErrorKind::Interrupted) {
      warn(ws.env, "could not empty the trash; the next operation will finish it", ws.materializer.root, emptied.error());
    }
  } else if (state_ == State::Journaled) {
    if (auto removed = journal::remove(files, metadata_.get()); !removed) {
      warn(ws.env, "could not remove the journal", ws.materializer.root, removed.error());
    }
  }
  finish();
  return {};
}

void Unit::end_unchanged() {
  if (state_ == State::Reading) {
    finish();
    return;
  }
  if (outer_ != nullptr) {
    roll_back();
    return;
  }
  ground_.catalog.release();
  if (state_ == State::Journaled) (void)journal::remove(ground_.env.files(), metadata_.get());
  (void)undo_->commit();
  finish();
}

void Unit::roll_back() {
  const Ground& ws = ground_;
  if (outer_ != nullptr) {
    auto undone = outer_->undo_->rollback_to(mark_);
    if (!undone) {
      warn(ws.env, "could not undo every change; the next operation will retry", ws.materializer.root, undone.error());
    }
    state_ = undone ? State::Ended : State::Stranded;
    return;
  }
  cancel_save();  // before the catalog it reads goes back
  if (ws.under == nullptr) (void)ws.env.files().unlink_at(metadata_.get(), placed::kTempName, false);
  const bool set_aside = set_aside_created_trees();
  auto undone = undo_->rollback();  // the catalog's steps with the disk's
  ws.catalog.release();
  if (!undone) {
    // The journal stays: the next unit or open undoes what could not be undone now.
    warn(ws.env, "could not undo every change; the next operation will retry", ws.materializer.root, undone.error());
  } else if (state_ == State::Journaled && !set_aside) {
    (void)journal::remove(ws.env.files(), metadata_.get());
  }
  finish();
  if (!undone) state_ = State::Stranded;
}

bool Unit::set_aside_created_trees() {
  // Below this many nodes, removing them one by one takes a few milliseconds.
  constexpr std::size_t kWholeTree = 1000;
  if (state_ != State::Journaled) return false;
  const std::vector<std::string> trees = undo_->created_trees(kWholeTree);
  if (trees.empty()) return false;
  // Recovery removes only the nodes the journal names as placed: every identity goes in first.
  if (auto flushed = journal_->flush_placed(); !flushed) return false;
  journal::Intent more = journal::Intent::more();
  std::vector<std::size_t> slots;
  for (const std::string& rel : trees) {
    slots.push_back(undo_->reserve_slots(1));
    more.set_aside(rel, slots.back());
  }
  if (auto recorded = journal_->record(more); !recorded) return false;
  bool any = false;
  for (std::size_t i = 0; i < trees.size(); ++i) any = undo_->set_aside(trees[i], slots[i]).has_value() || any;
  return any;
}

void Unit::finish() {
  cancel_save();
  state_ = State::Ended;
  undo_.reset();
  lock_.reset();
  metadata_.reset();
  root_.reset();
  workspace_.reset();
}

}  // namespace brindlex
