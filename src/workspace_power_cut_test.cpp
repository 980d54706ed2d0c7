// A power cut at any moment of a changing operation, then the next open: the catalog is as before
// the operation or as after it (after, when the operation had returned), every placed file has its
// source's bytes (or, as a link, its source as target), and nothing of the operation is left: no
// journal, trash or temporary in the metadata directory, no node under the root that no entry
// describes. The machine dies before each call of the operation in turn (PowerCutFileSystem: what
// was not flushed is lost), and once more right after the operation returned.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manifest.hpp"
#include "testing/power_cut_fs.hpp"
#include "testing/temp_dir.hpp"
#include "workspace.hpp"

namespace brindlex::test {
namespace {

VirtualPath vp(std::string_view text) { return *VirtualPath::make(text); }

// A source tree of a few files in two directories beside a workspace root holding one file of the
// user's own; the whole temporary directory is what a cut acts on.
class Fixture {
 public:
  Fixture() {
    std::filesystem::create_directories(src("one"));
    std::filesystem::create_directories(src("two"));
    write_file(src("one/a"), "alpha");
    write_file(src("one/b"), "bravo, a little longer");
    write_file(src("two/c"), "charlie");
    write_file(src("two/d"), "");
    std::filesystem::create_directories(root("notes"));
    write_file(root(kUserFile), kUserBytes);
  }

  std::string base() const { return dir_.path(); }
  std::string src(std::string_view rel) const { return dir_.join("src/" + std::string(rel)); }
  std::string root(std::string_view rel = {}) const {
    return rel.empty() ? dir_.join("ws") : dir_.join("ws/" + std::string(rel));
  }

  // The bytes of the sources as they were placed, for a setup that changes its sources afterwards:
  // while the catalog is as before, the placed copies hold these.
  std::map<std::string, std::string> placed_bytes;

  static constexpr std::string_view kUserFile = "notes/mine.txt";
  static constexpr std::string_view kUserBytes = "the user's own";

