// The mount's read-only door to a workspace: what one load lists, and when a save by another
// writer is seen.
#include "mount_source.hpp"

#include <gtest/gtest.h>

#include "testing/workspace_fixture.hpp"

namespace brindlex {
namespace {

// Each test below gets a workspace root and a source directory from the fixture, and writes files
// into that source directory with source_file.
class MountSourceTest : public test::WorkspaceTest {};

// Traces changed() through its cycle: true before any load, false just after one, true once the
// workspace saves again, and false after that save is loaded.
TEST_F(MountSourceTest, ListsTheSavedCatalogAndSeesEachLaterSave) {
  source_file("a.txt", "alpha");
  Workspace ws = init(MaterializeStrategy::Virtual);
  ASSERT_TRUE(ws.map(SourcePath{src()}, vp("/m")).has_value());
  auto source = MountSource::open(root(), std::nullopt);
  ASSERT_TRUE(source.has_value());
  EXPECT_TRUE(source->changed());  // nothing loaded yet
  auto listing = source->load();
  ASSERT_TRUE(listing.has_value()) << listing.error().display();
  // One load lists exactly as many entries as the live workspace's catalog holds.
  EXPECT_EQ((*listing)->catalog.entries().size(), ws.catalog.entries().size());
  EXPECT_EQ((*listing)->containment_roots, std::vector<SourcePath>{SourcePath{src()}});
  EXPECT_EQ((*listing)->placed_root, "");  // a virtual workspace's bytes are its sources'
  EXPECT_FALSE(source->changed());
  ASSERT_TRUE(ws.mkdir(vp("/later")).has_value());  // another writer's save
  EXPECT_TRUE(source->changed());
  auto again = source->load();
  ASSERT_TRUE(again.has_value());
  EXPECT_NE((*again)->catalog.find("/later"), nullptr);
  EXPECT_FALSE(source->changed());
}

// A reflink workspace gives the listing its root as placed_root, so the bytes of a placed entry
// come from its copy.
TEST_F(MountSourceTest, AReflinkWorkspaceIsReadFromItsPlacedCopies) {
  source_file("a.txt", "alpha");
  Workspace ws = init(MaterializeStrategy::Reflink);
  ASSERT_TRUE(ws.map(SourcePath{src()}, vp("/m")).has_value());
  auto source = MountSource::open(root(), std::nullopt);
  auto listing = source->load();
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ((*listing)->placed_root, root());
  const CatalogEntry* entry = (*listing)->catalog.find("/m/a.txt");
  ASSERT_NE(entry, nullptr);
  auto opened = open_entry_bytes(fs::local(), **listing, *entry);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->status.ino, fs::local().stat(root("m/a.txt"))->ino);  // the copy, not the source
}

// The snapshot is taken before the unmap, so its catalog still lists /m/a.txt although the live
// workspace no longer does. The snapshot's own directory is added last among its containment
// roots.
TEST_F(MountSourceTest, ASnapshotListsItsOwnCatalogAndHoldsReadsInItsDirectoryToo) {
  source_file("a.txt", "alpha");
  Workspace ws = init(MaterializeStrategy::Symlink);
  ASSERT_TRUE(ws.map(SourcePath{src()}, vp("/m")).has_value());
  auto view = ws.snapshot("s");
  ASSERT_TRUE(view.has_value());
  ASSERT_TRUE(ws.unmap(vp("/m")).has_value());
  auto source = MountSource::open(root(), "s");
  ASSERT_TRUE(source.has_value());
  auto listing = source->load();
  ASSERT_TRUE(listing.has_value()) << listing.error().display();
  EXPECT_NE((*listing)->catalog.find("/m/a.txt"), nullptr);
  EXPECT_EQ((*listing)->containment_roots.back().bytes, view->root);
  // open rejects a name that is not a snapshot name without reading anything.
  EXPECT_FALSE(MountSource::open(root(), "../x").has_value());
  // A well-formed but absent snapshot opens fine and fails only at load, as EntryNotFound.
  auto missing = MountSource::open(root(), "absent")->load();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::EntryNotFound);
}

}  // namespace
}  // namespace brindlex
