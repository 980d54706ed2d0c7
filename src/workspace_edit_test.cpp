#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/event_log.hpp"
#include "testing/faulty_fs.hpp"
#include "testing/workspace_fixture.hpp"

namespace brindlex::test {
namespace {

// A workspace with /a (directory) holding /a/f and /a/g, mapped from src/.
class EditTest : public WorkspaceTest, public ::testing::WithParamInterface<MaterializeStrategy> {
 protected:
  Workspace mapped(MaterializeStrategy strategy = MaterializeStrategy::Reflink) {
    source_file("f", "ff");
    source_file("g", "ggg");
    Workspace ws = init(strategy);
    EXPECT_TRUE(ws.map(SourcePath{src()}, vp("/a")).has_value());
    return ws;
  }
  bool on_disk(std::string_view rel) const { return exists(root(rel)); }
};

TEST_P(EditTest, CopyCreatesMarkedCopiesAndLeavesTheOriginals) {
  Workspace ws = mapped(GetParam());
  ASSERT_TRUE(ws.cp(vp("/a"), vp("/b")).has_value());
  for (const char* p : {"/a", "/a/f", "/b", "/b/f", "/b/g"}) {
    auto e = ws.catalog.get(vp(p));
    ASSERT_TRUE(e.has_value()) << p;
    EXPECT_TRUE((*e)->materialized) << p;
  }
  EXPECT_EQ((*ws.catalog.get(vp("/b/f")))->source_path.bytes, src("f"));
  if (GetParam() != MaterializeStrategy::Virtual) {
    EXPECT_EQ(read_file(root("b/g")), "ggg");
  }
  expect_saved(ws);
}

TEST_P(EditTest, MoveRenamesOnDiskAndInTheCatalog) {
  Workspace ws = mapped(GetParam());
  ASSERT_TRUE(ws.mv(vp("/a"), vp("/x/y")).has_value());
  EXPECT_FALSE(ws.exists(vp("/a/f")));
  EXPECT_TRUE((*ws.catalog.get(vp("/x/y/f")))->materialized);
  // A strategy that writes moves its files; the virtual one touches nothing on disk.
  EXPECT_EQ(on_disk("x/y/f"), GetParam() != MaterializeStrategy::Virtual);
  EXPECT_EQ(on_disk("x"), GetParam() != MaterializeStrategy::Virtual);
  EXPECT_FALSE(on_disk("a"));
  expect_saved(ws);
}

TEST_P(EditTest, VirtualStrategyNeverMovesOrRemovesTheUsersFiles) {
  if (GetParam() != MaterializeStrategy::Virtual)
    GTEST_SKIP() << "skipped for the strategies that place files: this test is for the virtual one";
  Workspace ws = mapped(GetParam());
  ASSERT_EQ(::mkdir(root("a").c_str(), 0777), 0);
  write_file(root("a/f"), "the user's, not ours");
  ASSERT_TRUE(ws.mkdir(vp("/a/sub")).has_value());
  ASSERT_TRUE(ws.mv(vp("/a"), vp("/b")).has_value());
  EXPECT_EQ(read_file(root("a/f")), "the user's, not ours");
  ASSERT_TRUE(ws.unmap(vp("/b")).has_value());
  EXPECT_EQ(read_file(root("a/f")), "the user's, not ours");
}

INSTANTIATE_TEST_SUITE_P(Strategies, EditTest,
                         ::testing::Values(MaterializeStrategy::Reflink, MaterializeStrategy::Symlink,
                                           MaterializeStrategy::Virtual));

TEST_F(EditTest, CopyOntoAFileNotInTheCatalogFailsBeforeWritingAnything) {
  Workspace ws = mapped();
  ASSERT_EQ(::mkdir(root("b").c_str(), 0777), 0);
  write_file(root("b/f"), "stranger");
  const Catalog before = ws.catalog;
  auto copied = ws.cp(vp("/a"), vp("/b"));
  ASSERT_FALSE(copied.has_value());
  // /b itself exists as a directory on disk, so the first planned path already clashes.
  EXPECT_EQ(copied.error().kind(), ErrorKind::EntryAlreadyExists);
  EXPECT_EQ(ws.catalog, before);
  EXPECT_EQ(read_file(root("b/f")), "stranger");
  EXPECT_FALSE(on_disk("b/g"));
}

TEST_F(EditTest, DanglingSymlinkCountsAsTaken) {
  Workspace ws = mapped();
  ASSERT_EQ(::symlink("/nonexistent/target", root("c").c_str()), 0);
  auto copied = ws.cp(vp("/a/f"), vp("/c"));
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().payload(), "/c");
}

TEST_F(EditTest, CopyOntoItselfFailsAndMoveOntoItselfFailsInTheCatalog) {
  Workspace ws = mapped();
  auto copied = ws.cp(vp("/a"), vp("/a"));
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().payload(), "/a");
  auto moved = ws.mv(vp("/a"), vp("/a"));
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().kind(), ErrorKind::EntryAlreadyExists);
  EXPECT_EQ(read_file(root("a/f")), "ff");
}

