#include "lock.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manifest.hpp"
#include "testing/event_log.hpp"
#include "testing/faulty_fs.hpp"
#include "testing/lock_holder.hpp"
#include "testing/temp_dir.hpp"
#include "testing/tree.hpp"

namespace brindlex {
namespace {

using test::FaultyFileSystem;
using test::FsOp;
using test::ManualClock;
using test::ScopedTempDir;

constexpr std::uint64_t kSecond = 1'000'000'000;

// This process as a lock holder records itself.
LockHolder me() {
  char name[17] = {};
  ::prctl(PR_GET_NAME, name, 0, 0, 0);
  return LockHolder{static_cast<std::uint64_t>(::getpid()), name};
}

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

  // Whether another open file of the lock file could take the lock right now, asked of the OS
  // directly.
  bool free_for_others() const {
    const int fd = ::open(lock_path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }

  std::string lock_path() const { return meta_path_ + "/lock"; }

  // The names in the metadata directory, sorted.
  std::vector<std::string> metadata_names() const { return test::names_in(meta_path_); }

  ScopedTempDir dir_;
  std::string meta_path_;
  fs::FdGuard meta_;
  ManualClock clock_;
};

TEST_F(WorkspaceLockTest, IsHeldUntilDestroyedAndLeavesOnlyItsPrivateFileBehind) {
  auto names = metadata_names();
  names.push_back("lock");
  std::ranges::sort(names);
  {
    auto lock = WorkspaceLock::acquire(manual_env(), meta_.get(), dir_.path());
    ASSERT_TRUE(lock) << lock.error().display();
    EXPECT_EQ(metadata_names(), names);
    struct stat st {};
    ASSERT_EQ(::lstat(lock_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);  // whatever the umask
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
  // The start of the message stays as it was; the holder follows.
  EXPECT_EQ(second.error().payload(), "workspace is locked by another process: /shown/root, held by " + me().describe());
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
  test::OtherProcessLock other(meta_.get(), dir_.path());
  auto blocked = WorkspaceLock::acquire(manual_env(), meta_.get(), dir_.path(), kSecond);
  EXPECT_FALSE(blocked);
  auto none = WorkspaceLock::try_acquire(manual_env(), meta_.get());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // The kernel drops the lock of a process that ends, however it ends.
  other.release();
  auto after = WorkspaceLock::acquire(manual_env(), meta_.get(), dir_.path(), kSecond);
  EXPECT_TRUE(after);
}

TEST_F(WorkspaceLockTest, ALinkPlantedAsTheLockFileIsRefusedNeverFollowed) {
  ScopedTempDir outside;
  test::write_file(outside.join("file"), "outside data");
  ASSERT_EQ(::chmod(outside.join("file").c_str(), 0644), 0);
  for (const std::string& target : {outside.join("file"), outside.join("created")}) {
    SCOPED_TRACE(target);
    ::unlink(lock_path().c_str());
    ASSERT_EQ(::symlink(target.c_str(), lock_path().c_str()), 0);
    auto lock = WorkspaceLock::acquire(manual_env(), meta_.get(), dir_.path());
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind(), ErrorKind::IoError);
    EXPECT_EQ(lock.error().payload(), "the workspace lock " + quoted(lock_path()) +
                                          " is a symbolic link; remove it and try again");
    auto tried = WorkspaceLock::try_acquire(manual_env(), meta_.get(), dir_.path());
    ASSERT_FALSE(tried);
    EXPECT_EQ(tried.error(), lock.error());
  }
  EXPECT_FALSE(test::exists(outside.join("created")));
  EXPECT_EQ(test::read_file(outside.join("file")), "outside data");
  struct stat st {};
  ASSERT_EQ(::stat(outside.join("file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // not made private through the link either
  const int fd = ::open(outside.join("file").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);  // the file a link names is not locked
  ::close(fd);
}

// A lock others may only read is made private before it is used; one they may write is refused,
// named, and left as it is: they may hold it open already, and making it private would not take it
// from them.
class LockFileModes : public WorkspaceLockTest, public ::testing::WithParamInterface<mode_t> {};

TEST_P(LockFileModes, OpenToReadingIsMadePrivateOpenToWritingIsRefused) {
  const mode_t mode = GetParam();
  test::write_file(lock_path(), "");
  ASSERT_EQ(::chmod(lock_path().c_str(), mode), 0);
  auto lock = WorkspaceLock::acquire(manual_env(), meta_.get(), dir_.path());
  struct stat st {};
  ASSERT_EQ(::stat(lock_path().c_str(), &st), 0);
  if ((mode & 022) == 0) {
    ASSERT_TRUE(lock) << lock.error().display();
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    return;
  }
  ASSERT_FALSE(lock);
  char shown[16];
  std::snprintf(shown, sizeof shown, "%04o", static_cast<unsigned>(mode));
  EXPECT_EQ(lock.error().payload(),
            quoted(lock_path()) + " is writable by other users (mode " + shown + "): chmod go-w it");
  EXPECT_EQ(lock.error().os_errno(), EACCES);
  EXPECT_EQ(st.st_mode & 07777, mode);
  EXPECT_TRUE(free_for_others());
}

INSTANTIATE_TEST_SUITE_P(Modes, LockFileModes, ::testing::Values(0644, 0640, 0604, 0666, 0620, 0602));

TEST_F(WorkspaceLockTest, SomethingElseThanAFileAtItsPlaceIsRefusedWithoutHanging) {
  ASSERT_EQ(::mkfifo(lock_path().c_str(), 0600), 0);  // an open of a FIFO for reading alone would block
  auto lock = WorkspaceLock::acquire(manual_env(), meta_.get(), dir_.path());
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().payload(), "the workspace lock " + quoted(lock_path()) + " is not a regular file");
  ::unlink(lock_path().c_str());
  ASSERT_EQ(::mkdir(lock_path().c_str(), 0700), 0);
  auto dir = WorkspaceLock::acquire(manual_env(), meta_.get(), dir_.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().os_errno(), EISDIR);
  EXPECT_NE(dir.error().payload().find(quoted(lock_path())), std::string::npos) << dir.error().payload();
}

TEST_F(WorkspaceLockTest, ALockFileThatCannotBeOpenedIsAnErrorNamingIt) {
  FaultyFileSystem faulty;
  faulty.fail_always(FsOp::OpenAt, EMFILE);
  auto lock = WorkspaceLock::acquire(manual_env(faulty), meta_.get(), dir_.path());
  ASSERT_FALSE(lock);
  const Error expected = Error::io_message(
      "cannot open the workspace lock " + quoted(lock_path()) + ": " + Error::io(EMFILE).payload(), EMFILE);
  EXPECT_EQ(lock.error(), expected);
  auto tried = WorkspaceLock::try_acquire(manual_env(faulty), meta_.get(), dir_.path());
  ASSERT_FALSE(tried);
  EXPECT_EQ(tried.error(), expected);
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
  auto tried = WorkspaceLock::try_acquire(manual_env(faulty), meta_.get(), dir_.path());
  if (GetParam().goes_ahead) {
    EXPECT_TRUE(lock) << lock.error().display();
    ASSERT_TRUE(tried);
    EXPECT_TRUE(tried->has_value());
  } else {
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error(), Error::io_message("cannot lock " + quoted(lock_path()) + ": " +
                                                  Error::io(GetParam().os_errno).payload(),
                                              GetParam().os_errno));
    ASSERT_FALSE(tried);
    EXPECT_EQ(tried.error(), lock.error());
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
  EXPECT_EQ(second.error().payload(), "workspace is locked by another process: r, held by " + me().describe());
  EXPECT_EQ(faulty.calls(FsOp::TryLock), 1);
  EXPECT_EQ(clock_.monotonic_ns(), 0u);
}

}  // namespace

TEST_F(WorkspaceLockTest, TheHolderRecordsItsProcessAndCommand) {
  EXPECT_EQ(WorkspaceLock::recorded_holder(fs::local(), meta_.get()), std::nullopt);  // never locked
  {
    auto lock = WorkspaceLock::acquire(manual_env(), meta_.get(), dir_.path());
    ASSERT_TRUE(lock);
    EXPECT_EQ(WorkspaceLock::recorded_holder(fs::local(), meta_.get()), me());
  }
  // A later holder's record replaces the earlier one whole, however long that one was.
  test::OtherProcessLock other(meta_.get(), dir_.path(), "x");
  auto recorded = WorkspaceLock::recorded_holder(fs::local(), meta_.get());
  ASSERT_TRUE(recorded);
  EXPECT_EQ(*recorded, (LockHolder{static_cast<std::uint64_t>(other.pid()), "x"}));
  EXPECT_EQ(recorded->describe(), "process " + std::to_string(other.pid()) + " (x)");
}

TEST_F(WorkspaceLockTest, AWaiterNamesTheOtherProcessAfterOneSecondAndInItsTimeout) {
  test::OtherProcessLock other(meta_.get(), dir_.path(), "holder-cmd");
  const std::string who = "process " + std::to_string(other.pid()) + " (holder-cmd)";
  test::EventLog events;
  // Under a second: nothing said.
  auto brief = WorkspaceLock::acquire(manual_env(), meta_.get(), "/ws", kSecond / 2);
  ASSERT_FALSE(brief);
  EXPECT_TRUE(events.from("brindlex::lock").empty());
  EXPECT_EQ(brief.error().payload(), "workspace is locked by another process: /ws, held by " + who);

  const std::uint64_t start = clock_.monotonic_ns();
  std::uint64_t noticed_at = 0;
  Env env = manual_env();
  env.lock_wait_ns = 5 * kSecond;  // the Env's wait, when none is given
  env.interrupt = [&] {
    if (noticed_at == 0 && !events.from("brindlex::lock").empty()) noticed_at = clock_.monotonic_ns() - start;
    return false;
  };
  auto timed_out = WorkspaceLock::acquire(env, meta_.get(), "/ws");
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().os_errno(), EWOULDBLOCK);
  EXPECT_EQ(clock_.monotonic_ns() - start, 5 * kSecond);
  const auto said = events.from("brindlex::lock");
  ASSERT_EQ(said.size(), 1u);  // once, not at every poll
  EXPECT_EQ(said[0].level, events::Level::Info);
  EXPECT_EQ(said[0].message, "waiting for the workspace lock held by " + who);
  EXPECT_EQ(said[0].fields.at("pid"), std::to_string(other.pid()));
  EXPECT_EQ(said[0].fields.at("command"), "holder-cmd");
  EXPECT_EQ(said[0].fields.at("root"), "/ws");
  EXPECT_GE(noticed_at, kSecond);
  EXPECT_LT(noticed_at, kSecond + 100'000'000);
}

TEST_F(WorkspaceLockTest, AnotherUserWhoCanReadTheMetadataCannotHoldTheLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The workspace as an owner leaves it by default: others may read and enter it.
  for (std::string p = dir_.path(); p.size() > 1; p = fs::parent(p)) ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(meta_path_.c_str(), 0755), 0);
  { auto made = WorkspaceLock::acquire(manual_env(), meta_.get(), dir_.path()); ASSERT_TRUE(made); }

  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Reports what it could lock: 'd' the directory, 'l' the lock file (it must not).
    std::string got;
    if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
      const int dir = ::open(meta_path_.c_str(), O_RDONLY | O_DIRECTORY);
      if (dir >= 0 && ::flock(dir, LOCK_EX | LOCK_NB) == 0) got += 'd';
      for (int flags : {O_RDONLY, O_RDWR, O_WRONLY}) {
        const int lock = ::open(lock_path().c_str(), flags | O_NONBLOCK);
        if (lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0) got += 'l';
      }
      // Nor can it put a lock file of its own there.
      if (::unlink(lock_path().c_str()) == 0) got += 'u';
      // Through brindlex it is told why: 'e'.
      auto theirs = WorkspaceLock::acquire(Env{}, dir, dir_.path(), 0);
      if (!theirs && theirs.error().os_errno() == EACCES &&
          theirs.error().payload().starts_with("cannot open the workspace lock " + quoted(lock_path()))) {
        got += 'e';
      }
    } else {
      got = "!";
    }
    got += '.';
    (void)!::write(ready[1], got.data(), got.size());
    char c;
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char buf[16] = {};
  ssize_t n = 0;
  while (n < static_cast<ssize_t>(sizeof buf) - 1 && (n == 0 || buf[n - 1] != '.')) {
    const ssize_t r = ::read(ready[0], buf + n, sizeof buf - 1 - n);
    if (r <= 0) break;
    n += r;
  }
  EXPECT_EQ(std::string(buf), "de.");  // the old lock (the directory) is there for the taking; ours is not
  // The owner is not kept waiting by it.
  auto owner = WorkspaceLock::acquire(manual_env(), meta_.get(), dir_.path(), 0);
  EXPECT_TRUE(owner) << owner.error().display();
  EXPECT_EQ(clock_.monotonic_ns(), 0u);
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

}  // namespace brindlex
