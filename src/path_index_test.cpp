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

// Every key the model holds is found at its position, and nothing else is found.
void expect_same(const PathIndex& index, const std::vector<CatalogEntry>& entries,
                 const std::unordered_map<std::string, std::size_t>& model, int universe) {
  ASSERT_EQ(index.size(), model.size());
  for (int k = 0; k < universe; ++k) {
    const std::string path = "/p" + std::to_string(k);
    const auto it = model.find(path);
    const auto found = index.find(entries, path);
    if (it == model.end()) {
      ASSERT_FALSE(found) << path;
    } else {
      ASSERT_EQ(found, it->second) << path;
    }
  }
}

// Random inserts, erasures and moves against a map, with a table small enough that runs of
// colliding slots wrap around its end and erasures shift them back across it.
TEST(PathIndex, AgreesWithAMapThroughRandomChanges) {
  constexpr int kUniverse = 300;
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    PathIndex index;
    std::vector<CatalogEntry> entries;  // holds each key once, like a catalog without repeats
    std::unordered_map<std::string, std::size_t> model;
    for (int step = 0; step < 3000; ++step) {
      const std::string path = "/p" + std::to_string(rng() % kUniverse);
      const auto it = model.find(path);
      switch (rng() % 3) {
        case 0: {  // insert (a clash reports the position already there)
          entries.push_back(entry_at(path));
          const auto clash = index.try_insert(entries, entries.size() - 1);
          if (it != model.end()) {
            ASSERT_EQ(clash, it->second);
            entries.pop_back();
          } else {
            ASSERT_FALSE(clash);
            model.emplace(path, entries.size() - 1);
          }
          break;
        }
        case 1: {  // erase, the last entry moving into the hole as a catalog compacts
          ASSERT_EQ(index.erase(entries, path), it != model.end());
          if (it == model.end()) break;
          const std::size_t hole = it->second;
          model.erase(it);
          const std::size_t last = entries.size() - 1;
          if (hole != last) {
            const std::string moving = entries[last].virtual_path.text();
            ASSERT_TRUE(index.set_position(entries, moving, hole));
            entries[hole] = std::move(entries[last]);
            model[moving] = hole;
          }
          entries.pop_back();
          break;
        }
        default:
          ASSERT_EQ(index.find(entries, path).has_value(), it != model.end());
      }
    }
    expect_same(index, entries, model, kUniverse);
    PathIndex rebuilt;
    rebuilt.rebuild(entries);
    expect_same(rebuilt, entries, model, kUniverse);
  }
}

TEST(PathIndex, RebuildKeepsTheLaterOfRepeatedPathsAndShrinksOnClear) {
  std::vector<CatalogEntry> entries{entry_at("/a"), entry_at("/b"), entry_at("/a")};
  PathIndex index;
  index.rebuild(entries);
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index.find(entries, "/a"), 2u);
  EXPECT_EQ(index.find(entries, "/b"), 1u);
  EXPECT_FALSE(index.find(entries, "/c"));
  index.assign(entries, 0);  // a repeated path pointed back at its first copy
  EXPECT_EQ(index.find(entries, "/a"), 0u);
  EXPECT_EQ(index.size(), 2u);
  index.clear();
  EXPECT_TRUE(index.empty());
  EXPECT_FALSE(index.find(entries, "/a"));
  EXPECT_FALSE(index.erase(entries, "/a"));
  EXPECT_FALSE(index.set_position(entries, "/a", 1));
}

}  // namespace
}  // namespace brindlex
