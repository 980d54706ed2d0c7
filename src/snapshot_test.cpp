#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lock.hpp"
#include "snapshot.hpp"
#include "testing/child.hpp"
#include "testing/lock_holder.hpp"
#include "testing/faulty_fs.hpp"
#include "testing/power_cut_fs.hpp"
#include "testing/workspace_fixture.hpp"

namespace brindlex::test {
namespace {

using namespace std::literals;

constexpr std::uint64_t kSecond = 1'000'000'000;

// What is at `path` itself (links not followed); nullopt when nothing is.
std::optional<fs::NodeKind> kind_at(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return fs::NodeKind::Symlink;
  if (S_ISDIR(st.st_mode)) return fs::NodeKind::Directory;
  if (S_ISREG(st.st_mode)) return fs::NodeKind::File;
  return fs::NodeKind::Other;
}

std::string link_target(const std::string& path) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(path, ec);
  EXPECT_FALSE(ec) << path;
  return target.string();
}

// Where the link at `path` leads, as a path (its target read from the link's own directory, not
// followed further). Relative targets are expected: they resolve however the root was named.
std::string link_points_at(const std::string& path) {
  const std::string target = link_target(path);
  EXPECT_FALSE(target.starts_with("/")) << path << " -> " << target;
  return (std::filesystem::path(path).parent_path() / target).lexically_normal().string();
}

// Every path under `dir` (relative, sorted), links listed but not followed.
std::vector<std::string> tree_of(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    found.push_back(it->path().lexically_relative(dir).string());
  }
  std::ranges::sort(found);
  return found;
}

void make_link(const std::string& target, const std::string& at) {
  ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
}

// Moves a manual clock up to the real time: the workspace waits for the file system's clock to
// pass what it wrote, which a clock left in the past would never do.
void catch_up(ManualClock& clock) {
  const std::uint64_t real = fs::system_clock().now_epoch_ns();
  if (real > clock.now_epoch_ns()) clock.advance(real - clock.now_epoch_ns());
}

// The bytes read, or a marker that cannot be mistaken for content.
std::string text_of(const Result<std::string>& read) {
  return read ? *read : "<error: " + read.error().display() + ">";
}

std::string strategy_name(const ::testing::TestParamInfo<MaterializeStrategy>& info) {
  switch (info.param) {
    case MaterializeStrategy::Reflink: return "Reflink";
    case MaterializeStrategy::Symlink: return "Symlink";
    case MaterializeStrategy::Virtual: return "Virtual";
  }
  return "Unknown";
}

// A workspace mapping src/ (f, d/g) at /m: entries /m, /m/d, /m/d/g, /m/f.
class SnapshotTest : public WorkspaceTest {
 protected:
  Workspace mapped(MaterializeStrategy strategy = MaterializeStrategy::Reflink, Env env = {}) {
    source_file("f", "ff");
    source_file("d/g", "ggg");
    Workspace ws = init(strategy, std::move(env));
    EXPECT_TRUE(ws.map(SourcePath{src()}, vp("/m")).has_value());
    return ws;
  }

  std::string snapshots() const { return root(".brindlex/snapshots"); }
  std::string snap(std::string_view name, std::string_view rel = {}) const {
    std::string path = snapshots() + "/" + std::string(name);
    return rel.empty() ? path : path + "/" + std::string(rel);
  }
  Manifest snap_manifest(std::string_view name) const {
    auto m = manifest::load(snap(name, "manifest.json"));
    EXPECT_TRUE(m.has_value()) << name;
    return m ? *m : Manifest{};
  }
  std::string outside(std::string_view rel = {}) const {
    return rel.empty() ? dir_.join("outside") : dir_.join("outside/" + std::string(rel));
  }
  // A directory outside every root, holding one file.
  void make_outside() {
    ASSERT_EQ(::mkdir(outside().c_str(), 0777), 0);
    write_file(outside("keep"), "outside");
  }
};

class SnapshotStrategyTest : public SnapshotTest, public ::testing::WithParamInterface<MaterializeStrategy> {};

TEST_P(SnapshotStrategyTest, RecordsTheCatalogAndLinksEveryPlacedFile) {
  ManualClock clock;
  catch_up(clock);
  Workspace ws = mapped(GetParam(), Env{&fs::local(), &clock, {}});
  // Hashes and a directory entry of its own, so every kind of field is there to be copied.
  ASSERT_TRUE(ws.refresh_with_hash_verification(true).has_value());
  ASSERT_TRUE(ws.mkdir(vp("/e")).has_value());
  ASSERT_TRUE((*ws.catalog.get(vp("/m/f")))->content_hash.has_value());
  const Manifest before = saved(ws);
  clock.advance(90 * kSecond);

  auto view = ws.snapshot("s");
  ASSERT_TRUE(view.has_value()) << view.error().display();

  Manifest expected = ws.catalog.manifest();
  expected.strategy = MaterializeStrategy::Symlink;
  expected.updated_at_epoch_secs = clock.now_epoch_ns() / kSecond;
  ASSERT_NE(expected.updated_at_epoch_secs, before.updated_at_epoch_secs);
  EXPECT_EQ(snap_manifest("s"), expected);
  EXPECT_EQ(view->catalog.manifest(), expected);
  EXPECT_EQ(view->name, "s");
  EXPECT_EQ(view->root, snap("s"));
  // The workspace itself is left as it was.
  EXPECT_EQ(saved(ws), before);
  EXPECT_EQ(ws.catalog.manifest(), before);

  if (GetParam() == MaterializeStrategy::Virtual) {
    EXPECT_EQ(tree_of(snap("s")), std::vector<std::string>{"manifest.json"});
    return;
  }
  EXPECT_EQ(tree_of(snap("s")), (std::vector<std::string>{"e", "m", "m/d", "m/d/g", "m/f", "manifest.json"}));
  for (const char* dir : {"e", "m", "m/d"}) EXPECT_EQ(kind_at(snap("s", dir)), fs::NodeKind::Directory) << dir;
  for (const char* file : {"m/f", "m/d/g"}) {
    EXPECT_EQ(kind_at(snap("s", file)), fs::NodeKind::Symlink) << file;
    EXPECT_EQ(link_points_at(snap("s", file)), root(file));
  }
  EXPECT_EQ(read_file(snap("s", "m/d/g")), "ggg");
}

