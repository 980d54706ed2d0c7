#include "lock.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "events.hpp"
#include "owner.hpp"

namespace brindlex {
namespace {

constexpr std::string_view kTarget = "brindlex::lock";
constexpr std::size_t kRecordSize = 64;  // more than "PID COMMAND" can take: a rewrite covers the last one
constexpr std::uint64_t kNoticeAfterNs = 1'000'000'000;

std::string lock_path(std::string_view shown_root) {
  return fs::join(fs::join(std::string(shown_root), std::string(names::kMetadataDir)), kLockFileName);
}

Error about_lock(std::string_view what, std::string_view shown_root, const Error& e) {
  return Error::io_message(std::string(what) + " " + quoted(lock_path(shown_root)) + ": " + e.payload(), e.os_errno());
}

// A new open file description of the lock file: flock belongs to it, so two units (in one process
// or two) exclude each other, and closing it releases the lock. Made 0600 when missing; opened for
// writing, so only someone who may write it can lock it; O_NONBLOCK so that a FIFO planted under its
// name cannot hang the open.
Result<fs::FdGuard> open_lock_file(fs::FileSystem& files, int metadata_dir, std::string_view shown_root) {
  auto fd = files.open_at(metadata_dir, kLockFileName, O_RDWR | O_CREAT | O_NONBLOCK, 0600);
  if (!fd) {
    if (fd.error().os_errno() == ELOOP) {
      return fail(Error::io_message("the workspace lock " + quoted(lock_path(shown_root)) +
                                        " is a symbolic link; remove it and try again",
                                    ELOOP));
    }
    if (fd.error().os_errno() == EACCES) {
      // Made by another user (root, say) in the owner's workspace, or a workspace of someone else's.
      return fail(Error::io_message("cannot open the workspace lock " + quoted(lock_path(shown_root)) + ": " +
                                        fd.error().payload() +
                                        "; only the user who made it can change this workspace (if that is not "
                                        "the workspace's owner and nothing of theirs is running, remove it)",
                                    EACCES));
    }
    return fail(about_lock("cannot open the workspace lock", shown_root, fd.error()));
  }
  fs::FdGuard guard(files, *fd);
  auto st = files.fstat(guard.get());
  if (!st) return fail(about_lock("cannot read the status of the workspace lock", shown_root, st.error()));
  if (st->kind != fs::NodeKind::File) {
    return fail(Error::io_message("the workspace lock " + quoted(lock_path(shown_root)) + " is not a regular file",
                                  EINVAL));
  }
  // Another user's lock (or one others may write, which they may have open already: making it
  // private now would not take it from them) could hold the owner up for good: refused, named.
  if (auto mine = owner::check(*st, lock_path(shown_root)); !mine) return fail(mine.error());
  // Readable by others (made by hand), or closed to the owner by a strict umask: only the owner, always.
  if ((st->mode & 0777) != 0600) {
    if (auto made = files.fchmod(guard.get(), 0600); !made) {
      return fail(about_lock("cannot make the workspace lock private", shown_root, made.error()));
    }
  }
  return guard;
}

// flock is missing on some network file systems; a lone writer there goes ahead without it.
bool lock_unsupported(int os_errno) { return os_errno == ENOLCK || os_errno == EOPNOTSUPP || os_errno == EINVAL; }

std::string command_name() {
  char name[17] = {};
  if (::prctl(PR_GET_NAME, name, 0, 0, 0) != 0) return {};
  std::string out(name);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

// Writes "PID COMMAND" at the start of the lock file just taken. A failure (a full disk) only
// leaves waiters without a name to show, so it is not an error.
void record_holder(fs::FileSystem& files, int fd) {
  // One line, padded so that it covers whatever a longer record before it left.
  std::string record = std::to_string(static_cast<std::uint64_t>(::getpid())) + " " + command_name() + "\n";
  record.resize(kRecordSize, ' ');
  (void)files.write_all(fd, record);
}

std::optional<LockHolder> read_holder(fs::FileSystem& files, int fd) {
  char buf[kRecordSize];
  auto got = files.read_at(fd, buf, sizeof buf, 0);
  if (!got || *got == 0) return std::nullopt;
  std::string_view text(buf, *got);
  text = text.substr(0, text.find('\n'));
  const std::size_t digits = std::min(text.find_first_not_of("0123456789"), text.size());
  if (digits == 0 || digits > 19) return std::nullopt;
  LockHolder holder;
  for (char c : text.substr(0, digits)) holder.pid = holder.pid * 10 + static_cast<std::uint64_t>(c - '0');
  if (holder.pid == 0) return std::nullopt;
  std::string_view rest = text.substr(digits);
  if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
  holder.command = std::string(rest);
  return holder;
}

Error locked_error(fs::FileSystem& files, int fd, std::string_view shown_root) {
  std::string text = "workspace is locked by another process: " + std::string(shown_root);
  if (auto holder = read_holder(files, fd)) text += ", held by " + holder->describe();
  return Error::io_message(std::move(text), EWOULDBLOCK);
}

void notice_waiting(const Env& env, int fd, std::string_view shown_root) {
  fs::FileSystem& files = env.files();
  if (!events::enabled(*env.sink, kTarget, events::Level::Info)) return;
  auto holder = read_holder(files, fd);
  const std::string message =
      "waiting for the workspace lock held by " + (holder ? holder->describe() : std::string("another process"));
  events::emit(*env.sink, kTarget, events::Level::Info, message,
               {{"root", std::string(shown_root)},
                {"pid", holder ? std::to_string(holder->pid) : std::string()},
                {"command", holder ? holder->command : std::string()}});
}

}  // namespace

std::string LockHolder::describe() const {
  std::string out = "process " + std::to_string(pid);
  if (!command.empty()) out += " (" + command + ")";
  return out;
}

std::optional<LockHolder> WorkspaceLock::recorded_holder(fs::FileSystem& files, int metadata_dir) {
  auto fd = files.open_at(metadata_dir, kLockFileName, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::nullopt;
  const fs::FdGuard guard(files, *fd);
  return read_holder(files, guard.get());
}

Result<std::optional<WorkspaceLock>> WorkspaceLock::try_acquire(const Env& env, int metadata_dir,
                                                                std::string_view shown_root) {
  fs::FileSystem& files = env.files();
  auto fd = open_lock_file(files, metadata_dir, shown_root);
  if (!fd) return fail(fd.error());
  auto taken = files.try_lock(fd->get());
  if (!taken) {
    if (lock_unsupported(taken.error().os_errno())) return std::optional<WorkspaceLock>(WorkspaceLock(std::move(*fd)));
    return fail(about_lock("cannot lock", shown_root, taken.error()));
  }
  if (!*taken) return std::optional<WorkspaceLock>();
  record_holder(files, fd->get());
  return std::optional<WorkspaceLock>(WorkspaceLock(std::move(*fd)));
}

Result<WorkspaceLock> WorkspaceLock::acquire(const Env& env, int metadata_dir, std::string_view shown_root,
                                             std::optional<std::uint64_t> wait) {
  fs::FileSystem& files = env.files();
  const std::uint64_t wait_ns = wait.value_or(env.lock_wait_ns);
  auto fd = open_lock_file(files, metadata_dir, shown_root);
  if (!fd) return fail(fd.error());
  const std::uint64_t start = env.clock->monotonic_ns();
  std::uint64_t pause = 1'000'000;  // 1 ms, doubling to 50 ms: quick for short holders, cheap for long ones
  bool noticed = false;
  while (true) {
    auto taken = files.try_lock(fd->get());
    if (!taken) {
      if (lock_unsupported(taken.error().os_errno())) return WorkspaceLock(std::move(*fd));
      return fail(about_lock("cannot lock", shown_root, taken.error()));
    }
    if (*taken) {
      record_holder(files, fd->get());
      return WorkspaceLock(std::move(*fd));
    }
    if (auto stop = check_interrupt(env); !stop) return fail(stop.error());
    const std::uint64_t waited = env.clock->monotonic_ns() - start;
    if (waited >= wait_ns) return fail(locked_error(files, fd->get(), shown_root));
    if (!noticed && waited >= kNoticeAfterNs) {
      noticed = true;
      notice_waiting(env, fd->get(), shown_root);
    }
    env.clock->sleep_ns(std::min({pause, wait_ns - waited}));
    pause = std::min<std::uint64_t>(pause * 2, 50'000'000);
  }
}

}  // namespace brindlex
