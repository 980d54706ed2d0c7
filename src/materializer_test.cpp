#include "materializer.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <linux/magic.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "events.hpp"
#include "fs.hpp"
#include "testing/event_log.hpp"
#include "testing/faulty_fs.hpp"
#include "testing/temp_dir.hpp"

namespace brindlex {
namespace {

using test::FaultyFileSystem;
using test::FsOp;
using test::ScopedFileSystem;
using test::ScopedTempDir;
using test::write_file;

using test::EventLog;

VirtualPath vp(const char* text) { return VirtualPath::verbatim(text); }

CatalogEntry file_entry(const char* path, const std::string& source) {
  CatalogEntry e;
  e.virtual_path = vp(path);
  e.source_path = SourcePath{source};
  e.metadata.entry_type = EntryType::File;
  return e;
}

CatalogEntry dir_entry(const char* path, const std::string& source = "/nonexistent") {
  CatalogEntry e = file_entry(path, source);
  e.metadata.entry_type = EntryType::Directory;
  return e;
}

std::uint32_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

bool is_dir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string link_target(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

bool on_non_cloning_fs(const std::string& path) {
  struct statfs sf;
  return ::statfs(path.c_str(), &sf) == 0 && (sf.f_type == EXT4_SUPER_MAGIC || sf.f_type == TMPFS_MAGIC);
}

// A source tree and a workspace root side by side in one temporary directory.
struct Fixture {
  ScopedTempDir tmp;
  std::string src(std::string_view rel) const { return tmp.join("src/" + std::string(rel)); }
  std::string root() const { return tmp.join("root"); }
  std::string at(std::string_view rel) const { return tmp.join("root/" + std::string(rel)); }
  Materializer make(MaterializeStrategy s) const { return Materializer::with_strategy(root(), s).value(); }
  Fixture() { ::mkdir(tmp.join("src").c_str(), 0777); }
};

TEST(MaterializerWithStrategy, CreatesAMissingRootWithItsAncestors) {
  ScopedTempDir tmp;
  auto m = Materializer::with_strategy(tmp.join("a/b/root"), MaterializeStrategy::Symlink);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->root, tmp.join("a/b/root"));
  EXPECT_EQ(m->strategy, MaterializeStrategy::Symlink);
  EXPECT_TRUE(is_dir(tmp.join("a/b/root")));
}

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
  FaultyFileSystem counting;
  ScopedFileSystem scoped(counting);

  const CatalogEntry escaping = file_entry("/../escaped", f.src("f"));
  const CatalogEntry escaping_dir = dir_entry("/a/../../escaped_dir");
  for (const Materializer* m : {&reflink, &symlink}) {
    EXPECT_EQ(m->materialize_entry(escaping).error().kind(), ErrorKind::InvalidPath);
    EXPECT_EQ(m->materialize_entry(escaping_dir).error().kind(), ErrorKind::InvalidPath);
    EXPECT_EQ(m->refresh_entry(escaping).error().kind(), ErrorKind::InvalidPath);
    EXPECT_EQ(m->dematerialize_entry(vp("/../src/f")).error().kind(), ErrorKind::InvalidPath);
    const BatchResult batch = m->materialize_batch(std::vector{escaping, escaping_dir});
    EXPECT_EQ(batch.failed, 2u);
  }
  for (int op = 0; op < static_cast<int>(FsOp::kCount); ++op) {
    EXPECT_EQ(counting.calls(static_cast<FsOp>(op)), 0) << "operation " << op;
  }
  EXPECT_FALSE(test::exists(f.tmp.join("escaped")));
  EXPECT_FALSE(test::exists(f.tmp.join("escaped_dir")));
  EXPECT_TRUE(test::exists(f.src("f")));
}

TEST(MaterializerEntry, VirtualStrategyWritesNothing) {
  Fixture f;
  const Materializer m = f.make(MaterializeStrategy::Virtual);
  write_file(f.src("f"), "x");
  EXPECT_EQ(m.materialize_entry(file_entry("/d/f", f.src("f"))).value(), MaterializeOutcome::skipped());
  EXPECT_EQ(m.materialize_entry(dir_entry("/d")).value(), MaterializeOutcome::skipped());
  EXPECT_EQ(m.refresh_entry(file_entry("/d/f", f.src("f"))).value(), MaterializeOutcome::skipped());
  const BatchResult batch = m.materialize_batch(std::vector{dir_entry("/e"), file_entry("/e/f", f.src("f"))});
  EXPECT_EQ(batch.succeeded, 2u);
  EXPECT_EQ(batch.failed + batch.reflinked + batch.copied + batch.symlinked + batch.dirs_created, 0u);
  EXPECT_TRUE(names_in(f.root()).empty());
}

TEST(MaterializerEntry, ReflinkFileIsReadOnlyCopyOfTheSourceWithParentsCreated) {
  Fixture f;
  write_file(f.src("f"), "hello");
  ASSERT_EQ(::chmod(f.src("f").c_str(), 0600), 0);
  const Materializer m = f.make(MaterializeStrategy::Reflink);
  EventLog events;

  auto r = m.materialize_entry(file_entry("/x/y/f", f.src("f")));
  ASSERT_TRUE(r) << r.error().display();
  if (on_non_cloning_fs(f.root())) {
    EXPECT_EQ(*r, MaterializeOutcome::copied(5));
  }
  EXPECT_EQ(test::read_file(f.at("x/y/f")), "hello");
  EXPECT_EQ(mode_of(f.at("x/y/f")), 0444u);
  EXPECT_EQ(mode_of(f.src("f")), 0600u);
  const auto info = events.from("brindlex::materializer");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].message, "materialized file");
  EXPECT_EQ(info[0].fields, (std::map<std::string, std::string>{{"src", brindlex::quoted(f.src("f"))},
                                                                  {"dst", brindlex::quoted(f.at("x/y/f"))},
                                                                  {"strategy", "Reflink"}}));
  EXPECT_EQ(events.from("brindlex::reflink").size(), 1u);
}

