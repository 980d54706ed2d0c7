// SourceTree: the catalog's entries by source path, for finding those at given host paths or at or
// below them without walking every entry's path.
//
// It holds one record per catalog entry, in list order: a 64-bit hash of the entry's source key
// (host_path_key form) and the id of the directory holding that source. Directories are interned
// with their parent's id, every ancestor of every source included, so the directory ids form a
// tree in which each id comes after its parent's. Then:
//   - an entry lies strictly below a host path T exactly when T is interned and its directory's
//     chain of parents reaches T's id: one pass over the ids marks every directory at or below the
//     paths asked for, and one pass over the dense records reads each entry's mark;
//   - an entry is at T itself when its hash is one of the asked paths' hashes; such a candidate is
//     confirmed by comparing its key, so a hash collision costs a comparison, never a wrong answer.
// Both passes read small dense arrays in order, a few nanoseconds an entry, where comparing each
// entry's path reads its record and its heap string: two cache misses an entry in a large catalog.
//
// The owner keeps the records in step with its list: append() for an appended entry, move() and
// truncate() as it compacts after removals, clear() for anything else. Directories are never
// un-interned (a stale one costs an id, and marks nothing); the owner clears the tree when they
// outnumber the records by far.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "types.hpp"

namespace brindlex {

class SourceTree {
 public:
  std::size_t size() const { return records_.size(); }
  std::size_t directories() const { return parents_.size(); }
  void clear();
  void reserve(std::size_t entries) { records_.reserve(entries); }

  // The record of the next entry, whose source has the key `key` (empty for an entry without a
  // source).
  void append(std::string_view key);
  // Compaction after removals: the record at `from` goes to `to` (to < from).
  void move(std::size_t from, std::size_t to) { records_[to] = records_[from]; }
  void truncate(std::size_t count) { records_.resize(count); }

  // The ascending positions of the records whose key is one of `exact` or `subtrees`, or lies
  // below one of `subtrees` (all keys in host_path_key form). `key_at(i)` gives the key of record
  // i, to confirm a candidate found by its hash.
  template <class KeyAt>
  std::vector<std::size_t> gather(std::span<const std::string> exact, std::span<const std::string> subtrees,
                                   KeyAt key_at) const;

  // The directory that holds `key` ("/a" for "/a/b", "/" for "/a", "a" for "a/b"), or nothing
  // for "/", an empty key or a single relative name, which lie below no key.
  static std::optional<std::string_view> parent_of(std::string_view key);

 private:
  static constexpr std::uint32_t kNoDirectory = UINT32_MAX;
  struct Record {
    std::uint64_t hash;
    std::uint32_t directory;
  };
  static std::uint64_t hash_of(std::string_view key);
  std::uint32_t intern(std::string_view directory);
  // One flag per directory id: set when it is at or below one of `subtrees`. Empty when none is.
  std::vector<std::uint8_t> marked_directories(std::span<const std::string> subtrees) const;

  std::vector<Record> records_;
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> ids_;
  std::vector<std::uint32_t> parents_;  // by directory id: its parent's id, or kNoDirectory
  // The directory interned last, for a run of entries in one directory (a listing gives those).
  std::string last_directory_;
  std::uint32_t last_id_ = kNoDirectory;
};

template <class KeyAt>
std::vector<std::size_t> SourceTree::gather(std::span<const std::string> exact, std::span<const std::string> subtrees,
                                            KeyAt key_at) const {
  std::vector<std::size_t> out;
  const std::vector<std::uint8_t> under = marked_directories(subtrees);
  // The paths asked for by hash, sorted, behind a bitmap of the hashes' low bits that turns most
  // records away with one load.
  std::vector<std::pair<std::uint64_t, std::string_view>> wanted;
  wanted.reserve(exact.size() + subtrees.size());
  for (const std::string& k : exact) wanted.emplace_back(hash_of(k), k);
  for (const std::string& k : subtrees) wanted.emplace_back(hash_of(k), k);
  std::ranges::sort(wanted);
  constexpr std::size_t kBits = 1 << 16;
  std::vector<std::uint64_t> filter(kBits / 64);
  for (const auto& w : wanted) filter[(w.first % kBits) / 64] |= std::uint64_t{1} << (w.first % 64);
  auto asked = [&](std::size_t i, std::uint64_t hash) {
    auto at = std::ranges::lower_bound(wanted, hash, {}, &std::pair<std::uint64_t, std::string_view>::first);
    if (at == wanted.end() || at->first != hash) return false;
    const std::string_view key = key_at(i);
    for (; at != wanted.end() && at->first == hash; ++at) {
      if (at->second == key) return true;
    }
    return false;
  };
  for (std::size_t i = 0; i < records_.size(); ++i) {
    const Record& r = records_[i];
    if (!under.empty() && r.directory != kNoDirectory && under[r.directory] != 0) {
      out.push_back(i);
      continue;
    }
    if ((filter[(r.hash % kBits) / 64] >> (r.hash % 64) & 1) == 0) continue;
    if (asked(i, r.hash)) out.push_back(i);
  }
  return out;
}

}  // namespace brindlex
