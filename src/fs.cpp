/*
 * Implements the file-system layer on Linux. LocalFileSystem wraps system calls with NUL checks,
 * EINTR retries and conversion of errno into Error. ForwardingFileSystem passes each call to an
 * inner file system after an intercept check, recording the names of descriptors it opens so that
 * calls on a descriptor can be checked by name. Composite helpers create directory trees, remove
 * them and read whole files. RootDir resolves relative paths beneath one open directory without
 * following links, and DirCursor and StatCursor reuse the last parent directory they opened.
 */
#include "fs.hpp"

#include "workers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "buffer.hpp"

namespace brindlex::fs {

namespace {

// Reads errno at once, so it must be called before anything else can change errno.
std::unexpected<Error> os_error() { return fail(Error::io(errno)); }
std::unexpected<Error> os_error(int e) { return fail(Error::io(e)); }

// A NUL inside a path would cut the C string short, so such paths are refused with EINVAL before
// any call is made.
std::unexpected<Error> nul_error() { return fail(Error::io_message("path contains a NUL byte", EINVAL)); }

// A NUL-terminated copy of a name for the OS; names are short, so this stays in the small buffer.
struct CName {
  explicit CName(std::string_view name) : text(name) {}
  const char* c_str() const { return text.c_str(); }
  std::string text;
};

NodeKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return NodeKind::File;
  if (S_ISDIR(mode)) return NodeKind::Directory;
  if (S_ISLNK(mode)) return NodeKind::Symlink;
  return NodeKind::Other;
}

// Times before the epoch are clamped to 0. For example, sec 2 and nsec 5 give 2000000005.
u128 nanos(std::int64_t sec, std::uint32_t nsec) {
  if (sec < 0) return 0;
  return static_cast<u128>(sec) * 1'000'000'000u + nsec;
}

FileStatus status_of(const struct statx& st) {
  FileStatus out;
  out.kind = kind_of(st.stx_mode);
  out.size = st.stx_size;
  out.mtime_ns = nanos(st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec);
  out.ctime_ns = nanos(st.stx_ctime.tv_sec, st.stx_ctime.tv_nsec);
  // birth_ns is left unset when the file system reports no birth time; stx_mask tells whether it
  // did.
  if ((st.stx_mask & STATX_BTIME) != 0) out.birth_ns = nanos(st.stx_btime.tv_sec, st.stx_btime.tv_nsec);
  out.mode = st.stx_mode;
  out.dev = makedev(st.stx_dev_major, st.stx_dev_minor);
  out.ino = st.stx_ino;
  out.uid = st.stx_uid;
  // stx_blocks counts 512-byte units whatever the file system's block size.
  out.allocated = st.stx_blocks * 512;
  return out;
}

constexpr unsigned kStatxMask = STATX_BASIC_STATS | STATX_BTIME;

Result<FileStatus> statx_at(int dir_fd, const char* name, int flags) {
  struct statx st;
  if (::statx(dir_fd, name, flags, kStatxMask, &st) != 0) return os_error();
  return status_of(st);
}

// O_DIRECTORY | O_NOFOLLOW on a link fails with ENOTDIR; a link met where a directory was asked for
// is reported as ELOOP everywhere, so callers can tell it from a plain file in the way.
int refine_not_a_directory(int dir_fd, const char* name, int flags, int err) {
  if (err != ENOTDIR || (flags & O_DIRECTORY) == 0) return err;
  struct stat st;
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
  return err;
}

// The per-component walk used where openat2 is missing: every component opened with O_NOFOLLOW,
// so a link anywhere fails with ELOOP; ".." is refused as RESOLVE_BENEATH would refuse it.
Result<int> open_beneath_by_walk(int dir_fd, std::string_view rel, int flags) {
  if (rel.starts_with('/')) return os_error(EXDEV);  // an absolute path leaves the directory
  // An empty relative path opens `dir_fd` itself, through ".".
  if (rel.empty()) rel = ".";
  int current = dir_fd;
  // Closes only descriptors opened during the walk; the caller's dir_fd is never closed.
  auto close_current = [&] {
    if (current != dir_fd) ::close(current);
  };
  while (true) {
    const std::size_t slash = rel.find('/');
    const CName name(rel.substr(0, slash));
    if (name.text == "..") {
      close_current();
      return os_error(EXDEV);
    }
    const bool last = slash == std::string_view::npos;
    // Components before the last must be directories; only the last gets the caller's flags.
    const int f = last ? flags : (O_RDONLY | O_DIRECTORY);
    // O_NOFOLLOW at every step makes a link component fail instead of being followed.
    const int next = ::openat(current, name.c_str(), f | O_NOFOLLOW | O_CLOEXEC, 0);
    if (next < 0) {
      // The error is read from errno before close_current runs, since close could overwrite errno.
      const int err = refine_not_a_directory(current, name.c_str(), f, errno);
      close_current();
      return os_error(err);
    }
    // Each step closes the previous descriptor, so at most one extra descriptor is open at a time.
    close_current();
    current = next;
    if (last) return current;
    rel.remove_prefix(slash + 1);
  }
}

// Set once openat2 has failed with ENOSYS or EPERM; from then on, every open_beneath in the
// process walks components instead. Relaxed ordering is enough, since both paths give the same
// answers.
std::atomic<bool> g_no_openat2{false};

// How link_tmpfile names an unnamed file: AT_EMPTY_PATH needs a capability that unprivileged
// processes lack; the /proc/self/fd route does not.
std::atomic<bool> g_link_through_proc{false};

}  // namespace

// ---------------------------------------------------------------------------------------------
// LocalFileSystem

FileSystem& local() {
  // One process-wide instance, made on first use.
  static LocalFileSystem instance;
  return instance;
}

Result<FileStatus> LocalFileSystem::stat(const std::string& path) {
  if (holds_nul(path)) return nul_error();
  return statx_at(AT_FDCWD, path.c_str(), 0);
}

Result<FileStatus> LocalFileSystem::lstat(const std::string& path) {
  if (holds_nul(path)) return nul_error();
  return statx_at(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW);
}

Result<void> LocalFileSystem::make_dir(const std::string& path, std::uint32_t mode) {
  if (holds_nul(path)) return nul_error();
  if (::mkdir(path.c_str(), mode) != 0) return os_error();
  return {};
}

