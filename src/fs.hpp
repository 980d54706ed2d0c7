// The file-system layer: the only code of the core that calls the operating system for files.
//
// FileSystem holds primitives only, each one system call (or one call with its EINTR retries), every
// one returning Result with errno converted to IoError in one place. Two families:
//   - host paths outside any workspace root (sources, the root itself, the temporary directory),
//     resolved as the OS resolves them;
//   - names relative to an open directory (the *_at calls), which never follow a symbolic link in
//     the final component. Paths under a workspace root are reached only through a RootDir (below),
//     whose parents are resolved without following any link, so nothing under a root can lead a
//     write or a removal outside it.
// Composites (create_dir_all, remove_tree_at, read_all) are free functions over the primitives, so
// a test wrapping the FileSystem (ForwardingFileSystem) can fail the n-th inner mkdir or unlink.
//
// Code reaches the file system, the clock and the interrupt check through an explicit Env, never a
// process-wide global; tests give each workspace its own. Host paths are byte strings (std::string
// holding the OS bytes). LocalFileSystem and SystemClock are stateless and thread-safe.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error.hpp"
#include "types.hpp"

namespace brindlex::fs {

enum class NodeKind : std::uint8_t { File, Directory, Symlink, Other };

struct FileStatus {
  NodeKind kind = NodeKind::Other;
  std::uint64_t size = 0;
  u128 mtime_ns = 0;  // 0 for times before the epoch
  std::uint32_t mode = 0;  // permission bits and file type bits, as st_mode
  dev_t dev = 0;
  ino_t ino = 0;
  u128 ctime_ns = 0;  // last status change
  u128 birth_ns = 0;  // creation time; 0 where the file system does not keep one
  std::uint32_t uid = 0;  // the owner's user id
  std::uint64_t allocated = 0;  // bytes the file system holds for it (st_blocks * 512)
};

// Whether a regular file has holes worth skipping: fewer bytes allocated than its size.
inline bool may_have_holes(const FileStatus& st) { return st.allocated < st.size; }

// A stretch of a file that holds data, [begin, end).
struct Extent {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

// The identity of the node a status describes (see NodeId).
NodeId node_id(const FileStatus& st);
// The identity of a link made with `target`: a fingerprint of the target where the times would be,
// and no device or inode, so that placing a link reads nothing back (a status read per link costs a
// third of the time of placing links on ext4). A link of the workspace's never changes its target,
// so a link with another target is not the one placed; one made again with the same target leads
// wherever ours did and counts as ours. Registers written before kept the link's device and inode
// too, which must then match as well.
NodeId link_node_id(std::string_view target);
// The inode field of a link identity known by its target alone: any but 0, which means no identity.
inline constexpr std::uint64_t kLinkNoInode = 1;
// The identity a copy about to be placed will have by what it holds: the size and modification
// time of its source as listed, which the copy takes. Only for a journal's note made before the copy
// is (recovery then knows it without a note after): a regular file with that size and time.
NodeId copy_node_id(std::uint64_t size, u128 mtime_ns);
inline constexpr std::uint64_t kCopyNoInode = 2;
// Whether `placed` is such an identity.
inline bool by_content(const NodeId& placed) { return placed.dev == 0 && placed.ino == kCopyNoInode; }
// Whether `placed` is a link identity, which only is_node with the node's target can match: the
// fingerprint's mark sits where no time before the year 2262 has it.
inline bool names_target(const NodeId& placed) { return placed.birth_ns == 0 && (placed.mtime_ns >> 63) == 1; }
// Whether `placed` is a link identity with no device or inode: its target is all there is to check.
inline bool by_target_alone(const NodeId& placed) { return placed.dev == 0 && names_target(placed); }
// Whether `st` describes the node `placed` names: the same inode, born at the same time or, where the
// file system keeps no birth time, a file or link with the same modification time. Not the device
// number, which a FUSE or network file system changes at every mount.
// Never for a link identity (names_target): that needs the link's target, below.
bool is_node(const NodeId& placed, const FileStatus& st);
// As is_node, for a node that may be a link: `read_target` gives its target, asked only when
// `placed` names one.
template <class ReadTarget>
bool is_node(const NodeId& placed, const FileStatus& st, ReadTarget&& read_target);

struct DirEntry {
  std::string name;
  NodeKind kind;  // from d_type; Other when the file system does not say
  ino_t ino = 0;  // from d_ino
};

// The primitives by name, for fault injection and call counting.
enum class Op : std::uint8_t {
  Stat, Lstat, MakeDir, Canonicalize, Open,
  OpenAt, OpenBeneath, StatAt, MakeDirAt, UnlinkAt, RenameAt, ExchangeAt, SymlinkAt, ReadLinkAt, OpenTmpfile,
  LinkTmpfile, ListDir,
  WriteAll, Read, Fsync, Fstat, Fchmod, Clone, CopyRange, TryLock, AccessAt, Fdatasync, SyncFs, SetTimes,
  NextData, Seek, Truncate,
  kCount
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Whether two threads may call it at once. A wrapper that counts or injects calls says no, so
  // that its n-th call stays the same call from run to run.
  virtual bool allows_threads() const { return false; }
  // Whether making or removing many small nodes (links, unlinks) under the directory `dir_fd` goes
  // faster on two threads. Not on XFS, whose log takes such changes one at a time, nor on btrfs,
  // where two unlinking threads contend on the tree's locks: two threads there only contend
  // (measured slower than one).
  virtual bool small_changes_scale(int /*dir_fd*/) const { return false; }
  // Whether emptying a directory under `dir_fd` goes faster removing its names last listed first.
  // On btrfs: removing the last items of a tree leaf shifts nothing after them, where removing the
  // first shifts every later item (measured 5-12 % off emptying a tree of links or files); ext4
  // goes slower so, XFS alike.
  virtual bool removes_last_first(int /*dir_fd*/) const { return false; }
  // Whether sync_fs on `dir_fd` puts what was written under it on the disk. Not on a FUSE mount (the
  // kernel passes it to no daemon) nor, as far as is known, on network file systems: there each
  // node must be flushed itself. Known to reach it: ext4, XFS, btrfs, tmpfs (nothing to reach).
  virtual bool sync_fs_reaches_disk(int /*dir_fd*/) const { return true; }
  // Starts writing `length` bytes of the open file `fd` from `offset` to the disk without waiting
  // for them, so that a later fsync has less left to wait for. A hint: it never fails, and a
  // wrapper ignores it (its calls stay the same from run to run).
  virtual void start_writeback(int /*fd*/, std::uint64_t /*offset*/, std::uint64_t /*length*/) {}

