#include "lock.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace brindlex {
namespace {

// A new open file description of the metadata directory: flock belongs to it, so two units (in
// one process or two) exclude each other, and closing it releases the lock. Nothing is created.
Result<fs::FdGuard> open_lock_file(fs::FileSystem& files, int metadata_dir) {
  auto fd = files.open_at(metadata_dir, ".", O_RDONLY | O_DIRECTORY);
  if (!fd) return fail(fd.error());
  return fs::FdGuard(files, *fd);
}

// flock is missing on some network file systems; a lone writer there goes ahead without it.
bool lock_unsupported(int os_errno) { return os_errno == ENOLCK || os_errno == EOPNOTSUPP || os_errno == EINVAL; }

}  // namespace

Result<std::optional<WorkspaceLock>> WorkspaceLock::try_acquire(const Env& env, int metadata_dir) {
  auto fd = open_lock_file(env.files(), metadata_dir);
  if (!fd) return fail(fd.error());
  auto taken = env.files().try_lock(fd->get());
  if (!taken) {
    if (lock_unsupported(taken.error().os_errno())) return std::optional<WorkspaceLock>(WorkspaceLock(std::move(*fd)));
    return fail(taken.error());
  }
  if (!*taken) return std::optional<WorkspaceLock>();
  return std::optional<WorkspaceLock>(WorkspaceLock(std::move(*fd)));
}

Result<WorkspaceLock> WorkspaceLock::acquire(const Env& env, int metadata_dir, std::string_view shown_root,
                                             std::uint64_t wait_ns) {
  auto fd = open_lock_file(env.files(), metadata_dir);
  if (!fd) return fail(fd.error());
  const std::uint64_t start = env.clock->monotonic_ns();
  std::uint64_t pause = 1'000'000;  // 1 ms, doubling to 50 ms: quick for short holders, cheap for long ones
  while (true) {
    auto taken = env.files().try_lock(fd->get());
    if (!taken) {
      if (lock_unsupported(taken.error().os_errno())) return WorkspaceLock(std::move(*fd));
      return fail(taken.error());
    }
    if (*taken) return WorkspaceLock(std::move(*fd));
    if (auto stop = check_interrupt(env); !stop) return fail(stop.error());
    const std::uint64_t waited = env.clock->monotonic_ns() - start;
    if (waited >= wait_ns) {
      return fail(Error::io_message("workspace is locked by another process: " + std::string(shown_root), EWOULDBLOCK));
    }
    env.clock->sleep_ns(std::min(pause, wait_ns - waited));
    pause = std::min<std::uint64_t>(pause * 2, 50'000'000);
  }
}

}  // namespace brindlex
