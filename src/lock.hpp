// The workspace lock: an exclusive advisory lock (flock) on the file `<root>/.brindlex/lock`, held
// by every operation that changes a workspace from before it reads the catalog to after it has
// saved. A second writer, in this process or another, waits for it; the kernel drops it when its
// holder exits, so a crashed holder never leaves the workspace locked.
//
// Only the owner can hold it: the file is made 0600 and opened for writing, never through a link;
// one owned by another user or writable by others is refused (owner.hpp), naming it, and one others
// may read is made private first (or refused, naming it). Another user who can
// read `.brindlex` therefore has nothing to lock. The holder writes its process id and command name
// into the file, so that a waiter can say whom it waits for: one line "PID COMMAND" padded to a
// fixed width, rewritten in place by each holder and used for nothing but messages.
//
// Waiting is bounded and interruptible: the lock is polled, the Env's interrupt check runs between
// polls, and a wait that runs out fails with IoError "workspace is locked by another process: {root}"
// followed by the holder when it is known. After one second of waiting an info event on
// "brindlex::lock" says whom it waits for. On a file system without flock the operation goes ahead
// unlocked, as a single writer would. A WorkspaceLock is move-only and releases the lock when
// destroyed; the file stays (removing it would let two writers lock two different files).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "fs.hpp"
#include "names.hpp"

namespace brindlex {

using fs::kDefaultLockWaitNs;

inline constexpr std::string_view kLockFileName = names::kLockFile;

// Who holds (or last held) a workspace lock, as its holder recorded it.
struct LockHolder {
  std::uint64_t pid = 0;
  std::string command;  // the process's command name; may be empty
  // "process N (COMMAND)", or "process N" without a command.
  std::string describe() const;
  bool operator==(const LockHolder&) const = default;
};

class WorkspaceLock {
 public:
  // Takes the lock of the workspace whose metadata directory is open at `metadata_dir`, waiting at
  // most `wait_ns` (the Env's lock_wait_ns when not given; 0 tries once). `shown_root` names the
  // workspace in messages. Errors: the timeout IoError, Error::interrupted() when the interrupt
  // check asks to stop, IoError naming the lock file when it cannot be opened, is not a regular
  // file, is not the caller's own (owner::check) or cannot be made private.
  static Result<WorkspaceLock> acquire(const Env& env, int metadata_dir, std::string_view shown_root,
                                       std::optional<std::uint64_t> wait_ns = std::nullopt);
  // One attempt, no wait: the lock, or nullopt when another holder has it. Errors as acquire.
  static Result<std::optional<WorkspaceLock>> try_acquire(const Env& env, int metadata_dir,
                                                          std::string_view shown_root = {});
  // The holder recorded in the lock file, when one is; nothing when there is no file or no record.
  static std::optional<LockHolder> recorded_holder(fs::FileSystem& files, int metadata_dir);

  WorkspaceLock(WorkspaceLock&&) noexcept = default;
  WorkspaceLock& operator=(WorkspaceLock&&) noexcept = default;

 private:
  explicit WorkspaceLock(fs::FdGuard fd) : fd_(std::move(fd)) {}
  fs::FdGuard fd_;  // closing it releases the lock
};

}  // namespace brindlex