  // --- Host paths (outside any workspace root) ---
  virtual Result<FileStatus> stat(const std::string& path) = 0;   // follows symbolic links
  virtual Result<FileStatus> lstat(const std::string& path) = 0;  // the link itself
  virtual Result<void> make_dir(const std::string& path, std::uint32_t mode) = 0;  // one mkdir
  virtual Result<std::string> canonicalize(const std::string& path) = 0;
  // open(2) with O_CLOEXEC added.
  virtual Result<int> open(const std::string& path, int flags, std::uint32_t mode = 0666) = 0;

  // --- Relative to an open directory; `name` is one component and is never followed ---
  // openat(2) with O_NOFOLLOW | O_CLOEXEC added.
  virtual Result<int> open_at(int dir_fd, std::string_view name, int flags, std::uint32_t mode = 0666) = 0;
  // Opens `rel` (components separated by "/") beneath `dir_fd`, refusing to pass through or end on
  // a symbolic link (ELOOP) and to leave `dir_fd` (EXDEV): openat2 with RESOLVE_BENEATH |
  // RESOLVE_NO_SYMLINKS, or a per-component openat(O_NOFOLLOW) walk where openat2 is missing.
  virtual Result<int> open_beneath(int dir_fd, std::string_view rel, int flags) = 0;
  virtual Result<FileStatus> stat_at(int dir_fd, std::string_view name) = 0;
  // faccessat(2) of `name` itself (not followed) for this process's effective ids: EACCES (or the
  // reason it could not be checked) when `mode` (R_OK, W_OK, X_OK) is not granted.
  virtual Result<void> access_at(int dir_fd, std::string_view name, int mode) = 0;
  virtual Result<void> make_dir_at(int dir_fd, std::string_view name, std::uint32_t mode) = 0;
  // unlinkat(2): a file or link itself, or (with `directory`) an empty directory.
  virtual Result<void> unlink_at(int dir_fd, std::string_view name, bool directory) = 0;
  // renameat2(2) of the final components; without `replace` an existing target fails with EEXIST
  // (RENAME_NOREPLACE, or link + unlink where the file system lacks it).
  virtual Result<void> rename_at(int from_dir, std::string_view from, int to_dir, std::string_view to,
                                 bool replace) = 0;
  // Swaps the two names atomically (renameat2 RENAME_EXCHANGE): a reader of either sees one node
  // or the other, never none. EINVAL (or ENOSYS) where the file system cannot.
  virtual Result<void> exchange_at(int dir_a, std::string_view a, int dir_b, std::string_view b) = 0;
  virtual Result<void> symlink_at(std::string_view target, int dir_fd, std::string_view name) = 0;
  virtual Result<std::string> read_link_at(int dir_fd, std::string_view name) = 0;
  // An unnamed regular file in the directory, open for writing (O_TMPFILE); it vanishes with the
  // descriptor unless linked. EOPNOTSUPP (or EISDIR) where the file system cannot make one.
  virtual Result<int> open_tmpfile(int dir_fd, std::uint32_t mode) = 0;
  // Gives the unnamed file `fd` the name `name` in `dir_fd`; EEXIST when the name is taken.
  virtual Result<void> link_tmpfile(int fd, int dir_fd, std::string_view name) = 0;
  // Every entry of the open directory but "." and "..", in the order the OS lists them.
  virtual Result<std::vector<DirEntry>> list_dir(int dir_fd) = 0;