TEST_P(SnapshotStrategyTest, WriteIsCopyOnWriteAndSaved) {
  ManualClock clock;
  catch_up(clock);
  Workspace ws = mapped(GetParam(), Env{&fs::local(), &clock, {}});
  const std::string placed = GetParam() == MaterializeStrategy::Virtual ? "" : read_file(root("m/f"));
  auto view = ws.snapshot("s");
  ASSERT_TRUE(view.has_value());
  clock.advance(7 * kSecond);

  for (std::string_view content : {"first!"sv, "second"sv}) {  // over the link, then over its own file
    ASSERT_TRUE(view->write(vp("/m/f"), content).has_value());
    EXPECT_EQ(kind_at(snap("s", "m/f")), fs::NodeKind::File);
    EXPECT_EQ(read_file(snap("s", "m/f")), content);
    auto read = view->read_bytes(vp("/m/f"));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, content);
  }
  const CatalogEntry& e = **view->stat(vp("/m/f"));
  EXPECT_EQ(e.source_path.bytes, snap("s", "m/f"));
  EXPECT_EQ(e.metadata.size_bytes, 6u);
  EXPECT_EQ(e.metadata.mtime_ns, clock.now_epoch_ns());
  EXPECT_EQ(e.metadata.entry_type, EntryType::File);
  EXPECT_TRUE(e.materialized);
  // Saved, and what a fresh view reads.
  EXPECT_EQ(snap_manifest("s"), view->catalog.manifest());
  auto reopened = ws.open_snapshot("s");
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->catalog.manifest(), view->catalog.manifest());
  // The workspace, its placed file and the source are untouched; nothing is left beside the file.
  EXPECT_EQ(read_file(src("f")), "ff");
  if (GetParam() != MaterializeStrategy::Virtual) {
    EXPECT_EQ(read_file(root("m/f")), placed);
  }
  EXPECT_EQ((*ws.catalog.get(vp("/m/f")))->source_path.bytes, src("f"));
  EXPECT_EQ(saved(ws), ws.catalog.manifest());
  const auto names = tree_of(snap("s", "m"));
  EXPECT_TRUE(std::ranges::none_of(names, [](const std::string& n) { return n.contains(".brindlex-"); }))
      << ::testing::PrintToString(names);
}

TEST_P(SnapshotStrategyTest, WriteToAPathWithoutEntryAddsAFileEntry) {
  Workspace ws = mapped(GetParam());
  auto view = ws.snapshot("s");
  ASSERT_TRUE(view.has_value());
  ASSERT_TRUE(view->write(vp("/n/x/y"), "abc").has_value());
  EXPECT_EQ(read_file(snap("s", "n/x/y")), "abc");
  auto e = view->stat(vp("/n/x/y"));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ((*e)->metadata.entry_type, EntryType::File);
  EXPECT_EQ((*e)->metadata.size_bytes, 3u);
  EXPECT_FALSE((*e)->content_hash.has_value());
  EXPECT_TRUE((*e)->materialized);
  EXPECT_EQ((*e)->source_path.bytes, snap("s", "n/x/y"));
  const Manifest on_disk = snap_manifest("s");
  EXPECT_EQ(on_disk, view->catalog.manifest());
  EXPECT_TRUE(std::ranges::any_of(on_disk.entries, [](const CatalogEntry& x) { return x.virtual_path.text() == "/n/x/y"; }));
  EXPECT_FALSE(ws.exists(vp("/n/x/y")));
}

// Also under the virtual strategy, where no directory was placed for /m/d in the snapshot tree.
TEST_P(SnapshotStrategyTest, WriteOntoADirectoryEntryFailsAndChangesNothing) {
  Workspace ws = mapped(GetParam());
  auto view = ws.snapshot("s");
  ASSERT_TRUE(view.has_value());
  const Manifest before = view->catalog.manifest();
  const auto tree = tree_of(snap("s"));
  auto written = view->write(vp("/m/d"), "x");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), ErrorKind::IoError);
  EXPECT_EQ(view->catalog.manifest(), before);
  EXPECT_EQ(snap_manifest("s"), before);
  EXPECT_EQ(tree_of(snap("s")), tree);
}

INSTANTIATE_TEST_SUITE_P(Strategies, SnapshotStrategyTest,
                         ::testing::Values(MaterializeStrategy::Reflink, MaterializeStrategy::Symlink,
                                           MaterializeStrategy::Virtual),
                         strategy_name);

TEST_F(SnapshotTest, LinksWhatIsPlacedEvenDanglingAndNothingElse) {
  Workspace ws = mapped(MaterializeStrategy::Symlink);
  make_outside();
  ASSERT_TRUE(ws.mkdir(vp("/e")).has_value());
  ASSERT_EQ(::unlink(src("f").c_str()), 0);         // root/m/f now dangles: still placed
  ASSERT_EQ(::unlink(root("m/d/g").c_str()), 0);    // nothing placed for /m/d/g
  ASSERT_EQ(::rmdir(root("e").c_str()), 0);         // nothing placed for /e
  auto view = ws.snapshot("s");
  ASSERT_TRUE(view.has_value()) << view.error().display();
  EXPECT_EQ(tree_of(snap("s")), (std::vector<std::string>{"m", "m/d", "m/f", "manifest.json"}));
  EXPECT_EQ(link_points_at(snap("s", "m/f")), root("m/f"));
  // Every entry is recorded all the same.
  EXPECT_EQ(snap_manifest("s").entries, ws.catalog.entries());

  // A directory of the workspace replaced by a link: nothing beyond it is linked.
  write_file(outside("g"), "not ours");
  ASSERT_EQ(::rmdir(root("m/d").c_str()), 0);
  make_link(outside(), root("m/d"));
  ASSERT_TRUE(ws.snapshot("t").has_value());
  EXPECT_FALSE(exists(snap("t", "m/d/g")));
  EXPECT_FALSE(exists(snap("t", "m/d/keep")));
}

