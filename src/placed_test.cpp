// The workspace knows what it placed: the register beside the manifest, and the rule that a node
// put at an entry's place by someone else is never replaced or removed, by refresh, unmap, rmdir or
// the recovery of a crashed map.
#include "placed.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "testing/child.hpp"
#include "testing/faulty_fs.hpp"
#include "testing/temp_dir.hpp"
#include "testing/workspace_fixture.hpp"
#include "workspace.hpp"

namespace brindlex::test {
namespace {

// ----- the register file

class Register : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fd = fs::local().open(dir_.path(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(fd.has_value());
    meta_ = fs::FdGuard(fs::local(), *fd);
  }
  static std::vector<CatalogEntry> entries(std::size_t n) {
    std::vector<CatalogEntry> out(n);
    for (std::size_t i = 0; i < n; ++i) {
      out[i].virtual_path = VirtualPath::verbatim("/e" + std::to_string(i));
      out[i].materialized = true;
      out[i].node = NodeId{7, 100 + i, 1000 + i, 2000 + i};
    }
    return out;
  }
  static std::vector<CatalogEntry> unknown(std::vector<CatalogEntry> e) {
    for (auto& x : e) x.node = {};
    return e;
  }
  static std::vector<NodeId> nodes(const std::vector<CatalogEntry>& e) {
    std::vector<NodeId> out;
    for (const auto& x : e) out.push_back(x.node);
    return out;
  }
  ScopedTempDir dir_;
  fs::FdGuard meta_;
};

TEST_F(Register, BelongsToItsManifestByTheNumberOfEntries) {
  const auto written = entries(3);
  ASSERT_TRUE(placed::write_temp(fs::local(), meta_.get(), written, {11, 22}, true));
  ASSERT_TRUE(placed::commit(fs::local(), meta_.get()));
  EXPECT_FALSE(exists(dir_.join("placed.tmp")));

  auto read = unknown(written);
  placed::load_into(fs::local(), meta_.get(), {11, 22}, read);
  EXPECT_EQ(nodes(read), nodes(written));

  for (placed::Binding other : {placed::Binding{12, 22}, placed::Binding{11, 23}}) {
    auto rewritten = unknown(written);
    placed::load_into(fs::local(), meta_.get(), other, rewritten);
    EXPECT_EQ(nodes(rewritten), nodes(written)) << "a whole register is read whatever manifest file it names";
  }
  auto fewer = unknown(entries(2));
  placed::load_into(fs::local(), meta_.get(), {11, 22}, fewer);
  EXPECT_EQ(nodes(fewer), nodes(unknown(entries(2)))) << "nor one of another length";
}

// A crash between the manifest's rename and the register's leaves the new register as the
// temporary: readers take it, and recovery puts it in place; a temporary of a manifest that never
// came goes.
TEST_F(Register, ACommitCutShortIsFinishedAndAStaleTemporaryRemoved) {
  const auto old_nodes = entries(2);
  auto new_nodes = entries(2);
  new_nodes[1].node.ino = 999;
  ASSERT_TRUE(placed::write_temp(fs::local(), meta_.get(), old_nodes, {1, 10}, true));
  ASSERT_TRUE(placed::commit(fs::local(), meta_.get()));
  ASSERT_TRUE(placed::write_temp(fs::local(), meta_.get(), new_nodes, {2, 10}, true));

  auto read = unknown(new_nodes);
  placed::load_into(fs::local(), meta_.get(), {2, 10}, read);
  EXPECT_EQ(nodes(read), nodes(new_nodes));
  ASSERT_TRUE(placed::settle(fs::local(), meta_.get(), {2, 10}));
  EXPECT_FALSE(exists(dir_.join("placed.tmp")));
  read = unknown(new_nodes);
  placed::load_into(fs::local(), meta_.get(), {2, 10}, read);
  EXPECT_EQ(nodes(read), nodes(new_nodes));

  ASSERT_TRUE(placed::write_temp(fs::local(), meta_.get(), old_nodes, {3, 10}, true));
  ASSERT_TRUE(placed::settle(fs::local(), meta_.get(), {2, 10}));
  EXPECT_FALSE(exists(dir_.join("placed.tmp")));
  read = unknown(new_nodes);
  placed::load_into(fs::local(), meta_.get(), {2, 10}, read);
  EXPECT_EQ(nodes(read), nodes(new_nodes));
}

// Each kind of node comes back as it went: none, a link known by its target, a link kept with its
// inode by an earlier register, any other node. A register in the earlier format of 32 bytes a node
// is still read; a damaged one is not used at all.
TEST_F(Register, KeepsEveryKindOfNodeAndReadsTheEarlierFormat) {
  std::vector<CatalogEntry> written = entries(4);
  written[0].node = {};
  written[1].node = fs::link_node_id("/src/a");
  written[2].node = NodeId{7, 42, 0, fs::link_node_id("/src/b").mtime_ns};
  written[3].node.mode = 0555;  // a placed copy's bits, kept with it
  ASSERT_TRUE(placed::write_temp(fs::local(), meta_.get(), written, {5, 6}, true));
  ASSERT_TRUE(placed::commit(fs::local(), meta_.get()));
  auto read = unknown(entries(4));
  placed::load_into(fs::local(), meta_.get(), {5, 6}, read);
  EXPECT_EQ(nodes(read), nodes(written));

  const std::string kept = read_file(dir_.join("placed"));
  const std::string header = kept.substr(0, 18 + 24);
  ASSERT_EQ(header.substr(0, 18), "brindlex placed 3\n");
  auto one_record = [](const NodeId& n) {
    std::string out;
    for (std::uint64_t v : {n.dev, n.ino, static_cast<std::uint64_t>(n.birth_ns), static_cast<std::uint64_t>(n.mtime_ns)}) {
      out.append(reinterpret_cast<const char*>(&v), 8);
    }
    return out;
  };
  std::string earlier = "brindlex placed 1\n" + header.substr(18);
  for (const CatalogEntry& e : written) earlier += one_record(e.node);
  write_file(dir_.join("placed"), earlier);
  read = unknown(entries(4));
  placed::load_into(fs::local(), meta_.get(), {5, 6}, read);
  std::vector<CatalogEntry> without_modes = written;  // the earlier format kept no bits
  for (CatalogEntry& e : without_modes) e.node.mode = 0;
  EXPECT_EQ(nodes(read), nodes(without_modes));

  for (const std::string& damaged : {kept.substr(0, kept.size() - 1), kept + '\0',
                                     std::string(kept).replace(header.size(), 1, "\x07")}) {
    write_file(dir_.join("placed"), damaged);
    read = unknown(entries(4));
    placed::load_into(fs::local(), meta_.get(), {5, 6}, read);
    EXPECT_EQ(nodes(read), nodes(unknown(entries(4))));
  }
}

// A manifest rewritten as a new file (an editor, sed -i) or a workspace copied (cp -a) no longer
// has the inode the register names: a register that stands on its own is still read, one record per
// entry; one of another size, or from before registers carried a checksum, is not.
TEST_F(Register, StandsOnItsOwnWhenItsManifestIsAnotherFile) {
  const std::vector<CatalogEntry> written = entries(3);
  ASSERT_TRUE(placed::write_temp(fs::local(), meta_.get(), written, {5, 6}, true));
  ASSERT_TRUE(placed::commit(fs::local(), meta_.get()));
  auto read = unknown(entries(3));
  placed::load_into(fs::local(), meta_.get(), {77, 88}, read);
  EXPECT_EQ(nodes(read), nodes(written));

  auto fewer = unknown(entries(2));
  placed::load_into(fs::local(), meta_.get(), {77, 88}, fewer);
  EXPECT_EQ(nodes(fewer), nodes(unknown(entries(2))));

  std::string earlier = read_file(dir_.join("placed"));
  earlier.replace(0, 18, "brindlex placed 2\n");
  earlier.resize(earlier.size() - 8);  // no checksum
  write_file(dir_.join("placed"), earlier);
  read = unknown(entries(3));
  placed::load_into(fs::local(), meta_.get(), {5, 6}, read);
  EXPECT_EQ(nodes(read), nodes(written)) << "an earlier register that belongs is read";
  read = unknown(entries(3));
  placed::load_into(fs::local(), meta_.get(), {77, 88}, read);
  EXPECT_EQ(nodes(read), nodes(unknown(entries(3)))) << "one that does not belong has nothing to stand on";
}

TEST_F(Register, APlantedLinkAtTheTemporaryIsRemovedNotFollowed) {
  const std::string target = dir_.join("target");
  write_file(target, "precious");
  ASSERT_EQ(::symlink(target.c_str(), dir_.join("placed.tmp").c_str()), 0);
  ASSERT_TRUE(placed::write_temp(fs::local(), meta_.get(), entries(1), {1, 1}, false));
  EXPECT_EQ(read_file(target), "precious");
}

// ----- a node the user put at an entry's place

enum class Op { Refresh, Unmap, Rmdir };
enum class UserNode { WritableFile, ReadOnlyFile, LinkElsewhere, LinkToTheSource };

struct Placement {
  MaterializeStrategy strategy;
  Op op;
  UserNode node;
};

std::string name_of(const Placement& p) {
  static const char* const ops[] = {"Refresh", "Unmap", "Rmdir"};
  static const char* const nodes[] = {"WritableFile", "ReadOnlyFile", "LinkElsewhere", "LinkToTheSource"};
  return std::string(p.strategy == MaterializeStrategy::Reflink ? "Reflink" : "Symlink") +
         ops[static_cast<int>(p.op)] + nodes[static_cast<int>(p.node)];
}

class UserNodeAtAnEntrysPlace : public WorkspaceTest, public ::testing::WithParamInterface<Placement> {
 protected:
  // Replaces the placed /m/f1 by the user's own node; returns what it holds (content or target).
  std::string put_users_node(UserNode kind) {
    const std::string at = root("m/f1");
    if (kind != UserNode::LinkToTheSource) {
      EXPECT_EQ(::unlink(at.c_str()), 0);
    }
    switch (kind) {
      case UserNode::WritableFile:
      case UserNode::ReadOnlyFile:
        write_file(at, "USER WORK");
        ::chmod(at.c_str(), kind == UserNode::ReadOnlyFile ? 0444 : 0644);
        return "USER WORK";
      case UserNode::LinkElsewhere: {
        EXPECT_EQ(::symlink(src("other").c_str(), at.c_str()), 0);
        return "-> " + src("other");
      }
      case UserNode::LinkToTheSource: {
        // A link of the user's that says what ours said, made while ours was still there (so at
        // another inode) and moved over its place. To the link strategy it is ours: a link is its
        // target, and nothing but that target is at stake. To the copy strategy it is no copy.
        EXPECT_EQ(::symlink(src("f1").c_str(), (at + ".new").c_str()), 0);
        EXPECT_EQ(::rename((at + ".new").c_str(), at.c_str()), 0);
        return "-> " + src("f1");
      }
    }
    return {};
  }
  std::string holds(const std::string& at) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) return "nothing";
    if (S_ISLNK(st.st_mode)) return "-> " + std::filesystem::read_symlink(at).string();
    return read_file(at);
  }
};