 private:
  ScopedTempDir dir_;
};

// A changing operation: how the workspace is set up before (through the real file system), and the
// operation itself.
struct Operation {
  const char* name;
  void (*prepare)(Workspace& ws, Fixture& fx);
  Result<void> (*run)(Workspace& ws, const Fixture& fx);
};

template <class T>
Result<void> done(const Result<T>& r) {
  return r ? Result<void>{} : fail(r.error());
}

// A refresh reports a problem of its apply in its summary, and has then changed nothing.
Result<void> refreshed(const Result<ReconcileSummary>& r) {
  if (!r) return fail(r.error());
  if (!r->errors.empty()) return fail(r->errors.front().second);
  return {};
}

void nothing_mapped(Workspace&, Fixture&) {}

void both_mapped(Workspace& ws, Fixture& fx) {
  ASSERT_TRUE(ws.map(SourcePath{fx.src("one")}, vp("/one")).has_value());
  ASSERT_TRUE(ws.map(SourcePath{fx.src("two")}, vp("/two")).has_value());
}

// Mapped, then the sources change: a file rewritten, one gone, one new.
void both_mapped_then_changed(Workspace& ws, Fixture& fx) {
  both_mapped(ws, fx);
  for (const char* rel : {"one/a", "one/b", "two/c", "two/d"}) fx.placed_bytes[fx.src(rel)] = read_file(fx.src(rel));
  write_file(fx.src("one/a"), "alpha, rewritten and longer");
  ASSERT_EQ(::unlink(fx.src("two/d").c_str()), 0);
  write_file(fx.src("two/new"), "new");
}

Result<void> two_edits_in_a_batch(Workspace& ws, const Fixture&) {
  if (auto begun = ws.begin_batch(); !begun) return begun;
  auto edit = ws.cp(vp("/one/a"), vp("/two/a2"));
  if (edit) edit = ws.rename(vp("/two/c"), "c2");
  if (!edit) {
    (void)ws.end_batch(false);
    return edit;
  }
  return ws.end_batch(true);
}

const Operation kMap{"Map",
                     [](Workspace& ws, Fixture& fx) {
                       ASSERT_TRUE(ws.map(SourcePath{fx.src("two")}, vp("/two")).has_value());
                     },
                     [](Workspace& ws, const Fixture& fx) { return done(ws.map(SourcePath{fx.src("one")}, vp("/one"))); }};
const Operation kMapBatch{"MapBatch", nothing_mapped, [](Workspace& ws, const Fixture& fx) {
                            return done(ws.map_batch({{SourcePath{fx.src("one/a")}, vp("/b/x")},
                                                      {SourcePath{fx.src("two/c")}, vp("/b/y/z")}}));
                          }};
const Operation kMkdir{"Mkdir", both_mapped, [](Workspace& ws, const Fixture&) { return ws.mkdir(vp("/d/e")); }};
const Operation kCp{"Cp", both_mapped, [](Workspace& ws, const Fixture&) { return ws.cp(vp("/one"), vp("/copy")); }};
const Operation kMv{"Mv", both_mapped, [](Workspace& ws, const Fixture&) { return ws.mv(vp("/one"), vp("/moved/one")); }};
const Operation kRename{"Rename", both_mapped,
                        [](Workspace& ws, const Fixture&) { return ws.rename(vp("/one/a"), "a2"); }};
const Operation kUnmap{"Unmap", both_mapped, [](Workspace& ws, const Fixture&) { return done(ws.unmap(vp("/one"))); }};
const Operation kRmdirRecursive{"RmdirRecursive", both_mapped,
                                [](Workspace& ws, const Fixture&) { return ws.rmdir(vp("/two"), true); }};
const Operation kRefresh{"RefreshAfterASourceChange", both_mapped_then_changed,
                         [](Workspace& ws, const Fixture&) { return refreshed(ws.refresh()); }};
const Operation kBatch{"TwoEditsInABatch", both_mapped, two_edits_in_a_batch};

std::string normalized(std::string text, const std::string& base) {
  for (std::size_t at = 0; (at = text.find(base, at)) != std::string::npos; at += 6) text.replace(at, base.size(), "<base>");
  return text;
}

// The catalog as the operations define it, with the fixture's own directory written as "<base>"
// (times left out: each fixture's sources are written at their own time).
std::vector<std::string> catalog_of(const Manifest& m, const std::string& base) {
  std::vector<std::string> out;
  for (const auto& r : m.source_roots) {
    out.push_back("root " + normalized(r.source_path.bytes, base) + " at " + r.virtual_mount.text());
  }
  for (const auto& e : m.entries) {
    out.push_back(e.virtual_path.text() + " " + std::string(to_text(e.metadata.entry_type)) + " " +
                  normalized(e.source_path.bytes, base) + " " + std::to_string(e.metadata.size_bytes) +
                  (e.content_hash ? " hashed" : "") + (e.materialized ? " placed" : ""));
  }
  return out;
}

// The bytes of a source, or a note that it is missing (a test that aborted would say less).
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing: " + path + ">";
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string describe(const std::vector<std::string>& catalog) {
  std::string out;
  for (const auto& line : catalog) out += "\n  " + line;
  return out;
}

// What one run gives: the catalog before and after (when the operation returned), in full and as
// catalog_of shows it, the operation's error, and its calls.
struct Outcome {
  Manifest before;
  std::optional<Manifest> after;
  std::vector<std::string> after_shown;
  std::optional<Error> error;
  int calls = 0;
};

class WorkspacePowerCut : public ::testing::TestWithParam<std::tuple<Operation, MaterializeStrategy>> {
 protected:
  // Runs the operation on a fresh fixture with the machine dying before its call `die_before` (never
  // when nullopt), cuts the power, opens the workspace again (recovery runs through the same file
  // system) and checks what the open finds. `expected_after` is the catalog the finished operation
  // leaves, once known.
  // The kind of file system the test models (as it comes: a local disk).
  virtual void configure(PowerCutFileSystem&) {}

  // A cut right after the operation returned, then one before each of its calls in turn.
  void cut_at_every_call() {
    // A dry run counts the operation's calls and gives the catalog it leaves.
    const Outcome dry = cut_and_recover(std::nullopt, std::nullopt);
    ASSERT_FALSE(HasFailure()) << "cut right after the operation returned";
    ASSERT_TRUE(dry.after.has_value());
    ASSERT_GT(dry.calls, 0);
    ASSERT_NE(*dry.after, dry.before) << "the operation changes nothing";
    for (int k = 1; k <= dry.calls; ++k) {
      SCOPED_TRACE("cut before call " + std::to_string(k) + " of " + std::to_string(dry.calls));
      cut_and_recover(k, dry.after_shown);
      if (HasFailure()) return;  // the first cut that goes wrong says enough
    }
  }