// Names that are not one normal path component.
class SnapshotBadName : public SnapshotTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(SnapshotBadName, IsRefusedBeforeAnyFileSystemCall) {
  FaultyFileSystem faulty;
  Workspace ws = mapped(MaterializeStrategy::Reflink, faulty.env());
  ASSERT_TRUE(ws.snapshot("kept").has_value());
  faulty.reset();
  const std::string name = GetParam();
  auto made = ws.snapshot(name);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().kind(), ErrorKind::InvalidPath);
  auto opened = ws.open_snapshot(name);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), ErrorKind::InvalidPath);
  auto destroyed = ws.destroy_snapshot(name);
  ASSERT_FALSE(destroyed.has_value());
  EXPECT_EQ(destroyed.error().kind(), ErrorKind::InvalidPath);
  EXPECT_EQ(faulty.total_calls(), 0);
  EXPECT_TRUE(exists(snap("kept", "manifest.json")));
}

INSTANTIATE_TEST_SUITE_P(Names, SnapshotBadName,
                         ::testing::Values(""s, "."s, ".."s, "a/b"s, "/abs"s, "kept/"s, "a\0b"s, "\0"s,
                                           ".brindlex-new-1"s, ".brindlex-"s, "a\nb"s, "\n"s, "tab\there"s,
                                           "\x1b[31mred"s, "del\x7f"s, "\x1f"s, "back\\slash"s, "\\"s));

// A control character would break every line that names the snapshot, a backslash reads as a
// separator: refused with the name shown quoted, and one made by other means is not listed.
TEST_F(SnapshotTest, ANameWithAControlCharacterOrABackslashIsRefusedNamedAndNotListed) {
  Workspace ws = mapped();
  for (const std::string& name : {"a\nb"s, "back\\slash"s, "del\x7f"s}) {
    auto made = ws.snapshot(name);
    ASSERT_FALSE(made.has_value()) << name;
    EXPECT_EQ(made.error(),
              Error::invalid_path("snapshot name must hold no control character or backslash: " + quoted(name)));
  }
  EXPECT_EQ(quoted("a\nb"s), "\"a\\nb\"");  // shown on one line
  // Whole snapshots under such names, as an older version or a hand could leave them.
  for (const std::string& name : {"a\nb"s, "tab\there"s, "back\\slash"s, "del\x7f"s, "ok"s}) {
    ASSERT_TRUE(ws.snapshot("taken").has_value());
    ASSERT_EQ(::rename(snap("taken").c_str(), snap(name).c_str()), 0) << name;
  }
  auto listed = ws.list_snapshots();
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  EXPECT_EQ(*listed, std::vector<std::string>{"ok"});
}

TEST_F(SnapshotTest, ATakenNameIsRefusedUntilDestroyed) {
  Workspace ws = mapped();
  ASSERT_TRUE(ws.snapshot("s").has_value());
  write_file(src("f"), "changed");
  auto again = ws.snapshot("s");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), Error::already_exists("snapshot 's' already exists"));
  EXPECT_EQ(snap_manifest("s").entries, ws.catalog.entries());  // the first one, intact

  ASSERT_TRUE(ws.destroy_snapshot("s").has_value());
  EXPECT_FALSE(exists(snap("s")));
  EXPECT_TRUE(ws.snapshot("s").has_value());
  EXPECT_TRUE(exists(snap("s", "manifest.json")));
}

TEST_F(SnapshotTest, MissingNamesAreNotFound) {
  Workspace ws = mapped();
  const Error missing = Error::not_found("snapshot 'x' does not exist");
  for (bool with_snapshots_dir : {false, true}) {
    if (with_snapshots_dir) {
      ASSERT_TRUE(ws.snapshot("other").has_value());
    }
    auto opened = ws.open_snapshot("x");
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), missing);
    auto destroyed = ws.destroy_snapshot("x");
    ASSERT_FALSE(destroyed.has_value());
    EXPECT_EQ(destroyed.error(), missing);
  }
  EXPECT_FALSE(exists(snap("x")));
}

TEST_F(SnapshotTest, ListsDirectoriesWithUtf8NamesInByteOrder) {
  Workspace ws = mapped();
  auto none = ws.list_snapshots();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  for (const char* name : {"b", "\xc3\xa9", "B", "a"}) ASSERT_TRUE(ws.snapshot(name).has_value()) << name;
  write_file(snapshots() + "/file", "x");
  make_link(snap("a"), snapshots() + "/link");
  ASSERT_EQ(::mkdir((snapshots() + "/bad\xff").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(snap("empty").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(snap("manifest-is-a-dir").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(snap("manifest-is-a-dir", "manifest.json").c_str(), 0777), 0);
  // What a crashed snapshot or destroy leaves, even with a manifest, is no snapshot either.
  for (const char* leftover : {".brindlex-new-1", ".brindlex-old-2"}) {
    ASSERT_EQ(::rename(snap("b").c_str(), snap(leftover).c_str()), 0);
    ASSERT_TRUE(ws.snapshot("b").has_value());
  }
  auto names = ws.list_snapshots();
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (std::vector<std::string>{"B", "a", "b", "\xc3\xa9"}));
  // A directory without a manifest is no snapshot: not listed, and opening it names what is missing.
  auto opened = ws.open_snapshot("empty");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), ErrorKind::IoError);
  EXPECT_EQ(opened.error().os_errno(), ENOENT);
  EXPECT_NE(opened.error().payload().find(quoted(snap("empty", "manifest.json"))), std::string::npos)
      << opened.error().payload();
}

struct SnapshotFault {
  const char* label;
  FsOp op;
  int nth;
  std::string name_contains;
};

class SnapshotFailure : public SnapshotTest, public ::testing::WithParamInterface<SnapshotFault> {};

