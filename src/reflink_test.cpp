/*
 * Tests for the reflink primitives: the path-based clone_file, clone_into placing a new file in an
 * open directory, and compute_hash. Each clone_into test builds its tree under either the ordinary
 * temporary directory, where copies are expected on ext4 or tmpfs, or a private directory under
 * BRINDLEX_REFLINK_DIR, where clones are expected. The calls run through fs::local() or a
 * FaultyFileSystem that fails chosen operations or runs a hook before their nth call.
 * Parameterized suites cross the place with what already sits at the name and with the route a
 * CloneMemory selects. They check the error text, the tree left behind (compared by snapshot), the
 * events logged and the on_created callbacks, and skip with GTEST_SKIP where the needed file
 * system is absent.
 */
#include "reflink.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "events.hpp"
#include "fs.hpp"
#include "testing/by_path.hpp"
#include "testing/event_log.hpp"
#include "testing/faulty_fs.hpp"
#include "testing/temp_dir.hpp"
#include "testing/tree.hpp"

namespace brindlex {
namespace {

using test::FaultyFileSystem;
using test::FsOp;
using test::ScopedTempDir;
using test::write_file;

using test::EventLog;

// A private directory on the copy-on-write file system named by BRINDLEX_REFLINK_DIR.
class ReflinkDir {
 public:
  // When the variable is unset or empty, or mkdtemp fails, path_ stays empty, so available()
  // answers false and the clone tests skip instead of failing.
  ReflinkDir() {
    const char* base = std::getenv("BRINDLEX_REFLINK_DIR");
    if (base == nullptr || *base == '\0') return;
    std::string tmpl = std::string(base) + "/brindlex-test-XXXXXX";
    // mkdtemp rewrites the trailing six X's in tmpl's own buffer, so on success tmpl already holds
    // the created directory's name.
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  // Removes the private directory with everything the test made in it; with no directory made
  // there is nothing to remove.
  ~ReflinkDir() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  bool available() const { return !path_.empty(); }
  // Plain concatenation with one slash between: no normalisation, so `rel` may hold further
  // slashes for nested paths.
  std::string join(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

// lstat reports a symlink's own mode rather than its target's, and the 07777 mask drops the
// file-type bits so the result compares directly against values such as 0640u; setuid, setgid and
// sticky bits are kept.
std::uint32_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Whether the first extent of `path` shares its blocks with another file.
bool first_extent_shared(const std::string& path) {
  // A file that cannot be opened counts as not shared, so a missing target makes the clone
  // assertion fail rather than crash.
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  // Room for the fiemap header plus exactly one extent record; zero-initialised, so fm_start is 0
  // and the query begins at the file's first byte.
  alignas(fiemap) char buf[sizeof(fiemap) + sizeof(fiemap_extent)] = {};
  auto* map = reinterpret_cast<fiemap*>(buf);
  map->fm_length = FIEMAP_MAX_OFFSET;
  // FIEMAP_FLAG_SYNC flushes dirty data before mapping, so freshly written extents are already
  // allocated and reported.
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = 1;
  // Both the ioctl and exactly one mapped extent are needed; an empty file maps none and so
  // reports false.
  const bool ok = ::ioctl(fd, FS_IOC_FIEMAP, map) == 0 && map->fm_mapped_extents == 1;
  ::close(fd);
  return ok && (map->fm_extents[0].fe_flags & FIEMAP_EXTENT_SHARED) != 0;
}

// Whether the file system holding `path` is one that cannot clone (ext4 or tmpfs).
bool on_non_cloning_fs(const std::string& path) {
  struct statfs sf;
  // A statfs failure answers false, which makes the copy tests skip rather than run on an unknown
  // file system.
  if (::statfs(path.c_str(), &sf) != 0) return false;
  // Only these two magic numbers count, so on any other file system, including the cloning ones,
  // the tests that require a byte copy skip.
  return sf.f_type == EXT4_SUPER_MAGIC || sf.f_type == TMPFS_MAGIC;
}

// Deterministic bytes that vary with position, so a copy that drops, repeats or shifts a chunk
// compares unequal. For example, i=1 gives 131, i=2 gives 262 truncated to 6, and i=256 gives
// (33536 & 0xff) ^ 1 = 1.
std::string patterned(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 8));
  return s;
}

// Only final_mode is set; every other option keeps its default.
reflink::CloneOptions with_mode(std::uint32_t mode) {
  reflink::CloneOptions options;
  options.final_mode = mode;
  return options;
}

// The head shared by every ReflinkFailed message of clone_file and clone_into; both paths are
// quoted with brindlex::quoted, as the payload test further down shows.
std::string prefix(const std::string& src, const std::string& dst) {
  return "cannot place " + brindlex::quoted(src) + " at " + brindlex::quoted(dst) + ": ";
}

// A nullopt outcome means a clone; the shared first extent confirms that blocks were shared rather
// than copied, and exactly one debug event carries only the src and dst fields.
TEST(ReflinkCloneFile, ClonesOnACopyOnWriteFileSystem) {
  ReflinkDir dir;
  if (!dir.available())
    GTEST_SKIP() << "clone test skipped: BRINDLEX_REFLINK_DIR, a directory on XFS with reflink or btrfs, is not set";
  const std::string content = patterned(1 << 20);
  write_file(dir.join("src"), content);
  EventLog events;

  auto r = reflink::clone_file(dir.join("src"), dir.join("dst"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, std::nullopt);
  EXPECT_EQ(test::read_file(dir.join("dst")), content);
  EXPECT_TRUE(first_extent_shared(dir.join("dst")));
  ASSERT_EQ(events.log.size(), 1u);
  EXPECT_EQ(events.log[0].target, "brindlex::reflink");
  EXPECT_EQ(events.log[0].level, events::Level::Debug);
  EXPECT_EQ(events.log[0].message, "reflinked file");
  EXPECT_EQ(events.log[0].fields, (std::map<std::string, std::string>{
                                      {"src", dir.join("src")}, {"dst", dir.join("dst")}}));
}

// 300,001 bytes is not a multiple of 4096, so the copy must end partway through a block. With no
// final_mode given, the target carries the source's 0750, and the event's "bytes" field matches
// the returned count.
TEST(ReflinkCloneFile, CopiesWithByteCountAndPermissionsWhereClonesAreUnsupported) {
  ScopedTempDir tmp;
  if (!on_non_cloning_fs(tmp.path()))
    GTEST_SKIP() << "copy test skipped: it needs the temporary directory on ext4 or tmpfs, which cannot clone";
  const std::string content = patterned(300'001);
  write_file(tmp.join("src"), content);
  ASSERT_EQ(::chmod(tmp.join("src").c_str(), 0750), 0);
  EventLog events;

  auto r = reflink::clone_file(tmp.join("src"), tmp.join("dst"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, std::optional<std::uint64_t>(content.size()));
  EXPECT_EQ(test::read_file(tmp.join("dst")), content);
  EXPECT_EQ(mode_of(tmp.join("dst")), 0750u);
  ASSERT_EQ(events.log.size(), 1u);
  EXPECT_EQ(events.log[0].message, "copied file");
  EXPECT_EQ(events.log[0].fields.at("bytes"), std::to_string(content.size()));
}

// The path-based form replaces what is at the target and makes missing parents. The old content is
// longer than the new, so "new content" with nothing after it shows the target was not merely
// overwritten in place with its old tail left behind.
TEST(ReflinkCloneFile, ReplacesAnExistingFileAndCreatesMissingParents) {
  ScopedTempDir tmp;
  write_file(tmp.join("src"), "new content");
  write_file(tmp.join("old"), "old content that is longer");
  ASSERT_TRUE(reflink::clone_file(tmp.join("src"), tmp.join("old")));
  EXPECT_EQ(test::read_file(tmp.join("old")), "new content");

  ASSERT_TRUE(reflink::clone_file(tmp.join("src"), tmp.join("a/b/c/dst")));
  EXPECT_EQ(test::read_file(tmp.join("a/b/c/dst")), "new content");
}

// final_mode 0444 wins over the source's 0755 even when an existing target is replaced.
TEST(ReflinkCloneFile, FinalModeReplacesAnExistingTargetWithThoseBits) {
  ScopedTempDir tmp;
  const reflink::CloneOptions read_only = with_mode(0444);
  write_file(tmp.join("src"), "new content");
  ASSERT_EQ(::chmod(tmp.join("src").c_str(), 0755), 0);
  write_file(tmp.join("old"), "old content that is longer");
  ASSERT_TRUE(reflink::clone_file(tmp.join("src"), tmp.join("old"), read_only));
  EXPECT_EQ(test::read_file(tmp.join("old")), "new content");
  EXPECT_EQ(mode_of(tmp.join("old")), 0444u);

  // A missing source is reported as such; that the target was replaced first is what the path-based
  // form has always done (the workspace places files with clone_into, which never replaces).
  write_file(tmp.join("keep"), "user data");
  auto missing = reflink::clone_file(tmp.join("none"), tmp.join("keep"), read_only);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), Error::reflink_failed(prefix(tmp.join("none"), tmp.join("keep")) +
                                                   "No such file or directory (os error 2)"));
}

// One failing clone_file case: how to build it, the expected ReflinkFailed text, and whether a
// node still stands at dst afterwards.
struct CloneFailure {
  const char* name;
  // Prepares the case in `t`; returns (src, dst).
  std::pair<std::string, std::string> (*setup)(const ScopedTempDir& t);
  // The expected message given src and dst.
  std::string (*message)(const std::string& src, const std::string& dst);
  // True for the cases where the node already at dst (a directory, a dangling link) must survive
  // the failed call.
  bool dst_exists_after;
};

class ReflinkCloneFileFails : public ::testing::TestWithParam<CloneFailure> {};

// FIFO and /dev/zero sources would block or stream without end if read, so the call returning at
// all shows they were refused before any read.
TEST_P(ReflinkCloneFileFails, WithItsMessageAndWithoutBlocking) {
  ScopedTempDir tmp;
  const auto [src, dst] = GetParam().setup(tmp);
  auto r = reflink::clone_file(src, dst);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::reflink_failed(GetParam().message(src, dst)));
  EXPECT_EQ(test::exists(dst), GetParam().dst_exists_after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReflinkCloneFileFails,
    ::testing::Values(
        CloneFailure{"DirectoryAtTarget",
                     [](const ScopedTempDir& t) {
                       write_file(t.join("src"), "x");
                       ::mkdir(t.join("dst").c_str(), 0777);
                       return std::pair{t.join("src"), t.join("dst")};
                     },
                     [](const std::string&, const std::string& dst) {
                       // This text has no "cannot place" head: the path-based form reports its
                       // failure to clear the target in its own words, and the directory stays.
                       return "failed to remove existing dst " + brindlex::quoted(dst) + ": Is a directory (os error 21)";
                     },
                     true},
        CloneFailure{"ParentIsAFile",
                     [](const ScopedTempDir& t) {
                       write_file(t.join("src"), "x");
                       write_file(t.join("plain"), "x");
                       return std::pair{t.join("src"), t.join("plain/sub/dst")};
                     },
                     [](const std::string&, const std::string& dst) {
                       // "plain" is a file, so making plain/sub fails with ENOTDIR and nothing is
                       // created at dst.
                       return "failed to create parent dirs for " + brindlex::quoted(dst) + ": Not a directory (os error 20)";
                     },
                     false},
        CloneFailure{"MissingSource",
                     [](const ScopedTempDir& t) { return std::pair{t.join("none"), t.join("dst")}; },
                     [](const std::string& src, const std::string& dst) {
                       return prefix(src, dst) + "No such file or directory (os error 2)";
                     },
                     false},
        CloneFailure{"DanglingLinkAtTarget",
                     [](const ScopedTempDir& t) {
                       write_file(t.join("src"), "x");
                       ::symlink(t.join("gone").c_str(), t.join("dst").c_str());
                       return std::pair{t.join("src"), t.join("dst")};
                     },
                     [](const std::string& src, const std::string& dst) {
                       // The dangling link stays in place and the call fails with EEXIST rather
                       // than creating a file through it.
                       return prefix(src, dst) + "File exists (os error 17)";
                     },
                     true},
        // A FIFO without a writer would hold a blocking open forever.
        CloneFailure{"FifoSource",
                     [](const ScopedTempDir& t) {
                       ::mkfifo(t.join("fifo").c_str(), 0666);
                       return std::pair{t.join("fifo"), t.join("dst")};
                     },
                     [](const std::string& src, const std::string& dst) {
                       return prefix(src, dst) +
                              "the source path is not an existing regular file: the source is a FIFO";
                     },
                     false},
        // /dev/zero would stream without end.
        CloneFailure{"EndlessDeviceSource",
                     [](const ScopedTempDir& t) { return std::pair{std::string("/dev/zero"), t.join("dst")}; },
                     [](const std::string& src, const std::string& dst) {
                       // /dev/zero is a character device, refused by type before it is read.
                       return prefix(src, dst) +
                              "the source path is not an existing regular file: the source is a character device";
                     },
                     false},
        CloneFailure{"DirectorySource",
                     [](const ScopedTempDir& t) { return std::pair{t.path(), t.join("dst")}; },
                     [](const std::string& src, const std::string& dst) {
                       // The source is the temporary directory itself.
                       return prefix(src, dst) +
                              "the source path is not an existing regular file: the source is a directory";
                     },
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

// The source name holds a double quote and a backslash; the expected payload shows each one
// escaped by a backslash inside the quoted path.
TEST(ReflinkCloneFile, MessagesQuoteThePaths) {
  ScopedTempDir tmp;
  const std::string src = tmp.join("we\"ird\\name");
  auto r = reflink::clone_file(src, tmp.join("dst"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().payload(), "cannot place \"" + tmp.path() + "/we\\\"ird\\\\name\" at \"" + tmp.path() +
                                     "/dst\": No such file or directory (os error 2)");
}

// One errno injected into every Clone call, and whether clone_file is expected to fall back to a
// byte copy for it.
struct CloneFault {
  const char* name;
  int os_errno;
  bool copies;  // the failure falls back to a copy rather than ending the operation
};

class ReflinkCloneFault : public ::testing::TestWithParam<CloneFault> {};

// EOPNOTSUPP, EXDEV and EINVAL lead to a 12-byte copy; every other errno listed ends the call with
// that errno's IoError text, without any CopyRange call and with nothing at dst.
TEST_P(ReflinkCloneFault, EndsOrFallsBackToACopyByFailureClass) {
  ScopedTempDir tmp;
  write_file(tmp.join("src"), "twelve bytes");
  FaultyFileSystem faulty;
  faulty.fail_always(FsOp::Clone, GetParam().os_errno);

  auto r = reflink::clone_file(tmp.join("src"), tmp.join("dst"), {}, faulty);
  if (GetParam().copies) {
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, std::optional<std::uint64_t>(12));
    EXPECT_EQ(test::read_file(tmp.join("dst")), "twelve bytes");
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::reflink_failed(prefix(tmp.join("src"), tmp.join("dst")) +
                                               Error::io(GetParam().os_errno).payload()));
    EXPECT_EQ(faulty.calls(FsOp::CopyRange), 0);
    EXPECT_FALSE(test::exists(tmp.join("dst")));
  }
}

INSTANTIATE_TEST_SUITE_P(Classes, ReflinkCloneFault,
                         ::testing::Values(CloneFault{"NotSupported", EOPNOTSUPP, true},
                                           CloneFault{"CrossDevice", EXDEV, true},
                                           CloneFault{"Invalid", EINVAL, true},
                                           CloneFault{"PermissionDenied", EACCES, false},
                                           CloneFault{"NotPermitted", EPERM, false},
                                           CloneFault{"NotFound", ENOENT, false},
                                           CloneFault{"AlreadyExists", EEXIST, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// With both the clone and copy_file_range refused, only the read/write loop is left; 3 MiB takes
// it through several rounds.
TEST(ReflinkCloneFile, CopiesByReadingWhenKernelCopyIsUnavailable) {
  ScopedTempDir tmp;
  const std::string content = patterned(3 << 20);
  write_file(tmp.join("src"), content);
  FaultyFileSystem faulty;
  faulty.fail_always(FsOp::Clone, EOPNOTSUPP);
  faulty.fail_always(FsOp::CopyRange, EXDEV);

  auto r = reflink::clone_file(tmp.join("src"), tmp.join("dst"), {}, faulty);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, std::optional<std::uint64_t>(content.size()));
  EXPECT_EQ(test::read_file(tmp.join("dst")), content);
}

// ENOSPC from the kernel copy is not a fall-back case: it ends the call, carrying the OS text of
// errno 28.
TEST(ReflinkCloneFile, CopyFailureIsReportedWithTheOsText) {
  ScopedTempDir tmp;
  write_file(tmp.join("src"), "data");
  FaultyFileSystem faulty;
  faulty.fail_always(FsOp::Clone, EOPNOTSUPP);
  faulty.fail_always(FsOp::CopyRange, ENOSPC);

  auto r = reflink::clone_file(tmp.join("src"), tmp.join("dst"), {}, faulty);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::reflink_failed(prefix(tmp.join("src"), tmp.join("dst")) +
                                             "No space left on device (os error 28)"));
}

// ----- clone_into: a new file in an open directory

// Where clone_into is exercised: the temporary directory (on ext4 or tmpfs, where it copies) and
// the copy-on-write file system named by BRINDLEX_REFLINK_DIR (where it clones).
enum class Place { TempDir, ReflinkDir };

// Gives parameterized tests readable names such as "TempDir_File_CloneFirst".
std::string name_of(Place place) { return place == Place::TempDir ? "TempDir" : "ReflinkDir"; }

// Everything under `dir`, with `times` the inode and modification time of each node too (so a name
// made and removed again still shows in its directory's time).
test::Tree snapshot(const std::string& dir, bool times = true) {
  return test::tree_of(dir, test::TreeOptions().with_times(times).with_inodes(times));
}

// Shared layout for the clone_into suites: base_/dir is the open target directory and base_/src a
// 300,001-byte source with mode 0640. A skip or failed assertion inside set_up stops the test body
// from running, because gtest checks for both after SetUp returns.
class CloneIntoBase : public ::testing::Test {
 protected:
  void set_up(Place place) {
    place_ = place;
    if (place == Place::ReflinkDir) {
      if (!reflink_.available())
        GTEST_SKIP() << "clone test skipped: BRINDLEX_REFLINK_DIR, a directory on XFS with reflink or btrfs, is not set";
      base_ = reflink_.join("t");
    } else {
      base_ = tmp_.join("t");
    }
    // base_ lies in a freshly made private directory, so this mkdir must succeed; an existing "t"
    // would indicate a leftover tree.
    ASSERT_EQ(::mkdir(base_.c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(join("dir").c_str(), 0777), 0);
    content_ = patterned(300'001);
    write_file(join("src"), content_);
    ASSERT_EQ(::chmod(join("src").c_str(), 0640), 0);
    // dir_fd_ is the directory every call places into; the FdGuard closes it with the fixture.
    auto fd = fs::local().open(join("dir"), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(fd.has_value());
    dir_fd_ = fs::FdGuard(fs::local(), *fd);
  }

  std::string join(std::string_view rel) const { return base_ + "/" + std::string(rel); }
  std::string shown() const { return join("dir/dst"); }
  bool clones() const { return place_ == Place::ReflinkDir; }

  // The source is opened through the same `files` as the copy, so injected failures and hooks
  // cover the open as well. on_created counts its calls, and counts separately any call made while
  // the name is not yet visible by path, which would break its contract that a file exists at
  // `name`.
  Result<reflink::CloneOutcome> clone(fs::FileSystem& files, const reflink::CloneOptions& options = {},
                                      reflink::CloneMemory* memory = nullptr, const std::string& name = "dst") {
    return reflink::clone_into(files, fs::open_with_status(files, join("src")), join("src"), dir_fd_.get(), name,
                               join("dir/" + name), options, memory, [&] {
                                 ++created_calls_;
                                 if (!test::exists(join("dir/" + name))) ++created_while_absent_;
                               });
  }

  // Members are destroyed in reverse order, so dir_fd_ is closed before reflink_ and tmp_ remove
  // their directories.
  ScopedTempDir tmp_;
  ReflinkDir reflink_;
  Place place_ = Place::TempDir;
  std::string base_;
  std::string content_;
  fs::FdGuard dir_fd_;
  int created_calls_ = 0;
  int created_while_absent_ = 0;
};

class CloneIntoTest : public CloneIntoBase, public ::testing::WithParamInterface<Place> {
 protected:
  void SetUp() override { set_up(GetParam()); }
};

// The copy branch runs only where cloning is impossible, since another file system might clone and
// return nullopt. With no final_mode, the target keeps the source's 0640, and on_created must have
// been called at least once and never before the name existed.
TEST_P(CloneIntoTest, MakesTheFileAtAFreeName) {
  if (!clones() && !on_non_cloning_fs(base_)) {
    GTEST_SKIP() << "copy test skipped: it needs the temporary directory on ext4 or tmpfs, which cannot clone";
  }
  EventLog events;
  auto r = clone(fs::local());
  ASSERT_TRUE(r) << r.error().display();
  if (clones()) {
    EXPECT_EQ(*r, std::nullopt);
    EXPECT_TRUE(first_extent_shared(join("dir/dst")));
  } else {
    EXPECT_EQ(*r, std::optional<std::uint64_t>(content_.size()));
  }
  EXPECT_EQ(test::read_file(join("dir/dst")), content_);
  EXPECT_EQ(mode_of(join("dir/dst")), 0640u);
  EXPECT_GE(created_calls_, 1);
  EXPECT_EQ(created_while_absent_, 0);
  ASSERT_EQ(events.log.size(), 1u);
  EXPECT_EQ(events.log[0].message, clones() ? "reflinked file" : "copied file");
  EXPECT_EQ(events.log[0].fields.at("dst"), shown());
  EXPECT_EQ(events.log[0].fields.at("src"), join("src"));
}

// Hooks run before the first Clone and the first CopyRange and record the bits of whatever is
// visible at "dir/ro". On a route that writes into an unnamed temporary, nothing may be visible
// yet and `seen` stays empty; every bit value recorded must already be 0444.
TEST_P(CloneIntoTest, GivesTheFinalModeFromTheStart) {
  // Watch the target's bits at every write and every clone: they are the final ones already.
  FaultyFileSystem faulty;
  std::vector<std::uint32_t> seen;
  auto look = [&] {
    struct stat st;
    if (::lstat(join("dir/ro").c_str(), &st) == 0) seen.push_back(st.st_mode & 07777);
  };
  faulty.before_nth(FsOp::Clone, 1, look);
  faulty.before_nth(FsOp::CopyRange, 1, look);
  auto r = clone(faulty, with_mode(0444), nullptr, "ro");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(mode_of(join("dir/ro")), 0444u);
  for (std::uint32_t bits : seen) EXPECT_EQ(bits, 0444u);
  EXPECT_EQ(test::read_file(join("dir/ro")), content_);
}

// Each expected mode is 0444 | (source & 0111). For example, 0610 gives 0444 | 0010 = 0454, 0700
// gives 0544, 0001 gives 0445, and 04755 gives 0555 because only execute bits are taken, never
// setuid. Each case uses a fresh name, since clone_into never replaces.
TEST_P(CloneIntoTest, ReadOnlyTargetKeepsTheSourcesExecuteBits) {
  // The read-only intent plus whoever could run the source: a program stays a program.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0640, 0444}, {0755, 0555}, {0700, 0544}, {0610, 0454}, {04755, 0555}, {0001, 0445}};
  int n = 0;
  for (auto [source_bits, expected] : cases) {
    ASSERT_EQ(::chmod(join("src").c_str(), source_bits), 0);
    const std::string name = "f" + std::to_string(n++);
    reflink::CloneOptions options = with_mode(0444);
    options.bits_from_source = 0111;
    auto r = clone(fs::local(), options, nullptr, name);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(mode_of(join("dir/" + name)), expected) << std::oct << source_bits;
  }
  // Restores the fixture's 0640 so that nothing after the loop sees a changed source mode.
  ASSERT_EQ(::chmod(join("src").c_str(), 0640), 0);
}

INSTANTIATE_TEST_SUITE_P(Places, CloneIntoTest, ::testing::Values(Place::TempDir, Place::ReflinkDir),
                         [](const auto& info) { return name_of(info.param); });

// What is already at the name, and which way clone_into goes about making the file.
enum class Existing { File, LinkToAFileOutside, DanglingLink, Directory };
// CloneFirst tries a clone with an empty memory; UnnamedCopy and CopyInPlace skip the clone for
// this source's device and copy either through an unnamed temporary or directly under the name.
enum class Route { CloneFirst, UnnamedCopy, CopyInPlace };

std::string name_of(Existing e) {
  switch (e) {
    case Existing::File: return "File";
    case Existing::LinkToAFileOutside: return "LinkToAFileOutside";
    case Existing::DanglingLink: return "DanglingLink";
    case Existing::Directory: return "Directory";
  }
  return "?";
}

std::string name_of(Route r) {
  switch (r) {
    case Route::CloneFirst: return "CloneFirst";
    case Route::UnnamedCopy: return "UnnamedCopy";
    case Route::CopyInPlace: return "CopyInPlace";
  }
  return "?";
}

// A memory that sends the call down `route` for a source on `dev`.
reflink::CloneMemory memory_for(Route route, dev_t dev) {
  reflink::CloneMemory memory;
  if (route != Route::CloneFirst) memory.clone_unsupported.push_back(dev);
  memory.copy_in_place = route == Route::CopyInPlace;
  return memory;
}

// stat follows symlinks, so this is the device of the file the path leads to, which is what
// clone_unsupported is matched against.
dev_t device_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_dev;
}

class CloneIntoNeverReplaces : public CloneIntoBase,
                               public ::testing::WithParamInterface<std::tuple<Place, Existing, Route>> {
 protected:
  void SetUp() override { set_up(std::get<0>(GetParam())); }
};

// For every place, existing node and route, the call must fail with EEXIST, leave the whole tree
// (inodes and times included) exactly as it was, create nothing through the dangling link, never
// call on_created, and never unlink or rename anything.
TEST_P(CloneIntoNeverReplaces, WhatIsAtTheName) {
  const auto [place, existing, route] = GetParam();
  (void)place;
  // A file outside "dir" that the link at the name can point to; its content and its 0600 mode are
  // part of the snapshot, so a write through the link would show.
  write_file(join("outside"), "outside data");
  ASSERT_EQ(::chmod(join("outside").c_str(), 0600), 0);
  switch (existing) {
    case Existing::File:
      write_file(join("dir/dst"), "the user's own file");
      ASSERT_EQ(::chmod(join("dir/dst").c_str(), 0604), 0);
      break;
    case Existing::LinkToAFileOutside: ASSERT_EQ(::symlink(join("outside").c_str(), join("dir/dst").c_str()), 0); break;
    case Existing::DanglingLink: ASSERT_EQ(::symlink(join("made-through-link").c_str(), join("dir/dst").c_str()), 0); break;
    case Existing::Directory:
      ASSERT_EQ(::mkdir(join("dir/dst").c_str(), 0750), 0);
      write_file(join("dir/dst/inside"), "inside");
      break;
  }
  const auto before = snapshot(base_);
  reflink::CloneMemory memory = memory_for(route, device_of(join("src")));
  FaultyFileSystem faulty;

  auto r = clone(faulty, {}, &memory);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::reflink_failed(prefix(join("src"), shown()) + "File exists (os error 17)"));
  EXPECT_EQ(snapshot(base_), before);
  EXPECT_FALSE(test::exists(join("made-through-link")));
  EXPECT_EQ(created_calls_, 0);
  EXPECT_EQ(faulty.calls(FsOp::UnlinkAt), 0);
  EXPECT_EQ(faulty.calls(FsOp::RenameAt), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CloneIntoNeverReplaces,
    ::testing::Combine(::testing::Values(Place::TempDir, Place::ReflinkDir),
                       ::testing::Values(Existing::File, Existing::LinkToAFileOutside, Existing::DanglingLink,
                                         Existing::Directory),
                       ::testing::Values(Route::CloneFirst, Route::UnnamedCopy, Route::CopyInPlace)),
    [](const auto& info) {
      return name_of(std::get<0>(info.param)) + "_" + name_of(std::get<1>(info.param)) + "_" +
             name_of(std::get<2>(info.param));
    });

// A fault midway through making the file: nothing may be left at the name.
struct MidwayFault {
  const char* name;
  FsOp op;
  int nth;
  int os_errno;
  bool copy_by_read_write;  // make copy_file_range unavailable, so the copy reads and writes
  bool unnamed_only;        // the fault is in a step only the unnamed route takes
};

class CloneIntoFailsMidway : public CloneIntoBase,
                             public ::testing::WithParamInterface<std::tuple<Place, MidwayFault, Route>> {
 protected:
  void SetUp() override { set_up(std::get<0>(GetParam())); }
};

TEST_P(CloneIntoFailsMidway, LeavesNothingAtTheName) {
  const auto& [place, fault, route] = GetParam();
  (void)place;
  // LinkTmpfile exists only on the unnamed route, so an in-place copy would never reach the
  // injected failure.
  if (fault.unnamed_only && route == Route::CopyInPlace)
    GTEST_SKIP() << "skipped for copying in place, which makes no unnamed file for this fault to hit";
  // Large enough for several read/write rounds.
  content_ = patterned((3u << 20) + 5);
  write_file(join("src"), content_);
  // A name made and removed again changes the directory's time: only what is in it counts here.
  const auto before = snapshot(join("dir"), false);
  reflink::CloneMemory memory = memory_for(route, device_of(join("src")));
  FaultyFileSystem faulty;
  // The clone always fails, so the CloneFirst route falls back to a copy and every route reaches
  // the copy steps where the failures are injected.
  faulty.fail_always(FsOp::Clone, EOPNOTSUPP);  // so that the copy runs where clones work too
  if (fault.copy_by_read_write) faulty.fail_always(FsOp::CopyRange, EXDEV);
  faulty.fail_nth(fault.op, fault.nth, fault.os_errno);

  auto r = clone(faulty, {}, &memory);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::reflink_failed(prefix(join("src"), shown()) + Error::io(fault.os_errno).payload()));
  // At least one injected failure confirms that the case actually reached the step it targets
  // instead of passing for another reason.
  EXPECT_GE(faulty.injected(), 1);
  EXPECT_FALSE(test::exists(join("dir/dst")));
  EXPECT_EQ(snapshot(join("dir"), false), before);

  // Nothing stands in the way of the next attempt.
  auto again = clone(fs::local());
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(test::read_file(join("dir/dst")), content_);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CloneIntoFailsMidway,
    ::testing::Combine(
        ::testing::Values(Place::TempDir, Place::ReflinkDir),
        ::testing::Values(MidwayFault{"KernelCopyDiskFull", FsOp::CopyRange, 2, ENOSPC, false, false},
                          MidwayFault{"SecondWriteDiskFull", FsOp::WriteAll, 2, ENOSPC, true, false},
                          MidwayFault{"ReadFails", FsOp::Read, 3, EIO, true, false},
                          MidwayFault{"LinkingQuotaExceeded", FsOp::LinkTmpfile, 1, EDQUOT, false, true}),
        ::testing::Values(Route::CloneFirst, Route::UnnamedCopy, Route::CopyInPlace)),
    [](const auto& info) {
      return name_of(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name + "_" +
             name_of(std::get<2>(info.param));
    });

// A sparse source copied byte for byte: its holes stay holes and its bytes and size come out whole,
// by copy_file_range and by reading and writing alike.
struct SparseShape {
  const char* name;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> data;  // offset and length of each stretch
  std::uint64_t size;
};

class CloneIntoSparse : public CloneIntoBase, public ::testing::WithParamInterface<std::tuple<SparseShape, bool>> {
 protected:
  void SetUp() override { set_up(Place::TempDir); }
};

TEST_P(CloneIntoSparse, KeepsTheHoles) {
  const auto& [shape, read_write] = GetParam();
  const std::string src = join("src");
  // The fixture's dense source is replaced by a sparse one built from the shape.
  ASSERT_EQ(::unlink(src.c_str()), 0);
  {
    const int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    for (const auto& [offset, length] : shape.data) {
      const std::string bytes = patterned(length);
      ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(length));
    }
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(shape.size)), 0);
    ASSERT_EQ(::fsync(fd), 0);  // so that the file system has decided which blocks it holds
    ::close(fd);
  }
  struct stat source {};
  ASSERT_EQ(::stat(src.c_str(), &source), 0);
  // st_blocks counts 512-byte units; if the allocated space covers the whole size, this file
  // system stored no holes and the test cannot tell a filled copy apart.
  if (source.st_blocks * 512 >= source.st_size) GTEST_SKIP() << "the temporary directory keeps no holes";
  reflink::CloneMemory memory = memory_for(Route::UnnamedCopy, device_of(src));
  FaultyFileSystem faulty;
  faulty.fail_always(FsOp::Clone, EOPNOTSUPP);
  if (read_write) faulty.fail_always(FsOp::CopyRange, EXDEV);

  auto r = clone(faulty, {}, &memory);
  ASSERT_TRUE(r) << r.error().display();
  // The outcome counts the logical size, holes included, not only the data stretches.
  EXPECT_EQ(*r, std::optional<std::uint64_t>(shape.size));
  EXPECT_EQ(test::read_file(join("dir/dst")), test::read_file(src));
  struct stat copy {};
  ASSERT_EQ(::stat(join("dir/dst").c_str(), &copy), 0);
  EXPECT_EQ(copy.st_size, static_cast<off_t>(shape.size));
  // The copy holds about what the source holds (a block or two more where a stretch is cut
  // differently), nowhere near its size.
  EXPECT_LE(copy.st_blocks, source.st_blocks + 64) << "the copy filled the holes in";
  // Every shape, including those ending in data, expects exactly one Truncate through `files`.
  EXPECT_EQ(faulty.calls(FsOp::Truncate), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, CloneIntoSparse,
    ::testing::Combine(
        ::testing::Values(SparseShape{"HoleBetween", {{0, 65536}, {32u << 20, 65536}}, (32u << 20) + 65536},
                          SparseShape{"HoleFirstAndLast", {{8u << 20, 100'003}}, 64u << 20},
                          SparseShape{"AllHole", {}, 16u << 20},
                          SparseShape{"ManyStretches",
                                      {{0, 4096}, {1u << 20, 4096}, {2u << 20, 4096}, {3u << 20, 12'345}},
                                      (3u << 20) + 12'345}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_ReadWrite" : "_KernelCopy");
    });

// A byte copy asked to stop between its chunks.
class CloneIntoInterrupted : public CloneIntoBase,
                             public ::testing::WithParamInterface<std::tuple<Place, Route, bool>> {
 protected:
  void SetUp() override { set_up(std::get<0>(GetParam())); }
};

TEST_P(CloneIntoInterrupted, StopsAndLeavesNothing) {
  // In the read/write case the source is 3 MiB + 5: the first ask answers false (asked=1) and one
  // 1 MiB chunk is written, then the second ask answers true. In the kernel case 16 MiB + 5 needs
  // more than one 16 MiB chunk, so the first ask comes after one chunk and answers true.
  const auto [place, route, read_write] = GetParam();
  (void)place;
  // The kernel copies 16 MiB a chunk and asks after a whole one (a smaller file is never asked
  // about); the read/write loop asks before each of its 1 MiB reads, so its second check comes
  // after one chunk.
  content_ = patterned(read_write ? (3u << 20) + 5 : (16u << 20) + 5);
  write_file(join("src"), content_);
  const auto before = snapshot(join("dir"), false);
  reflink::CloneMemory memory = memory_for(route, device_of(join("src")));
  FaultyFileSystem faulty;
  if (read_write) faulty.fail_always(FsOp::CopyRange, EXDEV);
  const int stop_at = read_write ? 2 : 1;
  int asked = 0;
  reflink::CloneOptions options;
  options.interrupted = [&] { return ++asked >= stop_at; };

  auto r = clone(faulty, options, &memory);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::interrupted());
  // asked equal to stop_at shows the copy asked no more once it was told to stop.
  EXPECT_EQ(asked, stop_at);
  EXPECT_FALSE(test::exists(join("dir/dst")));
  EXPECT_EQ(snapshot(join("dir"), false), before);
  // Some of the copy was done before the request came.
  EXPECT_GE(faulty.calls(read_write ? FsOp::WriteAll : FsOp::CopyRange), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Copies, CloneIntoInterrupted,
    ::testing::Combine(::testing::Values(Place::TempDir, Place::ReflinkDir),
                       ::testing::Values(Route::UnnamedCopy, Route::CopyInPlace), ::testing::Bool()),
    [](const auto& info) {
      return name_of(std::get<0>(info.param)) + "_" + name_of(std::get<1>(info.param)) +
             (std::get<2>(info.param) ? "_ReadAndWrite" : "_KernelCopy");
    });

// A copy made for what a listing found, from a source that is being worked on: gone, swapped or
// changed before or while it is read, it is not placed, and the caller learns it changed.
enum class SourceMove { None, GoneBeforeOpen, ChangedBeforeOpen, ChangedWhileCopied, ADirectoryNow };

struct ListedCase {
  const char* name;
  Place place;
  SourceMove move;
};

// Lets gtest print a ListedCase by its name instead of as raw bytes.
void PrintTo(const ListedCase& c, std::ostream* os) { *os << c.name; }

class CloneIntoListed : public CloneIntoBase, public ::testing::WithParamInterface<ListedCase> {
 protected:
  void SetUp() override { set_up(GetParam().place); }
};

// The expected size and time come from the source as it is now, so only the SourceMove changes
// make it differ from the listing.
TEST_P(CloneIntoListed, PlacesOnlyWhatStillIsAsListed) {
  const ListedCase& c = GetParam();
  struct stat st {};
  ASSERT_EQ(::stat(join("src").c_str(), &st), 0);
  reflink::CloneOptions options;
  // The modification time in nanoseconds as a u128, so the multiplication cannot overflow. For
  // example, tv_sec 2 and tv_nsec 5 give 2,000,000,005.
  options.expect = reflink::Listed{static_cast<u128>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                                   static_cast<std::uint64_t>(st.st_size)};
  // Rewrites the source 8 bytes longer, so both its size and its time differ from the listing.
  const auto change = [&] { write_file(join("src"), content_ + "and more"); };
  FaultyFileSystem faulty;
  switch (c.move) {
    case SourceMove::None: break;
    case SourceMove::GoneBeforeOpen: ASSERT_EQ(::unlink(join("src").c_str()), 0); break;
    case SourceMove::ChangedBeforeOpen: change(); break;
    case SourceMove::ADirectoryNow:
      ASSERT_EQ(::unlink(join("src").c_str()), 0);
      ASSERT_EQ(::mkdir(join("src").c_str(), 0755), 0);
      break;
    case SourceMove::ChangedWhileCopied:
      // The byte copy's first chunk, or the clone, is where the bytes are read.
      faulty.before_nth(clones() ? FsOp::Clone : FsOp::CopyRange, 1, change);
      break;
  }

  auto r = clone(faulty, options);
  if (c.move == SourceMove::None) {
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(test::read_file(join("dir/dst")), content_);
    return;
  }
  // Every moved source must fail as source_changed, name the quoted source path, and leave nothing
  // at "dir/dst".
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_source_changed()) << r.error().display();
  EXPECT_NE(r.error().payload().find(quoted(join("src"))), std::string::npos) << r.error().payload();
  EXPECT_FALSE(test::exists(join("dir/dst")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CloneIntoListed,
    ::testing::Values(ListedCase{"Unchanged", Place::TempDir, SourceMove::None},
                      ListedCase{"GoneBeforeOpen", Place::TempDir, SourceMove::GoneBeforeOpen},
                      ListedCase{"ADirectoryNow", Place::TempDir, SourceMove::ADirectoryNow},
                      ListedCase{"ChangedBeforeOpen", Place::TempDir, SourceMove::ChangedBeforeOpen},
                      ListedCase{"ChangedWhileCopied", Place::TempDir, SourceMove::ChangedWhileCopied},
                      ListedCase{"ChangedWhileCloned", Place::ReflinkDir, SourceMove::ChangedWhileCopied}),
    [](const auto& info) { return std::string(info.param.name); });

// Reuses CloneIntoTest's SetUp and Place parameter under its own suite name.
class CloneIntoPlace : public CloneIntoTest {};

// With clone and copy_file_range both refused, the copy is written 1 MiB at a time: 3 MiB + 5
// gives exactly four writes (1, 1 and 1 MiB, then 5 bytes). Before each one, "dir/dst" must still
// be absent, so with an empty memory the copy goes into an unnamed temporary.
TEST_P(CloneIntoPlace, TheNameHoldsNoIncompleteCopyWhileTheCopyRuns) {
  content_ = patterned((3u << 20) + 5);
  write_file(join("src"), content_);
  FaultyFileSystem faulty;
  faulty.fail_always(FsOp::Clone, EOPNOTSUPP);
  faulty.fail_always(FsOp::CopyRange, EXDEV);
  std::vector<bool> present_at_write;
  for (int n = 1; n <= 4; ++n) {
    faulty.before_nth(FsOp::WriteAll, n, [&] { present_at_write.push_back(test::exists(join("dir/dst"))); });
  }
  auto r = clone(faulty);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, std::optional<std::uint64_t>(content_.size()));
  EXPECT_EQ(test::read_file(join("dir/dst")), content_);
  ASSERT_EQ(present_at_write.size(), 4u);
  for (bool present : present_at_write) EXPECT_FALSE(present);
}

// EACCES is not a fall-back case: no kernel copy is tried, no temporary is opened, and nothing is
// left at the name.
TEST_P(CloneIntoPlace, ACloneRefusedForGoodLeavesNothingAndDoesNotCopy) {
  FaultyFileSystem faulty;
  faulty.fail_always(FsOp::Clone, EACCES);
  auto r = clone(faulty);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::reflink_failed(prefix(join("src"), shown()) + Error::io(EACCES).payload()));
  EXPECT_FALSE(test::exists(join("dir/dst")));
  EXPECT_EQ(faulty.calls(FsOp::CopyRange), 0);
  EXPECT_EQ(faulty.calls(FsOp::OpenTmpfile), 0);
}

// The first call learns that this device cannot clone and that no unnamed temporary can be made,
// so its copy is made in place. After reset, the second call must make neither a Clone nor an
// OpenTmpfile call and still produce a full copy with the source's 0640.
TEST_P(CloneIntoPlace, RemembersWhatCannotWorkAndSkipsItNextTime) {
  FaultyFileSystem faulty;
  faulty.fail_always(FsOp::Clone, EOPNOTSUPP);
  faulty.fail_always(FsOp::OpenTmpfile, EOPNOTSUPP);
  reflink::CloneMemory memory;
  auto first = clone(faulty, {}, &memory, "first");
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(memory.clone_unsupported, std::vector<dev_t>{device_of(join("src"))});
  EXPECT_TRUE(memory.copy_in_place);
  EXPECT_EQ(test::read_file(join("dir/first")), content_);

  faulty.reset();
  auto second = clone(faulty, {}, &memory, "second");
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(*second, std::optional<std::uint64_t>(content_.size()));
  EXPECT_EQ(faulty.calls(FsOp::Clone), 0);
  EXPECT_EQ(faulty.calls(FsOp::OpenTmpfile), 0);
  EXPECT_EQ(test::read_file(join("dir/second")), content_);
  EXPECT_EQ(mode_of(join("dir/second")), 0640u);
}

// Each unusable source is tried against an existing name and a free one; in both cases the error
// is the source's, never EEXIST, and the directory, including inodes and times, is unchanged.
TEST_P(CloneIntoPlace, AnUnusableSourceLeavesTheNameAlone) {
  ASSERT_EQ(::mkfifo(join("fifo").c_str(), 0644), 0);
  write_file(join("dir/dst"), "the user's own file");
  const auto before = snapshot(join("dir"));
  const std::pair<std::string, std::string> sources[] = {
      {join("missing"), "No such file or directory (os error 2)"},
      {join("fifo"), "the source path is not an existing regular file: the source is a FIFO"},
      {join("dir"), "the source path is not an existing regular file: the source is a directory"},
  };
  for (const auto& [src, reason] : sources) {
    // The loop copies each name into a std::string, since clone_into takes a string_view and join
    // needs a std::string.
    for (const std::string name : {"dst", "new"}) {
      auto r = reflink::clone_into(fs::local(), fs::open_with_status(fs::local(), src), src, dir_fd_.get(), name,
                                   join("dir/" + name));
      ASSERT_FALSE(r) << src;
      EXPECT_EQ(r.error(), Error::reflink_failed(prefix(src, join("dir/" + name)) + reason));
    }
  }
  EXPECT_EQ(snapshot(join("dir")), before);
}

INSTANTIATE_TEST_SUITE_P(Places, CloneIntoPlace, ::testing::Values(Place::TempDir, Place::ReflinkDir),
                         [](const auto& info) { return name_of(info.param); });

// ----- compute_hash

std::string hex(const ContentHash& h) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : h) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

struct HashCase {
  const char* name;
  std::string content;
  const char* digest;
};

class ReflinkComputeHash : public ::testing::TestWithParam<HashCase> {};

// The file is written first and then hashed by path through the default fs::local().
TEST_P(ReflinkComputeHash, GivesTheSha256OfTheWholeContent) {
  ScopedTempDir tmp;
  write_file(tmp.join("f"), GetParam().content);
  auto h = reflink::compute_hash(tmp.join("f"));
  ASSERT_TRUE(h) << h.error().display();
  EXPECT_EQ(hex(*h), GetParam().digest);
}

INSTANTIATE_TEST_SUITE_P(
    Contents, ReflinkComputeHash,
    ::testing::Values(
        HashCase{"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        HashCase{"Abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // Spans many buffers and ends midway through one.
        HashCase{"MillionA", std::string(1'000'000, 'a'),
                 "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}),
    [](const auto& info) { return std::string(info.param.name); });

// One path compute_hash must refuse, with the exact Error it must return.
struct HashFailure {
  const char* name;
  std::string (*setup)(const ScopedTempDir&);
  Error expected;
};

class ReflinkComputeHashFails : public ::testing::TestWithParam<HashFailure> {};

// The FIFO and /dev/zero cases would block or read without end, so returning at all shows they
// were refused by type.
TEST_P(ReflinkComputeHashFails, WithIoErrorAndWithoutBlocking) {
  ScopedTempDir tmp;
  auto h = reflink::compute_hash(GetParam().setup(tmp));
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ReflinkComputeHashFails,
    ::testing::Values(
        HashFailure{"Missing", [](const ScopedTempDir& t) { return t.join("none"); }, Error::io(ENOENT)},
        HashFailure{"Directory", [](const ScopedTempDir& t) { return t.path(); }, Error::io(EISDIR)},
        HashFailure{"Fifo",
                    [](const ScopedTempDir& t) {
                      ::mkfifo(t.join("fifo").c_str(), 0666);
                      return t.join("fifo");
                    },
                    Error::io_message("the path is not a regular file")},
        HashFailure{"EndlessDevice", [](const ScopedTempDir&) { return std::string("/dev/zero"); },
                    Error::io_message("the path is not a regular file")}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brindlex
