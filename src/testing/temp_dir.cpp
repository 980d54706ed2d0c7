/*
 * Test helpers that create a private temporary directory and remove it afterwards, plus file
 * helpers that go straight to the OS and abort on any failure. The constructor makes the directory
 * with mkdtemp. The destructor first walks the tree and gives each directory its owner permissions
 * back, then removes the tree by name through an open handle on its parent. write_file, read_file
 * and exists let tests set up and inspect fixtures without going through the code under test.
 */
#include "testing/temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fs.hpp"

namespace brindlex::test {

namespace {

// Uses the errno left by the failed call, so it must run before anything else can change errno.
[[noreturn]] void die(const char* what, const std::string& path) {
  std::fprintf(stderr, "test fixture: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
  std::abort();
}

}  // namespace

ScopedTempDir::ScopedTempDir() {
  std::string pattern = fs::join(fs::temp_dir(), "brindlex-test-XXXXXX");
  // mkdtemp overwrites the trailing XXXXXX in place, so after success pattern holds the real
  // directory name.
  if (::mkdtemp(pattern.data()) == nullptr) die("cannot create temporary directory", pattern);
  path_ = std::move(pattern);
}

ScopedTempDir::~ScopedTempDir() {
  // Tests make files read-only (reflinked objects are 0444) and directories unwritable (to provoke
  // failures); give every directory its write bit back first so the tree can go.
  fs::FileSystem& local = fs::local();
  // The lambda recurses by passing itself as self. chmod runs before open, so a directory a test
  // made unreadable can still be listed.
  auto restore = [&](auto&& self, const std::string& dir) -> void {
    ::chmod(dir.c_str(), 0700);
    auto fd = local.open(dir, O_RDONLY | O_DIRECTORY);
    if (!fd) return;
    const fs::FdGuard guard(local, *fd);
    auto entries = local.list_dir(guard.get());
    if (!entries) return;
    for (const auto& e : *entries) {
      const std::string child = fs::join(dir, e.name);
      struct stat st;
      // lstat does not follow links, so a link to a directory is never descended into or chmodded.
      if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) self(self, child);
    }
  };
  restore(restore, path_);
  // Removal goes by name through the parent's handle. Its result is discarded, since a destructor
  // has nowhere to report it.
  if (auto parent = local.open(fs::parent(path_), O_RDONLY | O_DIRECTORY)) {
    const fs::FdGuard guard(local, *parent);
    (void)fs::remove_tree_at(local, guard.get(), fs::file_name(path_));
  }
}

std::string ScopedTempDir::join(std::string_view relative) const { return fs::join(path_, relative); }

void write_file(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) die("cannot create", path);
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    // A signal interrupted the write before anything was written, so it is retried; partial writes
    // are resumed through remove_prefix.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("cannot write", path);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

std::string read_file(const std::string& path) {
  fs::FileSystem& local = fs::local();
  auto opened = fs::open_for_reading(local, path);
  // A failed open is carried into r, so both failures reach the one error path below.
  auto r = opened ? fs::read_all(local, opened->fd.get(), opened->status.size) : Result<std::string>(fail(opened.error()));
  if (!r) {
    // die reports strerror(errno), so the OS error held in the Result is copied into errno first.
    errno = r.error().os_errno();
    die("cannot read", path);
  }
  return std::move(*r);
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling link still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace brindlex::test