TEST_P(SnapshotFailure, LeavesNoSnapshotBehind) {
  FaultyFileSystem faulty;
  Workspace ws = mapped(MaterializeStrategy::Reflink, faulty.env());
  const Manifest before = saved(ws);
  const SnapshotFault& f = GetParam();
  faulty.fail_nth(f.op, f.nth, ENOSPC, f.name_contains);
  auto made = ws.snapshot("s");
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(faulty.injected(), 1);
  // Every failure names the path at fault.
  EXPECT_NE(made.error().display().find(snapshots()), std::string::npos) << made.error().display();
  EXPECT_FALSE(exists(snap("s")));
  EXPECT_EQ(tree_of(snapshots()), std::vector<std::string>{});  // nor a temporary
  auto names = ws.list_snapshots();
  ASSERT_TRUE(names.has_value());
  EXPECT_TRUE(names->empty());
  EXPECT_EQ(saved(ws), before);
  faulty.reset();
  ASSERT_TRUE(ws.snapshot("s").has_value());
  EXPECT_EQ(kind_at(snap("s", "m/d/g")), fs::NodeKind::Symlink);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SnapshotFailure,
    ::testing::Values(SnapshotFault{"FirstLink", FsOp::SymlinkAt, 1, ""}, SnapshotFault{"SecondLink", FsOp::SymlinkAt, 2, ""},
                      SnapshotFault{"TreeDirectory", FsOp::MakeDirAt, 2, "d"},  // the first is the temporary's
                      SnapshotFault{"ManifestWrite", FsOp::WriteAll, 1, "manifest"},
                      SnapshotFault{"ManifestRename", FsOp::RenameAt, 1, "manifest"},
                      SnapshotFault{"SnapshotsDirectory", FsOp::MakeDirAt, 1, "snapshots"},
                      SnapshotFault{"Temporary", FsOp::MakeDirAt, 1, ".brindlex-new-"},
                      SnapshotFault{"IntoPlace", FsOp::RenameAt, 1, ".brindlex-new-"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(SnapshotTest, ViewAnswersFromTheRecordAndReadsTheCurrentSource) {
  Workspace ws = mapped();
  auto view = ws.snapshot("s");
  ASSERT_TRUE(view.has_value());
  const SourceMetadata recorded = (*ws.catalog.get(vp("/m/f")))->metadata;
  write_file(src("f"), "a longer content");
  ASSERT_TRUE(ws.refresh().has_value());
  ASSERT_EQ((*ws.catalog.get(vp("/m/f")))->metadata.size_bytes, 16u);

  EXPECT_EQ((*view->stat(vp("/m/f")))->metadata, recorded);
  EXPECT_EQ(text_of(view->read_bytes(vp("/m/f"))), "a longer content");
  EXPECT_TRUE(view->exists(vp("/m/d")));
  EXPECT_FALSE(view->exists(vp("/m/nothing")));
  auto missing = view->stat(vp("/m/nothing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::EntryNotFound);
  auto dir = view->read_bytes(vp("/m/d"));
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error(), Error::invalid_path("cannot read directory: /m/d"));
}

// A written entry's hash described the content it replaced; it goes with it.
TEST_F(SnapshotTest, WrittenEntryDoesNotKeepTheOldContentHash) {
  Workspace ws = mapped();
  ASSERT_TRUE(ws.refresh_with_hash_verification(true).has_value());
  const auto old_hash = (*ws.catalog.get(vp("/m/f")))->content_hash;
  ASSERT_TRUE(old_hash.has_value());
  auto view = ws.snapshot("s");
  ASSERT_TRUE(view.has_value());
  ASSERT_TRUE(view->write(vp("/m/f"), "other content").has_value());
  EXPECT_NE((*view->stat(vp("/m/f")))->content_hash, old_hash);
  EXPECT_EQ(snap_manifest("s"), view->catalog.manifest());
}

struct WriteSaveFault {
  const char* label;
  const char* path;
};

class SnapshotWriteFailure : public SnapshotTest, public ::testing::WithParamInterface<WriteSaveFault> {};

TEST_P(SnapshotWriteFailure, LeavesTheSnapshotAsItWas) {
  FaultyFileSystem faulty;
  Workspace ws = mapped(MaterializeStrategy::Reflink, faulty.env());
  auto view = ws.snapshot("s");
  ASSERT_TRUE(view.has_value());
  const Catalog before = view->catalog;
  const Manifest on_disk = snap_manifest("s");
  const auto tree = tree_of(snap("s"));
  faulty.fail_nth(FsOp::RenameAt, 1, ENOSPC, "manifest");
  auto written = view->write(vp(GetParam().path), "new content");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(faulty.injected(), 1);
  EXPECT_EQ(view->catalog, before);
  EXPECT_EQ(snap_manifest("s"), on_disk);
  // The failed save may leave its temporary (the next save removes it); nothing else is new.
  auto after = tree_of(snap("s"));
  std::erase(after, "manifest.json.tmp");
  EXPECT_EQ(after, tree);
  EXPECT_EQ(kind_at(snap("s", "m/f")), fs::NodeKind::Symlink);
  EXPECT_EQ(link_points_at(snap("s", "m/f")), root("m/f"));
  // The view goes on working.
  faulty.reset();
  ASSERT_TRUE(view->write(vp(GetParam().path), "new content").has_value());
  EXPECT_EQ(text_of(view->read_bytes(vp(GetParam().path))), "new content");
  EXPECT_FALSE(exists(snap("s", "manifest.json.tmp")));
  EXPECT_EQ(snap_manifest("s"), view->catalog.manifest());
}

INSTANTIATE_TEST_SUITE_P(Paths, SnapshotWriteFailure,
                         ::testing::Values(WriteSaveFault{"OverALink", "/m/f"},
                                           WriteSaveFault{"NewPathWithParents", "/n/x/y"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(SnapshotTest, ExportMapsTheRecordedSources) {
  Workspace ws = mapped(MaterializeStrategy::Virtual);
  ASSERT_TRUE(ws.cp(vp("/m/f"), vp("/m/f2")).has_value());
  auto view = ws.snapshot("s");
  ASSERT_TRUE(view.has_value());

  auto forward = view->export_mapping(false, std::nullopt);
  ASSERT_FALSE(forward.has_value());
  EXPECT_EQ(forward.error().kind(), ErrorKind::EntryAlreadyExists);
  EXPECT_TRUE(forward.error().payload().starts_with("duplicate source " + src("f"))) << forward.error().payload();
  auto reverse = view->export_mapping(true, std::nullopt);
  ASSERT_TRUE(reverse.has_value());
  EXPECT_EQ(*reverse, (ExportMap{{"/m/d/g", src("d/g")}, {"/m/f", src("f")}, {"/m/f2", src("f")}}));

  // A written entry maps to the view's own file.
  ASSERT_TRUE(view->write(vp("/m/f2"), "mine").has_value());
  auto relative = view->export_mapping(false, dir_.path());
  ASSERT_TRUE(relative.has_value()) << relative.error().display();
  EXPECT_EQ(*relative, (ExportMap{{"src/d/g", "/m/d/g"}, {"src/f", "/m/f"}, {"ws/.brindlex/snapshots/s/m/f2", "/m/f2"}}));

  auto base = view->export_mapping(false, dir_.join("nowhere"));
  ASSERT_FALSE(base.has_value());
  EXPECT_EQ(base.error().kind(), ErrorKind::InvalidPath);
  EXPECT_TRUE(base.error().payload().starts_with("cannot canonicalize base ")) << base.error().payload();
  auto under = view->export_mapping(false, src("d"));
  ASSERT_FALSE(under.has_value());
  EXPECT_EQ(under.error().kind(), ErrorKind::InvalidPath);
  EXPECT_TRUE(under.error().payload().starts_with("source ")) << under.error().payload();
  EXPECT_TRUE(under.error().payload().contains(" is not under ")) << under.error().payload();
}

TEST_F(SnapshotTest, ViewOutlivesItsWorkspaceAndDestroysOnce) {
  std::optional<SnapshotWorkspace> view;
  {
    Workspace ws = mapped(MaterializeStrategy::Symlink);
    auto made = ws.snapshot("s");
    ASSERT_TRUE(made.has_value());
    view.emplace(std::move(*made));
  }
  EXPECT_EQ(text_of(view->read_bytes(vp("/m/d/g"))), "ggg");
  ASSERT_TRUE(view->write(vp("/m/d/g"), "own").has_value());
  EXPECT_EQ(text_of(view->read_bytes(vp("/m/d/g"))), "own");
  EXPECT_EQ(read_file(src("d/g")), "ggg");

  ASSERT_TRUE(view->destroy().has_value());
  EXPECT_FALSE(exists(snap("s")));
  EXPECT_TRUE(exists(snapshots()));
  EXPECT_EQ(read_file(root("m/d/g")), "ggg");
  EXPECT_TRUE(view->exists(vp("/m/f")));  // the catalog stays in memory
  auto again = view->destroy();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), ErrorKind::IoError);
  EXPECT_EQ(again.error().os_errno(), ENOENT);
}

// --- Containment ---

TEST_F(SnapshotTest, WriteReplacesALinkWhoseTargetBecameADirectory) {
  Workspace ws = mapped();
  auto view = ws.snapshot("s");
  ASSERT_TRUE(view.has_value());
  ASSERT_EQ(::unlink(root("m/f").c_str()), 0);
  ASSERT_EQ(::mkdir(root("m/f").c_str(), 0777), 0);
  ASSERT_TRUE(view->write(vp("/m/f"), "mine").has_value());
  EXPECT_EQ(kind_at(snap("s", "m/f")), fs::NodeKind::File);
  EXPECT_EQ(read_file(snap("s", "m/f")), "mine");
  EXPECT_TRUE(tree_of(root("m/f")).empty());
}

TEST_F(SnapshotTest, WriteRefusesADirectoryReplacedByALink) {
  Workspace ws = mapped();
  make_outside();
  auto view = ws.snapshot("s");
  ASSERT_TRUE(view.has_value());
  const Catalog before = view->catalog;
  ASSERT_GT(std::filesystem::remove_all(snap("s", "m/d")), 0u);
  make_link(outside(), snap("s", "m/d"));
  for (const char* path : {"/m/d/g", "/m/d/new/x"}) {
    auto written = view->write(vp(path), "escaped");
    ASSERT_FALSE(written.has_value()) << path;
    EXPECT_EQ(written.error().kind(), ErrorKind::IoError);
    EXPECT_TRUE(written.error().payload().contains("symbolic link")) << written.error().payload();
  }
  EXPECT_EQ(tree_of(outside()), std::vector<std::string>{"keep"});
  EXPECT_EQ(read_file(outside("keep")), "outside");
  EXPECT_EQ(view->catalog, before);
}

// Which directory of the snapshot machinery is swapped for a link to a moved copy outside.
enum class Swapped { SnapshotsDir, SnapshotDir };

class SnapshotSwappedDir : public SnapshotTest, public ::testing::WithParamInterface<Swapped> {};

TEST_P(SnapshotSwappedDir, IsNeverGoneThrough) {
  Workspace ws = mapped();
  auto view = ws.snapshot("s");
  ASSERT_TRUE(view.has_value());
  ASSERT_EQ(::mkdir(outside().c_str(), 0777), 0);
  const std::string moved = GetParam() == Swapped::SnapshotsDir ? snapshots() : snap("s");
  ASSERT_EQ(::rename(moved.c_str(), outside("moved").c_str()), 0);
  make_link(outside("moved"), moved);
  const auto outside_tree = tree_of(outside());

  auto expect_refused = [](const auto& result, const char* what) {
    ASSERT_FALSE(result.has_value()) << what;
    EXPECT_EQ(result.error().kind(), ErrorKind::IoError) << what;
    EXPECT_EQ(result.error().os_errno(), ELOOP) << what;
  };
  expect_refused(view->write(vp("/m/f"), "x"), "write");
  expect_refused(ws.open_snapshot("s"), "open_snapshot");
  if (GetParam() == Swapped::SnapshotsDir) {
    expect_refused(ws.snapshot("t"), "snapshot");
    expect_refused(ws.list_snapshots(), "list_snapshots");
    expect_refused(ws.destroy_snapshot("s"), "destroy_snapshot");
    expect_refused(view->destroy(), "destroy");
  } else {
    auto names = ws.list_snapshots();
    ASSERT_TRUE(names.has_value());
    EXPECT_TRUE(names->empty());
    // Destroying it removes the link, and only the link.
    ASSERT_TRUE(ws.destroy_snapshot("s").has_value());
    EXPECT_FALSE(exists(moved));
  }
  EXPECT_EQ(tree_of(outside()), outside_tree);
}

INSTANTIATE_TEST_SUITE_P(Dirs, SnapshotSwappedDir, ::testing::Values(Swapped::SnapshotsDir, Swapped::SnapshotDir),
                         [](const auto& info) {
                           return info.param == Swapped::SnapshotsDir ? "SnapshotsDir"s : "SnapshotDir"s;
                         });

class SnapshotDestroyForm : public SnapshotTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SnapshotDestroyForm, RemovesLinksNeverTheirTargets) {
  Workspace ws = mapped(MaterializeStrategy::Symlink);
  make_outside();
  ASSERT_EQ(::mkdir(outside("sub").c_str(), 0777), 0);
  write_file(outside("sub/deep"), "deep");
  auto view = ws.snapshot("s");
  ASSERT_TRUE(view.has_value());
  // Links planted in the snapshot tree: to an outside directory, to its file, to the workspace.
  make_link(outside(), snap("s", "m/out"));
  make_link(outside("sub"), snap("s", "m/d/sub"));
  make_link(outside("keep"), snap("s", "file-link"));
  make_link(root("m"), snap("s", "ws-link"));
  const auto outside_tree = tree_of(outside());

  const bool through_view = GetParam();
  auto destroyed = through_view ? view->destroy() : ws.destroy_snapshot("s");
  ASSERT_TRUE(destroyed.has_value()) << destroyed.error().display();
  EXPECT_FALSE(exists(snap("s")));
  EXPECT_EQ(tree_of(outside()), outside_tree);
  EXPECT_EQ(read_file(outside("keep")), "outside");
  EXPECT_EQ(read_file(outside("sub/deep")), "deep");
  EXPECT_EQ(read_file(root("m/f")), "ff");
  EXPECT_EQ(read_file(root("m/d/g")), "ggg");
  EXPECT_EQ(read_file(src("d/g")), "ggg");
  EXPECT_EQ(saved(ws), ws.catalog.manifest());
}

INSTANTIATE_TEST_SUITE_P(Forms, SnapshotDestroyForm, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "View"s : "Workspace"s; });

// --- Snapshots as units ---

TEST_F(SnapshotTest, AStaleObjectFreezesTheCatalogAsItIsSavedNow) {
  Workspace stale = mapped(MaterializeStrategy::Symlink);
  auto other = Workspace::open(root());
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->unmap(vp("/m/d")).has_value());
  ASSERT_TRUE(other->mkdir(vp("/new")).has_value());
  ASSERT_TRUE(stale.exists(vp("/m/d/g")));  // this object has not seen it

  auto view = stale.snapshot("s");
  ASSERT_TRUE(view.has_value()) << view.error().display();
  EXPECT_EQ(snap_manifest("s").entries, other->catalog.entries());
  EXPECT_EQ(view->catalog.entries(), other->catalog.entries());
  EXPECT_FALSE(view->exists(vp("/m/d/g")));
  EXPECT_TRUE(view->exists(vp("/new")));
  EXPECT_EQ(tree_of(snap("s")), (std::vector<std::string>{"m", "m/f", "manifest.json", "new"}));
}


TEST_F(SnapshotTest, EveryChangeOfASnapshotWaitsForTheLock) {
  Env env;
  env.lock_wait_ns = 0;  // fail at once instead of waiting
  Workspace ws = mapped(MaterializeStrategy::Reflink, env);
  auto view = ws.snapshot("s");
  ASSERT_TRUE(view.has_value());
  const auto tree = tree_of(snapshots());
  {
    OtherProcessLock holder(-1, root());
    auto locked = [&](const auto& result, const char* what) {
      ASSERT_FALSE(result.has_value()) << what;
      EXPECT_EQ(result.error().os_errno(), EWOULDBLOCK) << what;
      EXPECT_TRUE(result.error().payload().starts_with("workspace is locked by another process: " + root()))
          << what << ": " << result.error().payload();
    };
    locked(ws.snapshot("t"), "snapshot");
    locked(ws.destroy_snapshot("s"), "destroy_snapshot");
    locked(view->write(vp("/m/f"), "x"), "write");
    locked(view->destroy(), "destroy");
    // Reading takes no lock.
    ASSERT_TRUE(ws.open_snapshot("s").has_value());
    ASSERT_TRUE(ws.list_snapshots().has_value());
    EXPECT_EQ(tree_of(snapshots()), tree);
  }
  ASSERT_TRUE(view->write(vp("/m/f"), "x").has_value());
  ASSERT_TRUE(ws.snapshot("t").has_value());
  ASSERT_TRUE(view->destroy().has_value());
  ASSERT_TRUE(ws.destroy_snapshot("t").has_value());
  EXPECT_EQ(tree_of(snapshots()), std::vector<std::string>{});
}

// A process that dies part way through taking a snapshot (at a chosen step).
struct Crash {
  const char* label;
  FsOp op;
  int nth;
  const char* name_contains;
};

class SnapshotCrash : public SnapshotTest, public ::testing::WithParamInterface<Crash> {};

TEST_P(SnapshotCrash, LeavesNoSnapshotAndTheNameFree) {
  mapped(MaterializeStrategy::Symlink);
  const ChildEnd killed = run_in_child([&] {
    FaultyFileSystem faulty;
    faulty.before_nth(GetParam().op, GetParam().nth, [] { ::_exit(9); }, GetParam().name_contains);
    auto ws = Workspace::open(root(), faulty.env());
    if (ws) (void)ws->snapshot("s");
    return 0;  // the crash did not come
  });
  ASSERT_EQ(killed.code, 9);
  EXPECT_FALSE(exists(snap("s")));
  EXPECT_TRUE(exists(snap(".brindlex-new-" + std::to_string(killed.pid))));  // what the crash left

  auto ws = Workspace::open(root());
  ASSERT_TRUE(ws.has_value());
  auto listed = ws->list_snapshots();
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
  auto opened = ws->open_snapshot("s");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), Error::not_found("snapshot 's' does not exist"));
  auto view = ws->snapshot("s");
  ASSERT_TRUE(view.has_value()) << view.error().display();
  // The leftover went with the next snapshot operation.
  EXPECT_EQ(tree_of(snapshots()), (std::vector<std::string>{"s", "s/m", "s/m/d", "s/m/d/g", "s/m/f", "s/manifest.json"}));
}