  Outcome cut_and_recover(std::optional<int> die_before, const std::optional<std::vector<std::string>>& expected_after) {
    const auto& [operation, strategy] = GetParam();
    Fixture fx;
    PowerCutFileSystem files;
    configure(files);
    {
      // Through the wrapper, not yet armed, only so that the setup's flushes need not wait either.
      auto ws = Workspace::init_with_strategy(fx.root(), strategy, files.env());
      EXPECT_TRUE(ws.has_value());
      if (!ws) return {};
      operation.prepare(*ws, fx);
    }
    files.arm(fx.base());
    Outcome run;
    {
      auto ws = Workspace::open(fx.root(), files.env());
      EXPECT_TRUE(ws.has_value()) << ws.error().display();
      if (!ws) return run;
      run.before = ws->catalog.manifest();
      const int start = files.calls();
      if (die_before) files.die_at(*die_before);
      auto r = operation.run(*ws, fx);
      run.calls = files.calls() - start;
      if (r) {
        run.after = ws->catalog.manifest();
        run.after_shown = catalog_of(*run.after, fx.base());
      } else {
        run.error = r.error();
        EXPECT_TRUE(die_before.has_value()) << "without a cut: " << r.error().display();
      }
    }
    files.cut();

    auto reopened = Workspace::open(fx.root(), files.env());
    EXPECT_TRUE(reopened.has_value()) << reopened.error().display();
    if (!reopened) return run;
    // Before and after in this fixture compare in full; after, as another fixture left it, as shown.
    const Manifest& found = reopened->catalog.manifest();
    const auto shown = catalog_of(found, fx.base());
    const bool as_before = found == run.before;
    if (run.after) {
      EXPECT_TRUE(found == *run.after) << "the operation had returned; it is lost:" << describe(shown)
                                       << "\nafter:" << describe(run.after_shown);
    } else if (expected_after) {
      EXPECT_TRUE(as_before || shown == *expected_after)
          << "neither before nor after:" << describe(shown) << "\nbefore:" << describe(catalog_of(run.before, fx.base()))
          << "\nafter:" << describe(*expected_after) << "\nthe operation failed with: " << run.error->display();
    }
    expect_placed_files_right(*reopened, strategy, as_before ? fx.placed_bytes : std::map<std::string, std::string>{});
    expect_nothing_left_over(fx, *reopened);
    return run;
  }

  // Every materialised entry's node is there, with its source's bytes (as `placed_bytes` says, else
  // as the source is now), or as a link to its source.
  static void expect_placed_files_right(const Workspace& ws, MaterializeStrategy strategy,
                                        const std::map<std::string, std::string>& placed_bytes) {
    for (const auto& e : ws.catalog.entries()) {
      if (!e.materialized) continue;
      auto path = ws.materializer.materialized_path(e.virtual_path);
      ASSERT_TRUE(path.has_value()) << e.virtual_path.text();
      struct stat st;
      ASSERT_EQ(::lstat(path->c_str(), &st), 0) << "placed but missing: " << *path;
      if (e.metadata.entry_type == EntryType::Directory) {
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << *path;
      } else if (strategy == MaterializeStrategy::Symlink) {
        ASSERT_TRUE(S_ISLNK(st.st_mode)) << *path;
        EXPECT_EQ(std::filesystem::read_symlink(*path).string(), e.source_path.bytes) << *path;
      } else {
        ASSERT_TRUE(S_ISREG(st.st_mode)) << *path;
        auto known = placed_bytes.find(e.source_path.bytes);
        EXPECT_EQ(contents(*path), known != placed_bytes.end() ? known->second : contents(e.source_path.bytes))
            << "placed copy differs from its source: " << *path;
      }
    }
  }

