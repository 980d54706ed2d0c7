/*
 * Drives Workspace::map and Workspace::map_batch through the WorkspaceTest fixture. source_file
 * writes a tree under src(), init builds a workspace under root() with a chosen strategy and Env,
 * and saved reads back the manifest on disk. Most tests check a summary's counts against the
 * catalog, the saved manifest and the placed files. Failure tests copy the catalog and manifest
 * first, to show that nothing changed. EventLog captures events by target, FaultyFileSystem makes
 * one file-system call fail, and NoThreads denies every thread; virtual_path_for_source is also
 * tested on its own.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "testing/event_log.hpp"
#include "testing/faulty_fs.hpp"
#include "testing/workspace_fixture.hpp"
#include "workers.hpp"

namespace brindlex::test {
namespace {

using MapTest = WorkspaceTest;

// There are three entries: /data for the directory and one for each file. dirs_created counts the
// mount directory, and each file is either reflinked or copied, so only the sum of the two is
// fixed.
TEST_F(MapTest, DirectoryWithTwoFilesAddsThreeEntriesAndPlacesCopies) {
  source_file("a.txt", "alpha");
  source_file("b.txt", "beta!");
  Workspace ws = init();
  auto summary = ws.map(SourcePath{src()}, vp("/data"));
  ASSERT_TRUE(summary.has_value()) << summary.error().display();
  EXPECT_EQ(summary->entries_added, 3u);
  EXPECT_EQ(summary->dirs_created, 1u);
  EXPECT_EQ(summary->reflinked + summary->copied, 2u);
  EXPECT_EQ(summary->errors, 0u);
  EXPECT_EQ(read_file(root("data/a.txt")), "alpha");
  EXPECT_EQ(ws.catalog.manifest().entries.front().virtual_path.text(), "/data");
  for (const auto& e : ws.catalog.manifest().entries) EXPECT_TRUE(e.materialized) << e.virtual_path.text();
  ASSERT_EQ(ws.catalog.manifest().source_roots.size(), 1u);
  EXPECT_EQ(ws.catalog.manifest().source_roots[0].virtual_mount.text(), "/data");
  EXPECT_TRUE(ws.catalog.manifest().source_roots[0].recursive);
  expect_saved(ws);
}

TEST_F(MapTest, SingleFileGetsExactlyItsMountAndAParentDirectoryOnDisk) {
  source_file("f.txt", "x");
  Workspace ws = init(MaterializeStrategy::Symlink);
  auto summary = ws.map(SourcePath{src("f.txt")}, vp("/docs/f.txt"));
  ASSERT_TRUE(summary.has_value());
  // The fields in order are entries, reflinked, copied, symlinked, directories created and errors.
  // /docs gets no entry, and the parent directory made on disk for the link is not counted.
  EXPECT_EQ(*summary, (MapSummary{1, 0, 0, 1, 0, 0}));
  EXPECT_FALSE(ws.exists(vp("/docs")));
  struct stat st;
  ASSERT_EQ(::lstat(root("docs/f.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(MapTest, DirectoryAtRootGetsTheRootVirtualPath) {
  source_file("sub/f", "1");
  Workspace ws = init();
  // The root maps to "/" and sub/f to "/sub/f" with no doubled slash; .brindlex stays beside the
  // mapped tree.
  ASSERT_TRUE(ws.map(SourcePath{src()}, vp("/")).has_value());
  EXPECT_TRUE(ws.exists(vp("/")));
  EXPECT_TRUE(ws.exists(vp("/sub/f")));
  EXPECT_TRUE(exists(root(".brindlex/manifest.json")));
}

TEST_F(MapTest, MissingSourceRecordsRootWithZeroCounts) {
  Workspace ws = init();
  // A missing source lists as nothing, so no entry is added, not even one for the mount. The
  // source root is still recorded and saved.
  auto summary = ws.map(SourcePath{src("nope")}, vp("/m"));
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(*summary, MapSummary{});
  EXPECT_EQ(ws.catalog.manifest().source_roots.size(), 1u);
  expect_saved(ws);
}

TEST_F(MapTest, VirtualStrategyWritesNothingAndMarksEverything) {
  source_file("d/f", "1");
  Workspace ws = init(MaterializeStrategy::Virtual);
  auto summary = ws.map(SourcePath{src()}, vp("/v"));
  ASSERT_TRUE(summary.has_value());
  // Three entries (/v, /v/d, /v/d/f) with every placement count at zero, yet each is marked
  // materialized.
  EXPECT_EQ(*summary, (MapSummary{3, 0, 0, 0, 0, 0}));
  for (const auto& e : ws.catalog.manifest().entries) EXPECT_TRUE(e.materialized);
  EXPECT_FALSE(exists(root("v")));
}

TEST_F(MapTest, ClashAtMountFailsAndChangesNothing) {
  source_file("f", "1");
  Workspace ws = init();
  ASSERT_TRUE(ws.map(SourcePath{src("f")}, vp("/m")).has_value());
  const Manifest before = saved(ws);
  const Catalog catalog_before = ws.catalog;
  // The second source is a different directory, so the only clash is at the mount, which is
  // refused with the bare path.
  ASSERT_TRUE(::mkdir(dir_.join("other").c_str(), 0777) == 0);
  auto second = ws.map(SourcePath{dir_.join("other")}, vp("/m"));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), Error::already_exists("/m"));
  EXPECT_EQ(ws.catalog, catalog_before);
  EXPECT_EQ(saved(ws), before);
}

TEST_F(MapTest, AnEntryInTheOtherWrittenFormOfAPathCountsAsTaken) {
  source_file("f", "1");
  Workspace ws = init();
  // An entry made with the relative form "m" holds the same place as "/m". map reports the bare
  // path, while map_batch prefixes its message.
  ASSERT_TRUE(ws.mkdir(vp("m")).has_value());
  auto mapped = ws.map(SourcePath{src()}, vp("/m"));
  ASSERT_FALSE(mapped.has_value());
  EXPECT_EQ(mapped.error(), Error::already_exists("/m"));
  auto batch = ws.map_batch({{SourcePath{src("f")}, vp("/m")}});
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(batch.error(), Error::already_exists("virtual path already exists: /m"));
}

// A name the workspace cannot hold is left out, counted and named (a warning event each, at the
// topmost node that has it); nothing lands outside the mount, and every other file is placed.
TEST_F(MapTest, NamesTheWorkspaceCannotHoldAreLeftOutAndNamedTheRestIsPlaced) {
  source_file("..\\..\\x.txt", "escaper");
  source_file("a\\b", "nested?");
  source_file("bad\xff/inner.txt", "inside a name that is not UTF-8");
  source_file("odd\xc3\x28.txt", "odd");
  source_file("ok/fine.txt", "fine");
  Workspace ws = init();
  // This user file must survive, so no skipped name may write above the mount.
  write_file(root("x.txt"), "the user's own file");
  EventLog events;
  auto mapped = ws.map(SourcePath{src()}, vp("/a/b/c"));
  ASSERT_TRUE(mapped.has_value()) << mapped.error().display();
  // Four topmost names are counted. bad\xff/inner.txt goes with its directory and is neither
  // counted nor named on its own.
  EXPECT_EQ(mapped->errors, 4u);
  EXPECT_EQ(mapped->entries_added, 3u);  // /a/b/c, ok and ok/fine.txt
  std::set<std::string> paths;
  for (const auto& e : ws.catalog.entries()) paths.insert(e.virtual_path.text());
  EXPECT_EQ(paths, (std::set<std::string>{"/a/b/c", "/a/b/c/ok", "/a/b/c/ok/fine.txt"}));
  EXPECT_EQ(read_file(root("a/b/c/ok/fine.txt")), "fine");
  EXPECT_EQ(read_file(root("x.txt")), "the user's own file");
  std::set<std::string> names;
  for (const auto& e : events.from("brindlex::workspace_map")) {
    EXPECT_EQ(e.message, "skipped a name the workspace cannot hold");
    names.insert(e.fields.at("path") + ": " + e.fields.at("reason"));
  }
  const std::string backslash = ": a name holding a backslash cannot be a virtual path";
  EXPECT_EQ(names, (std::set<std::string>{quoted(src("..\\..\\x.txt")) + backslash, quoted(src("a\\b")) + backslash,
                                          quoted(src("bad\xff")) + ": its name is not valid UTF-8",
                                          quoted(src("odd\xc3\x28.txt")) + ": its name is not valid UTF-8"}));
  expect_saved(ws);
  // A refresh reports them again, plans nothing for them, and goes through.
  auto refreshed = ws.refresh();
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().display();
  EXPECT_EQ(refreshed->errors.size(), 4u);
  EXPECT_EQ(refreshed->added + refreshed->refreshed + refreshed->removed, 0u);
  expect_saved(ws);
}

// Links met in a source are not placed: counted in the outcome, and each named at debug level.
TEST_F(MapTest, LinksInASourceAreCountedNamedAndNotPlaced) {
  source_file("target.txt", "t");
  // One link points into the source and one at nothing; both are skipped alike and neither is an
  // error.
  ASSERT_EQ(::symlink("target.txt", src("link.txt").c_str()), 0);
  ASSERT_EQ(::symlink("/nowhere", src("dangling").c_str()), 0);
  Workspace ws = init();
  EventLog events;
  auto mapped = ws.map(SourcePath{src()}, vp("/m"));
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(mapped->errors, 0u);
  EXPECT_EQ(mapped->skipped_links, 2u);
  EXPECT_EQ(ws.catalog.find("/m/link.txt"), nullptr);
  std::set<std::string> links;
  for (const auto& e : events.from("brindlex::workspace_map")) {
    EXPECT_EQ(e.message, "skipped symbolic link");
    // Every event under the map's target must be a debug-level link; map reports nothing else
    // here.
    EXPECT_EQ(e.level, events::Level::Debug);
    links.insert(e.fields.at("path"));
  }
  EXPECT_EQ(links, (std::set<std::string>{src("link.txt"), src("dangling")}));
  // A refresh names them too.
  events.log.clear();
  auto refreshed = ws.refresh();
  ASSERT_TRUE(refreshed.has_value());
  EXPECT_EQ(refreshed->skipped_links, 2u);
  links.clear();
  // The reconciler emits other messages too, so only the link events are gathered.
  for (const auto& e : events.from("brindlex::reconciler")) {
    if (e.message != "skipped symbolic link") continue;
    EXPECT_EQ(e.level, events::Level::Debug);
    links.insert(e.fields.at("path"));
  }
  EXPECT_EQ(links, (std::set<std::string>{src("link.txt"), src("dangling")}));
}

// A workspace whose Env is handed a sink of its own tells that sink what it does, and the process's
// installed sink nothing of it.
TEST_F(MapTest, AnEnvWithASinkOfItsOwnGetsTheEventsTheInstalledSinkNone) {
  source_file("a.txt", "a");
  source_file("d/b.txt", "b");
  ASSERT_EQ(::symlink("a.txt", src("link").c_str()), 0);
  EventLog installed;
  // installed stands for the process's sink; own reaches only this workspace, through its Env.
  EventLog own{EventLog::NotInstalled{}};
  Env env;
  env.sink = &own;
  Workspace ws = init(MaterializeStrategy::Reflink, env);
  ASSERT_TRUE(ws.map(SourcePath{src()}, vp("/m")).has_value());
  // rmdir runs after the map, so d/b.txt was placed first and still shows among the materializer
  // events.
  ASSERT_TRUE(ws.rmdir(vp("/m/d"), true).has_value());
  std::set<std::string> placed;
  for (const auto& e : own.from("brindlex::materializer")) {
    if (e.message == "materialized file") placed.insert(e.fields.at("dst"));
  }
  EXPECT_EQ(placed, (std::set<std::string>{root("m/a.txt"), root("m/d/b.txt")}));
  const auto skipped = own.from("brindlex::workspace_map");
  // The only event under the map's target is the link, which shows that own receives debug events.
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].fields.at("path"), src("link"));
  // Only manifest events may reach the installed sink, none from the map, the materializer or
  // rmdir.
  for (const auto& e : installed.log) {
    EXPECT_TRUE(e.target == "brindlex::manifest") << "to the installed sink: " << e.target << " " << e.message;
  }
}

// A mount whose place is held is refused when it is made, whether or not the source exists yet.
TEST_F(MapTest, AMountAlreadyHeldIsRefusedEvenForASourceThatDoesNotExistYet) {
  source_file("d/f.txt", "f");
  Workspace ws = init();
  ASSERT_TRUE(ws.map(SourcePath{src("d")}, vp("/d")).has_value());
  ASSERT_TRUE(ws.map(SourcePath{dir_.join("later")}, vp("/later")).has_value());
  const Catalog before = ws.catalog;
  // These are a mount with files, a file entry under it, and a mount whose source is missing. Each
  // is refused with the mount as its message.
  for (const char* mount : {"/d", "/d/f.txt", "/later"}) {
    auto existing = ws.map(SourcePath{dir_.join("other")}, vp(mount));
    ASSERT_FALSE(existing.has_value()) << mount;
    EXPECT_EQ(existing.error(), Error::already_exists(mount));
    EXPECT_EQ(ws.catalog, before);
  }
  // An existing source is refused with the very same error.
  std::filesystem::create_directories(dir_.join("other"));
  // Creating other changes nothing, because the mount check runs before the source is listed.
  auto existing = ws.map(SourcePath{dir_.join("other")}, vp("/d"));
  ASSERT_FALSE(existing.has_value());
  EXPECT_EQ(existing.error(), Error::already_exists("/d"));
}

TEST_F(MapTest, AFileTheUserKeepsAtATargetIsNeverReplaced) {
  source_file("a.txt", "source");
  source_file("b.txt", "source b");
  Workspace ws = init();
  ASSERT_EQ(::mkdir(root("m").c_str(), 0777), 0);
  write_file(root("m/a.txt"), "mine");
  ::chmod(root("m/a.txt").c_str(), 0600);
  auto summary = ws.map(SourcePath{src()}, vp("/m"));
  ASSERT_TRUE(summary.has_value()) << summary.error().display();
  // Only a.txt fails; it stays unmarked while b.txt is placed beside it.
  EXPECT_EQ(summary->errors, 1u);
  EXPECT_EQ(read_file(root("m/a.txt")), "mine");
  struct stat st;
  ASSERT_EQ(::stat(root("m/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE((*ws.catalog.get(vp("/m/a.txt")))->materialized);
  EXPECT_EQ(read_file(root("m/b.txt")), "source b");
  // Removing the mapping takes what was placed and leaves the user's file (and so its directory).
  ASSERT_TRUE(ws.unmap(vp("/m")).has_value());
  EXPECT_EQ(read_file(root("m/a.txt")), "mine");
  EXPECT_FALSE(exists(root("m/b.txt")));
}

TEST_F(MapTest, RejectsRelativeMountAndOverlapBeforeAnyChange) {
  Workspace ws = init();
  const Catalog before = ws.catalog;
  auto relative = ws.map(SourcePath{src()}, vp("rel"));
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().payload(), "mount point must be an absolute virtual path");
  // Mapping the workspace root into itself is refused as an overlap, before any listing.
  auto overlap = ws.map(SourcePath{root()}, vp("/self"));
  ASSERT_FALSE(overlap.has_value());
  EXPECT_EQ(overlap.error().kind(), ErrorKind::PathOverlap);
  EXPECT_EQ(ws.catalog, before);
}

TEST_F(MapTest, ANonUtf8NameDoesNotPoisonTheWorkspace) {
  source_file("ok.txt", "fine");
  // This name cannot be held, so it is left out as one error while ok.txt is placed and saved.
  write_file(src("bad\xff.txt"), "odd");
  Workspace ws = init();
  auto mapped = ws.map(SourcePath{src()}, vp("/s"));
  ASSERT_TRUE(mapped.has_value()) << mapped.error().display();
  EXPECT_EQ(mapped->errors, 1u);
  EXPECT_EQ(read_file(root("s/ok.txt")), "fine");
  expect_saved(ws);
  // Later operations save as usual.
  ASSERT_TRUE(ws.map(SourcePath{dir_.join("elsewhere.txt")}, vp("/ok.txt")).has_value());
  ASSERT_TRUE(ws.refresh().has_value());
  expect_saved(ws);
}

TEST_F(MapTest, UnplaceableFileIsCountedAndLeftUnmaterialized) {
  source_file("good", "g");
  // The pipe is listed but cannot be placed: it is counted as an error and unmark_failed clears
  // its mark.
  ASSERT_EQ(::mkfifo(src("pipe").c_str(), 0644), 0);
  Workspace ws = init();
  auto summary = ws.map(SourcePath{src()}, vp("/p"));
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->errors, 1u);
  EXPECT_FALSE((*ws.catalog.get(vp("/p/pipe")))->materialized);
  EXPECT_TRUE((*ws.catalog.get(vp("/p/good")))->materialized);
}

TEST_F(MapTest, SaveFailureUndoesEverything) {
  source_file("f", "1");
  FaultyFileSystem faulty;
  Workspace ws = init(MaterializeStrategy::Reflink, faulty.env());
  const Manifest on_disk = saved(ws);
  const Catalog before = ws.catalog;
  // Every rename onto manifest.json fails, so the commit fails after placing. map must take back
  // the files and journal, and leave catalog and manifest unchanged.
  faulty.fail_always(FsOp::RenameAt, ENOSPC, "manifest.json");
  auto mapped = ws.map(SourcePath{src()}, vp("/m"));
  ASSERT_FALSE(mapped.has_value());
  EXPECT_EQ(mapped.error(), Error::io(ENOSPC));
  EXPECT_EQ(ws.catalog, before);
  EXPECT_EQ(saved(ws), on_disk);
  EXPECT_FALSE(exists(root("m")));
  EXPECT_FALSE(exists(root(".brindlex/journal")));
  // With the fault gone, the same map goes through: the failed attempt left nothing in its way.
  faulty.reset();
  ASSERT_TRUE(ws.map(SourcePath{src()}, vp("/m")).has_value());
  expect_saved(ws);
}

TEST_F(MapTest, AnInterruptUndoesEverything) {
  for (int i = 0; i < 30; ++i) source_file("d/f" + std::to_string(i), "x");
  int checks = 0;
  int stop_at = 0;
  Env env;
  // Checks count only once stop_at is set, so init is never interrupted; the stop_at-th check of a
  // map reports the interrupt.
  env.interrupt = [&] { return stop_at != 0 && ++checks >= stop_at; };
  Workspace ws = init(MaterializeStrategy::Reflink, env);
  const Catalog before = ws.catalog;
  const Manifest on_disk = saved(ws);
  // Early (during the listing) and late (while placing files).
  for (int at : {3, 45}) {
    checks = 0;
    stop_at = at;
    auto mapped = ws.map(SourcePath{src()}, vp("/m"));
    ASSERT_FALSE(mapped.has_value());
    EXPECT_EQ(mapped.error().kind(), ErrorKind::Interrupted);
    EXPECT_EQ(ws.catalog, before);
    EXPECT_EQ(saved(ws), on_disk);
    EXPECT_FALSE(exists(root("m")));
  }
}

TEST_F(MapTest, BatchMapsPairsAndMarksThem) {
  source_file("a", "aa");
  source_file("b", "bbb");
  Workspace ws = init();
  auto summary = ws.map_batch({{SourcePath{src("a")}, vp("/x/a")}, {SourcePath{src("b")}, vp("/y")}});
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->entries_added, 2u);
  EXPECT_EQ(summary->reflinked + summary->copied, 2u);
  EXPECT_EQ(read_file(root("y")), "bbb");
  EXPECT_TRUE(ws.catalog.manifest().source_roots.empty());
  expect_saved(ws);
}

// name selects the pairs built in the test; kind and message give the error expected.
struct BatchFailure {
  const char* name;
  ErrorKind kind;
  const char* message;  // "{src}" stands for the source directory
};

class BatchRejects : public WorkspaceTest, public ::testing::WithParamInterface<BatchFailure> {};

TEST_P(BatchRejects, BeforeAnyChange) {
  source_file("a", "1");
  source_file("d/f", "2");
  Workspace ws = init();
  // /taken gives the existing case its clash and the placed case a file inside the workspace root.
  ASSERT_TRUE(ws.map_batch({{SourcePath{src("a")}, vp("/taken")}}).has_value());
  const Catalog before = ws.catalog;
  const std::string name = GetParam().name;
  std::vector<std::pair<SourcePath, VirtualPath>> pairs;
  // The second source does not exist, yet the duplicate is found first, because every path is
  // checked before any source is read.
  if (name == "duplicate") pairs = {{SourcePath{src("a")}, vp("/p")}, {SourcePath{src("nope")}, vp("/p")}};
  if (name == "existing") pairs = {{SourcePath{src("a")}, vp("/taken")}};
  if (name == "relative") pairs = {{SourcePath{src("a")}, vp("rel")}};
  // The second source fails when its metadata is read, before the lock is taken, so /1 is never
  // placed.
  if (name == "missing") pairs = {{SourcePath{src("a")}, vp("/1")}, {SourcePath{src("nope")}, vp("/2")}};
  if (name == "directory") pairs = {{SourcePath{src("d")}, vp("/d")}};
  // Sources inside the workspace root: what it placed, its manifest, reached by name or by a link.
  if (name == "placed") pairs = {{SourcePath{src("a")}, vp("/1")}, {SourcePath{root("taken")}, vp("/2")}};
  if (name == "manifest") pairs = {{SourcePath{root(".brindlex/manifest.json")}, vp("/1")}};
  // The link sits in the source but points at the manifest. The overlap check sees through it,
  // while the message names the link.
  if (name == "linked") {
    ASSERT_EQ(::symlink(root(".brindlex/manifest.json").c_str(), src("hop").c_str()), 0);
    pairs = {{SourcePath{src("hop")}, vp("/1")}};
  }
  if (name == "root") pairs = {{SourcePath{root()}, vp("/1")}};
  auto result = ws.map_batch(pairs);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), GetParam().kind);
  std::string message = GetParam().message;
  // Both {src} and {root} are replaced wherever they occur.
  for (const auto& [mark, value] : {std::pair{std::string("{src}"), src()}, std::pair{std::string("{root}"), root()}}) {
    for (auto at = message.find(mark); at != std::string::npos; at = message.find(mark)) message.replace(at, mark.size(), value);
  }
  EXPECT_EQ(result.error().payload(), message);
  EXPECT_EQ(ws.catalog, before);
  EXPECT_FALSE(exists(root("1")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BatchRejects,
    ::testing::Values(
        BatchFailure{"duplicate", ErrorKind::EntryAlreadyExists, "duplicate virtual path in batch: /p"},
        BatchFailure{"existing", ErrorKind::EntryAlreadyExists, "virtual path already exists: /taken"},
        BatchFailure{"relative", ErrorKind::InvalidPath, "batch virtual path must be an absolute virtual path"},
        BatchFailure{"missing", ErrorKind::EntryNotFound,
                     "source {src}/nope: I/O error: No such file or directory (os error 2)"},
        BatchFailure{"directory", ErrorKind::InvalidPath, "batch map only accepts files, not directories: {src}/d"},
        BatchFailure{"placed", ErrorKind::PathOverlap, "source \"{root}/taken\" and materialized \"{root}\" overlap"},
        BatchFailure{"manifest", ErrorKind::PathOverlap,
                     "source \"{root}/.brindlex/manifest.json\" and materialized \"{root}\" overlap"},
        BatchFailure{"linked", ErrorKind::PathOverlap, "source \"{src}/hop\" and materialized \"{root}\" overlap"},
        BatchFailure{"root", ErrorKind::PathOverlap, "source \"{root}\" and materialized \"{root}\" overlap"}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty batch returns before a unit begins. A save replaces the manifest by rename, so the same
// inode shows that no save took place.
TEST_F(MapTest, EmptyBatchDoesNotRewriteTheManifest) {
  Workspace ws = init();
  struct stat before, after;
  ASSERT_EQ(::stat(ws.manifest_path.c_str(), &before), 0);
  auto summary = ws.map_batch({});
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(*summary, BatchMapSummary{});
  ASSERT_EQ(::stat(ws.manifest_path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(VirtualPathForSource, DerivesPathsUnderTheMount) {
  const auto vp = [](const char* t) { return *VirtualPath::make(std::string_view(t)); };
  EXPECT_EQ(virtual_path_for_source(SourcePath{"/s"}, vp("/data"), SourcePath{"/s"})->text(), "/data");
  EXPECT_EQ(virtual_path_for_source(SourcePath{"/s"}, vp("/data"), SourcePath{"/s/sub/f.txt"})->text(),
            "/data/sub/f.txt");
  // A root ending in '/' takes the general path, which drops the empty name between the doubled
  // slashes.
  EXPECT_EQ(virtual_path_for_source(SourcePath{"/s/"}, vp("/"), SourcePath{"/s//x"})->text(), "/x");
  // A name that is not UTF-8 is kept, converted lossily, rather than refused.
  EXPECT_EQ(virtual_path_for_source(SourcePath{"/s"}, vp("/m"), SourcePath{"/s/\xff"})->text(), "/m/\xEF\xBF\xBD");
  // The quick path for plain listings and the general one agree wherever either applies.
  EXPECT_EQ(virtual_path_for_source(SourcePath{"/s"}, vp("/"), SourcePath{"/s/a/b"})->text(), "/a/b");
  EXPECT_EQ(virtual_path_for_source(SourcePath{"/s"}, vp("/m"), SourcePath{"/s/a/./b"})->text(), "/m/a/b");
  // A mount not in normal form skips the quick path, and make then normalises the result.
  EXPECT_EQ(virtual_path_for_source(SourcePath{"/s"}, VirtualPath::verbatim("/m//n/"), SourcePath{"/s/x"})->text(),
            "/m/n/x");
  // A name that normalising would split or collapse never becomes a virtual path: it could climb
  // out of its mount.
  for (const char* name : {"/s/a\\b", "/s/..\\..\\x", "/s/a/../b", "/s/../../x"}) {
    // Each is refused as InvalidPath, whichever check stops it.
    auto refused = virtual_path_for_source(SourcePath{"/s"}, vp("/m/n"), SourcePath{name});
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidPath) << name;
  }
  // "/sx/f" starts with the bytes of "/s" but not at a name boundary, so it lies outside the root.
  auto outside = virtual_path_for_source(SourcePath{"/s"}, vp("/m"), SourcePath{"/sx/f"});
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().payload(), "source path /sx/f outside root");
}

// Workers that never have a thread to give, as a process at its thread limit.
class NoThreads final : public fs::Workers {
 public:
  // cores reports two, so work may be split, but start always throws; callers must finish without
  // the thread.
  unsigned cores() const override { return 2; }
  std::thread start(std::function<void()>) override {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
};

// Large enough for the scan and the placement to take a second thread (4,096 files or more, over
// many directories), so that both ways are taken: the same catalog and the same files either way.
TEST_F(MapTest, ATreeLargeEnoughForTwoThreadsMapsTheSameWhenNoThreadCanBeHad) {
  // 60 directories of 70 files make 4,200 files, and 1 + 60 + 4,200 = 4,261 entries. A file holds
  // d*1000+f, so d3/f5 holds "3005".
  for (int d = 0; d < 60; ++d) {
    for (int f = 0; f < 70; ++f) {
      source_file("d" + std::to_string(d) + "/f" + std::to_string(f), std::to_string(d * 1000 + f));
    }
  }
  NoThreads none;
  Env inline_only;
  inline_only.workers = &none;
  Workspace alone = init(MaterializeStrategy::Reflink, inline_only);
  auto one = alone.map(SourcePath{src()}, vp("/t"));
  ASSERT_TRUE(one.has_value()) << one.error().display();

  // This workspace, built without NoThreads, may take threads; its summary, entry order and files
  // must match.
  auto other = Workspace::init_with_strategy(dir_.join("ws2"), MaterializeStrategy::Reflink);
  ASSERT_TRUE(other.has_value());
  auto two = other->map(SourcePath{src()}, vp("/t"));
  ASSERT_TRUE(two.has_value()) << two.error().display();

  EXPECT_EQ(*one, *two);
  EXPECT_EQ(one->entries_added, 1u + 60u + 60u * 70u);
  EXPECT_EQ(one->errors, 0u);
  ASSERT_EQ(alone.catalog.entries().size(), other->catalog.entries().size());
  for (std::size_t i = 0; i < alone.catalog.entries().size(); ++i) {
    const CatalogEntry& a = alone.catalog.entries()[i];
    EXPECT_EQ(a.virtual_path, other->catalog.entries()[i].virtual_path);
    EXPECT_TRUE(a.materialized) << a.virtual_path.text();
  }
  // Every 7th directory and every 9th file are read from both workspaces.
  for (int d = 0; d < 60; d += 7) {
    for (int f = 0; f < 70; f += 9) {
      const std::string rel = "t/d" + std::to_string(d) + "/f" + std::to_string(f);
      EXPECT_EQ(read_file(root(rel)), std::to_string(d * 1000 + f)) << rel;
      EXPECT_EQ(read_file(dir_.join("ws2/" + rel)), std::to_string(d * 1000 + f)) << rel;
    }
  }
  expect_saved(alone);
}

}  // namespace
}  // namespace brindlex::test