INSTANTIATE_TEST_SUITE_P(Steps, SnapshotCrash,
                         ::testing::Values(Crash{"BeforeTheFirstLink", FsOp::SymlinkAt, 1, ""},
                                           Crash{"BetweenLinks", FsOp::SymlinkAt, 2, ""},
                                           Crash{"WritingTheManifest", FsOp::WriteAll, 1, "manifest"},
                                           Crash{"BeforeTheRenameIntoPlace", FsOp::RenameAt, 1, ".brindlex-new-"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(SnapshotTest, ADestroyCutShortFreesTheNameAndIsFinishedLater) {
  Workspace ws = mapped(MaterializeStrategy::Symlink);
  ASSERT_TRUE(ws.snapshot("s").has_value());
  const ChildEnd killed = run_in_child([&] {
    FaultyFileSystem faulty;
    // Part way through removing the tree: before the link m/d/g goes.
    faulty.before_nth(FsOp::UnlinkAt, 1, [] { ::_exit(9); }, "g");
    auto again = Workspace::open(root(), faulty.env());
    if (again) (void)again->destroy_snapshot("s");
    return 0;
  });
  ASSERT_EQ(killed.code, 9);
  const std::string leftover = snap(".brindlex-old-" + std::to_string(killed.pid));
  EXPECT_FALSE(exists(snap("s")));
  EXPECT_TRUE(exists(leftover));
  EXPECT_TRUE(ws.list_snapshots()->empty());
  ASSERT_TRUE(ws.snapshot("other").has_value());
  EXPECT_FALSE(exists(leftover));
  EXPECT_EQ(read_file(root("m/f")), "ff");  // never its targets
}

TEST_F(SnapshotTest, ErrorsNameThePathAtFault) {
  Workspace ws = mapped();
  const std::string long_name(300, 'n');
  auto too_long = ws.snapshot(long_name);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().os_errno(), ENAMETOOLONG);
  EXPECT_TRUE(too_long.error().payload().starts_with("cannot take snapshot " + quoted(snap(long_name)) + ": "))
      << too_long.error().payload();
  auto listed = ws.list_snapshots();
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());

  // A link that cannot be made is no clone failure: an I/O error naming the link.
  FaultyFileSystem faulty;
  auto wrapped = Workspace::open(root(), faulty.env());
  ASSERT_TRUE(wrapped.has_value());
  faulty.fail_nth(FsOp::SymlinkAt, 1, EDQUOT);
  auto link = wrapped->snapshot("s");
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().kind(), ErrorKind::IoError);
  EXPECT_EQ(link.error().os_errno(), EDQUOT);
  EXPECT_TRUE(link.error().payload().starts_with("cannot make the snapshot link " + quoted(snap("s", "m/f")) +
                                                  " -> " + quoted(root("m/f")) + ": "))
      << link.error().payload();
}

