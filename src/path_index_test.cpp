#include "path_index.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace brindlex {
namespace {

CatalogEntry entry_at(std::string path) {
  CatalogEntry e;
  e.virtual_path = VirtualPath::verbatim(std::move(path));
  return e;
}

// Every key the model holds is found at its position, and nothing else is found; a scan of the
// keys meets each live key once, at its position, and no erased one.
void expect_same(const PathIndex& index, const std::unordered_map<std::string, std::size_t>& model,
                 const std::vector<std::string>& universe) {
  ASSERT_EQ(index.size(), model.size());
  std::unordered_map<std::string, std::size_t> scanned;
  index.for_each([&](std::string_view path, std::size_t position) {
    EXPECT_TRUE(scanned.emplace(std::string(path), position).second) << "met twice: " << path;
  });
  EXPECT_EQ(scanned, model);
  for (const std::string& path : universe) {
    const auto it = model.find(path);
    const auto found = index.find(path);
    if (it == model.end()) {
      ASSERT_FALSE(found) << path;
    } else {
      ASSERT_EQ(found, it->second) << path;
    }
  }
}

// Random inserts, erasures and moves against a map, with a table small enough that runs of
// colliding slots wrap around its end and erasures shift them back across it. With long keys the
// erased records soon outweigh the live ones, so the key arena is compacted (and mapped on huge
// pages) many times over.
class PathIndexRandom : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PathIndexRandom, AgreesWithAMapThroughRandomChanges) {
  const std::size_t padding = GetParam();
  std::vector<std::string> universe;
  for (int k = 0; k < 300; ++k) universe.push_back("/p" + std::to_string(k) + std::string(padding, 'x'));
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    PathIndex index;
    std::vector<CatalogEntry> entries;  // holds each key once, like a catalog without repeats
    std::unordered_map<std::string, std::size_t> model;
    for (int step = 0; step < 3000; ++step) {
      const std::string& path = universe[rng() % universe.size()];
      const auto it = model.find(path);
      switch (rng() % 3) {
        case 0: {  // insert (a clash reports the position already there)
          const auto clash = index.try_insert(path, entries.size());
          if (it != model.end()) {
            ASSERT_EQ(clash, it->second);
          } else {
            ASSERT_FALSE(clash);
            entries.push_back(entry_at(path));
            model.emplace(path, entries.size() - 1);
          }
          break;
        }
        case 1: {  // erase, the last entry moving into the hole as a catalog compacts
          ASSERT_EQ(index.erase(path), it != model.end());
          if (it == model.end()) break;
          const std::size_t hole = it->second;
          model.erase(it);
          const std::size_t last = entries.size() - 1;
          if (hole != last) {
            const std::string moving = entries[last].virtual_path.text();
            ASSERT_TRUE(index.set_position(moving, hole));
            entries[hole] = std::move(entries[last]);
            model[moving] = hole;
          }
          entries.pop_back();
          break;
        }
        default:
          ASSERT_EQ(index.find(path).has_value(), it != model.end());
      }
    }
    expect_same(index, model, universe);
    PathIndex rebuilt;
    rebuilt.rebuild(entries);
    expect_same(rebuilt, model, universe);
    // A copy answers alike and stays apart from its original.
    PathIndex copy = index;
    expect_same(copy, model, universe);
    if (!model.empty()) {
      const std::string gone = model.begin()->first;
      ASSERT_TRUE(copy.erase(gone));
      ASSERT_TRUE(index.contains(gone));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(KeyLengths, PathIndexRandom, ::testing::Values(0u, 3000u),
                         [](const auto& info) { return info.param == 0 ? std::string("Short") : std::string("Long"); });

// Past the size where both arrays are mapped on huge pages, then emptied and rebuilt smaller.
TEST(PathIndex, LargeIndexSurvivesGrowthRebuildAndClear) {
  std::vector<CatalogEntry> entries;
  for (int i = 0; i < 300000; ++i) entries.push_back(entry_at("/d" + std::to_string(i % 97) + "/f" + std::to_string(i)));
  PathIndex index;
  for (std::size_t i = 0; i < entries.size(); ++i) ASSERT_FALSE(index.try_insert(entries[i].virtual_path.text(), i));
  for (std::size_t i = 0; i < entries.size(); i += 7) ASSERT_EQ(index.find(entries[i].virtual_path.text()), i);
  EXPECT_FALSE(index.find("/d1/f0"));
  entries.resize(10);
  index.rebuild(entries);
  EXPECT_EQ(index.size(), 10u);
  EXPECT_EQ(index.find("/d9/f9"), 9u);
  EXPECT_FALSE(index.find("/d10/f10"));
}

TEST(PathIndex, RebuildKeepsTheLaterOfRepeatedPathsAndShrinksOnClear) {
  std::vector<CatalogEntry> entries{entry_at("/a"), entry_at("/b"), entry_at("/a")};
  PathIndex index;
  index.rebuild(entries);
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index.find("/a"), 2u);
  EXPECT_EQ(index.find("/b"), 1u);
  EXPECT_FALSE(index.find("/c"));
  index.assign("/a", 0);  // a repeated path pointed back at its first copy
  EXPECT_EQ(index.find("/a"), 0u);
  EXPECT_EQ(index.size(), 2u);
  index.clear();
  EXPECT_TRUE(index.empty());
  EXPECT_FALSE(index.find("/a"));
  EXPECT_FALSE(index.erase("/a"));
  EXPECT_FALSE(index.set_position("/a", 1));
  EXPECT_FALSE(index.try_insert("/a", 0));  // usable again after a clear
  EXPECT_EQ(index.find("/a"), 0u);
}

// The count of relative keys lets a catalog skip looking for the relative form of a path.
TEST(PathIndex, CountsRelativeKeysThroughEveryChange) {
  PathIndex index;
  EXPECT_FALSE(index.try_insert("/a", 0));
  EXPECT_FALSE(index.try_insert("a/b", 1));
  EXPECT_EQ(index.try_insert("a/b", 2), 1u);  // already there: not counted twice
  EXPECT_EQ(index.relative_keys(), 1u);
  EXPECT_FALSE(index.erase("b"));
  EXPECT_TRUE(index.erase("a/b"));
  EXPECT_EQ(index.relative_keys(), 0u);
  std::vector<CatalogEntry> entries{entry_at("x"), entry_at("/y"), entry_at("x"), entry_at("z/w")};
  index.rebuild(entries);
  EXPECT_EQ(index.relative_keys(), 2u);
  index.clear();
  EXPECT_EQ(index.relative_keys(), 0u);
}

}  // namespace
}  // namespace brindlex
