/*
 * Tests the file system layer against real temporary directories: the LocalFileSystem primitives,
 * the composites built on them (open_for_reading, read_all, create_dir_all, remove_tree_at), the
 * ForwardingFileSystem and FaultyFileSystem wrappers, Env interrupt checks, RootDir's refusal to
 * pass through symbolic links or leave its root, and the path helpers. Each test builds its own
 * tree in a ScopedTempDir. Many tests take a snapshot before acting and compare it afterwards,
 * which proves that a refused call changed nothing. Races are staged with FaultyFileSystem hooks
 * that run just before the nth matching call. The openat2, RENAME_NOREPLACE and AT_EMPTY_PATH
 * fallbacks run in a forked child under a seccomp filter, and their textual report must equal the
 * one from this process.
 */
#include "fs.hpp"

#include <atomic>
#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "testing/faulty_fs.hpp"
#include "testing/temp_dir.hpp"
#include "testing/tree.hpp"

namespace brindlex::fs {
namespace {

using test::FaultyFileSystem;
using test::FsOp;
using test::ManualClock;
using test::ScopedTempDir;
using test::write_file;

// ASSERT_EQ in a void helper records a fatal failure and returns from the helper only, so the
// calling test goes on running; the mode is further reduced by the process umask.
void make_dir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0777), 0) << path; }
// The target is stored as given, so a relative target is resolved against the directory holding
// the link, not against the working directory.
void make_link(const std::string& target, const std::string& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// Gives a deterministic content of exactly `size` bytes in which each byte depends on its
// position, so a block read twice, skipped or placed at the wrong offset makes the comparison
// fail; size 0 gives the empty string.
std::string patterned(std::size_t size) {
  std::string s(size, '\0');
  // Every byte of the offset counts, so that no shift by a whole block reads the same.
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 8) ^ (i >> 16) ^ (i >> 24));
  return s;
}

// A tree with every node's time too (a node made and removed again still shows in its directory's).
test::Tree snapshot(const std::string& dir, bool times = true) { return test::tree_of(dir, test::TreeOptions().with_times(times)); }

using test::names_in;

// Uses lstat, so for a link this is the link's own inode; tests compare it with what stat, lstat,
// fstat and RootDir report to tell which node a call reached.
ino_t inode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// The umask can only be read by setting it, so it is set to 0 and at once restored; for that
// moment the whole process runs with mask 0.
mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// The errno a result failed with, 0 on success.
template <class T>
int errno_of(const Result<T>& r) {
  // Lets the case tables compare a single int, where 0 in an expected_errno column means the call
  // must succeed.
  return r ? 0 : r.error().os_errno();
}

// ---------------------------------------------------------------------------------------------
// Primitives of LocalFileSystem

// One primitive called with a name or path holding a NUL byte. Without the check the OS would act
// on the prefix before the NUL: "a", the file every case has in its directory.
struct NulCase {
  // Used as the test's name suffix by the INSTANTIATE_TEST_SUITE_P name generator.
  const char* name;
  // Gets both the directory's path and an open descriptor on it, so path-based and
  // descriptor-relative primitives share one table.
  Result<void> (*call)(FileSystem& files, const std::string& dir, int dir_fd);
};

// The explicit length 3 keeps the NUL; built from the literal alone, the string would stop at "a".
const std::string kNulName("a\0b", 3);

template <class T>
Result<void> as_void(Result<T> r) {
  // Converts the error into a failed Result<void> through fail().
  if (!r) return fail(r.error());
  return {};
}

// Each case puts the NUL name into exactly one argument. A call acting on the prefix would hit "a"
// (opened, truncated, replaced or linked over), move "other", or create a new node, and any of
// these shows in the snapshot.
std::vector<NulCase> nul_cases() {
  return {
      {"Stat", [](FileSystem& f, const std::string& d, int) { return as_void(f.stat(d + "/" + kNulName)); }},
      {"Lstat", [](FileSystem& f, const std::string& d, int) { return as_void(f.lstat(d + "/" + kNulName)); }},
      {"MakeDir", [](FileSystem& f, const std::string& d, int) { return f.make_dir(d + "/" + kNulName, 0777); }},
      {"Canonicalize",
       [](FileSystem& f, const std::string& d, int) { return as_void(f.canonicalize(d + "/" + kNulName)); }},
      {"Open",
       [](FileSystem& f, const std::string& d, int) {
         return as_void(f.open(d + "/" + kNulName, O_WRONLY | O_TRUNC, 0666));
       }},
      {"OpenAt",
       [](FileSystem& f, const std::string&, int fd) { return as_void(f.open_at(fd, kNulName, O_WRONLY | O_TRUNC, 0666)); }},
      {"OpenBeneath",
       [](FileSystem& f, const std::string&, int fd) { return as_void(f.open_beneath(fd, kNulName, O_WRONLY | O_TRUNC)); }},
      {"StatAt", [](FileSystem& f, const std::string&, int fd) { return as_void(f.stat_at(fd, kNulName)); }},
      {"AccessAt", [](FileSystem& f, const std::string&, int fd) { return f.access_at(fd, kNulName, F_OK); }},
      {"MakeDirAt", [](FileSystem& f, const std::string&, int fd) { return f.make_dir_at(fd, kNulName, 0777); }},
      {"UnlinkAt", [](FileSystem& f, const std::string&, int fd) { return f.unlink_at(fd, kNulName, false); }},
      {"RenameAtFrom",
       [](FileSystem& f, const std::string&, int fd) { return f.rename_at(fd, kNulName, fd, "moved", true); }},
      {"RenameAtTo", [](FileSystem& f, const std::string&, int fd) { return f.rename_at(fd, "other", fd, kNulName, true); }},
      {"SymlinkAtName", [](FileSystem& f, const std::string&, int fd) { return f.symlink_at("target", fd, kNulName); }},
      {"SymlinkAtTarget", [](FileSystem& f, const std::string&, int fd) { return f.symlink_at(kNulName, fd, "new-link"); }},
      {"ReadLinkAt", [](FileSystem& f, const std::string&, int fd) { return as_void(f.read_link_at(fd, kNulName)); }},
      {"LinkTmpfile",
       [](FileSystem& f, const std::string&, int fd) {
         // A failure to get the unnamed file is returned as is, so it fails the test by not
         // matching the expected NUL error.
         auto t = f.open_tmpfile(fd, 0644);
         if (!t) return Result<void>(fail(t.error()));
         // The guard closes the unnamed file when the lambda returns, so it never gets a name.
         const FdGuard guard(f, *t);
         // Here the prefix "fresh" does not exist, so acting on it would create a new entry, which
         // the snapshot would show.
         return f.link_tmpfile(guard.get(), fd, std::string("fresh\0b", 7));
       }},
  };
}

// Carries only the NulCase parameter; each test builds its own tree.
class LocalFileSystemNul : public ::testing::TestWithParam<NulCase> {};

TEST_P(LocalFileSystemNul, RefusesTheNameInsteadOfActingOnItsPrefix) {
  ScopedTempDir dir;
  // "a" is the prefix of kNulName, so every case has a real target for the prefix.
  write_file(dir.join("a"), "keep");
  // The source that RenameAtTo would move onto "a" if it cut its destination name at the NUL.
  write_file(dir.join("other"), "other");
  make_link("a", dir.join("link"));
  // Taken with times, so even a create followed by a remove would show in the directory's times.
  const auto before = snapshot(dir.path());
  FileSystem& files = local();
  auto fd = files.open(dir.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(fd);
  const FdGuard guard(files, *fd);

  auto r = GetParam().call(files, dir.path(), guard.get());
  ASSERT_FALSE(r.has_value());
  // Both the message and EINVAL must match, which tells this refusal apart from an OS error that a
  // call might raise on the prefix.
  EXPECT_EQ(r.error(), Error::io_message("path contains a NUL byte", EINVAL));
  EXPECT_EQ(snapshot(dir.path()), before);
}

// Names each instance after its NulCase, e.g. Primitives/LocalFileSystemNul.OpenAt/0 carries
// "OpenAt" as its suffix.
INSTANTIATE_TEST_SUITE_P(Primitives, LocalFileSystemNul, ::testing::ValuesIn(nul_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LocalFileSystem, OpenAtNeverFollowsALinkInTheFinalComponent) {
  ScopedTempDir dir;
  write_file(dir.join("target"), "target data");
  make_link("target", dir.join("link"));
  make_link(dir.join("absent"), dir.join("dangling"));
  FileSystem& files = local();
  auto fd = files.open(dir.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(fd);
  const FdGuard guard(files, *fd);

  EXPECT_EQ(errno_of(files.open_at(guard.get(), "link", O_RDONLY)), ELOOP);
  EXPECT_EQ(errno_of(files.open_at(guard.get(), "link", O_WRONLY | O_TRUNC)), ELOOP);
  // Asked for a directory, a link is still told apart from a plain file in the way.
  EXPECT_EQ(errno_of(files.open_at(guard.get(), "link", O_RDONLY | O_DIRECTORY)), ELOOP);
  // A regular file in the same place gives ENOTDIR, so the ELOOP just above comes from the link
  // and not from a type check.
  EXPECT_EQ(errno_of(files.open_at(guard.get(), "target", O_RDONLY | O_DIRECTORY)), ENOTDIR);
  // O_CREAT through a dangling link would create the file it names.
  EXPECT_EQ(errno_of(files.open_at(guard.get(), "dangling", O_WRONLY | O_CREAT, 0666)), ELOOP);
  EXPECT_FALSE(test::exists(dir.join("absent")));
  EXPECT_EQ(test::read_file(dir.join("target")), "target data");

  // stat_at and read_link_at act on the link itself, so a caller can still inspect what open_at
  // refused.
  auto st = files.stat_at(guard.get(), "link");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->kind, NodeKind::Symlink);
  EXPECT_EQ(files.read_link_at(guard.get(), "link").value(), "target");
}

TEST(LocalFileSystem, StatFollowsLinksAndLstatDoesNot) {
  ScopedTempDir dir;
  write_file(dir.join("f"), "12345");
  make_link("f", dir.join("l"));
  FileSystem& files = local();
  // Follows the link to "f": kind File and size 5, the length of "12345".
  auto followed = files.stat(dir.join("l"));
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->kind, NodeKind::File);
  EXPECT_EQ(followed->size, 5u);
  EXPECT_EQ(followed->ino, inode_of(dir.join("f")));
  // The link's own status, whose inode equals lstat's on "l" and differs from the file's.
  auto own = files.lstat(dir.join("l"));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->kind, NodeKind::Symlink);
  EXPECT_EQ(own->ino, inode_of(dir.join("l")));
  EXPECT_EQ(errno_of(files.stat(dir.join("missing"))), ENOENT);
}

