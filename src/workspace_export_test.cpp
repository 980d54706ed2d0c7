/*
 * Checks the export through workspaces built with the Virtual strategy, so entries are catalogued
 * without files being placed. It covers forward, reverse and base-relative maps, a base that does
 * not hold every file, a source shared by two entries, a base that cannot be canonicalised, and
 * the path helper on its own.
 */
#include <gtest/gtest.h>

#include "export.hpp"
#include "testing/workspace_fixture.hpp"

namespace brindlex::test {
namespace {

// Export of the source <-> virtual mapping (workspace_export.cpp), through a workspace.
using ExportTest = WorkspaceTest;

TEST_F(ExportTest, MapsFileEntriesInByteOrder) {
  source_file("src/docs/a.txt", "a");
  source_file("src/B", "b");
  Workspace ws = init(MaterializeStrategy::Virtual);
  ASSERT_TRUE(ws.map_batch({{SourcePath{src("src/docs/a.txt")}, vp("/docs/a.txt")},
                            {SourcePath{src("src/B")}, vp("/B")}})
                  .has_value());
  // The directory entry must not appear in any map; only the two files do.
  ASSERT_TRUE(ws.mkdir(vp("/empty")).has_value());

  auto forward = ws.export_mapping(false, std::nullopt);
  ASSERT_TRUE(forward.has_value());
  EXPECT_EQ(*forward, (ExportMap{{src("src/B"), "/B"}, {src("src/docs/a.txt"), "/docs/a.txt"}}));
  auto reverse = ws.export_mapping(true, std::nullopt);
  EXPECT_EQ(*reverse, (ExportMap{{"/B", src("src/B")}, {"/docs/a.txt", src("src/docs/a.txt")}}));
  EXPECT_EQ(reverse->begin()->first, "/B");  // "B" sorts before "d" byte-wise

  // Names under the base are joined with '/', so "src/docs/a.txt" becomes "docs/a.txt".
  auto relative = ws.export_mapping(false, src("src"));
  EXPECT_EQ(*relative, (ExportMap{{"B", "/B"}, {"docs/a.txt", "/docs/a.txt"}}));
  auto own = ws.export_mapping(false, src("src/B"));
  ASSERT_FALSE(own.has_value());  // the other file is not under that base
  EXPECT_EQ(own.error().payload(),
            "source path " + src("src/docs/a.txt") + " is not under base \"" + src("src/B") + "\"");
}

TEST_F(ExportTest, RejectsDuplicatesForwardButNotReversed) {
  source_file("f", "1");
  Workspace ws = init(MaterializeStrategy::Virtual);
  ASSERT_TRUE(ws.map_batch({{SourcePath{src("f")}, vp("/one")}}).has_value());
  // The copy adds a second virtual path backed by the same source, so the forward keys collide.
  ASSERT_TRUE(ws.cp(vp("/one"), vp("/two")).has_value());
  auto forward = ws.export_mapping(false, std::nullopt);
  ASSERT_FALSE(forward.has_value());
  EXPECT_EQ(forward.error().payload(),
            "duplicate source path " + src("f") + ": maps to both /one and the current entry");
  EXPECT_EQ(ws.export_mapping(true, std::nullopt)->size(), 2u);
  // A base that does not exist fails canonicalisation before any entry is looked at.
  auto missing = ws.export_mapping(false, std::string("/no/such/base"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().payload(),
            "cannot canonicalize relative_to base \"/no/such/base\": No such file or directory (os error 2)");
}

TEST(RelativeSourceExportPath, DropsDotsAndJoinsWithSlashes) {
  EXPECT_EQ(relative_source_export_path(""), "");
  EXPECT_EQ(relative_source_export_path("./a/./b"), "a/b");
  // ".." is kept as written, not resolved.
  EXPECT_EQ(relative_source_export_path("a/../b"), "a/../b");
  EXPECT_EQ(relative_source_export_path("x/\xff"), "x/\xEF\xBF\xBD");
}

}  // namespace
}  // namespace brindlex::test