TEST_P(UserNodeAtAnEntrysPlace, IsNeitherReplacedNorRemoved) {
  const Placement& p = GetParam();
  source_file("f1", "one");
  source_file("sub/f2", "two");
  source_file("other", "not mapped");
  Workspace ws = init(p.strategy);
  ASSERT_TRUE(ws.map(SourcePath{src()}, vp("/m")).has_value());
  const std::string kept = put_users_node(p.node);
  source_file("f1", "one, changed at the source");

  if (p.strategy == MaterializeStrategy::Symlink && p.node == UserNode::LinkToTheSource) {
    // The same link as ours: refreshed (to the same target) or removed as ours would be.
    if (p.op == Op::Refresh) {
      auto r = ws.refresh();
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_TRUE(r->errors.empty());
      EXPECT_EQ(holds(root("m/f1")), kept);
    } else {
      ASSERT_TRUE(p.op == Op::Unmap ? ws.unmap(vp("/m")).has_value() : ws.rmdir(vp("/m"), true).has_value());
      EXPECT_FALSE(exists(root("m")));
    }
    return;
  }
  if (p.strategy == MaterializeStrategy::Reflink && p.op == Op::Refresh &&
      (p.node == UserNode::WritableFile || p.node == UserNode::ReadOnlyFile)) {
    // A file at a copy's place that may hold the user's work is kept aside, named in the outcome,
    // and the new copy takes its place: no byte of theirs is lost, and the refresh goes through.
    auto r = ws.refresh();
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(r->errors.empty());
    ASSERT_EQ(r->kept.size(), 1u);
    EXPECT_EQ(r->kept[0].first.text(), "/m/f1");
    EXPECT_EQ(r->kept[0].second, root(".brindlex/kept/f1"));
    EXPECT_EQ(read_file(r->kept[0].second), kept);
    EXPECT_EQ(read_file(root("m/f1")), "one, changed at the source");
    return;
  }
  switch (p.op) {
    case Op::Refresh: {
      auto r = ws.refresh();
      ASSERT_TRUE(r.has_value()) << r.error().display();
      ASSERT_EQ(r->errors.size(), 1u);
      EXPECT_EQ(r->errors[0].first.text(), "/m/f1");
      EXPECT_NE(r->errors[0].second.display().find("did not place"), std::string::npos) << r->errors[0].second.display();
      break;
    }
    case Op::Unmap:
      ASSERT_TRUE(ws.unmap(vp("/m")).has_value());
      EXPECT_FALSE(exists(root("m/sub/f2")));
      break;
    case Op::Rmdir:
      ASSERT_TRUE(ws.rmdir(vp("/m"), true).has_value());
      EXPECT_FALSE(exists(root("m/sub/f2")));
      break;
  }
  EXPECT_EQ(holds(root("m/f1")), kept);
}