TEST_F(EditTest, FailedCopyRemovesEveryCopyItMade) {
  FaultyFileSystem faulty;
  source_file("f", "ff");
  source_file("g", "ggg");
  Workspace ws = init(MaterializeStrategy::Symlink, faulty.env());
  ASSERT_TRUE(ws.map(SourcePath{src()}, vp("/a")).has_value());
  const Catalog before = ws.catalog;
  faulty.fail_nth(FsOp::SymlinkAt, 2, EIO);
  auto copied = ws.cp(vp("/a"), vp("/b"));
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().kind(), ErrorKind::IoError);
  EXPECT_NE(copied.error().payload().find("could not make the link"), std::string::npos) << copied.error().display();
  EXPECT_EQ(ws.catalog, before);
  EXPECT_FALSE(on_disk("b"));
  expect_saved(ws);
}

TEST_F(EditTest, RenameStaysInTheParentAndRejectsBadNames) {
  Workspace ws = mapped();
  ASSERT_TRUE(ws.rename(vp("/a/f"), "h").has_value());
  EXPECT_TRUE(ws.exists(vp("/a/h")));
  EXPECT_EQ(read_file(root("a/h")), "ff");
  ASSERT_TRUE(ws.rename(vp("/a"), "t2").has_value());
  EXPECT_TRUE(ws.exists(vp("/t2/h")));

  const std::pair<const char*, const char*> bad[] = {
      {"", "new name must not be empty"},
      {"a/b", "new name must not contain path separators"},
      {"a\\b", "new name must not contain path separators"},
  };
  for (const auto& [name, message] : bad) {
    auto r = ws.rename(vp("/t2"), name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().payload(), message);
  }
  auto root_rename = ws.rename(vp("/"), "x");
  ASSERT_FALSE(root_rename.has_value());
  EXPECT_EQ(root_rename.error().payload(), "cannot rename root");
}

TEST_F(EditTest, RenameOfOneComponentRelativePathLandsAtTheRoot) {
  Workspace ws = init(MaterializeStrategy::Virtual);
  ASSERT_TRUE(ws.mkdir(vp("rel")).has_value());
  ASSERT_TRUE(ws.rename(vp("rel"), "top").has_value());
  EXPECT_TRUE(ws.exists(vp("/top")));
}

TEST_F(EditTest, MkdirOverTheUsersDirectoryThenRmdirKeepsTheirFiles) {
  Workspace ws = init();
  ASSERT_EQ(::mkdir(root("notes").c_str(), 0777), 0);
  write_file(root("notes/todo.txt"), "mine");
  ASSERT_TRUE(ws.mkdir(vp("/notes")).has_value());
  ASSERT_TRUE(ws.rmdir(vp("/notes"), false).has_value());
  EXPECT_EQ(read_file(root("notes/todo.txt")), "mine");
  EXPECT_FALSE(ws.exists(vp("/notes")));
}

TEST_F(EditTest, ARelativeAndAnAbsolutePathToOnePlaceAreOneTarget) {
  Workspace ws = mapped();
  ASSERT_TRUE(ws.mkdir(vp("/m")).has_value());
  auto relative = ws.mkdir(vp("m"));
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error(), Error::already_exists("m"));
  auto copied = ws.cp(vp("/a"), vp("a"));
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error(), Error::already_exists("a"));
  // And a relative directory beside an absolute tree never takes the tree's files with it.
  Workspace other = mapped();
  EXPECT_TRUE(on_disk("a/f"));
}

