// The file-system layer: the only code of the core that calls the operating system for files.
//
// Every call returns Result; errno is converted to IoError in one place. The process-wide instance
// returned by fs::current() is a LocalFileSystem unless a test installed a wrapper (see
// testing/faulty_fs.hpp) to fail chosen calls on real directories. Calls are thread-safe.
// Host paths are byte strings (std::string holding the OS bytes).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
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
};

struct DirEntry {
  std::string name;
  NodeKind kind;  // from d_type; Other when the file system does not say
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual Result<FileStatus> stat(const std::string& path) = 0;   // follows symbolic links
  virtual Result<FileStatus> lstat(const std::string& path) = 0;  // the link itself
  // Creates `path` and every missing ancestor with `mode` (less the umask); an existing directory
  // at `path` is success.
  virtual Result<void> create_dir_all(const std::string& path, std::uint32_t mode = 0777) = 0;
  virtual Result<void> create_dir(const std::string& path, std::uint32_t mode = 0777) = 0;
  virtual Result<std::string> read_file(const std::string& path) = 0;
  virtual Result<void> rename(const std::string& from, const std::string& to) = 0;
  virtual Result<void> remove_file(const std::string& path) = 0;  // unlink; a link itself
  virtual Result<void> remove_dir(const std::string& path) = 0;   // rmdir of an empty directory
  // Removes a directory tree without following symbolic links; `path` must be a directory.
  virtual Result<void> remove_tree(const std::string& path) = 0;
  virtual Result<void> symlink(const std::string& target, const std::string& link_path) = 0;
  virtual Result<std::string> read_link(const std::string& path) = 0;
  virtual Result<void> set_permissions(const std::string& path, std::uint32_t mode) = 0;
  virtual Result<std::vector<DirEntry>> list_dir(const std::string& path) = 0;
  virtual Result<std::string> canonicalize(const std::string& path) = 0;

  // Descriptor-level calls, for streaming writes, clones and directory walks.
  virtual Result<int> open(const std::string& path, int flags, std::uint32_t mode = 0666) = 0;
  virtual Result<int> open_at(int dir_fd, const std::string& name, int flags) = 0;
  virtual void close(int fd) = 0;
  // Writes all of `data`, retrying EINTR and short writes; a zero-byte write fails with
  // "failed to write whole buffer".
  virtual Result<void> write_all(int fd, std::string_view data) = 0;
  // Reads up to `size` bytes, retrying EINTR; 0 at end of file.
  virtual Result<std::size_t> read(int fd, char* buf, std::size_t size) = 0;
  virtual Result<void> fsync(int fd) = 0;
  virtual Result<FileStatus> fstat(int fd) = 0;
  virtual Result<FileStatus> stat_at(int dir_fd, const std::string& name) = 0;  // no follow
  virtual Result<void> fchmod(int fd, std::uint32_t mode) = 0;
  // Linux FICLONE: dst shares src's extents.
  virtual Result<void> clone(int src_fd, int dst_fd) = 0;
  // copy_file_range of up to `size` bytes from the current offsets; returns bytes copied (0 at end).
  virtual Result<std::size_t> copy_range(int src_fd, int dst_fd, std::size_t size) = 0;
  // Exclusive advisory lock (flock), blocking until it is granted.
  virtual Result<void> lock_exclusive(int fd) = 0;
  // Every entry of the open directory `dir_fd` but "." and "..", in the order the OS lists them.
  // `dir_fd` stays open and usable for *at calls.
  virtual Result<std::vector<DirEntry>> list_dir_fd(int dir_fd) = 0;
};

// The process-wide file system.
FileSystem& current();
// Installs `fs` as the process-wide file system (nullptr restores the local one). For tests.
void install(FileSystem* fs);

// The real file system.
class LocalFileSystem final : public FileSystem {
 public:
  Result<FileStatus> stat(const std::string& path) override;
  Result<FileStatus> lstat(const std::string& path) override;
  Result<void> create_dir_all(const std::string& path, std::uint32_t mode) override;
  Result<void> create_dir(const std::string& path, std::uint32_t mode) override;
  Result<std::string> read_file(const std::string& path) override;
  Result<void> rename(const std::string& from, const std::string& to) override;
  Result<void> remove_file(const std::string& path) override;
  Result<void> remove_dir(const std::string& path) override;
  Result<void> remove_tree(const std::string& path) override;
  Result<void> symlink(const std::string& target, const std::string& link_path) override;
  Result<std::string> read_link(const std::string& path) override;
  Result<void> set_permissions(const std::string& path, std::uint32_t mode) override;
  Result<std::vector<DirEntry>> list_dir(const std::string& path) override;
  Result<std::string> canonicalize(const std::string& path) override;
  Result<int> open(const std::string& path, int flags, std::uint32_t mode) override;
  Result<int> open_at(int dir_fd, const std::string& name, int flags) override;
  void close(int fd) override;
  Result<void> write_all(int fd, std::string_view data) override;
  Result<std::size_t> read(int fd, char* buf, std::size_t size) override;
  Result<void> fsync(int fd) override;
  Result<FileStatus> fstat(int fd) override;
  Result<FileStatus> stat_at(int dir_fd, const std::string& name) override;
  Result<void> fchmod(int fd, std::uint32_t mode) override;
  Result<void> clone(int src_fd, int dst_fd) override;
  Result<std::size_t> copy_range(int src_fd, int dst_fd, std::size_t size) override;
  Result<void> lock_exclusive(int fd) override;
  Result<std::vector<DirEntry>> list_dir_fd(int dir_fd) override;
};

// Closes a descriptor through fs::current() when it goes out of scope.
class FdGuard {
 public:
  explicit FdGuard(int fd = -1) : fd_(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  FdGuard(FdGuard&& o) noexcept : fd_(o.release()) {}
  ~FdGuard() { reset(); }
  int get() const { return fd_; }
  int release() { int f = fd_; fd_ = -1; return f; }
  void reset(int fd = -1) { if (fd_ >= 0) current().close(fd_); fd_ = fd; }
 private:
  int fd_;
};

// A descriptor opened for reading with the status of the node it names.
struct OpenedFile {
  FdGuard fd;
  FileStatus status;
};
// Opens `path` for reading without waiting on a FIFO, and refuses what could block or never end
// (FIFOs, sockets, devices) with IoError "the path is not a regular file". A directory is let
// through: it fails at its first read (EISDIR) like any unreadable file.
Result<OpenedFile> open_for_reading(const std::string& path);

// Path helpers (pure, no system calls).
// `base` joined with `rest`; `rest` is appended after one "/" (unless base is empty or ends in "/").
std::string join(std::string_view base, std::string_view rest);
// Parent of `path` as a path text ("" when it has none: "name" or "/").
std::string parent(std::string_view path);
// Last component of `path` ("" for "/" or "").
std::string_view file_name(std::string_view path);

// Seconds since the Unix epoch, 0 if the clock reads earlier.
std::uint64_t now_epoch_secs();
// The temporary directory: $TMPDIR, else "/tmp".
std::string temp_dir();

}  // namespace brindlex::fs
