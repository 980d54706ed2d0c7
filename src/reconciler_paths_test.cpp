// The refresh of given paths: its plan is what the full plan says about those paths, it looks at
// nothing else, and applied it leaves the workspace as a full refresh would (a seeded random run
// of source changes under every strategy, against a twin workspace refreshed in full).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/local.hpp"
#include "reconciler.hpp"
#include "testing/faulty_fs.hpp"
#include "testing/workspace_fixture.hpp"

namespace brindlex::test {
namespace {

constexpr u128 kSecond = 1'000'000'000;

// Moves the modification time of `path` one second on, so that no clock granularity hides a change.
void touch_later(const std::string& path) {
  // Moves both times of the node itself, a link included (lstat here, AT_SYMLINK_NOFOLLOW below),
  // and keeps their nanosecond parts. A same-size rewrite thus still differs in modification time
  // from what the catalog recorded, even when the write landed in the same clock tick.
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // utimensat takes the access time first and the modification time second, so both entries are
  // moved on by one second.
  timespec times[2] = {st.st_atim, st.st_mtim};
  times[0].tv_sec += 1;
  times[1].tv_sec += 1;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A change any plan must see: new bytes and a modification time one second past what the write
// left.
void rewrite(const std::string& path, std::string_view data) {
  write_file(path, data);
  touch_later(path);
}

void remove_all(const std::string& path) { std::filesystem::remove_all(path); }

// A plan as comparable text: actions, problems (place and message), links.
struct PlanText {
  // Compared whole and in order by the defaulted ==, so two plans match only with the same
  // actions, problems and links in the same sequence.
  std::vector<std::string> actions, problems, links;
  bool operator==(const PlanText&) const = default;
};

// Found by gtest through argument-dependent lookup, so a failed comparison prints each list
// bracketed, one item per line.
void PrintTo(const PlanText& p, std::ostream* os) {
  for (const auto* list : {&p.actions, &p.problems, &p.links}) {
    *os << "\n  [";
    for (const std::string& s : *list) *os << "\n    " << s;
    *os << "]";
  }
}

PlanText text_of(const Plan& plan, bool sorted = false) {
  // Indexed by the value of ChangeAction::Kind, so it must follow that enum's order: Add, Remove,
  // Refresh, UpdateHash.
  static const char* const kinds[] = {"add", "remove", "refresh", "hash"};
  PlanText out;
  for (const ChangeAction& a : plan.actions) {
    // A line reads, for example, "refresh /m/a.txt <- SRC/a.txt MTIME 13". Here 13 is the size of
    // "a, longer now".
    std::string line = std::string(kinds[static_cast<int>(a.kind)]) + " " + a.virtual_path.text();
    // Remove and UpdateHash actions carry no source, so only the kind and path are shown for them.
    if (!a.source_path.bytes.empty()) {
      line += " <- " + a.source_path.bytes + " " + u128_to_string(a.metadata.mtime_ns) + " " +
              std::to_string(a.metadata.size_bytes) + (a.metadata.entry_type == EntryType::Directory ? " dir" : "");
    }
    if (a.content_hash) line += " hashed";
    out.actions.push_back(line);
  }
  for (const auto& [path, error] : plan.problems) out.problems.push_back(path.text() + ": " + error.display());
  for (const SourcePath& link : plan.links) out.links.push_back(link.bytes);
  // With several paths, plan_paths orders the adds and refreshes by path name, while the full plan
  // uses scan order. Only the part before the first removal is sorted. When there is no removal,
  // find_if gives end and every line is sorted.
  if (sorted) {
    // Only the order among the adds of different paths is free: removals stay last.
    auto first_remove = std::ranges::find_if(out.actions, [](const std::string& s) { return s.starts_with("remove"); });
    std::sort(out.actions.begin(), first_remove);
  }
  return out;
}

// The public using-declarations let the lambdas of the case table, which get a PathsTest&, reach
// these protected helpers.
class PathsTest : public WorkspaceTest {
 public:
  // For the changes of the case table.
  using WorkspaceTest::source_file;
  using WorkspaceTest::src;

 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    // Each file holds its own relative name, so a.txt holds "a.txt" (5 bytes). d1, d1/sub and d2
    // come into being as directories.
    for (const char* f : {"a.txt", "b.txt", "d1/x.txt", "d1/sub/y.txt", "d2/z.txt"}) source_file(f, f);
  }

  // EXPECT rather than ASSERT, so the workspace is still returned and the failure is reported at
  // the caller's checks.
  Workspace mapped(MaterializeStrategy strategy = MaterializeStrategy::Virtual) {
    Workspace ws = init(strategy);
    auto summary = ws.map(SourcePath{src()}, vp("/m"));
    EXPECT_TRUE(summary.has_value() && summary->errors == 0);
    return ws;
  }

  // The reference every plan of paths is held to. On failure the test is marked failed and an
  // empty Plan stands in.
  static Plan full(const Workspace& ws, bool verify_hashes = false) {
    auto plan = Reconciler::plan(*ws.backend, ws.catalog, ws.catalog.source_roots(), verify_hashes, ws.env);
    EXPECT_TRUE(plan.has_value()) << plan.error().display();
    return plan ? *plan : Plan{};
  }

  // Names relative to src/ are joined under it. Absolute ones pass unchanged, so a case can give a
  // path outside the root.
  std::vector<SourcePath> sources(const std::vector<std::string>& rels) const {
    std::vector<SourcePath> out;
    for (const std::string& rel : rels) out.push_back(SourcePath{rel.starts_with('/') ? rel : src(rel)});
    return out;
  }

  // Plans only the given paths, against the same roots and catalog as full() uses.
  Plan of_paths(const Workspace& ws, const std::vector<std::string>& rels, bool verify_hashes = false) const {
    auto plan = Reconciler::plan_paths(*ws.backend, ws.catalog, ws.catalog.source_roots(), sources(rels),
                                       verify_hashes, ws.env);
    EXPECT_TRUE(plan.has_value()) << plan.error().display();
    return plan ? *plan : Plan{};
  }
};

// A change of the sources and the paths a watch would report for it (relative to src/; "" is
// the root itself). Each change lies wholly at or below its paths, so the plan of the paths must
// be the full plan.
struct PathsCase {
  // Each case's paths must cover the whole change. Otherwise the full plan would hold more than
  // the plan of the paths can find.
  const char* name;
  std::function<void(PathsTest&)> change;
  std::vector<std::string> paths;
  // When set, both plans verify hashes, and the workspace is first refreshed with verification.
  bool verify_hashes = false;
};

void PrintTo(const PathsCase& c, std::ostream* os) { *os << c.name; }

class PlanOfPaths : public PathsTest, public ::testing::WithParamInterface<PathsCase> {};

TEST_P(PlanOfPaths, IsTheFullPlanForAChangeAtThosePaths) {
  const PathsCase& c = GetParam();
  Workspace ws = mapped();
  // Records a hash for every entry first. Without it the full plan would give an UpdateHash for
  // each unhashed file, while the plan of one path gives only that path's.
  if (c.verify_hashes) {
    ASSERT_TRUE(ws.refresh_with_hash_verification(true).has_value());
  }
  c.change(*this);
  // Sorted only when several paths are given, since only then may the order of adds differ between
  // the two plans.
  const PlanText expected = text_of(full(ws, c.verify_hashes), c.paths.size() > 1);
  // Guards the case itself: a change the full plan does not see would make the equality below hold
  // trivially.
  EXPECT_FALSE(expected == PlanText{}) << "the change changes nothing";
  EXPECT_EQ(text_of(of_paths(ws, c.paths, c.verify_hashes), c.paths.size() > 1), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, PlanOfPaths,
    ::testing::Values(
        PathsCase{"AFileRewritten", [](PathsTest& t) { rewrite(t.src("a.txt"), "a, longer now"); }, {"a.txt"}},
        PathsCase{"AFileRewrittenSameSizeWithHashes", [](PathsTest& t) { rewrite(t.src("a.txt"), "A.TXT"); },
                  {"a.txt"}, true},
        PathsCase{"AFileCreated", [](PathsTest& t) { t.source_file("d1/new.txt", "new"); }, {"d1/new.txt"}},
        PathsCase{"AFileDeleted", [](PathsTest& t) { ::unlink(t.src("b.txt").c_str()); }, {"b.txt"}},
        PathsCase{"ATreeCreated", [](PathsTest& t) { t.source_file("n/m/deep.txt", "deep"); t.source_file("n/f", "f"); },
                  {"n"}},
        PathsCase{"ATreeCreatedReportedByAFileInIt",
                  [](PathsTest& t) {
                    // Only n/m/deep.txt is reported. n is new, so it is no directory the catalog
                    // knows, and the planner must look at n whole and find n/other.txt as well.
                    t.source_file("n/m/deep.txt", "deep");
                    t.source_file("n/other.txt", "o");
                  },
                  {"n/m/deep.txt"}},
        PathsCase{"ADirectoryDeleted", [](PathsTest& t) { remove_all(t.src("d1")); }, {"d1"}},
        PathsCase{"ADirectoryDeletedReportedByAFileInIt", [](PathsTest& t) { remove_all(t.src("d1")); },
                  {"d1/sub/y.txt"}},
        PathsCase{"ADirectoryRenamed",
                  [](PathsTest& t) { ASSERT_EQ(::rename(t.src("d1").c_str(), t.src("d3").c_str()), 0); },
                  {"d1", "d3"}},
        PathsCase{"ADirectoryMovedIntoAnother",
                  [](PathsTest& t) { ASSERT_EQ(::rename(t.src("d1").c_str(), t.src("d2/d1").c_str()), 0); },
                  {"d1", "d2/d1"}},
        PathsCase{"AFileBecameADirectory",
                  [](PathsTest& t) {
                    ::unlink(t.src("a.txt").c_str());
                    // a.txt changed kind: the full plan removes its file entry and plans the
                    // source as new, with what it now holds.
                    t.source_file("a.txt/inside", "in");
                  },
                  {"a.txt"}},
        PathsCase{"ADirectoryBecameAFile",
                  [](PathsTest& t) {
                    remove_all(t.src("d1"));
                    // d1 is now a file in place of the directory whose entries the catalog holds.
                    write_file(t.src("d1"), "now a file");
                  },
                  {"d1"}},
        PathsCase{"ADirectoryBecameAFileReportedBelowIt",
                  [](PathsTest& t) {
                    // Reported below the old directory. d1 is no longer a directory, so the
                    // planner must look at d1 itself to match the full plan.
                    remove_all(t.src("d1"));
                    write_file(t.src("d1"), "now a file");
                  },
                  {"d1/sub"}},
        PathsCase{"ALinkMade",
                  [](PathsTest& t) {
                    // The link goes into the plan's links list only. The file beside it is planned
                    // as an add.
                    ASSERT_EQ(::symlink(t.src("a.txt").c_str(), t.src("d2/link").c_str()), 0);
                    t.source_file("d2/beside.txt", "b");
                  },
                  {"d2/link", "d2/beside.txt"}},
        PathsCase{"ADirectoryBecameALink",
                  [](PathsTest& t) {
                    remove_all(t.src("d2"));
                    // d2 is now a link to d1. A path reported below it must still give the full
                    // plan's actions for d2.
                    ASSERT_EQ(::symlink(t.src("d1").c_str(), t.src("d2").c_str()), 0);
                  },
                  {"d2/z.txt"}},
        PathsCase{"ANameTheWorkspaceCannotHold", [](PathsTest& t) { t.source_file("d2/bad\\name", "x"); },
                  {"d2/bad\\name"}},
        PathsCase{"AFileBelowADirectoryTheWorkspaceCannotHold",
                  [](PathsTest& t) { t.source_file("bad\\dir/sub/f.txt", "x"); }, {"bad\\dir/sub/f.txt"}},
        PathsCase{"TheRootItself",
                  [](PathsTest& t) {
                    // Given "" the path is the root itself, so plan_paths plans the whole root
                    // through plan_root, and all three changes appear.
                    rewrite(t.src("a.txt"), "a, longer now");
                    t.source_file("d2/new", "n");
                    ::unlink(t.src("d1/x.txt").c_str());
                  },
                  {""}},
        PathsCase{"SeveralChanges",
                  [](PathsTest& t) {
                    // Three paths under one root, so the comparison is sorted among the adds.
                    rewrite(t.src("a.txt"), "a, longer now");
                    ::unlink(t.src("d2/z.txt").c_str());
                    t.source_file("d1/sub/w.txt", "w");
                  },
                  {"d1/sub/w.txt", "a.txt", "d2/z.txt"}},
        PathsCase{"PathsInOtherForms",
                  [](PathsTest& t) {
                    // These reduce by name to src/d1/new.txt and src/b.txt: the doubled slash,
                    // ".", the trailing "/" and ".." are worked out lexically.
                    t.source_file("d1/new.txt", "new");
                    ::unlink(t.src("b.txt").c_str());
                  },
                  {"d1//./new.txt/", "d2/../b.txt"}}),
    [](const ::testing::TestParamInfo<PathsCase>& info) { return std::string(info.param.name); });

TEST_F(PathsTest, LooksOnlyAtThePathsGiven) {
  Workspace ws = mapped();
  // b.txt and d2 change too, but are not given, so nothing of them may appear.
  rewrite(src("a.txt"), "a, longer now");
  rewrite(src("b.txt"), "b, longer now");
  remove_all(src("d2"));
  const Plan plan = of_paths(ws, {"a.txt"});
  ASSERT_EQ(plan.actions.size(), 1u);
  EXPECT_EQ(plan.actions[0].kind, ChangeAction::Kind::Refresh);
  EXPECT_EQ(plan.actions[0].virtual_path.text(), "/m/a.txt");
  EXPECT_TRUE(plan.problems.empty());
  // An unchanged directory given is listed, and its unchanged files plan nothing.
  EXPECT_TRUE(of_paths(ws, {"d1"}).actions.empty());
}

TEST_F(PathsTest, PathsUnderNoRootAreIgnoredAndNothingIsWritten) {
  Workspace ws = mapped(MaterializeStrategy::Reflink);
  // src2 starts with the root's bytes but is not below it. Its a.txt must not be placed under the
  // root.
  const std::string sibling = dir_.join("src2");  // shares the root's name as a prefix, not its tree
  ::mkdir(sibling.c_str(), 0777);
  write_file(sibling + "/a.txt", "elsewhere");
  rewrite(src("a.txt"), "a, longer now");  // changed, but not given
  const Manifest before = saved(ws);
  struct stat manifest_before {};
  ASSERT_EQ(::stat(ws.manifest_path.c_str(), &manifest_before), 0);

  // Three paths under no root, and none is the source of an entry. "/" lies above the root, not
  // under it, and "nope" does not exist. Each is ignored, and the changed a.txt is not looked at.
  auto r = ws.refresh_paths({SourcePath{sibling + "/a.txt"}, SourcePath{"/"}, SourcePath{dir_.join("nope")}}, false);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->added + r->refreshed + r->removed + r->errors.size(), 0u);
  struct stat manifest_after {};
  ASSERT_EQ(::stat(ws.manifest_path.c_str(), &manifest_after), 0);
  // The same inode and modification time show that the manifest was neither rewritten nor
  // replaced.
  EXPECT_EQ(manifest_after.st_ino, manifest_before.st_ino);
  EXPECT_EQ(manifest_after.st_mtim.tv_nsec, manifest_before.st_mtim.tv_nsec);
  EXPECT_EQ(saved(ws), before);
  // No journal is left behind, so none was started or it was finished and removed.
  EXPECT_FALSE(exists(root(".brindlex/journal")));
}

TEST_F(PathsTest, AnUnchangedPathWritesNothingAndAChangedOneSavesAsAFullRefresh) {
  Workspace ws = mapped(MaterializeStrategy::Reflink);
  struct stat before {};
  ASSERT_EQ(::stat(ws.manifest_path.c_str(), &before), 0);
  // The first hashing refresh only records hashes (UpdateHash actions). The second has nothing
  // left to record.
  auto same = ws.refresh_paths(sources({"a.txt", "d1"}), true);  // hashes recorded only: a change
  ASSERT_TRUE(same.has_value());
  auto again = ws.refresh_paths(sources({"a.txt", "d1"}), true);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->added + again->refreshed + again->removed + again->errors.size(), 0u);
  struct stat mid {};
  ASSERT_EQ(::stat(ws.manifest_path.c_str(), &mid), 0);
  // Without hash verification and with nothing changed, the manifest keeps the inode it had after
  // the hashing refreshes.
  auto none = ws.refresh_paths(sources({"a.txt"}), false);
  ASSERT_TRUE(none.has_value());
  struct stat after {};
  ASSERT_EQ(::stat(ws.manifest_path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, mid.st_ino);
  EXPECT_FALSE(exists(root(".brindlex/journal")));

  rewrite(src("d1/x.txt"), "x, rewritten");
  source_file("d1/new/n.txt", "n");
  // The expected 2 adds are the new directory d1/new and its n.txt. The 1 refresh is d1/x.txt.
  auto r = ws.refresh_paths(sources({"d1/x.txt", "d1/new"}), false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->added, 2u);
  EXPECT_EQ(r->refreshed, 1u);
  EXPECT_TRUE(r->errors.empty());
  EXPECT_EQ(read_file(root("m/d1/x.txt")), "x, rewritten");
  EXPECT_EQ(read_file(root("m/d1/new/n.txt")), "n");
  expect_saved(ws);
}

TEST_F(PathsTest, AnAwayRootIsAProblemAndKeepsItsEntries) {
  Workspace ws = mapped(MaterializeStrategy::Reflink);
  const Catalog before = ws.catalog;
  // The whole root moves away, so the root itself is the problem, named at its mount /m.
  ASSERT_EQ(::rename(src().c_str(), dir_.join("away").c_str()), 0);
  auto r = ws.refresh_paths(sources({"a.txt"}), false);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->errors.size(), 1u);
  EXPECT_EQ(r->errors[0].first.text(), "/m");
  EXPECT_EQ(r->errors[0].second.payload(), "source root missing: " + SourcePath{src()}.display());
  EXPECT_EQ(r->added + r->refreshed + r->removed, 0u);
  // An away root removes nothing: the catalog and the placed copy stay as they were.
  EXPECT_EQ(ws.catalog, before);
  EXPECT_EQ(read_file(root("m/a.txt")), "a.txt");
  // Back again, it is followed again.
  ASSERT_EQ(::rename(dir_.join("away").c_str(), src().c_str()), 0);
  ::unlink(src("a.txt").c_str());
  // The root is back and a.txt is gone, so its entry is removed as usual.
  auto back = ws.refresh_paths(sources({"a.txt"}), false);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->removed, 1u);
  EXPECT_TRUE(back->errors.empty());
  EXPECT_FALSE(exists(root("m/a.txt")));
}