// --- Honest snapshots ---

// Changes the working directory for one test.
class InDirectory {
 public:
  explicit InDirectory(const std::string& dir) : before_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDirectory() { std::filesystem::current_path(before_); }

 private:
  std::filesystem::path before_;
};

TEST_F(SnapshotTest, LinksResolveForAWorkspaceOpenedByARelativeRootAndAfterAMove) {
  mapped(MaterializeStrategy::Reflink);
  {
    InDirectory here(dir_.path());
    auto ws = Workspace::open("ws");
    ASSERT_TRUE(ws.has_value());
    auto view = ws->snapshot("s");
    ASSERT_TRUE(view.has_value()) << view.error().display();
  }
  EXPECT_EQ(read_file(snap("s", "m/f")), "ff");
  EXPECT_EQ(read_file(snap("s", "m/d/g")), "ggg");
  // The whole workspace moved: its snapshot still reads its files.
  ASSERT_EQ(::rename(root().c_str(), dir_.join("moved").c_str()), 0);
  EXPECT_EQ(read_file(dir_.join("moved/.brindlex/snapshots/s/m/d/g")), "ggg");
}

TEST_F(SnapshotTest, ReadingAnEntryWhoseSourceIsGoneNamesThePathAndTheSource) {
  Workspace ws = mapped();
  auto view = ws.snapshot("s");
  ASSERT_TRUE(view.has_value());
  ASSERT_EQ(::unlink(src("d/g").c_str()), 0);
  auto read = view->read_bytes(vp("/m/d/g"));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), ErrorKind::IoError);
  EXPECT_EQ(read.error().os_errno(), ENOENT);
  EXPECT_EQ(read.error().payload(),
            "cannot read /m/d/g from its source " + quoted(src("d/g")) + ": " + Error::io(ENOENT).payload());
}


