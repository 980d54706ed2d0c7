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


// Which trees a rollback may move aside whole: directories the operation made (outermost only), with
// enough nodes it made in them, and nothing else it did inside (a rename, a swap, a removal there
// must be undone step by step).
struct CreatedTreesCase {
  const char* name;
  std::vector<std::string> extra;  // further records: "r FROM TO" (renamed), "x A B" (swapped)
  std::vector<std::string> expected;
};

class CreatedTrees : public ::testing::TestWithParam<CreatedTreesCase> {};

TEST_P(CreatedTrees, AreTheOutermostMadeDirectoriesHoldingOnlyCreations) {
  ScopedTempDir tmp;
  OpenRoot opened(tmp.join("root"));
  UndoLog& undo = opened.undo();
  // a/ and a/b/ made with 4 files below (6 nodes), c/ made with 2 files (3 nodes), e/ there before.
  for (const char* dir : {"a", "a/b", "c"}) undo.created(dir, true);
  for (const char* file : {"a/1", "a/2", "a/b/3", "a/b/4", "c/5", "c/6", "e/7", "e/8", "e/9", "e/10"}) undo.created(file, false);
  for (const std::string& record : GetParam().extra) {
    const auto space = record.find(' ', 2);
    const std::string a = record.substr(2, space - 2);
    const std::string b = space == std::string::npos ? "" : record.substr(space + 1);
    if (record[0] == 'r') undo.renamed(a, b);
    if (record[0] == 'x') undo.exchanged(a, b);
  }
  EXPECT_EQ(undo.created_trees(4), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    UndoLog, CreatedTrees,
    ::testing::Values(CreatedTreesCase{"OnlyCreations", {}, {"a"}},
                      CreatedTreesCase{"ARenameOutOfIt", {"r a/b/3 elsewhere"}, {}},
                      CreatedTreesCase{"ARenameIntoIt", {"r elsewhere a/new"}, {}},
                      CreatedTreesCase{"ASwapInside", {"x a/b/4 a/b/4.tmp"}, {}},
                      CreatedTreesCase{"ARenameElsewhere", {"r e/7 c/7"}, {"a"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brindlex::test