  // --- Descriptors ---
  virtual void close(int fd) = 0;
  // A second descriptor of the same open file (close-on-exec), for a second thread to use and close.
  virtual Result<int> duplicate(int fd) = 0;
  // Writes all of `data`, retrying EINTR and short writes; a zero-byte write fails with
  // "failed to write whole buffer".
  virtual Result<void> write_all(int fd, std::string_view data) = 0;
  // Reads up to `size` bytes, retrying EINTR; 0 at end of file.
  virtual Result<std::size_t> read(int fd, char* buf, std::size_t size) = 0;
  // Reads up to `size` bytes from `offset`, leaving the descriptor's own offset alone; as read.
  virtual Result<std::size_t> read_at(int fd, char* buf, std::size_t size, std::uint64_t offset) = 0;
  virtual Result<void> fsync(int fd) = 0;
  // The file's data (and what is needed to read it back) flushed to disk; for a directory, as fsync.
  virtual Result<void> fdatasync(int fd) = 0;
  // syncfs(2): everything written to the file system holding `fd` flushed to disk, one wait for all.
  virtual Result<void> sync_fs(int fd) = 0;
  // Sets the modification time of the open file (the access time is left alone), as futimens(2).
  virtual Result<void> set_mtime(int fd, u128 mtime_ns) = 0;
  virtual Result<FileStatus> fstat(int fd) = 0;
  virtual Result<void> fchmod(int fd, std::uint32_t mode) = 0;
  // Linux FICLONE: dst shares src's extents.
  virtual Result<void> clone(int src_fd, int dst_fd) = 0;
  // copy_file_range of up to `size` bytes from the current offsets; returns bytes copied (0 at end).
  virtual Result<std::size_t> copy_range(int src_fd, int dst_fd, std::size_t size) = 0;
  // The first stretch of data at or after `offset` in `fd`, or nullopt where only a hole (or
  // nothing) is left; a file system that keeps no holes reports all the rest as data. Moves the
  // descriptor's offset: seek before reading or writing at it.
  virtual Result<std::optional<Extent>> next_data(int fd, std::uint64_t offset) = 0;
  virtual Result<void> seek(int fd, std::uint64_t offset) = 0;     // to `offset` from the start
  virtual Result<void> truncate(int fd, std::uint64_t size) = 0;  // a trailing hole where it grows
  // An exclusive advisory lock (flock LOCK_EX | LOCK_NB): true when taken, false when another open
  // file holds it.
  virtual Result<bool> try_lock(int fd) = 0;
};

// The real file system.
class LocalFileSystem final : public FileSystem {
 public:
  bool allows_threads() const override { return true; }
  bool small_changes_scale(int dir_fd) const override;
  bool removes_last_first(int dir_fd) const override;
  bool sync_fs_reaches_disk(int dir_fd) const override;
  void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) override;
  Result<FileStatus> stat(const std::string& path) override;
  Result<FileStatus> lstat(const std::string& path) override;
  Result<void> make_dir(const std::string& path, std::uint32_t mode) override;
  Result<std::string> canonicalize(const std::string& path) override;
  Result<int> open(const std::string& path, int flags, std::uint32_t mode) override;
  Result<int> open_at(int dir_fd, std::string_view name, int flags, std::uint32_t mode) override;
  Result<int> open_beneath(int dir_fd, std::string_view rel, int flags) override;
  Result<FileStatus> stat_at(int dir_fd, std::string_view name) override;
  Result<void> access_at(int dir_fd, std::string_view name, int mode) override;
  Result<void> make_dir_at(int dir_fd, std::string_view name, std::uint32_t mode) override;
  Result<void> unlink_at(int dir_fd, std::string_view name, bool directory) override;
  Result<void> rename_at(int from_dir, std::string_view from, int to_dir, std::string_view to, bool replace) override;
  Result<void> exchange_at(int dir_a, std::string_view a, int dir_b, std::string_view b) override;
  Result<void> symlink_at(std::string_view target, int dir_fd, std::string_view name) override;
  Result<std::string> read_link_at(int dir_fd, std::string_view name) override;
  Result<int> open_tmpfile(int dir_fd, std::uint32_t mode) override;
  Result<void> link_tmpfile(int fd, int dir_fd, std::string_view name) override;
  Result<std::vector<DirEntry>> list_dir(int dir_fd) override;
  void close(int fd) override;
  Result<int> duplicate(int fd) override;
  Result<void> write_all(int fd, std::string_view data) override;
  Result<std::size_t> read(int fd, char* buf, std::size_t size) override;
  Result<std::size_t> read_at(int fd, char* buf, std::size_t size, std::uint64_t offset) override;
  Result<void> fsync(int fd) override;
  Result<void> fdatasync(int fd) override;
  Result<void> sync_fs(int fd) override;
  Result<void> set_mtime(int fd, u128 mtime_ns) override;
  Result<FileStatus> fstat(int fd) override;
  Result<void> fchmod(int fd, std::uint32_t mode) override;
  Result<void> clone(int src_fd, int dst_fd) override;
  Result<std::size_t> copy_range(int src_fd, int dst_fd, std::size_t size) override;
  Result<std::optional<Extent>> next_data(int fd, std::uint64_t offset) override;
  Result<void> seek(int fd, std::uint64_t offset) override;
  Result<void> truncate(int fd, std::uint64_t size) override;
  Result<bool> try_lock(int fd) override;
};

// The process's one LocalFileSystem.
FileSystem& local();

// A FileSystem that forwards every primitive to another one after asking `intercept` whether the
// call must fail instead. A wrapper overrides `intercept` (and only the primitives whose behaviour
// it changes otherwise). Descriptor calls are described by the name the descriptor was opened with
// through this wrapper. Thread-safe as long as `intercept` is.
class ForwardingFileSystem : public FileSystem {
 public:
  explicit ForwardingFileSystem(FileSystem& inner) : inner_(inner) {}

