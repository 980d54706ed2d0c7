#include "path_index.hpp"

#include <algorithm>
#include <functional>
#include <utility>

namespace brindlex {

namespace {

constexpr std::size_t kMinSlots = 16;

// At most three quarters full, which keeps linear-probe runs short.
bool fits(std::size_t count, std::size_t slots) { return count * 4 <= slots * 3; }

}  // namespace

std::uint32_t PathIndex::hash_of(std::string_view path) {
  const std::uint64_t h = std::hash<std::string_view>{}(path);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

void PathIndex::clear() {
  std::fill(slots_.begin(), slots_.end(), Slot{});
  size_ = 0;
}

void PathIndex::reserve(std::size_t count) {
  if (!slots_.empty() && fits(count, slots_.size())) return;
  grow_for(count);
}

void PathIndex::grow_for(std::size_t count) {
  std::size_t slots = std::max(kMinSlots, slots_.size());
  while (!fits(count, slots)) slots *= 2;
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots));
  for (const Slot& s : old) {
    if (s.position_plus_one != 0) place(s);
  }
}

// Puts a slot known to be absent into the first free place of its run (no key compare needed).
void PathIndex::place(Slot slot) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = slot.hash & mask;
  while (slots_[i].position_plus_one != 0) i = (i + 1) & mask;
  slots_[i] = slot;
}

std::size_t PathIndex::probe(const Entries& entries, std::string_view path, std::uint32_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  while (true) {
    const Slot& s = slots_[i];
    if (s.position_plus_one == 0) return i;
    if (s.hash == hash && entries[s.position_plus_one - 1].virtual_path.text() == path) return i;
    i = (i + 1) & mask;
  }
}

std::optional<std::size_t> PathIndex::find(const Entries& entries, std::string_view path) const {
  if (size_ == 0) return std::nullopt;
  const Slot& s = slots_[probe(entries, path, hash_of(path))];
  if (s.position_plus_one == 0) return std::nullopt;
  return s.position_plus_one - 1;
}

std::optional<std::size_t> PathIndex::try_insert(const Entries& entries, std::size_t position) {
  if (slots_.empty() || !fits(size_ + 1, slots_.size())) grow_for(size_ + 1);
  const std::string_view path = entries[position].virtual_path.text();
  const std::uint32_t hash = hash_of(path);
  Slot& s = slots_[probe(entries, path, hash)];
  if (s.position_plus_one != 0) return s.position_plus_one - 1;
  s = Slot{hash, static_cast<std::uint32_t>(position + 1)};
  ++size_;
  return std::nullopt;
}

void PathIndex::assign(const Entries& entries, std::size_t position) {
  if (slots_.empty() || !fits(size_ + 1, slots_.size())) grow_for(size_ + 1);
  const std::string_view path = entries[position].virtual_path.text();
  const std::uint32_t hash = hash_of(path);
  Slot& s = slots_[probe(entries, path, hash)];
  if (s.position_plus_one == 0) ++size_;
  s = Slot{hash, static_cast<std::uint32_t>(position + 1)};
}

bool PathIndex::set_position(const Entries& entries, std::string_view path, std::size_t position) {
  if (size_ == 0) return false;
  Slot& s = slots_[probe(entries, path, hash_of(path))];
  if (s.position_plus_one == 0) return false;
  s.position_plus_one = static_cast<std::uint32_t>(position + 1);
  return true;
}

bool PathIndex::erase(const Entries& entries, std::string_view path) {
  if (size_ == 0) return false;
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = probe(entries, path, hash_of(path));
  if (slots_[hole].position_plus_one == 0) return false;
  // Backward shift: each later slot of the run that may live in the hole moves into it.
  for (std::size_t i = (hole + 1) & mask; slots_[i].position_plus_one != 0; i = (i + 1) & mask) {
    const std::size_t home = slots_[i].hash & mask;
    // The slot at i may move to the hole when its home is not in the cyclic range (hole, i].
    const bool home_after_hole = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
    if (!home_after_hole) {
      slots_[hole] = slots_[i];
      hole = i;
    }
  }
  slots_[hole] = Slot{};
  --size_;
  return true;
}

void PathIndex::rebuild(const Entries& entries) {
  if (slots_.empty() || !fits(entries.size(), slots_.size()) || slots_.size() > 4 * std::max(kMinSlots, entries.size())) {
    slots_.clear();
    grow_for(entries.size());
  } else {
    clear();
  }
  size_ = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) assign(entries, i);
}

}  // namespace brindlex
