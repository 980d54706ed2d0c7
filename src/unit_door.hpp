// The unit's door (steps.hpp): the one place where a step under the unit's root is checked,
// journaled, carried out and logged for undo, in that order.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "fs.hpp"
#include "journal.hpp"
#include "steps.hpp"
#include "undo.hpp"

namespace brindlex {

class Unit;

class UnitDoor final : public Door {
 public:
  // For the unit `unit` (whose record() journals each step), its root and metadata directory, and
  // its undo log. All must outlive the door; a moved unit rebinds it. Without a unit (a test of an
  // engine alone) nothing is journaled.
  UnitDoor(Unit* unit, const fs::RootDir& root, int metadata_dir, UndoLog& undo, const Env& env)
      : unit_(unit), root_(root), metadata_dir_(metadata_dir), undo_(undo), env_(env) {}
  void rebind(Unit& unit) { unit_ = &unit; }

  Result<std::string> carry_out(const DiskStep& step) override;

 private:
  // Whether the node `name` in `dir` (at `rel`) is still the one the planner saw: one status read.
  // Journals what `fill` writes into an intent of `op`, before the step it announces.
  Result<void> record(std::string_view op, const std::function<void(journal::Intent&)>& fill);
  Result<void> check_identity(int dir, std::string_view name, const DiskStep& step) const;
  Result<void> swap(int dir, std::string_view name, const DiskStep& step);
  Result<void> move_to_trash(int dir, std::string_view name, const DiskStep& step);
  Result<void> rename(int dir, std::string_view name, const DiskStep& step);
  Result<std::string> set_aside(int dir, std::string_view name, const DiskStep& step);

  Unit* unit_;
  const fs::RootDir& root_;
  int metadata_dir_;
  UndoLog& undo_;
  const Env& env_;
};

}  // namespace brindlex