  Result<FileStatus> stat(const std::string& path) override;
  Result<FileStatus> lstat(const std::string& path) override;
  Result<void> make_dir(const std::string& path, std::uint32_t mode) override;
  Result<std::string> canonicalize(const std::string& path) override;
  Result<int> open(const std::string& path, int flags, std::uint32_t mode) override;
  Result<int> open_at(int dir_fd, std::string_view name, int flags, std::uint32_t mode) override;
  Result<int> open_beneath(int dir_fd, std::string_view rel, int flags) override;
  Result<FileStatus> stat_at(int dir_fd, std::string_view name) override;
  Result<void> access_at(int dir_fd, std::string_view name, int mode) override;
  Result<void> make_dir_at(int dir_fd, std::string_view name, std::uint32_t mode) override;
  Result<void> unlink_at(int dir_fd, std::string_view name, bool directory) override;
  Result<void> rename_at(int from_dir, std::string_view from, int to_dir, std::string_view to, bool replace) override;
  Result<void> exchange_at(int dir_a, std::string_view a, int dir_b, std::string_view b) override;
  Result<void> symlink_at(std::string_view target, int dir_fd, std::string_view name) override;
  Result<std::string> read_link_at(int dir_fd, std::string_view name) override;
  Result<int> open_tmpfile(int dir_fd, std::uint32_t mode) override;
  Result<void> link_tmpfile(int fd, int dir_fd, std::string_view name) override;
  Result<std::vector<DirEntry>> list_dir(int dir_fd) override;
  void close(int fd) override;
  Result<int> duplicate(int fd) override;
  Result<void> write_all(int fd, std::string_view data) override;
  Result<std::size_t> read(int fd, char* buf, std::size_t size) override;
  Result<std::size_t> read_at(int fd, char* buf, std::size_t size, std::uint64_t offset) override;
  Result<void> fsync(int fd) override;
  Result<void> fdatasync(int fd) override;
  Result<void> sync_fs(int fd) override;
  Result<void> set_mtime(int fd, u128 mtime_ns) override;
  Result<FileStatus> fstat(int fd) override;
  Result<void> fchmod(int fd, std::uint32_t mode) override;
  Result<void> clone(int src_fd, int dst_fd) override;
  Result<std::size_t> copy_range(int src_fd, int dst_fd, std::size_t size) override;
  Result<std::optional<Extent>> next_data(int fd, std::uint64_t offset) override;
  Result<void> seek(int fd, std::uint64_t offset) override;
  Result<void> truncate(int fd, std::uint64_t size) override;
  Result<bool> try_lock(int fd) override;

