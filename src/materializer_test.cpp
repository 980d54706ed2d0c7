/*
 * Tests a Materializer that places catalog entries under a workspace root and later refreshes or
 * removes them. It has three strategies: Reflink copies, Symlink links, and Virtual writes
 * nothing. Each test builds a Fixture holding a source tree and a root side by side, and opens the
 * root as a Site whose undo log records every change. It then drives materialize_entry,
 * materialize_batch, the refresh helper (plan_refresh then refresh_entry), or plan_removal
 * followed by remove. A FaultyFileSystem placed in the Site's Env injects failures, counts calls,
 * or keeps a batch on one thread. Results are judged by what ends up on disk, the outcomes and
 * counters returned, the logged events, and whether rollback restores the root.
 */
#include "materializer.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <linux/magic.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "events.hpp"
#include "fs.hpp"
#include "testing/event_log.hpp"
#include "testing/faulty_fs.hpp"
#include "testing/open_root.hpp"
#include "testing/temp_dir.hpp"

namespace brindlex {
namespace {

using test::FaultyFileSystem;
using test::FsOp;
using test::OpenRoot;
using test::ScopedTempDir;
using test::write_file;

using test::EventLog;

// Builds the path exactly as written, so tests can hand the materializer relative, doubled-slash
// or climbing forms without any normalising on the way.
VirtualPath vp(const char* text) { return VirtualPath::verbatim(text); }

// A file entry as a listing of its source records it: the source's size and time, when it exists.
CatalogEntry file_entry(const char* path, const std::string& source) {
  CatalogEntry e;
  e.virtual_path = vp(path);
  e.source_path = SourcePath{source};
  e.metadata.entry_type = EntryType::File;
  // A missing source leaves size and time unset, which is how tests build entries whose source
  // cannot be opened.
  if (auto st = fs::local().stat(source)) {
    e.metadata.size_bytes = st->size;
    e.metadata.mtime_ns = st->mtime_ns;
  }
  return e;
}

// The default source is not expected to exist, so the stat inside file_entry finds nothing and the
// directory entry carries no size or time.
CatalogEntry dir_entry(const char* path, const std::string& source = "/nonexistent") {
  CatalogEntry e = file_entry(path, source);
  e.metadata.entry_type = EntryType::Directory;
  return e;
}

// Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits. lstat reads a
// link's own mode rather than its target's, and a failed lstat is reported as a test failure
// naming the path.
std::uint32_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Uses lstat, so a symbolic link that points at a directory does not count as a directory.
bool is_dir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Yields the empty string when the path is not a link or cannot be read, so a comparison with an
// expected target simply fails.
std::string link_target(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

// Sorted, so tests can compare contents against a fixed list whatever order the directory iterator
// returns.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// ext4 and tmpfs cannot share extents. On them a Reflink placement is expected to report
// copied(n), and tests check that exact outcome only there, since other file systems may clone
// instead.
bool on_non_cloning_fs(const std::string& path) {
  struct statfs sf;
  return ::statfs(path.c_str(), &sf) == 0 && (sf.f_type == EXT4_SUPER_MAGIC || sf.f_type == TMPFS_MAGIC);
}

// Every name in `dir` but the metadata directory.
std::vector<std::string> placed_in(const std::string& dir) {
  std::vector<std::string> out = names_in(dir);
  std::erase(out, ".brindlex");
  return out;
}

// A source tree and a workspace root side by side in one temporary directory; the root is opened
// as an operation opens it (open()), optionally through a wrapped file system.
struct Fixture {
  ScopedTempDir tmp;
  FaultyFileSystem faulty;  // before `opened`, which closes its descriptors through it
  std::unique_ptr<OpenRoot> opened;
  // All three build paths inside the one temporary directory: src under the source tree, root for
  // the workspace root itself, and at relative to the root.
  std::string src(std::string_view rel) const { return tmp.join("src/" + std::string(rel)); }
  std::string root() const { return tmp.join("root"); }
  std::string at(std::string_view rel) const { return tmp.join("root/" + std::string(rel)); }
  // with_strategy creates a missing root with its ancestors, so tests that need content in the
  // root before this call create the root themselves.
  Materializer make(MaterializeStrategy s) const { return Materializer::with_strategy(root(), s).value(); }
  Site site(Env env = {}) {
    // Each call drops the previously opened root and opens it afresh; tests commit or scope an
    // earlier Site before asking for another.
    opened = std::make_unique<OpenRoot>(root(), std::move(env));
    return opened->site();
  }
  // Only the source directory is made here; the root is left to with_strategy or to the test.
  Fixture() { ::mkdir(tmp.join("src").c_str(), 0777); }
};

// Plans and carries out a refresh of `e`, as an apply does, for an entry whose placed node is the
// one now at its place (as the catalog recorded it when it was placed).
Result<MaterializeOutcome> refresh(const Materializer& m, CatalogEntry e, Site& site) {
  // Counts across all calls so each refresh plan gets its own temporary name; the RenameFails case
  // matches the prefix these names share.
  static int made = 0;
  e.materialized = true;
  // Records in e.node whatever is at the place now: a link id from the target for a symbolic link,
  // otherwise a node id from stat. The planner then sees the present node as the one it placed.
  // For the root itself (an empty relative path) or a refused path, node stays unset and
  // plan_refresh judges it.
  if (auto rel = Materializer::relative_path(e.virtual_path); rel && !rel->empty()) {
    if (auto st = site.root.stat(*rel); st && st->kind == fs::NodeKind::Symlink) {
      if (auto target = site.root.read_link(*rel)) e.node = fs::link_node_id(*target);
    } else if (st) {
      e.node = fs::node_id(*st);
    }
  }
  // Reserves one undo slot for the swap the plan makes. A planning error is returned unchanged,
  // without calling refresh_entry.
  auto plan = m.plan_refresh(e, site.root, ".brindlex-refresh-test-" + std::to_string(++made), site.undo.reserve_slots(1));
  if (!plan) return fail(plan.error());
  return m.refresh_entry(e, *plan, site);
}

// The pointers refer into entries, so that vector must stay alive and unresized for as long as a
// plan built from them is used.
std::vector<const CatalogEntry*> pointers(const std::vector<CatalogEntry>& entries) {
  std::vector<const CatalogEntry*> out;
  for (const auto& e : entries) out.push_back(&e);
  return out;
}

// A root whose parents are all missing is created whole, and the Materializer keeps the root path
// and strategy exactly as given.
TEST(MaterializerWithStrategy, CreatesAMissingRootWithItsAncestors) {
  ScopedTempDir tmp;
  auto m = Materializer::with_strategy(tmp.join("a/b/root"), MaterializeStrategy::Symlink);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->root, tmp.join("a/b/root"));
  EXPECT_EQ(m->strategy, MaterializeStrategy::Symlink);
  EXPECT_TRUE(is_dir(tmp.join("a/b/root")));
}

// A regular file where a parent directory must go makes creation fail, reported as an io error
// carrying ENOTDIR.
TEST(MaterializerWithStrategy, FailsWithIoErrorWhenTheRootCannotBeCreated) {
  ScopedTempDir tmp;
  write_file(tmp.join("file"), "x");
  auto m = Materializer::with_strategy(tmp.join("file/root"), MaterializeStrategy::Reflink);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), Error::io(ENOTDIR));
}

struct PathCase {
  const char* virtual_path;
  const char* expected;  // relative to the root; nullptr when refused
};

class MaterializerPath : public ::testing::TestWithParam<PathCase> {};

// Maps onto /w/root without touching disk; refused paths report InvalidPath rather than an io
// error.
TEST_P(MaterializerPath, MapsUnderTheRootOrRefuses) {
  const Materializer m{"/w/root", MaterializeStrategy::Reflink};
  auto p = m.materialized_path(vp(GetParam().virtual_path));
  if (GetParam().expected == nullptr) {
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind(), ErrorKind::InvalidPath);
  } else {
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ(*p, GetParam().expected);
  }
}

