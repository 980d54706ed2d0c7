// Every changing operation is one unit: a failure at any file-system call, or a crash at any
// moment, leaves the catalog, the manifest and every file under the root (the user's own included)
// as they were before, or, for a crash after the save, as the finished operation leaves them. And
// nothing under the root is ever reached through a symbolic link planted there.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "journal.hpp"
#include "lock.hpp"
#include "testing/child.hpp"
#include "testing/by_path.hpp"
#include "testing/event_log.hpp"
#include "testing/faulty_fs.hpp"
#include "testing/temp_dir.hpp"
#include "testing/tree.hpp"
#include "undo.hpp"
#include "workspace.hpp"

namespace brindlex::test {
namespace {

VirtualPath vp(std::string_view text) { return *VirtualPath::make(text); }

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

// What lies under `dir` (links not followed): relative path -> kind, permission bits and content or
// link target, with `base` written as "<base>" so that two copies of a setup compare equal.
using test::Tree;

Tree tree_of(const std::string& dir, const std::string& base, bool skip_metadata = true) {
  return test::tree_of(dir, test::TreeOptions().without_root().without_metadata(skip_metadata).with_base(base));
}

// The entries of a manifest with `base` written as "<base>" (timestamps left out).
std::vector<std::string> entries_of(const Manifest& m, const std::string& base) {
  std::vector<std::string> out;
  for (const auto& e : m.entries) {
    out.push_back(e.virtual_path.text() + " " + replace_all(e.source_path.bytes, base, "<base>") +
                  (e.materialized ? " m" : ""));
  }
  for (const auto& r : m.source_roots) out.push_back("root " + replace_all(r.source_path.bytes, base, "<base>"));
  return out;
}

// One setup: a source tree and a workspace side by side; the workspace is prepared once per
// scenario and strategy in a template and copied for each run, which keeps the many runs cheap.
struct Scenario {
  const char* name;
  // Fills the workspace (made with init at `root`, sources under `src`) and the user's own files.
  void (*prepare)(Workspace& ws, const std::string& src, const std::string& root);
  Result<void> (*run)(Workspace& ws, const std::string& src);
};

void write_tree(const std::string& src) {
  std::filesystem::create_directories(src + "/sub/deep");
  write_file(src + "/f1", "one");
  write_file(src + "/sub/f2", "two");
  write_file(src + "/sub/deep/f3", "three");
}

// The user's own files, beside and inside what the workspace places.
void user_files(const std::string& root) {
  std::filesystem::create_directories(root + "/notes");
  write_file(root + "/notes/todo.txt", "mine");
  std::filesystem::create_directories(root + "/a/sub");
  write_file(root + "/a/sub/user.txt", "mine too");
  ::chmod((root + "/a/sub/user.txt").c_str(), 0600);
}

void mapped_at_a(Workspace& ws, const std::string& src, const std::string& root) {
  user_files(root);
  ASSERT_TRUE(ws.map(SourcePath{src}, vp("/a")).has_value());
}

Result<void> done(const Result<std::uint64_t>& r) { return r ? Result<void>{} : fail(r.error()); }

// A refresh reports its problems in its summary, not as an error: one of its apply rolls everything
// back (an error here); one of its plan (a source it could not read, whose entries stay as they are)
// holds nothing else back, and the rest is applied and saved.
Result<void> refreshed(Result<ReconcileSummary> r) {
  if (!r) return fail(r.error());
  if (r->rolled_back) return fail(r->errors.back().second);
  return {};
}

// Mapped at /a, then the sources change: one file rewritten, one gone, one new, one new directory.
void mapped_then_changed(Workspace& ws, const std::string& src, const std::string& root) {
  mapped_at_a(ws, src, root);
  write_file(src + "/f1", "one, rewritten and longer");
  ::unlink((src + "/sub/f2").c_str());
  write_file(src + "/sub/new", "new");
  std::filesystem::create_directories(src + "/fresh");
  write_file(src + "/fresh/x", "x");
}

const Scenario kScenarios[] = {
    {"Map", [](Workspace&, const std::string&, const std::string& root) { user_files(root); },
     [](Workspace& ws, const std::string& src) {
       auto r = ws.map(SourcePath{src}, vp("/a"));
       return r ? Result<void>{} : fail(r.error());
     }},
    {"MapBatch", [](Workspace&, const std::string&, const std::string& root) { user_files(root); },
     [](Workspace& ws, const std::string& src) {
       auto r = ws.map_batch({{SourcePath{src + "/f1"}, vp("/b/x")},
                              {SourcePath{src + "/sub/f2"}, vp("/b/y/z")},
                              {SourcePath{src + "/sub/deep/f3"}, vp("/a/sub/c")}});
       return r ? Result<void>{} : fail(r.error());
     }},
    {"Cp", mapped_at_a, [](Workspace& ws, const std::string&) { return ws.cp(vp("/a"), vp("/copy")); }},
    {"Mv", mapped_at_a, [](Workspace& ws, const std::string&) { return ws.mv(vp("/a/sub"), vp("/x/y")); }},
    {"Rename", mapped_at_a, [](Workspace& ws, const std::string&) { return ws.rename(vp("/a/f1"), "g1"); }},
    {"Mkdir", mapped_at_a, [](Workspace& ws, const std::string&) { return ws.mkdir(vp("/d/e")); }},
    {"RmdirRecursive", mapped_at_a, [](Workspace& ws, const std::string&) { return ws.rmdir(vp("/a"), true); }},
    {"RmdirFile", mapped_at_a, [](Workspace& ws, const std::string&) { return ws.rmdir(vp("/a/sub/f2"), false); }},
    {"Unmap", mapped_at_a, [](Workspace& ws, const std::string&) { return done(ws.unmap(vp("/a"))); }},
    {"Refresh", mapped_then_changed, [](Workspace& ws, const std::string&) { return refreshed(ws.refresh()); }},
    {"RefreshVerifyingHashes", mapped_then_changed,
     [](Workspace& ws, const std::string&) { return refreshed(ws.refresh_with_hash_verification(true)); }},
};

const MaterializeStrategy kStrategies[] = {MaterializeStrategy::Reflink, MaterializeStrategy::Symlink,
                                           MaterializeStrategy::Virtual};

std::string strategy_name(MaterializeStrategy s) { return std::string(to_text(s)); }

// With threads, the faulty file system lets the operation write its manifest on another thread
// while it changes the disk, as it does on the real one.
class UnitTest : public ::testing::TestWithParam<std::tuple<Scenario, MaterializeStrategy, bool>> {
 protected:
  void SetUp() override {
    const auto& [scenario, strategy, threads] = GetParam();
    write_tree(src());
    auto ws = Workspace::init_with_strategy(template_root(), strategy);
    ASSERT_TRUE(ws.has_value());
    scenario.prepare(*ws, src(), template_root());
  }

  std::string src() const { return dir_.join("src"); }
  std::string template_root() const { return dir_.join("template"); }

  // A fresh copy of the prepared workspace.
  std::string fresh_root(int k) {
    const std::string root = dir_.join("run" + std::to_string(k));
    // A copy with its times, as cp -a makes it: the placed copies keep the times they were recorded
    // with (on new inodes, so their identities no longer match).
    const std::string copy = "cp -a '" + template_root() + "' '" + root + "'";
    EXPECT_EQ(std::system(copy.c_str()), 0) << copy;
    return root;
  }

  // The tree and the manifest the finished operation leaves.
  std::pair<Tree, std::vector<std::string>> finished() {
    const std::string root = fresh_root(-1);
    auto ws = Workspace::open(root);
    EXPECT_TRUE(ws.has_value());
    auto r = std::get<0>(GetParam()).run(*ws, src());
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return {tree_of(root, root), entries_of(ws->catalog.manifest(), dir_.path())};
  }