TEST(MaterializerEntry, ReflinkOnCopyOnWriteFileSystemReportsReflinked) {
  const char* base = std::getenv("BRINDLEX_REFLINK_DIR");
  if (base == nullptr || *base == '\0') GTEST_SKIP() << "BRINDLEX_REFLINK_DIR is not set";
  std::string dir = std::string(base) + "/brindlex-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  write_file(dir + "/src", std::string(100'000, 'r'));
  const Materializer m = Materializer::with_strategy(dir + "/root", MaterializeStrategy::Reflink).value();
  auto one = m.materialize_entry(file_entry("/a/f", dir + "/src"));
  std::vector<CatalogEntry> many;
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) names.push_back("/b/f" + std::to_string(i));
  for (const auto& n : names) many.push_back(file_entry(n.c_str(), dir + "/src"));
  const BatchResult batch = m.materialize_batch(many);
  auto refreshed = m.refresh_entry(file_entry("/a/f", dir + "/src"));
  std::filesystem::remove_all(dir);

  ASSERT_TRUE(one) << one.error().display();
  EXPECT_EQ(*one, MaterializeOutcome::reflinked());
  EXPECT_EQ(batch.reflinked, 100u);
  EXPECT_EQ(batch.copied, 0u);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(*refreshed, MaterializeOutcome::reflinked());
}

TEST(MaterializerEntry, DirectoryIsCreatedOrFoundWithAnEvent) {
  Fixture f;
  const Materializer m = f.make(MaterializeStrategy::Symlink);
  EventLog events;
  EXPECT_EQ(m.materialize_entry(dir_entry("/a/b")).value(), MaterializeOutcome::dir_created());
  EXPECT_EQ(m.materialize_entry(dir_entry("/a/b")).value(), MaterializeOutcome::dir_created());
  EXPECT_TRUE(is_dir(f.at("a/b")));
  const auto info = events.from("brindlex::materializer");
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0].message, "created materialized directory");
  EXPECT_EQ(info[0].fields, (std::map<std::string, std::string>{{"dst", brindlex::quoted(f.at("a/b"))}}));
}

TEST(MaterializerEntry, SymlinkPointsAtTheStoredSourceAndRefusesToOverwrite) {
  Fixture f;
  write_file(f.src("f"), "x");
  const Materializer m = f.make(MaterializeStrategy::Symlink);
  EXPECT_EQ(m.materialize_entry(file_entry("/abs", f.src("f"))).value(), MaterializeOutcome::symlinked());
  EXPECT_EQ(m.materialize_entry(file_entry("/d/rel", "../elsewhere/f")).value(), MaterializeOutcome::symlinked());
  EXPECT_EQ(link_target(f.at("abs")), f.src("f"));
  EXPECT_EQ(link_target(f.at("d/rel")), "../elsewhere/f");

  auto again = m.materialize_entry(file_entry("/abs", f.src("f")));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), Error::reflink_failed("symlink " + f.src("f") + " -> " + brindlex::quoted(f.at("abs")) +
                                                 ": File exists (os error 17)"));
  EXPECT_EQ(m.refresh_entry(file_entry("/abs", f.src("f"))).value(), MaterializeOutcome::symlinked());
  EXPECT_EQ(link_target(f.at("abs")), f.src("f"));
}

