#include "workspace.hpp"

#include "backend/local.hpp"
#include "events.hpp"
#include "journal.hpp"
#include "lock.hpp"
#include "manifest.hpp"
#include "placed.hpp"
#include "unit.hpp"

namespace brindlex {
namespace {

constexpr std::string_view kTarget = "brindlex::workspace";

// Deals with what a crashed operation left, unless a live operation holds the lock (its journal is
// its own business then). Opening must not fail for this: a problem is reported as a warning.
void recover_if_idle(const Env& env, const fs::RootDir& root, int metadata_dir) {
  if (!journal::untidy(env.files(), metadata_dir)) return;
  auto lock = WorkspaceLock::try_acquire(env, metadata_dir, root.path());
  Result<bool> recovered = false;
  if (lock && *lock) recovered = journal::recover(root, metadata_dir, root.path(), {}, *env.sink);
  const Error* problem = !lock ? &lock.error() : !recovered ? &recovered.error() : nullptr;
  if (problem != nullptr && events::enabled(*env.sink, kTarget, events::Level::Warn)) {
    events::emit(*env.sink, kTarget, events::Level::Warn, "could not finish an interrupted operation",
                 {{"root", root.path()}, {"reason", problem->display()}});
  }
}

}  // namespace

Result<Workspace> Workspace::init_with_strategy(std::string root, MaterializeStrategy strategy, Env env) {
  fs::FileSystem& files = env.files();
  if (auto dir = manifest::ensure_workspace_dir(root, files); !dir) return fail(dir.error());
  Catalog catalog = Catalog::create(root, strategy, env);
  auto materializer = Materializer::with_strategy(root, strategy, files);
  if (!materializer) return fail(materializer.error());
  Workspace ws{std::move(catalog), std::move(*materializer), manifest::manifest_path_for(root),
               std::make_shared<const LocalBackend>(env), env, std::nullopt};

  // Under the lock, so that a new manifest never lands in the middle of another process's operation.
  auto dir = fs::RootDir::open(files, root);
  if (!dir) return fail(dir.error());
  auto metadata = manifest::open_metadata_dir(*dir, false);
  if (!metadata) return fail(metadata.error());
  if (auto mine = manifest::check_owned_members(files, metadata->get(), dir->host_path(manifest::kMetadataDirName));
      !mine) {
    return fail(mine.error());
  }
  auto lock = WorkspaceLock::acquire(env, metadata->get(), root);
  if (!lock) return fail(lock.error());
  if (auto recovered = journal::recover(*dir, metadata->get(), root, {}, *env.sink); !recovered) {
    return fail(recovered.error());
  }
  auto saved = manifest::save_at(files, manifest_file(metadata->get(), ws.manifest_path), ws.catalog.manifest());
  if (!saved) return fail(saved.error());
  ws.stamp = *saved;
  return ws;
}

namespace {

// The metadata directory of the workspace at `root`, once whatever a crashed operation left has
// been dealt with (unless `recover` is false): where open and status_of read the manifest.
Result<fs::FdGuard> open_metadata_for_reading(const std::string& root, const Env& env, bool recover = true) {
  auto dir = fs::RootDir::open(env.files(), root);
  if (!dir) return fail(dir.error());
  auto metadata = manifest::open_metadata_dir(*dir, false);
  if (!metadata) return fail(metadata.error());
  const std::string shown = dir->host_path(manifest::kMetadataDirName);
  if (auto mine = manifest::check_owned_members(env.files(), metadata->get(), shown); !mine) return fail(mine.error());
  if (recover) recover_if_idle(env, *dir, metadata->get());
  return metadata;
}

// open(), or open_as_saved() when `recover` is false.
Result<Workspace> open_workspace(std::string root, Env env, bool recover) {
  fs::FileSystem& files = env.files();
  std::string manifest_path = manifest::manifest_path_for(root);
  auto metadata = open_metadata_for_reading(root, env, recover);
  if (!metadata) return fail(metadata.error());
  manifest::Stamp stamp;
  auto loaded = manifest::load_at(files, manifest_file(metadata->get(), manifest_path), &stamp);
  if (!loaded) return fail(loaded.error());
  placed::load_into(files, metadata->get(), {static_cast<std::uint64_t>(stamp.ino), stamp.size}, loaded->entries);
  const MaterializeStrategy strategy = loaded->strategy;
  Catalog catalog = Catalog::from_manifest(std::move(*loaded), root, env);
  auto materializer = Materializer::with_strategy(std::move(root), strategy, files);
  if (!materializer) return fail(materializer.error());
  return Workspace{std::move(catalog), std::move(*materializer), std::move(manifest_path),
                   std::make_shared<const LocalBackend>(env), env, stamp};
}

}  // namespace

Result<Workspace> Workspace::open(std::string root, Env env) { return open_workspace(std::move(root), env, true); }

Result<Workspace> Workspace::open_as_saved(std::string root, Env env) {
  return open_workspace(std::move(root), env, false);
}

WorkspaceStatus Workspace::status() const {
  const Manifest& m = catalog.manifest();
  return WorkspaceStatus{materializer.root, m.entries.size(), m.source_roots.size(), m.updated_at_epoch_secs,
                         materializer.strategy};
}

Result<void> Workspace::begin_batch() {
  auto unit = Unit::begin(unit_ground());
  if (!unit) return fail(unit.error());
  auto held = std::make_unique<Unit>(std::move(*unit));
  if (batch_ == nullptr) {
    batch_ = std::move(held);
  } else {
    batch_levels_.push_back(std::move(held));
  }
  return {};
}

Result<void> Workspace::end_batch(bool keep) {
  if (!batch_levels_.empty()) {
    std::unique_ptr<Unit> level = std::move(batch_levels_.back());
    batch_levels_.pop_back();
    if (keep) return level->commit();
    return {};  // the savepoint rolls back as it goes
  }
  if (batch_ == nullptr) return fail(Error::io_message("no batch is open"));
  // Out of the workspace first: the unit's save and rollback are those of a unit of its own.
  std::unique_ptr<Unit> unit = std::move(batch_);
  if (!keep) return {};
  if (!unit->changed()) {
    unit->end_unchanged();
    return {};
  }
  return unit->commit();
}

Result<WorkspaceStatus> Workspace::status_of(std::string root, Env env) {
  std::string manifest_path = manifest::manifest_path_for(root);
  auto metadata = open_metadata_for_reading(root, env);
  if (!metadata) return fail(metadata.error());
  auto summary = manifest::summarize_at(env.files(), manifest_file(metadata->get(), manifest_path));
  if (!summary) return fail(summary.error());
  const Manifest& m = summary->manifest;
  return WorkspaceStatus{std::move(root), summary->entries, m.source_roots.size(), m.updated_at_epoch_secs,
                         m.strategy};
}

}  // namespace brindlex