TEST_F(EditTest, MkdirCreatesTheDirectoryButLeavesTheFlagFalse) {
  Workspace ws = init();
  ASSERT_TRUE(ws.mkdir(vp("/d/e")).has_value());
  EXPECT_TRUE(on_disk("d/e"));
  EXPECT_FALSE(ws.stat(vp("/d/e"))->materialized);
  auto again = ws.mkdir(vp("/d/e"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), ErrorKind::EntryAlreadyExists);
  expect_saved(ws);
}

TEST_F(EditTest, RmdirNeedsRecursiveForChildren) {
  Workspace ws = mapped();
  auto refused = ws.rmdir(vp("/a"), false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::EntryAlreadyExists);
  EXPECT_EQ(refused.error().payload(), "directory /a is not empty");
  EXPECT_TRUE(on_disk("a/f"));
  ASSERT_TRUE(ws.rmdir(vp("/a/f"), false).has_value());
  EXPECT_FALSE(on_disk("a/f"));
  ASSERT_TRUE(ws.rmdir(vp("/a"), true).has_value());
  EXPECT_FALSE(on_disk("a"));
  EXPECT_TRUE(ws.catalog.manifest().entries.empty());
  auto missing = ws.rmdir(vp("/a"), true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::EntryNotFound);
  expect_saved(ws);
}

TEST_F(EditTest, RmdirAndUnmapOfTheRootKeepTheMetadataDirectory) {
  source_file("f", "1");
  for (bool use_unmap : {false, true}) {
    Workspace ws = init();
    ASSERT_TRUE(ws.map(SourcePath{src()}, vp("/")).has_value());
    if (use_unmap) {
      EXPECT_EQ(ws.unmap(vp("/")).value(), 2u);
    } else {
      ASSERT_TRUE(ws.rmdir(vp("/"), true).has_value());
    }
    EXPECT_TRUE(exists(root(".brindlex/manifest.json")));
    EXPECT_FALSE(on_disk("f"));
    expect_saved(ws);
  }
}

// A directory holding only what the workspace placed goes to the trash in one rename; one that holds
// a file of the user's is emptied file by file. Either way the first failure is reported with the
// path at fault and everything stays.
struct RemovalFailureCase {
  const char* name;
  bool users_file;        // a file of the user's beside ours in /a
  const char* fails;      // the name whose rename fails
  const char* reported;   // the start of the error's payload
};

class RemovalFailure : public WorkspaceTest, public ::testing::WithParamInterface<RemovalFailureCase> {};