// Restores the process's file-creation mask when it goes out of scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

TEST(MaterializerEntry, ReflinkFilesAreReadOnlyForEverybodyWhateverTheUmask) {
  Fixture f;
  write_file(f.src("f"), "x");
  const Materializer m = f.make(MaterializeStrategy::Reflink);
  ScopedUmask mask(0077);
  ASSERT_TRUE(m.materialize_entry(file_entry("/one", f.src("f"))));
  ASSERT_TRUE(m.refresh_entry(file_entry("/one", f.src("f"))));
  std::vector<CatalogEntry> many;
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("/many/f" + std::to_string(i));
  for (const auto& n : names) many.push_back(file_entry(n.c_str(), f.src("f")));
  EXPECT_EQ(m.materialize_batch(many).failed, 0u);
  EXPECT_EQ(mode_of(f.at("one")), 0444u);
  for (const auto& n : names) EXPECT_EQ(mode_of(f.root() + n), 0444u) << n;
}

TEST(MaterializerEntry, ReadOnlyBitsThatCannotBeSetAreAnIoError) {
  Fixture f;
  write_file(f.src("f"), "x");
  const Materializer m = f.make(MaterializeStrategy::Reflink);
  ScopedUmask mask(0077);  // so the bits must be set after creation
  FaultyFileSystem faulty;
  faulty.fail_always(FsOp::Fchmod, EPERM, "root/");
  faulty.fail_always(FsOp::SetPermissions, EPERM, "root/");
  ScopedFileSystem scoped(faulty);
  auto r = m.materialize_entry(file_entry("/f", f.src("f")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::io(EPERM)) << r.error().display();
}

TEST(MaterializerBatch, CreatesParentsFirstWhateverTheInputOrder) {
  Fixture f;
  write_file(f.src("c.txt"), "c");
  const Materializer m = f.make(MaterializeStrategy::Reflink);
  EventLog events;
  const BatchResult r =
      m.materialize_batch(std::vector{file_entry("/a/b/c.txt", f.src("c.txt")), dir_entry("/a/b"), dir_entry("/a")});
  EXPECT_EQ(r.succeeded, 3u);
  EXPECT_EQ(r.dirs_created, 2u);
  EXPECT_EQ(r.reflinked + r.copied, 1u);
  const auto info = events.from("brindlex::materializer");
  ASSERT_EQ(info.size(), 3u);
  EXPECT_EQ(info[0].fields.at("dst"), brindlex::quoted(f.at("a")));
  EXPECT_EQ(info[1].fields.at("dst"), brindlex::quoted(f.at("a/b")));
  EXPECT_EQ(info[2].message, "materialized file");
}

TEST(MaterializerBatch, ManyFilesAreCountedAndReportedInSortedOrder) {
  Fixture f;
  write_file(f.src("f"), "content");
  const Materializer m = f.make(MaterializeStrategy::Reflink);
  std::vector<CatalogEntry> entries;
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back("/d" + std::to_string(i % 7) + "/sub/f" + std::to_string(i));
  for (int i = 0; i < 300; ++i) {
    // Every tenth source is missing, so failures land among successes.
    entries.push_back(file_entry(names[i].c_str(), i % 10 == 3 ? f.src("missing") : f.src("f")));
  }
  entries.push_back(file_entry("/top", f.src("f")));  // fewer "/" than the rest: first among files
  EventLog events;

  const BatchResult r = m.materialize_batch(entries);
  EXPECT_EQ(r.succeeded, 271u);
  EXPECT_EQ(r.failed, 30u);
  ASSERT_EQ(r.errors.size(), 30u);
  for (std::size_t k = 0; k < r.errors.size(); ++k) {
    EXPECT_EQ(r.errors[k].first.text(), names[10 * k + 3]);
    EXPECT_EQ(r.errors[k].second.kind(), ErrorKind::ReflinkFailed);
  }
  const auto info = events.from("brindlex::materializer");
  ASSERT_EQ(info.size(), 271u);
  EXPECT_EQ(info[0].fields.at("dst"), brindlex::quoted(f.at("top")));
  std::size_t next = 0;
  for (int i = 0; i < 300; ++i) {
    if (i % 10 == 3) continue;
    EXPECT_EQ(info[++next].fields.at("dst"), brindlex::quoted(f.root() + names[i]));
  }
  EXPECT_EQ(test::read_file(f.root() + names[299]), "content");
}

TEST(MaterializerBatch, AFileNamedTwiceIsPlacedInOrder) {
  Fixture f;
  write_file(f.src("first"), "first");
  write_file(f.src("second"), "second");
  const Materializer m = f.make(MaterializeStrategy::Reflink);
  std::vector<CatalogEntry> entries;
  for (int i = 0; i < 60; ++i) entries.push_back(file_entry(i == 59 ? "/same" : "same", f.src(i == 59 ? "second" : "first")));
  const BatchResult r = m.materialize_batch(entries);
  EXPECT_EQ(r.failed, 0u);
  // "same" sorts before "/same" (fewer "/"), so the last one placed is the second source.
  EXPECT_EQ(test::read_file(f.at("same")), "second");
}

struct ProgressCase {
  std::size_t entries;
  std::uint64_t interval;
  std::vector<std::uint64_t> calls;
};

class MaterializerProgress : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(MaterializerProgress, IsCalledEveryIntervalAndAtTheEnd) {
  const Materializer m{"/unused", MaterializeStrategy::Virtual};
  std::vector<CatalogEntry> entries;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < GetParam().entries; ++i) names.push_back("/e" + std::to_string(i));
  for (const auto& n : names) entries.push_back(file_entry(n.c_str(), "/s"));
  std::vector<std::uint64_t> seen;
  m.materialize_batch(
      entries,
      [&](std::uint64_t done, std::uint64_t total, const VirtualPath& path) {
        EXPECT_EQ(total, GetParam().entries);
        EXPECT_EQ(path.text(), names[done - 1]);
        seen.push_back(done);
      },
      GetParam().interval);
  EXPECT_EQ(seen, GetParam().calls);
}

