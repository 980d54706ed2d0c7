// The tree a mount shows: one read of a catalog (MountListing) laid out as directories and files
// with inode numbers, and what changed between two such trees, for the kernel's caches.
//
// A MountTree is immutable once built and shared (std::shared_ptr<const MountTree>) by every
// thread answering the kernel; a reload builds a new one beside it and swaps it in. Inode numbers
// are stable for the life of a mount: a path that a later tree still holds, as the same kind, keeps
// its number; a new path gets a number never used before. The root is inode 1.
//
// Entries need no parent entries: the directories on the way to an entry are shown (implied
// directories). Paths are read as the catalog's ("/a/b" and "a/b" are one place); a path with a
// ".." component, or one whose place a file already holds (a file with entries under it), is left
// out and named in `skipped`. Where two entries hold one path, the later one is shown, as the
// catalog's index has it.
//
// No file system here: the tree is pure logic, tested without a kernel.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog.hpp"
#include "types.hpp"

namespace brindlex {

// One read of what a mount shows: the entries of a catalog and where their bytes are read from.
struct MountListing {
  Catalog catalog;  // as loaded; only its list is read (its index is never built)
  // Where reads of sources are held (every source root's source path; for a snapshot, its
  // directory too): no read follows a link out of the one holding its file.
  std::vector<SourcePath> containment_roots;
  // The workspace root when files are read from the copies placed there (reflink), else empty.
  std::string placed_root;
  // The time shown for directories that have no entry (the catalog's last update).
  u128 updated_ns = 0;
};

class MountTree {
 public:
  static constexpr std::uint64_t kRootIno = 1;
  static constexpr std::uint32_t kNoEntry = UINT32_MAX;

  struct Node {
    std::string_view name;        // "" for the root
    std::uint64_t ino = 0;
    std::uint32_t parent = 0;     // node index (the root is its own parent)
    std::uint32_t entry = kNoEntry;  // position in the listing; kNoEntry for an implied directory
    std::uint32_t first_child = 0;   // into children(), sorted by name
    std::uint32_t child_count = 0;
    std::uint32_t subdirs = 0;
    bool directory = true;
  };

  // Builds the tree of `listing`, keeping the inode numbers of `previous` (null: the first tree).
  static std::shared_ptr<const MountTree> build(std::shared_ptr<const MountListing> listing,
                                                const MountTree* previous, std::vector<std::string>* skipped = nullptr);

  const MountListing& listing() const { return *listing_; }
  const Node& root() const { return nodes_[0]; }
  // The node with inode `ino`, or null when this tree does not hold it.
  const Node* find(std::uint64_t ino) const;
  // The child of `dir` named `name`, or null.
  const Node* child(const Node& dir, std::string_view name) const;
  // The children of `dir`, sorted by name.
  std::span<const std::uint32_t> children(const Node& dir) const {
    return {children_.data() + dir.first_child, dir.child_count};
  }
  const Node& node(std::uint32_t index) const { return nodes_[index]; }
  const Node& parent(const Node& n) const { return nodes_[n.parent]; }
  // The node's catalog entry, or null for an implied directory.
  const CatalogEntry* entry(const Node& n) const {
    return n.entry == kNoEntry ? nullptr : &listing_->catalog.entries()[n.entry];
  }
  std::size_t size() const { return nodes_.size(); }
  std::uint64_t next_ino() const { return next_ino_; }

  // What the kernel must forget when `now` replaces `old`: names gone (or now another node), and
  // inodes whose status or bytes changed, directories whose listing changed among them.
  struct Changes {
    struct Name {
      std::uint64_t parent;
      std::string name;
    };
    std::vector<Name> names;
    std::vector<std::uint64_t> inodes;
    bool empty() const { return names.empty() && inodes.empty(); }
  };
  static Changes changes(const MountTree& old, const MountTree& now);

 private:
  struct Builder;
  std::shared_ptr<const MountListing> listing_;
  std::vector<Node> nodes_;
  std::vector<std::uint32_t> children_;
  std::vector<std::uint32_t> by_ino_;  // inode -> node index + 1 (0: none)
  std::deque<std::string> names_;      // normal forms of paths not written in normal form
  std::uint64_t next_ino_ = kRootIno + 1;
};

}  // namespace brindlex