std::vector<Placement> placements() {
  std::vector<Placement> out;
  for (auto strategy : {MaterializeStrategy::Reflink, MaterializeStrategy::Symlink}) {
    for (Op op : {Op::Refresh, Op::Unmap, Op::Rmdir}) {
      for (UserNode node : {UserNode::WritableFile, UserNode::ReadOnlyFile, UserNode::LinkElsewhere,
                            UserNode::LinkToTheSource}) {
        out.push_back({strategy, op, node});
      }
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Table, UserNodeAtAnEntrysPlace, ::testing::ValuesIn(placements()),
                         [](const auto& info) { return name_of(info.param); });

// The identities survive a reopen: a workspace opened anew tells the user's node from its own.
class IdentitiesOutliveTheWorkspaceObject : public WorkspaceTest,
                                            public ::testing::WithParamInterface<MaterializeStrategy> {};

TEST_P(IdentitiesOutliveTheWorkspaceObject, AndTellTheUsersNodeFromOurs) {
  constexpr int kFiles = 20;
  for (int i = 1; i <= kFiles; ++i) source_file("f" + std::to_string(i), "source " + std::to_string(i));
  const bool links = GetParam() == MaterializeStrategy::Symlink;
  {
    Workspace ws = init(GetParam());
    ASSERT_TRUE(ws.map(SourcePath{src()}, vp("/m")).has_value());
  }
  // The user's node at f1: a file of their own, or a link of their own to somewhere else.
  ASSERT_EQ(::unlink(root("m/f1").c_str()), 0);
  if (links) {
    ASSERT_EQ(::symlink(src("f3").c_str(), root("m/f1").c_str()), 0);
  } else {
    write_file(root("m/f1"), "USER WORK");
  }
  auto ws = Workspace::open(root());
  ASSERT_TRUE(ws.has_value());
  for (int i = 2; i <= kFiles; ++i) {
    const std::string rel = "m/f" + std::to_string(i);
    const NodeId& node = ws->catalog.find("/" + rel)->node;
    if (links) {
      EXPECT_TRUE(fs::by_target_alone(node)) << rel;
      EXPECT_TRUE(fs::same_link_target(node, std::filesystem::read_symlink(root(rel)).string())) << rel;
      EXPECT_FALSE(fs::same_link_target(node, src("f1"))) << rel;
      continue;
    }
    struct stat st;
    ASSERT_EQ(::lstat(root(rel).c_str(), &st), 0);
    EXPECT_EQ(node.ino, static_cast<std::uint64_t>(st.st_ino)) << rel;
    EXPECT_EQ(node.dev, static_cast<std::uint64_t>(st.st_dev)) << rel;
  }
  ASSERT_TRUE(ws->unmap(vp("/m")).has_value());
  if (links) {
    EXPECT_EQ(std::filesystem::read_symlink(root("m/f1")).string(), src("f3"));
  } else {
    EXPECT_EQ(read_file(root("m/f1")), "USER WORK");
  }
  for (int i = 2; i <= kFiles; ++i) EXPECT_FALSE(exists(root("m/f" + std::to_string(i)))) << i;
}

INSTANTIATE_TEST_SUITE_P(Strategies, IdentitiesOutliveTheWorkspaceObject,
                         ::testing::Values(MaterializeStrategy::Reflink, MaterializeStrategy::Symlink),
                         [](const auto& info) { return info.param == MaterializeStrategy::Symlink ? "Symlink" : "Reflink"; });

// A link's identity names its target: a link with another target is not the one placed. One kept
// by an earlier register, with its device and inode, must match those too.
TEST(LinkIdentity, CountsOnlyWithTheTargetPlaced) {
  const NodeId node = fs::link_node_id("/src/a");
  EXPECT_TRUE(node.known());
  EXPECT_TRUE(fs::names_target(node));
  EXPECT_TRUE(fs::by_target_alone(node));
  fs::FileStatus st;
  st.kind = fs::NodeKind::Symlink;
  st.dev = 7;
  st.ino = 42;
  st.mtime_ns = node.mtime_ns;  // even a time that happens to equal the fingerprint proves nothing
  auto target = [](std::string t) { return [t] { return std::optional<std::string>(t); }; };
  EXPECT_FALSE(fs::is_node(node, st));
  EXPECT_TRUE(fs::is_node(node, st, target("/src/a")));
  EXPECT_FALSE(fs::is_node(node, st, target("/src/b")));
  EXPECT_FALSE(fs::is_node(node, st, [] { return std::optional<std::string>(); }));
  st.kind = fs::NodeKind::File;
  EXPECT_FALSE(fs::is_node(node, st, target("/src/a")));

  const NodeId kept{7, 42, 0, node.mtime_ns};
  EXPECT_FALSE(fs::by_target_alone(kept));
  st.kind = fs::NodeKind::Symlink;
  EXPECT_TRUE(fs::is_node(kept, st, target("/src/a")));
  st.ino = 43;
  EXPECT_FALSE(fs::is_node(kept, st, target("/src/a")));
  // A node of a file system with times never reads as a link identity.
  EXPECT_FALSE(fs::names_target(NodeId{7, 42, 0, u128{1'700'000'000'000'000'000}}));
}

// ----- recovery of a crashed map

// A map killed part way; before the next open the user saves files of their own where the map had
// not got to yet. Recovery removes what the map placed, never the user's files.
TEST_F(WorkspaceTest, RecoveryOfAKilledMapKeepsFilesSavedAfterTheCrash) {
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) source_file("d/f" + std::to_string(i), "source " + std::to_string(i));
  for (auto strategy : {MaterializeStrategy::Reflink, MaterializeStrategy::Symlink}) {
    std::filesystem::remove_all(root());
    { init(strategy); }
    const ChildEnd killed = run_in_child([&] {
      FaultyFileSystem faulty;
      auto ws = Workspace::open(root(), faulty.env());
      if (!ws) return 3;
      const FsOp placing = strategy == MaterializeStrategy::Symlink ? FsOp::SymlinkAt : FsOp::SetTimes;
      faulty.before_nth(placing, kFiles / 2, [] { ::_exit(42); });
      return ws->map(SourcePath{src()}, vp("/m")) ? 0 : 1;
    });
    ASSERT_EQ(killed.code, 42);

    int saved = 0;
    for (int i = 0; i < kFiles; ++i) {
      const std::string at = root("m/d/f" + std::to_string(i));
      struct stat st;
      if (::lstat(at.c_str(), &st) == 0) continue;
      write_file(at, "USER WORK " + std::to_string(i));
      ++saved;
    }
    ASSERT_GT(saved, 0);

    auto ws = Workspace::open(root());
    ASSERT_TRUE(ws.has_value());
    EXPECT_TRUE(ws->catalog.entries().empty());
    int users = 0;
    for (int i = 0; i < kFiles; ++i) {
      const std::string at = root("m/d/f" + std::to_string(i));
      if (!exists(at)) continue;
      EXPECT_EQ(read_file(at), "USER WORK " + std::to_string(i)) << "a node of the crashed map is left at " << at;
      ++users;
    }
    EXPECT_EQ(users, saved) << "every file the user saved is still there";
    EXPECT_FALSE(exists(root(".brindlex/journal")));
  }
}

// Nothing the user wrote is lost to a refresh: a placed copy made writable and edited in place (its
// inode kept) is moved to the kept folder, named in the outcome, and the new copy takes its place.
// A rollback puts it back where it was.
TEST_F(WorkspaceTest, ARefreshKeepsACopyEditedInPlaceAside) {
  source_file("f1", "one");
  source_file("f2", "two");
  Workspace ws = init(MaterializeStrategy::Reflink);
  ASSERT_TRUE(ws.map(SourcePath{src()}, vp("/m")).has_value());
  const std::string placed = root("m/f1");
  struct stat before {};
  ASSERT_EQ(::lstat(placed.c_str(), &before), 0);
  ASSERT_EQ(::chmod(placed.c_str(), 0644), 0);
  {
    const int fd = ::open(placed.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, " and USER WORK", 14), 14);
    ::close(fd);
  }
  source_file("f1", "one, changed at the source");

  auto r = ws.refresh();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_TRUE(r->errors.empty());
  EXPECT_EQ(r->refreshed, 1u);
  ASSERT_EQ(r->kept.size(), 1u);
  EXPECT_EQ(r->kept[0].first.text(), "/m/f1");
  EXPECT_EQ(read_file(r->kept[0].second), "one and USER WORK");
  struct stat kept {};
  ASSERT_EQ(::lstat(r->kept[0].second.c_str(), &kept), 0);
  EXPECT_EQ(kept.st_ino, before.st_ino) << "the user's own node, moved, not copied";
  EXPECT_EQ(read_file(placed), "one, changed at the source");

  // The same again, made to fail after the copy was kept: the rollback brings it back.
  ASSERT_EQ(::chmod(placed.c_str(), 0644), 0);
  write_file(placed, "more USER WORK");
  source_file("f1", "one, changed again");
  source_file("f2", "two, changed at the source");
  std::filesystem::remove(root("m/f2"));
  ASSERT_EQ(::mkdir(root("m/f2").c_str(), 0755), 0);  // a directory of the user's where f2 was placed
  write_file(root("m/f2/theirs"), "theirs");
  auto failed = ws.refresh();
  ASSERT_TRUE(failed.has_value()) << failed.error().display();
  EXPECT_TRUE(failed->rolled_back);
  EXPECT_TRUE(failed->kept.empty());
  EXPECT_EQ(read_file(placed), "more USER WORK");
  EXPECT_EQ(read_file(root("m/f2/theirs")), "theirs");
}

