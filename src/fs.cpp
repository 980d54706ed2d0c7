#include "fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

namespace brindlex::fs {

namespace {

std::unexpected<Error> os_error() { return fail(Error::io(errno)); }

// The OS reads a path up to its first NUL, so a path holding one would name a different file.
bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

std::unexpected<Error> nul_error() { return fail(Error::io_message("path contains a NUL byte")); }

NodeKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return NodeKind::File;
  if (S_ISDIR(mode)) return NodeKind::Directory;
  if (S_ISLNK(mode)) return NodeKind::Symlink;
  return NodeKind::Other;
}

FileStatus status_of(const struct stat& st) {
  FileStatus out;
  out.kind = kind_of(st.st_mode);
  out.size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec >= 0) {
    out.mtime_ns = static_cast<u128>(st.st_mtim.tv_sec) * 1'000'000'000u +
                   static_cast<u128>(st.st_mtim.tv_nsec);
  }
  out.mode = st.st_mode;
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  return out;
}

// Lists the names of an open directory stream (without "." and "..") and closes it.
Result<std::vector<DirEntry>> read_and_close(DIR* dir) {
  std::vector<DirEntry> out;
  while (true) {
    errno = 0;
    dirent* ent = ::readdir(dir);
    if (ent == nullptr) break;
    std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    NodeKind kind = NodeKind::Other;
    switch (ent->d_type) {
      case DT_REG: kind = NodeKind::File; break;
      case DT_DIR: kind = NodeKind::Directory; break;
      case DT_LNK: kind = NodeKind::Symlink; break;
      default: break;
    }
    out.push_back({std::string(name), kind});
  }
  const int saved = errno;
  ::closedir(dir);
  if (saved != 0) return fail(Error::io(saved));
  return out;
}

LocalFileSystem g_local;
std::atomic<FileSystem*> g_current{nullptr};

// Removes the contents of the open directory `dir_fd`, then nothing else; links are not followed.
Result<void> remove_contents_at(int dir_fd) {
  const int dup_fd = ::dup(dir_fd);
  if (dup_fd < 0) return os_error();
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    const int saved = errno;
    ::close(dup_fd);
    return fail(Error::io(saved));
  }
  auto listed = read_and_close(dir);
  if (!listed) return fail(listed.error());
  for (const DirEntry& entry : *listed) {
    const std::string& name = entry.name;
    bool is_dir = entry.kind == NodeKind::Directory;
    if (entry.kind == NodeKind::Other) {  // the file system did not say, or a special node
      struct stat st;
      if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      const int child = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) return os_error();
      auto r = remove_contents_at(child);
      ::close(child);
      if (!r) return r;
      if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) return os_error();
    } else if (::unlinkat(dir_fd, name.c_str(), 0) != 0) {
      return os_error();
    }
  }
  return {};
}

}  // namespace

FileSystem& current() {
  FileSystem* fs = g_current.load(std::memory_order_acquire);
  return fs != nullptr ? *fs : g_local;
}

void install(FileSystem* fs) { g_current.store(fs, std::memory_order_release); }

Result<FileStatus> LocalFileSystem::stat(const std::string& path) {
  if (has_nul(path)) return nul_error();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return os_error();
  return status_of(st);
}

Result<FileStatus> LocalFileSystem::lstat(const std::string& path) {
  if (has_nul(path)) return nul_error();
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return os_error();
  return status_of(st);
}

Result<void> LocalFileSystem::create_dir_all(const std::string& path, std::uint32_t mode) {
  if (has_nul(path)) return nul_error();
  if (path.empty()) return fail(Error::io(ENOENT));
  if (::mkdir(path.c_str(), mode) == 0) return {};
  if (errno == EEXIST) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(Error::io(EEXIST));
  }
  if (errno != ENOENT) return os_error();
  const std::string up = parent(path);
  if (up.empty() || up == path) return fail(Error::io(ENOENT));
  if (auto r = create_dir_all(up, mode); !r) return r;
  if (::mkdir(path.c_str(), mode) == 0) return {};
  if (errno == EEXIST) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  }
  return os_error();
}

Result<void> LocalFileSystem::create_dir(const std::string& path, std::uint32_t mode) {
  if (has_nul(path)) return nul_error();
  if (::mkdir(path.c_str(), mode) != 0) return os_error();
  return {};
}