// One rename of "from" to "to" in a single directory, with or without permission to replace.
struct RenameCase {
  const char* name;
  // Runs inside the test body, so its ASSERTs stop only the setup, and the test then compares the
  // state it left.
  void (*setup)(const ScopedTempDir& t);  // makes "from" and, when the case wants one, "to"
  bool replace;
  // 0 when the rename must succeed, otherwise the errno it must fail with.
  int expected_errno;
};

// Each setup is used once with replace false and once with true. A taken name refuses with EEXIST
// even when it is a dangling link or an empty directory, so what counts is the name and not what
// it leads to.
std::vector<RenameCase> rename_cases() {
  auto file_to_nothing = [](const ScopedTempDir& t) { write_file(t.join("from"), "from data"); };
  auto file_to_file = [](const ScopedTempDir& t) {
    write_file(t.join("from"), "from data");
    write_file(t.join("to"), "to data");
  };
  auto file_to_dangling_link = [](const ScopedTempDir& t) {
    write_file(t.join("from"), "from data");
    // "nowhere" never exists; if this setup fails, the test body still runs on what was made.
    ASSERT_EQ(::symlink("nowhere", t.join("to").c_str()), 0);
  };
  auto dir_to_empty_dir = [](const ScopedTempDir& t) {
    make_dir(t.join("from"));
    write_file(t.join("from/inner"), "inner");
    make_dir(t.join("to"));
  };
  // The moved node must be the link with its target text, not anything it names.
  auto link_to_nothing = [](const ScopedTempDir& t) { ASSERT_EQ(::symlink("somewhere", t.join("from").c_str()), 0); };
  return {
      {"FileToFreeName", file_to_nothing, false, 0},
      {"FileOverFileRefused", file_to_file, false, EEXIST},
      {"FileOverDanglingLinkRefused", file_to_dangling_link, false, EEXIST},
      {"DirectoryOverEmptyDirectoryRefused", dir_to_empty_dir, false, EEXIST},
      {"LinkToFreeNameMovesTheLinkItself", link_to_nothing, false, 0},
      {"FileOverFileReplaced", file_to_file, true, 0},
      {"FileOverDanglingLinkReplaced", file_to_dangling_link, true, 0},
      {"DirectoryOverEmptyDirectoryReplaced", dir_to_empty_dir, true, 0},
  };
}

class LocalFileSystemRenameAt : public ::testing::TestWithParam<RenameCase> {};