TEST_F(PathsTest, EntriesUnderNoRootAreFollowedWhenTheirSourceIsGiven) {
  Workspace ws = mapped(MaterializeStrategy::Reflink);
  const std::string loose = dir_.join("loose.txt");
  write_file(loose, "loose");
  // An entry under no root. Its source is followed only when that exact path is given.
  ASSERT_TRUE(ws.map_batch({{SourcePath{loose}, vp("/l/loose.txt")}}).has_value());
  rewrite(loose, "loose, rewritten");
  auto r = ws.refresh_paths({SourcePath{loose}}, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->refreshed, 1u);
  EXPECT_EQ(read_file(root("l/loose.txt")), "loose, rewritten");
  ::unlink(loose.c_str());
  // The source is gone: the entry is kept and the refresh reports "source missing" at the entry's
  // own path.
  auto gone = ws.refresh_paths({SourcePath{loose}}, false);
  ASSERT_TRUE(gone.has_value());
  ASSERT_EQ(gone->errors.size(), 1u);
  EXPECT_EQ(gone->errors[0].first.text(), "/l/loose.txt");
  EXPECT_NE(gone->errors[0].second.payload().find("source missing"), std::string::npos);
  EXPECT_TRUE(ws.exists(vp("/l/loose.txt")));
}

TEST_F(PathsTest, AFailingActionUndoesTheWholeApplyAndKeepsTheUsersFile) {
  Workspace ws = mapped(MaterializeStrategy::Reflink);
  source_file("d2/new.txt", "new");
  rewrite(src("a.txt"), "a, longer now");
  // A file the catalog does not know sits where the add must go, so placing the add fails.
  write_file(root("m/d2/new.txt"), "USER WORK");  // the user's own file where the new entry goes
  const Catalog before = ws.catalog;
  // Both actions belong to one apply. Whatever ran before the failing add, a.txt's refresh
  // included, is undone, so its old copy "a.txt" is back.
  auto r = ws.refresh_paths(sources({"a.txt", "d2/new.txt"}), false);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->rolled_back);
  ASSERT_EQ(r->errors.size(), 1u);
  EXPECT_EQ(r->errors[0].first.text(), "/m/d2/new.txt");
  EXPECT_EQ(r->added + r->refreshed + r->removed, 0u);
  EXPECT_EQ(ws.catalog, before);
  EXPECT_EQ(read_file(root("m/d2/new.txt")), "USER WORK");
  EXPECT_EQ(read_file(root("m/a.txt")), "a.txt");
  EXPECT_FALSE(exists(root(".brindlex/journal")));
}