 protected:
  // Called before every primitive with the path or name it acts on (for a descriptor call, the name
  // the descriptor was opened with; for rename and symlink, both names). Returns 0 to let the call
  // through, or the errno it fails with, in which case nothing is done.
  virtual int intercept(Op op, std::string_view name, std::string_view other) = 0;
  FileSystem& inner() { return inner_; }

 private:
  int check(Op op, std::string_view name, std::string_view other = {}) { return intercept(op, name, other); }
  int check_fd(Op op, int fd);
  template <class T>
  Result<T> opened(Result<T> fd, std::string_view name);

  FileSystem& inner_;
  std::mutex mu_;
  std::unordered_map<int, std::string> fd_names_;
};

// Closes a descriptor through its FileSystem when it goes out of scope.
class FdGuard {
 public:
  FdGuard() = default;
  FdGuard(FileSystem& fs, int fd) : fs_(&fs), fd_(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  FdGuard(FdGuard&& o) noexcept : fs_(o.fs_), fd_(o.release()) {}
  FdGuard& operator=(FdGuard&& o) noexcept {
    if (this != &o) {
      reset();
      fs_ = o.fs_;
      fd_ = o.release();
    }
    return *this;
  }
  ~FdGuard() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() {
    if (fd_ >= 0 && fs_ != nullptr) fs_->close(fd_);
    fd_ = -1;
  }

 private:
  FileSystem* fs_ = nullptr;
  int fd_ = -1;
};

// --- Composites over the primitives ---

struct Env;
// Whether `nodes` files or links are enough to share between two threads (4,096 or more), with two
// cores among the Env's workers and a file system that takes calls from two threads at once.
bool two_threads_pay(const Env& env, std::size_t nodes);

// Creates `path` and every missing ancestor with `mode` (less the umask); an existing directory at
// `path` is success. For host paths outside any root (the root itself, the temporary directory).
Result<void> create_dir_all(FileSystem& fs, const std::string& path, std::uint32_t mode = 0777);

// Removes `name` in `dir_fd` with everything beneath it, never following a symbolic link: a link is
// removed itself, a directory is emptied then removed. Nothing there is success.
Result<void> remove_tree_at(FileSystem& fs, int dir_fd, std::string_view name);
// Undoes a swap of two names (exchange_at) whose node now at `to` is to go anyway: swaps them back,
// or, where the file system cannot swap (EINVAL, ENOSYS, EOPNOTSUPP, as placing falls back), renames
// `from` over `to`, dropping the node at `to`. Either way the node at `from` is back at `to` in one
// step, so a crash leaves one state or the other.
Result<void> swap_back(FileSystem& fs, int from_dir, std::string_view from, int to_dir, std::string_view to);
// Removes the directories under and at `name` that are (or become) empty, deepest first; files,
// links and the directories holding them stay. Nothing there is success.
Result<void> remove_empty_dirs_at(FileSystem& fs, int dir_fd, std::string_view name);

// The content of `fd` (a descriptor opened for this and not read from yet) in one buffer, sized
// from `size_hint` and grown as needed.
Result<std::string> read_all(FileSystem& fs, int fd, std::uint64_t size_hint);

// A descriptor opened for reading with the status of the node it names.
struct OpenedFile {
  FdGuard fd;
  FileStatus status;
};
// Opens `path` for reading (following links) without waiting on a FIFO or taking a terminal, with
// the status of what it opened; refuses nothing by its kind.
Result<OpenedFile> open_with_status(FileSystem& fs, const std::string& path);
// Refuses what could block or never end when read (FIFOs, sockets, devices) with IoError "the path
// is not a regular file". A directory is let through: it fails at its first read (EISDIR) like any
// unreadable file.
Result<void> check_readable(const FileStatus& status);
// open_with_status, then check_readable.
Result<OpenedFile> open_for_reading(FileSystem& fs, const std::string& path);

// --- The clock and the interrupt check ---

class Clock {
 public:
  virtual ~Clock() = default;
  // Nanoseconds since the Unix epoch (0 if the clock reads earlier).
  virtual std::uint64_t now_epoch_ns() = 0;
  // A clock that never goes back, for measuring waits.
  virtual std::uint64_t monotonic_ns() = 0;
  // The coarse wall clock that the file system stamps new files with (it may lag now_epoch_ns by
  // a tick of a few milliseconds); a file made later never carries an earlier time than this.
  virtual std::uint64_t file_time_ns() = 0;
  virtual void sleep_ns(std::uint64_t ns) = 0;
};

class SystemClock final : public Clock {
 public:
  std::uint64_t now_epoch_ns() override;
  std::uint64_t monotonic_ns() override;
  std::uint64_t file_time_ns() override;
  void sleep_ns(std::uint64_t ns) override;
};

// The process's one SystemClock.
Clock& system_clock();

// Asked between units of long work (files, lock polls) whether the caller wants the work stopped.
using InterruptCheck = std::function<bool()>;

class Workers;  // workers.hpp
// The process's own Workers: a real thread per task.
Workers& system_workers();

}  // namespace brindlex::fs

namespace brindlex::events {
class Sink;      // events.hpp
Sink& installed();
}  // namespace brindlex::events

namespace brindlex::fs {

// How long a changing operation waits for the workspace lock (lock.hpp) unless told otherwise.
inline constexpr std::uint64_t kDefaultLockWaitNs = 10'000'000'000;  // 10 s

// What a core operation needs from its surroundings: the file system, the clock, the interrupt
// check, where threads come from (workers.hpp: the only door to a second thread), where its events
// go (events.hpp: the process's installed sink unless handed another) and how long to wait for the
// workspace lock. A plain value of pointers; whatever they point to outlives every user of the Env.
struct Env {
  FileSystem* fs = &local();
  Clock* clock = &system_clock();
  InterruptCheck interrupt;  // empty: never interrupted
  std::uint64_t lock_wait_ns = kDefaultLockWaitNs;  // 0: fail at once when another holds the lock
  Workers* workers = &system_workers();
  events::Sink* sink = &events::installed();