// Leading and repeated slashes collapse, and a relative path is read as under the root. Any .. is
// refused, even a/.., which would end at the root. Only the metadata name at the top is reserved:
// /x/.brindlex and /.brindlexx map normally, while /.brindlex, anything beneath it and
// /./.brindlex/x are refused.
INSTANTIATE_TEST_SUITE_P(Paths, MaterializerPath,
                         ::testing::Values(PathCase{"/", "/w/root"}, PathCase{"//", "/w/root"},
                                           PathCase{"/a/b", "/w/root/a/b"}, PathCase{"a/b", "/w/root/a/b"},
                                           PathCase{"///a", "/w/root/a"}, PathCase{"/x/.brindlex", "/w/root/x/.brindlex"},
                                           PathCase{"/.brindlexx", "/w/root/.brindlexx"},
                                           PathCase{"/..", nullptr}, PathCase{"/a/../../etc", nullptr},
                                           PathCase{"..", nullptr}, PathCase{"a/..", nullptr},
                                           PathCase{"/.brindlex", nullptr},
                                           PathCase{"/.brindlex/manifest.json", nullptr},
                                           PathCase{".brindlex", nullptr}, PathCase{"/./.brindlex/x", nullptr}));

TEST(MaterializerEscape, ClimbingPathIsRefusedBeforeAnyFileSystemCall) {
  Fixture f;
  write_file(f.src("f"), "data");
  const Materializer reflink = f.make(MaterializeStrategy::Reflink);
  const Materializer symlink = f.make(MaterializeStrategy::Symlink);
  FaultyFileSystem& counting = f.faulty;
  Site site = f.site(counting.env());
  // The counter is reset after the root is opened, so only calls made by the operations below are
  // counted. A total of zero then shows each refusal came from path checks alone.
  counting.reset();

  const CatalogEntry escaping = file_entry("/../escaped", f.src("f"));
  const CatalogEntry escaping_dir = dir_entry("/a/../../escaped_dir");
  // Both placing strategies are checked across single entries, refresh, batches and removal
  // planning.
  for (const Materializer* m : {&reflink, &symlink}) {
    EXPECT_EQ(m->materialize_entry(escaping, site).error().kind(), ErrorKind::InvalidPath);
    EXPECT_EQ(m->materialize_entry(escaping_dir, site).error().kind(), ErrorKind::InvalidPath);
    EXPECT_EQ(refresh(*m, escaping, site).error().kind(), ErrorKind::InvalidPath);
    const BatchResult batch = m->materialize_batch(std::vector{escaping, escaping_dir}, site);
    EXPECT_EQ(batch.failed, 2u);
    // Even when marked as placed, an entry whose path climbs out of the root yields an empty
    // removal plan, and the source it would reach is left in place.
    std::vector<CatalogEntry> removing{file_entry("/../src/f", f.src("f"))};
    removing[0].materialized = true;
    const RemovalPlan plan = m->plan_removal(pointers(removing), std::nullopt, site.root);
    EXPECT_TRUE(plan.files.empty() && plan.dirs.empty());
  }
  EXPECT_EQ(counting.total_calls(), 0);
  EXPECT_FALSE(test::exists(f.tmp.join("escaped")));
  EXPECT_FALSE(test::exists(f.tmp.join("escaped_dir")));
  EXPECT_TRUE(test::exists(f.src("f")));
}

TEST(MaterializerEntry, VirtualStrategyWritesNothing) {
  Fixture f;
  const Materializer m = f.make(MaterializeStrategy::Virtual);
  Site site = f.site();
  write_file(f.src("f"), "x");
  // Virtual placement reports skipped for files, directories and refreshes alike.
  EXPECT_EQ(m.materialize_entry(file_entry("/d/f", f.src("f")), site).value(), MaterializeOutcome::skipped());
  EXPECT_EQ(m.materialize_entry(dir_entry("/d"), site).value(), MaterializeOutcome::skipped());
  EXPECT_EQ(refresh(m, file_entry("/d/f", f.src("f")), site).value(), MaterializeOutcome::skipped());
  const BatchResult batch = m.materialize_batch(std::vector{dir_entry("/e"), file_entry("/e/f", f.src("f"))}, site);
  // Skipped entries count as succeeded but fall in none of the per-kind counters, and the undo log
  // stays empty.
  EXPECT_EQ(batch.succeeded, 2u);
  EXPECT_EQ(batch.failed + batch.reflinked + batch.copied + batch.symlinked + batch.dirs_created, 0u);
  EXPECT_TRUE(placed_in(f.root()).empty());
  EXPECT_TRUE(site.undo.empty());
}

TEST(MaterializerEntry, ReflinkFileIsReadOnlyCopyOfTheSourceWithParentsCreated) {
  Fixture f;
  write_file(f.src("f"), "hello");
  ASSERT_EQ(::chmod(f.src("f").c_str(), 0600), 0);
  const Materializer m = f.make(MaterializeStrategy::Reflink);
  Site site = f.site();
  EventLog events;

  auto r = m.materialize_entry(file_entry("/x/y/f", f.src("f")), site);
  ASSERT_TRUE(r) << r.error().display();
  if (on_non_cloning_fs(f.root())) {
    // hello is 5 bytes, so a copy reports copied(5).
    EXPECT_EQ(*r, MaterializeOutcome::copied(5));
  }
  EXPECT_EQ(test::read_file(f.at("x/y/f")), "hello");
  // The placed copy is 0444 though the source is 0600, and the source's own mode is left as it
  // was.
  EXPECT_EQ(mode_of(f.at("x/y/f")), 0444u);
  EXPECT_EQ(mode_of(f.src("f")), 0600u);
  const auto info = events.from("brindlex::materializer");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].message, "materialized file");
  EXPECT_EQ(info[0].fields, (std::map<std::string, std::string>{{"src", f.src("f")},
                                                                  {"dst", f.at("x/y/f")},
                                                                  {"strategy", "Reflink"}}));
  // Besides the single materializer event, one event comes from the reflink target for the same
  // placement.
  EXPECT_EQ(events.from("brindlex::reflink").size(), 1u);
  // The undo log knows the file and both parents it made; undoing leaves the root as it was.
  ASSERT_TRUE(site.undo.rollback());
  EXPECT_TRUE(placed_in(f.root()).empty());
}

TEST(MaterializerEntry, ReflinkOnCopyOnWriteFileSystemReportsReflinked) {
  // Runs only when the environment names a directory on a cloning file system, where every
  // placement in this test is expected to clone rather than copy.
  const char* base = std::getenv("BRINDLEX_REFLINK_DIR");
  if (base == nullptr || *base == '\0')
    GTEST_SKIP() << "clone test skipped: BRINDLEX_REFLINK_DIR, a directory on XFS with reflink or btrfs, is not set";
  std::string dir = std::string(base) + "/brindlex-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  write_file(dir + "/src", std::string(100'000, 'r'));
  const Materializer m = Materializer::with_strategy(dir + "/root", MaterializeStrategy::Reflink).value();
  // Each result starts as a failure and is overwritten inside the block. Values are asserted only
  // after the temporary directory is removed, so a failed assertion does not leave it behind.
  Result<MaterializeOutcome> one = fail(Error::io(0)), refreshed = fail(Error::io(0));
  BatchResult batch;
  {
    // Scoped so its descriptors close before remove_all runs; commit keeps the placements instead
    // of undoing them.
    OpenRoot opened(dir + "/root");
    Site site = opened.site();
    one = m.materialize_entry(file_entry("/a/f", dir + "/src"), site);
    std::vector<CatalogEntry> many;
    std::vector<std::string> names;
    // All names exist before any entry is built, so no later push_back moves the strings the
    // entries were made from.
    for (int i = 0; i < 100; ++i) names.push_back("/b/f" + std::to_string(i));
    for (const auto& n : names) many.push_back(file_entry(n.c_str(), dir + "/src"));
    batch = m.materialize_batch(many, site);
    refreshed = refresh(m, file_entry("/a/f", dir + "/src"), site);
    site.undo.commit();
  }
  std::filesystem::remove_all(dir);

  ASSERT_TRUE(one) << one.error().display();
  EXPECT_EQ(*one, MaterializeOutcome::reflinked());
  // All 100 batch files share one source, and each is expected to clone with none copied.
  EXPECT_EQ(batch.reflinked, 100u);
  EXPECT_EQ(batch.copied, 0u);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(*refreshed, MaterializeOutcome::reflinked());
}