// A path the system would refuse in any call, given beside a changed one.
struct RefusedPath {
  // One refused path: how to build it, where the problem is expected, and the end of its message.
  const char* name;
  std::function<std::string(const PathsTest&)> path;
  const char* at;   // where the problem is named: the mount of the root holding the path, or "/"
  const char* why;  // how its message ends
};

class RefusedPaths : public PathsTest, public ::testing::WithParamInterface<RefusedPath> {};

// That path is the plan's problem, named with the path; the other paths are refreshed and saved.
TEST_P(RefusedPaths, AreProblemsOfThePlanAndTheOtherPathsGoOn) {
  Workspace ws = mapped(MaterializeStrategy::Reflink);
  rewrite(src("a.txt"), "a, longer now");
  const std::string bad = GetParam().path(*this);
  // The refused path is given beside a changed one, so the apply of the other path must still go
  // through.
  auto r = ws.refresh_paths({SourcePath{bad}, SourcePath{src("a.txt")}}, false);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->refreshed, 1u);
  EXPECT_FALSE(r->rolled_back);
  ASSERT_EQ(r->errors.size(), 1u);
  // A refused path is a problem of kind Other, not a failure of the whole plan.
  EXPECT_EQ(r->kinds, std::vector<ProblemKind>{ProblemKind::Other});
  EXPECT_EQ(r->errors[0].first.text(), GetParam().at);
  const Error& e = r->errors[0].second;
  EXPECT_EQ(e.kind(), ErrorKind::InvalidPath);
  EXPECT_TRUE(e.payload().starts_with("cannot refresh " + quoted(bad) + ": ")) << e.payload();
  EXPECT_TRUE(e.payload().ends_with(GetParam().why)) << e.payload();
  EXPECT_EQ(read_file(root("m/a.txt")), "a, longer now");
  expect_saved(ws);
  // A plan of the refused path alone plans nothing and names it the same way.
  const Plan alone = of_paths(ws, {bad});
  EXPECT_TRUE(alone.actions.empty());
  ASSERT_EQ(alone.problems.size(), 1u);
  EXPECT_EQ(alone.problems[0].second, e);
}