TEST_P(RemovalFailure, IsReportedAndKeepsEverything) {
  const RemovalFailureCase& c = GetParam();
  FaultyFileSystem faulty;
  source_file("f", "ff");
  source_file("g", "ggg");
  Workspace ws = init(MaterializeStrategy::Reflink, faulty.env());
  ASSERT_TRUE(ws.map(SourcePath{src()}, vp("/a")).has_value());
  if (c.users_file) write_file(root("a/mine"), "mine");
  const Catalog before = ws.catalog;
  const Manifest on_disk_before = saved(ws);
  faulty.fail_always(FsOp::RenameAt, EACCES, c.fails);
  for (bool use_unmap : {false, true}) {
    Result<void> removed;
    if (use_unmap) {
      auto unmapped = ws.unmap(vp("/a"));
      if (!unmapped) removed = fail(unmapped.error());
    } else {
      removed = ws.rmdir(vp("/a"), true);
    }
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().kind(), ErrorKind::IoError);
    EXPECT_TRUE(removed.error().payload().starts_with(c.reported)) << removed.error().payload();
    EXPECT_EQ(ws.catalog, before);
    EXPECT_EQ(saved(ws), on_disk_before);
    EXPECT_EQ(read_file(root("a/f")), "ff");
    EXPECT_EQ(read_file(root("a/g")), "ggg");
    if (c.users_file) {
      EXPECT_EQ(read_file(root("a/mine")), "mine");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RemovalFailure,
                         ::testing::Values(RemovalFailureCase{"FileByFile", true, "g", "failed to dematerialize /a/g: "},
                                           RemovalFailureCase{"WholeDirectory", false, "a", "failed to dematerialize /a: "}),
                         [](const auto& info) { return std::string(info.param.name); });

// Files made inside a directory while it is being removed whole (after it was listed, before it
// went to the trash) are not the workspace's: they are put back where they were made, a file that
// took the place of one of ours included, and only what was placed is gone.
TEST_F(WorkspaceTest, FilesMadeInsideADirectoryBeingRemovedArePutBack) {
  FaultyFileSystem faulty;
  source_file("f", "ff");
  source_file("sub/g", "ggg");
  source_file("sub/h", "hhhh");
  for (bool use_unmap : {false, true}) {
    Workspace ws = init(MaterializeStrategy::Reflink, faulty.env());
    ASSERT_TRUE(ws.map(SourcePath{src()}, vp("/a")).has_value());
    faulty.reset();
    faulty.before_nth(FsOp::RenameAt, 1, [&] {
      write_file(root("a/new.txt"), "made meanwhile");
      ASSERT_EQ(::mkdir(root("a/sub/notes").c_str(), 0777), 0);
      write_file(root("a/sub/notes/n"), "note");
      ASSERT_EQ(::unlink(root("a/sub/h").c_str()), 0);  // one of ours replaced by a directory
      ASSERT_EQ(::mkdir(root("a/sub/h").c_str(), 0777), 0);
      write_file(root("a/sub/h/mine"), "mine");
    }, "a");
    test::EventLog events;
    if (use_unmap) {
      ASSERT_TRUE(ws.unmap(vp("/a")).has_value());
    } else {
      ASSERT_TRUE(ws.rmdir(vp("/a"), true).has_value());
    }
    EXPECT_EQ(read_file(root("a/new.txt")), "made meanwhile");
    EXPECT_EQ(read_file(root("a/sub/notes/n")), "note");
    EXPECT_EQ(read_file(root("a/sub/h/mine")), "mine");
    EXPECT_FALSE(exists(root("a/f")));
    EXPECT_FALSE(exists(root("a/sub/g")));
    EXPECT_FALSE(exists(root(".brindlex/trash")));
    std::vector<std::string> kept;
    for (const auto& e : events.from("brindlex::undo")) {
      if (e.message == "kept a file the workspace did not place") kept.push_back(e.fields.at("path"));
    }
    std::ranges::sort(kept);
    EXPECT_EQ(kept, (std::vector<std::string>{"a/new.txt", "a/sub/h", "a/sub/notes"}));
    EXPECT_EQ(ws.catalog.entries().size(), 0u);
    expect_saved(ws);
    for (const char* made : {"a/sub/h/mine", "a/sub/notes/n", "a/new.txt"}) ASSERT_EQ(::unlink(root(made).c_str()), 0);
    for (const char* made : {"a/sub/h", "a/sub/notes", "a/sub", "a"}) ASSERT_EQ(::rmdir(root(made).c_str()), 0);
  }
}

TEST_F(EditTest, UnmapRemovesCopiesUnderTheMountAndKeepsNestedRoots) {
  Workspace ws = mapped();
  const std::string other = dir_.join("other");
  ASSERT_EQ(::mkdir(other.c_str(), 0777), 0);
  write_file(other + "/z", "z");
  ASSERT_TRUE(ws.map(SourcePath{other}, vp("/m/sub")).has_value());
  ASSERT_TRUE(ws.cp(vp("/a/f"), vp("/m/f")).has_value());
  auto removed = ws.unmap(vp("/m/f"));
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 1u);
  EXPECT_FALSE(on_disk("m/f"));
  EXPECT_EQ(ws.unmap(vp("/m")).value(), 2u);  // /m/sub and /m/sub/z
  ASSERT_EQ(ws.catalog.manifest().source_roots.size(), 2u);  // a root mounted below /m survives
  EXPECT_FALSE(on_disk("m/sub/z"));
  EXPECT_EQ(ws.unmap(vp("/nothing")).value(), 0u);
  expect_saved(ws);
}