  ScopedTempDir dir_;
};

bool metadata_is_clean(const std::string& root) {
  return !exists(root + "/.brindlex/journal") && !exists(root + "/.brindlex/trash");
}

// Nor a manifest temporary: a save that failed or was dropped removes its own. (One a crash left is
// removed by the next save.)
bool metadata_is_clean_after_a_failure(const std::string& root) {
  return metadata_is_clean(root) && !exists(root + "/.brindlex/manifest.json.tmp");
}

TEST_P(UnitTest, AFailureAtAnyCallUndoesEverything) {
  const auto& [scenario, strategy, threads] = GetParam();
  const std::string base = fresh_root(0);
  const Tree before = tree_of(base, base);
  int failures = 0;
  for (int k = 1; k < 5000; ++k) {
    const std::string root = fresh_root(k);
    FaultyFileSystem faulty;
    faulty.allow_threads(threads);
    auto ws = Workspace::open(root, faulty.env());
    ASSERT_TRUE(ws.has_value());
    const Catalog catalog_before = ws->catalog;
    const Manifest manifest_before = manifest::load(ws->manifest_path).value();
    faulty.reset();
    faulty.fail_nth(FsOp::kCount, k, EIO);

    auto r = scenario.run(*ws, src());
    const bool injected = faulty.injected() > 0;
    // A failure to flush the directory once the new manifest is in place cannot be undone: the
    // error says the change was saved, and memory and disk agree on the new catalog.
    if (!r && r.error().payload().starts_with("the change was saved")) {
      ASSERT_EQ(manifest::load(ws->manifest_path).value(), ws->catalog.manifest()) << "call " << k;
      std::filesystem::remove_all(root);
      continue;
    }
    if (!r) {
      ++failures;
      ASSERT_EQ(ws->catalog, catalog_before) << "call " << k << ": " << r.error().display();
      ASSERT_EQ(manifest::load(ws->manifest_path).value(), manifest_before) << "call " << k;
      ASSERT_EQ(tree_of(root, root), before) << "call " << k << ": " << r.error().display();
      ASSERT_TRUE(metadata_is_clean_after_a_failure(root)) << "call " << k;
    } else {
      // The fault hit a call whose failure the operation may absorb (one file counted as failed);
      // memory and disk still agree.
      ASSERT_EQ(manifest::load(ws->manifest_path).value(), ws->catalog.manifest()) << "call " << k;
      for (const auto& e : ws->catalog.entries()) {
        if (e.materialized && strategy != MaterializeStrategy::Virtual) {
          ASSERT_TRUE(exists(ws->materializer.materialized_path(e.virtual_path).value())) << e.virtual_path.text();
        }
      }
    }
    std::filesystem::remove_all(root);
    if (!injected) break;  // every call of the operation has been failed once
  }
  EXPECT_GT(failures, 0) << "no call of " << scenario.name << " was ever failed";
}

TEST_P(UnitTest, ACrashAtAnyCallLeavesOnlyWhatTheCatalogDescribes) {
  const auto& [scenario, strategy, threads] = GetParam();
  const std::string base = fresh_root(0);
  const Tree before = tree_of(base, base);
  const std::vector<std::string> entries_before =
      entries_of(manifest::load(manifest::manifest_path_for(base)).value(), dir_.path());
  const auto [after, entries_after] = finished();
  int crashes = 0;
  for (int k = 1; k < 5000; ++k) {
    const std::string root = fresh_root(k);
    const int code = run_in_child([&] {
      FaultyFileSystem faulty;
      faulty.allow_threads(threads);
      auto ws = Workspace::open(root, faulty.env());
      if (!ws) return 3;
      faulty.reset();
      faulty.before_nth(FsOp::kCount, k, [] { ::_exit(42); });  // a crash just before call k
      return scenario.run(*ws, src()) ? 0 : 1;
    }).code;
    ASSERT_NE(code, 3);
    if (code != 42) {
      ASSERT_EQ(code, 0) << "call " << k;
      break;  // the operation finished before call k: every crash point has been tried
    }
    ++crashes;

    auto reopened = Workspace::open(root);
    ASSERT_TRUE(reopened.has_value()) << "call " << k << ": " << reopened.error().display();
    ASSERT_TRUE(metadata_is_clean(root)) << "call " << k;
    const auto entries = entries_of(reopened->catalog.manifest(), dir_.path());
    if (entries == entries_before) {
      ASSERT_EQ(tree_of(root, root), before) << "call " << k;
    } else {
      ASSERT_EQ(entries, entries_after) << "call " << k;
      ASSERT_EQ(tree_of(root, root), after) << "call " << k;
    }
    std::filesystem::remove_all(root);
  }
  EXPECT_GT(crashes, 0);
}

TEST_P(UnitTest, AnInterruptAtAnyPointUndoesEverything) {
  const auto& [scenario, strategy, threads] = GetParam();
  const std::string base = fresh_root(0);
  const Tree before = tree_of(base, base);
  for (int k = 1; k < 1000; ++k) {
    const std::string root = fresh_root(k);
    int checks = 0;
    FaultyFileSystem files;  // no faults: it only says whether threads may run
    files.allow_threads(threads);
    Env env = files.env();
    env.interrupt = [&] { return ++checks >= k; };
    auto ws = Workspace::open(root, env);
    ASSERT_TRUE(ws.has_value());
    const Catalog catalog_before = ws->catalog;
    checks = 0;
    auto r = scenario.run(*ws, src());
    if (r) break;  // finished before the k-th check
    ASSERT_EQ(r.error().kind(), ErrorKind::Interrupted) << r.error().display();
    ASSERT_EQ(ws->catalog, catalog_before);
    ASSERT_EQ(tree_of(root, root), before) << "check " << k;
    ASSERT_TRUE(metadata_is_clean_after_a_failure(root));
    std::filesystem::remove_all(root);
  }
}

std::string unit_test_name(const ::testing::TestParamInfo<UnitTest::ParamType>& info) {
  return std::string(std::get<0>(info.param).name) + strategy_name(std::get<1>(info.param)) +
         (std::get<2>(info.param) ? "Threads" : "");
}

INSTANTIATE_TEST_SUITE_P(Operations, UnitTest,
                         ::testing::Combine(::testing::ValuesIn(kScenarios), ::testing::ValuesIn(kStrategies),
                                            ::testing::Values(false)),
                         unit_test_name);

// Maps and removals write the new manifest while they change the disk: every call of either may
// fail, a map's file among them (its entry is then saved as not placed).
std::vector<Scenario> scenarios_named(std::initializer_list<std::string_view> names) {
  std::vector<Scenario> out;
  for (const Scenario& s : kScenarios) {
    if (std::ranges::find(names, std::string_view(s.name)) != names.end()) out.push_back(s);
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(SavingEarly, UnitTest,
                         ::testing::Combine(::testing::ValuesIn(scenarios_named({"Map", "MapBatch", "RmdirRecursive", "RmdirFile", "Unmap"})),
                                            ::testing::ValuesIn(kStrategies),
                                            ::testing::Values(true)),
                         unit_test_name);

// ---------------------------------------------------------------------------------------------
// Containment: a link planted inside the root never leads an operation outside it.

struct Planted {
  const char* name;
  // Runs the operation on a workspace whose /data tree (mapped, materialised) had `<root>/data`
  // swapped for a link to a directory outside.
  Result<void> (*run)(Workspace& ws, const std::string& src);
};

const Planted kPlanted[] = {
    {"Map", [](Workspace& ws, const std::string& src) {
       auto r = ws.map(SourcePath{src + "/other"}, vp("/data/new"));
       return r ? Result<void>{} : fail(r.error());
     }},
    {"MapBatch", [](Workspace& ws, const std::string& src) {
       auto r = ws.map_batch({{SourcePath{src + "/other/o"}, vp("/data/victim.txt2")}});
       return r ? Result<void>{} : fail(r.error());
     }},
    {"Mkdir", [](Workspace& ws, const std::string&) { return ws.mkdir(vp("/data/sub")); }},
    {"CpInto", [](Workspace& ws, const std::string&) { return ws.cp(vp("/keep"), vp("/data/k2")); }},
    {"CpOut", [](Workspace& ws, const std::string&) { return ws.cp(vp("/data"), vp("/copied")); }},
    {"MvInto", [](Workspace& ws, const std::string&) { return ws.mv(vp("/keep"), vp("/data/k2")); }},
    {"MvOut", [](Workspace& ws, const std::string&) { return ws.mv(vp("/data/f"), vp("/moved")); }},
    {"Rename", [](Workspace& ws, const std::string&) { return ws.rename(vp("/data/f"), "g"); }},
    {"RmdirRecursive", [](Workspace& ws, const std::string&) { return ws.rmdir(vp("/data"), true); }},
    {"RmdirFile", [](Workspace& ws, const std::string&) { return ws.rmdir(vp("/data/f"), false); }},
    {"Unmap", [](Workspace& ws, const std::string&) { return done(ws.unmap(vp("/data"))); }},
    {"UnmapVirtualSubdir", [](Workspace& ws, const std::string&) {
       if (auto made = ws.mkdir(vp("/data/sub")); !made) return made;
       return done(ws.unmap(vp("/data")));
     }},
};

class Containment : public ::testing::TestWithParam<std::tuple<Planted, MaterializeStrategy>> {};

TEST_P(Containment, NothingOutsideTheRootIsWrittenChangedOrRemoved) {
  const auto& [planted, strategy] = GetParam();
  ScopedTempDir dir;
  const std::string src = dir.join("src"), root = dir.join("ws"), outside = dir.join("outside");
  std::filesystem::create_directories(src + "/data");
  std::filesystem::create_directories(src + "/other");
  write_file(src + "/data/f", "f");
  write_file(src + "/data/victim.txt", "source");
  write_file(src + "/other/o", "o");
  write_file(src + "/keep", "k");
  std::filesystem::create_directories(outside + "/sub");
  write_file(outside + "/victim.txt", "precious");
  ::chmod((outside + "/victim.txt").c_str(), 0600);
  write_file(outside + "/f", "theirs");
  write_file(outside + "/sub/deep", "deep");

  auto ws = Workspace::init_with_strategy(root, strategy);
  ASSERT_TRUE(ws.has_value());
  ASSERT_TRUE(ws->map(SourcePath{src + "/data"}, vp("/data")).has_value());
  ASSERT_TRUE(ws->map(SourcePath{src + "/keep"}, vp("/keep")).has_value());
  // The attacker swaps the placed tree for a link to somewhere else.
  std::filesystem::remove_all(root + "/data");
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/data").c_str()), 0);
  const Tree outside_before = tree_of(outside, dir.path(), false);
  const Catalog catalog_before = ws->catalog;
  const Manifest manifest_before = manifest::load(ws->manifest_path).value();

  auto r = planted.run(*ws, src);
  EXPECT_EQ(tree_of(outside, dir.path(), false), outside_before);
  if (!r) {
    EXPECT_EQ(ws->catalog, catalog_before);
    EXPECT_EQ(manifest::load(ws->manifest_path).value(), manifest_before);
    EXPECT_NE(r.error().kind(), ErrorKind::Interrupted);
    if (r.error().kind() == ErrorKind::IoError) {
      EXPECT_NE(r.error().payload().find("symbolic link"), std::string::npos) << r.error().payload();
    }
  } else {
    EXPECT_EQ(manifest::load(ws->manifest_path).value(), ws->catalog.manifest());
  }
  struct stat st;
  ASSERT_EQ(::lstat((root + "/data").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

INSTANTIATE_TEST_SUITE_P(Operations, Containment,
                         ::testing::Combine(::testing::ValuesIn(kPlanted), ::testing::ValuesIn(kStrategies)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + strategy_name(std::get<1>(info.param));
                         });

// A file outside the workspace at `dir`/ws, read-only, and a link to it planted at the manifest's
// temporary; true when both are in place.
bool plant_link_at_temporary(const ScopedTempDir& dir) {
  write_file(dir.join("victim"), "precious");
  ::chmod(dir.join("victim").c_str(), 0400);
  return ::symlink(dir.join("victim").c_str(), dir.join("ws/.brindlex/manifest.json.tmp").c_str()) == 0;
}

TEST(Containment, TheSaveNeverWritesThroughALinkAtItsTemporary) {
  ScopedTempDir dir;
  auto ws = Workspace::init_with_strategy(dir.join("ws"), MaterializeStrategy::Virtual);
  ASSERT_TRUE(ws.has_value());
  ASSERT_TRUE(plant_link_at_temporary(dir));
  ASSERT_TRUE(ws->mkdir(vp("/d")).has_value());
  EXPECT_EQ(read_file(dir.join("victim")), "precious");
  EXPECT_EQ(manifest::load(ws->manifest_path).value(), ws->catalog.manifest());
}

TEST(Containment, AnEarlySaveNeverWritesThroughALinkAtItsTemporary) {
  // An unmap writes its manifest on another thread while it removes the files.
  ScopedTempDir dir;
  write_tree(dir.join("src"));
  auto ws = Workspace::init_with_strategy(dir.join("ws"), MaterializeStrategy::Symlink);
  ASSERT_TRUE(ws.has_value());
  ASSERT_TRUE(ws->map(SourcePath{dir.join("src")}, vp("/a")).has_value());
  ASSERT_TRUE(plant_link_at_temporary(dir));
  ASSERT_TRUE(ws->unmap(vp("/a")).has_value());
  EXPECT_EQ(read_file(dir.join("victim")), "precious");
  EXPECT_EQ(manifest::load(ws->manifest_path).value(), ws->catalog.manifest());
  EXPECT_FALSE(exists(dir.join("ws/a")));
}

TEST(Containment, AMetadataDirectoryThatIsALinkIsRefused) {
  ScopedTempDir dir;
  ASSERT_TRUE(Workspace::init_with_strategy(dir.join("ws"), MaterializeStrategy::Virtual).has_value());
  std::filesystem::rename(dir.join("ws/.brindlex"), dir.join("elsewhere"));
  ASSERT_EQ(::symlink(dir.join("elsewhere").c_str(), dir.join("ws/.brindlex").c_str()), 0);
  auto opened = Workspace::open(dir.join("ws"));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().os_errno(), ELOOP);
  auto made = Workspace::init_with_strategy(dir.join("ws"), MaterializeStrategy::Virtual);
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(exists(dir.join("elsewhere/manifest.json")));
}

// ---------------------------------------------------------------------------------------------
// No lost updates: a second writer waits, and works on what the first one saved.

TEST(Lock, ASecondObjectSeesWhatTheFirstSavedBeforeItChangesAnything) {
  ScopedTempDir dir;
  auto first = Workspace::init_with_strategy(dir.path(), MaterializeStrategy::Virtual);
  ASSERT_TRUE(first.has_value());
  auto second = Workspace::open(dir.path());
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(first->mkdir(vp("/one")).has_value());
  ASSERT_TRUE(second->mkdir(vp("/two")).has_value());
  ASSERT_TRUE(first->mkdir(vp("/three")).has_value());
  auto reopened = Workspace::open(dir.path());
  ASSERT_TRUE(reopened.has_value());
  for (const char* p : {"/one", "/two", "/three"}) EXPECT_TRUE(reopened->exists(vp(p))) << p;
  // The second object refuses a path the first one took, though it had never seen it.
  auto taken = second->mkdir(vp("/three"));
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().kind(), ErrorKind::EntryAlreadyExists);
}

TEST(Lock, AnUnchangedManifestIsNotReadAgain) {
  ScopedTempDir dir;
  FaultyFileSystem faulty;
  auto ws = Workspace::init_with_strategy(dir.path(), MaterializeStrategy::Virtual, faulty.env());
  ASSERT_TRUE(ws.has_value());
  ASSERT_TRUE(ws->mkdir(vp("/a")).has_value());
  faulty.reset();
  ASSERT_TRUE(ws->mkdir(vp("/b")).has_value());
  faulty.fail_always(FsOp::Read, EIO, "manifest.json");  // a reload would fail now
  ASSERT_TRUE(ws->mkdir(vp("/c")).has_value());
}

TEST(Lock, AWriterWaitsForTheHolderThenTimesOutOrIsInterrupted) {
  ScopedTempDir dir;
  auto ws = Workspace::init_with_strategy(dir.path(), MaterializeStrategy::Virtual);
  ASSERT_TRUE(ws.has_value());
  // Another process holds the lock (a separate open file description: flock is per open file).
  const int holder = ::open(dir.join(".brindlex/lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  const std::string record = "4242 other-cmd\n";
  ASSERT_EQ(::write(holder, record.data(), record.size()), static_cast<ssize_t>(record.size()));

  ManualClock clock;
  auto waiting = Workspace::open(dir.path());
  ASSERT_TRUE(waiting.has_value());
  waiting->env.clock = &clock;
  const Catalog before = waiting->catalog;
  auto timed_out = waiting->mkdir(vp("/x"));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error(), Error::io_message("workspace is locked by another process: " + dir.path() +
                                                     ", held by process 4242 (other-cmd)",
                                                 EWOULDBLOCK));
  EXPECT_GE(clock.monotonic_ns(), kDefaultLockWaitNs);
  EXPECT_EQ(waiting->catalog, before);

  int polls = 0;
  waiting->env.interrupt = [&] { return ++polls == 3; };
  auto interrupted = waiting->mkdir(vp("/x"));
  ASSERT_FALSE(interrupted.has_value());
  EXPECT_EQ(interrupted.error().kind(), ErrorKind::Interrupted);

  ::close(holder);
  waiting->env.interrupt = {};
  EXPECT_TRUE(waiting->mkdir(vp("/x")).has_value());
}

TEST(Lock, ConcurrentWritersInManyProcessesLoseNothing) {
  ScopedTempDir dir;
  ASSERT_TRUE(Workspace::init_with_strategy(dir.path(), MaterializeStrategy::Virtual).has_value());
  constexpr int kWriters = 4, kEach = 25;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int failures = 0;
      for (int i = 0; i < kEach; ++i) {
        auto ws = Workspace::open(dir.path());
        if (!ws || !ws->mkdir(vp("/w" + std::to_string(w) + "/" + std::to_string(i)))) ++failures;
      }
      ::_exit(failures);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  auto ws = Workspace::open(dir.path());
  ASSERT_TRUE(ws.has_value());
  EXPECT_EQ(ws->status().total_entries, static_cast<std::uint64_t>(kWriters * kEach));
}

// ---------------------------------------------------------------------------------------------
// Recovery of what a crash left.

TEST(Recovery, OpenUndoesAnUnsavedMapAndKeepsTheUsersFiles) {
  ScopedTempDir dir;
  write_tree(dir.join("src"));
  const std::string root = dir.join("ws");
  ASSERT_TRUE(Workspace::init_with_strategy(root, MaterializeStrategy::Reflink).has_value());
  std::filesystem::create_directories(root + "/a");
  write_file(root + "/a/f1", "the user's, there before");
  const Tree before = tree_of(root, root);
  const ChildEnd killed = run_in_child([&] {
    FaultyFileSystem faulty;
    auto ws = Workspace::open(root, faulty.env());
    faulty.before_nth(FsOp::OpenAt, 1, [] { ::_exit(42); }, "manifest.json.tmp");  // just before the save
    (void)ws->map(SourcePath{dir.join("src")}, vp("/a"));
    return 0;
  });
  ASSERT_EQ(killed.code, 42);
  ASSERT_TRUE(exists(root + "/.brindlex/journal"));
  ASSERT_TRUE(exists(root + "/a/sub/f2"));  // placed, not described by the manifest
  // Only what was free is recorded as to be created (a record is the tag "c" and the path, each a
  // NUL-ended field): not the mount the user made, not the user's a/f1 beside what is placed.
  const std::string journal = read_file(root + "/.brindlex/journal");
  std::set<std::string> created;
  for (std::size_t at = 0, next; (next = journal.find('\0', at)) != std::string::npos; at = next + 1) {
    if (std::string_view(journal).substr(at, next - at) != "c") continue;
    const std::size_t end = journal.find('\0', next + 1);
    ASSERT_NE(end, std::string::npos);
    created.insert(journal.substr(next + 1, end - next - 1));
  }
  EXPECT_EQ(created, (std::set<std::string>{"a/sub", "a/sub/deep", "a/sub/f2", "a/sub/deep/f3"}));

  auto ws = Workspace::open(root);
  ASSERT_TRUE(ws.has_value());
  EXPECT_EQ(tree_of(root, root), before);
  EXPECT_FALSE(exists(root + "/.brindlex/journal"));
  // And the operation can simply be run again.
  auto again = ws->map(SourcePath{dir.join("src")}, vp("/a"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->errors, 1u);  // the user's a/f1 is never replaced
  EXPECT_EQ(read_file(root + "/a/f1"), "the user's, there before");
}

// Everything under `root`, its metadata included, with times and inodes: a node changed, made or
// removed shows. The lock is left out: taking it records its holder there, and it is nothing else.
Tree whole_tree(const std::string& root) {
  Tree tree = test::tree_of(root, test::TreeOptions().without_root().with_times().with_inodes());
  tree.erase(".brindlex/lock");
  return tree;
}

// A dry run changes nothing, not even to finish what a crash left (its recovery would change the
// tree): it plans against the catalog as saved, says that a change waits, and the next change
// finishes that one first. Whether the workspace was opened before the crash or as saved after it.
TEST(Recovery, ADryRunLeavesAnInterruptedChangeForTheNextChange) {
  ScopedTempDir dir;
  write_tree(dir.join("src"));
  write_tree(dir.join("more"));
  const std::string root = dir.join("ws");
  {
    auto ws = Workspace::init_with_strategy(root, MaterializeStrategy::Reflink);
    ASSERT_TRUE(ws.has_value());
    ASSERT_TRUE(ws->map(SourcePath{dir.join("src")}, vp("/m")).has_value());
  }
  auto before_crash = Workspace::open(root);
  ASSERT_TRUE(before_crash.has_value());
  const Tree saved = tree_of(root, root);
  const ChildEnd killed = run_in_child([&] {
    FaultyFileSystem faulty;
    auto ws = Workspace::open(root, faulty.env());
    faulty.before_nth(FsOp::OpenAt, 1, [] { ::_exit(42); }, "manifest.json.tmp");  // just before the save
    (void)ws->map(SourcePath{dir.join("more")}, vp("/a"));
    return 0;
  });
  ASSERT_EQ(killed.code, 42);
  ASSERT_TRUE(exists(root + "/.brindlex/journal"));
  ASSERT_TRUE(exists(root + "/a/sub/f2"));  // placed by the crashed map, named by no manifest
  write_file(dir.join("src/new"), "new");   // something for the plan to do
  const Tree crashed = whole_tree(root);

  test::EventLog events;
  auto as_saved = Workspace::open_as_saved(root);
  ASSERT_TRUE(as_saved.has_value()) << as_saved.error().display();
  EXPECT_EQ(whole_tree(root), crashed);
  for (Workspace* ws : {&*before_crash, &*as_saved}) {
    auto plan = ws->plan_refresh(false);
    ASSERT_TRUE(plan.has_value()) << plan.error().display();
    EXPECT_TRUE(plan->interrupted_change);
    // The saved catalog's plan: the new file, and nothing of what the crashed map placed.
    ASSERT_EQ(plan->actions.size(), 1u);
    EXPECT_EQ(plan->actions[0].virtual_path, vp("/m/new"));
    EXPECT_EQ(whole_tree(root), crashed);
  }
  const auto said = events.from("brindlex::workspace");
  ASSERT_EQ(said.size(), 2u);
  for (const Event& e : said) {
    EXPECT_EQ(e.level, events::Level::Warn);
    EXPECT_EQ(e.message, "an interrupted change waits to be finished; the next change to this workspace finishes it");
    EXPECT_EQ(e.fields.at("root"), root);
  }

  // The next change finishes the crashed one (undone: its manifest was never saved), then does its own.
  auto refreshed = before_crash->refresh();
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().display();
  EXPECT_EQ(refreshed->added, 1u);
  EXPECT_FALSE(exists(root + "/.brindlex/journal"));
  EXPECT_FALSE(exists(root + "/a"));
  Tree expected = saved;
  expected.erase("m/new");
  Tree now = tree_of(root, root);
  ASSERT_TRUE(now.contains("m/new"));
  now.erase("m/new");
  EXPECT_EQ(now, expected);
  // With nothing left to finish, a plan says nothing of it.
  auto plan = before_crash->plan_refresh(false);
  ASSERT_TRUE(plan.has_value());
  EXPECT_FALSE(plan->interrupted_change);
  EXPECT_EQ(events.from("brindlex::workspace").size(), 2u);
}

// Files someone makes inside a directory while an unmap removes it whole are not the workspace's.
// When the unmap saves but does not get to empty its trash (a crash, or a failed removal there),
// the next open or operation finishes the emptying and still puts them back; a file whose place has
// been taken meanwhile, or lies behind a link planted since, is kept in the metadata directory
// instead. Nothing of theirs is lost, and nothing outside the root is written.
struct AfterTheSave {
  const char* name;
  bool crash;         // a crash at the emptying, or a failure there
  bool place_taken;   // someone makes a file where one of the strays goes back
  bool link_planted;  // someone puts a link to a directory outside where the strays go back
};

class TrashAfterTheSave : public ::testing::TestWithParam<AfterTheSave> {};

TEST_P(TrashAfterTheSave, WhatOthersMadeInsideARemovedDirectoryIsKeptAndTheRemovalStands) {
  const AfterTheSave& c = GetParam();
  ScopedTempDir dir;
  const std::string src = dir.join("src");
  write_tree(src);
  const std::string root = dir.join("ws");
  {
    auto ws = Workspace::init_with_strategy(root, MaterializeStrategy::Reflink);
    ASSERT_TRUE(ws.has_value());
    ASSERT_TRUE(ws->map(SourcePath{src}, vp("/a")).has_value());
  }
  // After /a was listed, just before it goes to the trash: a new file, a new directory, and one of
  // ours replaced by a directory of someone else's. They are made once file times have passed the
  // journal's: one made within its clock tick carries no later time, and recovery, which has only
  // times to go by, would take it for ours.
  auto meddle = [&] {
    const std::uint64_t journal_written = fs::system_clock().now_epoch_ns();
    while (fs::system_clock().file_time_ns() <= journal_written) ::usleep(200);
    write_file(root + "/a/new.txt", "made meanwhile");
    ASSERT_EQ(::mkdir((root + "/a/sub/notes").c_str(), 0777), 0);
    write_file(root + "/a/sub/notes/n", "note");
    ASSERT_EQ(::unlink((root + "/a/sub/deep/f3").c_str()), 0);
    ASSERT_EQ(::mkdir((root + "/a/sub/deep/f3").c_str(), 0777), 0);
    write_file(root + "/a/sub/deep/f3/mine", "mine");
  };
  auto unmap = [&](FaultyFileSystem& faulty) {
    auto ws = Workspace::open(root, faulty.env());
    if (!ws) return false;
    faulty.reset();
    faulty.before_nth(FsOp::RenameAt, 1, meddle, "a");
    // At the removal of a/f1 from the trash (the save, before it, removes files of its own).
    if (c.crash) {
      faulty.before_nth(FsOp::UnlinkAt, 1, [] { ::_exit(42); }, "f1");
    } else {
      faulty.fail_nth(FsOp::UnlinkAt, 1, EIO, "f1");
    }
    return ws->unmap(vp("/a")).has_value();
  };
  if (c.crash) {
    ASSERT_EQ(run_in_child([&] {
                FaultyFileSystem faulty;
                return unmap(faulty) ? 0 : 1;
              }).code,
              42);
  } else {
    FaultyFileSystem faulty;
    ASSERT_TRUE(unmap(faulty));  // saved: the failure is only in the tidying
  }
  ASSERT_TRUE(exists(root + "/.brindlex/journal"));
  ASSERT_TRUE(exists(root + "/.brindlex/trash"));
  if (c.place_taken) {
    std::filesystem::create_directories(root + "/a");
    write_file(root + "/a/new.txt", "made later, where a stray goes back");
  }
  const std::string outside = dir.join("outside");
  if (c.link_planted) {
    std::filesystem::create_directories(outside);
    ASSERT_EQ(::symlink(outside.c_str(), (root + "/a").c_str()), 0);
  }

  test::EventLog events;
  auto ws = Workspace::open(root);
  ASSERT_TRUE(ws.has_value());
  ASSERT_TRUE(ws->mkdir(vp("/z")).has_value());  // the next operation's start empties nothing of theirs
  EXPECT_TRUE(ws->catalog.find("/a/f1") == nullptr);  // the unmap was saved
  // The removal was committed, so it stands: nothing goes back under the root, and what others
  // made in the removed directory is kept whole in the kept folder, whatever is at its old place.
  if (c.link_planted) {
    EXPECT_TRUE(std::filesystem::is_empty(outside));
  }
  EXPECT_EQ(read_file(root + "/.brindlex/kept/new.txt"), "made meanwhile");
  EXPECT_EQ(read_file(root + "/.brindlex/kept/notes/n"), "note");
  EXPECT_EQ(read_file(root + "/.brindlex/kept/f3/mine"), "mine");
  if (c.place_taken) {
    EXPECT_EQ(read_file(root + "/a/new.txt"), "made later, where a stray goes back");
  }
  EXPECT_FALSE(exists(root + "/a/f1"));  // the workspace's own files are gone
  EXPECT_FALSE(exists(root + "/a/sub/f2"));
  EXPECT_TRUE(metadata_is_clean(root));
  std::set<std::string> kept;
  for (const auto& e : events.from("brindlex::journal")) {
    if (e.message == "kept a file the workspace did not place") kept.insert(e.fields.at("path"));
  }
  EXPECT_EQ(kept, (std::set<std::string>{"a/new.txt", "a/sub/deep/f3", "a/sub/notes"}));
}

INSTANTIATE_TEST_SUITE_P(Recovery, TrashAfterTheSave,
                         ::testing::Values(AfterTheSave{"Crash", true, false, false},
                                           AfterTheSave{"FailedEmptying", false, false, false},
                                           AfterTheSave{"CrashAndPlaceTaken", true, true, false},
                                           AfterTheSave{"FailedEmptyingAndPlaceTaken", false, true, false},
                                           AfterTheSave{"CrashAndLinkPlanted", true, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Ctrl-C while a saved removal empties its trash (long where every removal waits for the disk):
// the call ends at once, the removal stands, and the trash waits for the next operation, whose
// recovery can itself be stopped and taken up again.
TEST(TrashAfterTheSaveInterrupted, TheRemovalStandsAndTheNextOperationEmptiesTheTrash) {
  ScopedTempDir dir;
  const std::string src = dir.join("src");
  write_tree(src);
  const std::string root = dir.join("ws");
  {
    auto ws = Workspace::init_with_strategy(root, MaterializeStrategy::Reflink);
    ASSERT_TRUE(ws.has_value());
    ASSERT_TRUE(ws->map(SourcePath{src}, vp("/a")).has_value());
  }
  auto later = Workspace::open(root);  // opened now, so that its next operation meets the trash
  ASSERT_TRUE(later.has_value());

  FaultyFileSystem faulty;
  bool stop = false;
  Env env = faulty.env();
  env.interrupt = [&] { return stop; };
  auto ws = Workspace::open(root, env);
  ASSERT_TRUE(ws.has_value());
  faulty.before_nth(FsOp::UnlinkAt, 1, [&] { stop = true; }, "f1");  // the first removal from the trash
  auto unmapped = ws->unmap(vp("/a"));
  ASSERT_TRUE(unmapped.has_value()) << unmapped.error().display();  // saved: Ctrl-C came while tidying
  EXPECT_TRUE(exists(root + "/.brindlex/journal"));
  EXPECT_TRUE(exists(root + "/.brindlex/trash"));
  EXPECT_FALSE(exists(root + "/a"));

  later->env.interrupt = [] { return true; };
  auto stopped = later->mkdir(vp("/b"));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind(), ErrorKind::Interrupted);
  EXPECT_TRUE(exists(root + "/.brindlex/journal"));

  later->env.interrupt = {};
  ASSERT_TRUE(later->mkdir(vp("/b")).has_value());
  EXPECT_FALSE(exists(root + "/.brindlex/journal"));
  EXPECT_FALSE(exists(root + "/.brindlex/trash"));
  EXPECT_FALSE(later->catalog.get(vp("/a")).has_value());
  EXPECT_TRUE(later->catalog.get(vp("/b")).has_value());
}

// Ctrl-C during a large map: the directory the map made goes to the trash whole, in one journaled
// rename, so the call ends at once and the tree under the root is as before; the next open removes
// what the map placed there and nothing else. Files someone made meanwhile inside the map's
// directories come back to their places, or, when the place was taken since, go to "kept".
class LargeMapInterrupted : public ::testing::TestWithParam<bool> {};

TEST_P(LargeMapInterrupted, ItsTreeIsSetAsideAndTheNextOpenRemovesOnlyWhatItPlaced) {
  const bool place_taken = GetParam();
  ScopedTempDir dir;
  const std::string src = dir.join("src");
  for (int i = 0; i < 1500; ++i) {
    const std::string sub = src + "/d" + std::to_string(i / 100);
    if (i % 100 == 0) std::filesystem::create_directories(sub);
    write_file(sub + "/f" + std::to_string(i), "file " + std::to_string(i));
  }
  const std::string root = dir.join("ws");
  ASSERT_TRUE(Workspace::init_with_strategy(root, MaterializeStrategy::Reflink).has_value());
  write_file(root + "/mine.txt", "the user's, beside the mount");
  const Tree before = tree_of(root, root);
  const std::string manifest_before = read_file(root + "/.brindlex/manifest.json");

  Env env;
  int checks = 0;
  // Once most files are placed, someone puts their own files inside the directories the map made.
  env.interrupt = [&] {
    if (++checks % 50 != 0 || !exists(root + "/m/d12/f1200")) return false;
    write_file(root + "/m/d0/theirs.txt", "made inside a directory of the map");
    std::filesystem::create_directories(root + "/m/own");
    write_file(root + "/m/own/deep.txt", "in a directory of their own");
    return true;
  };
  {
    auto ws = Workspace::open(root, env);
    ASSERT_TRUE(ws.has_value());
    auto mapped = ws->map(SourcePath{src}, vp("/m"));
    ASSERT_FALSE(mapped.has_value());
    EXPECT_EQ(mapped.error().kind(), ErrorKind::Interrupted);
    EXPECT_EQ(ws->catalog.entries().size(), 0u);
  }
  // Returned at once: the whole tree went aside, and the journal tells the next open about it.
  EXPECT_EQ(tree_of(root, root), before);
  EXPECT_TRUE(exists(root + "/.brindlex/journal"));
  EXPECT_TRUE(exists(root + "/.brindlex/trash/0/d12/f1200"));
  if (place_taken) {
    std::filesystem::create_directories(root + "/m");
    write_file(root + "/m/later.txt", "made at the mount's place after the call");
  }

  auto ws = Workspace::open(root);
  ASSERT_TRUE(ws.has_value());
  EXPECT_EQ(ws->catalog.entries().size(), 0u);
  EXPECT_EQ(read_file(root + "/.brindlex/manifest.json"), manifest_before);
  EXPECT_FALSE(exists(root + "/.brindlex/journal"));
  EXPECT_FALSE(exists(root + "/.brindlex/trash"));
  // Nothing the map placed is left anywhere; the user's files are whole, where they belong, with
  // only the directories of the map that hold them.
  const std::string theirs = place_taken ? ".brindlex/kept/0" : "m";
  std::set<std::string> expected;
  for (const auto& [path, what] : before) expected.insert(path);
  expected.insert(theirs);
  for (const char* path : {"d0", "d0/theirs.txt", "own", "own/deep.txt"}) expected.insert(theirs + "/" + path);
  if (place_taken) expected.insert({".brindlex/kept", ".brindlex/kept/0", "m", "m/later.txt"});
  std::set<std::string> found;
  for (const auto& [path, what] : test::tree_of(root, test::TreeOptions().without_root().with_base(root))) {
    if (path.starts_with(".brindlex/") && !path.starts_with(".brindlex/kept")) continue;  // manifest, lock
    if (path != ".brindlex") found.insert(path);
  }
  EXPECT_EQ(found, expected);
  EXPECT_EQ(read_file(root + "/" + theirs + "/d0/theirs.txt"), "made inside a directory of the map");
  EXPECT_EQ(read_file(root + "/" + theirs + "/own/deep.txt"), "in a directory of their own");
  EXPECT_EQ(read_file(root + "/mine.txt"), "the user's, beside the mount");
  if (place_taken) {
    EXPECT_EQ(read_file(root + "/m/later.txt"), "made at the mount's place after the call");
  }
}

INSTANTIATE_TEST_SUITE_P(Recovery, LargeMapInterrupted, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ItsPlaceTakenSince" : "ItsPlaceFree"; });

// A rename names no node to be made and so does not wait for the file clock to pass its journal's
// time, nor does a mkdir (recovery removes an empty directory it made whatever its time); a copy
// later in the same batch does, before it makes its file.
TEST(Recovery, ABatchWaitsForTheFileClockBeforeItsFirstNewNode) {
  ScopedTempDir dir;
  write_tree(dir.join("src"));
  StuckFileClock clock;
  Env env;
  env.clock = &clock;
  auto ws = Workspace::init_with_strategy(dir.join("ws"), MaterializeStrategy::Reflink, env);
  ASSERT_TRUE(ws.has_value());
  ASSERT_TRUE(ws->map(SourcePath{dir.join("src")}, vp("/a")).has_value());
  ASSERT_TRUE(ws->begin_batch().has_value());
  clock.naps = 0;
  ASSERT_TRUE(ws->mv(vp("/a/f1"), vp("/a/g1")).has_value());
  EXPECT_EQ(clock.naps, 0);
  ASSERT_TRUE(ws->mkdir(vp("/d")).has_value());
  EXPECT_EQ(clock.naps, 0);
  ASSERT_TRUE(ws->cp(vp("/a/g1"), vp("/d/c1")).has_value());
  EXPECT_GT(clock.naps, 0);
  ASSERT_TRUE(ws->end_batch(true).has_value());
}

TEST(Recovery, AJournalOfALiveOperationIsLeftAlone) {
  ScopedTempDir dir;
  const std::string root = dir.join("ws");
  ASSERT_TRUE(Workspace::init_with_strategy(root, MaterializeStrategy::Reflink).has_value());
  write_file(root + "/placed", "a file a live operation has just placed");
  // A live operation: it holds the lock and has written its journal.
  const int holder = ::open((root + "/.brindlex/lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  {
    auto metadata = ::open((root + "/.brindlex").c_str(), O_RDONLY | O_DIRECTORY);
    journal::Intent intent("map", manifest::stamp_at(fs::local(), manifest::ManifestFile{metadata, "manifest.json", ""}).value());
    intent.created("placed");
    ASSERT_TRUE(journal::write(fs::local(), fs::system_clock(), metadata, intent).has_value());
    ::close(metadata);
  }
  auto ws = Workspace::open(root);
  ASSERT_TRUE(ws.has_value());
  EXPECT_TRUE(exists(root + "/.brindlex/journal"));
  EXPECT_TRUE(exists(root + "/placed"));
  ::close(holder);
}

// ---------------------------------------------------------------------------------------------
// Batches: many changes, one save, one lock, and a way back for all of them.

class Batch : public ::testing::TestWithParam<MaterializeStrategy> {
 protected:
  void SetUp() override {
    write_tree(src());
    auto ws = Workspace::init_with_strategy(root(), GetParam(), faulty_.env());
    ASSERT_TRUE(ws.has_value());
    ws_.emplace(std::move(*ws));
    mapped_at_a(*ws_, src(), root());
    before_tree_ = tree_of(root(), root());
    before_manifest_ = read_file(manifest());
    before_catalog_.emplace(ws_->catalog);
  }

  std::string src() const { return dir_.join("src"); }
  std::string root() const { return dir_.join("ws"); }
  std::string manifest() const { return root() + "/.brindlex/manifest.json"; }
  bool writes() const { return GetParam() != MaterializeStrategy::Virtual; }

  // Several kinds of change at once.
  void change_much() {
    ASSERT_TRUE(ws_->mkdir(vp("/d")).has_value());
    ASSERT_TRUE(ws_->cp(vp("/a"), vp("/copy")).has_value());
    ASSERT_TRUE(ws_->mv(vp("/a/sub/deep"), vp("/moved")).has_value());
    ASSERT_TRUE(ws_->unmap(vp("/a/f1")).has_value());
    ASSERT_TRUE(ws_->map_batch({{SourcePath{src() + "/f1"}, vp("/b/one")}}).has_value());
  }

  void change_much_inside() {
    ASSERT_TRUE(ws_->mkdir(vp("/e")).has_value());
    ASSERT_TRUE(ws_->cp(vp("/a"), vp("/copy")).has_value());
    ASSERT_TRUE(ws_->unmap(vp("/a/sub/deep")).has_value());
  }

  void expect_as_before() {
    EXPECT_EQ(tree_of(root(), root()), before_tree_);
    EXPECT_EQ(read_file(manifest()), before_manifest_);
    EXPECT_TRUE(ws_->catalog == *before_catalog_);
    EXPECT_TRUE(metadata_is_clean(root()));
  }

  ScopedTempDir dir_;
  FaultyFileSystem faulty_;
  std::optional<Workspace> ws_;
  Tree before_tree_;
  std::string before_manifest_;
  std::optional<Catalog> before_catalog_;
};

TEST_P(Batch, ChangesAreAppliedAsUsualAndTheManifestIsSavedOnceAtTheEnd) {
  ASSERT_TRUE(ws_->begin_batch().has_value());
  test::EventLog events;
  change_much();
  EXPECT_EQ(read_file(manifest()), before_manifest_);  // nothing saved yet
  EXPECT_EQ(exists(root() + "/copy/sub/f2"), writes());
  EXPECT_EQ(exists(root() + "/moved/f3"), writes());
  EXPECT_FALSE(exists(root() + "/a/f1"));
  ASSERT_TRUE(ws_->end_batch(true).has_value());
  EXPECT_EQ(ws_->batch_depth(), 0u);
  int saves = 0;
  for (const auto& e : events.from("brindlex::manifest")) saves += e.message.starts_with("saved manifest") ? 1 : 0;
  EXPECT_EQ(saves, 1);
  auto reopened = Workspace::open(root());
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->catalog.manifest(), ws_->catalog.manifest());
  for (const char* p : {"/d", "/copy/sub/f2", "/moved/f3", "/b/one"}) EXPECT_TRUE(reopened->exists(vp(p))) << p;
  EXPECT_FALSE(reopened->exists(vp("/a/f1")));
  EXPECT_TRUE(metadata_is_clean(root()));
  EXPECT_EQ(read_file(root() + "/a/sub/user.txt"), "mine too");
}

TEST_P(Batch, EndingWithoutKeepingUndoesEveryChangeOfTheBatch) {
  ASSERT_TRUE(ws_->begin_batch().has_value());
  change_much();
  ASSERT_TRUE(ws_->end_batch(false).has_value());
  expect_as_before();
}

TEST_P(Batch, AFailedSaveAtTheEndUndoesTheWholeBatch) {
  ASSERT_TRUE(ws_->begin_batch().has_value());
  change_much();
  faulty_.fail_nth(FsOp::OpenAt, 1, ENOSPC, "manifest.json.tmp");
  auto ended = ws_->end_batch(true);
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error(), Error::io(ENOSPC));
  expect_as_before();
}

// An operation that fails inside a batch undoes its own changes, as it would outside one; what
// the batch did before it stays, and is saved at the end.
TEST_P(Batch, AFailedOperationUndoesOnlyItself) {
  ASSERT_TRUE(ws_->begin_batch().has_value());
  ASSERT_TRUE(ws_->mkdir(vp("/d")).has_value());
  faulty_.fail_nth(FsOp::MakeDirAt, 1, EIO, "sub");  // cp makes copy/, places f1, then fails at copy/sub
  auto copied = ws_->cp(vp("/a"), vp("/copy"));
  EXPECT_EQ(copied.has_value(), !writes());
  if (!copied) {
    EXPECT_FALSE(exists(root() + "/copy"));
    EXPECT_FALSE(ws_->exists(vp("/copy")));
  }
  EXPECT_TRUE(ws_->exists(vp("/d")));
  ASSERT_TRUE(ws_->end_batch(true).has_value());
  auto reopened = Workspace::open(root());
  ASSERT_TRUE(reopened.has_value());
  EXPECT_TRUE(reopened->exists(vp("/d")));
  EXPECT_EQ(reopened->exists(vp("/copy")), !writes());
  EXPECT_TRUE(metadata_is_clean(root()));
}

// Two operations in a batch: the second fails after it changed the catalog and (where files are
// placed) the disk, and goes back to exactly where the first left both, the first's removal (its
// files still in the trash) included. The batch's save then keeps the first, or, when it fails,
// undoes it too.
TEST_P(Batch, ASecondOperationThatFailsLeavesTheFirstsChangesAndTheSaveDecidesThem) {
  for (const bool save_fails : {false, true}) {
    SCOPED_TRACE(save_fails ? "the save fails" : "the save succeeds");
    if (save_fails) {
      ws_.reset();
      std::filesystem::remove_all(root());
      SetUp();
    }
    ASSERT_TRUE(ws_->begin_batch().has_value());
    ASSERT_TRUE(ws_->rmdir(vp("/a/sub/deep"), true).has_value());
    const Catalog after_first = ws_->catalog;
    const Tree tree_after_first = tree_of(root(), root());
    EXPECT_EQ(exists(root() + "/a/sub/deep"), false);

    // Interrupted at its third file or directory, once its entries are in the catalog.
    const std::string other = dir_.join("other");
    write_tree(other);
    int checks = 0;
    ws_->env.interrupt = [&] { return ws_->catalog.find("/m/f1") != nullptr && ++checks >= 3; };
    auto mapped = ws_->map(SourcePath{other}, vp("/m"));
    ws_->env.interrupt = nullptr;
    ASSERT_FALSE(mapped.has_value());
    EXPECT_EQ(mapped.error().kind(), ErrorKind::Interrupted);
    EXPECT_GE(checks, 3);
    EXPECT_TRUE(ws_->catalog == after_first);
    EXPECT_EQ(tree_of(root(), root()), tree_after_first);

    if (save_fails) faulty_.fail_nth(FsOp::OpenAt, 1, ENOSPC, "manifest.json.tmp");
    auto ended = ws_->end_batch(true);
    EXPECT_EQ(ended.has_value(), !save_fails);
    if (save_fails) {
      faulty_.reset();
      expect_as_before();
      continue;
    }
    auto reopened = Workspace::open(root());
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(reopened->catalog.manifest(), after_first.manifest());
    EXPECT_EQ(tree_of(root(), root()), tree_after_first);
    EXPECT_TRUE(metadata_is_clean(root()));
  }
}

TEST_P(Batch, ANestedBatchUndoesOnlyItsOwnChanges) {
  ASSERT_TRUE(ws_->begin_batch().has_value());
  ASSERT_TRUE(ws_->mkdir(vp("/d")).has_value());
  ASSERT_TRUE(ws_->begin_batch().has_value());
  EXPECT_EQ(ws_->batch_depth(), 2u);
  change_much_inside();
  ASSERT_TRUE(ws_->end_batch(false).has_value());
  EXPECT_FALSE(ws_->exists(vp("/e")));
  EXPECT_FALSE(exists(root() + "/copy"));
  EXPECT_TRUE(ws_->exists(vp("/a/sub/deep/f3")));
  ASSERT_TRUE(ws_->end_batch(true).has_value());
  auto reopened = Workspace::open(root());
  ASSERT_TRUE(reopened.has_value());
  EXPECT_TRUE(reopened->exists(vp("/d")));
  EXPECT_EQ(reopened->catalog.entries().size(), before_catalog_->entries().size() + 1);
  EXPECT_FALSE(ws_->end_batch(true).has_value());  // none is open any more
}

TEST_P(Batch, HoldsTheLockAndRefusesASnapshotUntilItEnds) {
  ASSERT_TRUE(ws_->begin_batch().has_value());
  const int metadata = ::open((root() + "/.brindlex").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(metadata, 0);
  auto held = WorkspaceLock::try_acquire(Env{}, metadata);
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(held->has_value());
  auto snap = ws_->snapshot("s");
  ASSERT_FALSE(snap.has_value());
  EXPECT_EQ(snap.error().payload(), "cannot take snapshot 's' while a batch is open");
  ASSERT_TRUE(ws_->end_batch(true).has_value());
  auto free = WorkspaceLock::try_acquire(Env{}, metadata);
  ASSERT_TRUE(free.has_value());
  EXPECT_TRUE(free->has_value());
  ::close(metadata);
}

// A process that dies inside a batch saved nothing: the next one to open the workspace finds it as
// it was before the batch began.
TEST_P(Batch, ACrashInsideLeavesTheWorkspaceAsBefore) {
  const ChildEnd ended = run_in_child([&] {
    auto ws = Workspace::open(root());
    if (!ws || !ws->begin_batch()) return 1;
    if (!ws->mkdir(vp("/d")) || !ws->cp(vp("/a"), vp("/copy")) || !ws->unmap(vp("/a/sub"))) return 2;
    ::_exit(42);  // the batch is never ended: the workspace object must not end it on the way out
  });
  ASSERT_EQ(ended.code, 42);
  auto reopened = Workspace::open(root());
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(tree_of(root(), root()), before_tree_);
  EXPECT_EQ(read_file(manifest()), before_manifest_);
  EXPECT_TRUE(metadata_is_clean(root()));
}

INSTANTIATE_TEST_SUITE_P(Strategies, Batch, ::testing::ValuesIn(kStrategies),
                         [](const auto& info) { return strategy_name(info.param); });


// The new manifest's bytes are on disk before its rename, whether the unit flushes the whole file
// system (it changed something under the root) or nothing under the root changed and the manifest
// written beside the work is flushed alone.
class FlushOrder final : public fs::ForwardingFileSystem {
 public:
  FlushOrder() : fs::ForwardingFileSystem(fs::local()) {}
  bool allows_threads() const override { return true; }  // so that the save starts early
  std::vector<bool> renames() {
    std::lock_guard lock(mutex_);
    return renamed_flushed_;
  }

 protected:
  int intercept(fs::Op op, std::string_view name, std::string_view) override {
    std::lock_guard lock(mutex_);
    const bool temp = name == "manifest.json.tmp";
    if (op == fs::Op::OpenAt && temp) written_ = true, flushed_ = false;
    if ((op == fs::Op::Fsync && temp) || (op == fs::Op::SyncFs && written_)) flushed_ = true;
    if (op == fs::Op::RenameAt && temp) renamed_flushed_.push_back(flushed_);
    return 0;
  }

 private:
  std::mutex mutex_;
  bool written_ = false;
  bool flushed_ = false;
  std::vector<bool> renamed_flushed_;
};

TEST(UnitSave, TheManifestIsFlushedBeforeItsRenameWhetherOrNotTheRootChanged) {
  for (const bool user_removed_the_files : {false, true}) {
    SCOPED_TRACE(user_removed_the_files ? "nothing left to remove" : "files removed");
    ScopedTempDir dir;
    std::filesystem::create_directories(dir.join("src"));
    write_file(dir.join("src/a"), "alpha");
    write_file(dir.join("src/b"), "bravo");
    {
      auto ws = Workspace::init_with_strategy(dir.join("ws"), MaterializeStrategy::Reflink);
      ASSERT_TRUE(ws.has_value());
      ASSERT_TRUE(ws->map(SourcePath{dir.join("src")}, vp("/m")).has_value());
    }
    if (user_removed_the_files) std::filesystem::remove_all(dir.join("ws/m"));
    FlushOrder files;
    auto ws = Workspace::open(dir.join("ws"), Env{&files, &fs::system_clock(), {}});
    ASSERT_TRUE(ws.has_value());
    ASSERT_TRUE(ws->unmap(vp("/m")).has_value());
    EXPECT_EQ(files.renames(), std::vector<bool>{true});
    EXPECT_FALSE(std::filesystem::exists(dir.join("ws/m")));
  }
}

}  // namespace
}  // namespace brindlex::test
