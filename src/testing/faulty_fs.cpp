#include "testing/faulty_fs.hpp"

namespace brindlex::test {

namespace {

std::unexpected<Error> injected_error(int os_errno) { return fail(Error::io(os_errno)); }

}  // namespace

void FaultyFileSystem::fail_nth(FsOp op, int nth, int os_errno, std::string path_contains, bool sticky) {
  std::lock_guard lock(mu_);
  faults_.push_back({op, nth, os_errno, std::move(path_contains), sticky});
}

void FaultyFileSystem::fail_always(FsOp op, int os_errno, std::string path_contains) {
  fail_nth(op, 1, os_errno, std::move(path_contains), /*sticky=*/true);
}

void FaultyFileSystem::reset() {
  std::lock_guard lock(mu_);
  faults_.clear();
  calls_.fill(0);
  injected_ = 0;
}

int FaultyFileSystem::calls(FsOp op) const {
  std::lock_guard lock(mu_);
  return calls_[static_cast<std::size_t>(op)];
}

int FaultyFileSystem::injected() const {
  std::lock_guard lock(mu_);
  return injected_;
}

int FaultyFileSystem::check(FsOp op, const std::string& path, const std::string& other) {
  std::lock_guard lock(mu_);
  ++calls_[static_cast<std::size_t>(op)];
  int result = 0;
  for (Fault& f : faults_) {
    if (f.op != op || f.spent) continue;
    if (!f.path_contains.empty() && path.find(f.path_contains) == std::string::npos &&
        other.find(f.path_contains) == std::string::npos) {
      continue;
    }
    ++f.seen;
    if (f.seen < f.nth) continue;
    if (!f.sticky) f.spent = true;
    if (result == 0) result = f.os_errno;
  }
  if (result != 0) ++injected_;
  return result;
}

std::string FaultyFileSystem::path_of(int fd) const {
  std::lock_guard lock(mu_);
  auto it = fd_paths_.find(fd);
  return it == fd_paths_.end() ? std::string() : it->second;
}

Result<fs::FileStatus> FaultyFileSystem::stat(const std::string& path) {
  if (int e = check(FsOp::Stat, path)) return injected_error(e);
  return local_.stat(path);
}

Result<fs::FileStatus> FaultyFileSystem::lstat(const std::string& path) {
  if (int e = check(FsOp::Lstat, path)) return injected_error(e);
  return local_.lstat(path);
}

Result<void> FaultyFileSystem::create_dir_all(const std::string& path, std::uint32_t mode) {
  if (int e = check(FsOp::CreateDirAll, path)) return injected_error(e);
  return local_.create_dir_all(path, mode);
}

Result<void> FaultyFileSystem::create_dir(const std::string& path, std::uint32_t mode) {
  if (int e = check(FsOp::CreateDir, path)) return injected_error(e);
  return local_.create_dir(path, mode);
}

Result<std::string> FaultyFileSystem::read_file(const std::string& path) {
  if (int e = check(FsOp::ReadFile, path)) return injected_error(e);
  return local_.read_file(path);
}

Result<void> FaultyFileSystem::rename(const std::string& from, const std::string& to) {
  if (int e = check(FsOp::Rename, from, to)) return injected_error(e);
  return local_.rename(from, to);
}

Result<void> FaultyFileSystem::remove_file(const std::string& path) {
  if (int e = check(FsOp::RemoveFile, path)) return injected_error(e);
  return local_.remove_file(path);
}

Result<void> FaultyFileSystem::remove_dir(const std::string& path) {
  if (int e = check(FsOp::RemoveDir, path)) return injected_error(e);
  return local_.remove_dir(path);
}

Result<void> FaultyFileSystem::remove_tree(const std::string& path) {
  if (int e = check(FsOp::RemoveTree, path)) return injected_error(e);
  return local_.remove_tree(path);
}

Result<void> FaultyFileSystem::symlink(const std::string& target, const std::string& link_path) {
  if (int e = check(FsOp::Symlink, link_path, target)) return injected_error(e);
  return local_.symlink(target, link_path);
}

Result<std::string> FaultyFileSystem::read_link(const std::string& path) {
  if (int e = check(FsOp::ReadLink, path)) return injected_error(e);
  return local_.read_link(path);
}

Result<void> FaultyFileSystem::set_permissions(const std::string& path, std::uint32_t mode) {
  if (int e = check(FsOp::SetPermissions, path)) return injected_error(e);
  return local_.set_permissions(path, mode);
}

Result<std::vector<fs::DirEntry>> FaultyFileSystem::list_dir(const std::string& path) {
  if (int e = check(FsOp::ListDir, path)) return injected_error(e);
  return local_.list_dir(path);
}

Result<std::string> FaultyFileSystem::canonicalize(const std::string& path) {
  if (int e = check(FsOp::Canonicalize, path)) return injected_error(e);
  return local_.canonicalize(path);
}

Result<int> FaultyFileSystem::open(const std::string& path, int flags, std::uint32_t mode) {
  if (int e = check(FsOp::Open, path)) return injected_error(e);
  auto fd = local_.open(path, flags, mode);
  if (fd) {
    std::lock_guard lock(mu_);
    fd_paths_[*fd] = path;
  }
  return fd;
}

Result<int> FaultyFileSystem::open_at(int dir_fd, const std::string& name, int flags) {
  const std::string path = fs::join(path_of(dir_fd), name);
  if (int e = check(FsOp::OpenAt, path)) return injected_error(e);
  auto fd = local_.open_at(dir_fd, name, flags);
  if (fd) {
    std::lock_guard lock(mu_);
    fd_paths_[*fd] = path;
  }
  return fd;
}

void FaultyFileSystem::close(int fd) {
  {
    std::lock_guard lock(mu_);
    fd_paths_.erase(fd);
  }
  local_.close(fd);
}

Result<void> FaultyFileSystem::write_all(int fd, std::string_view data) {
  if (int e = check(FsOp::WriteAll, path_of(fd))) return injected_error(e);
  return local_.write_all(fd, data);
}

Result<std::size_t> FaultyFileSystem::read(int fd, char* buf, std::size_t size) {
  if (int e = check(FsOp::Read, path_of(fd))) return injected_error(e);
  return local_.read(fd, buf, size);
}

Result<void> FaultyFileSystem::fsync(int fd) {
  if (int e = check(FsOp::Fsync, path_of(fd))) return injected_error(e);
  return local_.fsync(fd);
}

Result<fs::FileStatus> FaultyFileSystem::fstat(int fd) {
  if (int e = check(FsOp::Fstat, path_of(fd))) return injected_error(e);
  return local_.fstat(fd);
}

Result<fs::FileStatus> FaultyFileSystem::stat_at(int dir_fd, const std::string& name) {
  if (int e = check(FsOp::StatAt, fs::join(path_of(dir_fd), name))) return injected_error(e);
  return local_.stat_at(dir_fd, name);
}

Result<void> FaultyFileSystem::fchmod(int fd, std::uint32_t mode) {
  if (int e = check(FsOp::Fchmod, path_of(fd))) return injected_error(e);
  return local_.fchmod(fd, mode);
}

Result<void> FaultyFileSystem::clone(int src_fd, int dst_fd) {
  if (int e = check(FsOp::Clone, path_of(dst_fd), path_of(src_fd))) return injected_error(e);
  return local_.clone(src_fd, dst_fd);
}

Result<std::size_t> FaultyFileSystem::copy_range(int src_fd, int dst_fd, std::size_t size) {
  if (int e = check(FsOp::CopyRange, path_of(dst_fd), path_of(src_fd))) return injected_error(e);
  return local_.copy_range(src_fd, dst_fd, size);
}

Result<void> FaultyFileSystem::lock_exclusive(int fd) {
  if (int e = check(FsOp::LockExclusive, path_of(fd))) return injected_error(e);
  return local_.lock_exclusive(fd);
}

Result<std::vector<fs::DirEntry>> FaultyFileSystem::list_dir_fd(int dir_fd) {
  if (int e = check(FsOp::ListDir, path_of(dir_fd))) return injected_error(e);
  return local_.list_dir_fd(dir_fd);
}

}  // namespace brindlex::test