TEST(MaterializerEntry, DirectoryIsCreatedOrFoundWithAnEvent) {
  Fixture f;
  const Materializer m = f.make(MaterializeStrategy::Symlink);
  Site site = f.site();
  EventLog events;
  EXPECT_EQ(m.materialize_entry(dir_entry("/a/b"), site).value(), MaterializeOutcome::dir_created());
  // A second request for a directory that already exists still reports dir_created, and each
  // request logs its own event, hence two.
  EXPECT_EQ(m.materialize_entry(dir_entry("/a/b"), site).value(), MaterializeOutcome::dir_created());
  EXPECT_TRUE(is_dir(f.at("a/b")));
  const auto info = events.from("brindlex::materializer");
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0].message, "created materialized directory");
  EXPECT_EQ(info[0].fields, (std::map<std::string, std::string>{{"dst", f.at("a/b")}}));
}

// Makes `dir` the working directory for the guard's life.
class ScopedCwd {
 public:
  // Reads the current directory before changing it, so the destructor can return there even when
  // an assertion ends the test early.
  explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

TEST(MaterializerEntry, SymlinkPointsAtTheStoredSourceAndRefusesToOverwrite) {
  Fixture f;
  write_file(f.src("f"), "x");
  const Materializer m = f.make(MaterializeStrategy::Symlink);
  Site site = f.site();
  EXPECT_EQ(m.materialize_entry(file_entry("/abs", f.src("f")), site).value(), MaterializeOutcome::symlinked());
  EXPECT_EQ(link_target(f.at("abs")), f.src("f"));

  // A second placement at an existing link fails with EEXIST and a message naming the link and its
  // target.
  auto again = m.materialize_entry(file_entry("/abs", f.src("f")), site);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), Error::io_message("could not make the link " + brindlex::quoted(f.at("abs")) + " -> " +
                                                 f.src("f") + ": File exists (os error 17)",
                                             EEXIST));
  // Refreshing the same entry succeeds over the link the workspace placed and keeps the same
  // target.
  EXPECT_EQ(refresh(m, file_entry("/abs", f.src("f")), site).value(), MaterializeOutcome::symlinked());
  EXPECT_EQ(link_target(f.at("abs")), f.src("f"));
}

TEST(MaterializerEntry, SymlinkToARelativeSourcePointsWhereTheWorkingDirectorySays) {
  // A link's own directory is not where the user named the source from: the link gets the source
  // resolved from the working directory at placement, on first placement and on refresh alike.
  Fixture f;
  write_file(f.src("f"), "x");
  // canonical resolves any symbolic links in the temporary directory's path, so the result matches
  // the absolute path the link is expected to store.
  const std::string base = std::filesystem::canonical(f.tmp.join("")).string();
  const Materializer m = f.make(MaterializeStrategy::Symlink);
  Site site = f.site();
  // Set after the root is opened, so the relative sources below are the only paths read against
  // it.
  ScopedCwd cwd(f.tmp.join(""));
  const CatalogEntry rel = file_entry("/d/rel", "src/f");
  // Climbs out of the temporary directory and back into it by name. The link is right only if ..
  // is resolved from the working directory rather than from the link's own directory d.
  const CatalogEntry dotted = file_entry("/d/up", "../" + std::filesystem::path(base).filename().string() + "/src/f");
  ASSERT_EQ(m.materialize_entry(rel, site).value(), MaterializeOutcome::symlinked());
  ASSERT_EQ(m.materialize_batch(std::vector{dotted}, site).succeeded, 1u);
  // The stored target is absolute even though the entry named its source relatively.
  EXPECT_EQ(link_target(f.at("d/rel")), base + "/src/f");
  EXPECT_EQ(test::read_file(f.at("d/rel")), "x");
  EXPECT_EQ(test::read_file(f.at("d/up")), "x");
  ASSERT_EQ(refresh(m, rel, site).value(), MaterializeOutcome::symlinked());
  EXPECT_EQ(link_target(f.at("d/rel")), base + "/src/f");
}

// What the user keeps under the root is never replaced: a file, a directory, a link or a dangling
// link at an entry's place makes that entry fail, and leaves the thing there as it was.
struct Occupant {
  const char* name;
  // Creates the occupant at `at`; `outside` is a directory beyond the root that a link occupant
  // may point into.
  void (*plant)(const std::string& at, const std::string& outside);
};

class MaterializerNeverReplaces : public ::testing::TestWithParam<std::tuple<Occupant, MaterializeStrategy>> {};