// A view's write cut short by a crash: killed before each file-system call in turn, or the power cut
// before each (what was not flushed is lost). The next open finishes or undoes it: the snapshot's
// manifest and its directory agree (as before the write, or as after it), nothing of the write is
// left in the snapshot directory, no journal or trash stays, and the user's own files there are
// untouched.
struct ViewWriteCase {
  const char* label;
  const char* path;
  bool over_earlier_write;  // the view wrote this path once already
};

class SnapshotWriteCrash : public SnapshotTest, public ::testing::WithParamInterface<ViewWriteCase> {
 protected:
  static constexpr std::string_view kContent = "the view's new bytes";
  static constexpr std::string_view kEarlier = "written before";

  // A fresh workspace with the snapshot "s" (and the earlier write, when the case has one), and the
  // user's own files in the snapshot directory: one at its top, one in a directory of theirs where
  // the new path "/n/x/y" makes its parent.
  void prepare(Env env) {
    std::filesystem::remove_all(root());
    Workspace ws = mapped(MaterializeStrategy::Reflink, env);
    auto view = ws.snapshot("s");
    ASSERT_TRUE(view.has_value()) << view.error().display();
    if (GetParam().over_earlier_write) {
      ASSERT_TRUE(view->write(vp(GetParam().path), kEarlier).has_value());
    }
    ASSERT_EQ(::mkdir(snap("s", "n").c_str(), 0777), 0);
    write_file(snap("s", "mine.txt"), "the user's own");
    write_file(snap("s", "n/mine.txt"), "the user's own, deeper");
  }

