#include "source_tree.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brindlex {
namespace {

struct ParentCase {
  std::string key;
  std::optional<std::string> parent;
};

class SourceTreeParent : public ::testing::TestWithParam<ParentCase> {};

// The directory chain decides what lies below what: it must end at "/" for absolute keys and at
// the first name for relative ones, never joining the two.
TEST_P(SourceTreeParent, IsTheKeyUpToItsLastName) {
  const auto got = SourceTree::parent_of(GetParam().key);
  ASSERT_EQ(got.has_value(), GetParam().parent.has_value()) << GetParam().key;
  if (got) {
    EXPECT_EQ(*got, *GetParam().parent);
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, SourceTreeParent,
                         ::testing::Values(ParentCase{"/a/b", "/a"}, ParentCase{"/a", "/"}, ParentCase{"/", std::nullopt},
                                           ParentCase{"", std::nullopt}, ParentCase{"a/b/c", "a/b"},
                                           ParentCase{"a", std::nullopt}, ParentCase{"/a/../b", "/a/.."}));

// Records follow their entries through appends, compaction and truncation; what was asked for is
// found by position, and a hash that matches is confirmed by the key.
TEST(SourceTree, FindsByPositionThroughCompaction) {
  std::vector<std::string> keys = {"/s/a", "/s/a/x", "/s/b", "/t/a", "/s/a/y/z"};
  SourceTree tree;
  for (const std::string& k : keys) tree.append(k);
  auto gather = [&](std::vector<std::string> exact, std::vector<std::string> subtrees) {
    return tree.gather(exact, subtrees, [&](std::size_t i) { return std::string_view(keys[i]); });
  };
  EXPECT_EQ(gather({}, {"/s/a"}), (std::vector<std::size_t>{0, 1, 4}));
  EXPECT_EQ(gather({"/t/a"}, {"/s/a/y"}), (std::vector<std::size_t>{3, 4}));
  // Drop "/s/a/x" (position 1): the survivors move down, as the catalog moves its entries.
  for (std::size_t from = 2; from < keys.size(); ++from) tree.move(from, from - 1);
  tree.truncate(keys.size() - 1);
  keys.erase(keys.begin() + 1);
  EXPECT_EQ(gather({}, {"/s/a"}), (std::vector<std::size_t>{0, 3}));
  EXPECT_EQ(gather({}, {"/s"}), (std::vector<std::size_t>{0, 1, 3}));
  EXPECT_TRUE(gather({"/s/a/x"}, {}).empty());
}

}  // namespace
}  // namespace brindlex