std::string repeated(std::string_view part, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += part;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RefusedPaths,
    ::testing::Values(
        RefusedPath{"NameLongerThanNameMax", [](const PathsTest& t) { return t.src("d1/" + std::string(256, 'n')); },
                    "/m", "is 256 bytes long, longer than the system allows (NAME_MAX 255)"},
        RefusedPath{"NameLongerThanNameMaxOnTheWay",
                    [](const PathsTest& t) { return t.src(std::string(300, 'n') + "/x.txt"); }, "/m",
                    "is 300 bytes long, longer than the system allows (NAME_MAX 255)"},
        RefusedPath{"PathLongerThanPathMax", [](const PathsTest& t) { return t.src(repeated("d/", 2100) + "x"); },
                    "/m", "longer than the system allows (PATH_MAX 4096)"},
        RefusedPath{"NulByte", [](const PathsTest& t) { return t.src(std::string("a\0b", 3)); }, "/m",
                    "it holds a NUL byte"},
        RefusedPath{"UnderNoRoot", [](const PathsTest&) { return "/" + std::string(256, 'n'); }, "/",
                    "is 256 bytes long, longer than the system allows (NAME_MAX 255)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A path whose tree cannot be listed (a node in it that cannot be read) is that path's problem:
// nothing below it is removed, as nothing of it was seen, and the other paths go on.
TEST_F(PathsTest, APathThatCannotBeListedIsAProblemAndTheOtherPathsGoOn) {
  FaultyFileSystem faulty;
  Workspace ws = init(MaterializeStrategy::Reflink, faulty.env());
  ASSERT_TRUE(ws.map(SourcePath{src()}, vp("/m")).has_value());
  rewrite(src("a.txt"), "a, longer now");
  // Every stat of a name z.txt fails with EIO, so d2 cannot be listed, while a.txt never meets
  // z.txt.
  faulty.fail_always(FsOp::StatAt, EIO, "z.txt");
  auto r = ws.refresh_paths(sources({"d2", "a.txt"}), false);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->refreshed, 1u);
  // Nothing of d2 was seen, so none of its entries is removed: z.txt stays.
  EXPECT_EQ(r->removed, 0u);
  ASSERT_EQ(r->errors.size(), 1u);
  EXPECT_EQ(r->kinds, std::vector<ProblemKind>{ProblemKind::Other});
  EXPECT_EQ(r->errors[0].first.text(), "/m");
  const Error& e = r->errors[0].second;
  EXPECT_EQ(e.kind(), ErrorKind::IoError);
  EXPECT_EQ(e.os_errno(), EIO);
  EXPECT_TRUE(e.payload().starts_with("cannot refresh " + quoted(src("d2")) + ": cannot read " +
                                      quoted(src("d2/z.txt"))))
      << e.payload();
  EXPECT_TRUE(ws.exists(vp("/m/d2/z.txt")));
  EXPECT_EQ(read_file(root("m/a.txt")), "a, longer now");
  expect_saved(ws);
}

TEST_F(PathsTest, ARelativeRootMeetsAbsoluteAndRelativePaths) {
  struct Back {
    // The working directory is put back at scope exit, even when an ASSERT returns early.
    std::filesystem::path to = std::filesystem::current_path();
    ~Back() { std::filesystem::current_path(to); }
  } back;
  std::filesystem::current_path(dir_.path());
  Workspace ws = init(MaterializeStrategy::Virtual);
  // A relative root. Given paths are made absolute against the working directory before they are
  // placed under it.
  auto mapped = ws.map(SourcePath{"src"}, vp("/r"));
  ASSERT_TRUE(mapped.has_value() && mapped->errors == 0);
  rewrite(src("a.txt"), "a, longer now");
  source_file("d2/new.txt", "new");
  // One absolute and one relative path, both below the relative root "src".
  auto r = ws.refresh_paths({SourcePath{src("a.txt")}, SourcePath{"src/d2/new.txt"}}, false);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->refreshed, 1u);
  EXPECT_EQ(r->added, 1u);
  ASSERT_NE(ws.catalog.find("/r/d2/new.txt"), nullptr);
  // The source is recorded as a whole refresh would record it: under the root as mapped.
  EXPECT_EQ(ws.catalog.find("/r/d2/new.txt")->source_path.bytes, "src/d2/new.txt");
}

// ---------------------------------------------------------------------------------------------
// The property: after any change and a refresh of the paths it touched, the workspace is what a
// full refresh makes of a twin. The paths are those the change touched as a watch reports them: a
// file written, made or removed; both ends of a rename; the topmost directory made (not what it
// holds, which the refresh must find itself) or removed.

// The catalog as comparable lines, by virtual path (entries of different paths may come in another
// order: several paths are planned by name, the whole root in listing order).
std::vector<std::string> catalog_lines(const Workspace& ws) {
  // Sorted, since the two workspaces may hold entries of different paths in another order.
  std::vector<std::string> out;
  for (const CatalogEntry& e : ws.catalog.entries()) {
    out.push_back(e.virtual_path.text() + " <- " + e.source_path.bytes + " " + u128_to_string(e.metadata.mtime_ns) +
                  " " + std::to_string(e.metadata.size_bytes) +
                  (e.metadata.entry_type == EntryType::Directory ? " dir" : " file") +
                  (e.materialized ? " placed" : "") + (e.content_hash ? " hashed" : ""));
  }
  std::ranges::sort(out);
  return out;
}

// The tree under a root (metadata directory aside): kinds, contents, link targets.
void tree_lines(const std::string& dir, const std::string& rel, std::vector<std::string>& out) {
  // .brindlex is skipped only at the top, where rel is still empty.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (rel.empty() && name == ".brindlex") continue;
    const std::string key = rel + "/" + name;
    // Tested first because is_directory follows links: a link to a directory would otherwise be
    // descended and listed as its target.
    if (e.is_symlink()) {
      out.push_back(key + " -> " + std::filesystem::read_symlink(e.path()).string());
    } else if (e.is_directory()) {
      out.push_back(key + "/");
      tree_lines(e.path().string(), key, out);
    } else {
      out.push_back(key + " = " + read_file(e.path().string()));
    }
  }
}