INSTANTIATE_TEST_SUITE_P(Intervals, MaterializerProgress,
                         ::testing::Values(ProgressCase{120, 0, {50, 100, 120}}, ProgressCase{20, 7, {7, 14, 20}},
                                           ProgressCase{10, 5, {5, 10}}, ProgressCase{1, 0, {1}},
                                           ProgressCase{0, 0, {}}));

TEST(MaterializerDematerialize, RemovesTreesFilesAndLinksButNotLinkTargets) {
  Fixture f;
  ::mkdir(f.src("kept").c_str(), 0777);
  write_file(f.src("kept/inside"), "keep me");
  ::mkdir(f.root().c_str(), 0777);
  ::mkdir(f.at("tree").c_str(), 0777);
  ::mkdir(f.at("tree/deep").c_str(), 0777);
  write_file(f.at("tree/deep/untracked"), "u");
  write_file(f.at("file"), "f");
  ::symlink(f.src("kept").c_str(), f.at("dirlink").c_str());
  ::symlink(f.src("gone").c_str(), f.at("dangling").c_str());
  const Materializer m = f.make(MaterializeStrategy::Virtual);

  for (const char* p : {"/tree", "/file", "/dirlink", "/dangling", "/nothing/here"}) {
    EXPECT_TRUE(m.dematerialize_entry(vp(p))) << p;
  }
  EXPECT_TRUE(names_in(f.root()).empty());
  EXPECT_EQ(test::read_file(f.src("kept/inside")), "keep me");
}

TEST(MaterializerDematerialize, RootRemovesNothingAndKeepsTheMetadataDirectory) {
  Fixture f;
  ::mkdir(f.root().c_str(), 0777);
  ::mkdir(f.at(".brindlex").c_str(), 0777);
  write_file(f.at(".brindlex/manifest.json"), "{}");
  write_file(f.at("entry"), "e");
  const Materializer m = f.make(MaterializeStrategy::Reflink);
  for (const char* p : {"/", "//", "/.", "."}) EXPECT_TRUE(m.dematerialize_entry(vp(p))) << p;
  EXPECT_EQ(m.dematerialize_entry(vp("/.brindlex")).error().kind(), ErrorKind::InvalidPath);
  const BatchResult batch = m.dematerialize_batch(std::vector{vp("/"), vp("/entry")});
  EXPECT_EQ(batch.succeeded, 2u);
  EXPECT_EQ(test::read_file(f.at(".brindlex/manifest.json")), "{}");
  EXPECT_FALSE(test::exists(f.at("entry")));
}