TEST_P(MaterializerNeverReplaces, WhatTheUserKeepsAtAnEntrysPlace) {
  // Runs once for each of the four occupants with each of the two placing strategies, eight cases
  // in all.
  const auto& [occupant, strategy] = GetParam();
  Fixture f;
  write_file(f.src("f"), "source");
  ::mkdir(f.tmp.join("outside").c_str(), 0777);
  write_file(f.tmp.join("outside/kept"), "outside");
  const Materializer m = f.make(strategy);
  Site site = f.site();
  occupant.plant(f.at("taken"), f.tmp.join("outside"));
  struct stat before;
  // The inode and mode taken now show afterwards that the occupant was neither replaced nor
  // altered.
  ASSERT_EQ(::lstat(f.at("taken").c_str(), &before), 0);

  auto one = m.materialize_entry(file_entry("/taken", f.src("f")), site);
  // The batch path is checked for the same place as the single-entry path.
  const BatchResult batch = m.materialize_batch(std::vector{file_entry("/taken", f.src("f"))}, site);
  ASSERT_FALSE(one);
  EXPECT_NE(one.error().payload().find("File exists"), std::string::npos) << one.error().display();
  EXPECT_EQ(batch.failed, 1u);
  struct stat after;
  ASSERT_EQ(::lstat(f.at("taken").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  // A link occupant is not written through: the outside directory still holds only its own file.
  EXPECT_EQ(names_in(f.tmp.join("outside")), std::vector<std::string>{"kept"});
  // Failed placements leave nothing in the undo log.
  EXPECT_TRUE(site.undo.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Occupants, MaterializerNeverReplaces,
    ::testing::Combine(
        ::testing::Values(
            Occupant{"File",
                     [](const std::string& at, const std::string&) {
                       write_file(at, "mine");
                       ::chmod(at.c_str(), 0600);
                     }},
            Occupant{"Directory", [](const std::string& at, const std::string&) { ::mkdir(at.c_str(), 0700); }},
            Occupant{"LinkToOutside",
                     [](const std::string& at, const std::string& outside) { ::symlink(outside.c_str(), at.c_str()); }},
            Occupant{"DanglingLink",
                     [](const std::string& at, const std::string& outside) {
                       ::symlink((outside + "/none").c_str(), at.c_str());
                     }}),
        ::testing::Values(MaterializeStrategy::Reflink, MaterializeStrategy::Symlink)),
    [](const auto& info) {
      // Names each case by occupant then strategy, for example FileReflink or DanglingLinkSymlink.
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == MaterializeStrategy::Reflink ? "Reflink" : "Symlink");
    });

// A link planted at a parent of an entry's place (or at a directory entry's place) would lead the
// write outside the root: the entry fails with an IoError saying so, and nothing outside changes.
class MaterializerLinkInTheWay : public ::testing::TestWithParam<MaterializeStrategy> {};

TEST_P(MaterializerLinkInTheWay, FailsTheEntryAndWritesNothingOutside) {
  Fixture f;
  write_file(f.src("f"), "source");
  ::mkdir(f.tmp.join("outside").c_str(), 0777);
  write_file(f.tmp.join("outside/x"), "theirs");
  ::chmod(f.tmp.join("outside/x").c_str(), 0600);
  const Materializer m = f.make(GetParam());
  Site site = f.site();
  ::symlink(f.tmp.join("outside").c_str(), f.at("data").c_str());

  // Four entries are tried: a file directly under the link, a file needing a new directory beneath
  // it, a directory beneath it, and a directory entry at the link itself. Each fails with ELOOP
  // and a message naming /data as a symbolic link.
  for (const CatalogEntry& e : {file_entry("/data/x", f.src("f")), file_entry("/data/new/y", f.src("f")),
                                dir_entry("/data/sub"), dir_entry("/data")}) {
    auto r = m.materialize_entry(e, site);
    ASSERT_FALSE(r) << e.virtual_path.text();
    EXPECT_EQ(r.error().kind(), ErrorKind::IoError);
    EXPECT_EQ(r.error().os_errno(), ELOOP);
    EXPECT_NE(r.error().payload().find("/data"), std::string::npos) << r.error().payload();
    EXPECT_NE(r.error().payload().find("symbolic link"), std::string::npos) << r.error().payload();
  }
  const BatchResult batch =
      m.materialize_batch(std::vector{file_entry("/data/x", f.src("f")), file_entry("/data/z", f.src("f"))}, site);
  EXPECT_EQ(batch.failed, 2u);
  // The file outside keeps its name, its content and its mode 0600, and nothing new appears beside
  // it.
  EXPECT_EQ(names_in(f.tmp.join("outside")), std::vector<std::string>{"x"});
  EXPECT_EQ(test::read_file(f.tmp.join("outside/x")), "theirs");
  EXPECT_EQ(mode_of(f.tmp.join("outside/x")), 0600u);
}

INSTANTIATE_TEST_SUITE_P(Strategies, MaterializerLinkInTheWay,
                         ::testing::Values(MaterializeStrategy::Reflink, MaterializeStrategy::Symlink));

// Restores the process's file-creation mask when it goes out of scope.
class ScopedUmask {
 public:
  // umask installs the new mask and returns the previous one, which is kept for the destructor to
  // put back.
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

TEST(MaterializerEntry, ReflinkFilesAreReadOnlyForEverybodyWhateverTheUmask) {
  Fixture f;
  write_file(f.src("f"), "x");
  const Materializer m = f.make(MaterializeStrategy::Reflink);
  Site site = f.site();
  // A 0077 mask would strip group and other read bits from new files, so 0444 afterwards shows the
  // bits are set explicitly. This is checked for a single placement, a refresh and a 40-file
  // batch.
  ScopedUmask mask(0077);
  ASSERT_TRUE(m.materialize_entry(file_entry("/one", f.src("f")), site));
  ASSERT_TRUE(refresh(m, file_entry("/one", f.src("f")), site));
  std::vector<CatalogEntry> many;
  std::vector<std::string> names;
  // Names are all made first, so no push_back moves a string while entries are built from it.
  for (int i = 0; i < 40; ++i) names.push_back("/many/f" + std::to_string(i));
  for (const auto& n : names) many.push_back(file_entry(n.c_str(), f.src("f")));
  EXPECT_EQ(m.materialize_batch(many, site).failed, 0u);
  EXPECT_EQ(mode_of(f.at("one")), 0444u);
  for (const auto& n : names) EXPECT_EQ(mode_of(f.root() + n), 0444u) << n;
}

TEST(MaterializerEntry, ReadOnlyBitsThatCannotBeSetAreAnIoErrorAndLeaveNothing) {
  Fixture f;
  write_file(f.src("f"), "x");
  const Materializer m = f.make(MaterializeStrategy::Reflink);
  ScopedUmask mask(0077);  // so the bits must be set after creation
  FaultyFileSystem& faulty = f.faulty;
  // Every fchmod fails with EPERM. The placement reports it as a plain io error, and the partly
  // made file does not remain.
  faulty.fail_always(FsOp::Fchmod, EPERM);
  Site site = f.site(faulty.env());
  auto r = m.materialize_entry(file_entry("/f", f.src("f")), site);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::io(EPERM)) << r.error().display();
  EXPECT_FALSE(test::exists(f.at("f")));
}

TEST(MaterializerBatch, CreatesParentsFirstWhateverTheInputOrder) {
  Fixture f;
  write_file(f.src("c.txt"), "c");
  const Materializer m = f.make(MaterializeStrategy::Reflink);
  Site site = f.site();
  EventLog events;
  // The input lists the file first and its parents after it. The events show a, then a/b, then the
  // file, so the batch places shallower paths before deeper ones.
  const BatchResult r = m.materialize_batch(
      std::vector{file_entry("/a/b/c.txt", f.src("c.txt")), dir_entry("/a/b"), dir_entry("/a")}, site);
  EXPECT_EQ(r.succeeded, 3u);
  EXPECT_EQ(r.dirs_created, 2u);
  EXPECT_EQ(r.reflinked + r.copied, 1u);
  const auto info = events.from("brindlex::materializer");
  ASSERT_EQ(info.size(), 3u);
  EXPECT_EQ(info[0].fields.at("dst"), f.at("a"));
  EXPECT_EQ(info[1].fields.at("dst"), f.at("a/b"));
  EXPECT_EQ(info[2].message, "materialized file");
}

TEST(MaterializerBatch, ManyFilesAreCountedAndReportedInSortedOrder) {
  Fixture f;
  write_file(f.src("f"), "content");
  const Materializer m = f.make(MaterializeStrategy::Reflink);
  Site site = f.site();
  std::vector<CatalogEntry> entries;
  std::vector<std::string> names;
  // 300 files spread over seven directories d0 to d6, each under sub; i % 7 picks the directory.
  for (int i = 0; i < 300; ++i) names.push_back("/d" + std::to_string(i % 7) + "/sub/f" + std::to_string(i));
  for (int i = 0; i < 300; ++i) {
    // Every tenth source is missing, so failures land among successes.
    entries.push_back(file_entry(names[i].c_str(), i % 10 == 3 ? f.src("missing") : f.src("f")));
  }
  entries.push_back(file_entry("/top", f.src("f")));  // fewer "/" than the rest: first among files
  EventLog events;

  const BatchResult r = m.materialize_batch(entries, site);
  // Indices 3, 13, ..., 293 lack a source, which gives 30 failures. That leaves 270 placed, plus
  // /top for 271.
  EXPECT_EQ(r.succeeded, 271u);
  EXPECT_EQ(r.failed, 30u);
  ASSERT_EQ(r.errors.size(), 30u);
  for (std::size_t k = 0; k < r.errors.size(); ++k) {
    // Among entries of equal depth, errors keep input order: names[3] then names[13], so /d3 comes
    // before /d6, and /d2 (names[23]) comes after both rather than alphabetically first.
    EXPECT_EQ(r.errors[k].first.text(), names[10 * k + 3]);
    // A missing source under Reflink surfaces as ReflinkFailed, not as a plain io error.
    EXPECT_EQ(r.errors[k].second.kind(), ErrorKind::ReflinkFailed);
  }
  std::vector<test::Event> info, warnings;
  // Info events are placements and the rest are warnings, so the two lists are counted separately.
  for (const auto& e : events.from("brindlex::materializer")) {
    (e.level == events::Level::Info ? info : warnings).push_back(e);
  }
  ASSERT_EQ(info.size(), 271u);
  // info[0] is /top. The pre-increment then starts the 270 successes at info[1], in input order,
  // skipping the missing ones.
  EXPECT_EQ(info[0].fields.at("dst"), f.at("top"));
  std::size_t next = 0;
  for (int i = 0; i < 300; ++i) {
    if (i % 10 == 3) continue;
    EXPECT_EQ(info[++next].fields.at("dst"), f.root() + names[i]);
  }
  // Each failed entry is named in a warning.
  ASSERT_EQ(warnings.size(), 30u);
  EXPECT_EQ(warnings[0].message, "could not materialize entry");
  EXPECT_EQ(warnings[0].fields.at("path"), names[3]);
  EXPECT_EQ(test::read_file(f.root() + names[299]), "content");
}

TEST(MaterializerBatch, APlaceTakenByAnEarlierEntryIsNotReplaced) {
  Fixture f;
  write_file(f.src("first"), "first");
  write_file(f.src("second"), "second");
  const Materializer m = f.make(MaterializeStrategy::Reflink);
  Site site = f.site();
  std::vector<CatalogEntry> entries;
  // 59 entries spelled same and one /same, all naming the same place; only the last uses the
  // second source.
  for (int i = 0; i < 60; ++i) entries.push_back(file_entry(i == 59 ? "/same" : "same", f.src(i == 59 ? "second" : "first")));
  const BatchResult r = m.materialize_batch(entries, site);
  // "same" sorts before "/same" (fewer "/"): the first one takes the place, the rest fail.
  EXPECT_EQ(r.succeeded, 1u);
  EXPECT_EQ(r.failed, 59u);
  // The content that stays comes from the first placed source; none of the later entries replaced
  // it.
  EXPECT_EQ(test::read_file(f.at("same")), "first");
}

TEST(MaterializerBatch, StopsAtAnInterruptAndLeavesTheRestUntouched) {
  Fixture f;
  write_file(f.src("f"), "x");
  const Materializer m = f.make(MaterializeStrategy::Reflink);
  int checks = 0;
  Env env;
  // Returns true from its sixth call on. The test expects exactly five files placed, and rollback
  // then clears them along with the d directory made for them.
  env.interrupt = [&] { return ++checks > 5; };
  Site site = f.site(env);
  std::vector<CatalogEntry> entries;
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) names.push_back("/d/f" + std::to_string(i));
  for (const auto& n : names) entries.push_back(file_entry(n.c_str(), f.src("f")));
  const BatchResult r = m.materialize_batch(entries, site);
  EXPECT_TRUE(r.interrupted);
  EXPECT_EQ(r.succeeded, 5u);
  EXPECT_EQ(names_in(f.at("d")).size(), 5u);
  ASSERT_TRUE(site.undo.rollback());
  EXPECT_TRUE(placed_in(f.root()).empty());
}

// entries is the batch size, interval the report spacing with 0 leaving it to the materializer,
// and calls the done values expected, in order.
struct ProgressCase {
  std::size_t entries;
  std::uint64_t interval;
  std::vector<std::uint64_t> calls;
};

class MaterializerProgress : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(MaterializerProgress, IsCalledEveryIntervalAndAtTheEnd) {
  Fixture f;
  // Virtual keeps the test off disk while progress is still reported for each entry.
  const Materializer m = f.make(MaterializeStrategy::Virtual);
  Site site = f.site();
  std::vector<CatalogEntry> entries;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < GetParam().entries; ++i) names.push_back("/e" + std::to_string(i));
  for (const auto& n : names) entries.push_back(file_entry(n.c_str(), "/s"));
  std::vector<std::uint64_t> seen;
  m.materialize_batch(
      entries, site,
      [&](std::uint64_t done, std::uint64_t total, const VirtualPath& path) {
        EXPECT_EQ(total, GetParam().entries);
        // path is the entry just finished, so done counts from 1 and done - 1 indexes names.
        EXPECT_EQ(path.text(), names[done - 1]);
        seen.push_back(done);
      },
      GetParam().interval);
  EXPECT_EQ(seen, GetParam().calls);
}