// A refresh killed while it places links leaves nothing in the kept folder: the identity of every
// link it may have placed (refreshed or added) was noted with its intent, so recovery knows them as
// the workspace's and removes them.
TEST_F(WorkspaceTest, RecoveryOfAKilledRefreshKeepsNoLinkOfItsOwn) {
  constexpr int kFiles = 200;
  for (int i = 0; i < kFiles; ++i) source_file("d/f" + std::to_string(i), "source " + std::to_string(i));
  { Workspace ws = init(MaterializeStrategy::Symlink);
    ASSERT_TRUE(ws.map(SourcePath{src()}, vp("/m")).has_value()); }
  // Half of the sources change kind of place (a new name: an add), half are replaced (a refresh).
  for (int i = 0; i < kFiles; ++i) {
    const std::string from = src("d/f" + std::to_string(i));
    if (i % 2 == 0) {
      ASSERT_EQ(::rename(from.c_str(), src("d/g" + std::to_string(i)).c_str()), 0);
    } else {
      ASSERT_EQ(::unlink(from.c_str()), 0);
      write_file(from, "source " + std::to_string(i) + ", new");
    }
  }
  const ChildEnd killed = run_in_child([&] {
    FaultyFileSystem faulty;
    auto ws = Workspace::open(root(), faulty.env());
    if (!ws) return 3;
    faulty.before_nth(FsOp::SymlinkAt, kFiles / 2, [] { ::_exit(42); });
    return ws->refresh() ? 0 : 1;
  });
  ASSERT_EQ(killed.code, 42);

  auto ws = Workspace::open(root());
  ASSERT_TRUE(ws.has_value()) << ws.error().display();
  EXPECT_FALSE(exists(root(".brindlex/journal")));
  std::vector<std::string> kept;
  if (exists(root(".brindlex/kept"))) {
    for (const auto& e : std::filesystem::directory_iterator(root(".brindlex/kept"))) kept.push_back(e.path());
  }
  EXPECT_TRUE(kept.empty()) << kept.size() << " kept, such as " << (kept.empty() ? "" : kept.front());
  auto again = ws->refresh();
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_TRUE(again->errors.empty());
  EXPECT_EQ(again->added + again->refreshed, static_cast<std::uint64_t>(kFiles));
}

}  // namespace
}  // namespace brindlex::test

