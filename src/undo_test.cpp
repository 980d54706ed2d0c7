#include "undo.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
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


// Where removing a directory's last names first goes faster, the trash is emptied so, directory by
// directory, and still takes only what it was known to hold.
class LastFirst final : public fs::ForwardingFileSystem {
 public:
  LastFirst() : fs::ForwardingFileSystem(fs::local()) {}
  bool removes_last_first(int) const override { return true; }
  std::vector<std::string> unlinked;

 protected:
  int intercept(fs::Op op, std::string_view name, std::string_view) override {
    if (op == fs::Op::UnlinkAt) unlinked.emplace_back(name);
    return 0;
  }
};

TEST(UndoTrash, EmptiedLastListedFirstWhereThatIsFasterAndOnlyWhatItHeld) {
  ScopedTempDir tmp;
  const std::string root = tmp.join("root");
  UndoLog::TreeContents contents;
  contents[""].emplace("d", UndoLog::KnownName{fs::NodeKind::Directory});
  std::filesystem::create_directories(root + "/t/d");
  for (int i = 0; i < 20; ++i) {
    const std::string name = "f" + std::to_string(i);
    write_file(root + "/t/d/" + name, "x");
    if (i != 7) contents["d"].emplace(name, UndoLog::KnownName{fs::NodeKind::File});  // f7: made meanwhile
  }
  std::vector<std::string> listed;
  for (const auto& e : std::filesystem::directory_iterator(root + "/t/d")) listed.push_back(e.path().filename());
  LastFirst files;
  OpenRoot opened(root, Env{&files, &fs::system_clock(), {}});
  UndoLog& undo = opened.undo();
  const std::size_t slot = undo.reserve_slots(1);
  ASSERT_TRUE(undo.move_tree_to_trash(opened.dir().fd(), "t", "t", slot, std::move(contents)).has_value());
  files.unlinked.clear();
  ASSERT_TRUE(undo.commit().has_value());

  std::vector<std::string> expected;
  for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
    if (*it != "f7") expected.push_back(*it);
  }
  const std::vector<std::string> files_unlinked(files.unlinked.begin(), files.unlinked.begin() + expected.size());
  EXPECT_EQ(files_unlinked, expected);
  EXPECT_EQ(names_in(root + "/t/d"), std::vector<std::string>{"f7"});
  EXPECT_FALSE(exists(root + "/.brindlex/trash"));
}

// Tells what the catalog holds at each removal or rename made while it listens.
class Listening final : public fs::ForwardingFileSystem {
 public:
  Listening() : fs::ForwardingFileSystem(fs::local()) {}
  std::function<void(std::string)> heard;

 protected:
  int intercept(fs::Op op, std::string_view name, std::string_view other) override {
    if (heard && op == fs::Op::UnlinkAt) heard("unlink " + std::string(name));
    if (heard && op == fs::Op::RenameAt) heard("rename to " + std::string(other));
    return 0;
  }
};

VirtualPath vp(std::string_view text) { return VirtualPath::make(text).value(); }

// A root opened through a Listening file system.
struct ListenedRoot {
  static Env through(Listening& files) {
    Env env;
    env.fs = &files;
    return env;
  }
  ScopedTempDir tmp;
  std::string root = tmp.join("root");
  Listening files;
  OpenRoot opened{root, through(files)};
};

CatalogEntry entry_at(std::string_view path) {
  CatalogEntry e;
  e.virtual_path = vp(path);
  e.source_path = SourcePath{"/elsewhere" + std::string(path)};
  e.materialized = true;
  return e;
}