TEST_F(EditTest, PathsInsideTheMetadataDirectoryAreRefusedUnderEveryStrategy) {
  source_file("f", "1");
  for (auto strategy : {MaterializeStrategy::Reflink, MaterializeStrategy::Virtual}) {
    Workspace ws = init(strategy);
    const Catalog before = ws.catalog;
    for (const char* path : {"/.brindlex", "/.brindlex/manifest.json"}) {
      auto made = ws.mkdir(vp(path));
      ASSERT_FALSE(made.has_value()) << path;
      EXPECT_EQ(made.error().kind(), ErrorKind::InvalidPath);
      EXPECT_FALSE(ws.map(SourcePath{src()}, vp(path)).has_value());
      EXPECT_FALSE(ws.map_batch({{SourcePath{src("f")}, vp(path)}}).has_value());
    }
    EXPECT_EQ(ws.catalog, before);
    EXPECT_TRUE(exists(root(".brindlex/manifest.json")));
  }
}

// A workspace's mv hands the catalog the rebase it checked (with what it found held), so the
// catalog does not look the new paths up again: it fails exactly as the catalog's own mv does.
TEST_F(EditTest, MoveFailsAsTheCatalogsOwnMoveDoes) {
  struct Case {
    std::vector<std::string> dirs;
    const char* from;
    const char* to;
  };
  for (const Case& c : {Case{{"/a", "/a/x", "/a/b/x"}, "/a", "/a/b"}, Case{{"/a", "/a/a"}, "/a", "/a/a"},
                        Case{{"/a", "/a/f", "/b", "/b/g"}, "/a", "/b/g/h"}}) {
    Workspace ws = init(MaterializeStrategy::Virtual);
    for (const std::string& d : c.dirs) ASSERT_TRUE(ws.mkdir(vp(d)).has_value()) << d;
    Catalog alone = ws.catalog;
    const auto expected = alone.mv(vp(c.from), vp(c.to));
    const Catalog before = ws.catalog;
    const auto moved = ws.mv(vp(c.from), vp(c.to));
    ASSERT_EQ(moved.has_value(), expected.has_value()) << c.from << " -> " << c.to;
    if (!expected) {
      EXPECT_EQ(moved.error().kind(), expected.error().kind());
      EXPECT_EQ(moved.error().payload(), expected.error().payload());
      EXPECT_EQ(ws.catalog, before);
    } else {
      EXPECT_EQ(ws.catalog.entries(), alone.entries());
    }
  }
}

// A large subtree is checked in two halves at once: whatever is found in either half, the move
// fails as one pass in list order would, and succeeds whole otherwise.
TEST_F(EditTest, LargeMoveFailsAtTheFirstConflictInOrder) {
  source_file("f", "ff");
  auto subtree = [&](Workspace& ws, std::vector<std::string> extra) {
    ASSERT_TRUE(ws.mkdir(vp("/a")).has_value());
    std::vector<std::pair<SourcePath, VirtualPath>> pairs;
    for (int i = 0; i < 6000; ++i) {
      pairs.emplace_back(SourcePath{src("f")}, vp("/a/d" + std::to_string(i / 100) + "/f" + std::to_string(i)));
    }
    for (const std::string& p : extra) pairs.emplace_back(SourcePath{src("f")}, vp(p));
    auto mapped = ws.map_batch(std::move(pairs));
    ASSERT_TRUE(mapped.has_value()) << mapped.error().display();
  };
  struct Case {
    std::vector<std::string> extra;  // besides /a/d{i/100}/f{i}
    const char* to;
    const char* fails_at;  // nullptr: the move succeeds
  };
  for (const Case& c : {
           // Taken in the catalog: in both halves, then in the second half only.
           Case{{"/b/d10/f1000", "/b/d50/f5000"}, "/b", "/b/d10/f1000"},
           Case{{"/b/d50/f5000"}, "/b", "/b/d50/f5000"},
           // Held by an entry that moves too (free on disk, refused by the catalog): the second half.
           Case{{"/a/z/d59/f5999"}, "/a/z", "/a/z/d59/f5999"},
           Case{{"/elsewhere"}, "/b", nullptr},
       }) {
    Workspace ws = init(MaterializeStrategy::Virtual);
    subtree(ws, c.extra);
    Catalog alone = ws.catalog;
    const auto expected = alone.mv(vp("/a"), vp(c.to));
    const Catalog before = ws.catalog;
    const auto moved = ws.mv(vp("/a"), vp(c.to));
    if (c.fails_at == nullptr) {
      ASSERT_TRUE(moved.has_value()) << moved.error().display();
      EXPECT_EQ(ws.catalog.entries(), alone.entries());
      continue;
    }
    ASSERT_FALSE(moved.has_value()) << c.to;
    EXPECT_EQ(moved.error().kind(), ErrorKind::EntryAlreadyExists);
    EXPECT_EQ(moved.error().payload(), c.fails_at);
    if (!expected) {
      EXPECT_EQ(moved.error().payload(), expected.error().payload());
    }
    EXPECT_EQ(ws.catalog, before);
  }
}

