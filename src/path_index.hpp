// PathIndex: virtual-path text -> position in the catalog's entry list.
//
// An open-addressing table whose slots hold only a position and the path's hash: the key text is
// the entry's own path, read through the list passed to each call, so the index keeps no copy of
// any path (8 bytes a slot where a node-based map keeps a node and a string per entry, over 100
// bytes at a million entries) and is rebuilt with no allocation but its one slot array.
//
// Linear probing with backward-shift deletion, so there are no tombstones and lookups stay short
// after many erasures. The caller keeps it consistent with the list: a slot's position must hold an
// entry whose path is the slot's key, so keys are erased while the entry still holds its path, and
// re-pointed (set_position) before the entry moves in the list. Positions are below 2^32 - 1: a
// catalog that large would need a terabyte of memory first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "types.hpp"

namespace brindlex {

class PathIndex {
 public:
  using Entries = std::vector<CatalogEntry>;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear();
  // Room for `count` keys without growing.
  void reserve(std::size_t count);

  std::optional<std::size_t> find(const Entries& entries, std::string_view path) const;
  bool contains(const Entries& entries, std::string_view path) const { return find(entries, path).has_value(); }

  // Indexes entries[position] under its path unless the path is indexed already; returns the
  // position already there in that case, nothing when inserted.
  std::optional<std::size_t> try_insert(const Entries& entries, std::size_t position);
  // Indexes entries[position] under its path, replacing the position of an equal key.
  void assign(const Entries& entries, std::size_t position);
  // Removes `path`; false when it was not indexed.
  bool erase(const Entries& entries, std::string_view path);
  // Points the key `path` at `position` (the entry is about to move there); false when absent.
  bool set_position(const Entries& entries, std::string_view path, std::size_t position);

  // Every entry of `entries` indexed in list order, a repeated path ending at its later position.
  void rebuild(const Entries& entries);

 private:
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t position_plus_one = 0;  // 0: empty
  };

  static std::uint32_t hash_of(std::string_view path);
  // The slot holding `path`, or the empty slot where it would go.
  std::size_t probe(const Entries& entries, std::string_view path, std::uint32_t hash) const;
  void grow_for(std::size_t count);
  void place(Slot slot);

  std::vector<Slot> slots_;  // a power of two in size, or empty
  std::size_t size_ = 0;
};

}  // namespace brindlex