// With interval 0, 120 entries report at 50 and 100, then 120 at the end. 20 by 7 gives 7, 14,
// then 20. 10 by 5 ends on 10 without a repeated report. One entry reports once, and an empty
// batch never reports.
INSTANTIATE_TEST_SUITE_P(Intervals, MaterializerProgress,
                         ::testing::Values(ProgressCase{120, 0, {50, 100, 120}}, ProgressCase{20, 7, {7, 14, 20}},
                                           ProgressCase{10, 5, {5, 10}}, ProgressCase{1, 0, {1}},
                                           ProgressCase{0, 0, {}}));

// Removal takes what the strategy placed at materialised entries, then directories only when they
// end up empty; everything else under the root stays.
class MaterializerRemove : public ::testing::TestWithParam<MaterializeStrategy> {};

TEST_P(MaterializerRemove, TakesOnlyWhatItPlacedAndLeavesTheUsersFiles) {
  const MaterializeStrategy strategy = GetParam();
  Fixture f;
  write_file(f.src("f"), "source");
  ::mkdir(f.tmp.join("outside").c_str(), 0777);
  write_file(f.tmp.join("outside/kept"), "keep me");
  const Materializer m = f.make(strategy);
  Site placing = f.site();
  std::vector<CatalogEntry> entries{dir_entry("/m"), file_entry("/m/a", f.src("f")), dir_entry("/m/sub"),
                                    file_entry("/m/sub/b", f.src("f")), file_entry("/m/deep/c", f.src("f")),
                                    dir_entry("/m/notes"), file_entry("/m/never", f.src("f")), dir_entry("/m/link")};
  // The last two entries, /m/never and /m/link, are left out of placement.
  ASSERT_EQ(m.materialize_batch(std::vector(entries.begin(), entries.end() - 2), placing).failed, 0u);
  ASSERT_TRUE(placing.undo.commit());
  // Every entry but /m/never is marked placed, so /m/link is claimed as placed though nothing was
  // put there.
  for (auto& e : entries) e.materialized = e.virtual_path.text() != "/m/never";
  // The user's own things: a file in a directory entry, a file where an unplaced entry points, and
  // a link to a directory outside where a directory entry is.
  write_file(f.at("m/notes/mine.txt"), "user");
  write_file(f.at("m/never"), "user's file at an entry that was never placed");
  ::symlink(f.tmp.join("outside").c_str(), f.at("m/link").c_str());
  EventLog events;

  Site site = f.site();
  const RemovalPlan plan = m.plan_removal(pointers(entries), vp("/m"), site.root);
  ASSERT_TRUE(m.remove(plan, site));
  ASSERT_TRUE(site.undo.commit());

  // a, sub and deep are gone; deep was made only as c's parent and held nothing else. notes stays
  // for the user's file, never stays because its entry was not placed, and link stays with nothing
  // removed through it.
  EXPECT_EQ(names_in(f.at("m")), (std::vector<std::string>{"link", "never", "notes"}));
  EXPECT_EQ(names_in(f.at("m/notes")), std::vector<std::string>{"mine.txt"});
  EXPECT_EQ(test::read_file(f.at("m/never")), "user's file at an entry that was never placed");
  EXPECT_EQ(names_in(f.tmp.join("outside")), std::vector<std::string>{"kept"});
  // Once committed, the trash under the metadata directory no longer exists.
  EXPECT_FALSE(test::exists(f.at(".brindlex/trash")));
  bool warned = false;
  for (const auto& e : events.from("brindlex::materializer")) {
    // Looks for a warning whose path field is /m/notes, the directory kept because it holds the
    // user's file.
    warned = warned || (e.level == events::Level::Warn && e.fields.count("path") && e.fields.at("path") == "/m/notes");
  }
  EXPECT_TRUE(warned) << "a directory left in place is named in a warning";
}

