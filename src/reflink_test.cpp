#include "reflink.hpp"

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
#include <vector>

#include <gtest/gtest.h>

#include "events.hpp"
#include "fs.hpp"
#include "testing/event_log.hpp"
#include "testing/faulty_fs.hpp"
#include "testing/temp_dir.hpp"

namespace brindlex {
namespace {

using test::FaultyFileSystem;
using test::FsOp;
using test::ScopedFileSystem;
using test::ScopedTempDir;
using test::write_file;

using test::EventLog;

// A private directory on the copy-on-write file system named by BRINDLEX_REFLINK_DIR.
class ReflinkDir {
 public:
  ReflinkDir() {
    const char* base = std::getenv("BRINDLEX_REFLINK_DIR");
    if (base == nullptr || *base == '\0') return;
    std::string tmpl = std::string(base) + "/brindlex-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ReflinkDir() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  bool available() const { return !path_.empty(); }
  std::string join(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

std::uint32_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Whether the first extent of `path` shares its blocks with another file.
bool first_extent_shared(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  alignas(fiemap) char buf[sizeof(fiemap) + sizeof(fiemap_extent)] = {};
  auto* map = reinterpret_cast<fiemap*>(buf);
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = 1;
  const bool ok = ::ioctl(fd, FS_IOC_FIEMAP, map) == 0 && map->fm_mapped_extents == 1;
  ::close(fd);
  return ok && (map->fm_extents[0].fe_flags & FIEMAP_EXTENT_SHARED) != 0;
}

// Whether the file system holding `path` is one that cannot clone (ext4 or tmpfs).
bool on_non_cloning_fs(const std::string& path) {
  struct statfs sf;
  if (::statfs(path.c_str(), &sf) != 0) return false;
  return sf.f_type == EXT4_SUPER_MAGIC || sf.f_type == TMPFS_MAGIC;
}

std::string patterned(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 8));
  return s;
}

TEST(ReflinkCloneFile, ClonesOnACopyOnWriteFileSystem) {
  ReflinkDir dir;
  if (!dir.available()) GTEST_SKIP() << "BRINDLEX_REFLINK_DIR is not set";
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
                                      {"src", brindlex::quoted(dir.join("src"))}, {"dst", brindlex::quoted(dir.join("dst"))}}));
}

TEST(ReflinkCloneFile, CopiesWithByteCountAndPermissionsWhereClonesAreUnsupported) {
  ScopedTempDir tmp;
  if (!on_non_cloning_fs(tmp.path())) GTEST_SKIP() << "temporary directory is not on ext4 or tmpfs";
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

TEST(ReflinkCloneFile, ReplacesAnExistingFileAndCreatesMissingParents) {
  ScopedTempDir tmp;
  write_file(tmp.join("src"), "new content");
  write_file(tmp.join("old"), "old content that is longer");
  ASSERT_TRUE(reflink::clone_file(tmp.join("src"), tmp.join("old")));
  EXPECT_EQ(test::read_file(tmp.join("old")), "new content");

  ASSERT_TRUE(reflink::clone_file(tmp.join("src"), tmp.join("a/b/c/dst")));
  EXPECT_EQ(test::read_file(tmp.join("a/b/c/dst")), "new content");
}

TEST(ReflinkCloneFile, CreateFirstModeStillReplacesAnExistingTargetButKeepsItWhenTheSourceIsMissing) {
  ScopedTempDir tmp;
  const reflink::CloneOptions create_first{.final_mode = 0444, .parent_exists = true, .target_usually_absent = true};
  write_file(tmp.join("src"), "new content");
  write_file(tmp.join("old"), "old content that is longer");
  ASSERT_TRUE(reflink::clone_file(tmp.join("src"), tmp.join("old"), create_first));
  EXPECT_EQ(test::read_file(tmp.join("old")), "new content");

  write_file(tmp.join("keep"), "user data");
  auto missing = reflink::clone_file(tmp.join("none"), tmp.join("keep"), create_first);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::ReflinkFailed);
  EXPECT_EQ(test::read_file(tmp.join("keep")), "user data");
}

