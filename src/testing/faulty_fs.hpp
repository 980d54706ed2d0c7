// FaultyFileSystem: a FileSystem that forwards every call to the real LocalFileSystem and can make
// chosen calls fail with a chosen errno, so save failures, rollbacks and disk-full paths are tested
// on real directories.
//
// A fault names an operation, which call of it fails (1-based, counted from when the fault is
// added, among the calls that match its path filter), the errno to fail with, and whether every
// later matching call fails too. A failing call does nothing on disk. Descriptor calls (write_all,
// fsync, ...) are matched against the path the descriptor was opened with through this wrapper.
// Install it for a scope with ScopedFileSystem. Thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "fs.hpp"

namespace brindlex::test {

enum class FsOp : std::uint8_t {
  Stat, Lstat, CreateDirAll, CreateDir, ReadFile, Rename, RemoveFile, RemoveDir, RemoveTree, Symlink,
  ReadLink, SetPermissions, ListDir, Canonicalize, Open, OpenAt, WriteAll, Read, Fsync, Fstat,
  StatAt, Fchmod, Clone, CopyRange, LockExclusive,
  kCount
};

class FaultyFileSystem final : public fs::FileSystem {
 public:
  // Fails the `nth` (1-based) call of `op` from now on whose path contains `path_contains` (every
  // call when empty) with `os_errno`; with `sticky`, that call and every later matching one fail.
  void fail_nth(FsOp op, int nth, int os_errno, std::string path_contains = {}, bool sticky = false);
  // Shorthand for fail_nth(op, 1, os_errno, path_contains, /*sticky=*/true).
  void fail_always(FsOp op, int os_errno, std::string path_contains = {});
  // Removes every fault and zeroes the counters.
  void reset();
  // Number of calls of `op` made through this wrapper (failed ones included).
  int calls(FsOp op) const;
  // Number of calls that were made to fail.
  int injected() const;

  Result<fs::FileStatus> stat(const std::string& path) override;
  Result<fs::FileStatus> lstat(const std::string& path) override;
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
  Result<std::vector<fs::DirEntry>> list_dir(const std::string& path) override;
  Result<std::string> canonicalize(const std::string& path) override;
  Result<int> open(const std::string& path, int flags, std::uint32_t mode) override;
  Result<int> open_at(int dir_fd, const std::string& name, int flags) override;
  void close(int fd) override;
  Result<void> write_all(int fd, std::string_view data) override;
  Result<std::size_t> read(int fd, char* buf, std::size_t size) override;
  Result<void> fsync(int fd) override;
  Result<fs::FileStatus> fstat(int fd) override;
  Result<fs::FileStatus> stat_at(int dir_fd, const std::string& name) override;
  Result<void> fchmod(int fd, std::uint32_t mode) override;
  Result<void> clone(int src_fd, int dst_fd) override;
  Result<std::size_t> copy_range(int src_fd, int dst_fd, std::size_t size) override;
  Result<void> lock_exclusive(int fd) override;
  // Counted and failed as ListDir, matched against the path the descriptor was opened with.
  Result<std::vector<fs::DirEntry>> list_dir_fd(int dir_fd) override;

 private:
  struct Fault {
    FsOp op;
    int nth;
    int os_errno;
    std::string path_contains;
    bool sticky;
    int seen = 0;
    bool spent = false;
  };

  // Counts the call and returns the errno it must fail with, or 0 to let it through. A call with
  // two paths (rename, symlink) matches when either contains the filter.
  int check(FsOp op, const std::string& path, const std::string& other = {});
  std::string path_of(int fd) const;

  fs::LocalFileSystem local_;
  mutable std::mutex mu_;
  std::vector<Fault> faults_;
  std::array<int, static_cast<std::size_t>(FsOp::kCount)> calls_{};
  int injected_ = 0;
  std::unordered_map<int, std::string> fd_paths_;
};

// Installs a FileSystem as fs::current() for the lifetime of this object, then restores the real one.
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(fs::FileSystem& fs) { fs::install(&fs); }
  ~ScopedFileSystem() { fs::install(nullptr); }
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;
};

}  // namespace brindlex::test