TEST_P(MaterializerRemove, IsUndoneExactly) {
  const MaterializeStrategy strategy = GetParam();
  Fixture f;
  write_file(f.src("f"), "source");
  const Materializer m = f.make(strategy);
  Site placing = f.site();
  std::vector<CatalogEntry> entries{dir_entry("/m"), file_entry("/m/a", f.src("f")), file_entry("/m/s/b", f.src("f"))};
  ASSERT_EQ(m.materialize_batch(entries, placing).failed, 0u);
  ASSERT_TRUE(placing.undo.commit());
  for (auto& e : entries) e.materialized = true;
  struct stat before;
  // The inode taken before removal is compared after rollback: the same inode shows the file was
  // kept aside and put back rather than placed anew.
  ASSERT_EQ(::lstat(f.at("m/s/b").c_str(), &before), 0);

  Site site = f.site();
  ASSERT_TRUE(m.remove(m.plan_removal(pointers(entries), vp("/m"), site.root), site));
  EXPECT_FALSE(test::exists(f.at("m")));
  ASSERT_TRUE(site.undo.rollback());
  struct stat after;
  ASSERT_EQ(::lstat(f.at("m/s/b").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_TRUE(test::exists(f.at("m/a")));
  EXPECT_FALSE(test::exists(f.at(".brindlex/trash")));
}

TEST_P(MaterializerRemove, StopsAtTheFirstFileThatCannotGoAndNamesIt) {
  Fixture f;
  write_file(f.src("f"), "source");
  const Materializer m = f.make(GetParam());
  Site placing = f.site();
  std::vector<CatalogEntry> entries{file_entry("/a", f.src("f")), file_entry("/b", f.src("f")), file_entry("/c", f.src("f"))};
  ASSERT_EQ(m.materialize_batch(entries, placing).failed, 0u);
  ASSERT_TRUE(placing.undo.commit());
  for (auto& e : entries) e.materialized = true;
  FaultyFileSystem& faulty = f.faulty;
  // Only renames whose path matches b fail, with EBUSY.
  faulty.fail_always(FsOp::RenameAt, EBUSY, "b");
  Site site = f.site(faulty.env());
  auto r = m.remove(m.plan_removal(pointers(entries), std::nullopt, site.root), site);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::IoError);
  EXPECT_EQ(r.error().payload(), "failed to dematerialize /b: " + Error::io(EBUSY).display());
  // a is already gone and c is still there, so removal runs in order, stops at b and names it in
  // the error.
  EXPECT_TRUE(test::exists(f.at("b")));
  EXPECT_TRUE(test::exists(f.at("c")));
  ASSERT_TRUE(site.undo.rollback());
  // Rollback brings back a, the file removed before the failure.
  EXPECT_TRUE(test::exists(f.at("a")));
}

INSTANTIATE_TEST_SUITE_P(Strategies, MaterializerRemove,
                         ::testing::Values(MaterializeStrategy::Reflink, MaterializeStrategy::Symlink));

TEST(MaterializerRemovePlan, VirtualStrategyRemovesNothingAndTheRootNeverGoes) {
  Fixture f;
  ::mkdir(f.root().c_str(), 0777);
  write_file(f.at("file"), "f");
  ::mkdir(f.at("dir").c_str(), 0777);
  Site site = f.site();
  // The file entry records what was placed: that file's size and time.
  std::vector<CatalogEntry> entries{dir_entry("/"), file_entry("/file", f.at("file")), dir_entry("/dir")};
  for (auto& e : entries) e.materialized = true;
  // Virtual plans nothing. Reflink plans the file and dir but never /, which is the root itself.
  const RemovalPlan none = f.make(MaterializeStrategy::Virtual).plan_removal(pointers(entries), vp("/"), site.root);
  EXPECT_TRUE(none.files.empty() && none.dirs.empty());
  const RemovalPlan plan = f.make(MaterializeStrategy::Reflink).plan_removal(pointers(entries), vp("/"), site.root);
  ASSERT_EQ(plan.files.size(), 1u);
  EXPECT_EQ(plan.files[0].rel, "file");
  ASSERT_EQ(plan.dirs.size(), 1u);
  EXPECT_EQ(plan.dirs[0].rel, "dir");
}

// A manifest is read verbatim, so an entry's path may be relative, not normal, or even name the
// metadata directory: each is judged at its place on disk, and the metadata directory is never one.
TEST(MaterializerRemovePlan, JudgesEveryFormOfPathAtItsPlace) {
  Fixture f;
  ::mkdir(f.root().c_str(), 0777);
  ::mkdir(f.at(".brindlex").c_str(), 0777);
  ::mkdir(f.at("x").c_str(), 0777);
  ::mkdir(f.at("a").c_str(), 0777);
  ::mkdir(f.at("a/b").c_str(), 0777);
  for (const char* rel : {".brindlex/mine", "x/y", "z", "a/b/c", "a/users"}) write_file(f.at(rel), "data");
  // Like file_entry but with no stat, so entries whose text the materializer would refuse are
  // still built.
  auto verbatim = [](const char* text, EntryType type) {
    CatalogEntry e;
    e.virtual_path = VirtualPath::verbatim(text);
    e.source_path = SourcePath{"/s"};
    e.metadata.entry_type = type;
    e.materialized = true;
    return e;
  };
  // In order: a directory, a file inside the metadata directory, a doubled slash, a bare relative
  // name, a nested directory, and a path with a . segment.
  std::vector<CatalogEntry> entries{verbatim("/a", EntryType::Directory), verbatim("/.brindlex/mine", EntryType::File),
                                    verbatim("x//y", EntryType::File),    verbatim("z", EntryType::File),
                                    verbatim("/a/b", EntryType::Directory), verbatim("/a/./b/c", EntryType::File)};
  for (CatalogEntry& e : entries) {  // each file as it was recorded when placed: its size and time
    auto rel = Materializer::relative_path(e.virtual_path);
    if (!rel || e.metadata.entry_type != EntryType::File) continue;
    if (auto st = fs::local().lstat(f.at(*rel))) e.metadata = SourceMetadata{st->mtime_ns, st->size, EntryType::File};
  }
  const Materializer m = f.make(MaterializeStrategy::Reflink);
  Site site = f.site();
  ASSERT_TRUE(m.remove(m.plan_removal(pointers(entries), std::nullopt, site.root), site));
  ASSERT_TRUE(site.undo.commit());
  // z and x/y are removed. x stays, empty, since no entry named it. a stays because it holds
  // users. The metadata directory and mine inside it are untouched.
  EXPECT_EQ(names_in(f.root()), (std::vector<std::string>{".brindlex", "a", "x"}));
  EXPECT_EQ(names_in(f.at("a")), std::vector<std::string>{"users"});  // b went before a was judged
  EXPECT_TRUE(names_in(f.at("x")).empty());
  EXPECT_EQ(test::read_file(f.at(".brindlex/mine")), "data");
}

// A directory goes to the trash whole only when all it holds is being removed: its files counted
// once each, even where two entries (two written forms of one path) share a place, so that a user's
// file beside a doubly-named one of ours keeps its directory out of the tree, and stays.
TEST(MaterializerRemovePlan, ATreeGoesWholeOnlyWhereEverythingInItIsOurs) {
  Fixture f;
  write_file(f.src("f"), "source");
  const Materializer m = f.make(MaterializeStrategy::Symlink);
  Site placing = f.site();
  std::vector<CatalogEntry> entries{dir_entry("/m"),   dir_entry("/m/s"), file_entry("/m/s/a", f.src("f")),
                                    file_entry("/m/s/b", f.src("f")), dir_entry("/m/d"),
                                    file_entry("/m/d/f", f.src("f"))};
  ASSERT_EQ(m.materialize_batch(entries, placing).failed, 0u);
  ASSERT_TRUE(placing.undo.commit());
  CatalogEntry other_form = file_entry("/m/d/f", f.src("f"));
  // A second spelling of /m/d/f without the leading slash, naming the same place; it is added only
  // after placing.
  other_form.virtual_path = VirtualPath::verbatim("m/d/f");
  entries.push_back(other_form);
  for (auto& e : entries) e.materialized = true;
  write_file(f.at("m/d/mine"), "user");

  Site site = f.site();
  RemovalPlan plan = m.plan_removal(pointers(entries), vp("/m"), site.root);
  // Only m/s qualifies as a whole tree. m/d holds the user's mine, and m holds m/d, so neither
  // goes whole.
  ASSERT_EQ(plan.trees.size(), 1u);
  EXPECT_EQ(plan.trees[0].rel, "m/s");
  ASSERT_EQ(plan.trees[0].contents.size(), 1u);
  std::vector<std::string> held;
  // contents is keyed by directory relative to the tree, with the empty key for the tree's top;
  // there it lists a and b.
  for (const auto& [name, known] : plan.trees[0].contents.at("")) held.push_back(name);
  std::ranges::sort(held);
  EXPECT_EQ(held, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(plan.files.size(), 1u);
  // The twice-named f is planned once, as a single file.
  EXPECT_EQ(plan.files[0].rel, "m/d/f");

  ASSERT_TRUE(m.remove(std::move(plan), site));
  ASSERT_TRUE(site.undo.commit());
  EXPECT_EQ(names_in(f.at("m")), std::vector<std::string>{"d"});
  EXPECT_EQ(names_in(f.at("m/d")), std::vector<std::string>{"mine"});
  EXPECT_EQ(test::read_file(f.at("m/d/mine")), "user");
}

TEST(MaterializerRefresh, ReflinkSwapsInNewContentAndLeavesNoTemporary) {
  Fixture f;
  write_file(f.src("f"), "version one");
  const Materializer m = f.make(MaterializeStrategy::Reflink);
  Site site = f.site();
  ASSERT_TRUE(m.materialize_entry(file_entry("/d/f", f.src("f")), site));
  write_file(f.src("f"), "version two, longer");
  EventLog events;

  auto r = refresh(m, file_entry("/d/f", f.src("f")), site);
  ASSERT_TRUE(r) << r.error().display();
  if (on_non_cloning_fs(f.root())) {
    // version two, longer is 19 bytes.
    EXPECT_EQ(*r, MaterializeOutcome::copied(19));
  }
  EXPECT_EQ(test::read_file(f.at("d/f")), "version two, longer");
  EXPECT_EQ(mode_of(f.at("d/f")), 0444u);
  // No temporary remains beside f, and a refresh logs nothing under the materializer target.
  EXPECT_EQ(names_in(f.at("d")), std::vector<std::string>{"f"});
  EXPECT_TRUE(events.from("brindlex::materializer").empty());
  ASSERT_TRUE(site.undo.commit());
  EXPECT_FALSE(test::exists(f.at(".brindlex/trash")));
}

// op is the failure to inject, with kCount meaning none. filter limits it to matching paths,
// remove_source deletes the new source first, and kind is the error kind expected.
struct RefreshFault {
  const char* name;
  FsOp op;
  const char* filter;
  bool remove_source;
  ErrorKind kind;
};

class MaterializerRefreshFails : public ::testing::TestWithParam<RefreshFault> {};

TEST_P(MaterializerRefreshFails, LeavesTheOldFileOnceUndoneAndNoTemporary) {
  Fixture f;
  write_file(f.src("f"), "old");
  const Materializer m = f.make(MaterializeStrategy::Reflink);
  {
    // Placement is committed in its own scope, so the rollback below undoes only the refresh.
    Site placing = f.site();
    ASSERT_TRUE(m.materialize_entry(file_entry("/d/f", f.src("f")), placing));
    ASSERT_TRUE(placing.undo.commit());
  }
  write_file(f.src("f"), "new");
  if (GetParam().remove_source) ::unlink(f.src("f").c_str());
  ScopedUmask mask(0077);  // so the read-only bits are set after creation, where they can fail
  FaultyFileSystem& faulty = f.faulty;
  // kCount marks the case with no injected failure, used here with a deleted source.
  if (GetParam().op != FsOp::kCount) faulty.fail_always(GetParam().op, EIO, GetParam().filter);
  Site site = f.site(faulty.env());

  auto r = refresh(m, file_entry("/d/f", f.src("f")), site);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), GetParam().kind);
  // After rollback the old content is back, and d holds only f with no temporary.
  ASSERT_TRUE(site.undo.rollback());
  EXPECT_EQ(test::read_file(f.at("d/f")), "old");
  EXPECT_EQ(names_in(f.at("d")), std::vector<std::string>{"f"});
}