  FileSystem& files() const { return *fs; }
  std::uint64_t now_epoch_secs() const { return clock->now_epoch_ns() / 1'000'000'000u; }
  bool interrupted() const { return interrupt && interrupt(); }
};

// Error::interrupted() when the Env's check asks to stop; success otherwise.
Result<void> check_interrupt(const Env& env);

// --- Contained paths under a root ---

// Relative paths under a root: components separated by "/", none empty, "." or ".."; "" names the
// root itself.

// The parent and the last component of a relative path: "a/b/c" -> ("a/b", "c"), "c" -> ("", "c").
std::pair<std::string_view, std::string_view> split_parent(std::string_view rel);

// A directory under which every path is reached without following a symbolic link: the root itself
// is opened as given (a link naming the root is followed once, there), then every component
// beneath it is resolved with open_beneath and acted on with the *_at primitives. A link met on the
// way fails with ELOOP and nothing outside the root is touched. Move-only; holds one descriptor.
class RootDir {
 public:
  // Opens the directory at `path`; IoError when it cannot be opened as a directory.
  static Result<RootDir> open(FileSystem& fs, std::string path);
  // A root over a directory already open (reached without links by the caller); `path` names it in
  // messages.
  static RootDir adopt(FileSystem& fs, std::string path, FdGuard fd) {
    return RootDir(fs, std::move(path), fd.release());
  }