namespace brindlex::test {
namespace {

// Bytes before names: what an operation placed, moved or removed under the root is flushed, in one
// wait, before its manifest is renamed into place; an operation that changes nothing on disk does
// not wait for the whole file system.
TEST_F(WorkspaceTest, TheDiskIsFlushedOnceBeforeTheManifestNamesIt) {
  source_file("f1", "one");
  source_file("sub/f2", "two");
  for (auto strategy : {MaterializeStrategy::Reflink, MaterializeStrategy::Symlink}) {
    std::filesystem::remove_all(root());
    FaultyFileSystem faulty;
    Workspace ws = init(strategy, faulty.env());
    std::vector<std::string> order;
    auto watch = [&] {
      faulty.reset();
      order.clear();
      for (int n = 1; n <= 3; ++n) faulty.before_nth(FsOp::SyncFs, n, [&] { order.push_back("flush"); });
      faulty.before_nth(FsOp::RenameAt, 1, [&] { order.push_back("commit"); }, "manifest.json.tmp");
    };
    watch();
    ASSERT_TRUE(ws.map(SourcePath{src()}, vp("/m")).has_value());
    EXPECT_EQ(order, (std::vector<std::string>{"flush", "commit"})) << "map";
    source_file("f1", "one, changed");
    watch();
    ASSERT_TRUE(ws.refresh().has_value());
    EXPECT_EQ(order, (std::vector<std::string>{"flush", "commit"})) << "refresh";
    watch();
    ASSERT_TRUE(ws.unmap(vp("/m")).has_value());
    EXPECT_EQ(order, (std::vector<std::string>{"flush", "commit"})) << "unmap";
    watch();
    ASSERT_TRUE(ws.unmap(vp("/nothing")).has_value());
    EXPECT_EQ(order, (std::vector<std::string>{"commit"})) << "an unmap that removes nothing";
  }
}

// Placed copies keep their source's modification time, as `cp -a` does.
TEST_F(WorkspaceTest, CopiesKeepTheSourcesModificationTime) {
  source_file("f1", "one");
  const struct timespec old_times[2] = {{1'000'000'000, 0}, {1'234'567'890, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, src("f1").c_str(), old_times, 0), 0);
  Workspace ws = init(MaterializeStrategy::Reflink);
  ASSERT_TRUE(ws.map(SourcePath{src()}, vp("/m")).has_value());
  struct stat st;
  ASSERT_EQ(::stat(root("m/f1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'234'567'890);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123'456'789);
  source_file("f1", "one, changed");
  ASSERT_EQ(::utimensat(AT_FDCWD, src("f1").c_str(), old_times, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, src("f1").c_str(), nullptr, 0), 0);  // now
  struct stat source;
  ASSERT_EQ(::stat(src("f1").c_str(), &source), 0);
  ASSERT_TRUE(ws.refresh().has_value());
  ASSERT_EQ(::stat(root("m/f1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, source.st_mtim.tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, source.st_mtim.tv_nsec);
}

}  // namespace
}  // namespace brindlex::test

namespace brindlex::test {
namespace {

// Telling its own nodes from others costs a removal one status read per directory, not per file,
// where nobody changed a name since the workspace did; one changed name sends that directory back
// to a read per file.
TEST_F(WorkspaceTest, ARemovalReadsEachNodeOnlyInDirectoriesSomeoneChanged) {
  for (int i = 0; i < 40; ++i) {
    source_file("a/f" + std::to_string(i), "a");
    source_file("b/f" + std::to_string(i), "b");
  }
  FaultyFileSystem faulty;
  Workspace ws = init(MaterializeStrategy::Symlink, faulty.env());
  ASSERT_TRUE(ws.map(SourcePath{src()}, vp("/m")).has_value());
  write_file(root("m/b/mine"), "the user's");  // b's names changed since the workspace's last change
  faulty.reset();
  ASSERT_TRUE(ws.unmap(vp("/m")).has_value());
  const int reads = faulty.calls(FsOp::StatAt) + faulty.calls(FsOp::ReadLinkAt);
  EXPECT_GE(reads, 40);
  EXPECT_LT(reads, 60);
  EXPECT_EQ(read_file(root("m/b/mine")), "the user's");
  EXPECT_FALSE(exists(root("m/a")));
}

// A refresh that changes a directory nobody else touched keeps it known: the unmap after reads no
// node in it.
TEST_F(WorkspaceTest, ARefreshKeepsADirectoryKnownWhenOnlyItChangedIt) {
  for (int i = 0; i < 40; ++i) source_file("a/f" + std::to_string(i), "a");
  FaultyFileSystem faulty;
  Workspace ws = init(MaterializeStrategy::Symlink, faulty.env());
  ASSERT_TRUE(ws.map(SourcePath{src()}, vp("/m")).has_value());
  source_file("a/f1", "rewritten");
  std::filesystem::remove(src("a/f2"));
  source_file("a/new", "added");
  auto refreshed = ws.refresh();
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().display();
  ASSERT_TRUE(refreshed->errors.empty());
  faulty.reset();
  ASSERT_TRUE(ws.unmap(vp("/m")).has_value());
  EXPECT_LT(faulty.calls(FsOp::StatAt) + faulty.calls(FsOp::ReadLinkAt), 10);
  EXPECT_FALSE(exists(root("m")));
}

// The user replaces one of our links while a refresh runs, after the refresh is done in that
// directory and before it ends: the directory's names then are not all the workspace's either.
TEST_F(WorkspaceTest, AUserChangeAfterACallsLastChangeInADirectoryIsSeen) {
  for (const char* dir : {"a", "b"}) {
    for (int i = 0; i < 20; ++i) source_file(std::string(dir) + "/f" + std::to_string(i), "x");
  }
  source_file("other", "not mapped");
  FaultyFileSystem faulty;
  Workspace ws = init(MaterializeStrategy::Symlink, faulty.env());
  ASSERT_TRUE(ws.map(SourcePath{src()}, vp("/m")).has_value());
  source_file("a/f1", "rewritten");
  source_file("b/f1", "rewritten");
  auto inode = [&](const std::string& rel) {
    struct stat st{};
    return ::lstat(root(rel).c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  const ino_t a_before = inode("m/a/f1");
  std::string users;
  faulty.reset();
  // By the second link the refresh makes, it is done in the directory of the first, where f1 is a
  // new link now. Directory times come from a clock that may move once a tick: the user acts a few
  // ticks later.
  faulty.before_nth(FsOp::SymlinkAt, 2, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    users = root(inode("m/a/f1") != a_before ? "m/a/f0" : "m/b/f0");
    if (::unlink(users.c_str()) != 0 || ::symlink(src("other").c_str(), users.c_str()) != 0) users.clear();
  });
  auto refreshed = ws.refresh();
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().display();
  ASSERT_FALSE(users.empty());
  ASSERT_TRUE(ws.unmap(vp("/m")).has_value());
  EXPECT_EQ(std::filesystem::read_symlink(users).string(), src("other"));
  EXPECT_FALSE(exists(root("m/a/f3")));
}

// The user replaces one of our links while the map is still placing beside it, in the same stay
// in that directory: the directory's time after the map's last change there includes the user's
// change, so only a listing at the moment of the stamp keeps it out. The unmap after must still
// tell the user's link from ours.
TEST_F(WorkspaceTest, AUserChangeWhileACallPlacesBesideItIsNeverFoldedIn) {
  for (int i = 0; i < 30; ++i) source_file("a/f" + std::to_string(i), "x");
  source_file("other", "not mapped");
  FaultyFileSystem faulty;
  Workspace ws = init(MaterializeStrategy::Symlink, faulty.env());
  const std::string theirs = root("m/a/f0");
  bool replaced = false;
  // The links of a/ are placed in one stay; by the 20th, the first is there to be replaced.
  faulty.before_nth(FsOp::SymlinkAt, 20, [&] {
    replaced = ::unlink(theirs.c_str()) == 0 && ::symlink(src("other").c_str(), theirs.c_str()) == 0;
  });
  ASSERT_TRUE(ws.map(SourcePath{src("a")}, vp("/m/a")).has_value());
  ASSERT_TRUE(replaced);
  ASSERT_TRUE(ws.unmap(vp("/m/a")).has_value());
  EXPECT_EQ(std::filesystem::read_symlink(theirs).string(), src("other"));
  EXPECT_FALSE(exists(root("m/a/f1")));
}

// The user replaces one of our nodes; a later refresh changes another name in that directory. The
// directory's names then are not all the workspace's, however recent its last change: the unmap
// after must still tell the user's node from ours.
class AUsersNodeInADirectoryTheWorkspaceChangesAfter
    : public WorkspaceTest,
      public ::testing::WithParamInterface<std::tuple<MaterializeStrategy, std::string>> {};

TEST_P(AUsersNodeInADirectoryTheWorkspaceChangesAfter, OutlivesTheUnmap) {
  const auto& [strategy, change] = GetParam();
  for (int i = 0; i < 20; ++i) source_file("a/f" + std::to_string(i), "a");
  source_file("other", "not mapped");
  Workspace ws = init(strategy);
  ASSERT_TRUE(ws.map(SourcePath{src("a")}, vp("/m")).has_value());
  const std::string users = root("m/f0");
  ASSERT_EQ(::unlink(users.c_str()), 0);
  if (strategy == MaterializeStrategy::Symlink) {
    ASSERT_EQ(::symlink(src("other").c_str(), users.c_str()), 0);
  } else {
    write_file(users, "USER WORK");
  }
  if (change == "rewrite") source_file("a/f1", "rewritten");
  if (change == "delete") std::filesystem::remove(src("a/f1"));
  if (change == "add") source_file("a/new", "added");
  auto refreshed = ws.refresh();
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().display();
  EXPECT_EQ(refreshed->errors.size(), 0u);
  ASSERT_TRUE(ws.unmap(vp("/m")).has_value());
  if (strategy == MaterializeStrategy::Symlink) {
    EXPECT_EQ(std::filesystem::read_symlink(users).string(), src("other"));
  } else {
    EXPECT_EQ(read_file(users), "USER WORK");
  }
  EXPECT_FALSE(exists(root("m/f3")));
}

INSTANTIATE_TEST_SUITE_P(
    Table, AUsersNodeInADirectoryTheWorkspaceChangesAfter,
    ::testing::Combine(::testing::Values(MaterializeStrategy::Reflink, MaterializeStrategy::Symlink),
                       ::testing::Values("rewrite", "delete", "add")),
    [](const auto& info) {
      return std::string(std::get<0>(info.param) == MaterializeStrategy::Symlink ? "Symlink" : "Reflink") +
             "_" + std::get<1>(info.param);
    });

}  // namespace
}  // namespace brindlex::test