Result<std::string> LocalFileSystem::canonicalize(const std::string& path) {
  if (holds_nul(path)) return nul_error();
  // With a null buffer, realpath allocates the result, which is copied and then freed.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return os_error();
  std::string out(resolved);
  std::free(resolved);
  return out;
}

Result<int> LocalFileSystem::open(const std::string& path, int flags, std::uint32_t mode) {
  if (holds_nul(path)) return nul_error();
  // O_CLOEXEC is added to every descriptor opened here, so child processes do not inherit them.
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return os_error();
  return fd;
}

Result<int> LocalFileSystem::open_at(int dir_fd, std::string_view name, int flags, std::uint32_t mode) {
  if (holds_nul(name)) return nul_error();
  const CName n(name);
  // Never follows a link at `name` itself; with O_DIRECTORY, such a link is reported as ELOOP.
  const int fd = ::openat(dir_fd, n.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return os_error(refine_not_a_directory(dir_fd, n.c_str(), flags, errno));
  return fd;
}

Result<int> LocalFileSystem::open_beneath(int dir_fd, std::string_view rel, int flags) {
  if (holds_nul(rel)) return nul_error();
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    // openat2 needs a path, so an empty one stands for the directory itself.
    const CName path(rel.empty() ? std::string_view(".") : rel);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // The kernel refuses any ".." escape, any absolute path and any symbolic link along the way,
    // as the walk below does.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    const int err = errno;
    // Only ENOSYS and EPERM are taken to mean the call is unavailable; any other error is a real
    // answer and is returned.
    if (err != ENOSYS && err != EPERM) return os_error(refine_not_a_directory(dir_fd, path.c_str(), flags, err));
    // A kernel without openat2 (or a sandbox that forbids it): walk the components instead.
    g_no_openat2.store(true, std::memory_order_relaxed);
  }
  return open_beneath_by_walk(dir_fd, rel, flags);
}

Result<FileStatus> LocalFileSystem::stat_at(int dir_fd, std::string_view name) {
  if (holds_nul(name)) return nul_error();
  const CName n(name);
  // Does not follow a link at `name`: a link's own status is returned.
  return statx_at(dir_fd, n.c_str(), AT_SYMLINK_NOFOLLOW);
}

