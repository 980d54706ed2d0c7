/*
 * Implements the zero-filled buffer and the path table declared beside it. A LargeBuffer takes
 * heap memory or an aligned anonymous mapping depending on its size, and frees it by the same
 * choice. PathIndex keeps its slots and its key arena in two such buffers. An insert grows the
 * slots before it probes, appends a record and points the new slot at it. An erase shifts later
 * slots back and leaves garbage in the arena, which append_record and erase compact away.
 * close_gaps and rebuild walk both arrays in memory order.
 */
#include "path_index.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <utility>

namespace brindlex {

namespace {

// A power of two, so that slot_count() - 1 works as a mask; 16 slots hold at most 12 keys (12 * 4
// <= 16 * 3).
constexpr std::size_t kMinSlots = 16;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kMinArena = 4096;
// Garbage below this is never worth a compaction.
constexpr std::size_t kCompactFloor = std::size_t{64} << 10;

// At most three quarters full, which keeps linear-probe runs short.
bool fits(std::size_t count, std::size_t slots) { return count * 4 <= slots * 3; }

// round_up(5000, 4096) is 8192.
std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

}  // namespace

// --- LargeBuffer ---

LargeBuffer::LargeBuffer(std::size_t bytes) : size_(bytes) {
  if (bytes == 0) return;
  if (bytes < kHugePage) {
    data_ = static_cast<std::byte*>(std::calloc(bytes, 1));
    if (data_ == nullptr) throw std::bad_alloc();
    return;
  }
  // Mapped one huge page longer than needed, then trimmed, so that the array starts on a huge-page
  // boundary and every 2 MiB of it can be one page.
  const std::size_t length = round_up(bytes, kHugePage);
  // Anonymous memory comes zero-filled. For 3 MiB, length is 4 MiB and 6 MiB is mapped. If it
  // starts 1 MiB past a boundary, the first 1 MiB is unmapped, and so is the 1 MiB past aligned +
  // 4 MiB.
  void* raw = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = round_up(start, kHugePage);
  if (aligned > start) munmap(raw, aligned - start);
  const std::uintptr_t tail = aligned + length;
  if (start + length + kHugePage > tail) munmap(reinterpret_cast<void*>(tail), start + length + kHugePage - tail);
  data_ = reinterpret_cast<std::byte*>(aligned);
  // mapped_ is the trimmed length the destructor unmaps, while size_ keeps the bytes asked for.
  mapped_ = length;
  madvise(data_, length, MADV_HUGEPAGE);  // advice only: ordinary pages serve where it is refused
}

// The copy picks heap or mapping afresh through the sized constructor, then copies size_ bytes.
LargeBuffer::LargeBuffer(const LargeBuffer& other) : LargeBuffer(other.size_) {
  if (size_ != 0) std::memcpy(data_, other.data_, size_);
}

LargeBuffer::LargeBuffer(LargeBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

// Taking the argument by value serves both copy and move assignment. The old memory leaves with
// `other` when it is destroyed.
LargeBuffer& LargeBuffer::operator=(LargeBuffer other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(mapped_, other.mapped_);
  return *this;
}

// Memory is released the way it was taken: munmap for a mapping, and free for heap memory or null.
LargeBuffer::~LargeBuffer() {
  if (mapped_ != 0) {
    munmap(data_, mapped_);
  } else {
    std::free(data_);
  }
}

// --- PathIndex ---

std::uint32_t PathIndex::hash_of(std::string_view path) {
  // Folds the 64-bit hash so that its high half reaches the low bits, which the mask keeps as the
  // home slot.
  const std::uint64_t h = std::hash<std::string_view>{}(path);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

PathIndex::RecordHead& PathIndex::head(std::uint32_t record) const {
  // A record number counts kUnit-sized units, so its byte offset is record * kUnit.
  return *reinterpret_cast<RecordHead*>(arena_.data() + std::size_t{record} * kUnit);
}

std::string_view PathIndex::key(std::uint32_t record) const {
  const RecordHead& h = head(record);
  return {reinterpret_cast<const char*>(&h + 1), h.length};
}

// Both buffers are kept for reuse. The arena restarts at kUnit because offset 0 marks an empty
// slot, and an arena never allocated stays at 0 so that append_record allocates it.
void PathIndex::clear() {
  if (slots_.size() != 0) std::memset(slots_.data(), 0, slots_.size());
  arena_used_ = arena_.size() != 0 ? kUnit : 0;
  garbage_ = 0;
  size_ = 0;
  relative_ = 0;
}

void PathIndex::reserve(std::size_t count) {
  if (slot_count() != 0 && fits(count, slot_count())) return;
  grow_for(count);
}

void PathIndex::grow_for(std::size_t count) {
  // Only doubles, never shrinks. For count 100 it goes 16, 32, 64, 128, then 256, since 400 <= 384
  // fails at 128.
  std::size_t slots = std::max(kMinSlots, slot_count());
  while (!fits(count, slots)) slots *= 2;
  // The new slots are all zero, so all are empty. Each old slot is re-placed by its stored hash,
  // and the arena is left untouched.
  LargeBuffer old = std::exchange(slots_, LargeBuffer(slots * sizeof(Slot)));
  const Slot* old_slots = reinterpret_cast<const Slot*>(old.data());
  for (std::size_t i = 0; i < old.size() / sizeof(Slot); ++i) {
    if (old_slots[i].record != 0) place(old_slots[i]);
  }
}

// Puts a slot known to be absent into the first free place of its run (no key compare needed).
void PathIndex::place(Slot slot) {
  const std::size_t mask = slot_count() - 1;
  std::size_t i = slot.hash & mask;
  while (slots()[i].record != 0) i = (i + 1) & mask;
  slots()[i] = slot;
}

std::size_t PathIndex::probe(std::string_view path, std::uint32_t hash) const {
  const Slot* table = slots();
  const std::size_t mask = slot_count() - 1;
  std::size_t i = hash & mask;
  while (true) {
    const Slot& s = table[i];
    if (s.record == 0) return i;
    // The stored hash is compared first, so most mismatches never read the arena.
    if (s.hash == hash && key(s.record) == path) return i;
    i = (i + 1) & mask;
  }
}

std::uint32_t PathIndex::append_record(std::string_view path, std::size_t position) {
  const std::size_t bytes = record_bytes(path.size());
  // The first record allocates room for at least two such records (4096 bytes at least), leaving
  // unit 0 unused.
  if (arena_.size() == 0) {
    arena_ = LargeBuffer(std::max(kMinArena, 2 * (kUnit + bytes)));
    arena_used_ = kUnit;
  } else if (arena_used_ + bytes > arena_.size()) {
    const std::size_t live = arena_used_ - garbage_;
    const std::size_t capacity = std::max({kMinArena, 2 * (live + bytes), arena_.size()});
    // With 4096 bytes used and 1000 of garbage, live is 3096. Since 1000 < 1548 the arena grows to
    // 8192 bytes, garbage included; with 1548 or more it would be compacted instead.
    if (garbage_ >= live / 2) {
      compact(capacity);
    } else {
      LargeBuffer grown(std::max(capacity, 2 * arena_.size()));
      std::memcpy(grown.data(), arena_.data(), arena_used_);
      arena_ = std::move(grown);
    }
  }
  const std::size_t offset = arena_used_ / kUnit;
  if (offset > UINT32_MAX) throw std::bad_alloc();
  RecordHead& h = head(static_cast<std::uint32_t>(offset));
  h = RecordHead{static_cast<std::uint32_t>(position), static_cast<std::uint32_t>(path.size())};
  // record_bytes pads the head and the path to a kUnit multiple, so the next head stays aligned.
  if (!path.empty()) std::memcpy(&h + 1, path.data(), path.size());
  arena_used_ += bytes;
  return static_cast<std::uint32_t>(offset);
}

void PathIndex::compact(std::size_t capacity) {
  // Only records that some slot points at are copied, and each slot is repointed to its record's
  // new place. Erased records have no slot, so they drop out here.
  LargeBuffer old = std::exchange(arena_, LargeBuffer(capacity));
  std::size_t used = kUnit;
  Slot* table = slots();
  const std::size_t count = slot_count();
  // Slots come in hash order, so their records are read in random order: each one is asked for a
  // few slots ahead, letting those cache misses overlap instead of following one another.
  constexpr std::size_t kAhead = 16;
  for (std::size_t i = 0; i < count; ++i) {
    if (i + kAhead < count && table[i + kAhead].record != 0) {
      __builtin_prefetch(old.data() + std::size_t{table[i + kAhead].record} * kUnit);
    }
    if (table[i].record == 0) continue;
    const std::byte* from = old.data() + std::size_t{table[i].record} * kUnit;
    const std::size_t bytes = record_bytes(reinterpret_cast<const RecordHead*>(from)->length);
    std::memcpy(arena_.data() + used, from, bytes);
    table[i].record = static_cast<std::uint32_t>(used / kUnit);
    used += bytes;
  }
  arena_used_ = used;
  garbage_ = 0;
}

std::optional<std::size_t> PathIndex::try_insert(std::string_view path, std::size_t position) {
  // Growing before the probe keeps the table at most three quarters full, so probe always meets an
  // empty slot.
  if (slot_count() == 0 || !fits(size_ + 1, slot_count())) grow_for(size_ + 1);
  const std::uint32_t hash = hash_of(path);
  const std::size_t at = probe(path, hash);
  if (slots()[at].record != 0) return slots()[at].position;
  const std::uint32_t record = append_record(path, position);
  slots()[at] = Slot{hash, record, static_cast<std::uint32_t>(position)};
  ++size_;
  if (!path.starts_with('/')) ++relative_;
  return std::nullopt;
}

void PathIndex::assign(std::string_view path, std::size_t position) {
  // On a duplicate with another position, set_position probes again and rewrites both the slot and
  // the record.
  if (auto there = try_insert(path, position); there && *there != position) set_position(path, position);
}

bool PathIndex::set_position(std::string_view path, std::size_t position) {
  if (size_ == 0) return false;
  Slot& s = slots()[probe(path, hash_of(path))];
  if (s.record == 0) return false;
  // The position is held twice, and both copies must change: find reads the slot, while for_each
  // and close_gaps read the record.
  s.position = static_cast<std::uint32_t>(position);
  head(s.record).position = s.position;
  return true;
}

void PathIndex::close_gaps(std::span<const std::size_t> removed) {
  // With removed = {2, 5}, position 4 becomes 3 and position 7 becomes 5. lower_bound counts the
  // removed positions below each one, and positions up to the first removed one stay.
  if (removed.empty() || size_ == 0) return;
  auto moved = [&](std::uint32_t position) {
    const auto before = std::lower_bound(removed.begin(), removed.end(), std::size_t{position}) - removed.begin();
    return static_cast<std::uint32_t>(position - before);
  };
  const std::uint32_t first = static_cast<std::uint32_t>(removed.front());
  Slot* table = slots();
  for (std::size_t i = 0; i < slot_count(); ++i) {
    if (table[i].record != 0 && table[i].position > first) table[i].position = moved(table[i].position);
  }
  // Every live record is updated here as well as in its slot. A record marked kErased is passed
  // over.
  for (std::size_t at = kUnit; at < arena_used_;) {
    RecordHead& h = *reinterpret_cast<RecordHead*>(arena_.data() + at);
    if (h.position != kErased && h.position > first) h.position = moved(h.position);
    at += record_bytes(h.length);
  }
}

bool PathIndex::erase(std::string_view path) {
  if (size_ == 0) return false;
  Slot* table = slots();
  const std::size_t mask = slot_count() - 1;
  std::size_t hole = probe(path, hash_of(path));
  if (table[hole].record == 0) return false;
  // The record stays in the arena as garbage. The mark keeps for_each and close_gaps from taking
  // it as live.
  head(table[hole].record).position = kErased;
  garbage_ += record_bytes(path.size());
  // Backward shift: each later slot of the run that may live in the hole moves into it.
  for (std::size_t i = (hole + 1) & mask; table[i].record != 0; i = (i + 1) & mask) {
    const std::size_t home = table[i].hash & mask;
    // The slot at i may move to the hole when its home is not in the cyclic range (hole, i].
    const bool home_after_hole = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
    // With hole 3, a slot at 5 whose home is 4 stays, since 4 is in (3, 5]. A slot at 6 with home
    // 2 moves into 3, and 6 becomes the hole.
    if (!home_after_hole) {
      table[hole] = table[i];
      hole = i;
    }
  }
  table[hole] = Slot{};
  --size_;
  if (!path.starts_with('/')) --relative_;
  const std::size_t live = arena_used_ - garbage_;
  // Compacts into twice the live bytes, and only once garbage is at least 64 KiB and outweighs the
  // live records.
  if (garbage_ >= kCompactFloor && garbage_ > live) compact(std::max(kMinArena, 2 * live));
  return true;
}

void PathIndex::rebuild(const std::vector<CatalogEntry>& entries) {
  const std::size_t count = entries.size();
  // The slots are reallocated when missing, too few, or more than four times what count needs;
  // otherwise they are only zeroed. The arena follows the same rule below.
  if (slot_count() == 0 || !fits(count, slot_count()) || slot_count() > 4 * std::max(kMinSlots, count)) {
    slots_ = LargeBuffer();
    grow_for(count);
  } else {
    std::memset(slots_.data(), 0, slots_.size());
  }
  std::size_t arena = kUnit;
  for (const CatalogEntry& entry : entries) arena += record_bytes(entry.virtual_path.text().size());
  if (arena_.size() < arena || arena_.size() > 4 * std::max(kMinArena, arena)) arena_ = LargeBuffer(std::max(kMinArena, arena));
  arena_used_ = kUnit;
  garbage_ = 0;
  size_ = 0;
  relative_ = 0;
  // Going through assign in list order is what makes a repeated path end at its later index.
  for (std::size_t i = 0; i < count; ++i) assign(entries[i].virtual_path.text(), i);
}

}  // namespace brindlex
