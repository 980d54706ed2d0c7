#include "undo.hpp"

#include <fcntl.h>

#include <cerrno>

#include "events.hpp"

namespace brindlex {
namespace {

constexpr std::string_view kTarget = "brindlex::undo";

bool gone(const Error& e) { return e.os_errno() == ENOENT; }

void warn_left(std::string_view rel, const Error& e) {
  if (!events::enabled(kTarget, events::Level::Warn)) return;
  events::emit(kTarget, events::Level::Warn, "left in place while undoing",
               {{"path", std::string(rel)}, {"reason", e.payload()}});
}

}  // namespace

void UndoLog::created(std::string rel, bool directory) {
  actions_.push_back({directory ? Action::Kind::CreatedDir : Action::Kind::Created, std::move(rel), {}, 0});
}

void UndoLog::renamed(std::string from, std::string to) {
  actions_.push_back({Action::Kind::Renamed, std::move(from), std::move(to), 0});
}

void UndoLog::exchanged(std::string a, std::string b) {
  actions_.push_back({Action::Kind::Exchanged, std::move(a), std::move(b), 0});
}

Result<int> UndoLog::trash_dir() {
  if (trash_.valid()) return trash_.get();
  trash_made_ = true;
  fs::FileSystem& files = root_.files();
  if (auto made = files.make_dir_at(metadata_dir_, kTrashDirName, 0700); !made && made.error().os_errno() != EEXIST) {
    return fail(made.error());
  }
  auto fd = files.open_at(metadata_dir_, kTrashDirName, O_RDONLY | O_DIRECTORY);
  if (!fd) return fail(fd.error());
  trash_ = fs::FdGuard(files, *fd);
  return trash_.get();
}

Result<void> UndoLog::move_to_trash(int dir_fd, std::string_view name, std::string rel, std::size_t slot) {
  auto trash = trash_dir();
  if (!trash) return fail(trash.error());
  std::string slot_name = std::to_string(slot);
  if (auto moved = root_.files().rename_at(dir_fd, name, *trash, slot_name, false); !moved) return moved;
  actions_.push_back({Action::Kind::Trashed, std::move(rel), std::move(slot_name), 0});
  return {};
}

Result<void> UndoLog::remove_empty_dir(int dir_fd, std::string_view name, std::string rel, std::uint32_t mode) {
  if (auto removed = root_.files().unlink_at(dir_fd, name, true); !removed) return removed;
  actions_.push_back({Action::Kind::RemovedDir, std::move(rel), {}, mode});
  return {};
}

Result<void> UndoLog::undo(const Action& action) {
  fs::FileSystem& files = root_.files();
  const auto [up, name] = fs::split_parent(action.rel);
  auto dir = action.kind == Action::Kind::RemovedDir ? root_.make_dirs(up, 0777) : root_.open_dir(up);
  if (!dir) return gone(dir.error()) ? Result<void>{} : fail(dir.error());
  switch (action.kind) {
    case Action::Kind::Created: {
      auto removed = files.unlink_at(dir->get(), name, false);
      return !removed && !gone(removed.error()) ? removed : Result<void>{};
    }
    case Action::Kind::CreatedDir: {
      auto removed = files.unlink_at(dir->get(), name, true);
      if (removed || gone(removed.error())) return {};
      // Something that is not ours was put inside meanwhile; it stays, and so does its directory.
      if (removed.error().os_errno() == ENOTEMPTY || removed.error().os_errno() == EEXIST) {
        warn_left(action.rel, removed.error());
        return {};
      }
      return removed;
    }
    case Action::Kind::Renamed:
    case Action::Kind::Exchanged: {
      const auto [to_up, to_name] = fs::split_parent(action.other);
      auto to_dir = root_.open_dir(to_up);
      if (!to_dir) return fail(to_dir.error());
      if (action.kind == Action::Kind::Exchanged) return files.exchange_at(to_dir->get(), to_name, dir->get(), name);
      return files.rename_at(to_dir->get(), to_name, dir->get(), name, false);
    }
    case Action::Kind::Trashed: {
      auto trash = trash_dir();
      if (!trash) return fail(trash.error());
      return files.rename_at(*trash, action.other, dir->get(), name, false);
    }
    case Action::Kind::RemovedDir: {
      auto made = files.make_dir_at(dir->get(), name, action.mode);
      return !made && made.error().os_errno() != EEXIST ? made : Result<void>{};
    }
  }
  return {};
}

Result<void> UndoLog::rollback() {
  Result<void> first;
  for (auto it = actions_.rbegin(); it != actions_.rend(); ++it) {
    if (auto undone = undo(*it); !undone && first) first = fail(undone.error());
  }
  actions_.clear();
  trash_.reset();
  if (trash_made_) {
    // Empty unless something could not go back; then it stays for recovery to find.
    (void)root_.files().unlink_at(metadata_dir_, kTrashDirName, true);
    trash_made_ = false;
  }
  return first;
}

Result<void> UndoLog::commit() {
  actions_.clear();
  trash_.reset();
  if (!trash_made_) return {};
  trash_made_ = false;
  return fs::remove_tree_at(root_.files(), metadata_dir_, kTrashDirName);
}

}  // namespace brindlex
