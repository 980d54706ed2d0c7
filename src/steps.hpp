// Disk steps, and the door they go through.
//
// A planner (a refresh, a repair, mv, a view's write) says what is to change under a root as steps;
// it never journals a change nor logs its inverse itself. The unit's door (Door, carried out by the
// unit that owns the change: unit_door.cpp) takes each step and, in this order and in one place:
// checks that the node it acts on is still the one the planner judged (one status read, compared
// with what the planner saw: no one replaced or edited it since), writes the step to the journal
// unless the intent already holds it, acts through the RootDir, and logs the inverse in the undo
// log. Getting that order wrong would break recovery after a crash without anything failing, which
// is why nobody else performs these steps.
//
// Threads: a door is used on the thread of the unit that owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "error.hpp"
#include "fs.hpp"

namespace brindlex {

struct DiskStep {
  enum class Kind : std::uint8_t {
    // The new node at `other` (made beside `rel`) and the node at `rel` exchange names in one step;
    // the old node, now at `other`, goes to the trash under `slot`. Announced with the intent the
    // planner recorded (created `other`, exchanged, trashed): the journal is not written again.
    // Where the file system cannot exchange names, the old node goes to the trash and the new one
    // is renamed in, both journaled first.
    Swap,
    // The node at `rel` goes to the trash, under a slot of its own, until the unit commits.
    MoveToTrash,
    // `rel` is renamed to `other` (whose parent exists), never over anything there.
    Rename,
    // The node at `rel` is moved into the metadata directory's kept folder under a name free there,
    // with the warning event naming it: for what may be someone else's and holds a place the
    // workspace needs. Never checked against `expect`: anything may be set aside.
    SetAside,
  };
  Kind kind = Kind::MoveToTrash;
  std::string rel;
  std::string other;  // Swap: the new node's place; Rename: where the node goes
  std::size_t slot = 0;  // Swap: the trash slot the intent named for the old node
  // The status of the node at `rel` when the planner judged it the workspace's; the door reads the
  // node once more right before it acts, and refuses a node that is no longer that one (another
  // inode, or one changed since: its change time moved). None: nothing to compare (the planner
  // judged it in this same stay, or it is the step's own new node).
  std::optional<fs::FileStatus> expect;
  // SetAside: a new node is made at `rel` right after the move, journaled with it, so that a
  // recovery removes that node before it brings the one set aside back.
  bool then_create = false;
  // The operation journaling the step, for people reading a journal ("refresh", "repair", ...).
  std::string_view op = "refresh";
  // SetAside: the target of its warning event (the area of the operation).
  std::string_view event_target = "brindlex::reconciler";

  static DiskStep swap(std::string rel, std::string beside, std::size_t slot, std::optional<fs::FileStatus> expect) {
    return {Kind::Swap, std::move(rel), std::move(beside), slot, std::move(expect), false, "refresh", {}};
  }
  static DiskStep move_to_trash(std::string rel, std::optional<fs::FileStatus> expect, std::string_view op) {
    return {Kind::MoveToTrash, std::move(rel), {}, 0, std::move(expect), false, op, {}};
  }
  static DiskStep rename(std::string from, std::string to, std::optional<fs::FileStatus> expect, std::string_view op) {
    return {Kind::Rename, std::move(from), std::move(to), 0, std::move(expect), false, op, {}};
  }
  static DiskStep set_aside(std::string rel, bool then_create, std::string_view op, std::string_view event_target) {
    return {Kind::SetAside, std::move(rel), {}, 0, std::nullopt, then_create, op, event_target};
  }
};

// Where the steps of a change are carried out (see the file comment): handed to a planner by the
// unit, so that an engine acts only through it.
class Door {
 public:
  // Carries out `step`. SetAside returns the host path the node went to; the others return "".
  // An IoError "PATH holds something the workspace did not place" (EEXIST) when the node no longer
  // matches `expect`; the error of the journal or of the call otherwise. Whatever was done before a
  // failure is in the undo log.
  virtual Result<std::string> carry_out(const DiskStep& step) = 0;

 protected:
  ~Door() = default;
};

}  // namespace brindlex