// A missing source or a failed copy shows as ReflinkFailed. A failed rename of the temporary,
// matched by its prefix, or a failed fchmod shows as an io error.
INSTANTIATE_TEST_SUITE_P(
    Faults, MaterializerRefreshFails,
    ::testing::Values(RefreshFault{"MissingSource", FsOp::kCount, "", true, ErrorKind::ReflinkFailed},
                      RefreshFault{"CopyFails", FsOp::CopyRange, "", false, ErrorKind::ReflinkFailed},
                      RefreshFault{"RenameFails", FsOp::RenameAt, ".brindlex-refresh-", false, ErrorKind::IoError},
                      RefreshFault{"ReadOnlyFails", FsOp::Fchmod, "", false, ErrorKind::IoError}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MaterializerRefresh, PathWithoutParentIsInvalid) {
  Fixture f;
  const Materializer m = f.make(MaterializeStrategy::Reflink);
  Site site = f.site();
  auto r = refresh(m, file_entry("/", "/s"), site);
  ASSERT_FALSE(r);
  // / maps to the root itself, and refresh needs the place's parent, so it fails with invalid_path
  // quoting the root.
  EXPECT_EQ(r.error(), Error::invalid_path("materialized path " + brindlex::quoted(f.root()) + " has no parent"));
}

TEST(MaterializerRefresh, DirectoryUnderReflinkIsMaterialised) {
  Fixture f;
  const Materializer m = f.make(MaterializeStrategy::Reflink);
  Site site = f.site();
  // A directory entry is refreshed by being created, as a first placement would do.
  EXPECT_EQ(refresh(m, dir_entry("/d"), site).value(), MaterializeOutcome::dir_created());
  EXPECT_TRUE(is_dir(f.at("d")));
}

TEST(MaterializerRefresh, NeverReplacesWhatTheWorkspaceDidNotPlace) {
  Fixture f;
  write_file(f.src("f"), "new");
  const Materializer m = f.make(MaterializeStrategy::Reflink);
  Site site = f.site();
  ::mkdir(f.at("d").c_str(), 0777);
  ::mkdir(f.at("d/f").c_str(), 0777);
  write_file(f.at("d/f/inside"), "user");
  // The user's directory sits at a file entry's place. Refresh fails and the directory's content
  // stays, even though the helper recorded that directory's node as the placed one.
  auto r = refresh(m, file_entry("/d/f", f.src("f")), site);
  ASSERT_FALSE(r);
  EXPECT_EQ(test::read_file(f.at("d/f/inside")), "user");
}


// ----- large batches: files placed on two threads

// A batch big enough for two threads: `dirs` directories of `per_dir` files, with a file the user
// keeps at one entry's place in the first directory and in the last (one in each part).
struct LargeBatch {
  std::vector<CatalogEntry> entries;
  std::vector<std::string> names;  // keeps the paths the entries were made from alive
};

LargeBatch large_batch(Fixture& f, int dirs, int per_dir) {
  LargeBatch b;
  write_file(f.src("s"), "same bytes");
  // Source mode 0755 lets the placed copies show how execute bits carry over.
  EXPECT_EQ(::chmod(f.src("s").c_str(), 0755), 0);
  // Each directory entry precedes its own files, giving dirs * (per_dir + 1) entries, 6040 for 40
  // by 150.
  for (int d = 0; d < dirs; ++d) {
    b.names.push_back("/d" + std::to_string(d));
    b.entries.push_back(dir_entry(b.names.back().c_str()));
    for (int i = 0; i < per_dir; ++i) {
      b.names.push_back("/d" + std::to_string(d) + "/f" + std::to_string(i));
      b.entries.push_back(file_entry(b.names.back().c_str(), f.src("s")));
    }
  }
  return b;
}

// Everything under `dir` but the metadata directory: path -> kind and mode.
std::map<std::string, std::string> layout(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    // Keys are relative to dir and start with /. The metadata directory and everything beneath it
    // are skipped.
    const std::string rel = e.path().string().substr(dir.size());
    if (rel.starts_with("/.brindlex")) continue;
    // The mode is printed in decimal, so 0755 reads as 493 and 0644 as 420.
    out[rel] = (e.is_directory() ? "dir " : "file ") + std::to_string(mode_of(e.path().string()));
  }
  return out;
}

