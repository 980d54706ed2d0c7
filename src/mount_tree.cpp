// Builds the tree a mount shows from one read of a catalog, and compares two such trees.
#include "mount_tree.hpp"

#include <algorithm>

namespace brindlex {
namespace {

// The parent of the normal path `path` ("/a/b" -> "/a", "/a" -> "", the root's key).
std::string_view parent_of(std::string_view path) { return path.substr(0, path.rfind('/')); }
std::string_view name_of(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// Normal paths to node indexes while a tree is built: open addressing over one array, so that a
// million paths cost no allocation each (the paths are views of the listing's texts).
class PathTable {
 public:
  explicit PathTable(std::size_t expected) { resize(expected * 2); }

  // The slot holding `path`, or the empty slot where it would go.
  std::size_t probe(std::string_view path, std::size_t hash) const {
    std::size_t at = hash & mask_;
    while (slots_[at] != 0 && paths_[slots_[at] - 1] != path) at = (at + 1) & mask_;
    return at;
  }
  // The node in `slot` (from probe), or kNone.
  std::uint32_t node_at(std::size_t slot) const { return slots_[slot] == 0 ? kNone : slots_[slot] - 1; }
  // Records node `node` (the next index) at `path`, which probe placed at `slot`.
  void insert(std::size_t slot, std::string_view path, std::uint32_t node) {
    paths_.push_back(path);
    slots_[slot] = node + 1;
    if (paths_.size() * 2 > slots_.size()) resize(slots_.size() * 2);
  }

  static constexpr std::uint32_t kNone = UINT32_MAX;

 private:
  void resize(std::size_t wanted) {
    std::size_t size = 64;
    while (size < wanted) size <<= 1;
    slots_.assign(size, 0);
    mask_ = size - 1;
    for (std::uint32_t node = 0; node < paths_.size(); ++node) {
      std::size_t at = std::hash<std::string_view>{}(paths_[node]) & mask_;
      while (slots_[at] != 0) at = (at + 1) & mask_;
      slots_[at] = node + 1;
    }
  }

  std::vector<std::uint32_t> slots_;  // node + 1, 0 for empty
  std::vector<std::string_view> paths_;  // by node
  std::size_t mask_ = 0;
};

std::size_t hash_of(std::string_view path) { return std::hash<std::string_view>{}(path); }

}  // namespace

struct MountTree::Builder {
  MountTree& tree;
  std::vector<std::string>* skipped;
  PathTable by_path;  // normal path -> node ("" is the root)
  // The directory the last entry went into: listings come parents first, so most entries share it.
  std::string_view last_dir_path = "";
  std::uint32_t last_dir = 0;

  void skip(const CatalogEntry& entry) {
    if (skipped != nullptr) skipped->push_back(entry.virtual_path.text());
  }

  // The path as "/name/name..." ("" for the root), or nullopt when a name is "..".
  std::optional<std::string_view> normal_path(std::string_view text) {
    if (text.starts_with('/') && text != "/" && VirtualPath::is_normal(text)) return text;
    std::string normal;
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = std::min(text.find('/', start), text.size());
      std::string_view name = text.substr(start, end - start);
      if (name == "..") return std::nullopt;
      if (!name.empty() && name != ".") (normal += '/') += name;
      start = end + 1;
    }
    return tree.names_.emplace_back(std::move(normal));
  }

  std::uint32_t add_node(std::size_t slot, std::string_view path, std::uint32_t parent, std::uint32_t entry,
                         bool directory) {
    const auto index = static_cast<std::uint32_t>(tree.nodes_.size());
    tree.nodes_.push_back(Node{.name = name_of(path), .parent = parent, .entry = entry, .directory = directory});
    by_path.insert(slot, path, index);
    return index;
  }

  // The directory node at `path`, made (with its parents) when missing; kNoEntry when a file is there.
  std::uint32_t directory(std::string_view path) {
    if (path == last_dir_path) return last_dir;
    std::size_t slot = by_path.probe(path, hash_of(path));
    if (const std::uint32_t found = by_path.node_at(slot); found != PathTable::kNone) {
      return tree.nodes_[found].directory ? found : kNoEntry;
    }
    const std::uint32_t parent = directory(parent_of(path));
    if (parent == kNoEntry) return kNoEntry;
    slot = by_path.probe(path, hash_of(path));  // making the parents may have grown the table
    return add_node(slot, path, parent, kNoEntry, true);
  }

  // directory(), remembered for the next entry.
  std::uint32_t parent_directory(std::string_view path) {
    const std::uint32_t dir = directory(path);
    if (dir != kNoEntry) {
      last_dir_path = path;
      last_dir = dir;
    }
    return dir;
  }

  void add_entry(std::uint32_t position, const CatalogEntry& entry) {
    const bool is_dir = entry.metadata.entry_type == EntryType::Directory;
    auto path = normal_path(entry.virtual_path.text());
    if (!path) return skip(entry);
    const std::size_t hash = hash_of(*path);
    if (const std::uint32_t found = by_path.node_at(by_path.probe(*path, hash)); found != PathTable::kNone) {
      Node& node = tree.nodes_[found];
      if (node.directory != is_dir) return skip(entry);
      node.entry = position;  // the later of two entries at one path is the one shown
      return;
    }
    const std::uint32_t parent = parent_directory(parent_of(*path));
    if (parent == kNoEntry) return skip(entry);
    add_node(by_path.probe(*path, hash), *path, parent, position, is_dir);
  }