TEST_P(LocalFileSystemRenameAt, ReplacesOnlyWhenAskedTo) {
  ScopedTempDir dir;
  GetParam().setup(dir);
  // Times are left out because the expected map is built from this snapshot, while a successful
  // rename updates the directory's times.
  const auto before = snapshot(dir.path(), false);
  FileSystem& files = local();
  auto fd = files.open(dir.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(fd);
  const FdGuard guard(files, *fd);

  // Both descriptors are the same directory, so the case covers a rename within one directory.
  auto r = files.rename_at(guard.get(), "from", guard.get(), "to", GetParam().replace);
  EXPECT_EQ(errno_of(r), GetParam().expected_errno);
  if (GetParam().expected_errno != 0) {
    // A refused rename must leave both names as they were, including the contents of "to".
    EXPECT_EQ(snapshot(dir.path(), false), before);  // both left as they were
    return;
  }
  // What was at "from" (and everything beneath it) is now at "to".
  std::map<std::string, std::string> expected;
  // Drops everything at or under "to", since it is either replaced or, for success without
  // replace, absent, and maps each key under "from" to the same place under "to": "from/inner"
  // becomes "to" + "/inner".
  for (const auto& [rel, desc] : before) {
    if (rel.starts_with("to")) continue;
    expected[rel.starts_with("from") ? "to" + rel.substr(4) : rel] = desc;
  }
  // Each entry's description has to be carried along unchanged, so a moved link keeps its target
  // and a moved file keeps its data.
  EXPECT_EQ(snapshot(dir.path(), false), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, LocalFileSystemRenameAt, ::testing::ValuesIn(rename_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// dir_fd_ is declared after dir_, so it is destroyed first and the descriptor is closed before the
// temporary directory is removed.
class LocalFileSystemTmpfile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fd = local().open(dir_.path(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(fd);
    // dir_fd_ starts empty and takes over the descriptor here; an ASSERT failure above returns
    // from SetUp before this and leaves the fixture without a directory descriptor.
    dir_fd_ = FdGuard(local(), *fd);
  }
  ScopedTempDir dir_;
  FdGuard dir_fd_;
};

TEST_F(LocalFileSystemTmpfile, TheFileHasANameOnlyOnceLinked) {
  FileSystem& files = local();
  // The mode is applied through the umask, as for an ordinary create.
  auto t = files.open_tmpfile(dir_fd_.get(), 0640);
  ASSERT_TRUE(t) << t.error().display();
  FdGuard fd(files, *t);
  ASSERT_TRUE(files.write_all(fd.get(), "unnamed content"));
  // Before linking, the unnamed file takes no entry in the directory.
  EXPECT_TRUE(names_in(dir_.path()).empty());

  // Gives the open, already written file its first name; the content written before linking must
  // be found under that name.
  ASSERT_TRUE(files.link_tmpfile(fd.get(), dir_fd_.get(), "named"));
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"named"});
  EXPECT_EQ(test::read_file(dir_.join("named")), "unnamed content");
  struct stat st;
  ASSERT_EQ(::stat(dir_.join("named").c_str(), &st), 0);
  // Worked example: with umask 077, 0640 & ~077 gives 0600; with umask 022 the mode stays 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u & ~current_umask());
  // The name and the still open descriptor are the same inode, so the linked file is the written
  // one and not a copy.
  EXPECT_EQ(st.st_ino, files.fstat(fd.get()).value().ino);
}

TEST_F(LocalFileSystemTmpfile, AnUnlinkedFileVanishesWithItsDescriptor) {
  FileSystem& files = local();
  auto t = files.open_tmpfile(dir_fd_.get(), 0600);
  ASSERT_TRUE(t);
  {
    const FdGuard fd(files, *t);
    // 100,000 bytes go to a file with no name, and closing the guard at the end of this block
    // drops the last reference to it.
    ASSERT_TRUE(files.write_all(fd.get(), std::string(100'000, 'x')));
  }
  // Nothing is left behind: an unlinked file disappears with its descriptor, leaving no name to
  // clean up.
  EXPECT_TRUE(names_in(dir_.path()).empty());
}

TEST_F(LocalFileSystemTmpfile, LinkingRefusesATakenName) {
  FileSystem& files = local();
  write_file(dir_.join("file"), "the user's file");
  make_link("elsewhere", dir_.join("dangling"));
  make_dir(dir_.join("dir"));
  const auto before = snapshot(dir_.path());
  // A plain file, a dangling link and a directory are each a taken name; each attempt uses a fresh
  // unnamed file.
  for (const char* name : {"file", "dangling", "dir"}) {
    auto t = files.open_tmpfile(dir_fd_.get(), 0644);
    ASSERT_TRUE(t);
    const FdGuard fd(files, *t);
    ASSERT_TRUE(files.write_all(fd.get(), "new"));
    // EEXIST for each of the three; a dangling link counts as taken and is not replaced.
    EXPECT_EQ(errno_of(files.link_tmpfile(fd.get(), dir_fd_.get(), name)), EEXIST) << name;
  }
  EXPECT_EQ(snapshot(dir_.path()), before);
  // Linking did not go through the dangling link to create its target.
  EXPECT_FALSE(test::exists(dir_.join("elsewhere")));
}

// Two separate opens of one file; the lock conflicts between them even within one process.
TEST(LocalFileSystem, TryLockIsExclusiveBetweenOpenFiles) {
  ScopedTempDir dir;
  write_file(dir.join("lock"), "");
  FileSystem& files = local();
  // The two opens give two descriptors on the same file, and the lock is held by the first.
  FdGuard first(files, files.open(dir.join("lock"), O_RDWR).value());
  FdGuard second(files, files.open(dir.join("lock"), O_RDWR).value());
  EXPECT_EQ(files.try_lock(first.get()).value(), true);
  // A repeated request by the holder succeeds instead of conflicting with itself.
  EXPECT_EQ(files.try_lock(first.get()).value(), true);  // the holder asking again keeps it
  EXPECT_EQ(files.try_lock(second.get()).value(), false);
  // Closing the holder's descriptor frees the lock for the other one.
  first.reset();
  EXPECT_EQ(files.try_lock(second.get()).value(), true);
}

TEST(LocalFileSystem, ListDirGivesEveryEntryButDotAndDotDotWithKinds) {
  ScopedTempDir dir;
  write_file(dir.join("f"), "x");
  make_dir(dir.join("d"));
  make_link("f", dir.join("l"));
  FileSystem& files = local();
  const FdGuard fd(files, files.open(dir.path(), O_RDONLY | O_DIRECTORY).value());
  for (int round = 0; round < 2; ++round) {  // the descriptor stays usable: listing twice gives all again
    auto listed = files.list_dir(fd.get());
    ASSERT_TRUE(listed);
    std::map<std::string, NodeKind> kinds;
    for (const auto& e : *listed) kinds[e.name] = e.kind;
    // Exactly three entries, so "." and ".." are left out.
    ASSERT_EQ(kinds.size(), 3u);
    EXPECT_TRUE(kinds.contains("f") && kinds.contains("d") && kinds.contains("l"));
    for (const auto& [name, kind] : kinds) {
      // d_type may be missing on some file systems; when given it must be right.
      if (kind == NodeKind::Other) continue;
      // "f" is a regular file, "d" a directory and "l" the link itself, not the file it names.
      EXPECT_EQ(kind, name == "f" ? NodeKind::File : name == "d" ? NodeKind::Directory : NodeKind::Symlink) << name;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Composites

TEST(OpenForReading, RefusesFifosAndDevicesWithoutBlocking) {
  // Opening a FIFO for reading usually blocks until a writer appears, so a version that opened
  // before checking the kind would hang here instead of failing.
  ScopedTempDir dir;
  const std::string fifo = dir.join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // /dev/zero is a character device; both it and the FIFO are refused with the same message.
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    auto opened = open_for_reading(local(), path);
    ASSERT_FALSE(opened.has_value()) << path;
    EXPECT_EQ(opened.error(), Error::io_message("the path is not a regular file"));
  }
  // A regular file passes and gets its status, which serves as the size hint for read_all.
  write_file(dir.join("f"), "data");
  auto opened = open_for_reading(local(), dir.join("f"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status.kind, NodeKind::File);
  EXPECT_EQ(opened->status.size, 4u);
  EXPECT_EQ(read_all(local(), opened->fd.get(), opened->status.size).value(), "data");
}

// open_for_reading lets a directory through; the error comes from the first read, as EISDIR.
TEST(OpenForReading, LetsADirectoryThroughToFailAtItsFirstRead) {
  ScopedTempDir dir;
  auto opened = open_for_reading(local(), dir.path());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status.kind, NodeKind::Directory);
  auto read = read_all(local(), opened->fd.get(), 0);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), Error::io(EISDIR));
  // A missing path keeps its OS errno.
  EXPECT_EQ(errno_of(open_for_reading(local(), dir.join("missing"))), ENOENT);
}

// One read_all run: a file of `size` bytes read with a size hint of `hint`.
struct ReadAllCase {
  const char* name;
  std::size_t size;
  // What the caller claims the size is; it may be 0, smaller or larger than the file.
  std::uint64_t hint;
};

class ReadAll : public ::testing::TestWithParam<ReadAllCase> {};

// The result must be the whole file whatever the hint, whether the hint is exact, too small, too
// large or absent.
TEST_P(ReadAll, GivesTheWholeRestWhateverTheHint) {
  ScopedTempDir dir;
  const std::string content = patterned(GetParam().size);
  write_file(dir.join("f"), content);
  const FdGuard fd(local(), local().open(dir.join("f"), O_RDONLY).value());
  auto text = read_all(local(), fd.get(), GetParam().hint);
  ASSERT_TRUE(text);
  // The length is checked first, so a mismatch is reported as two numbers.
  EXPECT_EQ(text->size(), content.size());
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of many megabytes.
  EXPECT_TRUE(*text == content);
}

// The hints cover none, exact, too small and too large. 3 * 65536 + 7 is 196,615 bytes read from a
// hint of 65535. The sizes from 17 << 20 (17,825,792 bytes) up reach the split into halves and end
// in the first half, in the second half, or past the hint altogether.
INSTANTIATE_TEST_SUITE_P(Sizes, ReadAll,
                         ::testing::Values(ReadAllCase{"EmptyNoHint", 0, 0}, ReadAllCase{"EmptyBigHint", 0, 4096},
                                           ReadAllCase{"OneByteExact", 1, 1},
                                           ReadAllCase{"ExactHint", 200'001, 200'001},
                                           ReadAllCase{"HintTooSmall", 200'001, 10},
                                           ReadAllCase{"NoHint", 200'001, 0},
                                           ReadAllCase{"HintTooLarge", 1000, 1 << 20},
                                           ReadAllCase{"AcrossGrowthSteps", 3 * 65536 + 7, 65535},
                                           // From 16 MiB the two halves are read at once.
                                           ReadAllCase{"HalvesExact", (17 << 20) + 3, (17 << 20) + 3},
                                           ReadAllCase{"HalvesFileEndsInTheSecond", 20 << 20, 32 << 20},
                                           ReadAllCase{"HalvesFileEndsInTheFirst", 1 << 20, 32 << 20},
                                           ReadAllCase{"HalvesFileGrewPastTheHint", (20 << 20) + 5, 16 << 20}),
                         [](const auto& info) { return std::string(info.param.name); });

// The first half finds the file ended while the second finds data there, as when the file is cut
// and written again between the two reads: the halves do not join, and the file is read on in order
// from where the first half stopped.
class FirstHalfFindsTheEnd final : public ForwardingFileSystem {
 public:
  // Forwards every call to the local file system, changing only read_at.
  FirstHalfFindsTheEnd() : ForwardingFileSystem(local()) {}
  // Returns true so the test may read the halves at once; the atomic flag below keeps the one-time
  // end-of-file report correct if they run on separate threads.
  bool allows_threads() const override { return true; }
  // Reads by offset, so the halves do not share a file position.
  Result<std::size_t> read_at(int fd, char* buf, std::size_t size, std::uint64_t offset) override {
    // exchange returns the old value, so only the first read at offset 0 sees false and reports 0
    // bytes (end of file); later reads at offset 0 and all reads at other offsets reach the real
    // file.
    if (offset == 0 && !ended_once_.exchange(true)) return 0;
    return ForwardingFileSystem::read_at(fd, buf, size, offset);
  }

 protected:
  // Returning 0 lets every call go on to the wrapped file system, as in RecordingFileSystem.
  int intercept(Op, std::string_view, std::string_view) override { return 0; }

 private:
  // False until the one read at offset 0 has reported the end.
  std::atomic<bool> ended_once_{false};
};

TEST(ReadAllFrom, HalvesThatDoNotJoinAreReadOnInOrder) {
  ScopedTempDir dir;
  // 17 MiB + 3 bytes with an exact hint is past the 16 MiB threshold, so the read is split into
  // two halves.
  const std::string content = patterned((17 << 20) + 3);
  write_file(dir.join("f"), content);
  FirstHalfFindsTheEnd files;
  const FdGuard fd(files, files.open(dir.join("f"), O_RDONLY, 0).value());
  // Even though the first half saw the end, the whole content must come back in order.
  auto text = read_all(files, fd.get(), content.size());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), content.size());
  EXPECT_TRUE(*text == content);
}

TEST(ReadAllFrom, AFileReportingSizeZeroIsStillReadWhole) {
  // Kernel-made files report size 0 and have content.
  const FdGuard fd(local(), local().open("/proc/self/status", O_RDONLY).value());
  // The size from fstat is passed as the hint, so the hint is 0 here even though the file has
  // content.
  auto text = read_all(local(), fd.get(), local().fstat(fd.get()).value().size);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Pid:"), std::string::npos);
}

// An error from a later read ends read_all with that error instead of a short result.
TEST(ReadAllFrom, ReadFailureMidwayIsReturned) {
  ScopedTempDir dir;
  write_file(dir.join("f"), patterned(300'000));
  FaultyFileSystem faulty;
  const FdGuard fd(faulty, faulty.open(dir.join("f"), O_RDONLY, 0).value());
  // Counting starts when the fault is added, so the open above is not counted; the second read is
  // the first one after the hint is filled.
  faulty.fail_nth(FsOp::Read, 2, EIO);
  auto text = read_all(faulty, fd.get(), 1000);  // the first read fills the hint, the second fails
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), Error::io(EIO));
}

// One create_dir_all run: setup before, the path relative to the temporary directory, and 0 or the
// expected errno.
struct CreateDirAllCase {
  const char* name;
  void (*setup)(const ScopedTempDir& t);
  const char* rel;
  int expected_errno;
};

class CreateDirAll : public ::testing::TestWithParam<CreateDirAllCase> {};

// On success the final path must be a real directory; lstat makes sure it is not a link to one. On
// failure nothing may have been created.
TEST_P(CreateDirAll, MakesEveryMissingAncestor) {
  ScopedTempDir dir;
  GetParam().setup(dir);
  const auto before = snapshot(dir.path(), false);
  auto r = create_dir_all(local(), dir.join(GetParam().rel));
  EXPECT_EQ(errno_of(r), GetParam().expected_errno);
  if (GetParam().expected_errno == 0) {
    struct stat st;
    ASSERT_EQ(::lstat(dir.join(GetParam().rel).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  } else {
    // A failure leaves the tree exactly as it was; for FileAsAnAncestor no part of "a/b" appears.
    EXPECT_EQ(snapshot(dir.path(), false), before);
  }
}

// A file at the path gives EEXIST; a file as an ancestor gives ENOTDIR, since "a/b" cannot be made
// under a file.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreateDirAll,
    ::testing::Values(CreateDirAllCase{"Nested", [](const ScopedTempDir&) {}, "a/b/c/d", 0},
                      CreateDirAllCase{"ExistingDirectory", [](const ScopedTempDir& t) { make_dir(t.join("a")); }, "a", 0},
                      CreateDirAllCase{"SomeExisting",
                                       [](const ScopedTempDir& t) {
                                         make_dir(t.join("a"));
                                         make_dir(t.join("a/b"));
                                       },
                                       "a/b/c", 0},
                      CreateDirAllCase{"FileAtThePath", [](const ScopedTempDir& t) { write_file(t.join("a"), "x"); }, "a",
                                       EEXIST},
                      CreateDirAllCase{"FileAsAnAncestor", [](const ScopedTempDir& t) { write_file(t.join("a"), "x"); },
                                       "a/b/c", ENOTDIR}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty path fails with ENOENT and creates nothing.
TEST(CreateDirAllOf, AnEmptyPathIsNotFound) { EXPECT_EQ(errno_of(create_dir_all(local(), "")), ENOENT); }

TEST(CreateDirAllOf, ALinkToADirectoryAtThePathIsAccepted) {
  // Host paths outside a root are resolved as the OS resolves them.
  ScopedTempDir dir;
  // The link at 512 names this real directory by its absolute path.
  make_dir(dir.join("real"));
  make_link(dir.join("real"), dir.join("link"));
  // The path is a link to a directory, which counts as existing.
  EXPECT_TRUE(create_dir_all(local(), dir.join("link")));
  EXPECT_TRUE(create_dir_all(local(), dir.join("link/sub")));
  EXPECT_TRUE(test::exists(dir.join("real/sub")));
}

// A tree with links to the outside at every level, beside a directory it must never touch.
class RemoveTree : public ::testing::Test {
 protected:
  // The outside tree has a file and a subdirectory, so a walk that followed a link out would find
  // something to delete.
  void SetUp() override {
    make_dir(tmp_.join("outside"));
    write_file(tmp_.join("outside/precious"), "outside data");
    make_dir(tmp_.join("outside/sub"));
    write_file(tmp_.join("outside/sub/deep"), "deep outside data");
    make_dir(tmp_.join("root"));
    // root_fd_ is declared after tmp_, so it is closed before the temporary directory is removed.
    auto fd = local().open(tmp_.join("root"), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(fd);
    root_fd_ = FdGuard(local(), *fd);
  }

  // Plants a tree under root/t with links to the outside at several depths, absolute and relative,
  // plus a dangling one.
  void plant_tree() {
    make_dir(tmp_.join("root/t"));
    write_file(tmp_.join("root/t/f"), "f");
    make_dir(tmp_.join("root/t/sub"));
    write_file(tmp_.join("root/t/sub/g"), "g");
    make_dir(tmp_.join("root/t/sub/deeper"));
    write_file(tmp_.join("root/t/sub/deeper/h"), "h");
    // Absolute link to the outside directory; following it would reach "precious" and "sub/deep".
    make_link(tmp_.join("outside"), tmp_.join("root/t/to-outside-dir"));
    make_link(tmp_.join("outside/precious"), tmp_.join("root/t/sub/to-outside-file"));
    // Resolved from root/t: "../.." climbs to the temporary directory, so this also names
    // "outside".
    make_link("../../outside", tmp_.join("root/t/relative-to-outside"));
    // Its target never exists; removing the link must not create or look for it.
    make_link(tmp_.join("nowhere"), tmp_.join("root/t/sub/deeper/dangling"));
  }

  ScopedTempDir tmp_;
  FdGuard root_fd_;
};

// Every link is removed as a name, and the outside snapshot, with times, stays the same.
TEST_F(RemoveTree, RemovesLinksInsideTheTreeWithoutFollowingThem) {
  plant_tree();
  const auto outside = snapshot(tmp_.join("outside"));
  // The name is taken relative to root_fd_, and the whole subtree under root/t goes.
  ASSERT_TRUE(remove_tree_at(local(), root_fd_.get(), "t"));
  EXPECT_FALSE(test::exists(tmp_.join("root/t")));
  EXPECT_EQ(snapshot(tmp_.join("outside")), outside);
}

// When the name itself is a link to a directory, only the link goes.
TEST_F(RemoveTree, ALinkAtTheNameIsRemovedItself) {
  make_link(tmp_.join("outside"), tmp_.join("root/l"));
  const auto outside = snapshot(tmp_.join("outside"));
  ASSERT_TRUE(remove_tree_at(local(), root_fd_.get(), "l"));
  EXPECT_FALSE(test::exists(tmp_.join("root/l")));
  EXPECT_EQ(snapshot(tmp_.join("outside")), outside);
}

// A regular file is unlinked, and a second removal of the now missing name also succeeds.
TEST_F(RemoveTree, AFileIsRemovedAndNothingThereIsSuccess) {
  write_file(tmp_.join("root/f"), "x");
  ASSERT_TRUE(remove_tree_at(local(), root_fd_.get(), "f"));
  EXPECT_FALSE(test::exists(tmp_.join("root/f")));
  EXPECT_TRUE(remove_tree_at(local(), root_fd_.get(), "f"));
}

// The hook runs just before the first OpenAt whose name matches "sub". It moves the real directory
// aside and puts a link to the outside in its place, so the walk meets a link where it had seen a
// directory.
TEST_F(RemoveTree, ADirectorySwappedForALinkMeanwhileIsNotFollowed) {
  plant_tree();
  const auto outside = snapshot(tmp_.join("outside"));
  FaultyFileSystem faulty;
  // Just before the walk opens "sub", it becomes a link to the outside directory.
  faulty.before_nth(FsOp::OpenAt, 1, [&] {
    // The real "sub" moves outside the tree being removed, so its content must survive.
    ASSERT_EQ(::rename(tmp_.join("root/t/sub").c_str(), tmp_.join("root/moved-sub").c_str()), 0);
    make_link(tmp_.join("outside"), tmp_.join("root/t/sub"));
  }, "sub");
  // The open of the swapped "sub" is refused with ELOOP, and the removal stops with that error.
  auto r = remove_tree_at(faulty, root_fd_.get(), "t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_errno(), ELOOP);
  EXPECT_EQ(snapshot(tmp_.join("outside")), outside);
  // Content moved out of "t" is not reached by the walk.
  EXPECT_TRUE(test::exists(tmp_.join("root/moved-sub/deeper/h")));
}

// A failed unlink leaves a partial tree and its error; a later call on the same name removes what
// is left.
TEST_F(RemoveTree, AFailureStopsTheRemovalAndALaterOneFinishesIt) {
  plant_tree();
  const auto outside = snapshot(tmp_.join("outside"));
  FaultyFileSystem faulty;
  // The third UnlinkAt after this point fails once with EIO; as a fail_nth fault it is spent
  // afterwards.
  faulty.fail_nth(FsOp::UnlinkAt, 3, EIO);
  auto r = remove_tree_at(faulty, root_fd_.get(), "t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::io(EIO));
  // Exactly one fault was injected, so the removal stopped at the first error.
  EXPECT_EQ(faulty.injected(), 1);
  // "t" itself is still there, since the walk stopped before reaching it.
  EXPECT_TRUE(test::exists(tmp_.join("root/t")));
  EXPECT_EQ(snapshot(tmp_.join("outside")), outside);

  // The fault is spent, so the same wrapper now lets every unlink through and the removal
  // completes.
  ASSERT_TRUE(remove_tree_at(faulty, root_fd_.get(), "t"));
  EXPECT_FALSE(test::exists(tmp_.join("root/t")));
  EXPECT_EQ(snapshot(tmp_.join("outside")), outside);
}

// ---------------------------------------------------------------------------------------------
// ForwardingFileSystem and the fault-injecting wrapper

// Records every call a ForwardingFileSystem sees, with the names it is given.
class RecordingFileSystem final : public ForwardingFileSystem {
 public:
  // Wraps the local file system, so every recorded call is also really carried out.
  RecordingFileSystem() : ForwardingFileSystem(local()) {}
  // Each call as (operation, name, other name), in the order seen; an empty other name means the
  // call has only one.
  std::vector<std::tuple<Op, std::string, std::string>> seen;

 protected:
  // Returning 0 lets the call go through, which is why the files below are really changed.
  int intercept(Op op, std::string_view name, std::string_view other) override {
    seen.emplace_back(op, std::string(name), std::string(other));
    return 0;
  }
};

// Path calls are recorded by the path they were given. Calls on a descriptor (ListDir, Read) are
// recorded by the name the descriptor was opened with: "d/e" for the listed directory, "f" for the
// read.
TEST(ForwardingFileSystem, DescribesEveryCallByTheNamesItActsOn) {
  ScopedTempDir dir;
  make_dir(dir.join("d"));
  make_dir(dir.join("d/e"));
  write_file(dir.join("d/e/f"), "abc");
  RecordingFileSystem rec;
  const FdGuard root(rec, rec.open(dir.path(), O_RDONLY | O_DIRECTORY, 0).value());
  const FdGuard sub(rec, rec.open_beneath(root.get(), "d/e", O_RDONLY | O_DIRECTORY).value());
  ASSERT_TRUE(rec.list_dir(sub.get()));
  const FdGuard file(rec, rec.open_at(sub.get(), "f", O_RDWR, 0).value());
  char buf[8];
  ASSERT_TRUE(rec.read(file.get(), buf, sizeof buf));
  ASSERT_TRUE(rec.rename_at(sub.get(), "f", root.get(), "g", false));
  // Recorded with the created name first and the target second, the reverse of the argument order.
  ASSERT_TRUE(rec.symlink_at("g", root.get(), "link"));

  using Seen = std::tuple<Op, std::string, std::string>;
  // The guards are still open at this point, so their closing is not part of what is compared.
  const std::vector<Seen> expected{
      {Op::Open, dir.path(), ""},   {Op::OpenBeneath, "d/e", ""}, {Op::ListDir, "d/e", ""},
      {Op::OpenAt, "f", ""},        {Op::Read, "f", ""},          {Op::RenameAt, "f", "g"},
      {Op::SymlinkAt, "link", "g"},
  };
  EXPECT_EQ(rec.seen, expected);
  EXPECT_EQ(test::read_file(dir.join("g")), "abc");
}

// Members are destroyed in reverse order, so dir_fd_ is closed through faulty_ while that still
// exists, and both go before dir_.
class FaultyFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fd = faulty_.open(dir_.path(), O_RDONLY | O_DIRECTORY, 0);
    ASSERT_TRUE(fd);
    dir_fd_ = FdGuard(faulty_, *fd);
    // Clears the counts so that the Open above does not show in calls() or total_calls().
    faulty_.reset();
  }
  ScopedTempDir dir_;
  FaultyFileSystem faulty_;
  FdGuard dir_fd_;
};

// Only the second MakeDirAt fails, and it creates nothing; the failed call still counts among the
// calls, and injected() counts it once.
TEST_F(FaultyFileSystemTest, FailsOnlyTheNthMatchingCallAndDoesNothingForIt) {
  faulty_.fail_nth(FsOp::MakeDirAt, 2, EIO);
  EXPECT_EQ(errno_of(faulty_.make_dir_at(dir_fd_.get(), "x1", 0777)), 0);
  EXPECT_EQ(errno_of(faulty_.make_dir_at(dir_fd_.get(), "x2", 0777)), EIO);
  EXPECT_EQ(errno_of(faulty_.make_dir_at(dir_fd_.get(), "x3", 0777)), 0);
  // "x2" is missing because the injected failure stopped the call before the OS saw it.
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"x1", "x3"}));
  EXPECT_EQ(faulty_.calls(FsOp::MakeDirAt), 3);
  EXPECT_EQ(faulty_.injected(), 1);
}

// Calls made before the fault is added do not count toward its n, and calls whose names do not
// match "bee" are not counted at all.
TEST_F(FaultyFileSystemTest, CountsOnlyCallsWhoseNameMatchesFromWhenTheFaultIsAdded) {
  ASSERT_TRUE(faulty_.make_dir_at(dir_fd_.get(), "bee-early", 0777));
  faulty_.fail_nth(FsOp::MakeDirAt, 2, EACCES, "bee");
  EXPECT_EQ(errno_of(faulty_.make_dir_at(dir_fd_.get(), "ant", 0777)), 0);
  EXPECT_EQ(errno_of(faulty_.make_dir_at(dir_fd_.get(), "bee1", 0777)), 0);
  EXPECT_EQ(errno_of(faulty_.make_dir_at(dir_fd_.get(), "wasp", 0777)), 0);
  // "ant" and "wasp" do not match, so "bee2" is the second matching call after the fault was
  // added.
  EXPECT_EQ(errno_of(faulty_.make_dir_at(dir_fd_.get(), "bee2", 0777)), EACCES);
  EXPECT_EQ(errno_of(faulty_.make_dir_at(dir_fd_.get(), "bee3", 0777)), 0);  // spent
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"ant", "bee-early", "bee1", "bee3", "wasp"}));
}

TEST_F(FaultyFileSystemTest, AStickyFaultFailsEveryLaterMatchingCall) {
  // A sticky fault fails every later UnlinkAt whose name matches "keep", however many there are.
  faulty_.fail_always(FsOp::UnlinkAt, EPERM, "keep");
  write_file(dir_.join("keep-1"), "1");
  write_file(dir_.join("keep-2"), "2");
  write_file(dir_.join("drop"), "3");
  EXPECT_EQ(errno_of(faulty_.unlink_at(dir_fd_.get(), "keep-1", false)), EPERM);
  EXPECT_EQ(errno_of(faulty_.unlink_at(dir_fd_.get(), "keep-2", false)), EPERM);
  EXPECT_EQ(errno_of(faulty_.unlink_at(dir_fd_.get(), "drop", false)), 0);
  EXPECT_EQ(errno_of(faulty_.unlink_at(dir_fd_.get(), "keep-1", false)), EPERM);
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"keep-1", "keep-2"}));
  // Three calls matched "keep" and failed; "drop" was let through and removed.
  EXPECT_EQ(faulty_.injected(), 3);
}