// One log holds the disk steps and the catalog's changes in the order they were made, and runs them
// back in exactly the reverse order, to a mark or to the start: each disk step is undone when the
// catalog is as it was right after that step was made.
TEST(UndoLogWithCatalog, RunsDiskAndCatalogStepsBackInTheReverseOfTheOrderMade) {
  ListenedRoot at;
  const std::string& root = at.root;
  Listening& files = at.files;
  OpenRoot& opened = at.opened;
  write_file(root + "/old", "old");
  write_file(root + "/user.txt", "mine");
  Catalog catalog = Catalog::create(root, MaterializeStrategy::Symlink);
  ASSERT_TRUE(catalog.add_entries({entry_at("/old")}).has_value());
  const Catalog before = catalog;
  const Tree tree_before = tree_of(root);
  std::vector<std::string> heard;
  auto listen = [&] {
    heard.clear();
    files.heard = [&](std::string call) {
      for (const CatalogEntry& e : catalog.entries()) call += " " + e.virtual_path.text();
      heard.push_back(std::move(call));
    };
  };

  UndoLog& undo = opened.undo();
  catalog.record_into(undo);
  // A file placed, then its entry added.
  write_file(root + "/a", "a");
  undo.created("a", false);
  ASSERT_TRUE(catalog.add_entries({entry_at("/a")}).has_value());
  const std::size_t mark = undo.mark();
  const Catalog at_mark = catalog;
  const Tree tree_at_mark = tree_of(root, TreeOptions().without_metadata());
  EXPECT_FALSE(undo.catalog_changed_since(mark));
  // An entry removed, then its file moved to the trash.
  ASSERT_TRUE(catalog.rmdir(vp("/old"), false).has_value());
  EXPECT_TRUE(undo.catalog_changed_since(mark));
  ASSERT_TRUE(undo.move_to_trash(opened.dir().fd(), "old", "old", undo.reserve_slots(1)).has_value());
  // A directory made, then its entry added.
  const std::size_t before_dir = undo.mark();
  ASSERT_TRUE(std::filesystem::create_directory(root + "/d"));
  undo.created("d", true);
  EXPECT_FALSE(undo.catalog_changed_since(before_dir));  // a disk step only
  ASSERT_TRUE(catalog.mkdir(vp("/d")).has_value());
  EXPECT_TRUE(undo.catalog_changed_since(before_dir));
  EXPECT_EQ(catalog.removed_since(mark).size(), 1u);
  EXPECT_TRUE(catalog.removed_since(before_dir).empty());

  listen();
  ASSERT_TRUE(undo.rollback_to(mark).has_value());
  // /d's entry went before its directory; /old's file came back before its entry.
  EXPECT_EQ(heard, (std::vector<std::string>{"unlink d /a", "rename to old /a"}));
  EXPECT_EQ(catalog, at_mark);
  EXPECT_EQ(tree_of(root, TreeOptions().without_metadata()), tree_at_mark);
  EXPECT_EQ(undo.mark(), mark);

  listen();
  ASSERT_TRUE(undo.rollback().has_value());
  // /a's entry went before its file; the emptied trash last.
  EXPECT_EQ(heard, (std::vector<std::string>{"unlink a /old", "unlink trash /old"}));
  files.heard = nullptr;
  EXPECT_EQ(catalog, before);
  EXPECT_EQ(catalog.position("/old"), 0u);
  EXPECT_EQ(tree_of(root), tree_before);
  EXPECT_TRUE(undo.empty());
  // Still recording: a later change goes into the log, and back with it.
  ASSERT_TRUE(catalog.mkdir(vp("/later")).has_value());
  ASSERT_TRUE(undo.rollback().has_value());
  EXPECT_EQ(catalog, before);
  catalog.release();
}

// A created tree set aside whole takes its disk steps out of the log; the catalog steps keep their
// places among the disk steps that stay.
TEST(UndoLogWithCatalog, ATreeSetAsideKeepsTheOrderOfWhatStays) {
  ListenedRoot at;
  const std::string& root = at.root;
  Listening& files = at.files;
  OpenRoot& opened = at.opened;
  Catalog catalog = Catalog::create(root, MaterializeStrategy::Symlink);
  UndoLog& undo = opened.undo();
  catalog.record_into(undo);
  ASSERT_TRUE(std::filesystem::create_directory(root + "/t"));
  undo.created("t", true);
  for (const char* name : {"t/1", "t/2", "t/3"}) {
    write_file(root + "/" + name, "x");
    undo.created(name, false);
  }
  ASSERT_TRUE(catalog.add_entries({entry_at("/t")}).has_value());
  write_file(root + "/z", "z");
  undo.created("z", false);
  ASSERT_TRUE(catalog.mkdir(vp("/z")).has_value());
  ASSERT_EQ(undo.created_trees(3), (std::vector<std::string>{"t"}));
  ASSERT_TRUE(undo.set_aside("t", undo.reserve_slots(1)).has_value());
  EXPECT_FALSE(exists(root + "/t"));

  std::vector<std::string> heard;
  files.heard = [&](std::string call) {
    for (const CatalogEntry& e : catalog.entries()) call += " " + e.virtual_path.text();
    heard.push_back(std::move(call));
  };
  ASSERT_TRUE(undo.rollback_to(0).has_value());
  files.heard = nullptr;
  EXPECT_EQ(heard, (std::vector<std::string>{"unlink z /t"}));
  EXPECT_TRUE(catalog.entries().empty());
  EXPECT_FALSE(exists(root + "/z"));
  catalog.release();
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
