// ScopedTempDir: a fresh, private directory under the temporary directory ($TMPDIR or /tmp) for
// one test, removed with everything in it when the object goes out of scope.
//
// The directory is created with mkdtemp (mode 0700) and removed through the real file system, never
// through a wrapper a test may have installed, so an injected fault cannot leave litter behind.
// Not thread-safe; one owner.
#pragma once

#include <string>
#include <string_view>

namespace brindlex::test {

class ScopedTempDir {
 public:
  // Creates the directory; aborts the test process if that is impossible (nothing sensible can
  // follow without it).
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  // Absolute path of the directory (no trailing "/").
  const std::string& path() const { return path_; }
  // path() joined with `relative` by one "/".
  std::string join(std::string_view relative) const;

 private:
  std::string path_;
};

// Writes `data` to `path` (created or truncated, mode 0666 less the umask) through the real file
// system; aborts on failure. For setting up fixtures.
void write_file(const std::string& path, std::string_view data);
// Reads the whole file at `path` through the real file system; aborts on failure.
std::string read_file(const std::string& path);
// True when something (any kind of node, links not followed) exists at `path`.
bool exists(const std::string& path);

}  // namespace brindlex::test