std::vector<std::string> tree_of(const std::string& root) {
  std::vector<std::string> out;
  tree_lines(root, "", out);
  std::ranges::sort(out);
  return out;
}

class PathsProperty : public WorkspaceTest, public ::testing::WithParamInterface<MaterializeStrategy> {
 protected:
  // Seed 0 here. The property test reseeds before each run, so every run repeats.
  std::mt19937 rng{0};

  // n must be at least 1: a range of (0, n - 1) with n = 0 is not one a uniform distribution can
  // take. Every caller checks emptiness first.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }

  // Every file and directory below src/ (relative), links aside, in name order.
  void nodes(std::vector<std::string>& files, std::vector<std::string>& dirs) const {
    files.clear();
    dirs.clear();
    // Does not follow directory links by default, so a link's target is never walked a second
    // time.
    for (auto it = std::filesystem::recursive_directory_iterator(src()); it != std::filesystem::recursive_directory_iterator(); ++it) {
      // src() plus its "/" is cut off, giving paths such as "d1/sub/y.txt".
      const std::string rel = it->path().string().substr(src().size() + 1);
      if (it->is_symlink()) continue;
      (it->is_directory() ? dirs : files).push_back(rel);
    }
    std::ranges::sort(files);
    std::ranges::sort(dirs);
  }