struct CloneFailure {
  const char* name;
  // Prepares the case in `t`; returns (src, dst).
  std::pair<std::string, std::string> (*setup)(const ScopedTempDir& t);
  // The expected message given src and dst.
  std::string (*message)(const std::string& src, const std::string& dst);
  bool dst_exists_after;
};

class ReflinkCloneFileFails : public ::testing::TestWithParam<CloneFailure> {};

TEST_P(ReflinkCloneFileFails, WithItsMessageAndWithoutBlocking) {
  ScopedTempDir tmp;
  const auto [src, dst] = GetParam().setup(tmp);
  auto r = reflink::clone_file(src, dst);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::reflink_failed(GetParam().message(src, dst)));
  EXPECT_EQ(test::exists(dst), GetParam().dst_exists_after);
}

std::string prefix(const std::string& src, const std::string& dst) {
  return "reflink_or_copy " + brindlex::quoted(src) + " -> " + brindlex::quoted(dst) + ": ";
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
                       return prefix(src, dst) +
                              "the source path is not an existing regular file: the source is a character device";
                     },
                     false},
        CloneFailure{"DirectorySource",
                     [](const ScopedTempDir& t) { return std::pair{t.path(), t.join("dst")}; },
                     [](const std::string& src, const std::string& dst) {
                       return prefix(src, dst) +
                              "the source path is not an existing regular file: the source is a directory";
                     },
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReflinkCloneFile, MessagesQuoteThePaths) {
  ScopedTempDir tmp;
  const std::string src = tmp.join("we\"ird\\name");
  auto r = reflink::clone_file(src, tmp.join("dst"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().payload(), "reflink_or_copy \"" + tmp.path() + "/we\\\"ird\\\\name\" -> \"" + tmp.path() +
                                     "/dst\": No such file or directory (os error 2)");
}

struct CloneFault {
  const char* name;
  int os_errno;
  bool copies;  // the failure falls back to a copy rather than ending the operation
};

class ReflinkCloneFault : public ::testing::TestWithParam<CloneFault> {};

TEST_P(ReflinkCloneFault, EndsOrFallsBackToACopyByFailureClass) {
  ScopedTempDir tmp;
  write_file(tmp.join("src"), "twelve bytes");
  FaultyFileSystem faulty;
  faulty.fail_always(FsOp::Clone, GetParam().os_errno);
  ScopedFileSystem scoped(faulty);

  auto r = reflink::clone_file(tmp.join("src"), tmp.join("dst"));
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

TEST(ReflinkCloneFile, CopiesByReadingWhenKernelCopyIsUnavailable) {
  ScopedTempDir tmp;
  const std::string content = patterned(3 << 20);
  write_file(tmp.join("src"), content);
  FaultyFileSystem faulty;
  faulty.fail_always(FsOp::Clone, EOPNOTSUPP);
  faulty.fail_always(FsOp::CopyRange, EXDEV);
  ScopedFileSystem scoped(faulty);

  auto r = reflink::clone_file(tmp.join("src"), tmp.join("dst"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, std::optional<std::uint64_t>(content.size()));
  EXPECT_EQ(test::read_file(tmp.join("dst")), content);
}

TEST(ReflinkCloneFile, CopyFailureIsReportedWithTheOsText) {
  ScopedTempDir tmp;
  write_file(tmp.join("src"), "data");
  FaultyFileSystem faulty;
  faulty.fail_always(FsOp::Clone, EOPNOTSUPP);
  faulty.fail_always(FsOp::CopyRange, ENOSPC);
  ScopedFileSystem scoped(faulty);

  auto r = reflink::clone_file(tmp.join("src"), tmp.join("dst"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::reflink_failed(prefix(tmp.join("src"), tmp.join("dst")) +
                                             "No space left on device (os error 28)"));
}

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
        // Spans many buffers and ends part-way through one.
        HashCase{"MillionA", std::string(1'000'000, 'a'),
                 "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}),
    [](const auto& info) { return std::string(info.param.name); });

struct HashFailure {
  const char* name;
  std::string (*setup)(const ScopedTempDir&);
  Error expected;
};

class ReflinkComputeHashFails : public ::testing::TestWithParam<HashFailure> {};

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