// A write_all on a descriptor is matched by the name it was opened with, not by any name in the
// call.
TEST_F(FaultyFileSystemTest, DescriptorCallsMatchTheNameTheDescriptorWasOpenedWith) {
  faulty_.fail_always(FsOp::WriteAll, ENOSPC, "data");
  FdGuard data(faulty_, faulty_.open_at(dir_fd_.get(), "data", O_WRONLY | O_CREAT, 0666).value());
  FdGuard other(faulty_, faulty_.open_at(dir_fd_.get(), "other", O_WRONLY | O_CREAT, 0666).value());
  EXPECT_EQ(errno_of(faulty_.write_all(data.get(), "x")), ENOSPC);
  EXPECT_EQ(errno_of(faulty_.write_all(other.get(), "y")), 0);
  // A descriptor number reused after a close is described by its new name.
  const int number = data.get();
  data.reset();
  FdGuard reused(faulty_, faulty_.open_at(dir_fd_.get(), "plain", O_WRONLY | O_CREAT, 0666).value());
  // POSIX gives the lowest free number, so the closed number comes back; if it does not, the check
  // below would test nothing, hence the ASSERT.
  ASSERT_EQ(reused.get(), number);
  EXPECT_EQ(errno_of(faulty_.write_all(reused.get(), "z")), 0);
  // The failed write never reached the file, which is still empty.
  EXPECT_EQ(test::read_file(dir_.join("data")), "");
  EXPECT_EQ(test::read_file(dir_.join("plain")), "z");
}