  // The counter only grows, and is shared with rewrite contents, so every name is new to the tree.
  std::string fresh_name() { return "n" + std::to_string(counter_++); }

  // One random change of the sources; the paths a watch reports for it, relative to src/.
  std::vector<std::string> change() {
    std::vector<std::string> files, dirs;
    nodes(files, dirs);
    // One time in four the top of src/, otherwise a random directory. dirs.empty() is tested
    // first, so pick never gets 0.
    auto somewhere = [&]() -> std::string { return dirs.empty() || pick(4) == 0 ? "" : dirs[pick(dirs.size())] + "/"; };
    // A case with nothing to pick breaks out to the fallback below, so every step makes some
    // change.
    switch (pick(9)) {
      case 0:  // rewrite
        if (files.empty()) break;
        {
          const std::string f = files[pick(files.size())];
          // The counter and 0 to 2 '+' signs vary both content and size from step to step.
          rewrite(src(f), "rewritten " + std::to_string(counter_++) + std::string(pick(3), '+'));
          return {f};
        }
      case 1: {  // a file made
        const std::string f = somewhere() + fresh_name();
        write_file(src(f), "new " + f);
        return {f};
      }
      case 2: {  // a tree made
        const std::string top = somewhere() + fresh_name();
        // Only the top directory is reported. The file and subdirectory under it must be found by
        // the refresh itself.
        source_file(top + "/" + fresh_name(), "deep");
        source_file(top + "/" + fresh_name() + "/" + fresh_name(), "deeper");
        return {top};
      }
      case 3:  // a file removed
        if (files.empty()) break;
        {
          const std::string f = files[pick(files.size())];
          ::unlink(src(f).c_str());
          return {f};
        }
      case 4:  // a directory removed
        if (dirs.empty()) break;
        {
          const std::string d = dirs[pick(dirs.size())];
          remove_all(src(d));
          return {d};
        }
      case 5:  // a rename, of a file or a directory, perhaps into another directory
      case 6: {
        std::vector<std::string> all = files;
        all.insert(all.end(), dirs.begin(), dirs.end());
        if (all.empty()) break;
        const std::string from = all[pick(all.size())];
        std::string to = somewhere() + fresh_name();
        // A directory cannot be renamed below itself. For example, from "d1" and to "d1/sub/n7"
        // gives a fresh top name instead.
        if (to.starts_with(from + "/")) to = fresh_name();
        // A refused rename made no change, so the fallback makes one.
        if (::rename(src(from).c_str(), src(to).c_str()) != 0) break;
        return {from, to};
      }
      case 7:  // a file become a directory
        if (files.empty()) break;
        {
          const std::string f = files[pick(files.size())];
          ::unlink(src(f).c_str());
          source_file(f + "/" + fresh_name(), "was a file");
          return {f};
        }
      case 8:  // a directory become a file
        if (dirs.empty()) break;
        {
          const std::string d = dirs[pick(dirs.size())];
          remove_all(src(d));
          write_file(src(d), "was a directory");
          return {d};
        }
    }
    // A new file at the top of src/, so the step still changes the sources.
    const std::string f = fresh_name();
    write_file(src(f), "fallback");
    return {f};
  }

