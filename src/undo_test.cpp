#include "undo.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "testing/open_root.hpp"
#include "testing/temp_dir.hpp"
#include "testing/tree.hpp"

namespace brindlex::test {
namespace {

std::string link_target(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

// A large directory moved to the trash whole is emptied on two threads: what it was known to hold
// goes, and what appeared in it meanwhile (not in its contents) goes back to its place, from either
// half of it.
TEST(UndoTrash, ALargeTreeIsEmptiedOnTwoThreadsAndItsStraysGoBack) {
  ScopedTempDir tmp;
  const std::string root = tmp.join("root");
  const auto at = [&](const std::string& rel) { return root + "/" + rel; };
  UndoLog::TreeContents contents;
  const std::set<std::string> strays = {"d03/f5", "d47/f9", "d48"};
  for (int d = 0; d < 50; ++d) {
    char dir[8];
    std::snprintf(dir, sizeof dir, "d%02d", d);
    std::filesystem::create_directories(at(std::string("t/") + dir));
    if (!strays.contains(dir)) contents[""].emplace(dir, UndoLog::KnownName{fs::NodeKind::Directory});
    for (int i = 0; i < 100; ++i) {
      const std::string name = "f" + std::to_string(i);
      const std::string rel = std::string(dir) + "/" + name;
      write_file(at("t/" + rel), "x");
      if (!strays.contains(rel) && !strays.contains(dir)) contents[dir].emplace(name, UndoLog::KnownName{fs::NodeKind::File});
    }
  }
  OpenRoot opened(root);
  UndoLog& undo = opened.undo();
  const std::size_t slot = undo.reserve_slots(1);
  ASSERT_TRUE(undo.move_tree_to_trash(opened.dir().fd(), "t", "t", slot, std::move(contents)).has_value());
  EXPECT_FALSE(exists(at("t")));
  // One of our files is replaced meanwhile by a link of the same name: it is not ours to remove.
  const std::string trashed = root + "/.brindlex/trash/" + std::to_string(slot);
  ASSERT_EQ(::unlink((trashed + "/d20/f7").c_str()), 0);
  ASSERT_EQ(::symlink("elsewhere", (trashed + "/d20/f7").c_str()), 0);
  ASSERT_TRUE(undo.commit().has_value());

  std::set<std::string> left;
  for (const auto& e : std::filesystem::recursive_directory_iterator(at("t"))) {
    if (e.is_regular_file() || e.is_symlink()) left.insert(e.path().string().substr(at("t/").size()));
  }
  EXPECT_EQ(link_target(at("t/d20/f7")), "elsewhere");
  std::set<std::string> expected = {"d03/f5", "d20/f7", "d47/f9"};
  for (int i = 0; i < 100; ++i) expected.insert("d48/f" + std::to_string(i));
  EXPECT_EQ(left, expected);
  EXPECT_EQ(names_in(root), (std::vector<std::string>{".brindlex", "t"}));
  EXPECT_FALSE(exists(root + "/.brindlex/trash"));
}

}  // namespace
}  // namespace brindlex::test
