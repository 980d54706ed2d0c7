/*
 * Tests how a workspace is made, opened and saved. `init_with_strategy` writes a fresh manifest
 * under the metadata directory, `open` reads it back and indexes its entries without writing, and
 * each changing operation stamps the catalog and saves it. Every test builds its own temporary
 * directory, so no state is shared between tests. Some tests write a manifest directly through the
 * helpers below to reach states init cannot make. The failure cases check the exact error
 * returned, and that the manifest on disk, the catalog in memory and the temporary beside the
 * manifest stay as they were.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "workspace.hpp"

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs.hpp"
#include "manifest.hpp"
#include "testing/by_path.hpp"
#include "testing/faulty_fs.hpp"
#include "testing/temp_dir.hpp"

namespace brindlex {
namespace {

using test::FaultyFileSystem;
using test::FsOp;
using test::ScopedTempDir;

// Splits at each newline. A last line with no newline is still returned, and a trailing newline
// adds no empty line, so the init test's count of eight covers only real lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The source path is the virtual path under "/src", so "/a" gives "/src/a". The metadata is the
// same fixed values for every entry, so entries made here differ only in their paths.
CatalogEntry file_entry(const std::string& virtual_path) {
  CatalogEntry e;
  e.virtual_path = VirtualPath::verbatim(virtual_path);
  e.source_path = SourcePath{"/src" + virtual_path};
  e.metadata = {1234, 5, EntryType::File};
  return e;
}

// Writes a manifest holding `m` into the workspace at `root` (made with init first).
void write_manifest(const std::string& root, const Manifest& m) {
  // ASSERT inside a void helper returns only from the helper on failure. The calling test carries
  // on, with the failure already recorded.
  ASSERT_TRUE(manifest::save(m, manifest::manifest_path_for(root)).has_value());
}

// The root's parents do not exist yet: init creates the whole chain before writing the manifest.
TEST(WorkspaceLifecycle, InitCreatesNestedRootAndWritesAnEmptyManifest) {
  ScopedTempDir dir;
  const std::string root = dir.join("a/b/root");
  // The two clock readings bracket init, so the recorded creation time must fall between them even
  // though its exact value is not known.
  const std::uint64_t before = Env{}.now_epoch_secs();
  auto ws = Workspace::init_with_strategy(root, MaterializeStrategy::Symlink);
  const std::uint64_t after = Env{}.now_epoch_secs();
  ASSERT_TRUE(ws.has_value()) << ws.error().display();

  EXPECT_EQ(ws->manifest_path, root + "/.brindlex/manifest.json");
  const std::string text = test::read_file(ws->manifest_path);
  // The saved manifest ends at its closing brace with no trailing newline.
  EXPECT_NE(text.back(), '\n');
  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 8u) << text;
  EXPECT_EQ(lines[0], "{");
  EXPECT_EQ(lines[1], "  \"version\": 1,");
  const std::uint64_t created = ws->catalog.manifest().created_at_epoch_secs;
  EXPECT_GE(created, before);
  EXPECT_LE(created, after);
  EXPECT_EQ(lines[2], "  \"created_at_epoch_secs\": " + std::to_string(created) + ",");
  // At init the update stamp equals the creation stamp, as no change has been saved yet.
  EXPECT_EQ(lines[3], "  \"updated_at_epoch_secs\": " + std::to_string(created) + ",");
  EXPECT_EQ(lines[4], "  \"strategy\": \"symlink\",");
  EXPECT_EQ(lines[5], "  \"source_roots\": [],");
  EXPECT_EQ(lines[6], "  \"entries\": []");
  EXPECT_EQ(lines[7], "}");

  EXPECT_EQ(ws->status(), (WorkspaceStatus{root, 0, 0, created, MaterializeStrategy::Symlink}));
  EXPECT_EQ(ws->backend->name(), "local");
  // A successful save leaves no temporary beside the manifest.
  EXPECT_FALSE(test::exists(ws->manifest_path + ".tmp"));
}

// Each test of this suite runs once for each of the three strategies.
class WorkspaceStrategy : public ::testing::TestWithParam<MaterializeStrategy> {};

// The chosen strategy must survive the round trip through the manifest into both the catalog and
// the materializer. The materializer's root is the workspace root itself.
TEST_P(WorkspaceStrategy, SurvivesInitAndOpen) {
  ScopedTempDir dir;
  ASSERT_TRUE(Workspace::init_with_strategy(dir.path(), GetParam()).has_value());
  auto ws = Workspace::open(dir.path());
  ASSERT_TRUE(ws.has_value()) << ws.error().display();
  EXPECT_EQ(ws->catalog.manifest().strategy, GetParam());
  EXPECT_EQ(ws->materializer.strategy, GetParam());
  EXPECT_EQ(ws->materializer.root, dir.path());
  EXPECT_EQ(ws->catalog.materialized_root(), dir.path());
  EXPECT_EQ(ws->manifest_path, dir.path() + "/.brindlex/manifest.json");
}

INSTANTIATE_TEST_SUITE_P(All, WorkspaceStrategy,
                         ::testing::Values(MaterializeStrategy::Reflink, MaterializeStrategy::Symlink,
                                           MaterializeStrategy::Virtual));

// The manifest is written directly, with three entries and one source root, so that open has
// something to index.
TEST(WorkspaceLifecycle, OpenReadsEntriesAndIndexesThemWithoutWriting) {
  ScopedTempDir dir;
  auto ws = Workspace::init_with_strategy(dir.path(), MaterializeStrategy::Virtual);
  ASSERT_TRUE(ws.has_value());
  Manifest m = ws->catalog.manifest();
  m.source_roots.push_back({SourcePath{"/src"}, VirtualPath::verbatim("/"), true});
  m.entries = {file_entry("/a"), file_entry("/b"), file_entry("/c")};
  m.updated_at_epoch_secs = 7;
  write_manifest(dir.path(), m);
  const std::string saved = test::read_file(ws->manifest_path);

  auto opened = Workspace::open(dir.path());
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(opened->catalog.manifest(), m);
  // A position is the index in entry order: "/b" is the second entry, so 1.
  EXPECT_EQ(opened->catalog.position("/b"), 1u);
  EXPECT_EQ(opened->status(), (WorkspaceStatus{dir.path(), 3, 1, 7, MaterializeStrategy::Virtual}));
  // Counted without building the catalog, the status is the same, the strategy included.
  EXPECT_EQ(Workspace::status_of(dir.path()), opened->status());
  // Opening wrote nothing: the manifest's bytes are unchanged and no temporary was left.
  EXPECT_EQ(test::read_file(ws->manifest_path), saved);
  EXPECT_FALSE(test::exists(ws->manifest_path + ".tmp"));
}

// The manual clock makes the update stamp predictable. A mkdir of a virtual directory places
// nothing on disk, yet it still stamps the catalog and saves it.
TEST(WorkspaceLifecycle, AnOperationThatChangesNothingOnDiskStillStampsAndSaves) {
  ScopedTempDir dir;
  test::ManualClock clock;
  Env env;
  env.clock = &clock;
  auto ws = Workspace::init_with_strategy(dir.path(), MaterializeStrategy::Virtual, env);
  ASSERT_TRUE(ws.has_value());
  // The clock counts nanoseconds: 5'000'000'000 is five seconds, so the update stamp is the
  // creation stamp plus 5.
  clock.advance(5'000'000'000);
  ASSERT_TRUE(ws->mkdir(VirtualPath::verbatim("/d")).has_value());
  EXPECT_EQ(ws->catalog.manifest().updated_at_epoch_secs, ws->catalog.manifest().created_at_epoch_secs + 5);
  EXPECT_EQ(manifest::load(ws->manifest_path).value(), ws->catalog.manifest());
}

// A second init replaces the manifest, so its entries are dropped. A materialised file and a
// snapshot directory left under the root survive untouched.
TEST(WorkspaceLifecycle, InitOverAnExistingWorkspaceReplacesOnlyTheManifest) {
  ScopedTempDir dir;
  auto first = Workspace::init_with_strategy(dir.path(), MaterializeStrategy::Symlink);
  ASSERT_TRUE(first.has_value());
  Manifest m = first->catalog.manifest();
  m.entries = {file_entry("/kept.txt")};
  write_manifest(dir.path(), m);
  test::write_file(dir.join("kept.txt"), "materialised");
  ASSERT_TRUE(fs::create_dir_all(fs::local(), dir.join(".brindlex/snapshots/s1"), 0777).has_value());

  auto second = Workspace::init_with_strategy(dir.path(), MaterializeStrategy::Virtual);
  ASSERT_TRUE(second.has_value());
  auto loaded = manifest::load(second->manifest_path);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->entries.empty());
  EXPECT_EQ(loaded->strategy, MaterializeStrategy::Virtual);
  EXPECT_EQ(test::read_file(dir.join("kept.txt")), "materialised");
  EXPECT_TRUE(test::exists(dir.join(".brindlex/snapshots/s1")));
}

// The manifest is written by hand to reach a layout init never produces.
TEST(WorkspaceLifecycle, OpenAppliesTheReadingRulesOfTheFile) {
  ScopedTempDir dir;
  ASSERT_TRUE(manifest::ensure_workspace_dir(dir.path()).has_value());
  const std::string path = manifest::manifest_path_for(dir.path());
  // No strategy key, unknown keys at two levels, an entry without a hash and one with null.
  test::write_file(path, R"({
  "version": 1, "created_at_epoch_secs": 3, "updated_at_epoch_secs": 4, "comment": {"any": [1, 2]},
  "source_roots": [],
  "entries": [
    {"virtual_path": "/x", "source_path": "/s/x", "note": null,
     "metadata": {"mtime_ns": 123456789012345678901234567890, "size_bytes": 1, "entry_type": "File"},
     "materialized": false},
    {"virtual_path": "/y", "source_path": "/s/y", "content_hash": null,
     "metadata": {"mtime_ns": 1, "size_bytes": 0, "entry_type": "Directory"}, "materialized": true}
  ]
})");
  auto ws = Workspace::open(dir.path());
  ASSERT_TRUE(ws.has_value()) << ws.error().display();
  // A manifest with no strategy key opens as reflink.
  EXPECT_EQ(ws->materializer.strategy, MaterializeStrategy::Reflink);
  ASSERT_EQ(ws->catalog.entries().size(), 2u);
  EXPECT_FALSE(ws->catalog.entries()[0].content_hash.has_value());
  EXPECT_FALSE(ws->catalog.entries()[1].content_hash.has_value());

  // The next save writes the canonical layout: unknown keys gone, hashes null, big mtime unchanged.
  ASSERT_TRUE(ws->mkdir(VirtualPath::verbatim("/z")).has_value());
  const std::string text = test::read_file(path);
  EXPECT_EQ(text, manifest::serialize(ws->catalog.manifest()).value());
  EXPECT_EQ(text.find("comment"), std::string::npos);
  EXPECT_EQ(text.find("note"), std::string::npos);
  // An mtime far beyond 64 bits is written back exactly as it was read.
  EXPECT_NE(text.find("\"mtime_ns\": 123456789012345678901234567890,"), std::string::npos);
  EXPECT_NE(text.find("\"strategy\": \"reflink\""), std::string::npos);
}

// Both cases must fail at once instead of hanging on a special file.
TEST(WorkspaceLifecycle, OpenRefusesAManifestThatIsNotARegularFileWithoutBlocking) {
  ScopedTempDir dir;
  ASSERT_TRUE(manifest::ensure_workspace_dir(dir.path()).has_value());
  const std::string path = manifest::manifest_path_for(dir.path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);  // no writer: a blocking open would never return
  auto fifo = Workspace::open(dir.path());
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error(), Error::io_message("the path is not a regular file"));
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);  // would stream without end, and is a link
  auto zero = Workspace::open(dir.path());
  ASSERT_FALSE(zero.has_value());
  // The link is refused rather than followed, and the error names the symbolic link.
  EXPECT_EQ(zero.error().os_errno(), ELOOP);
  EXPECT_NE(zero.error().payload().find("symbolic link"), std::string::npos) << zero.error().payload();
}

// One case of a manifest that open must reject, with the exact error expected.
struct OpenFailure {
  const char* name;
  std::string content;  // written as the manifest; empty: no manifest at all
  Error expected;
};

class WorkspaceOpenFails : public ::testing::TestWithParam<OpenFailure> {};

TEST_P(WorkspaceOpenFails, WithTheFileError) {
  ScopedTempDir dir;
  ASSERT_TRUE(manifest::ensure_workspace_dir(dir.path()).has_value());
  // For the empty case the file is not written at all, so open meets a missing manifest.
  if (!GetParam().content.empty()) test::write_file(manifest::manifest_path_for(dir.path()), GetParam().content);
  auto ws = Workspace::open(dir.path());
  ASSERT_FALSE(ws.has_value());
  EXPECT_EQ(ws.error(), GetParam().expected);
}

// The error texts are compared whole, positions included. The last two cases use the compact array
// form of the manifest. Its content hash must hold exactly 32 values, each at most 255.
INSTANTIATE_TEST_SUITE_P(
    Cases, WorkspaceOpenFails,
    ::testing::Values(
        OpenFailure{"MissingManifest", "", Error::io(ENOENT)},
        OpenFailure{"NotUtf8", "{\"version\": \"\xff\"}", Error::io_message("stream did not contain valid UTF-8")},
        OpenFailure{"Malformed", "{\n  \"version\": 1,\n  \"entries\": [}", Error::manifest_parse("expected value at line 3 column 15")},
        OpenFailure{"VersionTwo",
                    R"({"version":2,"created_at_epoch_secs":1,"updated_at_epoch_secs":1,"source_roots":[],"entries":[]})",
                    Error::manifest_parse("unsupported manifest version: 2 (expected 1)")},
        OpenFailure{"Hash31Numbers",
                    R"([1,1,1,"virtual",[],[["/a","/s",[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31],[1,1,"File"],false]]])",
                    Error::manifest_parse("invalid length 31, expected an array of 32 bytes at line 1 column 117")},
        OpenFailure{"HashNumberAbove255",
                    R"([1,1,1,"virtual",[],[["/a","/s",[256],[1,1,"File"],false]]])",
                    Error::manifest_parse("invalid value: integer `256`, expected u8 at line 1 column 34")}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed open creates nothing, neither under an existing root nor for a missing one. Both cases
// report ENOENT.
TEST(WorkspaceLifecycle, OpenNeverCreatesTheMetadataDirectoryOrTheRoot) {
  ScopedTempDir dir;
  auto existing_root = Workspace::open(dir.path());
  ASSERT_FALSE(existing_root.has_value());
  EXPECT_EQ(existing_root.error(), Error::io(ENOENT));
  EXPECT_FALSE(test::exists(dir.join(".brindlex")));

  auto missing_root = Workspace::open(dir.join("nowhere"));
  ASSERT_FALSE(missing_root.has_value());
  EXPECT_EQ(missing_root.error(), Error::io(ENOENT));
  EXPECT_FALSE(test::exists(dir.join("nowhere")));
}

// A missing manifest is an error. Open does not recreate it from what it remembers.
TEST(WorkspaceLifecycle, OpenAfterTheManifestWasDeletedFails) {
  ScopedTempDir dir;
  auto ws = Workspace::init_with_strategy(dir.path(), MaterializeStrategy::Virtual);
  ASSERT_TRUE(ws.has_value());
  ASSERT_EQ(::unlink(ws->manifest_path.c_str()), 0);
  auto reopened = Workspace::open(dir.path());
  ASSERT_FALSE(reopened.has_value());
  EXPECT_EQ(reopened.error(), Error::io(ENOENT));
}

// Only manifest.json is read. A garbage temporary left by an earlier crash does not stop the open.
TEST(WorkspaceLifecycle, OpenIgnoresAStaleTemporary) {
  ScopedTempDir dir;
  ASSERT_TRUE(Workspace::init_with_strategy(dir.path(), MaterializeStrategy::Virtual).has_value());
  test::write_file(dir.join(".brindlex/manifest.json.tmp"), "[1, 2, garbage");
  auto ws = Workspace::open(dir.path());
  ASSERT_TRUE(ws.has_value()) << ws.error().display();
  EXPECT_EQ(ws->materializer.strategy, MaterializeStrategy::Virtual);
}

// When the root path is a regular file, init fails with ENOTDIR and leaves the file's content as
// it was.
TEST(WorkspaceLifecycle, InitOnARootThatIsAFileFailsCreatingTheMetadataDirectory) {
  ScopedTempDir dir;
  const std::string root = dir.join("file");
  test::write_file(root, "not a directory");
  auto ws = Workspace::init_with_strategy(root, MaterializeStrategy::Virtual);
  ASSERT_FALSE(ws.has_value());
  EXPECT_EQ(ws.error(), Error::io(ENOTDIR));
  EXPECT_EQ(test::read_file(root), "not a directory");
}

// When the metadata path is a file, init fails with ENOTDIR and keeps the file as it was.
TEST(WorkspaceLifecycle, InitWithAMetadataFileFailsOnSaveAndKeepsTheDirectories) {
  ScopedTempDir dir;
  const std::string root = dir.join("root");
  ASSERT_EQ(::mkdir(root.c_str(), 0777), 0);
  test::write_file(root + "/.brindlex", "x");
  auto ws = Workspace::init_with_strategy(root, MaterializeStrategy::Virtual);
  ASSERT_FALSE(ws.has_value());
  EXPECT_EQ(ws.error(), Error::io(ENOTDIR));
  EXPECT_EQ(test::read_file(root + "/.brindlex"), "x");
}

// The fault injector lets the test fail one chosen call of the save.
TEST(WorkspaceLifecycle, FailedSaveLeavesTheManifestAndTheCatalogAsBefore) {
  ScopedTempDir dir;
  FaultyFileSystem faulty;
  auto ws = Workspace::init_with_strategy(dir.path(), MaterializeStrategy::Virtual, faulty.env());
  ASSERT_TRUE(ws.has_value());
  const std::string before = test::read_file(ws->manifest_path);
  const Catalog catalog_before = ws->catalog;

  // Fails the first rename involving "manifest.json", the step that puts the new manifest in
  // place. The temporary is already written by then.
  faulty.fail_nth(FsOp::RenameAt, 1, EACCES, "manifest.json");
  auto r = ws->mkdir(VirtualPath::verbatim("/new"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::io(EACCES));
  EXPECT_EQ(test::read_file(ws->manifest_path), before);
  EXPECT_EQ(ws->catalog, catalog_before);  // nothing is left in memory for a later save to write

  // The next save writes only "/other", so the reopened total of 1 shows that "/new" did not
  // linger in memory.
  ASSERT_TRUE(ws->mkdir(VirtualPath::verbatim("/other")).has_value());
  EXPECT_EQ(Workspace::open(dir.path()).value().status().total_entries, 1u);
}

// The source file's name ends in a byte that is not valid UTF-8, which the manifest cannot hold.
TEST(WorkspaceLifecycle, ANonUtf8SourcePathIsAWriteErrorAndChangesNothing) {
  ScopedTempDir dir;
  auto ws = Workspace::init_with_strategy(dir.join("ws"), MaterializeStrategy::Virtual);
  ASSERT_TRUE(ws.has_value());
  const std::string before = test::read_file(ws->manifest_path);
  const std::string odd = dir.join("odd\x80");
  test::write_file(odd, "x");
  auto r = ws->map_batch({{SourcePath{odd}, VirtualPath::verbatim("/bad")}});
  ASSERT_FALSE(r.has_value());
  // The save is refused as a manifest write error that quotes the path. The manifest, the entry
  // count and the temporary are all checked as before.
  EXPECT_EQ(r.error().display(), "Manifest write error: path contains invalid UTF-8 characters: " + quoted(odd));
  EXPECT_EQ(test::read_file(ws->manifest_path), before);
  EXPECT_EQ(ws->status().total_entries, 0u);
  EXPECT_FALSE(test::exists(ws->manifest_path + ".tmp"));
}

}  // namespace
}  // namespace brindlex
