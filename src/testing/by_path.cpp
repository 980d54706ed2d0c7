#include "testing/by_path.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string_view>

#include "types.hpp"

namespace brindlex {

namespace {

// An open directory named by a host path ("" is the current directory).
Result<fs::FdGuard> open_directory(fs::FileSystem& files, const std::string& dir) {
  auto fd = files.open(dir.empty() ? std::string(".") : dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return fail(fd.error());
  return fs::FdGuard(files, *fd);
}

}  // namespace

namespace manifest {

Result<Manifest> load(const std::string& manifest_path, fs::FileSystem& files) {
  auto dir = open_directory(files, fs::parent(manifest_path));
  if (!dir) return fail(dir.error());
  return load_at(files, ManifestFile{dir->get(), std::string(fs::file_name(manifest_path)), manifest_path}, nullptr);
}

Result<void> save(const Manifest& manifest, const std::string& manifest_path, fs::FileSystem& files) {
  auto dir = open_directory(files, fs::parent(manifest_path));
  if (!dir) return fail(dir.error());
  auto saved = save_at(files, ManifestFile{dir->get(), std::string(fs::file_name(manifest_path)), manifest_path}, manifest);
  if (!saved) return fail(saved.error());
  return {};
}

}  // namespace manifest

namespace reflink {

Result<CloneOutcome> clone_file(const std::string& src, const std::string& dst, const CloneOptions& options,
                                fs::FileSystem& files) {
  const std::string up = fs::parent(dst);
  const std::string_view name = fs::file_name(dst);
  // Replace what is there: a status read through links finds it (a dangling link is left, and the
  // creation then reports that the target exists).
  if (files.stat(dst)) {
    auto dir = open_directory(files, up);
    auto removed = dir ? files.unlink_at(dir->get(), name, false) : Result<void>(fail(dir.error()));
    if (!removed) {
      const int e = removed.error().os_errno();
      // unlink reports a directory as EISDIR, as remove(3) would.
      const Error shown_error = e == EPERM || e == EISDIR ? Error::io(EISDIR) : removed.error();
      return fail(Error::reflink_failed("failed to remove existing dst " + brindlex::quoted(dst) + ": " +
                                        shown_error.payload()));
    }
  }
  if (!up.empty() && !files.stat(up)) {
    if (auto r = fs::create_dir_all(files, up, 0777); !r) {
      return fail(Error::reflink_failed("failed to create parent dirs for " + brindlex::quoted(dst) + ": " +
                                        r.error().payload()));
    }
  }
  auto dir = open_directory(files, up);
  if (!dir) {
    return fail(Error::reflink_failed("reflink_or_copy " + brindlex::quoted(src) + " -> " + brindlex::quoted(dst) +
                                      ": " + dir.error().payload()));
  }
  return clone_into(files, fs::open_with_status(files, src), src, dir->get(), name, dst, options);
}

}  // namespace reflink

}  // namespace brindlex