// The same batch placed on one thread (through a wrapper, which asks for calls in order) and on
// two (the plain file system) gives the same counts, the same errors in the same order, the same
// tree, and an undo log that takes it all back.
TEST(MaterializerTwoThreads, PlacesExactlyAsOneThreadDoes) {
  Fixture one;
  Fixture two;
  LargeBatch a = large_batch(one, 40, 150);
  LargeBatch b = large_batch(two, 40, 150);
  for (Fixture* f : {&one, &two}) {
    // The root and the two directories exist beforehand so the user's files can sit at entry
    // places.
    ASSERT_EQ(::mkdir(f->root().c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(f->at("d0").c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(f->at("d39").c_str(), 0777), 0);
    write_file(f->at("d0/f7"), "the user's");
    write_file(f->at("d39/f100"), "the user's too");
  }
  const Materializer m1 = one.make(MaterializeStrategy::Reflink);
  const Materializer m2 = two.make(MaterializeStrategy::Reflink);
  Env ordered;
  ordered.fs = &one.faulty;  // forwards every call; asks for them in order
  Site s1 = one.site(ordered);
  Site s2 = two.site();
  const BatchResult r1 = m1.materialize_batch(a.entries, s1);
  const BatchResult r2 = m2.materialize_batch(b.entries, s2);

  // The ordered wrapper keeps the batch on one thread; the plain file system uses two.
  EXPECT_EQ(r1.threads, 1u);
  EXPECT_EQ(r2.threads, 2u);
  EXPECT_EQ(r2.succeeded, r1.succeeded);
  EXPECT_EQ(r2.failed, 2u);
  EXPECT_EQ(r2.failed, r1.failed);
  EXPECT_EQ(r2.copied + r2.reflinked, r1.copied + r1.reflinked);
  EXPECT_EQ(r2.dirs_created, r1.dirs_created);
  ASSERT_EQ(r2.errors.size(), r1.errors.size());
  for (std::size_t i = 0; i < r1.errors.size(); ++i) {
    EXPECT_EQ(r2.errors[i].first, r1.errors[i].first);
    EXPECT_EQ(r2.errors[i].second.kind(), r1.errors[i].second.kind());
  }
  // Errors come in the same order as on one thread, with d0/f7 first.
  EXPECT_EQ(r2.errors.front().first.text(), "/d0/f7");
  EXPECT_EQ(layout(two.root()), layout(one.root()));
  // A 0755 source gives a 0555 copy: write bits removed, read and execute kept.
  EXPECT_EQ(mode_of(two.at("d20/f3")), 0555u);
  EXPECT_EQ(test::read_file(two.at("d39/f100")), "the user's too");

  ASSERT_TRUE(s2.undo.rollback());
  // Rollback removes everything placed but leaves d0 and d39, which existed before, along with the
  // user's files.
  EXPECT_EQ(layout(two.root()), (std::map<std::string, std::string>{{"/d0", "dir 493"},
                                                                    {"/d0/f7", "file 420"},
                                                                    {"/d39", "dir 493"},
                                                                    {"/d39/f100", "file 420"}}));
  // The one-thread run is committed, keeping its placements.
  s1.undo.commit();
}

// A long run placed on one thread (per-file events keep it there) has the log flushed behind it on
// a helper thread: every file is placed, no descriptor is left open, and the undo takes it all back.
TEST(MaterializerOneThread, LongRunFlushesBehindAndLeavesNoDescriptorOpen) {
  auto open_descriptors = [] {
    // The iterator's own descriptor shows up in both counts, so comparing them is unaffected.
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
  };
  Fixture f;
  LargeBatch batch = large_batch(f, 60, 150);  // 9,000 files: two flushes behind
  const Materializer m = f.make(MaterializeStrategy::Symlink);
  EventLog events;
  Site site = f.site();
  const auto before = open_descriptors();
  const BatchResult r = m.materialize_batch(batch.entries, site);
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(r.threads, 1u);
  EXPECT_EQ(r.failed, 0u);
  // 60 directories of 150 give 9,000 files, all placed as links.
  EXPECT_EQ(r.symlinked, 9000u);
  struct stat st;
  ASSERT_EQ(::lstat(f.at("d59/f149").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_TRUE(site.undo.rollback());
  EXPECT_TRUE(placed_in(f.root()).empty());
}

// Ctrl-C in the middle stops both threads; undoing leaves the root as it was.
TEST(MaterializerTwoThreads, StopsBothThreadsWhenInterrupted) {
  Fixture f;
  LargeBatch batch = large_batch(f, 40, 150);
  const Materializer m = f.make(MaterializeStrategy::Reflink);  // links stay on one thread on some file systems
  std::atomic<int> asked = 0;
  Env env;
  // Atomic because both threads call it; it reports an interrupt from the 1,501st check on.
  env.interrupt = [&] { return ++asked > 1500; };
  Site site = f.site(env);
  const BatchResult r = m.materialize_batch(batch.entries, site);
  EXPECT_EQ(r.threads, 2u);
  EXPECT_TRUE(r.interrupted);
  // Fewer than all 6,040 entries succeed, so the stop came part way through.
  EXPECT_LT(r.succeeded, batch.entries.size());
  ASSERT_TRUE(site.undo.rollback());
  EXPECT_TRUE(placed_in(f.root()).empty());
}


// A link planted at one directory's place leads no thread outside the root: the files under it fail,
// the rest are placed, and the directory the link names stays empty.
TEST(MaterializerTwoThreads, ALinkPlantedAtADirectoryLeadsNowhere) {
  Fixture f;
  LargeBatch batch = large_batch(f, 40, 150);
  ASSERT_EQ(::mkdir(f.root().c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(f.tmp.join("outside").c_str(), 0777), 0);
  // d30 is a link to outside before the batch runs, so d30's directory entry fails along with its
  // 150 files.
  ASSERT_EQ(::symlink(f.tmp.join("outside").c_str(), f.at("d30").c_str()), 0);
  const Materializer m = f.make(MaterializeStrategy::Reflink);
  Site site = f.site();
  const BatchResult r = m.materialize_batch(batch.entries, site);
  EXPECT_EQ(r.threads, 2u);
  EXPECT_EQ(r.failed, 151u);  // the directory entry and its 150 files
  EXPECT_EQ(r.succeeded, batch.entries.size() - 151);
  EXPECT_TRUE(names_in(f.tmp.join("outside")).empty());
  // The planted link itself is left exactly as it was.
  EXPECT_EQ(link_target(f.at("d30")), f.tmp.join("outside"));
  // Committed, keeping the directories and files that were placed.
  site.undo.commit();
}

}  // namespace
}  // namespace brindlex