// An unnamed file matches no name until it is linked; from then on it is described by its new
// name.
TEST_F(FaultyFileSystemTest, ALinkedUnnamedFileTakesItsName) {
  faulty_.fail_always(FsOp::Fsync, EIO, "linked");
  FdGuard fd(faulty_, faulty_.open_tmpfile(dir_fd_.get(), 0644).value());
  // Before linking the descriptor has no name that could match "linked", so fsync goes through.
  EXPECT_EQ(errno_of(faulty_.fsync(fd.get())), 0);
  ASSERT_TRUE(faulty_.link_tmpfile(fd.get(), dir_fd_.get(), "linked"));
  EXPECT_EQ(errno_of(faulty_.fsync(fd.get())), EIO);
}

TEST_F(FaultyFileSystemTest, HooksRunJustBeforeTheNthCallWhichThenGoesThrough) {
  for (const char* name : {"a", "b", "c"}) write_file(dir_.join(name), name);
  std::vector<std::string> seen_by_hook;
  // The hook runs just before the second UnlinkAt and does not fail it.
  faulty_.before_nth(FsOp::UnlinkAt, 2, [&] {
    seen_by_hook = names_in(dir_.path());
    // A hook may itself call the file system it is installed in.
    EXPECT_TRUE(faulty_.stat_at(dir_fd_.get(), "b"));
  });
  for (const char* name : {"a", "b", "c"}) EXPECT_TRUE(faulty_.unlink_at(dir_fd_.get(), name, false)) << name;
  // When the hook ran, "a" was already gone and "b" was not yet removed.
  EXPECT_EQ(seen_by_hook, (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(names_in(dir_.path()).empty());
  // A hook does not count as an injected fault.
  EXPECT_EQ(faulty_.injected(), 0);
  EXPECT_EQ(faulty_.calls(FsOp::UnlinkAt), 3);
  // The hook's own stat_at went through the same wrapper and was counted.
  EXPECT_EQ(faulty_.calls(FsOp::StatAt), 1);
}

TEST_F(FaultyFileSystemTest, CompositesAreFailedAtTheirInnerPrimitives) {
  // The first mkdir of ant/bee finds its parent missing; once ant is made, the second one fails.
  faulty_.fail_nth(FsOp::MakeDir, 2, EDQUOT, "bee");
  auto r = create_dir_all(faulty_, dir_.join("ant/bee"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::io(EDQUOT));
  // The parent made before the failure is left in place, and the error is returned as is.
  EXPECT_TRUE(test::exists(dir_.join("ant")));
  EXPECT_FALSE(test::exists(dir_.join("ant/bee")));
}

// reset clears faults, per-operation counts, total_calls and injected().
TEST_F(FaultyFileSystemTest, ResetForgetsFaultsAndCounts) {
  faulty_.fail_always(FsOp::MakeDirAt, EIO);
  EXPECT_FALSE(faulty_.make_dir_at(dir_fd_.get(), "x", 0777));
  faulty_.reset();
  // The failed call made before reset is forgotten in the counts.
  EXPECT_EQ(faulty_.calls(FsOp::MakeDirAt), 0);
  EXPECT_EQ(faulty_.total_calls(), 0);
  EXPECT_EQ(faulty_.injected(), 0);
  // With the sticky fault gone, the same name can be created.
  EXPECT_TRUE(faulty_.make_dir_at(dir_fd_.get(), "x", 0777));
  EXPECT_EQ(faulty_.total_calls(), 1);
}

TEST(EnvOf, FaultyFileSystemGivesItselfAndTheInterruptCheckIsOptional) {
  FaultyFileSystem faulty;
  // A FaultyFileSystem gives an Env pointing back at itself, so composites run through it see its
  // faults.
  const Env env = faulty.env();
  EXPECT_EQ(env.fs, &faulty);
  EXPECT_FALSE(env.interrupted());
  EXPECT_TRUE(check_interrupt(env));
  // A default Env has no interrupt check, and check_interrupt then succeeds.
  EXPECT_TRUE(check_interrupt(Env{}));

  // The asserted values show now_epoch_secs dividing by 1e9: 1,700,000,000,000,000,000 gives
  // 1,700,000,000 seconds, and advancing by 5,000,000,000 adds 5.
  ManualClock clock(1'700'000'000'000'000'000);
  int asked = 0;
  // The check reports an interrupt from its second call on: the first call makes asked 1 (false),
  // the second makes it 2 (true).
  const Env stopping{&local(), &clock, [&] { return ++asked >= 2; }};
  EXPECT_TRUE(check_interrupt(stopping));
  auto stopped = check_interrupt(stopping);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), ErrorKind::Interrupted);
  EXPECT_EQ(stopped.error(), Error::interrupted());
  // now_epoch_secs reads the Env's clock, not the system's.
  EXPECT_EQ(stopping.now_epoch_secs(), 1'700'000'000u);
  clock.advance(5'000'000'000);
  EXPECT_EQ(stopping.now_epoch_secs(), 1'700'000'005u);
}

// ---------------------------------------------------------------------------------------------
// RootDir: containment

class RootDirTest : public ::testing::Test {
 protected:
  // SetUp opens the root through local(); tests that need faults open it again through faulty_.
  void SetUp() override {
    make_dir(tmp_.join("outside"));
    write_file(tmp_.join("outside/keep"), "outside data");
    make_dir(tmp_.join("outside/sub"));
    make_dir(tmp_.join("root"));
    // Leaves root_ set for every test, so root() can be used without further setup.
    open_root(local());
  }
  // emplace destroys any RootDir already held before storing the new one.
  void open_root(FileSystem& files) {
    auto r = RootDir::open(files, tmp_.join("root"));
    ASSERT_TRUE(r) << r.error().display();
    root_.emplace(std::move(*r));
  }
  // The host path of a name under the root; at("") is the root with a trailing slash, which lstat
  // accepts.
  std::string at(std::string_view rel) const { return tmp_.join("root/" + std::string(rel)); }
  // Assumes open_root has set root_, as SetUp does.
  const RootDir& root() const { return *root_; }

  ScopedTempDir tmp_;
  FaultyFileSystem faulty_;  // for the tests that open the root through it; outlives root_
  std::optional<RootDir> root_;
};

// Where the planted link points: an outside directory by absolute or relative path, a missing
// outside path, or a directory inside the root.
enum class LinkTarget { OutsideDir, RelativeOutsideDir, DanglingOutside, InsideRoot };

// Gives the suffix used in test names; "?" is returned only for a value outside the enumerators.
std::string name_of(LinkTarget target) {
  switch (target) {
    case LinkTarget::OutsideDir: return "OutsideDir";
    case LinkTarget::RelativeOutsideDir: return "RelativeOutsideDir";
    case LinkTarget::DanglingOutside: return "DanglingOutside";
    case LinkTarget::InsideRoot: return "InsideRoot";
  }
  return "?";
}

// Where the link sits and which path is acted on, so the link can be a parent or the final
// component.
struct LinkPlace {
  const char* name;
  // Relative to the root; its parents are made before the link is planted.
  const char* link;  // where the link is planted, relative to the root (its parents made first)
  const char* rel;   // the path acted on
};

using Containment = std::tuple<LinkPlace, LinkTarget>;

// Each instance plants one link as its LinkPlace and LinkTarget say, besides a real directory
// "real".
class RootDirContainment : public RootDirTest, public ::testing::WithParamInterface<Containment> {
 protected:
  void SetUp() override {
    RootDirTest::SetUp();
    make_dir(at("real"));
    const std::string link = std::get<0>(GetParam()).link;
    // split_parent("d/e/l").first is "d/e"; for "l" it is empty and nothing needs making.
    const std::string up = std::string(split_parent(link).first);
    if (!up.empty()) {
      ASSERT_TRUE(create_dir_all(local(), at(up)));
    }
    std::string target;
    switch (std::get<1>(GetParam())) {
      case LinkTarget::OutsideDir: target = tmp_.join("outside"); break;
      // One extra "../" per slash in the link's path keeps the target outside the root.
      case LinkTarget::RelativeOutsideDir:
        target = "../outside";
        // Example: link "d/e/l" has two slashes, giving "../../../outside"; resolved from root/d/e
        // this climbs to root/d, then root, then the temporary directory.
        for (char c : link) {
          if (c == '/') target = "../" + target;
        }
        break;
      case LinkTarget::DanglingOutside: target = tmp_.join("made-outside"); break;
      // Even a link pointing back inside the root is refused, so every assertion below holds for
      // all four targets.
      case LinkTarget::InsideRoot: target = at("real"); break;
    }
    make_link(target, at(link));
  }
  std::string link() const { return std::get<0>(GetParam()).link; }
  std::string rel() const { return std::get<0>(GetParam()).rel; }
  // True when the path acted on ends at the link, where stat reports the link itself instead of
  // failing.
  bool link_is_final() const { return link() == rel(); }
};

// Opening the link or anything under it fails with ELOOP, whichever of the four targets it has.
TEST_P(RootDirContainment, OpenDirFailsWithLoop) {
  const auto before = snapshot(tmp_.path());
  EXPECT_EQ(errno_of(root().open_dir(rel())), ELOOP);
  // A path continuing past the link is refused at the link, before what lies beyond it is looked
  // up.
  EXPECT_EQ(errno_of(root().open_dir(rel() + "/sub")), ELOOP);
  EXPECT_EQ(snapshot(tmp_.path()), before);
}

TEST_P(RootDirContainment, MakeDirsFailsWithLoopAndCreatesNothing) {
  const auto before = snapshot(tmp_.path());
  std::vector<std::string> created;
  // Collects every directory make_dirs reports as created; none may be reported.
  auto record = [&](std::string_view r) { created.emplace_back(r); };
  EXPECT_EQ(errno_of(root().make_dirs(rel(), 0777, record)), ELOOP);
  EXPECT_EQ(errno_of(root().make_dirs(rel() + "/sub", 0777, record)), ELOOP);
  // New components after the link would be made in the link's target, so the walk must stop at the
  // link.
  EXPECT_EQ(errno_of(root().make_dirs(rel() + "/new/deeper", 0777, record)), ELOOP);
  EXPECT_TRUE(created.empty());
  EXPECT_EQ(snapshot(tmp_.path()), before);
  // The dangling link's target was not brought into being.
  EXPECT_FALSE(test::exists(tmp_.join("made-outside")));
}

TEST_P(RootDirContainment, StatNeverLooksThroughTheLink) {
  const auto before = snapshot(tmp_.path());
  // A path continuing past the link is refused even when the link is a parent, whatever it points
  // to.
  EXPECT_EQ(errno_of(root().stat(rel() + "/keep")), ELOOP);
  auto st = root().stat(rel());
  if (link_is_final()) {
    // The status of a path is that of the node itself: the link, not what it names.
    ASSERT_TRUE(st) << st.error().display();
    EXPECT_EQ(st->kind, NodeKind::Symlink);
    EXPECT_EQ(st->ino, inode_of(at(rel())));
  } else {
    EXPECT_EQ(errno_of(st), ELOOP);
  }
  // The cursor applies the same refusal as RootDir::stat.
  StatCursor cursor(root());
  EXPECT_EQ(errno_of(cursor.stat(rel() + "/keep")), ELOOP);
  EXPECT_EQ(snapshot(tmp_.path()), before);
}

// first_link gives the relative path of the first link on the way, whatever follows it, and ""
// when there is none.
TEST_P(RootDirContainment, FirstLinkNamesTheLink) {
  EXPECT_EQ(root().first_link(rel()), link());
  EXPECT_EQ(root().first_link(rel() + "/keep"), link());
  EXPECT_EQ(root().first_link(rel() + "/new/deeper"), link());
  // "real" is a real directory, so no link lies on its way.
  EXPECT_EQ(root().first_link("real"), "");
}

// Combines 4 places with 4 targets into 16 instances, named like "AsTheParent_ToOutsideDir".
INSTANTIATE_TEST_SUITE_P(
    Links, RootDirContainment,
    ::testing::Combine(::testing::Values(LinkPlace{"AtTheFirstComponent", "l", "l"},
                                         LinkPlace{"AsTheParent", "l", "l/sub"},
                                         LinkPlace{"AsADeeperParent", "d/e/l", "d/e/l/sub"},
                                         LinkPlace{"AtTheFinalComponent", "d/l", "d/l"}),
                       ::testing::Values(LinkTarget::OutsideDir, LinkTarget::RelativeOutsideDir,
                                         LinkTarget::DanglingOutside, LinkTarget::InsideRoot)),
    [](const auto& info) { return std::string(std::get<0>(info.param).name) + "_To" + name_of(std::get<1>(info.param)); });

TEST_F(RootDirTest, OpensPathsBeneathItAndRefusesToClimbOut) {
  make_dir(at("d"));
  make_dir(at("d/e"));
  write_file(at("d/f"), "f");
  // "" names the root itself; its descriptor is the root directory's inode.
  auto self = root().open_dir("");
  ASSERT_TRUE(self);
  EXPECT_EQ(local().fstat(self->get()).value().ino, inode_of(at("")));
  auto e = root().open_dir("d/e");
  ASSERT_TRUE(e);
  EXPECT_EQ(local().fstat(e->get()).value().ino, inode_of(at("d/e")));
  EXPECT_EQ(errno_of(root().open_dir("d/f")), ENOTDIR);
  EXPECT_EQ(errno_of(root().open_dir("d/missing")), ENOENT);
  // ".." and a path that climbs out through ".." are refused with EXDEV, unlike a missing name,
  // which gives ENOENT.
  EXPECT_EQ(errno_of(root().open_dir("..")), EXDEV);
  EXPECT_EQ(errno_of(root().open_dir("d/../..")), EXDEV);
  // host_path joins the root's path and the relative name without a trailing slash.
  EXPECT_EQ(root().host_path(""), tmp_.join("root"));
  EXPECT_EQ(root().host_path("d/e"), tmp_.join("root/d/e"));
}

// The root itself may be given as a link; only links beneath it are refused.
TEST_F(RootDirTest, TheRootItselfMayBeNamedThroughALink) {
  make_link(tmp_.join("root"), tmp_.join("root-link"));
  write_file(at("f"), "via link");
  auto r = RootDir::open(local(), tmp_.join("root-link"));
  ASSERT_TRUE(r);
  // path() keeps the path as given and does not resolve the link.
  EXPECT_EQ(r->path(), tmp_.join("root-link"));
  auto st = r->stat("f");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->ino, inode_of(at("f")));

  write_file(tmp_.join("plain"), "x");
  // A root that is not a directory gives ENOTDIR, and a missing one gives ENOENT.
  EXPECT_EQ(errno_of(RootDir::open(local(), tmp_.join("plain"))), ENOTDIR);
  EXPECT_EQ(errno_of(RootDir::open(local(), tmp_.join("missing"))), ENOENT);
}

// stat reports the node at the path: the root for "", a file with its size, and OS errors for
// missing or non-directory parents.
TEST_F(RootDirTest, StatReadsTheNodeItself) {
  make_dir(at("d"));
  write_file(at("d/f"), "12345");
  auto root_status = root().stat("");
  ASSERT_TRUE(root_status);
  EXPECT_EQ(root_status->kind, NodeKind::Directory);
  EXPECT_EQ(root_status->ino, inode_of(at("")));
  auto f = root().stat("d/f");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, NodeKind::File);
  EXPECT_EQ(f->size, 5u);
  EXPECT_EQ(errno_of(root().stat("d/missing")), ENOENT);
  EXPECT_EQ(errno_of(root().stat("missing/f")), ENOENT);
  // A regular file used as a parent gives ENOTDIR.
  EXPECT_EQ(errno_of(root().stat("d/f/x")), ENOTDIR);
}

// One make_dirs run: what exists first, the path, and the exact list it must report.
struct MakeDirsCase {
  const char* name;
  // Made in this order, so parents come first.
  std::vector<std::string> existing;  // directories there before
  std::string rel;
  // In the order of creation, parents before children.
  std::vector<std::string> created;   // what on_created must report, in order
};

// Adds the MakeDirsCase parameter to RootDirTest's fixture.
class RootDirMakeDirs : public RootDirTest, public ::testing::WithParamInterface<MakeDirsCase> {};

// The returned descriptor is the final directory. Only directories actually made are reported,
// each with the mode reduced by the umask.
TEST_P(RootDirMakeDirs, ReportsExactlyTheDirectoriesItCreated) {
  for (const auto& d : GetParam().existing) make_dir(at(d));
  std::vector<std::string> created;
  auto fd = root().make_dirs(GetParam().rel, 0750, [&](std::string_view r) { created.emplace_back(r); });
  ASSERT_TRUE(fd) << fd.error().display();
  EXPECT_EQ(created, GetParam().created);
  // The returned descriptor names the directory at rel, whether made now or already there.
  EXPECT_EQ(local().fstat(fd->get()).value().ino, inode_of(at(GetParam().rel)));
  for (const auto& d : created) {
    struct stat st;
    ASSERT_EQ(::lstat(at(d).c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    EXPECT_EQ(st.st_mode & 07777, 0750u & ~current_umask()) << d;
  }
  // Everything is there now: a second call creates and reports nothing.
  created.clear();
  EXPECT_TRUE(root().make_dirs(GetParam().rel, 0750, [&](std::string_view r) { created.emplace_back(r); }));
  EXPECT_TRUE(created.empty());
}

// "" names the root, which always exists, so nothing is created and the root's descriptor is
// returned.
INSTANTIATE_TEST_SUITE_P(
    Cases, RootDirMakeDirs,
    ::testing::Values(MakeDirsCase{"TheRootItself", {}, "", {}},
                      MakeDirsCase{"OneLevel", {}, "a", {"a"}},
                      MakeDirsCase{"AllMissing", {}, "a/b/c", {"a", "a/b", "a/b/c"}},
                      MakeDirsCase{"SomeExisting", {"a"}, "a/b/c", {"a/b", "a/b/c"}},
                      MakeDirsCase{"AllExisting", {"a", "a/b"}, "a/b", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A file in the way gives ENOTDIR, whether it is a parent or the final component, and the file is
// left untouched.
TEST_F(RootDirTest, MakeDirsStopsAtAFileInTheWay) {
  make_dir(at("a"));
  write_file(at("a/f"), "x");
  std::vector<std::string> created;
  auto record = [&](std::string_view r) { created.emplace_back(r); };
  EXPECT_EQ(errno_of(root().make_dirs("a/f/sub", 0777, record)), ENOTDIR);
  // Even as the final component, an existing file is reported as not a directory.
  EXPECT_EQ(errno_of(root().make_dirs("a/f", 0777, record)), ENOTDIR);
  EXPECT_TRUE(created.empty());
  EXPECT_EQ(test::read_file(at("a/f")), "x");
}

// Another process makes "a" just before make_dirs' own make of "a". The existing directory is then
// used, and only "a/b" is reported as made by this call.
TEST_F(RootDirTest, MakeDirsUsesADirectoryMadeByAnotherMeanwhileWithoutReportingIt) {
  // Opens the root through faulty_ so the hook below sees make_dirs' calls.
  open_root(faulty_);
  // The hook runs just before the first MakeDirAt matching "a", and that call then goes through
  // and finds the name taken.
  faulty_.before_nth(FsOp::MakeDirAt, 1, [&] { make_dir(at("a")); }, "a");
  std::vector<std::string> created;
  auto fd = root().make_dirs("a/b", 0777, [&](std::string_view r) { created.emplace_back(r); });
  ASSERT_TRUE(fd) << fd.error().display();
  EXPECT_EQ(created, std::vector<std::string>{"a/b"});
  EXPECT_EQ(local().fstat(fd->get()).value().ino, inode_of(at("a/b")));
}

// make_dirs makes "a" itself, then must open it to go on. The hook swaps it for a link to the
// outside just before that open, and the open must refuse it.
TEST_F(RootDirTest, MakeDirsDoesNotFollowALinkPlantedWhileItWorks) {
  open_root(faulty_);
  // "a" is made by make_dirs; just before it opens "a" to go on, "a" is swapped for a link.
  faulty_.before_nth(FsOp::OpenAt, 1, [&] {
    ASSERT_EQ(::rename(at("a").c_str(), at("a-moved").c_str()), 0);
    make_link(tmp_.join("outside"), at("a"));
  }, "a");
  // Taken after the hook is set but before it runs, so it is the outside as it was.
  const auto outside = snapshot(tmp_.join("outside"));
  auto fd = root().make_dirs("a/b", 0777);
  // Refused with ELOOP, and "b" is not created in the outside directory.
  EXPECT_EQ(errno_of(fd), ELOOP);
  EXPECT_EQ(snapshot(tmp_.join("outside")), outside);
}

// The cursor keeps the last parent it opened. Siblings in one directory share one OpenBeneath, and
// moving to another parent and back opens again.
TEST_F(RootDirTest, StatCursorOpensEachRunOfSiblingsOnce) {
  make_dir(at("a"));
  make_dir(at("b"));
  for (const char* f : {"a/x", "a/y", "b/z", "top"}) write_file(at(f), f);
  // The reset below clears the count of this open, so only the cursor's opens are counted.
  open_root(faulty_);
  faulty_.reset();
  StatCursor cursor(root());
  EXPECT_EQ(cursor.stat("a/x").value().ino, inode_of(at("a/x")));
  EXPECT_EQ(cursor.stat("a/y").value().ino, inode_of(at("a/y")));
  EXPECT_EQ(errno_of(cursor.stat("a/missing")), ENOENT);
  // "a/x", "a/y" and "a/missing" share one open of "a".
  EXPECT_EQ(faulty_.calls(FsOp::OpenBeneath), 1);
  EXPECT_EQ(cursor.stat("b/z").value().size, 3u);
  EXPECT_EQ(cursor.stat("a/x").value().ino, inode_of(at("a/x")));
  // "b/z" opens "b", then going back to "a" opens "a" again: three in all.
  EXPECT_EQ(faulty_.calls(FsOp::OpenBeneath), 3);
  EXPECT_EQ(cursor.stat("top").value().kind, NodeKind::File);
  // Top-level names and "" use the root directly.
  EXPECT_EQ(cursor.stat("").value().kind, NodeKind::Directory);
  // A missing parent gives ENOENT for each child.
  EXPECT_EQ(errno_of(cursor.stat("gone/x")), ENOENT);
  EXPECT_EQ(errno_of(cursor.stat("gone/y")), ENOENT);
  // A file used as a parent gives ENOTDIR.
  EXPECT_EQ(errno_of(cursor.stat("top/y")), ENOTDIR);
}

// `shown` is the path reported, `link` the component found to be a link ("" when unknown), and
// `text` the expected payload.
struct LinkErrorCase {
  const char* name;
  const char* shown;
  const char* link;
  const char* text;
};

class ThroughLinkError : public ::testing::TestWithParam<LinkErrorCase> {};

// The error is an IoError with ELOOP, and its message says whether the link was a parent, the path
// itself, or not known.
TEST_P(ThroughLinkError, SaysWhichComponentIsALink) {
  const Error e = through_link_error(GetParam().shown, GetParam().link);
  EXPECT_EQ(e.kind(), ErrorKind::IoError);
  EXPECT_EQ(e.os_errno(), ELOOP);
  EXPECT_EQ(e.payload(), GetParam().text);
}

// The three wordings: a parent that is a link, the path that is one, and an unknown component.
INSTANTIATE_TEST_SUITE_P(
    Cases, ThroughLinkError,
    ::testing::Values(
        LinkErrorCase{"AParent", "/v/a/b", "/v/a",
                      "/v/a/b passes through the symbolic link /v/a; links inside a workspace are not followed"},
        LinkErrorCase{"ThePathItself", "/v/a", "/v/a", "/v/a is a symbolic link; links inside a workspace are not followed"},
        LinkErrorCase{"Unknown", "/v/a", "", "/v/a passes through a symbolic link; links inside a workspace are not followed"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The fallbacks for kernels without openat2 or RENAME_NOREPLACE, and for processes that may not
// link a descriptor by AT_EMPTY_PATH. They are reached by running the same calls in a child process
// in which those system calls fail as they do there; the results must match the ones of the normal
// paths in this process, on identical trees.

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
// 0 means no architecture value is known here; both fallback tests then skip before installing a
// filter.
constexpr std::uint32_t kAuditArch = 0;
#endif

// One system call for the filter to fail, by number, with the given errno.
struct DeniedCall {
  long nr;
  int os_errno;
  // Compared for equality, so a call with other bits set in this argument passes through.
  std::optional<std::uint32_t> flags_arg4;  // only when the fifth argument is exactly this
};

// Installs a seccomp filter making the listed calls fail; false when that is impossible here.
bool deny_calls(const std::vector<DeniedCall>& denied) {
  // The program is a flat list of classic BPF instructions; each jump counts from the next
  // instruction.
  std::vector<sock_filter> prog;
  // Loads the architecture of the call, so numbers from another system call table are never
  // matched.
  prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  // Equal: skip one instruction and go on to the checks; otherwise fall into the allow just below.
  prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0));
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  for (const DeniedCall& d : denied) {
    // SECCOMP_RET_ERRNO with the errno in the data bits makes the call return -1 with that errno
    // without running.
    const auto ret = static_cast<std::uint32_t>(SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(d.os_errno) & SECCOMP_RET_DATA));
    // Each denied entry reloads the call number, since an argument check may have overwritten it.
    prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    if (d.flags_arg4) {
      // On a different number, jump 3 past the argument load, its comparison and the return; on a
      // match, go on to compare the argument.
      prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(d.nr), 0, 3));
      // Loads the 32-bit word at the start of the fifth argument.
      prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])));
      // On a flag mismatch jump 1, past the return, on to the next entry.
      prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, *d.flags_arg4, 0, 1));
    } else {
      // No argument check: on a mismatch skip only the return.
      prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(d.nr), 0, 1));
    }
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, ret));
  }
  // Any call not matched above is allowed.
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
  // Without no_new_privs, a process lacking CAP_SYS_ADMIN may not install a filter.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  // A seccomp filter cannot be removed once installed, which is why it is only ever installed in a
  // child.
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