  // Each directory's children, contiguous and sorted by name.
  void lay_out_children() {
    std::vector<Node>& nodes = tree.nodes_;
    for (std::size_t i = 1; i < nodes.size(); ++i) {
      Node& parent = nodes[nodes[i].parent];
      ++parent.child_count;
      if (nodes[i].directory) ++parent.subdirs;
    }
    std::uint32_t next = 0;
    for (Node& n : nodes) {
      n.first_child = next;
      next += n.child_count;
    }
    tree.children_.resize(next);
    std::vector<std::uint32_t> filled(nodes.size(), 0);
    for (std::uint32_t i = 1; i < nodes.size(); ++i) {
      const Node& parent = nodes[nodes[i].parent];
      tree.children_[parent.first_child + filled[nodes[i].parent]++] = i;
    }
    for (const Node& n : nodes) {
      auto first = tree.children_.begin() + n.first_child;
      std::sort(first, first + n.child_count,
                [&](std::uint32_t a, std::uint32_t b) { return nodes[a].name < nodes[b].name; });
    }
  }

  // Parents come before their children in the node list, so each parent's number is known first.
  void number(const MountTree* previous) {
    std::vector<Node>& nodes = tree.nodes_;
    nodes[0].ino = kRootIno;
    tree.next_ino_ = previous != nullptr ? previous->next_ino_ : kRootIno + 1;
    for (std::size_t i = 1; i < nodes.size(); ++i) {
      const Node* before = nullptr;
      if (previous != nullptr) {
        const Node* old_parent = previous->find(nodes[nodes[i].parent].ino);
        before = old_parent != nullptr ? previous->child(*old_parent, nodes[i].name) : nullptr;
      }
      nodes[i].ino = before != nullptr && before->directory == nodes[i].directory ? before->ino : tree.next_ino_++;
    }
    tree.by_ino_.assign(tree.next_ino_, 0);
    for (std::uint32_t i = 0; i < nodes.size(); ++i) tree.by_ino_[nodes[i].ino] = i + 1;
  }
};

std::shared_ptr<const MountTree> MountTree::build(std::shared_ptr<const MountListing> listing,
                                                  const MountTree* previous, std::vector<std::string>* skipped) {
  auto tree = std::make_shared<MountTree>();
  tree->listing_ = std::move(listing);
  const auto& entries = tree->listing_->catalog.entries();
  tree->nodes_.reserve(entries.size() + 1);
  Builder builder{*tree, skipped, PathTable(entries.size() + 1)};
  builder.add_node(builder.by_path.probe("", hash_of("")), "", 0, kNoEntry, true);
  for (std::uint32_t i = 0; i < entries.size(); ++i) {
    const CatalogEntry& entry = entries[i];
    const std::string& text = entry.virtual_path.text();
    if (text.find_first_not_of('/') == std::string::npos) {
      // An entry at the root itself: the root shows its time when it is a directory.
      if (entry.metadata.entry_type == EntryType::Directory) tree->nodes_[0].entry = i;
      continue;
    }
    builder.add_entry(i, entry);
  }
  builder.by_path = PathTable(0);  // the lookup by path is only for building: free it before numbering
  builder.lay_out_children();
  builder.number(previous);
  return tree;
}

const MountTree::Node* MountTree::find(std::uint64_t ino) const {
  if (ino >= by_ino_.size() || by_ino_[ino] == 0) return nullptr;
  return &nodes_[by_ino_[ino] - 1];
}

const MountTree::Node* MountTree::child(const Node& dir, std::string_view name) const {
  auto kids = children(dir);
  auto it = std::lower_bound(kids.begin(), kids.end(), name,
                             [&](std::uint32_t index, std::string_view wanted) { return nodes_[index].name < wanted; });
  return it != kids.end() && nodes_[*it].name == name ? &nodes_[*it] : nullptr;
}

namespace {

// Whether what a file shows (its status, or where its bytes come from) differs between two entries.
bool shown_differently(const CatalogEntry* a, const CatalogEntry* b) {
  if (a == nullptr || b == nullptr) return a != b;
  return a->metadata.size_bytes != b->metadata.size_bytes || a->metadata.mtime_ns != b->metadata.mtime_ns ||
         a->source_path != b->source_path || a->materialized != b->materialized || a->node.mode != b->node.mode;
}

}  // namespace

MountTree::Changes MountTree::changes(const MountTree& old, const MountTree& now) {
  Changes out;
  std::vector<std::uint64_t> listings;  // directories whose children changed
  for (std::size_t i = 1; i < old.nodes_.size(); ++i) {
    const Node& gone = old.nodes_[i];
    if (now.find(gone.ino) != nullptr) continue;
    const std::uint64_t parent = old.parent(gone).ino;
    out.names.push_back({parent, std::string(gone.name)});
    listings.push_back(parent);
  }
  for (std::size_t i = 0; i < now.nodes_.size(); ++i) {
    const Node& n = now.nodes_[i];
    const Node* before = old.find(n.ino);
    if (before == nullptr) {
      listings.push_back(now.parent(n).ino);
    } else if (shown_differently(old.entry(*before), now.entry(n))) {
      out.inodes.push_back(n.ino);
    }
  }
  for (std::uint64_t dir : listings) {
    if (now.find(dir) != nullptr) out.inodes.push_back(dir);
  }
  std::sort(out.inodes.begin(), out.inodes.end());
  out.inodes.erase(std::unique(out.inodes.begin(), out.inodes.end()), out.inodes.end());
  return out;
}

}  // namespace brindlex
