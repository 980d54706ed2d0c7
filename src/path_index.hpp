// PathIndex: virtual-path text -> position in the catalog's entry list.
//
// An open-addressing table of 12-byte slots (the path's hash, a key record, the position) over an
// arena of key records (position, length, the path's bytes). A lookup touches two small, dense
// arrays: its slot and that slot's record. Reading the key through the entry list instead would
// touch three scattered places (slot, entry, the string's heap bytes), each a cache miss once a
// catalog holds a few hundred thousand entries, and a query is mostly those misses. The slot carries
// the position too, so that a caller can start fetching the entry while the key is compared. The
// copy costs the paths' bytes once more (about 50 MB at a million entries) and keeps the index
// independent of the list's layout: moving or growing the list never invalidates it; and a scan of
// every key reads one dense array. Both arrays go on huge pages once large, so random probes do not
// also walk the page tables.
//
// Linear probing with backward-shift deletion, so there are no tombstones and lookups stay short
// after many erasures. An erased key's record becomes garbage in the arena (marked, so that a scan
// passes it over), compacted away once it outweighs the live records. The caller keeps positions consistent with its list (set_position
// before an entry moves). Positions are below 2^32 - 1: a catalog that large would need a terabyte
// of memory first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "types.hpp"

namespace brindlex {

// Zero-filled memory for a large array probed at random: on huge pages from 2 MiB up (the kernel
// backs such a mapping with 2 MiB pages where it can), plain heap memory below.
class LargeBuffer {
 public:
  LargeBuffer() = default;
  explicit LargeBuffer(std::size_t bytes);
  LargeBuffer(const LargeBuffer& other);
  LargeBuffer(LargeBuffer&& other) noexcept;
  LargeBuffer& operator=(LargeBuffer other) noexcept;
  ~LargeBuffer();

  std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;  // length of the mapping; 0 when on the heap
};

class PathIndex {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // How many keys are relative (do not start with "/"): a catalog that holds none need not look
  // for the relative form of a path.
  std::size_t relative_keys() const { return relative_; }
  void clear();
  // Room for `count` keys without growing the table.
  void reserve(std::size_t count);

  std::optional<std::size_t> find(std::string_view path) const {
    return find(path, [](std::size_t) {});
  }
  // find, calling `candidate(position)` for a slot whose hash matches, before its key is compared.
  template <class Candidate>
  std::optional<std::size_t> find(std::string_view path, Candidate candidate) const {
    if (size_ == 0) return std::nullopt;
    const std::uint32_t hash = hash_of(path);
    const Slot* table = slots();
    const std::size_t mask = slot_count() - 1;
    for (std::size_t i = hash & mask; table[i].record != 0; i = (i + 1) & mask) {
      if (table[i].hash != hash) continue;
      candidate(std::size_t{table[i].position});
      if (key(table[i].record) == path) return table[i].position;
    }
    return std::nullopt;
  }
  bool contains(std::string_view path) const { return find(path).has_value(); }

  // Indexes `path` at `position` unless the path is indexed already; returns the position already
  // there in that case, nothing when inserted.
  std::optional<std::size_t> try_insert(std::string_view path, std::size_t position);
  // Indexes `path` at `position`, replacing the position of an equal key.
  void assign(std::string_view path, std::size_t position);
  // Asks the memory for the slot where a lookup of `path` starts, ahead of the lookup itself.
  void prefetch(std::string_view path) const {
    if (slot_count() != 0) __builtin_prefetch(slots() + (hash_of(path) & (slot_count() - 1)));
  }

  // Removes `path`; false when it was not indexed.
  bool erase(std::string_view path);
  // Points the key `path` at `position` (its entry is about to move there); false when absent.
  bool set_position(std::string_view path, std::size_t position);

  // After the positions `removed` (ascending, their keys erased) left the list and every later one
  // moved down to close the gaps: each key's position goes down by the number removed before it.
  // Two passes in memory order, over the slots and over the records, where a set_position per
  // moved key would probe at random: cheaper once most of a large list moves.
  void close_gaps(std::span<const std::size_t> removed);

  // Every entry of `entries` indexed in list order, a repeated path ending at its later position.
  void rebuild(const std::vector<CatalogEntry>& entries);

  // Calls `visit(path, position)` for every indexed key, in no particular order. Reads the arena
  // front to back: a scan of every key touches one dense array, not every entry's heap string.
  template <class Visit>
  void for_each(Visit visit) const {
    for (std::size_t at = kUnit; at < arena_used_;) {
      const auto& h = *reinterpret_cast<const RecordHead*>(arena_.data() + at);
      if (h.position != kErased) visit(std::string_view(reinterpret_cast<const char*>(&h + 1), h.length), h.position);
      at += record_bytes(h.length);
    }
  }

 private:
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t record = 0;    // the key's record, in arena units; 0: empty
    std::uint32_t position = 0;  // as in the record
  };
  struct RecordHead {
    std::uint32_t position;
    std::uint32_t length;
  };
  static constexpr std::size_t kUnit = alignof(RecordHead);  // records start on this boundary
  static constexpr std::uint32_t kErased = UINT32_MAX;        // the position of a record gone to garbage

  static std::uint32_t hash_of(std::string_view path);
  static std::size_t record_bytes(std::size_t length) { return (sizeof(RecordHead) + length + kUnit - 1) / kUnit * kUnit; }
  Slot* slots() const { return reinterpret_cast<Slot*>(slots_.data()); }
  std::size_t slot_count() const { return slots_.size() / sizeof(Slot); }
  RecordHead& head(std::uint32_t record) const;
  std::string_view key(std::uint32_t record) const;
  // The slot holding `path`, or the empty slot where it would go.
  std::size_t probe(std::string_view path, std::uint32_t hash) const;
  void grow_for(std::size_t count);
  void place(Slot slot);
  // Appends a record for `path` at `position`; its offset in units.
  std::uint32_t append_record(std::string_view path, std::size_t position);
  // Copies the live records into an arena of `capacity` bytes, dropping the garbage.
  void compact(std::size_t capacity);

  LargeBuffer slots_;          // slot_count() a power of two, or no slots at all
  LargeBuffer arena_;          // key records, from offset kUnit on (offset 0 marks an empty slot)
  std::size_t arena_used_ = 0;
  std::size_t garbage_ = 0;    // bytes of records no slot points at
  std::size_t size_ = 0;
  std::size_t relative_ = 0;
};

}  // namespace brindlex
