#include "unit_door.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testing/open_root.hpp"
#include "testing/temp_dir.hpp"
#include "testing/tree.hpp"

namespace brindlex::test {
namespace {

// How the user may have changed a node between the moment a planner judged it the workspace's and
// the moment its step is carried out.
enum class Meanwhile { Nothing, EditedInPlace, ChangedMode, ReplacedByANewFile, ReplacedByALink, Removed };

struct DoorCase {
  Meanwhile meanwhile;
  DiskStep::Kind kind;
};

std::string name_of(const ::testing::TestParamInfo<DoorCase>& info) {
  static const char* const what[] = {"Nothing", "EditedInPlace", "ChangedMode", "ReplacedByANewFile",
                                     "ReplacedByALink", "Removed"};
  return std::string(what[static_cast<int>(info.param.meanwhile)]) +
         (info.param.kind == DiskStep::Kind::MoveToTrash ? "ThenTrashed" : "ThenRenamed");
}

class DoorChecksIdentity : public ::testing::TestWithParam<DoorCase> {
 protected:
  ScopedTempDir tmp;
  std::string at(const std::string& rel) const { return tmp.join("root/" + rel); }
  void change(Meanwhile meanwhile) {
    const std::string f = at("d/f");
    switch (meanwhile) {
      case Meanwhile::Nothing:
        break;
      case Meanwhile::EditedInPlace:
        ::chmod(f.c_str(), 0644);
        write_file(f, "USER WORK");
        break;
      case Meanwhile::ChangedMode:
        ::chmod(f.c_str(), 0644);
        break;
      case Meanwhile::ReplacedByANewFile:
        ::unlink(f.c_str());
        write_file(f, "theirs!");  // another node (of another size: an inode number may be reused)
        break;
      case Meanwhile::ReplacedByALink:
        ::unlink(f.c_str());
        ASSERT_EQ(::symlink("/elsewhere", f.c_str()), 0);
        break;
      case Meanwhile::Removed:
        ::unlink(f.c_str());
        break;
    }
  }
};

// The door reads the node once more right before it acts: only the very node the planner judged
// is moved or trashed; anything else stays where it is, untouched, and the step fails naming it.
TEST_P(DoorChecksIdentity, ActsOnlyOnTheNodeThePlannerJudged) {
  const DoorCase& c = GetParam();
  std::filesystem::create_directories(at("d"));
  write_file(at("d/f"), "placed");
  ::chmod(at("d/f").c_str(), 0444);
  OpenRoot opened(tmp.join("root"));
  auto seen = opened.dir().stat("d/f");
  ASSERT_TRUE(seen.has_value());
  change(c.meanwhile);
  struct stat before {};
  const bool there = ::lstat(at("d/f").c_str(), &before) == 0;

  UnitDoor door(nullptr, opened.dir(), opened.metadata_fd(), opened.undo(), opened.env());
  const DiskStep step = c.kind == DiskStep::Kind::MoveToTrash ? DiskStep::move_to_trash("d/f", *seen, "test")
                                                              : DiskStep::rename("d/f", "d/g", *seen, "test");
  auto done = door.carry_out(step);
  if (c.meanwhile == Meanwhile::Nothing) {
    ASSERT_TRUE(done.has_value()) << done.error().display();
    EXPECT_FALSE(exists(at("d/f")));
    EXPECT_EQ(exists(at("d/g")), c.kind == DiskStep::Kind::Rename);
    ASSERT_TRUE(opened.undo().rollback().has_value());
    EXPECT_EQ(read_file(at("d/f")), "placed");  // the inverse was logged
    return;
  }
  ASSERT_FALSE(done.has_value());
  EXPECT_NE(done.error().display().find(at("d/f")), std::string::npos) << done.error().display();
  EXPECT_NE(done.error().display().find("did not place"), std::string::npos) << done.error().display();
  EXPECT_FALSE(exists(at("d/g")));
  struct stat after {};
  EXPECT_EQ(::lstat(at("d/f").c_str(), &after) == 0, there);
  if (there) {
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
  }
  EXPECT_TRUE(opened.undo().empty());
}

std::vector<DoorCase> door_cases() {
  std::vector<DoorCase> out;
  for (Meanwhile m : {Meanwhile::Nothing, Meanwhile::EditedInPlace, Meanwhile::ChangedMode,
                      Meanwhile::ReplacedByANewFile, Meanwhile::ReplacedByALink, Meanwhile::Removed}) {
    for (DiskStep::Kind k : {DiskStep::Kind::MoveToTrash, DiskStep::Kind::Rename}) out.push_back({m, k});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Steps, DoorChecksIdentity, ::testing::ValuesIn(door_cases()), name_of);

// Setting aside never asks whose a node is: it goes to the kept folder under a free name, the
// inverse logged, and a second node of the same name takes the next free name.
TEST(DoorSetsAside, IntoTheKeptFolderUnderAFreeNameAndBackOnRollback) {
  ScopedTempDir tmp;
  std::filesystem::create_directories(tmp.join("root/d"));
  std::filesystem::create_directories(tmp.join("root/e"));
  write_file(tmp.join("root/d/f"), "first");
  write_file(tmp.join("root/e/f"), "second");
  OpenRoot opened(tmp.join("root"));
  UnitDoor door(nullptr, opened.dir(), opened.metadata_fd(), opened.undo(), opened.env());
  auto one = door.carry_out(DiskStep::set_aside("d/f", false, "test", "brindlex::test"));
  auto two = door.carry_out(DiskStep::set_aside("e/f", false, "test", "brindlex::test"));
  ASSERT_TRUE(one.has_value()) << one.error().display();
  ASSERT_TRUE(two.has_value()) << two.error().display();
  EXPECT_EQ(*one, tmp.join("root/.brindlex/kept/f"));
  EXPECT_EQ(*two, tmp.join("root/.brindlex/kept/f-2"));
  EXPECT_EQ(read_file(*one), "first");
  EXPECT_EQ(read_file(*two), "second");
  ASSERT_TRUE(opened.undo().rollback().has_value());
  EXPECT_EQ(read_file(tmp.join("root/d/f")), "first");
  EXPECT_EQ(read_file(tmp.join("root/e/f")), "second");
}

}  // namespace
}  // namespace brindlex::test
