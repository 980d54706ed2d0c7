/*
 * Tests the read-only queries on a mapped workspace: stat and exists answer from the catalog,
 * read_bytes reads the source as it is now, and rglob matches virtual paths in catalog order. Each
 * test starts from mapped(), where a source tree with one nested file and one top-level file is
 * mapped under "/s".
 */
#include <gtest/gtest.h>

#include "testing/workspace_fixture.hpp"

namespace brindlex::test {
namespace {

class QueryTest : public WorkspaceTest {
 protected:
  // The source files are written before the map, so the map finds them; the Virtual strategy is
  // used.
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
  // The root "/" has no entry of its own.
  EXPECT_FALSE(ws.exists(vp("/")));
  // A path without its leading slash is not found, and the error's payload is the path text as
  // given.
  auto relative = ws.stat(vp("s/b.md"));
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().kind(), ErrorKind::EntryNotFound);
  EXPECT_EQ(relative.error().payload(), "s/b.md");
}

TEST_F(QueryTest, ReadBytesReadsTheCurrentSource) {
  Workspace ws = mapped();
  write_file(src("docs/a.txt"), "changed!");
  EXPECT_EQ(ws.read_bytes(vp("/s/docs/a.txt")).value(), "changed!");
  // Still 5, the size of "hello" when it was catalogued, while read_bytes returned the 8 bytes of
  // the rewrite.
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
  // No match, since "*" does not cross the slashes of the rooted paths.
  EXPECT_TRUE(texts("*.txt").empty());
  EXPECT_EQ(texts("**/*.txt"), std::vector<std::string>{"/s/docs/a.txt"});
  EXPECT_EQ(texts("/s/**").size(), 3u);
  auto bad = ws.rglob("[a");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().payload(),
            "invalid glob pattern: error parsing glob '[a': unclosed character class; missing ']'");
}

}  // namespace
}  // namespace brindlex::test
