#include "unit_door.hpp"

#include <cerrno>

#include "events.hpp"
#include "names.hpp"
#include "unit.hpp"

namespace brindlex {
namespace {

bool cannot_exchange(const Error& e) {
  const int n = e.os_errno();
  return n == EINVAL || n == ENOSYS || n == EOPNOTSUPP;
}

// What a node the planner judged the workspace's still is when nothing replaced or changed it:
// the same inode, the same kind and size, and the same change time, which every change of its
// bytes, mode or names moves and no call can set back.
bool still_the_node(const fs::FileStatus& now, const fs::FileStatus& seen) {
  return now.kind == seen.kind && now.ino == seen.ino && now.size == seen.size && now.ctime_ns == seen.ctime_ns;
}

}  // namespace

Result<std::string> UnitDoor::carry_out(const DiskStep& step) {
  const auto [up, name] = fs::split_parent(step.rel);
  auto dir = root_.open_dir(up);
  if (!dir) return fail(dir.error());
  if (auto same = check_identity(dir->get(), name, step); !same) return fail(same.error());
  switch (step.kind) {
    case DiskStep::Kind::Swap:
      if (auto r = swap(dir->get(), name, step); !r) return fail(r.error());
      return std::string();
    case DiskStep::Kind::MoveToTrash:
      if (auto r = move_to_trash(dir->get(), name, step); !r) return fail(r.error());
      return std::string();
    case DiskStep::Kind::Rename:
      if (auto r = rename(dir->get(), name, step); !r) return fail(r.error());
      return std::string();
    case DiskStep::Kind::SetAside:
      return set_aside(dir->get(), name, step);
  }
  return std::string();
}

Result<void> UnitDoor::check_identity(int dir, std::string_view name, const DiskStep& step) const {
  if (!step.expect || step.kind == DiskStep::Kind::SetAside) return {};
  auto now = root_.files().stat_at(dir, name);
  if (now && still_the_node(*now, *step.expect)) return {};
  if (!now && now.error().os_errno() != ENOENT) return fail(now.error());
  return fail(Error::io_message(quoted(root_.host_path(step.rel)) + " holds something the workspace did not place",
                                EEXIST));
}

Result<void> UnitDoor::swap(int dir, std::string_view name, const DiskStep& step) {
  // Announced with the planner's intent (created, exchanged, trashed): nothing more to journal.
  const std::string_view beside = fs::split_parent(step.other).second;
  auto swapped = root_.files().exchange_at(dir, beside, dir, name);
  if (swapped) {
    undo_.exchanged(step.other, step.rel);
    return undo_.move_to_trash(dir, beside, step.other, step.slot);
  }
  if (!cannot_exchange(swapped.error())) return swapped;
  // No atomic swap here: the old node steps aside into the trash, then the new one takes its name.
  const std::size_t slot = undo_.reserve_slots(1);
  // The new node's identity goes out first: recovery undoes the rename only when the node at its
  // end is that one, which it must know.
  if (unit_ != nullptr) {
    if (auto r = unit_->flush_placed(); !r) return r;
  }
  auto announced = record(step.op, [&](journal::Intent& intent) {
    intent.trashed(step.rel, slot);
    intent.renamed(step.other, step.rel);
  });
  if (!announced) return announced;
  if (auto r = undo_.move_to_trash(dir, name, step.rel, slot); !r) return r;
  if (auto r = root_.files().rename_at(dir, beside, dir, name, false); !r) return r;
  undo_.renamed(step.other, step.rel);
  return {};
}

Result<void> UnitDoor::record(std::string_view op, const std::function<void(journal::Intent&)>& fill) {
  if (unit_ == nullptr) return {};
  journal::Intent intent = unit_->intent(op);
  fill(intent);
  return unit_->record(intent);
}

Result<void> UnitDoor::move_to_trash(int dir, std::string_view name, const DiskStep& step) {
  const std::size_t slot = undo_.reserve_slots(1);
  if (auto r = record(step.op, [&](journal::Intent& intent) { intent.trashed(step.rel, slot); }); !r) return r;
  return undo_.move_to_trash(dir, name, step.rel, slot);
}

Result<void> UnitDoor::rename(int dir, std::string_view name, const DiskStep& step) {
  const auto [to_up, to_name] = fs::split_parent(step.other);
  auto to_dir = root_.open_dir(to_up);
  if (!to_dir) return fail(to_dir.error());
  if (auto r = record(step.op, [&](journal::Intent& intent) { intent.renamed(step.rel, step.other); }); !r) return r;
  if (auto moved = root_.files().rename_at(dir, name, to_dir->get(), to_name, false); !moved) return moved;
  undo_.renamed(step.rel, step.other);
  return {};
}

Result<std::string> UnitDoor::set_aside(int dir, std::string_view name, const DiskStep& step) {
  const std::string kept_rel = fs::join(std::string(names::kMetadataDir), std::string(names::kKeptDir));
  // The move is journaled under the name it is about to take, with the new node that follows it:
  // a recovery removes that node first, then brings the one set aside back.
  auto kept = journal::move_to_kept(root_.files(), metadata_dir_, dir, name, [&](std::string_view candidate) {
    return record(step.op, [&](journal::Intent& intent) {
      intent.renamed(step.rel, fs::join(kept_rel, std::string(candidate)));
      if (step.then_create) intent.created(step.rel);
    });
  });
  if (!kept) {
    return fail(Error::io_message("could not move " + quoted(root_.host_path(step.rel)) +
                                      " aside: " + kept.error().display(),
                                  kept.error().os_errno()));
  }
  const std::string to = fs::join(kept_rel, *kept);
  undo_.renamed(step.rel, to);
  const std::string host = root_.host_path(to);
  if (events::enabled(*env_.sink, step.event_target, events::Level::Warn)) {
    events::emit(*env_.sink, step.event_target, events::Level::Warn, "kept a file the workspace did not place",
                 {{"path", root_.host_path(step.rel)}, {"reason", "it held an entry's place; moved to " + host}});
  }
  return host;
}

}  // namespace brindlex
