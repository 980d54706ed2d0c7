// The power-cut file system keeps across a cut exactly what was flushed: file bytes by their own
// flush, names by their directory's, everything by a flush of the whole file system; and the nodes
// it keeps look, through it, like the nodes they were.
#include "testing/power_cut_fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace brindlex::test {
namespace {

class PowerCutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.join("d1"));
    std::filesystem::create_directories(dir_.join("d2"));
    write_file(dir_.join("d1/a"), "old");
    pc_.arm(dir_.path());
  }

  // An open directory under the armed one, through the wrapper.
  fs::FdGuard open_dir(const std::string& rel) {
    auto fd = pc_.open(dir_.join(rel), O_RDONLY | O_DIRECTORY, 0);
    EXPECT_TRUE(fd.has_value()) << rel;
    return fd ? fs::FdGuard(pc_, *fd) : fs::FdGuard();
  }

  // Writes `data` to `name` in `dir` (created or truncated) through the wrapper; flushed when
  // `flush`.
  void write_through(const std::string& dir, const std::string& name, std::string_view data, bool flush) {
    fs::FdGuard d = open_dir(dir);
    auto fd = pc_.open_at(d.get(), name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(fd.has_value()) << name;
    fs::FdGuard f(pc_, *fd);
    ASSERT_TRUE(pc_.write_all(f.get(), data).has_value());
    if (flush) {
      ASSERT_TRUE(pc_.fsync(f.get()).has_value());
    }
  }

  void flush_dir(const std::string& rel) {
    fs::FdGuard d = open_dir(rel);
    ASSERT_TRUE(pc_.fsync(d.get()).has_value()) << rel;
  }

  static ino_t real_ino(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  ScopedTempDir dir_;
  PowerCutFileSystem pc_;
};

TEST_F(PowerCutTest, UnflushedBytesOfAFileAreLostAndFlushedOnesKept) {
  write_through("d1", "a", "new, not flushed", false);
  pc_.cut();
  EXPECT_EQ(read_file(dir_.join("d1/a")), "old");

  write_through("d1", "a", "new, flushed", true);
  write_through("d1", "a", "newer, not flushed", false);
  pc_.cut();
  EXPECT_EQ(read_file(dir_.join("d1/a")), "new, flushed");
}

TEST_F(PowerCutTest, DataSyncKeepsTheBytesModeAndTime) {
  fs::FdGuard d = open_dir("d1");
  auto fd = pc_.open_at(d.get(), "a", O_WRONLY | O_TRUNC, 0);
  ASSERT_TRUE(fd.has_value());
  fs::FdGuard f(pc_, *fd);
  ASSERT_TRUE(pc_.write_all(f.get(), "synced").has_value());
  ASSERT_TRUE(pc_.fchmod(f.get(), 0604).has_value());
  ASSERT_TRUE(pc_.set_mtime(f.get(), u128{1'234'567'890'123'456'789}).has_value());
  ASSERT_TRUE(pc_.fdatasync(f.get()).has_value());
  ASSERT_TRUE(pc_.fchmod(f.get(), 0600).has_value());  // after the flush: lost
  f.reset();
  pc_.cut();
  struct stat st;
  ASSERT_EQ(::lstat(dir_.join("d1/a").c_str(), &st), 0);
  EXPECT_EQ(read_file(dir_.join("d1/a")), "synced");
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'234'567'890);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123'456'789);
}

// A new file's fate by what was flushed: its name lives by its directory's flush, its bytes by its
// own.
struct NewFileCase {
  const char* name;
  bool flush_file;
  bool flush_dir;
  bool present;
  const char* bytes;
};

class PowerCutNewFile : public PowerCutTest, public ::testing::WithParamInterface<NewFileCase> {};

TEST_P(PowerCutNewFile, KeepsItsNameOnlyWhenItsDirectoryWasFlushed) {
  const NewFileCase& c = GetParam();
  write_through("d2", "fresh", "data", c.flush_file);
  if (c.flush_dir) flush_dir("d2");
  pc_.cut();
  ASSERT_EQ(exists(dir_.join("d2/fresh")), c.present);
  if (c.present) {
    EXPECT_EQ(read_file(dir_.join("d2/fresh")), c.bytes);
  }
  EXPECT_EQ(read_file(dir_.join("d1/a")), "old");
}

INSTANTIATE_TEST_SUITE_P(Flushes, PowerCutNewFile,
                         ::testing::Values(NewFileCase{"Nothing", false, false, false, ""},
                                           NewFileCase{"FileOnly", true, false, false, ""},
                                           NewFileCase{"DirectoryOnly", false, true, true, ""},
                                           NewFileCase{"Both", true, true, true, "data"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A rename of d1/a to d2/b by which of the two directories was flushed after it.
struct RenameCase {
  const char* name;
  bool flush_from;
  bool flush_to;
  bool old_name;
  bool new_name;
};

class PowerCutRename : public PowerCutTest, public ::testing::WithParamInterface<RenameCase> {};

TEST_P(PowerCutRename, LeavesTheNodeUnderEachNameWhoseDirectoryListedIt) {
  const RenameCase& c = GetParam();
  const ino_t ino = real_ino(dir_.join("d1/a"));
  {
    fs::FdGuard d1 = open_dir("d1"), d2 = open_dir("d2");
    ASSERT_TRUE(pc_.rename_at(d1.get(), "a", d2.get(), "b", false).has_value());
  }
  if (c.flush_from) flush_dir("d1");
  if (c.flush_to) flush_dir("d2");
  pc_.cut();
  EXPECT_EQ(exists(dir_.join("d1/a")), c.old_name);
  EXPECT_EQ(exists(dir_.join("d2/b")), c.new_name);
  // Whichever names it keeps, it is the same node with the same bytes: under both, a hard link.
  if (c.old_name) {
    EXPECT_EQ(real_ino(dir_.join("d1/a")), ino);
    EXPECT_EQ(read_file(dir_.join("d1/a")), "old");
  }
  if (c.new_name) {
    EXPECT_EQ(real_ino(dir_.join("d2/b")), ino);
    EXPECT_EQ(read_file(dir_.join("d2/b")), "old");
  }
}

INSTANTIATE_TEST_SUITE_P(Flushes, PowerCutRename,
                         ::testing::Values(RenameCase{"Neither", false, false, true, false},
                                           RenameCase{"SourceOnly", true, false, false, false},
                                           RenameCase{"TargetOnly", false, true, true, true},
                                           RenameCase{"Both", true, true, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PowerCutTest, RemovalsNotFlushedComeBackAsTheSameNodes) {
  std::filesystem::create_directories(dir_.join("d2/empty"));
  ASSERT_EQ(::symlink("d1/a", dir_.join("d2/link").c_str()), 0);
  pc_.arm(dir_.path());
  const ino_t file = real_ino(dir_.join("d1/a")), dir = real_ino(dir_.join("d2/empty"));
  {
    fs::FdGuard d1 = open_dir("d1"), d2 = open_dir("d2");
    ASSERT_TRUE(pc_.unlink_at(d1.get(), "a", false).has_value());
    ASSERT_TRUE(pc_.unlink_at(d2.get(), "empty", true).has_value());
    ASSERT_TRUE(pc_.unlink_at(d2.get(), "link", false).has_value());
  }
  ASSERT_FALSE(exists(dir_.join("d1/a")));
  ASSERT_FALSE(exists(dir_.join("d2/empty")));
  pc_.cut();
  EXPECT_EQ(real_ino(dir_.join("d1/a")), file);
  EXPECT_EQ(read_file(dir_.join("d1/a")), "old");
  EXPECT_EQ(real_ino(dir_.join("d2/empty")), dir);
  EXPECT_EQ(std::filesystem::read_symlink(dir_.join("d2/link")), "d1/a");
}

// The tree may be named through a link (a temporary directory under a linked $TMPDIR): what the
// code removes inside it is still kept alive for the cut.
TEST_F(PowerCutTest, ATreeArmedThroughALinkKeepsItsRemovedNodes) {
  ScopedTempDir elsewhere;
  const std::string via = elsewhere.join("via");
  ASSERT_EQ(::symlink(dir_.path().c_str(), via.c_str()), 0);
  PowerCutFileSystem linked;
  linked.arm(via);
  const ino_t file = real_ino(dir_.join("d1/a"));
  auto d1 = linked.open(via + "/d1", O_RDONLY | O_DIRECTORY, 0);
  ASSERT_TRUE(d1.has_value());
  fs::FdGuard guard(linked, *d1);
  ASSERT_TRUE(linked.unlink_at(guard.get(), "a", false).has_value());
  linked.cut();
  EXPECT_EQ(real_ino(dir_.join("d1/a")), file);
  auto seen = linked.lstat(via + "/d1/a");
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->ino, file);
}

TEST_F(PowerCutTest, AFlushedRemovalStays) {
  {
    fs::FdGuard d1 = open_dir("d1");
    ASSERT_TRUE(pc_.unlink_at(d1.get(), "a", false).has_value());
    ASSERT_TRUE(pc_.fsync(d1.get()).has_value());
  }
  pc_.cut();
  EXPECT_FALSE(exists(dir_.join("d1/a")));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.join("d1")));
}

TEST_F(PowerCutTest, ARenameOverAFileRevertsToTheReplacedNode) {
  write_file(dir_.join("d1/b"), "replaced");
  pc_.arm(dir_.path());
  const ino_t replaced = real_ino(dir_.join("d1/b"));
  {
    fs::FdGuard d1 = open_dir("d1");
    ASSERT_TRUE(pc_.rename_at(d1.get(), "a", d1.get(), "b", true).has_value());
  }
  pc_.cut();
  EXPECT_EQ(read_file(dir_.join("d1/a")), "old");
  EXPECT_EQ(read_file(dir_.join("d1/b")), "replaced");
  EXPECT_EQ(real_ino(dir_.join("d1/b")), replaced);
}

// A file made unnamed and linked later (as a copy may be placed): its bytes live by its own flush,
// whenever that came, and its name by its directory's.
TEST_F(PowerCutTest, AnUnnamedFileLinkedLaterKeepsTheBytesFlushedBeforeItsName) {
  fs::FdGuard d2 = open_dir("d2");
  auto fd = pc_.open_tmpfile(d2.get(), 0644);
  if (!fd && (fd.error().os_errno() == EOPNOTSUPP || fd.error().os_errno() == EISDIR)) {
    GTEST_SKIP() << "the file system makes no unnamed files";
  }
  ASSERT_TRUE(fd.has_value());
  fs::FdGuard f(pc_, *fd);
  ASSERT_TRUE(pc_.write_all(f.get(), "flushed unnamed").has_value());
  ASSERT_TRUE(pc_.fdatasync(f.get()).has_value());
  ASSERT_TRUE(pc_.write_all(f.get(), ", then more").has_value());
  ASSERT_TRUE(pc_.link_tmpfile(f.get(), d2.get(), "placed").has_value());
  ASSERT_TRUE(pc_.fsync(d2.get()).has_value());
  f.reset();
  pc_.cut();
  EXPECT_EQ(read_file(dir_.join("d2/placed")), "flushed unnamed");
}

// Two names swapped in one directory come back as they were unless the directory was flushed.
TEST_F(PowerCutTest, AnExchangeNotFlushedIsUndone) {
  write_file(dir_.join("d1/b"), "bee");
  pc_.arm(dir_.path());
  {
    fs::FdGuard d1 = open_dir("d1");
    auto swapped = pc_.exchange_at(d1.get(), "a", d1.get(), "b");
    if (!swapped && (swapped.error().os_errno() == EINVAL || swapped.error().os_errno() == ENOSYS)) {
      GTEST_SKIP() << "the file system cannot swap two names";
    }
    ASSERT_TRUE(swapped.has_value());
    ASSERT_EQ(read_file(dir_.join("d1/a")), "bee");
  }
  pc_.cut();
  EXPECT_EQ(read_file(dir_.join("d1/a")), "old");
  EXPECT_EQ(read_file(dir_.join("d1/b")), "bee");
}

TEST_F(PowerCutTest, SyncFsKeepsEverything) {
  write_through("d1", "a", "rewritten", false);
  write_through("d2", "new", "new", false);
  {
    fs::FdGuard d2 = open_dir("d2");
    ASSERT_TRUE(pc_.make_dir_at(d2.get(), "sub", 0755).has_value());
    ASSERT_TRUE(pc_.symlink_at("../d1/a", d2.get(), "link").has_value());
    fs::FdGuard d1 = open_dir("d1"), sub = open_dir("d2/sub");
    ASSERT_TRUE(pc_.rename_at(d1.get(), "a", sub.get(), "a", false).has_value());
    ASSERT_TRUE(pc_.sync_fs(d1.get()).has_value());
  }
  pc_.cut();
  EXPECT_EQ(read_file(dir_.join("d2/new")), "new");
  EXPECT_TRUE(std::filesystem::is_directory(dir_.join("d2/sub")));
  EXPECT_EQ(std::filesystem::read_symlink(dir_.join("d2/link")), "../d1/a");
  EXPECT_FALSE(exists(dir_.join("d1/a")));
  EXPECT_EQ(read_file(dir_.join("d2/sub/a")), "rewritten");
}

// A node the code knew, removed behind the wrapper's back, has to be made anew: through the wrapper
// it still has the inode number, birth time and status-change time it had; the real one differs.
TEST_F(PowerCutTest, ANodeMadeAnewKeepsItsIdentityThroughTheWrapper) {
  auto known = pc_.lstat(dir_.join("d1/a"));
  ASSERT_TRUE(known.has_value());
  // Held open, the old inode cannot be given to the new node.
  const int held = ::open(dir_.join("d1/a").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::unlink(dir_.join("d1/a").c_str()), 0);
  pc_.cut();
  ::close(held);
  ASSERT_NE(real_ino(dir_.join("d1/a")), known->ino);
  EXPECT_EQ(read_file(dir_.join("d1/a")), "old");

  for (auto seen : {pc_.lstat(dir_.join("d1/a")), pc_.stat(dir_.join("d1/a"))}) {
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->ino, known->ino);
    EXPECT_EQ(seen->dev, known->dev);
    EXPECT_EQ(seen->birth_ns, known->birth_ns);
    EXPECT_EQ(seen->ctime_ns, known->ctime_ns);
    EXPECT_EQ(seen->mtime_ns, known->mtime_ns);
    EXPECT_EQ(seen->size, known->size);
  }
  fs::FdGuard d1 = open_dir("d1");
  auto at = pc_.stat_at(d1.get(), "a");
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->ino, known->ino);
  auto listing = pc_.list_dir(d1.get());
  ASSERT_TRUE(listing.has_value());
  ASSERT_EQ(listing->size(), 1u);
  EXPECT_EQ((*listing)[0].ino, known->ino);
  auto fd = pc_.open_at(d1.get(), "a", O_RDONLY, 0);
  ASSERT_TRUE(fd.has_value());
  fs::FdGuard f(pc_, *fd);
  auto opened = pc_.fstat(f.get());
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->ino, known->ino);
  EXPECT_EQ(opened->birth_ns, known->birth_ns);

  // Once changed after the cut, it reports its real status-change time.
  ASSERT_TRUE(pc_.fchmod(f.get(), 0600).has_value());
  auto changed = pc_.fstat(f.get());
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->ino, known->ino);
  EXPECT_GT(changed->ctime_ns, known->ctime_ns);
}