  RootDir(RootDir&&) noexcept = default;
  RootDir& operator=(RootDir&&) noexcept = default;

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  FileSystem& files() const { return *fs_; }
  // The host path of `rel` under the root, for messages.
  std::string host_path(std::string_view rel) const;

  // Opens the directory `rel` beneath the root ("" opens the root again).
  Result<FdGuard> open_dir(std::string_view rel) const;
  // As open_dir, creating each missing directory of `rel` with `mode` (less the umask) and calling
  // `on_created` with the relative path of each one it created, in creation order (outermost first).
  Result<FdGuard> make_dirs(std::string_view rel, std::uint32_t mode,
                            const std::function<void(std::string_view)>& on_created = {}) const;
  // Status of `rel` itself, its parents resolved without following links.
  Result<FileStatus> stat(std::string_view rel) const;
  // The target of the link `rel`.
  Result<std::string> read_link(std::string_view rel) const;
  // The shortest prefix of `rel` that is a symbolic link, or "" when none is (for error messages
  // after an ELOOP; reads one status per component).
  std::string first_link(std::string_view rel) const;

 private:
  RootDir(FileSystem& fs, std::string path, int fd) : fs_(&fs), path_(std::move(path)), fd_(fs, fd) {}
  FileSystem* fs_;
  std::string path_;
  FdGuard fd_;
};

// The directory being filled under a root, kept open across the files placed in it: a run of
// siblings opens (or makes) it once. A failure to reach it is remembered, so every file of that
// directory reports it without another attempt.
class DirCursor {
 public:
  // The open directory `rel` (made, with missing parents, when `create`; `on_created` is told of
  // each directory made).
  Result<int> enter(const RootDir& root, std::string_view rel, bool create,
                    const std::function<void(std::string_view)>& on_created = {});
  // The directory entered last, or -1.
  int current_fd() const { return fd_.valid() ? fd_.get() : -1; }

 private:
  std::optional<std::string> current_;
  FdGuard fd_;
  std::optional<Error> error_;
};

// Reads the status of paths under a root, keeping the last parent directory open: a run of
// siblings (as a listing or a depth-sorted batch gives them) costs one directory open in all.
class StatCursor {
 public:
  explicit StatCursor(const RootDir& root) : root_(root) {}
  // The status of `rel` itself (never following a link); ENOENT when absent, ELOOP when a parent is
  // a link.
  Result<FileStatus> stat(std::string_view rel);
  // The target of the link `rel`, from the same open parent.
  Result<std::string> read_link(std::string_view rel);

 private:
  Result<int> parent(std::string_view up);

  const RootDir& root_;
  std::optional<std::string> open_rel_;
  FdGuard open_fd_;
  std::optional<Error> open_error_;
};

// The IoError for a path under a root that meets a symbolic link: `shown` is the path as the caller
// knows it (a virtual path), `link` the part of it that is a link ("" when unknown).
Error through_link_error(std::string_view shown, std::string_view link);

// --- Path helpers (pure, no system calls) ---

// `base` joined with `rest`; `rest` is appended after one "/" (unless base is empty or ends in "/").
std::string join(std::string_view base, std::string_view rest);
// Parent of `path` as a path text ("" when it has none: "name" or "/").
std::string parent(std::string_view path);
// Last component of `path` ("" for "/" or "").
std::string_view file_name(std::string_view path);

// The temporary directory: $TMPDIR, else "/tmp".
std::string temp_dir();

bool same_link_target(const NodeId& placed, std::string_view target);

template <class ReadTarget>
bool is_node(const NodeId& placed, const FileStatus& st, ReadTarget&& read_target) {
  if (!names_target(placed)) return is_node(placed, st);
  if (st.kind != NodeKind::Symlink) return false;
  if (!by_target_alone(placed) && placed.ino != static_cast<std::uint64_t>(st.ino)) return false;  // not st_dev: as is_node
  const auto target = read_target();
  return target.has_value() && same_link_target(placed, *target);
}

}  // namespace brindlex::fs

namespace brindlex {
using fs::check_interrupt;
using fs::Env;
}  // namespace brindlex
