#include "lock.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manifest.hpp"
#include "testing/faulty_fs.hpp"
#include "testing/temp_dir.hpp"

namespace brindlex {
namespace {

using test::FaultyFileSystem;
using test::FsOp;
using test::ManualClock;
using test::ScopedTempDir;

constexpr std::uint64_t kSecond = 1'000'000'000;

// A workspace root with its metadata directory open, and a clock that moves only when waited on.
class WorkspaceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = manifest::ensure_workspace_dir(dir_.path());
    ASSERT_TRUE(made.has_value());
    meta_path_ = *made;
    auto fd = fs::local().open(meta_path_, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(fd.has_value());
    meta_ = fs::FdGuard(fs::local(), *fd);
  }

  Env manual_env(fs::FileSystem& files = fs::local()) { return Env{&files, &clock_, {}}; }

  // Whether another open file of the metadata directory could take the lock right now, asked of
  // the OS directly.
  bool free_for_others() const {
    const int fd = ::open(meta_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }

  // The names in the metadata directory, sorted.
  std::vector<std::string> metadata_names() const {
    std::vector<std::string> out;
    DIR* d = ::opendir(meta_path_.c_str());
    while (dirent* e = d != nullptr ? ::readdir(d) : nullptr) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    if (d != nullptr) ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }

  ScopedTempDir dir_;
  std::string meta_path_;
  fs::FdGuard meta_;
  ManualClock clock_;
};

TEST_F(WorkspaceLockTest, IsHeldUntilDestroyedAndLeavesNothingBehind) {
  const auto names = metadata_names();
  {
    auto lock = WorkspaceLock::acquire(manual_env(), meta_.get(), dir_.path());
    ASSERT_TRUE(lock) << lock.error().display();
    EXPECT_EQ(metadata_names(), names);
    EXPECT_FALSE(free_for_others());
    // Moved, it is still held, once.
    WorkspaceLock moved = std::move(*lock);
    EXPECT_FALSE(free_for_others());
  }
  EXPECT_TRUE(free_for_others());
  EXPECT_EQ(metadata_names(), names);
  EXPECT_EQ(clock_.monotonic_ns(), 0u);  // taken at once, without waiting
}

TEST_F(WorkspaceLockTest, TheCallersOwnDescriptorIsNotTheLock) {
  // The lock is held on an open file of its own: the descriptor it was given may be closed.
  auto lock = WorkspaceLock::acquire(manual_env(), meta_.get(), dir_.path());
  ASSERT_TRUE(lock);
  meta_.reset();
  EXPECT_FALSE(free_for_others());
}

TEST_F(WorkspaceLockTest, ASecondAcquireTimesOutWhileTheFirstIsHeld) {
  auto first = WorkspaceLock::acquire(manual_env(), meta_.get(), dir_.path());
  ASSERT_TRUE(first);
  const auto started = std::chrono::steady_clock::now();
  const std::uint64_t wait = 3 * kSecond;
  auto second = WorkspaceLock::acquire(manual_env(), meta_.get(), "/shown/root", wait);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ErrorKind::IoError);
  EXPECT_EQ(second.error().payload(), "workspace is locked by another process: /shown/root");
  // It waited on its clock for exactly the time it was given, not on the wall.
  EXPECT_EQ(clock_.monotonic_ns(), wait);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST_F(WorkspaceLockTest, ASecondAcquireSucceedsOnceTheFirstIsReleased) {
  std::optional<WorkspaceLock> first;
  {
    auto taken = WorkspaceLock::acquire(manual_env(), meta_.get(), dir_.path());
    ASSERT_TRUE(taken);
    first.emplace(std::move(*taken));
  }
  // The holder lets go while the second caller is waiting: at its fourth attempt.
  FaultyFileSystem faulty;
  faulty.before_nth(FsOp::TryLock, 4, [&] { first.reset(); });
  {
    auto second = WorkspaceLock::acquire(manual_env(faulty), meta_.get(), dir_.path(), 10 * kSecond);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(faulty.calls(FsOp::TryLock), 4);
    EXPECT_GT(clock_.monotonic_ns(), 0u);
    EXPECT_LT(clock_.monotonic_ns(), 10 * kSecond);
    EXPECT_FALSE(free_for_others());
    auto third = WorkspaceLock::try_acquire(manual_env(), meta_.get());
    ASSERT_TRUE(third);
    EXPECT_FALSE(third->has_value());
  }
  // Released again: taken at once.
  const std::uint64_t before = clock_.monotonic_ns();
  auto fourth = WorkspaceLock::acquire(manual_env(), meta_.get(), dir_.path());
  ASSERT_TRUE(fourth);
  EXPECT_EQ(clock_.monotonic_ns(), before);
}

TEST_F(WorkspaceLockTest, TheInterruptCheckEndsTheWait) {
  auto first = WorkspaceLock::acquire(manual_env(), meta_.get(), dir_.path());
  ASSERT_TRUE(first);
  int asked = 0;
  Env env = manual_env();
  env.interrupt = [&] { return ++asked == 3; };
  auto second = WorkspaceLock::acquire(env, meta_.get(), dir_.path(), 3600 * kSecond);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ErrorKind::Interrupted);
  EXPECT_EQ(second.error(), Error::interrupted());
  EXPECT_EQ(asked, 3);
  EXPECT_LT(clock_.monotonic_ns(), 3600 * kSecond);
  EXPECT_FALSE(free_for_others());  // the first holder still has it
}

TEST_F(WorkspaceLockTest, TryAcquireGivesNothingWhileHeld) {
  auto first = WorkspaceLock::try_acquire(manual_env(), meta_.get());
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->has_value());
  auto second = WorkspaceLock::try_acquire(manual_env(), meta_.get());
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());
  first->reset();
  auto third = WorkspaceLock::try_acquire(manual_env(), meta_.get());
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->has_value());
  EXPECT_EQ(clock_.monotonic_ns(), 0u);
}