// Runs `body` in a child process with `denied` in force and returns what it returned; nullopt
// when the child could not be set up.
std::optional<std::string> in_child_without(const std::vector<DeniedCall>& denied,
                                            const std::function<std::string()>& body) {
  // The child writes its result to this pipe, and the parent collects it.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  // After fork the child gets copies of all the parent's descriptors, including both pipe ends.
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  // The child never returns into the test runner; each path ends in _exit, which skips the exit
  // handlers and static destructors it shares with the parent.
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // Exit code 3 marks a filter that could not be installed; the parent turns it into nullopt,
    // and the tests skip.
    if (!deny_calls(denied)) ::_exit(3);
    const std::string out = body();
    std::string_view rest = out;
    // A write to a pipe may take only part of the text, so the loop writes on from where it
    // stopped.
    while (!rest.empty()) {
      const ssize_t n = ::write(pipe_fds[1], rest.data(), rest.size());
      // Exit code 4 marks a lost result, which also becomes nullopt.
      if (n <= 0) ::_exit(4);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buf[4096];
  // Reads until end of file, which arrives only once the child has exited and the parent has
  // closed its own write end above.
  while (true) {
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  // Reaped only after the pipe is drained, so a child with more output than the pipe holds is not
  // left blocked on its write.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A crash, a signal or any nonzero exit code gives nullopt.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// The same small tree (with links to the outside) under `base`.
void plant_fallback_tree(const std::string& base) {
  // Called on two bases so the native run and the filtered run start from identical trees.
  make_dir(base);
  make_dir(base + "/outside");
  write_file(base + "/outside/keep", "outside");
  make_dir(base + "/root");
  make_dir(base + "/root/d");
  make_dir(base + "/root/d/e");
  write_file(base + "/root/f", "file f");
  write_file(base + "/root/d/g", "file g, longer");
  // Relative, so "l" reaches base/outside from the root in both trees.
  make_link("../outside", base + "/root/l");
  // A link inside the root to the file "d/g".
  make_link("g", base + "/root/d/lf");
  make_link(base + "/made-by-link", base + "/root/dangling");
  // For the renames.
  write_file(base + "/root/from-file", "from");
  write_file(base + "/root/taken", "taken");
  make_dir(base + "/root/from-dir");
  write_file(base + "/root/from-dir/inner", "inner");
  make_dir(base + "/root/empty-dir");
  make_link("nowhere", base + "/root/from-link");
}

// Every call the fallbacks stand in for, on the tree under `base`, written as one line per call.
std::string exercise_fallbacks(const std::string& base) {
  // Every result is reduced to text that does not vary between the two runs, so the whole report
  // can be compared as one string.
  FileSystem& files = local();
  std::string out;
  // A root that cannot be opened gives a short report, which then differs from the other run's.
  auto root = RootDir::open(files, base + "/root");
  if (!root) return "no root";
  // Describes what was opened without its descriptor number or inode, which differ between the
  // runs; the guard closes it afterwards.
  auto describe_fd = [&](const Result<int>& fd) -> std::string {
    if (!fd) return "errno " + std::to_string(fd.error().os_errno());
    const FdGuard guard(files, *fd);
    auto st = files.fstat(guard.get());
    if (!st) return "fstat failed";
    // Files are described by size only; directories by their sorted names.
    if (st->kind != NodeKind::Directory) return "file of " + std::to_string(st->size) + " bytes";
    auto listed = files.list_dir(guard.get());
    std::vector<std::string> names;
    if (listed) {
      for (const auto& e : *listed) names.push_back(e.name);
    }
    // list_dir's order is not fixed, so names are sorted before being compared.
    std::sort(names.begin(), names.end());
    std::string text = "dir:";
    for (const auto& n : names) text += " " + n;
    return text;
  };
  // Plain names, a file asked as a directory, a missing parent, links inside and to the outside, a
  // dangling link, and paths climbing out through "..".
  const std::pair<const char*, int> beneath[] = {
      {"", O_RDONLY | O_DIRECTORY},          {"d", O_RDONLY | O_DIRECTORY},
      {"d/e", O_RDONLY | O_DIRECTORY},       {"f", O_RDONLY},
      {"d/g", O_RDONLY},                     {"f", O_RDONLY | O_DIRECTORY},
      {"f/x", O_RDONLY},                     {"missing", O_RDONLY},
      {"d/missing/x", O_RDONLY | O_DIRECTORY}, {"l", O_RDONLY | O_DIRECTORY},
      {"l", O_RDONLY},                       {"l/keep", O_RDONLY},
      {"d/lf", O_RDONLY},                    {"dangling", O_RDONLY | O_DIRECTORY},
      {"dangling/x", O_RDONLY | O_DIRECTORY}, {"..", O_RDONLY | O_DIRECTORY},
      {"../outside/keep", O_RDONLY},         {"d/../..", O_RDONLY | O_DIRECTORY},
  };
  // The flags are printed as numbers, so a case differing only in flags still gets its own line.
  for (const auto& [rel, flags] : beneath) {
    out += "open_beneath " + std::string(rel) + " " + std::to_string(flags) + ": " +
           describe_fd(files.open_beneath(root->fd(), rel, flags)) + "\n";
  }
  // Through a link to the outside, through a dangling link, through a link to a file, and
  // "fresh/a/b", where all three levels are new.
  for (const char* rel : {"l/new", "dangling/new", "d/lf/new", "fresh/a/b"}) {
    std::string created;
    auto made = root->make_dirs(rel, 0777, [&](std::string_view r) { created += " " + std::string(r); });
    out += "make_dirs " + std::string(rel) + ": errno " + std::to_string(errno_of(made)) + " created" + created + "\n";
  }
  // All are done with replace false. Since a taken name refuses, as in rename_cases, "from-dir" is
  // still there when DirToFreeName runs.
  const std::tuple<const char*, const char*, const char*> renames[] = {
      {"FileToFreeName", "from-file", "moved-file"},
      {"FileOverFile", "f", "taken"},
      {"FileOverDanglingLink", "d/g", "dangling"},
      {"DirOverEmptyDir", "from-dir", "empty-dir"},
      {"DirToFreeName", "from-dir", "moved-dir"},
      {"LinkToFreeName", "from-link", "moved-link"},
      {"Missing", "missing", "elsewhere"},
  };
  for (const auto& [name, from, to] : renames) {
    // A top-level name has "" as its parent, which open_dir takes as the root.
    const auto [from_up, from_name] = split_parent(from);
    const auto [to_up, to_name] = split_parent(to);
    auto from_dir = root->open_dir(from_up);
    auto to_dir = root->open_dir(to_up);
    // Appends the reason and stops; the report is then shorter and fails the comparison.
    if (!from_dir || !to_dir) return out + "cannot open for " + name;
    out += "rename_at " + std::string(name) + ": errno " +
           std::to_string(errno_of(files.rename_at(from_dir->get(), from_name, to_dir->get(), to_name, false))) + "\n";
  }
  // A free name, a file, a dangling link and a directory, each with a fresh unnamed file.
  for (const char* name : {"linked", "taken", "dangling", "d"}) {
    auto t = files.open_tmpfile(root->fd(), 0640);
    if (!t) return out + "no tmpfile";
    const FdGuard fd(files, *t);
    if (!files.write_all(fd.get(), "unnamed")) return out + "no write";
    out += "link_tmpfile " + std::string(name) + ": errno " +
           std::to_string(errno_of(files.link_tmpfile(fd.get(), root->fd(), name))) + "\n";
  }
  // The tree as it ends, times aside (they differ between the two runs).
  for (const auto& [rel, desc] : snapshot(base, false)) {
    std::string shown = desc;
    // A link to a host path names its own tree.
    if (const auto at = shown.find(base); at != std::string::npos) shown.replace(at, base.size(), "<base>");
    out += rel + " = " + shown + "\n";
  }
  return out;
}

// The native run happens in this process first. The same calls then run in a child where the
// denied calls fail, so the library takes its fallbacks, and the two reports must be equal line
// for line.
TEST(LocalFileSystemFallbacks, BehaveAsTheKernelCallsTheyStandInFor) {
  // Skips before anything is planted when no architecture value is known.
  if (kAuditArch == 0) GTEST_SKIP() << "openat2 fallback test skipped: no seccomp architecture value here";
  ScopedTempDir tmp;
  plant_fallback_tree(tmp.join("native"));
  plant_fallback_tree(tmp.join("fallback"));
  // Runs without a filter, so these are the normal kernel paths.
  const std::string native = exercise_fallbacks(tmp.join("native"));
  // openat2 fails with ENOSYS. renameat2 and linkat fail only when their flags argument is exactly
  // RENAME_NOREPLACE or AT_EMPTY_PATH, so the same calls with other flags still work.
  const std::vector<DeniedCall> denied{
      {SYS_openat2, ENOSYS, std::nullopt},
      {SYS_renameat2, EINVAL, static_cast<std::uint32_t>(RENAME_NOREPLACE)},
      {SYS_linkat, ENOENT, static_cast<std::uint32_t>(AT_EMPTY_PATH)},
  };
  // Computed here so the child's lambda captures a finished string.
  const std::string base = tmp.join("fallback");
  // The lambda runs in the child, after the filter is installed.
  auto fallback = in_child_without(denied, [&] {
    // The filter must be in force, or the comparison below would compare the normal paths twice.
    std::string sanity;
    if (::syscall(SYS_openat2, AT_FDCWD, ".", nullptr, 0) != -1 || errno != ENOSYS) sanity += "openat2 still available\n";
    return sanity + exercise_fallbacks(base);
  });
  // nullopt covers a filter that could not be installed and a child that failed; both are treated
  // as an environment without seccomp.
  if (!fallback) GTEST_SKIP() << "openat2 fallback test skipped: no seccomp filter can be installed here";
  // The fallbacks produced exactly the native report, including the final trees.
  EXPECT_EQ(*fallback, native);
  // The normal paths did what they should in the first place.
  EXPECT_NE(native.find("open_beneath l " + std::to_string(O_RDONLY | O_DIRECTORY) + ": errno " + std::to_string(ELOOP)),
            std::string::npos)
      << native;
  // The native rename refused a taken name, so equality means the fallback refused it too.
  EXPECT_NE(native.find("rename_at FileOverFile: errno " + std::to_string(EEXIST)), std::string::npos) << native;
  EXPECT_NE(native.find("link_tmpfile linked: errno 0"), std::string::npos) << native;
  // Neither run went through the dangling link to create its target.
  EXPECT_FALSE(test::exists(tmp.join("native/made-by-link")));
  EXPECT_FALSE(test::exists(tmp.join("fallback/made-by-link")));
}

// An absolute path leaves the directory as surely as "..": open_beneath is to refuse it with EXDEV,
// and RootDir::make_dirs, which creates what open_beneath reports missing, must create nothing.
std::string exercise_absolute_paths(const std::string& base) {
  // Reports two absolute opens and one absolute make_dirs, then lists the root, so a directory
  // created anywhere under it would show.
  FileSystem& files = local();
  auto root = RootDir::open(files, base + "/root");
  if (!root) return "no root";
  // An absolute path outside the root.
  std::string out = "open_beneath /etc: errno " +
                    std::to_string(errno_of(files.open_beneath(root->fd(), "/etc", O_RDONLY | O_DIRECTORY))) + "\n";
  // An absolute path that names a directory inside the root is refused just the same: any absolute
  // path counts as leaving.
  out += "open_beneath " + base + "/root/d: errno " +
         std::to_string(errno_of(files.open_beneath(root->fd(), base + "/root/d", O_RDONLY | O_DIRECTORY))) + "\n";
  std::string created;
  // make_dirs must stop with the open's error and report nothing created.
  auto made = root->make_dirs("/abs/x", 0777, [&](std::string_view r) { created += " " + std::string(r); });
  out += "make_dirs /abs/x: errno " + std::to_string(errno_of(made)) + " created" + created + "\n";
  // Lists the root without times, so an "abs" directory made there would show in both reports.
  for (const auto& [rel, desc] : snapshot(base + "/root", false)) out += rel + " = " + desc + "\n";
  return out;
}

// Without openat2, the per-component walk must refuse an absolute path as leaving the directory,
// as openat2 does, rather than take its empty first component for a missing name (make_dirs would
// then create <root>/abs/x).
TEST(LocalFileSystemFallbacks, RefuseAnAbsolutePathAsLeavingTheDirectory) {
  // Skips when no architecture value is known, as the other fallback test does.
  if (kAuditArch == 0) GTEST_SKIP() << "openat2 fallback test skipped: no seccomp architecture value here";
  ScopedTempDir tmp;
  plant_fallback_tree(tmp.join("t"));
  const std::string native = exercise_absolute_paths(tmp.join("t"));
  // The native open refuses an absolute path with EXDEV.
  EXPECT_NE(native.find("open_beneath /etc: errno " + std::to_string(EXDEV)), std::string::npos) << native;
  // The trailing " created\n" means the callback reported nothing.
  EXPECT_NE(native.find("make_dirs /abs/x: errno " + std::to_string(EXDEV) + " created\n"), std::string::npos) << native;
  const std::string base = tmp.join("t");
  // Only openat2 is denied, so only the per-component walk is tested here.
  auto fallback = in_child_without({{SYS_openat2, ENOSYS, std::nullopt}}, [&] { return exercise_absolute_paths(base); });
  if (!fallback) GTEST_SKIP() << "openat2 fallback test skipped: no seccomp filter can be installed here";
  // The fallback must also give EXDEV, report nothing created, and leave the same root listing.
  EXPECT_EQ(*fallback, native);
}

// ---------------------------------------------------------------------------------------------
// Path helpers

TEST(PathHelpers, ParentAndFileName) {
  // parent drops the last component; one at the top gives "/", and a relative single name gives
  // "".
  EXPECT_EQ(parent("/a/b"), "/a");
  EXPECT_EQ(parent("/a"), "/");
  EXPECT_EQ(parent("a"), "");
  EXPECT_EQ(parent("/"), "");
  // Trailing and doubled slashes are ignored: "/a//b/" has the parent "/a".
  EXPECT_EQ(parent("/a//b/"), "/a");
  EXPECT_EQ(file_name("/a/b"), "b");
  EXPECT_EQ(file_name("/a/b/"), "b");
  EXPECT_EQ(file_name("b"), "b");
  // "/" has no final component, so its file name is empty.
  EXPECT_EQ(file_name("/"), "");
  // join puts exactly one slash between the parts, and an empty part on either side leaves the
  // other as it is.
  EXPECT_EQ(join("/r", "x/y"), "/r/x/y");
  EXPECT_EQ(join("/r/", "x"), "/r/x");
  EXPECT_EQ(join("", "x"), "x");
  EXPECT_EQ(join("/r", ""), "/r");
}

TEST(PathHelpers, SplitParent) {
  using Split = std::pair<std::string_view, std::string_view>;
  // Splits at the last slash into the parent and the final name.
  EXPECT_EQ(split_parent("a/b/c"), (Split{"a/b", "c"}));
  EXPECT_EQ(split_parent("c"), (Split{"", "c"}));
  // A name with no slash has an empty parent, and an empty path splits into two empty parts.
  EXPECT_EQ(split_parent(""), (Split{"", ""}));
}

}  // namespace
}  // namespace brindlex::fs