Result<std::string> LocalFileSystem::read_file(const std::string& path) {
  if (has_nul(path)) return nul_error();
  // Non-blocking and checked like open_for_reading: a FIFO or device must not hang or never end.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return os_error();
  FdGuard guard(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_error();
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return fail(Error::io_message("the path is not a regular file"));
  std::string out;
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<void> LocalFileSystem::rename(const std::string& from, const std::string& to) {
  if (has_nul(from) || has_nul(to)) return nul_error();
  if (::rename(from.c_str(), to.c_str()) != 0) return os_error();
  return {};
}

Result<void> LocalFileSystem::remove_file(const std::string& path) {
  if (has_nul(path)) return nul_error();
  if (::unlink(path.c_str()) != 0) return os_error();
  return {};
}

Result<void> LocalFileSystem::remove_dir(const std::string& path) {
  if (has_nul(path)) return nul_error();
  if (::rmdir(path.c_str()) != 0) return os_error();
  return {};
}

Result<void> LocalFileSystem::remove_tree(const std::string& path) {
  if (has_nul(path)) return nul_error();
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_error();
  auto r = remove_contents_at(fd);
  ::close(fd);
  if (!r) return r;
  if (::rmdir(path.c_str()) != 0) return os_error();
  return {};
}

Result<void> LocalFileSystem::symlink(const std::string& target, const std::string& link_path) {
  if (has_nul(target) || has_nul(link_path)) return nul_error();
  if (::symlink(target.c_str(), link_path.c_str()) != 0) return os_error();
  return {};
}

Result<std::string> LocalFileSystem::read_link(const std::string& path) {
  if (has_nul(path)) return nul_error();
  std::string buf(256, '\0');
  while (true) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return os_error();
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Result<void> LocalFileSystem::set_permissions(const std::string& path, std::uint32_t mode) {
  if (has_nul(path)) return nul_error();
  if (::chmod(path.c_str(), mode) != 0) return os_error();
  return {};
}

Result<std::vector<DirEntry>> LocalFileSystem::list_dir(const std::string& path) {
  if (has_nul(path)) return nul_error();
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return os_error();
  return read_and_close(dir);
}

Result<std::string> LocalFileSystem::canonicalize(const std::string& path) {
  if (has_nul(path)) return nul_error();
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return os_error();
  std::string out(resolved);
  std::free(resolved);
  return out;
}

Result<int> LocalFileSystem::open(const std::string& path, int flags, std::uint32_t mode) {
  if (has_nul(path)) return nul_error();
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return os_error();
  return fd;
}

Result<int> LocalFileSystem::open_at(int dir_fd, const std::string& name, int flags) {
  if (has_nul(name)) return nul_error();
  const int fd = ::openat(dir_fd, name.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return os_error();
  return fd;
}

void LocalFileSystem::close(int fd) { ::close(fd); }

Result<void> LocalFileSystem::write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    if (n == 0) return fail(Error::io_message("failed to write whole buffer"));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> LocalFileSystem::read(int fd, char* buf, std::size_t size) {
  while (true) {
    const ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_error();
  }
}

Result<void> LocalFileSystem::fsync(int fd) {
  if (::fsync(fd) != 0) return os_error();
  return {};
}

Result<FileStatus> LocalFileSystem::fstat(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_error();
  return status_of(st);
}

Result<FileStatus> LocalFileSystem::stat_at(int dir_fd, const std::string& name) {
  if (has_nul(name)) return nul_error();
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error();
  return status_of(st);
}

Result<void> LocalFileSystem::fchmod(int fd, std::uint32_t mode) {
  if (::fchmod(fd, mode) != 0) return os_error();
  return {};
}

Result<void> LocalFileSystem::clone(int src_fd, int dst_fd) {
  if (::ioctl(dst_fd, FICLONE, src_fd) != 0) return os_error();
  return {};
}

Result<std::size_t> LocalFileSystem::copy_range(int src_fd, int dst_fd, std::size_t size) {
  while (true) {
    const ssize_t n = ::copy_file_range(src_fd, nullptr, dst_fd, nullptr, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_error();
  }
}

Result<void> LocalFileSystem::lock_exclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return os_error();
  }
  return {};
}

Result<std::vector<DirEntry>> LocalFileSystem::list_dir_fd(int dir_fd) {
  // fdopendir takes over the descriptor it is given, so it gets a duplicate.
  const int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return os_error();
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    const int saved = errno;
    ::close(dup_fd);
    return fail(Error::io(saved));
  }
  ::rewinddir(dir);
  return read_and_close(dir);
}

Result<OpenedFile> open_for_reading(const std::string& path) {
  FileSystem& files = current();
  auto opened = files.open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened) return fail(opened.error());
  FdGuard fd(*opened);
  auto status = files.fstat(fd.get());
  if (!status) return fail(status.error());
  if (status->kind != NodeKind::File && status->kind != NodeKind::Directory) {
    return fail(Error::io_message("the path is not a regular file"));
  }
  return OpenedFile{std::move(fd), *status};
}

std::string join(std::string_view base, std::string_view rest) {
  std::string out(base);
  if (!out.empty() && out.back() != '/' && !rest.empty()) out += '/';
  out += rest;
  return out;
}

std::string parent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return path.size() > 1 ? "/" : "";
  std::string_view up = path.substr(0, slash);
  while (up.size() > 1 && up.back() == '/') up.remove_suffix(1);
  return std::string(up);
}

std::string_view file_name(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::uint64_t now_epoch_secs() {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(ts.tv_sec);
}

std::string temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

}  // namespace brindlex::fs