TEST_F(EditTest, MoveIntoItsOwnSubtreeFailsWithoutChangingAnything) {
  Workspace ws = mapped();
  const Catalog before = ws.catalog;
  auto moved = ws.mv(vp("/a"), vp("/a/inner"));
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(ws.catalog, before);
  EXPECT_EQ(read_file(root("a/f")), "ff");
}



// The mount rule of map holds for the mounts a move takes along and for the mounts of the roots that
// stay, even when their source is away (a root with no entries, whose mount nothing else holds):
// such an edit is refused before anything changes, naming the mount.
enum class Edit { Mv, Rename, Cp };

struct MountCase {
  const char* name;
  MaterializeStrategy strategy;
  Edit edit;
  const char* from;
  const char* to;       // a new name for Rename
  const char* refused;  // the mount named; nullptr: the edit goes through
};

void PrintTo(const MountCase& c, std::ostream* os) { *os << c.name; }

class MountRule : public WorkspaceTest, public ::testing::WithParamInterface<MountCase> {
 protected:
  // /a mapped from src/ (f, g, m); /away, /d/m and /x/m mapped from sources that do not exist yet;
  // /d a directory; /e/m a file mapped alone (no entry at /e).
  Workspace prepared(const Env& env) {
    source_file("f", "ff");
    source_file("g", "ggg");
    source_file("m", "m");
    Workspace ws = init(GetParam().strategy, env);
    EXPECT_TRUE(ws.map(SourcePath{src()}, vp("/a")).has_value());
    EXPECT_TRUE(ws.map(SourcePath{dir_.join("later")}, vp("/away")).has_value());
    EXPECT_TRUE(ws.mkdir(vp("/d")).has_value());
    EXPECT_TRUE(ws.map(SourcePath{dir_.join("later-d")}, vp("/d/m")).has_value());
    EXPECT_TRUE(ws.map(SourcePath{dir_.join("later-x")}, vp("/x/m")).has_value());
    EXPECT_TRUE(ws.map_batch({{SourcePath{src("f")}, vp("/e/m")}}).has_value());
    return ws;
  }
  static Result<void> edit(Workspace& ws, const MountCase& c) {
    switch (c.edit) {
      case Edit::Mv: return ws.mv(vp(c.from), vp(c.to));
      case Edit::Rename: return ws.rename(vp(c.from), c.to);
      case Edit::Cp: return ws.cp(vp(c.from), vp(c.to));
    }
    return {};
  }
};

