#include <gtest/gtest.h>

#include "testing/workspace_fixture.hpp"

namespace brindlex::test {
namespace {

class QueryTest : public WorkspaceTest {
 protected:
  Workspace mapped() {
    source_file("docs/a.txt", "hello");
    source_file("b.md", "bb");
    Workspace ws = init(MaterializeStrategy::Virtual);
    EXPECT_TRUE(ws.map(SourcePath{src()}, vp("/s")).has_value());
    return ws;
  }
};

TEST_F(QueryTest, StatAndExistsAnswerFromTheCatalog) {
  Workspace ws = mapped();
  auto st = ws.stat(vp("/s/docs/a.txt"));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->size_bytes, 5u);
  EXPECT_EQ(st->entry_type, EntryType::File);
  EXPECT_EQ(st->source_path.bytes, src("docs/a.txt"));
  EXPECT_EQ(ws.stat(vp("/s/docs"))->entry_type, EntryType::Directory);
  EXPECT_TRUE(ws.exists(vp("/s")));
  EXPECT_FALSE(ws.exists(vp("/")));
  auto relative = ws.stat(vp("s/b.md"));
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().kind(), ErrorKind::EntryNotFound);
  EXPECT_EQ(relative.error().payload(), "s/b.md");
}

TEST_F(QueryTest, ReadBytesReadsTheCurrentSource) {
  Workspace ws = mapped();
  write_file(src("docs/a.txt"), "changed!");
  EXPECT_EQ(ws.read_bytes(vp("/s/docs/a.txt")).value(), "changed!");
  EXPECT_EQ(ws.stat(vp("/s/docs/a.txt"))->size_bytes, 5u);
  auto dir = ws.read_bytes(vp("/s/docs"));
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().payload(), "cannot read directory /s/docs");
  ASSERT_EQ(::unlink(src("b.md").c_str()), 0);
  auto gone = ws.read_bytes(vp("/s/b.md"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), ErrorKind::IoError);
}

TEST_F(QueryTest, RglobMatchesInCatalogOrder) {
  Workspace ws = mapped();
  const auto texts = [&](std::string_view pattern) {
    std::vector<std::string> out;
    const auto matched = ws.rglob(pattern);
    for (const CatalogEntry* e : matched.value()) out.push_back(e->virtual_path.text());
    return out;
  };
  EXPECT_TRUE(texts("*.txt").empty());
  EXPECT_EQ(texts("**/*.txt"), std::vector<std::string>{"/s/docs/a.txt"});
  EXPECT_EQ(texts("/s/**").size(), 3u);
  auto bad = ws.rglob("[a");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().payload(),
            "invalid glob pattern: error parsing glob '[a': unclosed character class; missing ']'");
}

TEST_F(QueryTest, ExportMapsFileEntriesInByteOrder) {
  source_file("src/docs/a.txt", "a");
  source_file("src/B", "b");
  Workspace ws = init(MaterializeStrategy::Virtual);
  ASSERT_TRUE(ws.map_batch({{SourcePath{src("src/docs/a.txt")}, vp("/docs/a.txt")},
                            {SourcePath{src("src/B")}, vp("/B")}})
                  .has_value());
  ASSERT_TRUE(ws.mkdir(vp("/empty")).has_value());

  auto forward = ws.export_mapping(false, std::nullopt);
  ASSERT_TRUE(forward.has_value());
  EXPECT_EQ(*forward, (ExportMap{{src("src/B"), "/B"}, {src("src/docs/a.txt"), "/docs/a.txt"}}));
  auto reverse = ws.export_mapping(true, std::nullopt);
  EXPECT_EQ(*reverse, (ExportMap{{"/B", src("src/B")}, {"/docs/a.txt", src("src/docs/a.txt")}}));
  EXPECT_EQ(reverse->begin()->first, "/B");  // "B" sorts before "d" byte-wise

  auto relative = ws.export_mapping(false, src("src"));
  EXPECT_EQ(*relative, (ExportMap{{"B", "/B"}, {"docs/a.txt", "/docs/a.txt"}}));
  auto own = ws.export_mapping(false, src("src/B"));
  ASSERT_FALSE(own.has_value());  // the other file is not under that base
  EXPECT_EQ(own.error().payload(),
            "source path " + src("src/docs/a.txt") + " is not under base \"" + src("src/B") + "\"");
}

TEST_F(QueryTest, ExportRejectsDuplicatesForwardButNotReversed) {
  source_file("f", "1");
  Workspace ws = init(MaterializeStrategy::Virtual);
  ASSERT_TRUE(ws.map_batch({{SourcePath{src("f")}, vp("/one")}}).has_value());
  ASSERT_TRUE(ws.cp(vp("/one"), vp("/two")).has_value());
  auto forward = ws.export_mapping(false, std::nullopt);
  ASSERT_FALSE(forward.has_value());
  EXPECT_EQ(forward.error().payload(),
            "duplicate source path " + src("f") + ": maps to both /one and the current entry");
  EXPECT_EQ(ws.export_mapping(true, std::nullopt)->size(), 2u);
  auto missing = ws.export_mapping(false, std::string("/no/such/base"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().payload(),
            "cannot canonicalize relative_to base \"/no/such/base\": No such file or directory (os error 2)");
}

TEST(RelativeSourceExportPath, DropsDotsAndJoinsWithSlashes) {
  EXPECT_EQ(relative_source_export_path(""), "");
  EXPECT_EQ(relative_source_export_path("./a/./b"), "a/b");
  EXPECT_EQ(relative_source_export_path("a/../b"), "a/../b");
  EXPECT_EQ(relative_source_export_path("x/\xff"), "x/\xEF\xBF\xBD");
}

}  // namespace
}  // namespace brindlex::test