TEST_F(WorkspaceLockTest, ALockHeldByAnotherProcessIsWaitedFor) {
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto held = WorkspaceLock::acquire(Env{}, meta_.get(), dir_.path());
    const char ok = held ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    char c;
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  auto blocked = WorkspaceLock::acquire(manual_env(), meta_.get(), dir_.path(), kSecond);
  EXPECT_FALSE(blocked);
  auto none = WorkspaceLock::try_acquire(manual_env(), meta_.get());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // The kernel drops the lock of a process that ends, however it ends.
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto after = WorkspaceLock::acquire(manual_env(), meta_.get(), dir_.path(), kSecond);
  EXPECT_TRUE(after);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST_F(WorkspaceLockTest, FollowsNoLinkInTheMetadataDirectoryAndCreatesNothing) {
  // Links planted under names a lock file might have: never opened, never made.
  ScopedTempDir outside;
  test::write_file(outside.join("file"), "outside data");
  ASSERT_EQ(::symlink(outside.join("file").c_str(), (meta_path_ + "/lock").c_str()), 0);
  ASSERT_EQ(::symlink(outside.join("created").c_str(), (meta_path_ + "/lock.tmp").c_str()), 0);
  const auto names = metadata_names();
  auto lock = WorkspaceLock::acquire(manual_env(), meta_.get(), dir_.path());
  ASSERT_TRUE(lock) << lock.error().display();
  EXPECT_FALSE(free_for_others());
  EXPECT_EQ(metadata_names(), names);
  EXPECT_FALSE(test::exists(outside.join("created")));
  EXPECT_EQ(test::read_file(outside.join("file")), "outside data");
  const int fd = ::open(outside.join("file").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);  // the file a link names is not locked
  ::close(fd);
}

TEST_F(WorkspaceLockTest, ADirectoryThatCannotBeOpenedAgainIsAnError) {
  FaultyFileSystem faulty;
  faulty.fail_always(FsOp::OpenAt, EMFILE);
  auto lock = WorkspaceLock::acquire(manual_env(faulty), meta_.get(), dir_.path());
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), Error::io(EMFILE));
  auto tried = WorkspaceLock::try_acquire(manual_env(faulty), meta_.get());
  ASSERT_FALSE(tried);
  EXPECT_EQ(tried.error(), Error::io(EMFILE));
  EXPECT_EQ(faulty.calls(FsOp::TryLock), 0);
  EXPECT_TRUE(free_for_others());
}

struct LockFailure {
  const char* name;
  int os_errno;
  bool goes_ahead;  // flock itself is missing there: a lone writer goes ahead unlocked
};

class WorkspaceLockWhenLockingFails : public WorkspaceLockTest, public ::testing::WithParamInterface<LockFailure> {};

TEST_P(WorkspaceLockWhenLockingFails, GoesAheadOnlyWhereLocksAreUnsupported) {
  FaultyFileSystem faulty;
  faulty.fail_always(FsOp::TryLock, GetParam().os_errno);
  auto lock = WorkspaceLock::acquire(manual_env(faulty), meta_.get(), dir_.path(), kSecond);
  auto tried = WorkspaceLock::try_acquire(manual_env(faulty), meta_.get());
  if (GetParam().goes_ahead) {
    EXPECT_TRUE(lock) << lock.error().display();
    ASSERT_TRUE(tried);
    EXPECT_TRUE(tried->has_value());
  } else {
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error(), Error::io(GetParam().os_errno));
    ASSERT_FALSE(tried);
    EXPECT_EQ(tried.error(), Error::io(GetParam().os_errno));
  }
  EXPECT_EQ(clock_.monotonic_ns(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Errors, WorkspaceLockWhenLockingFails,
                         ::testing::Values(LockFailure{"NoLocks", ENOLCK, true},
                                           LockFailure{"NotSupported", EOPNOTSUPP, true},
                                           LockFailure{"Invalid", EINVAL, true}, LockFailure{"IoError", EIO, false},
                                           LockFailure{"BadDescriptor", EBADF, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkspaceLockTest, AZeroWaitTriesOnce) {
  auto first = WorkspaceLock::acquire(manual_env(), meta_.get(), dir_.path());
  ASSERT_TRUE(first);
  FaultyFileSystem faulty;
  auto second = WorkspaceLock::acquire(manual_env(faulty), meta_.get(), "r", 0);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().payload(), "workspace is locked by another process: r");
  EXPECT_EQ(faulty.calls(FsOp::TryLock), 1);
  EXPECT_EQ(clock_.monotonic_ns(), 0u);
}

}  // namespace
}  // namespace brindlex