TEST_P(MountRule, IsKeptByMovesAndCopies) {
  const MountCase& c = GetParam();
  FaultyFileSystem faulty;
  Workspace ws = prepared(faulty.env());
  const Catalog before = ws.catalog;
  const Manifest saved_before = saved(ws);
  faulty.reset();
  auto done = edit(ws, c);
  if (c.refused == nullptr) {
    ASSERT_TRUE(done.has_value()) << done.error().display();
    expect_saved(ws);
    return;
  }
  ASSERT_FALSE(done.has_value()) << c.name;
  EXPECT_EQ(done.error(), Error::already_exists(c.refused));
  EXPECT_EQ(ws.catalog, before);
  EXPECT_EQ(saved(ws), saved_before);
  // Refused before anything changed: nothing was moved, made or saved.
  EXPECT_EQ(faulty.calls(FsOp::RenameAt) + faulty.calls(FsOp::MakeDirAt) + faulty.calls(FsOp::OpenTmpfile), 0);

  // The sources come back: the refresh takes them all, as a fresh map would place them.
  for (const char* later : {"later", "later-d", "later-x"}) {
    ASSERT_TRUE(fs::create_dir_all(fs::local(), dir_.join(later)).has_value());
    write_file(dir_.join(later) + "/n", later);
  }
  auto r = ws.refresh();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_TRUE(r->errors.empty()) << Reconciler::reason_of(r->errors[0].first, r->errors[0].second);
  EXPECT_FALSE(r->rolled_back);
  for (const char* path : {"/away/n", "/d/m/n", "/x/m/n"}) EXPECT_NE(ws.catalog.find(path), nullptr) << path;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MountRule,
    ::testing::Values(
        // A mapped tree moved onto the mount of a source that is away.
        MountCase{"MountOntoAnAwayMount", MaterializeStrategy::Reflink, Edit::Mv, "/a", "/away", "/away"},
        MountCase{"MountRenamedOntoAnAwayMount", MaterializeStrategy::Symlink, Edit::Rename, "/a", "away", "/away"},
        // A plain entry moved or copied onto it.
        MountCase{"EntryOntoAnAwayMount", MaterializeStrategy::Reflink, Edit::Mv, "/a/f", "/away", "/away"},
        MountCase{"CopyOntoAnAwayMount", MaterializeStrategy::Reflink, Edit::Cp, "/a", "/away", "/away"},
        // A tree whose entry /a/m lands on the mount of a source that is away, below where it goes.
        MountCase{"CopyWithAnEntryOntoAnAwayMountBelow", MaterializeStrategy::Reflink, Edit::Cp, "/a", "/x", "/x/m"},
        MountCase{"MoveWithAnEntryOntoAnAwayMountBelow", MaterializeStrategy::Symlink, Edit::Mv, "/a", "/x", "/x/m"},
        // The mount of an away source moved along, onto another such mount or onto an entry.
        MountCase{"AwayMountOntoAnotherAwayMount", MaterializeStrategy::Reflink, Edit::Mv, "/d", "/x", "/x/m"},
        MountCase{"AwayMountOntoAnEntry", MaterializeStrategy::Virtual, Edit::Mv, "/d", "/e", "/e/m"},
        // What the rule lets through: a mount moved to a free place, and a root moved with its tree.
        MountCase{"AwayMountToAFreePlace", MaterializeStrategy::Reflink, Edit::Mv, "/d", "/free", nullptr},
        MountCase{"MountToAFreePlace", MaterializeStrategy::Symlink, Edit::Rename, "/a", "b", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A move that is let through takes the mount of a source that is away along: once back, its tree
// lands at the new place.
TEST_F(WorkspaceTest, AnAwayMountMovedAlongIsFilledAtItsNewPlace) {
  Workspace ws = init(MaterializeStrategy::Reflink);
  ASSERT_TRUE(ws.mkdir(vp("/d")).has_value());
  ASSERT_TRUE(ws.map(SourcePath{dir_.join("later")}, vp("/d/m")).has_value());
  ASSERT_TRUE(ws.mv(vp("/d"), vp("/e")).has_value());
  ASSERT_EQ(ws.catalog.source_roots().size(), 1u);
  EXPECT_EQ(ws.catalog.source_roots()[0].virtual_mount, vp("/e/m"));
  ASSERT_TRUE(fs::create_dir_all(fs::local(), dir_.join("later")).has_value());
  write_file(dir_.join("later/n"), "n");
  auto r = ws.refresh();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_TRUE(r->errors.empty());
  EXPECT_EQ(read_file(root("e/m/n")), "n");
  EXPECT_FALSE(exists(root("d")));
}

// rmdir lets go of the source roots it takes the trees of, as unmap does: the next refresh brings
// nothing back, and the source can be mapped again. Roots elsewhere stay.
struct RmdirRootCase {
  const char* name;
  const char* path;
  bool recursive;
  std::vector<std::string> kept;  // the mounts left
};

void PrintTo(const RmdirRootCase& c, std::ostream* os) { *os << c.name; }

class RmdirLetsGo : public WorkspaceTest, public ::testing::WithParamInterface<RmdirRootCase> {};

TEST_P(RmdirLetsGo, OfTheRootsMountedWhereItRemoves) {
  const RmdirRootCase& c = GetParam();
  source_file("tree/f", "f");
  source_file("tree/sub/g", "g");
  ASSERT_TRUE(fs::create_dir_all(fs::local(), src("empty")).has_value());
  Workspace ws = init(MaterializeStrategy::Reflink);
  // /top holds a mapped tree and the mount of a source that is away; /empty and /other stand apart.
  ASSERT_TRUE(ws.mkdir(vp("/top")).has_value());
  ASSERT_TRUE(ws.map(SourcePath{src("tree")}, vp("/top/t")).has_value());
  ASSERT_TRUE(ws.map(SourcePath{dir_.join("later")}, vp("/top/away")).has_value());
  ASSERT_TRUE(ws.map(SourcePath{src("empty")}, vp("/empty")).has_value());
  ASSERT_TRUE(ws.map(SourcePath{dir_.join("elsewhere")}, vp("/other")).has_value());

  ASSERT_TRUE(ws.rmdir(vp(c.path), c.recursive).has_value());
  std::vector<std::string> mounts;
  for (const SourceRoot& r : ws.catalog.source_roots()) mounts.push_back(r.virtual_mount.text());
  EXPECT_EQ(mounts, c.kept);
  expect_saved(ws);

  // Nothing of what went comes back, and its source maps again.
  const std::size_t entries = ws.catalog.entries().size();
  ASSERT_TRUE(ws.refresh().has_value());
  EXPECT_EQ(ws.catalog.entries().size(), entries);
  EXPECT_EQ(ws.catalog.find(c.path), nullptr);
  EXPECT_FALSE(exists(root(std::string(c.path).substr(1))));
  const std::string source = std::string(c.path) == "/empty" ? src("empty") : src("tree");
  auto again = ws.map(SourcePath{source}, vp("/again"));
  ASSERT_TRUE(again.has_value()) << again.error().display();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RmdirLetsGo,
    ::testing::Values(RmdirRootCase{"RecursiveAtTheMount", "/top/t", true, {"/top/away", "/empty", "/other"}},
                      RmdirRootCase{"RecursiveAboveTheMounts", "/top", true, {"/empty", "/other"}},
                      RmdirRootCase{"AtTheMountOfAnEmptyTree", "/empty", false, {"/top/t", "/top/away", "/other"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A copy large enough to be placed on two threads: whole when it succeeds, and undone whole when a
// file of either half cannot be copied (its source went away after the map).
class LargeCopy : public WorkspaceTest, public ::testing::WithParamInterface<int> {};

TEST_P(LargeCopy, IsWholeOrUndone) {
  for (int d = 0; d < 50; ++d) {
    for (int f = 0; f < 100; ++f) source_file("d" + std::to_string(d) + "/f" + std::to_string(f), std::to_string(d * f));
  }
  Workspace ws = init(MaterializeStrategy::Reflink);
  ASSERT_TRUE(ws.map(SourcePath{src()}, vp("/a")).has_value());
  ASSERT_TRUE(ws.cp(vp("/a"), vp("/b")).has_value());
  for (int d = 0; d < 50; d += 7) {
    EXPECT_EQ(read_file(root("b/d" + std::to_string(d) + "/f99")), std::to_string(d * 99));
  }
  EXPECT_EQ(ws.catalog.entries().size(), 2u * (1 + 50 + 5000));

  const std::string gone = "d" + std::to_string(GetParam()) + "/f7";
  ASSERT_EQ(::unlink(src(gone).c_str()), 0);
  const Catalog before = ws.catalog;
  auto copied = ws.cp(vp("/a"), vp("/c"));
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().kind(), ErrorKind::ReflinkFailed);
  EXPECT_NE(copied.error().payload().find(gone), std::string::npos) << copied.error().display();
  EXPECT_EQ(ws.catalog, before);
  EXPECT_FALSE(exists(root("c")));
  expect_saved(ws);
}

INSTANTIATE_TEST_SUITE_P(MissingSourceIn, LargeCopy, ::testing::Values(5, 45),
                         [](const auto& info) { return info.param < 25 ? std::string("FirstHalf") : std::string("SecondHalf"); });

}  // namespace
}  // namespace brindlex::test
