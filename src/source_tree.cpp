/*
 * Stores one hash-and-directory record per entry and interns each directory along with its
 * ancestors, so directory ids are dense and every parent's id is smaller than its child's.
 * intern() caches the last directory so a run of entries in one folder skips the map lookup.
 * marked_directories() uses the id order to spread subtree marks in one pass.
 */
#include "source_tree.hpp"

#include <functional>

namespace brindlex {

void SourceTree::clear() {
  records_.clear();
  ids_.clear();
  parents_.clear();
  last_directory_.clear();
  // Without this reset, intern() could return a cached id that the cleared tables no longer hold.
  last_id_ = kNoDirectory;
}

std::optional<std::string_view> SourceTree::parent_of(std::string_view key) {
  if (key.empty() || key == "/") return std::nullopt;
  const std::size_t slash = key.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return slash == 0 ? key.substr(0, 1) : key.substr(0, slash);
}

std::uint64_t SourceTree::hash_of(std::string_view key) { return std::hash<std::string_view>{}(key); }

std::uint32_t SourceTree::intern(std::string_view directory) {
  if (last_id_ != kNoDirectory && directory == last_directory_) return last_id_;
  std::uint32_t id;
  if (auto found = ids_.find(directory); found != ids_.end()) {
    id = found->second;
  } else {
    // The parent first, so that every id comes after its parent's.
    const auto parent = parent_of(directory);
    const std::uint32_t parent_id = parent ? intern(*parent) : kNoDirectory;
    // This is the next free id, and the parent was interned above, so its id is smaller.
    id = static_cast<std::uint32_t>(parents_.size());
    parents_.push_back(parent_id);
    ids_.emplace(std::string(directory), id);
  }
  last_directory_.assign(directory);
  last_id_ = id;
  return id;
}

void SourceTree::append(std::string_view key) {
  const auto parent = parent_of(key);
  records_.push_back(Record{hash_of(key), parent ? intern(*parent) : kNoDirectory});
}

std::vector<std::uint8_t> SourceTree::marked_directories(std::span<const std::string> subtrees) const {
  std::vector<std::uint8_t> under;
  for (const std::string& key : subtrees) {
    auto found = ids_.find(std::string_view(key));
    if (found == ids_.end()) continue;  // nothing lies below it
    if (under.empty()) under.assign(parents_.size(), 0);
    under[found->second] = 1;
  }
  if (under.empty()) return under;
  // One ascending pass is enough because a parent's flag is final before any child reads it:
  // marking "/a" as id 1 also marks "/a/b" at id 2.
  for (std::size_t id = 0; id < parents_.size(); ++id) {
    const std::uint32_t parent = parents_[id];
    if (parent != kNoDirectory && under[parent] != 0) under[id] = 1;
  }
  return under;
}

}  // namespace brindlex