  std::size_t counter_ = 0;
};

TEST_P(PathsProperty, ARefreshOfTheTouchedPathsEqualsAFullRefreshOfATwin) {
  const MaterializeStrategy strategy = GetParam();
  for (const char* f : {"a.txt", "d1/x.txt", "d1/sub/y.txt", "d2/z.txt", "d2/e/f/g.txt"}) source_file(f, f);
  // A source outside src/, mapped alone, so the refreshes also meet an entry under no root.
  const std::string loose = dir_.join("loose.txt");
  write_file(loose, "loose");

  // Both workspaces are made alike, so any later difference comes only from how they are
  // refreshed.
  auto make = [&](const std::string& at) {
    auto ws = Workspace::init_with_strategy(at, strategy);
    EXPECT_TRUE(ws.has_value());
    EXPECT_TRUE(ws->map(SourcePath{src()}, vp("/m")).has_value());
    EXPECT_TRUE(ws->map_batch({{SourcePath{loose}, vp("/loose.txt")}}).has_value());
    return std::move(*ws);
  };
  Workspace targeted = make(root());
  Workspace twin = make(dir_.join("twin"));

  for (unsigned seed : {1u, 2u, 3u}) {
    rng.seed(seed);
    for (int step = 0; step < 40; ++step) {
      std::vector<std::string> touched = change();
      std::vector<SourcePath> paths;
      for (const std::string& rel : touched) paths.push_back(SourcePath{src(rel)});
      // One step in eight also rewrites the loose file and gives its path.
      if (pick(8) == 0) {
        rewrite(loose, "loose " + std::to_string(step));
        paths.push_back(SourcePath{loose});
      }
      std::string shown = "seed " + std::to_string(seed) + " step " + std::to_string(step) + ":";
      for (const SourcePath& p : paths) shown += " " + p.bytes;
      SCOPED_TRACE(shown);

      auto got = targeted.refresh_paths(paths, false);
      // The twin is always refreshed in full, the reference for the targeted refresh.
      auto want = twin.refresh();
      ASSERT_TRUE(got.has_value()) << got.error().display();
      ASSERT_TRUE(want.has_value()) << want.error().display();
      EXPECT_EQ(got->added, want->added);
      EXPECT_EQ(got->refreshed, want->refreshed);
      EXPECT_EQ(got->removed, want->removed);
      EXPECT_EQ(got->errors.size(), want->errors.size());
      // Entries and placed trees must match, counts aside, after every step.
      ASSERT_EQ(catalog_lines(targeted), catalog_lines(twin));
      ASSERT_EQ(tree_of(root()), tree_of(dir_.join("twin")));
      // Nothing is left for a full refresh to do.
      auto rest = Reconciler::plan(*targeted.backend, targeted.catalog, targeted.catalog.source_roots(), false,
                                   targeted.env);
      ASSERT_TRUE(rest.has_value());
      ASSERT_TRUE(rest->actions.empty()) << rest->actions.front().virtual_path.text();
    }
  }
  // The saved manifest is the catalog.
  expect_saved(targeted);
}

// The same property under each materialising strategy.
INSTANTIATE_TEST_SUITE_P(Strategies, PathsProperty,
                         ::testing::Values(MaterializeStrategy::Reflink, MaterializeStrategy::Symlink,
                                           MaterializeStrategy::Virtual),
                         [](const ::testing::TestParamInfo<MaterializeStrategy>& info) {
                           // Each instance is named by the strategy's text.
                           return std::string(to_text(info.param));
                         });

}  // namespace
}  // namespace brindlex::test
