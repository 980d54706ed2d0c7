// The tree a mount shows and the reads it makes, without a kernel mount: layout, inode numbers
// across reloads, what a reload tells the kernel to forget, and where a read may go.
#include "mount_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mount_source.hpp"
#include "testing/temp_dir.hpp"

namespace brindlex {
namespace {

// The path is taken verbatim, not normalized, so tests can feed forms like "a/b" or "/a//c/./d"
// straight to the tree builder. Every entry gets mtime 5 and a default size of 3.
CatalogEntry file_entry(std::string path, std::string source = "/src/x", std::uint64_t size = 3) {
  CatalogEntry e;
  e.virtual_path = VirtualPath::verbatim(std::move(path));
  e.source_path = SourcePath{std::move(source)};
  e.metadata = SourceMetadata{.mtime_ns = 5, .size_bytes = size, .entry_type = EntryType::File};
  return e;
}

// Reuses file_entry with an empty source and size 0, then retypes the entry as a directory.
CatalogEntry dir_entry(std::string path) {
  CatalogEntry e = file_entry(std::move(path), "", 0);
  e.metadata.entry_type = EntryType::Directory;
  return e;
}

// Wraps the entries in a manifest under "/ws", in the order given. The last field, 7, is
// updated_ns. By default there are no containment roots and no placed root, so reads go to
// sources.
std::shared_ptr<const MountListing> listing_of(std::vector<CatalogEntry> entries,
                                               std::vector<SourcePath> roots = {}, std::string placed = {}) {
  Manifest manifest;
  manifest.entries = std::move(entries);
  return std::make_shared<const MountListing>(Catalog::from_manifest(std::move(manifest), "/ws"), std::move(roots),
                                              std::move(placed), 7);
}

// The node at `path` ("/a/b"), walking names from the root; null when missing.
const MountTree::Node* at(const MountTree& tree, std::string_view path) {
  // Walks down by child(), which binary-searches sorted children, so a lookup works only if the
  // build sorted each directory.
  const MountTree::Node* node = &tree.root();
  for (std::string_view name : lexical_names(path)) {
    node = tree.child(*node, name);
    if (node == nullptr) return nullptr;
  }
  return node;
}

// Returns the names in stored order, so comparing against a sorted list checks that the children
// are in name order.
std::vector<std::string> names(const MountTree& tree, const MountTree::Node& dir) {
  std::vector<std::string> out;
  for (std::uint32_t i : tree.children(dir)) out.emplace_back(tree.node(i).name);
  return out;
}

// No entry is "/b", so b is implied. Its children are given as z.txt, a.txt, sub and come out
// sorted. subdirs counts only sub, and the root's only subdirectory is b, because top is a file.
TEST(MountTree, ShowsDirectoriesImpliedByPathsWithChildrenInNameOrder) {
  auto tree = MountTree::build(listing_of({file_entry("/b/z.txt"), file_entry("/b/a.txt"), dir_entry("/b/sub"),
                                           file_entry("/top")}),
                               nullptr);
  EXPECT_EQ(names(*tree, tree->root()), (std::vector<std::string>{"b", "top"}));
  const MountTree::Node* b = at(*tree, "/b");
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(b->directory);
  EXPECT_EQ(tree->entry(*b), nullptr);  // implied: no entry of its own
  EXPECT_EQ(names(*tree, *b), (std::vector<std::string>{"a.txt", "sub", "z.txt"}));
  EXPECT_EQ(b->subdirs, 1u);
  EXPECT_EQ(tree->root().subdirs, 1u);
  EXPECT_EQ(tree->root().ino, MountTree::kRootIno);
  const MountTree::Node* file = at(*tree, "/b/a.txt");
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(file->directory);
  EXPECT_EQ(tree->find(file->ino), file);
  EXPECT_EQ(&tree->parent(*file), b);
  EXPECT_EQ(at(*tree, "/b/missing"), nullptr);
}

// "a/b" normalizes to "/a/b" and "/a//c/./d" to "/a/c/d". The ".." path is skipped. The second
// "/a/b" replaces the first's entry at the same node. "/a/b/under-a-file" is skipped because its
// parent is a file. Skipped paths are named in listing order.
TEST(MountTree, ReadsEveryWrittenFormOfAPathAsOnePlace) {
  std::vector<std::string> skipped;
  auto tree = MountTree::build(listing_of({file_entry("a/b", "/s/1"), file_entry("/a//c/./d", "/s/2"),
                                           file_entry("/x/../etc/passwd", "/s/3"), file_entry("/a/b", "/s/4"),
                                           file_entry("/a/b/under-a-file", "/s/5")}),
                               nullptr, &skipped);
  EXPECT_EQ(names(*tree, tree->root()), (std::vector<std::string>{"a"}));
  EXPECT_EQ(names(*tree, *at(*tree, "/a")), (std::vector<std::string>{"b", "c"}));
  ASSERT_NE(at(*tree, "/a/c/d"), nullptr);
  // Two entries at one place: the later is shown, as the catalog's index has it.
  EXPECT_EQ(tree->entry(*at(*tree, "/a/b"))->source_path.bytes, "/s/4");
  // A path that climbs, and one below a file, are left out and named.
  EXPECT_EQ(skipped, (std::vector<std::string>{"/x/../etc/passwd", "/a/b/under-a-file"}));
}

// First tree: root 1, /d 2, kept 3, gone 4, /turns 5, next 6. In the second, /new takes 6, /d
// keeps 2 and kept keeps 3. /turns was a file and is now a directory, so it takes 7. In the third,
// /d/gone is missing from the second tree, so it gets 8, not 4.
TEST(MountTree, KeepsInodeNumbersOfPathsThatStayAndNeverReusesOthers) {
  auto first = MountTree::build(listing_of({file_entry("/d/kept"), file_entry("/d/gone"), file_entry("/turns")}),
                                nullptr);
  const std::uint64_t kept = at(*first, "/d/kept")->ino, gone = at(*first, "/d/gone")->ino;
  const std::uint64_t dir = at(*first, "/d")->ino, turns = at(*first, "/turns")->ino;
  auto second = MountTree::build(listing_of({file_entry("/new"), file_entry("/d/kept", "/src/y", 9),
                                             dir_entry("/turns")}),
                                 first.get());
  EXPECT_EQ(at(*second, "/d/kept")->ino, kept);
  EXPECT_EQ(at(*second, "/d")->ino, dir);
  EXPECT_EQ(second->find(gone), nullptr);
  EXPECT_NE(at(*second, "/turns")->ino, turns);  // a file become a directory is another node
  std::set<std::uint64_t> before{kept, gone, dir, turns, MountTree::kRootIno};
  EXPECT_FALSE(before.contains(at(*second, "/new")->ino));
  // A path gone and back is a new node too.
  auto third = MountTree::build(listing_of({file_entry("/d/gone")}), second.get());
  EXPECT_NE(at(*third, "/d/gone")->ino, gone);
  EXPECT_EQ(at(*third, "/d")->ino, dir);
}

// Removing gone names it under /d, and adding "added" marks /d's listing. Those two mark /d twice,
// but the sort and unique leave one copy. The size change from 3 to 4 marks edited. Rebuilding the
// same listing keeps every number and entry field, so nothing changes.
TEST(MountTree, ChangesNameWhatTheKernelMustForget) {
  auto old = MountTree::build(listing_of({file_entry("/d/same"), file_entry("/d/edited"), file_entry("/d/gone"),
                                          file_entry("/other/still")}),
                              nullptr);
  CatalogEntry edited = file_entry("/d/edited", "/src/x", 4);  // the source grew
  auto now = MountTree::build(listing_of({file_entry("/d/same"), edited, file_entry("/d/added"),
                                          file_entry("/other/still")}),
                              old.get());
  const MountTree::Changes changes = MountTree::changes(*old, *now);
  ASSERT_EQ(changes.names.size(), 1u);
  EXPECT_EQ(changes.names[0].parent, at(*old, "/d")->ino);
  EXPECT_EQ(changes.names[0].name, "gone");
  std::vector<std::uint64_t> expected{at(*now, "/d")->ino, at(*now, "/d/edited")->ino};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(changes.inodes, expected);
  EXPECT_TRUE(MountTree::changes(*now, *MountTree::build(listing_of({file_entry("/d/same"), edited,
                                                                     file_entry("/d/added"),
                                                                     file_entry("/other/still")}),
                                                         now.get()))
                  .empty());
}

// Entries whose implied directories outnumber them, in an order that is not parents first.
TEST(MountTree, FindsEveryPathWhenImpliedDirectoriesOutnumberEntries) {
  // Counting down means entries do not come parents first. Each path implies a b-directory and a
  // c-directory of its own, plus one of 7 a-directories. That gives 1 + 7 + 3000 nodes, which
  // grows the path table well past its first size of 2048 slots.
  std::vector<CatalogEntry> entries;
  for (int i = 999; i >= 0; --i) {
    entries.push_back(file_entry("/a" + std::to_string(i % 7) + "/b" + std::to_string(i) + "/c/f" + std::to_string(i)));
  }
  auto tree = MountTree::build(listing_of(entries), nullptr);
  EXPECT_EQ(tree->size(), 1u + 7u + 1000u * 3u);
  for (const CatalogEntry& e : entries) {
    const MountTree::Node* node = at(*tree, e.virtual_path.text());
    ASSERT_NE(node, nullptr) << e.virtual_path.text();
    // listing_of copies entries in order, so a node's entry sits at the same index in the listing
    // as in this vector.
    EXPECT_EQ(tree->entry(*node), &e - entries.data() + &tree->listing().catalog.entries()[0]);
    EXPECT_EQ(tree->parent(tree->parent(*node)).name.substr(0, 1), "b");
  }
  EXPECT_EQ(tree->root().child_count, 7u);
}

// The "/" entry becomes the root's own entry instead of a node, so the tree holds only the root
// and /f.
TEST(MountTree, ShowsARootDirectoryEntryAsTheRoot) {
  auto tree = MountTree::build(listing_of({dir_entry("/"), file_entry("/f")}), nullptr);
  EXPECT_EQ(tree->size(), 2u);
  ASSERT_NE(tree->entry(tree->root()), nullptr);
}

// ---- Reads -----------------------------------------------------------------------------------

class MountReads : public ::testing::Test {
 protected:
  // Only src becomes a containment root. outside holds a file that a planted link could point to.
  void SetUp() override {
    ASSERT_EQ(::mkdir(dir_.join("src").c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(dir_.join("src/sub").c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(dir_.join("outside").c_str(), 0777), 0);
    test::write_file(dir_.join("src/sub/f"), "source");
    test::write_file(dir_.join("outside/secret"), "secret");
  }
  // Reads exactly as many bytes as the opened file's status gives as its size.
  Result<std::string> read(const MountListing& listing, const CatalogEntry& entry) {
    auto opened = open_entry_bytes(fs::local(), listing, entry);
    if (!opened) return fail(opened.error());
    return fs::read_all(fs::local(), opened->fd.get(), opened->status.size);
  }
  std::vector<SourcePath> roots() { return {SourcePath{dir_.join("src")}}; }
  test::ScopedTempDir dir_;
};

// The source lies under the src root, so it is opened beneath that root.
TEST_F(MountReads, ReadsASourceBeneathItsRoot) {
  auto listing = listing_of({}, roots());
  EXPECT_EQ(read(*listing, file_entry("/f", dir_.join("src/sub/f"))), "source");
}

// A link planted in a source root (at the file or on the way) is never followed out of it.
TEST_F(MountReads, RefusesLinksPlantedInASourceRoot) {
  // One link sits at the file's own name and one on the way (src/away). Both are refused with
  // ELOOP, and the error names the requested path.
  ASSERT_EQ(::symlink(dir_.join("outside/secret").c_str(), dir_.join("src/sub/link").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.join("outside").c_str(), dir_.join("src/away").c_str()), 0);
  auto listing = listing_of({}, roots());
  for (const char* rel : {"src/sub/link", "src/away/secret"}) {
    auto got = read(*listing, file_entry("/f", dir_.join(rel)));
    ASSERT_FALSE(got.has_value()) << rel;
    EXPECT_EQ(got.error().os_errno(), ELOOP) << rel;
    EXPECT_NE(got.error().display().find(dir_.join(rel)), std::string::npos) << got.error().display();
  }
}

// With no roots, the source is opened in its directory. A plain file there is read, but a link at
// its name is not followed.
TEST_F(MountReads, RefusesALinkAtTheNameOfASourceUnderNoRoot) {
  ASSERT_EQ(::symlink(dir_.join("outside/secret").c_str(), dir_.join("src/sub/link").c_str()), 0);
  auto listing = listing_of({});
  EXPECT_EQ(read(*listing, file_entry("/f", dir_.join("src/sub/f"))), "source");
  EXPECT_FALSE(read(*listing, file_entry("/f", dir_.join("src/sub/link"))).has_value());
}

// The copy sits under the placed root at the entry's virtual path. It is read only while the entry
// is marked materialized.
TEST_F(MountReads, ReadsThePlacedCopyWhenTheListingReadsCopies) {
  ASSERT_EQ(::mkdir(dir_.join("ws").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(dir_.join("ws/v").c_str(), 0777), 0);
  test::write_file(dir_.join("ws/v/f"), "copy!!");
  auto listing = listing_of({}, roots(), dir_.join("ws"));
  CatalogEntry placed = file_entry("/v/f", dir_.join("src/sub/f"));
  placed.materialized = true;
  EXPECT_EQ(read(*listing, placed), "copy!!");
  placed.materialized = false;  // not placed: the source
  EXPECT_EQ(read(*listing, placed), "source");
}

// A fifo and a directory can both be opened, but each is refused after opening as not a regular
// file.
TEST_F(MountReads, RefusesWhatIsNotARegularFile) {
  ASSERT_EQ(::mkfifo(dir_.join("src/fifo").c_str(), 0666), 0);
  auto listing = listing_of({}, roots());
  for (const char* rel : {"src/fifo", "src/sub"}) {
    auto got = read(*listing, file_entry("/f", dir_.join(rel)));
    ASSERT_FALSE(got.has_value()) << rel;
    EXPECT_NE(got.error().display().find("not a regular file"), std::string::npos) << got.error().display();
  }
}

}  // namespace
}  // namespace brindlex