Result<void> LocalFileSystem::access_at(int dir_fd, std::string_view name, int mode) {
  if (holds_nul(name)) return nul_error();
  const CName n(name);
  // AT_EACCESS checks with the effective user and group ids, and AT_SYMLINK_NOFOLLOW checks a link
  // itself.
  if (::faccessat(dir_fd, n.c_str(), mode, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) return os_error();
  return {};
}

Result<void> LocalFileSystem::make_dir_at(int dir_fd, std::string_view name, std::uint32_t mode) {
  if (holds_nul(name)) return nul_error();
  const CName n(name);
  if (::mkdirat(dir_fd, n.c_str(), mode) != 0) return os_error();
  return {};
}

Result<void> LocalFileSystem::unlink_at(int dir_fd, std::string_view name, bool directory) {
  if (holds_nul(name)) return nul_error();
  const CName n(name);
  if (::unlinkat(dir_fd, n.c_str(), directory ? AT_REMOVEDIR : 0) != 0) return os_error();
  return {};
}

Result<void> LocalFileSystem::rename_at(int from_dir, std::string_view from, int to_dir, std::string_view to,
                                        bool replace) {
  if (holds_nul(from) || holds_nul(to)) return nul_error();
  const CName f(from);
  const CName t(to);
  // With `replace`, a plain renameat replaces whatever is at `to`.
  if (replace) {
    if (::renameat(from_dir, f.c_str(), to_dir, t.c_str()) != 0) return os_error();
    return {};
  }
  if (::syscall(SYS_renameat2, from_dir, f.c_str(), to_dir, t.c_str(), RENAME_NOREPLACE) == 0) return {};
  // EINVAL or ENOSYS mean the flag or the call is unsupported; any other error, EEXIST included,
  // is returned as it is.
  if (errno != EINVAL && errno != ENOSYS) return os_error();
  // A file system without RENAME_NOREPLACE: a second name then the old one dropped never replaces a
  // file; a directory cannot be linked, so it is renamed after a look that nothing is there.
  struct stat st;
  if (::fstatat(from_dir, f.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error();
  if (!S_ISDIR(st.st_mode)) {
    // linkat fails with EEXIST when `to` exists, so a file is never replaced. If the unlink then
    // fails, both names remain.
    if (::linkat(from_dir, f.c_str(), to_dir, t.c_str(), 0) != 0) return os_error();
    if (::unlinkat(from_dir, f.c_str(), 0) != 0) return os_error();
    return {};
  }
  // For a directory, anything at the target, a link included, gives EEXIST.
  if (::fstatat(to_dir, t.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return os_error(EEXIST);
  if (::renameat(from_dir, f.c_str(), to_dir, t.c_str()) != 0) return os_error();
  return {};
}

Result<void> LocalFileSystem::exchange_at(int dir_a, std::string_view a, int dir_b, std::string_view b) {
  if (holds_nul(a) || holds_nul(b)) return nul_error();
  const CName first(a);
  const CName second(b);
  // RENAME_EXCHANGE swaps both names in one step; both must exist.
  if (::syscall(SYS_renameat2, dir_a, first.c_str(), dir_b, second.c_str(), RENAME_EXCHANGE) != 0) return os_error();
  return {};
}

Result<void> LocalFileSystem::symlink_at(std::string_view target, int dir_fd, std::string_view name) {
  if (holds_nul(target) || holds_nul(name)) return nul_error();
  const CName t(target);
  const CName n(name);
  if (::symlinkat(t.c_str(), dir_fd, n.c_str()) != 0) return os_error();
  return {};
}

Result<std::string> LocalFileSystem::read_link_at(int dir_fd, std::string_view name) {
  if (holds_nul(name)) return nul_error();
  const CName n(name);
  // Starts at 256 bytes and doubles while the target fills the buffer: a 300-byte target fills
  // 256, then fits in 512.
  std::string buf(256, '\0');
  while (true) {
    const ssize_t len = ::readlinkat(dir_fd, n.c_str(), buf.data(), buf.size());
    if (len < 0) return os_error();
    // readlinkat truncates silently, so only a result shorter than the buffer is known to be
    // whole.
    if (static_cast<std::size_t>(len) < buf.size()) {
      buf.resize(static_cast<std::size_t>(len));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Result<int> LocalFileSystem::open_tmpfile(int dir_fd, std::uint32_t mode) {
  // O_TMPFILE makes an unnamed file on `dir_fd`'s file system; link_tmpfile gives it a name later.
  const int fd = ::openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) return os_error();
  return fd;
}

Result<void> LocalFileSystem::link_tmpfile(int fd, int dir_fd, std::string_view name) {
  if (holds_nul(name)) return nul_error();
  const CName n(name);
  if (!g_link_through_proc.load(std::memory_order_relaxed)) {
    if (::linkat(fd, "", dir_fd, n.c_str(), AT_EMPTY_PATH) == 0) return {};
    // ENOENT or EPERM switch the whole process to the /proc route for all later calls; any other
    // error is returned.
    if (errno != ENOENT && errno != EPERM) return os_error();
    g_link_through_proc.store(true, std::memory_order_relaxed);
  }
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  // AT_SYMLINK_FOLLOW resolves the /proc entry to the open file instead of linking the entry
  // itself.
  if (::linkat(AT_FDCWD, proc.c_str(), dir_fd, n.c_str(), AT_SYMLINK_FOLLOW) != 0) return os_error();
  return {};
}

Result<std::vector<DirEntry>> LocalFileSystem::list_dir(int dir_fd) {
  // A listing is not an access worth recording: without O_NOATIME the first listing after a change
  // dirties the directory's inode, and the next flush of the file system's log must write it (202
  // inode updates before the journal's flush when unmapping a 20,000-file mount). Only the owner
  // may set it; for anyone else the time is kept as usual.
  if (const int flags = ::fcntl(dir_fd, F_GETFL); flags >= 0 && (flags & O_NOATIME) == 0) {
    (void)::fcntl(dir_fd, F_SETFL, flags | O_NOATIME);
  }
  // Rewinds, so a descriptor that was listed or read before is listed from the start.
  if (::lseek(dir_fd, 0, SEEK_SET) < 0) return os_error();
  // Read in large blocks straight from the descriptor: no directory stream, no duplicate.
  alignas(dirent64) char block[32 * 1024];
  std::vector<DirEntry> out;
  while (true) {
    // Raw getdents64 fills `block` with as many records as fit; 0 marks the end of the directory.
    const ssize_t n = ::getdents64(dir_fd, block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* ent = reinterpret_cast<const dirent64*>(block + at);
      // Records vary in length, and d_reclen gives the offset of the next one.
      at += ent->d_reclen;
      const std::string_view name(ent->d_name);
      if (name == "." || name == "..") continue;
      NodeKind kind = NodeKind::Other;
      // DT_UNKNOWN and other types become Other, and callers then ask with a stat, as kind_of
      // below does.
      switch (ent->d_type) {
        case DT_REG: kind = NodeKind::File; break;
        case DT_DIR: kind = NodeKind::Directory; break;
        case DT_LNK: kind = NodeKind::Symlink; break;
        default: break;
      }
      out.push_back({std::string(name), kind, static_cast<ino_t>(ent->d_ino)});
    }
  }
  return out;
}

void LocalFileSystem::close(int fd) { ::close(fd); }

Result<int> LocalFileSystem::duplicate(int fd) {
  // F_DUPFD_CLOEXEC keeps close-on-exec on the copy.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return os_error();
  return copy;
}

Result<void> LocalFileSystem::write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    // A zero-byte write with data left would loop forever, so it becomes an error.
    if (n == 0) return fail(Error::io_message("failed to write whole buffer"));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> LocalFileSystem::read(int fd, char* buf, std::size_t size) {
  while (true) {
    const ssize_t n = ::read(fd, buf, size);
    // Zero means end of file; a short read is returned as it is.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_error();
  }
}

Result<std::size_t> LocalFileSystem::read_at(int fd, char* buf, std::size_t size, std::uint64_t offset) {
  while (true) {
    const ssize_t n = ::pread(fd, buf, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_error();
  }
}

// Only starts writeback for the range, without waiting for it; any error is ignored here.
void LocalFileSystem::start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
  (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

Result<void> LocalFileSystem::fsync(int fd) {
  if (::fsync(fd) != 0) return os_error();
  return {};
}

NodeId node_id(const FileStatus& st) {
  const bool file = st.kind == NodeKind::File;
  // Device, inode and birth time, then mtime, which is 0 for a directory since its entries change
  // it, and, for a file only, the permission bits.
  return NodeId{static_cast<std::uint64_t>(st.dev), static_cast<std::uint64_t>(st.ino), st.birth_ns,
                st.kind == NodeKind::Directory ? u128{0} : st.mtime_ns, file ? (st.mode & 07777) : 0};
}

namespace {

// Set in a link identity's time field, where no time before the year 2262 has it (the register
// keeps times in 64 bits); the fingerprint takes the 63 bits below.
constexpr u128 kTargetMark = u128{1} << 63;
// The 63 low bits; the top bit of the 64-bit time field is kept for kTargetMark.
constexpr std::uint64_t kFingerprintBits = (std::uint64_t{1} << 63) - 1;

// FNV-1a, 64 bits: stable across builds and runs, as a register kept on disk needs.
std::uint64_t fingerprint(std::string_view text) {
  // FNV-1a: XOR each byte in, then multiply by the prime, starting from the offset basis.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace

NodeId link_node_id(std::string_view target) {
  // A link's identity has no device or inode, only kLinkNoInode, with the target's fingerprint
  // marked in its time field.
  return NodeId{0, kLinkNoInode, 0, kTargetMark | (fingerprint(target) & kFingerprintBits)};
}

bool same_link_target(const NodeId& placed, std::string_view target) {
  // Both the kind and the marked fingerprint must match; two targets sharing a fingerprint compare
  // equal.
  return names_target(placed) && placed.mtime_ns == (kTargetMark | (fingerprint(target) & kFingerprintBits));
}

// A copy's identity keeps its size in the birth field and its mtime; is_node compares both against
// the file's status.
NodeId copy_node_id(std::uint64_t size, u128 mtime_ns) { return NodeId{0, kCopyNoInode, size, mtime_ns}; }

bool is_node(const NodeId& placed, const FileStatus& st) {
  // A copy is the same node while it is still a regular file of the recorded size and mtime.
  if (by_content(placed)) return st.kind == NodeKind::File && st.size == placed.birth_ns && st.mtime_ns == placed.mtime_ns;
  // The device number is not compared: a FUSE or network mount gets a new one at every mount, and a
  // node under the root is on the root's file system whatever number it goes by today.
  if (!placed.known() || names_target(placed) || placed.ino != static_cast<std::uint64_t>(st.ino)) return false;
  // When both sides know a birth time, that alone decides.
  if (placed.birth_ns != 0 && st.birth_ns != 0) return placed.birth_ns == st.birth_ns;
  // Otherwise a directory matches on its inode alone, and anything else also needs the same mtime.
  return st.kind == NodeKind::Directory || placed.mtime_ns == st.mtime_ns;
}

Result<void> LocalFileSystem::fdatasync(int fd) {
  if (::fdatasync(fd) != 0) return os_error();
  return {};
}

Result<void> LocalFileSystem::sync_fs(int fd) {
  if (::syncfs(fd) != 0) return os_error();
  return {};
}

Result<void> LocalFileSystem::set_mtime(int fd, u128 mtime_ns) {
  // UTIME_OMIT leaves the access time alone. For example, 1500000000 ns becomes {1, 500000000}.
  const struct timespec times[2] = {{0, UTIME_OMIT},
                                    {static_cast<time_t>(mtime_ns / 1'000'000'000u),
                                     static_cast<long>(mtime_ns % 1'000'000'000u)}};
  if (::futimens(fd, times) != 0) return os_error();
  return {};
}

// An empty name with AT_EMPTY_PATH stats the descriptor itself.
Result<FileStatus> LocalFileSystem::fstat(int fd) { return statx_at(fd, "", AT_EMPTY_PATH); }

bool two_threads_pay(const Env& env, std::size_t nodes) {
  constexpr std::size_t kEnough = 4096;
  // Needs all of 4096 or more nodes, a file system that allows threads, and a worker pool with at
  // least two cores.
  return nodes >= kEnough && env.files().allows_threads() && env.workers->cores() >= 2;
}

namespace {
constexpr long kXfsMagic = 0x58465342;  // "XFSB"
constexpr long kBtrfsMagic = 0x9123683E;

// 0 stands for an unknown type when fstatfs fails, and every caller below treats it as none of the
// named types.
long file_system_type(int dir_fd) {
  struct statfs info;
  return ::fstatfs(dir_fd, &info) == 0 ? static_cast<long>(info.f_type) : 0;
}
}  // namespace

bool LocalFileSystem::small_changes_scale(int dir_fd) const {
  const long type = file_system_type(dir_fd);
  // True for any readable type other than XFS and btrfs; false when the type could not be read.
  return type != 0 && type != kXfsMagic && type != kBtrfsMagic;
}

bool LocalFileSystem::removes_last_first(int dir_fd) const { return file_system_type(dir_fd) == kBtrfsMagic; }

bool LocalFileSystem::sync_fs_reaches_disk(int dir_fd) const {
  constexpr long kExt4Magic = 0xEF53;  // ext2, ext3 and ext4 alike
  constexpr long kTmpfsMagic = 0x01021994;
  const long type = file_system_type(dir_fd);
  // Only these four types give true; any other, or a type that could not be read, gives false.
  return type == kExt4Magic || type == kXfsMagic || type == kBtrfsMagic || type == kTmpfsMagic;
}

Result<void> LocalFileSystem::fchmod(int fd, std::uint32_t mode) {
  if (::fchmod(fd, mode) != 0) return os_error();
  return {};
}

Result<void> LocalFileSystem::clone(int src_fd, int dst_fd) {
  // FICLONE makes the whole destination share the source's data; it fails on file systems without
  // reflinks.
  if (::ioctl(dst_fd, FICLONE, src_fd) != 0) return os_error();
  return {};
}

Result<std::size_t> LocalFileSystem::copy_range(int src_fd, int dst_fd, std::size_t size) {
  while (true) {
    // Null offsets use and advance both descriptors' file positions, and the call may copy fewer
    // bytes than asked.
    const ssize_t n = ::copy_file_range(src_fd, nullptr, dst_fd, nullptr, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_error();
  }
}

Result<std::optional<Extent>> LocalFileSystem::next_data(int fd, std::uint64_t offset) {
  const off_t begin = ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
  if (begin < 0) {
    if (errno == ENXIO) return std::optional<Extent>();  // a hole up to the end, or past it
    return os_error();
  }
  const off_t end = ::lseek(fd, begin, SEEK_HOLE);  // the end of the file at the latest
  if (end < 0) return os_error();
  return std::optional<Extent>(Extent{static_cast<std::uint64_t>(begin), static_cast<std::uint64_t>(end)});
}

Result<void> LocalFileSystem::seek(int fd, std::uint64_t offset) {
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return os_error();
  return {};
}

Result<void> LocalFileSystem::truncate(int fd, std::uint64_t size) {
  // Retries while interrupted; any other error is returned.
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return os_error();
  }
  return {};
}

Result<bool> LocalFileSystem::try_lock(int fd) {
  // LOCK_NB: a lock held elsewhere gives false instead of waiting for it.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return os_error();
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// ForwardingFileSystem

int ForwardingFileSystem::check_fd(Op op, int fd) {
  // Uses the name recorded when `fd` was opened; an unknown descriptor is checked with an empty
  // name.
  std::string name;
  {
    std::lock_guard lock(mu_);
    auto it = fd_names_.find(fd);
    if (it != fd_names_.end()) name = it->second;
  }
  return intercept(op, name, {});
}

template <class T>
Result<T> ForwardingFileSystem::opened(Result<T> fd, std::string_view name) {
  // Only a successful open is recorded; a reused descriptor number overwrites its old entry.
  if (fd) {
    std::lock_guard lock(mu_);
    fd_names_[*fd] = std::string(name);
  }
  return fd;
}

// Runs the intercept first; a nonzero result is returned as that OS error, and the inner call is
// skipped.
#define BRINDLEX_FORWARD(check_expr, call) \
  if (const int e = (check_expr); e != 0) return fail(Error::io(e)); \
  return call

Result<FileStatus> ForwardingFileSystem::stat(const std::string& path) {
  BRINDLEX_FORWARD(check(Op::Stat, path), inner_.stat(path));
}
Result<FileStatus> ForwardingFileSystem::lstat(const std::string& path) {
  BRINDLEX_FORWARD(check(Op::Lstat, path), inner_.lstat(path));
}
Result<void> ForwardingFileSystem::make_dir(const std::string& path, std::uint32_t mode) {
  BRINDLEX_FORWARD(check(Op::MakeDir, path), inner_.make_dir(path, mode));
}
Result<std::string> ForwardingFileSystem::canonicalize(const std::string& path) {
  BRINDLEX_FORWARD(check(Op::Canonicalize, path), inner_.canonicalize(path));
}
Result<int> ForwardingFileSystem::open(const std::string& path, int flags, std::uint32_t mode) {
  BRINDLEX_FORWARD(check(Op::Open, path), opened(inner_.open(path, flags, mode), path));
}
Result<int> ForwardingFileSystem::open_at(int dir_fd, std::string_view name, int flags, std::uint32_t mode) {
  BRINDLEX_FORWARD(check(Op::OpenAt, name), opened(inner_.open_at(dir_fd, name, flags, mode), name));
}
Result<int> ForwardingFileSystem::open_beneath(int dir_fd, std::string_view rel, int flags) {
  BRINDLEX_FORWARD(check(Op::OpenBeneath, rel), opened(inner_.open_beneath(dir_fd, rel, flags), rel));
}
Result<FileStatus> ForwardingFileSystem::stat_at(int dir_fd, std::string_view name) {
  BRINDLEX_FORWARD(check(Op::StatAt, name), inner_.stat_at(dir_fd, name));
}

Result<void> ForwardingFileSystem::access_at(int dir_fd, std::string_view name, int mode) {
  BRINDLEX_FORWARD(check(Op::AccessAt, name), inner_.access_at(dir_fd, name, mode));
}
Result<void> ForwardingFileSystem::make_dir_at(int dir_fd, std::string_view name, std::uint32_t mode) {
  BRINDLEX_FORWARD(check(Op::MakeDirAt, name), inner_.make_dir_at(dir_fd, name, mode));
}
Result<void> ForwardingFileSystem::unlink_at(int dir_fd, std::string_view name, bool directory) {
  BRINDLEX_FORWARD(check(Op::UnlinkAt, name), inner_.unlink_at(dir_fd, name, directory));
}
Result<void> ForwardingFileSystem::rename_at(int from_dir, std::string_view from, int to_dir, std::string_view to,
                                             bool replace) {
  BRINDLEX_FORWARD(check(Op::RenameAt, from, to), inner_.rename_at(from_dir, from, to_dir, to, replace));
}
Result<void> ForwardingFileSystem::exchange_at(int dir_a, std::string_view a, int dir_b, std::string_view b) {
  BRINDLEX_FORWARD(check(Op::ExchangeAt, a, b), inner_.exchange_at(dir_a, a, dir_b, b));
}
Result<void> ForwardingFileSystem::symlink_at(std::string_view target, int dir_fd, std::string_view name) {
  BRINDLEX_FORWARD(check(Op::SymlinkAt, name, target), inner_.symlink_at(target, dir_fd, name));
}
Result<std::string> ForwardingFileSystem::read_link_at(int dir_fd, std::string_view name) {
  BRINDLEX_FORWARD(check(Op::ReadLinkAt, name), inner_.read_link_at(dir_fd, name));
}
Result<int> ForwardingFileSystem::open_tmpfile(int dir_fd, std::uint32_t mode) {
  // The tmpfile has no name until link_tmpfile records one.
  BRINDLEX_FORWARD(check(Op::OpenTmpfile, {}), opened(inner_.open_tmpfile(dir_fd, mode), {}));
}
Result<void> ForwardingFileSystem::link_tmpfile(int fd, int dir_fd, std::string_view name) {
  if (const int e = check(Op::LinkTmpfile, name); e != 0) return fail(Error::io(e));
  auto linked = inner_.link_tmpfile(fd, dir_fd, name);
  if (linked) {
    std::lock_guard lock(mu_);
    fd_names_[fd] = std::string(name);  // writes through it now concern the named file
  }
  return linked;
}
Result<std::vector<DirEntry>> ForwardingFileSystem::list_dir(int dir_fd) {
  BRINDLEX_FORWARD(check_fd(Op::ListDir, dir_fd), inner_.list_dir(dir_fd));
}
void ForwardingFileSystem::close(int fd) {
  {
    std::lock_guard lock(mu_);
    // The name is forgotten before closing, so a later open reusing the number starts without a
    // stale name.
    fd_names_.erase(fd);
  }
  inner_.close(fd);
}
Result<void> ForwardingFileSystem::write_all(int fd, std::string_view data) {
  BRINDLEX_FORWARD(check_fd(Op::WriteAll, fd), inner_.write_all(fd, data));
}
Result<std::size_t> ForwardingFileSystem::read(int fd, char* buf, std::size_t size) {
  BRINDLEX_FORWARD(check_fd(Op::Read, fd), inner_.read(fd, buf, size));
}
Result<std::size_t> ForwardingFileSystem::read_at(int fd, char* buf, std::size_t size, std::uint64_t offset) {
  BRINDLEX_FORWARD(check_fd(Op::Read, fd), inner_.read_at(fd, buf, size, offset));
}
// Forwarded without a check, and the copy is not recorded, so checks on the copy see an empty
// name.
Result<int> ForwardingFileSystem::duplicate(int fd) { return inner_.duplicate(fd); }

Result<void> ForwardingFileSystem::fsync(int fd) {
  BRINDLEX_FORWARD(check_fd(Op::Fsync, fd), inner_.fsync(fd));
}
Result<void> ForwardingFileSystem::fdatasync(int fd) {
  BRINDLEX_FORWARD(check_fd(Op::Fdatasync, fd), inner_.fdatasync(fd));
}
Result<void> ForwardingFileSystem::sync_fs(int fd) {
  BRINDLEX_FORWARD(check_fd(Op::SyncFs, fd), inner_.sync_fs(fd));
}
Result<void> ForwardingFileSystem::set_mtime(int fd, u128 mtime_ns) {
  BRINDLEX_FORWARD(check_fd(Op::SetTimes, fd), inner_.set_mtime(fd, mtime_ns));
}
Result<FileStatus> ForwardingFileSystem::fstat(int fd) {
  BRINDLEX_FORWARD(check_fd(Op::Fstat, fd), inner_.fstat(fd));
}
Result<void> ForwardingFileSystem::fchmod(int fd, std::uint32_t mode) {
  BRINDLEX_FORWARD(check_fd(Op::Fchmod, fd), inner_.fchmod(fd, mode));
}
Result<void> ForwardingFileSystem::clone(int src_fd, int dst_fd) {
  // Checked against the destination descriptor's name; the source is not checked. copy_range below
  // does the same.
  BRINDLEX_FORWARD(check_fd(Op::Clone, dst_fd), inner_.clone(src_fd, dst_fd));
}
Result<std::size_t> ForwardingFileSystem::copy_range(int src_fd, int dst_fd, std::size_t size) {
  BRINDLEX_FORWARD(check_fd(Op::CopyRange, dst_fd), inner_.copy_range(src_fd, dst_fd, size));
}
Result<std::optional<Extent>> ForwardingFileSystem::next_data(int fd, std::uint64_t offset) {
  BRINDLEX_FORWARD(check_fd(Op::NextData, fd), inner_.next_data(fd, offset));
}
Result<void> ForwardingFileSystem::seek(int fd, std::uint64_t offset) {
  BRINDLEX_FORWARD(check_fd(Op::Seek, fd), inner_.seek(fd, offset));
}
Result<void> ForwardingFileSystem::truncate(int fd, std::uint64_t size) {
  BRINDLEX_FORWARD(check_fd(Op::Truncate, fd), inner_.truncate(fd, size));
}
Result<bool> ForwardingFileSystem::try_lock(int fd) {
  BRINDLEX_FORWARD(check_fd(Op::TryLock, fd), inner_.try_lock(fd));
}

#undef BRINDLEX_FORWARD

// ---------------------------------------------------------------------------------------------
// Composites

Result<void> create_dir_all(FileSystem& fs, const std::string& path, std::uint32_t mode) {
  // An empty path is reported as ENOENT without any call.
  if (path.empty()) return fail(Error::io(ENOENT));
  auto made = fs.make_dir(path, mode);
  if (made) return {};
  const int err = made.error().os_errno();
  // EEXIST counts as success only when a directory is there; a file in the way keeps the error.
  if (err == EEXIST) {
    auto st = fs.stat(path);
    if (st && st->kind == NodeKind::Directory) return {};
    return fail(made.error());
  }
  if (err != ENOENT) return fail(made.error());
  const std::string up = parent(path);
  // Stops at the top: for "/" or a single relative name there is no parent left to create.
  if (up.empty() || up == path) return fail(made.error());
  // Creates the parents first, then tries this directory again; EEXIST from a concurrent creator
  // is accepted as before.
  if (auto r = create_dir_all(fs, up, mode); !r) return r;
  made = fs.make_dir(path, mode);
  if (made) return {};
  if (made.error().os_errno() == EEXIST) {
    auto st = fs.stat(path);
    if (st && st->kind == NodeKind::Directory) return {};
  }
  return fail(made.error());
}

namespace {

// The kind of `entry` of the open directory `dir`: from the listing, or asked when it did not say.
Result<NodeKind> kind_of(FileSystem& fs, int dir, const DirEntry& entry) {
  if (entry.kind != NodeKind::Other) return entry.kind;
  auto st = fs.stat_at(dir, entry.name);
  if (!st) return fail(st.error());
  return st->kind;
}

// Removes what the open directory `dir` holds; with `only_dirs`, only directories left empty.
Result<void> remove_contents(FileSystem& fs, int dir, bool only_dirs) {
  auto listed = fs.list_dir(dir);
  if (!listed) return fail(listed.error());
  for (const DirEntry& entry : *listed) {
    auto kind = kind_of(fs, dir, entry);
    if (!kind) {
      // An entry gone since the listing is skipped.
      if (kind.error().os_errno() == ENOENT) continue;
      return fail(kind.error());
    }
    if (*kind != NodeKind::Directory) {
      if (only_dirs) continue;
      // ENOENT from unlink is ignored, since the entry is already gone.
      if (auto r = fs.unlink_at(dir, entry.name, false); !r && r.error().os_errno() != ENOENT) return r;
      continue;
    }
    auto opened = fs.open_at(dir, entry.name, O_RDONLY | O_DIRECTORY);
    if (!opened) return fail(opened.error());
    {
      // The block scope ends `child` before its directory is removed.
      const FdGuard child(fs, *opened);
      if (auto r = remove_contents(fs, child.get(), only_dirs); !r) return r;
    }
    auto removed = fs.unlink_at(dir, entry.name, true);
    // With only_dirs, a directory still holding files stays and is not an error; ENOTEMPTY and
    // EEXIST both report it as not empty.
    if (!removed && !(only_dirs && (removed.error().os_errno() == ENOTEMPTY || removed.error().os_errno() == EEXIST))) {
      return removed;
    }
  }
  return {};
}

// remove_tree_at and remove_empty_dirs_at.
Result<void> remove_below(FileSystem& fs, int dir_fd, std::string_view name, bool only_dirs) {
  auto st = fs.stat_at(dir_fd, name);
  // A missing node counts as removed.
  if (!st) return st.error().os_errno() == ENOENT ? Result<void>{} : fail(st.error());
  // A non-directory at `name` is unlinked, or kept when only_dirs is set.
  if (st->kind != NodeKind::Directory) return only_dirs ? Result<void>{} : fs.unlink_at(dir_fd, name, false);
  auto opened = fs.open_at(dir_fd, name, O_RDONLY | O_DIRECTORY);
  if (!opened) return fail(opened.error());
  {
    const FdGuard child(fs, *opened);
    if (auto r = remove_contents(fs, child.get(), only_dirs); !r) return r;
  }
  return fs.unlink_at(dir_fd, name, true);
}

}  // namespace

Result<void> remove_tree_at(FileSystem& fs, int dir_fd, std::string_view name) {
  return remove_below(fs, dir_fd, name, false);
}

Result<void> swap_back(FileSystem& fs, int from_dir, std::string_view from, int to_dir, std::string_view to) {
  auto swapped = fs.exchange_at(from_dir, from, to_dir, to);
  if (swapped) return {};
  // Only an exchange the file system does not support falls back to a replacing rename of `from`
  // onto `to`; any other error is returned.
  if (const int e = swapped.error().os_errno(); e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) return swapped;
  return fs.rename_at(from_dir, from, to_dir, to, true);
}

Result<void> remove_empty_dirs_at(FileSystem& fs, int dir_fd, std::string_view name) {
  return remove_below(fs, dir_fd, name, true);
}

namespace {

// Reads `size` bytes from `offset` into `buf`, fewer where the file ends first; how many.
Result<std::size_t> read_span(FileSystem& fs, int fd, char* buf, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    // Positioned reads leave the file offset alone, so both halves can read the same descriptor at
    // once.
    auto got = fs.read_at(fd, buf + done, size - done, offset + done);
    if (!got) return fail(got.error());
    // Zero means the file ended before `size` bytes.
    if (*got == 0) break;
    done += *got;
  }
  return done;
}

// Reads a large file's first `size` bytes as two halves at once, the second on a helper thread from
// its offset: most of reading a file from the page cache is the kernel zeroing each fresh page of
// the buffer and copying into it (a third of `brindlex status` at a million entries), and two cores
// share that. How many bytes from the start were read: where the first half came short (the file
// ended, or changed meanwhile) only its bytes count, and the caller reads on from there.
Result<std::size_t> read_in_two(FileSystem& fs, int fd, char* buf, std::size_t size) {
  // For 20 MiB, the first task reads [0, 10 MiB) and the second reads [10 MiB, 20 MiB).
  const std::size_t half = size / 2;
  std::size_t first = 0;
  std::size_t later = 0;
  const Task halves[] = {
      [&](const InterruptCheck&) -> Result<void> {
        auto read = read_span(fs, fd, buf, half, 0);
        if (!read) return fail(read.error());
        first = *read;
        return {};
      },
      [&](const InterruptCheck&) -> Result<void> {
        auto read = read_span(fs, fd, buf + half, size - half, half);
        if (!read) return fail(read.error());
        later = *read;
        return {};
      }};
  if (auto read = run_parallel(system_workers(), halves); !read) return fail(read.error());
  // If the first half came short, the second half's bytes are not counted, since a gap would lie
  // between them: with a half of 10 and a first read of 3, the result is 3.
  return first == half ? half + later : first;
}

}  // namespace

Result<std::string> read_all(FileSystem& fs, int fd, std::uint64_t size_hint) {
  // 16 MiB; a file with a smaller hint is read on one thread.
  constexpr std::uint64_t kTwoHalves = std::uint64_t{16} << 20;
  // One spare byte, so that a file read whole is seen to end without growing the buffer.
  std::size_t capacity = static_cast<std::size_t>(size_hint) + 1;
  std::string text = fresh_buffer(capacity, [](char*) {});
  std::size_t length = 0;
  bool positioned = false;  // reading on with read_at from `length`, not with read
  // After the split read, reading goes on with read_at from `length`, because read_in_two used
  // positioned reads and never moved the file offset.
  if (size_hint >= kTwoHalves && fs.allows_threads() && system_workers().cores() >= 2) {
    auto read = read_in_two(fs, fd, text.data(), static_cast<std::size_t>(size_hint));
    if (!read) return fail(read.error());
    length = *read;
    positioned = true;
  }
  while (true) {
    // Grows only when the buffer is full, by doubling to at least 64 KiB: a hint of 0 gives a
    // capacity of 1, then 65536.
    if (length == capacity) {
      capacity = std::max<std::size_t>(capacity * 2, 65536);
      // Returning n keeps all n bytes without writing them; reads fill them before `length` covers
      // them.
      text.resize_and_overwrite(capacity, [](char*, std::size_t n) { return n; });
    }
    auto got = positioned ? fs.read_at(fd, text.data() + length, capacity - length, length)
                          : fs.read(fd, text.data() + length, capacity - length);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    length += *got;
  }
  // Cuts off the spare and unread bytes.
  text.resize(length);
  return text;
}

Result<OpenedFile> open_with_status(FileSystem& fs, const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO or device from blocking, and O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  auto opened = fs.open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened) return fail(opened.error());
  FdGuard fd(fs, *opened);
  auto status = fs.fstat(fd.get());
  if (!status) return fail(status.error());
  return OpenedFile{std::move(fd), *status};
}

Result<void> check_readable(const FileStatus& status) {
  // Regular files and directories pass; any other kind, such as a device, FIFO or socket, is
  // refused.
  if (status.kind != NodeKind::File && status.kind != NodeKind::Directory) {
    return fail(Error::io_message("the path is not a regular file"));
  }
  return {};
}

Result<OpenedFile> open_for_reading(FileSystem& fs, const std::string& path) {
  auto opened = open_with_status(fs, path);
  if (!opened) return fail(opened.error());
  if (auto readable = check_readable(opened->status); !readable) return fail(readable.error());
  return opened;
}

// ---------------------------------------------------------------------------------------------
// Clock and interrupts

std::uint64_t SystemClock::now_epoch_ns() {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // Times before the epoch give 0.
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t SystemClock::monotonic_ns() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t SystemClock::file_time_ns() {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  // The coarse clock reads at tick resolution; times before the epoch give 0.
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

void SystemClock::sleep_ns(std::uint64_t ns) {
  timespec ts{static_cast<time_t>(ns / 1'000'000'000u), static_cast<long>(ns % 1'000'000'000u)};
  // An interrupted sleep just ends early: the caller checks for interrupts next.
  ::nanosleep(&ts, nullptr);
}

Clock& system_clock() {
  static SystemClock instance;
  return instance;
}

Result<void> check_interrupt(const Env& env) {
  // An interrupt becomes an ordinary Error, so callers pass it up like any other failure.
  if (env.interrupted()) return fail(Error::interrupted());
  return {};
}

// ---------------------------------------------------------------------------------------------
// RootDir

std::pair<std::string_view, std::string_view> split_parent(std::string_view rel) {
  // memrchr scans a word at a time; called for every file of a large removal.
  const void* found = rel.empty() ? nullptr : ::memrchr(rel.data(), '/', rel.size());
  // Without a slash, the parent is empty, so `rel` names a child of the root; "a/b/c" gives
  // {"a/b", "c"}.
  if (found == nullptr) return {std::string_view(), rel};
  const std::size_t slash = static_cast<std::size_t>(static_cast<const char*>(found) - rel.data());
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

Result<RootDir> RootDir::open(FileSystem& fs, std::string path) {
  // An empty path opens the current directory.
  auto fd = fs.open(path.empty() ? std::string(".") : path, O_RDONLY | O_DIRECTORY);
  if (!fd) return fail(fd.error());
  return RootDir(fs, std::move(path), *fd);
}

std::string RootDir::host_path(std::string_view rel) const { return rel.empty() ? path_ : join(path_, rel); }

Result<FdGuard> RootDir::open_dir(std::string_view rel) const {
  // Resolved beneath the root with links refused, so a link anywhere in `rel` fails with ELOOP.
  auto fd = fs_->open_beneath(fd_.get(), rel, O_RDONLY | O_DIRECTORY);
  if (!fd) return fail(fd.error());
  return FdGuard(*fs_, *fd);
}

Result<FdGuard> RootDir::make_dirs(std::string_view rel, std::uint32_t mode,
                                   const std::function<void(std::string_view)>& on_created) const {
  auto existing = open_dir(rel);
  // Returns an existing directory, or any error other than ENOENT, without creating anything; an
  // empty `rel` is the root and is never created.
  if (existing || rel.empty() || existing.error().os_errno() != ENOENT) return existing;
  const auto [up, name] = split_parent(rel);
  // Creates the ancestors first, recursively, from the root down.
  auto parent_fd = make_dirs(up, mode, on_created);
  if (!parent_fd) return parent_fd;
  // EEXIST from a directory made meanwhile is accepted without calling on_created, which otherwise
  // gets the full relative path.
  if (auto made = fs_->make_dir_at(parent_fd->get(), name, mode); made) {
    if (on_created) on_created(rel);
  } else if (made.error().os_errno() != EEXIST) {
    return fail(made.error());
  }
  // Opened with open_at, which does not follow a link at `name`.
  auto fd = fs_->open_at(parent_fd->get(), name, O_RDONLY | O_DIRECTORY);
  if (!fd) return fail(fd.error());
  return FdGuard(*fs_, *fd);
}

Result<FileStatus> RootDir::stat(std::string_view rel) const {
  // An empty path is the root itself.
  if (rel.empty()) return fs_->fstat(fd_.get());
  const auto [up, name] = split_parent(rel);
  auto dir = open_dir(up);
  if (!dir) return fail(dir.error());
  return fs_->stat_at(dir->get(), name);
}

Result<std::string> RootDir::read_link(std::string_view rel) const {
  const auto [up, name] = split_parent(rel);
  auto dir = open_dir(up);
  if (!dir) return fail(dir.error());
  return fs_->read_link_at(dir->get(), name);
}

// Walks `rel` one name at a time from the root and returns the prefix up to the first symbolic
// link: "a/l/x" with l a link gives "a/l". Returns empty when there is none, or when a name is
// missing, is not a directory or cannot be opened.
std::string RootDir::first_link(std::string_view rel) const {
  FdGuard current;
  int dir = fd_.get();
  std::size_t start = 0;
  while (start < rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view name = rel.substr(start, end - start);
    auto st = fs_->stat_at(dir, name);
    if (!st) return {};
    if (st->kind == NodeKind::Symlink) return std::string(rel.substr(0, end));
    if (st->kind != NodeKind::Directory) return {};
    auto next = fs_->open_at(dir, name, O_RDONLY | O_DIRECTORY);
    if (!next) return {};
    // Replacing `current` drops the previous intermediate descriptor.
    current = FdGuard(*fs_, *next);
    dir = current.get();
    start = end + 1;
  }
  return {};
}

Result<int> DirCursor::enter(const RootDir& root, std::string_view rel, bool create,
                             const std::function<void(std::string_view)>& on_created) {
  // Reopens only when asked for a different directory than last time; the result, descriptor or
  // error, is kept until then.
  if (!current_ || *current_ != rel) {
    current_ = std::string(rel);
    error_.reset();
    auto fd = create ? root.make_dirs(rel, 0777, on_created) : root.open_dir(rel);
    if (fd) {
      fd_ = std::move(*fd);
    } else {
      fd_.reset();
      error_ = fd.error();
    }
  }
  // A kept failure is returned again for the same `rel` without another try.
  if (error_) return fail(*error_);
  return fd_.get();
}

Result<int> StatCursor::parent(std::string_view up) {
  // Caches the parent as DirCursor::enter does: a descriptor or an error, kept until another
  // parent is asked for.
  if (!open_rel_ || *open_rel_ != up) {
    open_rel_ = std::string(up);
    open_error_.reset();
    auto fd = root_.open_dir(up);
    if (fd) {
      open_fd_ = std::move(*fd);
    } else {
      open_fd_.reset();
      open_error_ = fd.error();
    }
  }
  if (open_error_) return fail(*open_error_);
  return open_fd_.get();
}

Result<FileStatus> StatCursor::stat(std::string_view rel) {
  // The root's own status.
  if (rel.empty()) return root_.stat(rel);
  const auto [up, name] = split_parent(rel);
  auto dir = parent(up);
  if (!dir) return fail(dir.error());
  return root_.files().stat_at(*dir, name);
}

Result<std::string> StatCursor::read_link(std::string_view rel) {
  const auto [up, name] = split_parent(rel);
  auto dir = parent(up);
  if (!dir) return fail(dir.error());
  return root_.files().read_link_at(*dir, name);
}

Error through_link_error(std::string_view shown, std::string_view link) {
  std::string text(shown);
  // Shown "a/b" with link "a" gives "a/b passes through the symbolic link a; links inside a
  // workspace are not followed". A link equal to `shown` says "is a symbolic link" instead.
  if (link.empty() || link == shown) {
    text += link.empty() ? " passes through a symbolic link" : " is a symbolic link";
  } else {
    text += " passes through the symbolic link ";
    text += link;
  }
  text += "; links inside a workspace are not followed";
  // Carried as ELOOP, like the other refusals of links in this layer.
  return Error::io_message(std::move(text), ELOOP);
}

// ---------------------------------------------------------------------------------------------
// Path helpers

std::string join(std::string_view base, std::string_view rest) {
  std::string out(base);
  // No slash is added after an empty base or one ending in '/', nor before an empty rest:
  // join("a","b") and join("a/","b") give "a/b", and join("","b") gives "b".
  if (!out.empty() && out.back() != '/' && !rest.empty()) out += '/';
  out += rest;
  return out;
}

// Trailing slashes are ignored: "/a/b/" gives "/a", "/a" gives "/", and "a" and "/" give "".
std::string parent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return path.size() > 1 ? "/" : "";
  std::string_view up = path.substr(0, slash);
  while (up.size() > 1 && up.back() == '/') up.remove_suffix(1);
  return std::string(up);
}

// "/a/b/" gives "b"; a path without a slash comes back whole.
std::string_view file_name(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

}  // namespace brindlex::fs