  // No journal, trash or temporary in the metadata directory; under the root no node that no entry
  // describes (the user's own file aside, which is unharmed), except what was set aside in "kept".
  static void expect_nothing_left_over(const Fixture& fx, const Workspace& ws) {
    for (const char* leftover : {"journal", "trash", "manifest.json.tmp", "placed.tmp"}) {
      EXPECT_FALSE(exists(fx.root(".brindlex/" + std::string(leftover)))) << "left over: .brindlex/" << leftover;
    }
    std::set<std::string> described{"notes", std::string(Fixture::kUserFile)};
    const std::string prefix = fx.root() + "/";
    for (const auto& e : ws.catalog.entries()) {
      auto path = ws.materializer.materialized_path(e.virtual_path);
      if (!path || !path->starts_with(prefix)) continue;
      for (std::string rel = path->substr(prefix.size()); !rel.empty(); rel = fs::parent(rel)) described.insert(rel);
    }
    std::vector<std::string> strays;
    for (auto it = std::filesystem::recursive_directory_iterator(fx.root());
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      const std::string rel = it->path().string().substr(prefix.size());
      if (rel == manifest::kMetadataDirName) {
        it.disable_recursion_pending();
        continue;
      }
      if (!described.contains(rel)) strays.push_back(rel);
    }
    EXPECT_TRUE(strays.empty()) << "nodes under the root that no entry describes:"
                                << describe(strays);
    EXPECT_EQ(contents(fx.root(Fixture::kUserFile)), Fixture::kUserBytes);
  }
};

// What today's code gets wrong, by operation (under both strategies, unless the name says one).
// Each line goes once its defect is fixed; its cases then run with the others.

TEST_P(WorkspacePowerCut, AnyCutLeavesTheCatalogBeforeOrAfterWithTheRightBytesAndNothingLeftOver) {
  cut_at_every_call();
}

// The same on a file system as FUSE and network mounts often are: the flush of the whole file system
// reaches nothing, two names cannot be swapped, no birth time is kept, and the disk comes back from
// the cut under a new device number. Recovery falls back as placing does, and knows the workspace's
// nodes by what survives a remount.
class WorkspacePowerCutOnAFuseMount : public WorkspacePowerCut {
 protected:
  void configure(PowerCutFileSystem& files) override { files.act_as_fuse_mount(); }
};

TEST_P(WorkspacePowerCutOnAFuseMount, AnyCutLeavesTheCatalogBeforeOrAfterWithTheRightBytesAndNothingLeftOver) {
  cut_at_every_call();
}

// On a file system that the flush of the whole file system does not reach (FUSE), a change that
// returned keeps its catalog through a cut, and every node it names: the manifest's and the
// register's own bytes are flushed by their descriptors before their renames, and what was placed
// is flushed node by node.
class CatalogWhereTheFileSystemFlushReachesNothing
    : public ::testing::TestWithParam<std::tuple<Operation, MaterializeStrategy>> {};

TEST_P(CatalogWhereTheFileSystemFlushReachesNothing, SurvivesACutAfterTheChangeReturned) {
  const auto& [operation, strategy] = GetParam();
  Fixture fx;
  PowerCutFileSystem files;
  files.ignore_sync_fs(true);
  {
    auto ws = Workspace::init_with_strategy(fx.root(), strategy, files.env());
    ASSERT_TRUE(ws.has_value());
    operation.prepare(*ws, fx);
  }
  files.arm(fx.base());
  Manifest after;
  {
    auto ws = Workspace::open(fx.root(), files.env());
    ASSERT_TRUE(ws.has_value()) << ws.error().display();
    ASSERT_TRUE(operation.run(*ws, fx).has_value());
    after = ws->catalog.manifest();
  }
  files.cut();
  auto reopened = Workspace::open(fx.root(), files.env());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
  EXPECT_TRUE(reopened->catalog.manifest() == after) << "the change had returned; its catalog is lost";
  for (const auto& e : reopened->catalog.entries()) {
    if (!e.materialized || e.metadata.entry_type != EntryType::File) continue;
    const std::string path = reopened->materializer.materialized_path(e.virtual_path).value();
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << "named but lost: " << path;
    if (strategy == MaterializeStrategy::Symlink) {
      EXPECT_EQ(std::filesystem::read_symlink(path).string(), e.source_path.bytes) << path;
    } else {
      EXPECT_EQ(read_file(path), read_file(e.source_path.bytes)) << "placed copy lost its bytes: " << path;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, CatalogWhereTheFileSystemFlushReachesNothing,
                         ::testing::Combine(::testing::Values(kMap, kUnmap, kRefresh, kMkdir),
                                            ::testing::Values(MaterializeStrategy::Reflink,
                                                              MaterializeStrategy::Symlink)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  std::string(to_text(std::get<1>(info.param)));
                         });

const Operation kOperations[] = {kMap,    kMapBatch,       kMkdir,   kCp,    kMv,
                                 kRename, kUnmap, kRmdirRecursive, kRefresh, kBatch};
const MaterializeStrategy kPlacingStrategies[] = {MaterializeStrategy::Reflink, MaterializeStrategy::Symlink};

std::vector<std::tuple<Operation, MaterializeStrategy>> cases() {
  std::vector<std::tuple<Operation, MaterializeStrategy>> out;
  for (const Operation& op : kOperations) {
    for (MaterializeStrategy strategy : kPlacingStrategies) out.emplace_back(op, strategy);
  }
  return out;
}

std::string test_name(const ::testing::TestParamInfo<WorkspacePowerCut::ParamType>& info) {
  return std::string(std::get<0>(info.param).name) + std::string(to_text(std::get<1>(info.param)));
}

INSTANTIATE_TEST_SUITE_P(Operations, WorkspacePowerCut, ::testing::ValuesIn(cases()), test_name);
// Not yet the refresh: after a cut while it replaces a node, recovery on such a file system may
// still lose the node it replaced.
std::vector<std::tuple<Operation, MaterializeStrategy>> fuse_mount_cases() {
  std::vector<std::tuple<Operation, MaterializeStrategy>> out;
  for (const Operation& op : {kMap, kMapBatch, kMkdir, kCp, kMv, kRename, kBatch, kUnmap, kRmdirRecursive}) {
    for (MaterializeStrategy strategy : kPlacingStrategies) out.emplace_back(op, strategy);
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Operations, WorkspacePowerCutOnAFuseMount, ::testing::ValuesIn(fuse_mount_cases()), test_name);

}  // namespace
}  // namespace brindlex::test