TEST_F(PowerCutTest, ANodePutBackReportsTheStatusTimeItHadWhenDurable) {
  auto known = pc_.lstat(dir_.join("d1/a"));
  ASSERT_TRUE(known.has_value());
  {
    fs::FdGuard d1 = open_dir("d1"), d2 = open_dir("d2");
    ASSERT_TRUE(pc_.rename_at(d1.get(), "a", d2.get(), "a", false).has_value());
  }
  pc_.cut();
  auto seen = pc_.lstat(dir_.join("d1/a"));
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->ino, known->ino);
  EXPECT_EQ(seen->ctime_ns, known->ctime_ns);
  EXPECT_EQ(seen->mtime_ns, known->mtime_ns);
}

TEST_F(PowerCutTest, DieAtFailsThatCallAndEveryLaterOneUntilTheCut) {
  fs::FdGuard d2 = open_dir("d2");
  const int before = pc_.calls();
  ASSERT_TRUE(pc_.make_dir_at(d2.get(), "one", 0755).has_value());
  EXPECT_EQ(pc_.calls(), before + 1);

  pc_.die_at(2);
  EXPECT_TRUE(pc_.make_dir_at(d2.get(), "two", 0755).has_value());
  EXPECT_FALSE(pc_.dead());
  auto third = pc_.make_dir_at(d2.get(), "three", 0755);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().os_errno(), EIO);
  EXPECT_FALSE(exists(dir_.join("d2/three")));  // failed without doing anything
  EXPECT_TRUE(pc_.dead());
  for (int i = 0; i < 3; ++i) {
    auto later = pc_.stat(dir_.join("d1/a"));
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().os_errno(), EIO);
  }
  EXPECT_FALSE(pc_.fsync(d2.get()).has_value());
  EXPECT_FALSE(pc_.unlink_at(d2.get(), "one", true).has_value());
  EXPECT_TRUE(exists(dir_.join("d2/one")));

  pc_.cut();
  EXPECT_FALSE(exists(dir_.join("d2/one")));  // never flushed in d2
  EXPECT_FALSE(exists(dir_.join("d2/two")));
  EXPECT_TRUE(pc_.stat(dir_.join("d1/a")).has_value());
}

TEST_F(PowerCutTest, ATreeOfDirectoriesKeepsOnlyItsFlushedLevels) {
  {
    fs::FdGuard d2 = open_dir("d2");
    ASSERT_TRUE(pc_.make_dir_at(d2.get(), "x", 0750).has_value());
    ASSERT_TRUE(pc_.fsync(d2.get()).has_value());
  }
  write_through("d2/x", "f", "in x", true);  // x itself never flushed: f's name is lost
  struct stat made;
  ASSERT_EQ(::lstat(dir_.join("d2/x").c_str(), &made), 0);
  pc_.cut();
  ASSERT_TRUE(std::filesystem::is_directory(dir_.join("d2/x")));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.join("d2/x")));
  struct stat st;
  ASSERT_EQ(::lstat(dir_.join("d2/x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, made.st_mode);
}

}  // namespace
}  // namespace brindlex::test