  // Every node of the snapshot directory: path, kind and content (a file's bytes, a link's target);
  // the manifest by name only (its times differ from run to run: it is compared as a manifest).
  std::vector<std::string> contents() const {
    std::vector<std::string> out;
    for (const std::string& rel : tree_of(snap("s"))) {
      if (rel == "manifest.json") {
        out.push_back(rel);
        continue;
      }
      const std::string path = snap("s", rel);
      const auto kind = kind_at(path);
      if (kind == fs::NodeKind::Symlink) {
        out.push_back(rel + " -> " + link_target(path));
      } else if (kind == fs::NodeKind::File) {
        out.push_back(rel + " = " + read_file(path));
      } else {
        out.push_back(rel + (kind == fs::NodeKind::Directory ? "/" : " ?"));
      }
    }
    return out;
  }

  // After the next open through `env`: the snapshot is as `before` (manifest and contents) or as the
  // finished write leaves it; as after, when `finished`.
  void expect_before_or_after(Env env, const Manifest& before, const std::vector<std::string>& before_contents,
                              const std::vector<std::string>& after_contents, bool finished) {
    auto ws = Workspace::open(root(), env);
    ASSERT_TRUE(ws.has_value()) << ws.error().display();
    auto view = ws->open_snapshot("s");
    ASSERT_TRUE(view.has_value()) << view.error().display();
    const Manifest found = snap_manifest("s");
    EXPECT_EQ(found, view->catalog.manifest());
    const auto now = contents();
    if (!finished && found == before) {
      EXPECT_EQ(now, before_contents) << "the manifest is as before, the directory is not";
    } else {
      // The manifest names the view's own file, which holds the new bytes; every other entry is as it was.
      const auto rel = std::string(GetParam().path).substr(1);
      const CatalogEntry* e = view->catalog.find(GetParam().path);
      ASSERT_NE(e, nullptr) << "the write is neither whole nor undone";
      EXPECT_EQ(e->source_path.bytes, snap("s", rel));
      EXPECT_EQ(e->metadata.size_bytes, kContent.size());
      EXPECT_EQ(text_of(view->read_bytes(vp(GetParam().path))), kContent);
      std::vector<CatalogEntry> others_found, others_before;
      for (const auto& x : found.entries) if (x.virtual_path.text() != GetParam().path) others_found.push_back(x);
      for (const auto& x : before.entries) if (x.virtual_path.text() != GetParam().path) others_before.push_back(x);
      EXPECT_EQ(others_found, others_before);
      EXPECT_EQ(now, after_contents) << "the manifest is as after, the directory is not";
    }
    for (const char* leftover : {"journal", "trash"}) {
      EXPECT_FALSE(exists(root(".brindlex/" + std::string(leftover)))) << leftover;
    }
    EXPECT_EQ(read_file(snap("s", "mine.txt")), "the user's own");
    EXPECT_EQ(read_file(snap("s", "n/mine.txt")), "the user's own, deeper");
    EXPECT_EQ(read_file(root("m/f")), "ff");  // never written through
  }

  // What the finished write leaves in the snapshot directory, and how many calls it makes.
  std::pair<std::vector<std::string>, int> finished_run() {
    PowerCutFileSystem files;
    prepare(files.env());
    files.arm(dir_.path());
    auto ws = Workspace::open(root(), files.env());
    EXPECT_TRUE(ws.has_value());
    auto view = ws->open_snapshot("s");
    EXPECT_TRUE(view.has_value());
    const int start = files.calls();
    EXPECT_TRUE(view->write(vp(GetParam().path), kContent).has_value());
    const int calls = files.calls() - start;
    auto after = contents();
    EXPECT_TRUE(std::ranges::none_of(after, [](const std::string& l) { return l.find(".brindlex-") != std::string::npos; }));
    return {std::move(after), calls};
  }
};

TEST_P(SnapshotWriteCrash, AKillAtAnyCallIsFinishedOrUndoneByTheNextOpen) {
  const auto [after, calls] = finished_run();
  ASSERT_FALSE(HasFailure());
  int crashes = 0;
  for (int k = 1; k < 5000; ++k) {
    SCOPED_TRACE("killed before call " + std::to_string(k));
    prepare(Env{});
    const Manifest before = snap_manifest("s");
    const auto before_contents = contents();
    const int code = run_in_child([&] {
      FaultyFileSystem faulty;
      auto ws = Workspace::open(root(), faulty.env());
      if (!ws) return 3;
      auto view = ws->open_snapshot("s");
      if (!view) return 3;
      faulty.reset();
      faulty.before_nth(FsOp::kCount, k, [] { ::_exit(42); });
      return view->write(vp(GetParam().path), kContent) ? 0 : 1;
    }).code;
    ASSERT_TRUE(code == 42 || code == 0) << code;
    expect_before_or_after(Env{}, before, before_contents, after, code == 0);
    if (HasFailure()) return;  // the first kill that goes wrong says enough
    if (code == 0) break;      // the write finished before call k: every kill has been tried
    ++crashes;
  }
  EXPECT_GE(crashes, calls / 2) << "the write made " << calls << " calls";
}

TEST_P(SnapshotWriteCrash, APowerCutAtAnyCallIsFinishedOrUndoneByTheNextOpen) {
  const auto [after, calls] = finished_run();
  ASSERT_FALSE(HasFailure());
  ASSERT_GT(calls, 0);
  for (int k = 1; k <= calls + 1; ++k) {
    SCOPED_TRACE("cut before call " + std::to_string(k) + " of " + std::to_string(calls));
    PowerCutFileSystem files;
    prepare(files.env());
    files.arm(dir_.path());
    const Manifest before = snap_manifest("s");
    const auto before_contents = contents();
    bool finished = false;
    {
      auto ws = Workspace::open(root(), files.env());
      ASSERT_TRUE(ws.has_value());
      auto view = ws->open_snapshot("s");
      ASSERT_TRUE(view.has_value());
      if (k <= calls) files.die_at(k);
      // Once the manifest is in place the write stands, whatever its tidying meets.
      finished = view->write(vp(GetParam().path), kContent).has_value();
      if (k > calls) {
        EXPECT_TRUE(finished);
      }
    }
    files.cut();
    expect_before_or_after(files.env(), before, before_contents, after, finished);
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, SnapshotWriteCrash,
                         ::testing::Values(ViewWriteCase{"OverALink", "/m/f", false},
                                           ViewWriteCase{"OverAnEarlierWrite", "/m/f", true},
                                           ViewWriteCase{"NewPathWithParents", "/n/x/y", false}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace brindlex::test