TEST(MaterializerDematerialize, BatchGoesDeepestFirstAndRecordsEveryFailure) {
  Fixture f;
  ::mkdir(f.root().c_str(), 0777);
  ::mkdir(f.at("a").c_str(), 0777);
  ::mkdir(f.at("a/b").c_str(), 0777);
  write_file(f.at("a/b/c"), "c");
  write_file(f.at("z"), "z");
  const Materializer m = f.make(MaterializeStrategy::Symlink);
  FaultyFileSystem faulty;
  faulty.fail_always(FsOp::RemoveFile, EBUSY);
  faulty.fail_always(FsOp::RemoveTree, EBUSY);
  ScopedFileSystem scoped(faulty);

  const BatchResult r = m.dematerialize_batch(std::vector{vp("/a"), vp("/z"), vp("/a/b/c")});
  EXPECT_EQ(r.failed, 3u);
  EXPECT_EQ(r.succeeded, 0u);
  ASSERT_EQ(r.errors.size(), 3u);
  EXPECT_EQ(r.errors[0].first.text(), "/a/b/c");
  EXPECT_EQ(r.errors[1].first.text(), "/a");
  EXPECT_EQ(r.errors[2].first.text(), "/z");
  EXPECT_EQ(r.errors[0].second, Error::io(EBUSY));
}

TEST(MaterializerRefresh, ReflinkSwapsInNewContentAndLeavesNoTemporary) {
  Fixture f;
  write_file(f.src("f"), "version one");
  const Materializer m = f.make(MaterializeStrategy::Reflink);
  ASSERT_TRUE(m.materialize_entry(file_entry("/d/f", f.src("f"))));
  write_file(f.src("f"), "version two, longer");
  EventLog events;

  auto r = m.refresh_entry(file_entry("/d/f", f.src("f")));
  ASSERT_TRUE(r) << r.error().display();
  if (on_non_cloning_fs(f.root())) {
    EXPECT_EQ(*r, MaterializeOutcome::copied(19));
  }
  EXPECT_EQ(test::read_file(f.at("d/f")), "version two, longer");
  EXPECT_EQ(mode_of(f.at("d/f")), 0444u);
  EXPECT_EQ(names_in(f.at("d")), std::vector<std::string>{"f"});
  EXPECT_TRUE(events.from("brindlex::materializer").empty());
}

struct RefreshFault {
  const char* name;
  FsOp op;
  bool remove_source;
  ErrorKind kind;
};

class MaterializerRefreshFails : public ::testing::TestWithParam<RefreshFault> {};

TEST_P(MaterializerRefreshFails, LeavesTheOldFileAndNoTemporary) {
  Fixture f;
  write_file(f.src("f"), "old");
  const Materializer m = f.make(MaterializeStrategy::Reflink);
  ASSERT_TRUE(m.materialize_entry(file_entry("/d/f", f.src("f"))));
  write_file(f.src("f"), "new");
  if (GetParam().remove_source) ::unlink(f.src("f").c_str());
  ScopedUmask mask(0077);  // so the read-only bits are set after creation, where they can fail
  FaultyFileSystem faulty;
  if (GetParam().op != FsOp::kCount) faulty.fail_always(GetParam().op, EIO, ".brindlex-refresh-");
  ScopedFileSystem scoped(faulty);

  auto r = m.refresh_entry(file_entry("/d/f", f.src("f")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), GetParam().kind);
  EXPECT_EQ(test::read_file(f.at("d/f")), "old");
  EXPECT_EQ(names_in(f.at("d")), std::vector<std::string>{"f"});
}

INSTANTIATE_TEST_SUITE_P(Faults, MaterializerRefreshFails,
                         ::testing::Values(RefreshFault{"MissingSource", FsOp::kCount, true, ErrorKind::ReflinkFailed},
                                           RefreshFault{"CopyFails", FsOp::CopyRange, false, ErrorKind::ReflinkFailed},
                                           RefreshFault{"RenameFails", FsOp::Rename, false, ErrorKind::IoError},
                                           RefreshFault{"ReadOnlyFails", FsOp::Fchmod, false, ErrorKind::IoError}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MaterializerRefresh, PathWithoutParentIsInvalid) {
  const Materializer m{"/", MaterializeStrategy::Reflink};
  auto r = m.refresh_entry(file_entry("/", "/s"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::invalid_path("materialized path \"/\" has no parent"));
}

TEST(MaterializerRefresh, DirectoryUnderReflinkIsMaterialised) {
  Fixture f;
  const Materializer m = f.make(MaterializeStrategy::Reflink);
  EXPECT_EQ(m.refresh_entry(dir_entry("/d")).value(), MaterializeOutcome::dir_created());
  EXPECT_TRUE(is_dir(f.at("d")));
}

}  // namespace
}  // namespace brindlex
