// The workspace lock: an exclusive advisory lock (flock) on the metadata directory `<root>/.brindlex`
// itself (no lock file is left behind), held by every
// operation that changes a workspace from before it reads the catalog to after it has saved. A
// second writer, in this process or another, waits for it; the kernel drops it when its holder
// exits, so a crashed holder never leaves the workspace locked.
//
// Waiting is bounded and interruptible: the lock is polled, the Env's interrupt check runs between
// polls, and a wait that runs out fails with IoError "workspace is locked by another process: {root}".
// On a file system without flock the operation goes ahead unlocked, as a single writer would.
// A WorkspaceLock is move-only and releases the lock when destroyed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "error.hpp"
#include "fs.hpp"

namespace brindlex {

inline constexpr std::uint64_t kDefaultLockWaitNs = 10'000'000'000;  // 10 s

class WorkspaceLock {
 public:
  // Takes the lock of the workspace whose metadata directory is open at `metadata_dir`, waiting at
  // most `wait_ns`. `shown_root` names the workspace in the timeout message. Errors: the timeout
  // IoError, Error::interrupted() when the interrupt check asks to stop, IoError when the directory
  // cannot be opened again.
  static Result<WorkspaceLock> acquire(const Env& env, int metadata_dir, std::string_view shown_root,
                                       std::uint64_t wait_ns = kDefaultLockWaitNs);
  // One attempt, no wait: the lock, or nullopt when another holder has it.
  static Result<std::optional<WorkspaceLock>> try_acquire(const Env& env, int metadata_dir);

  WorkspaceLock(WorkspaceLock&&) noexcept = default;
  WorkspaceLock& operator=(WorkspaceLock&&) noexcept = default;

 private:
  explicit WorkspaceLock(fs::FdGuard fd) : fd_(std::move(fd)) {}
  fs::FdGuard fd_;  // closing it releases the lock
};

}  // namespace brindlex
