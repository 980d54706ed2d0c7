#include "reflink.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <vector>

#include "events.hpp"

namespace brindlex::reflink {

namespace {

constexpr std::string_view kTarget = "brindlex::reflink";
constexpr std::size_t kHashBuffer = 65536;
// A chunk copies in well under 100 ms, so a long copy checks for an interrupt often enough.
constexpr std::size_t kCopyChunk = std::size_t{16} << 20;

// A clone failure that must not be papered over by a copy: the source or the target's directory is
// missing, access is denied, or the target appeared meanwhile.
bool ends_the_clone(int os_errno) {
  switch (os_errno) {
    case ENOENT: case EACCES: case EPERM: case EEXIST: return true;
    default: return false;
  }
}

// Why a node is refused as a source: it is not a regular file.
std::string not_regular_reason(std::uint32_t mode) {
  const char* what = "not a regular file";
  if (S_ISDIR(mode)) what = "a directory";
  else if (S_ISFIFO(mode)) what = "a FIFO";
  else if (S_ISSOCK(mode)) what = "a socket";
  else if (S_ISCHR(mode)) what = "a character device";
  else if (S_ISBLK(mode)) what = "a block device";
  return std::string("the source path is not an existing regular file: the source is ") + what;
}

Error clone_failed(std::string_view src, std::string_view dst, const std::string& reason) {
  return Error::reflink_failed("cannot place " + brindlex::quoted(src) + " at " + brindlex::quoted(dst) + ": " + reason);
}

// Whether copy_file_range cannot serve this pair at all, so a read/write loop must.
bool copy_range_unsupported(int os_errno) {
  return os_errno == EXDEV || os_errno == EINVAL || os_errno == ENOSYS || os_errno == EOPNOTSUPP;
}

// Whether the target's file system cannot make unnamed temporaries.
bool tmpfile_unsupported(int os_errno) {
  return os_errno == EOPNOTSUPP || os_errno == EISDIR || os_errno == EINVAL || os_errno == ENOENT;
}

// Copies up to `length` bytes from where both descriptors are by reading and writing; fewer where
// the source ends first.
Result<std::uint64_t> read_write_span(fs::FileSystem& files, int src_fd, int dst_fd, std::uint64_t length,
                                      const CloneOptions& options) {
  std::vector<char> buf(1 << 20);
  std::uint64_t done = 0;
  while (done < length) {
    if (options.interrupted && options.interrupted()) return fail(Error::interrupted());
    auto n = files.read(src_fd, buf.data(), std::min<std::uint64_t>(buf.size(), length - done));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (auto w = files.write_all(dst_fd, std::string_view(buf.data(), *n)); !w) return fail(w.error());
    done += *n;
  }
  return done;
}

// Moves bytes from one open file to another: by copy_file_range (which the kernel may serve by
// sharing blocks), or by reading and writing once the file system refuses it for this pair.
class Copier {
 public:
  Copier(fs::FileSystem& files, int src_fd, int dst_fd, const CloneOptions& options)
      : files_(files), src_fd_(src_fd), dst_fd_(dst_fd), options_(options) {}

  // Copies `length` bytes (fewer where the source ends first) from where both descriptors are.
  Result<std::uint64_t> span(std::uint64_t length) {
    std::uint64_t done = 0;
    bool more = false;  // the last chunk came whole, so the file is large: check before the next
    while (done < length) {
      if (by_read_write_) {
        auto rest = read_write_span(files_, src_fd_, dst_fd_, length - done, options_);
        if (!rest) return rest;
        return done + *rest;
      }
      if (more && options_.interrupted && options_.interrupted()) return fail(Error::interrupted());
      auto n = files_.copy_range(src_fd_, dst_fd_, std::min<std::uint64_t>(kCopyChunk, length - done));
      if (!n) {
        // A refused copy_file_range moved nothing, so both offsets are where they were.
        if (!ranged_ && copy_range_unsupported(n.error().os_errno())) {
          by_read_write_ = true;
          continue;
        }
        return fail(n.error());
      }
      if (*n == 0) break;
      ranged_ = true;
      done += *n;
      more = *n == kCopyChunk;
    }
    return done;
  }

  // Copies the stretches of data of a file of `size` bytes and leaves the holes between them holes,
  // as `cp` does: a sparse disk image stays as small as it was. Returns the size placed.
  Result<std::uint64_t> data_only(std::uint64_t size) {
    std::uint64_t at = 0;
    while (at < size) {
      auto data = files_.next_data(src_fd_, at);
      if (!data) return fail(data.error());
      if (!*data || (*data)->begin >= size) break;
      const std::uint64_t begin = (*data)->begin;
      const std::uint64_t end = std::min((*data)->end, size);
      if (auto r = files_.seek(src_fd_, begin); !r) return fail(r.error());
      if (auto r = files_.seek(dst_fd_, begin); !r) return fail(r.error());
      auto n = span(end - begin);
      if (!n) return n;
      at = begin + *n;
      // A source that shrank meanwhile is caught by the check after the copy.
      if (*n < end - begin) break;
    }
    if (auto r = files_.truncate(dst_fd_, size); !r) return fail(r.error());
    return size;
  }

 private:
  fs::FileSystem& files_;
  int src_fd_;
  int dst_fd_;
  const CloneOptions& options_;
  bool ranged_ = false;         // copy_file_range has copied something
  bool by_read_write_ = false;  // copy_file_range cannot serve this pair
};

// Copies the whole of `source` (at offset 0) into the empty `dst_fd`; returns the bytes placed.
Result<std::uint64_t> copy_contents(fs::FileSystem& files, const fs::OpenedFile& source, int dst_fd,
                                    const CloneOptions& options) {
  Copier copier(files, source.fd.get(), dst_fd, options);
  if (fs::may_have_holes(source.status)) return copier.data_only(source.status.size);
  return copier.span(std::numeric_limits<std::uint64_t>::max());
}

// Gives `fd` the source's time when asked, and its final bits when the umask narrowed the ones it
// was created with; tells the caller what it placed.
Result<void> settle(fs::FileSystem& files, int fd, std::uint32_t mode, const fs::FileStatus& source,
                    const CloneOptions& options) {
  if (options.keep_mtime) {
    if (auto r = files.set_mtime(fd, source.mtime_ns); !r) return r;
  }
  auto now = files.fstat(fd);
  if (options.placed != nullptr) {
    if (!now) return fail(now.error());
    *options.placed = fs::node_id(*now);
  }
  if (now && (now->mode & 07777) == mode) return {};
  return files.fchmod(fd, mode);
}

// The source, opened without waiting on a FIFO and checked on the descriptor, so what is read is
// what was checked.
using Source = fs::OpenedFile;

Result<Source> checked_source(Result<fs::OpenedFile> opened, const std::string& src, std::string_view shown,
                              const CloneOptions& options) {
  if (!opened) {
    if (options.expect && gone_since_listed(opened.error().os_errno())) {
      return fail(source_changed(src, "vanished since it was listed"));
    }
    return fail(clone_failed(src, shown, opened.error().payload()));
  }
  if (options.expect) {
    if (auto why = unlike_listing(opened->status, *options.expect)) return fail(source_changed(src, *why));
  }
  // A FIFO or a device listed as it still is is refused.
  if (opened->status.kind != fs::NodeKind::File) {
    return fail(clone_failed(src, shown, not_regular_reason(opened->status.mode)));
  }
  return opened;
}

// Whether the source still has the size and time it was opened with, once its bytes are read: a
// writer that changed it meanwhile may have left a mix of old and new bytes in the copy.
Result<void> still_as_opened(fs::FileSystem& files, const Source& source, const std::string& src,
                             const CloneOptions& options) {
  if (!options.expect) return {};
  auto now = files.fstat(source.fd.get());
  if (!now) return fail(now.error());
  if (now->size != source.status.size || now->mtime_ns != source.status.mtime_ns) {
    return fail(source_changed(src, "changed while it was being copied"));
  }
  return {};
}

// The permission bits the target is created with and ends with.
std::uint32_t create_mode_for(const CloneOptions& options, const Source& source) {
  return options.final_mode ? (*options.final_mode | (source.status.mode & options.bits_from_source)) : 0666;
}
std::uint32_t final_mode_for(const CloneOptions& options, const Source& source) {
  return options.final_mode ? create_mode_for(options, source) : source.status.mode & 07777;
}

bool known_unclonable(const CloneMemory* memory, dev_t dev) {
  return memory != nullptr && std::ranges::find(memory->clone_unsupported, dev) != memory->clone_unsupported.end();
}

// The clone, made in place at `name`. Returns nullopt when the file system cannot clone this pair
// (nothing is left at `name` then) so that the caller copies instead.
Result<std::optional<CloneOutcome>> try_clone(fs::FileSystem& files, const Source& source, const std::string& src,
                                              int dir_fd, std::string_view name, std::string_view shown,
                                              const CloneOptions& options, CloneMemory* memory,
                                              const std::function<void()>& on_created) {
  const std::uint32_t create_mode = create_mode_for(options, source);
  auto d = files.open_at(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL, create_mode);
  if (!d) return fail(clone_failed(src, shown, d.error().payload()));
  fs::FdGuard dst(files, *d);
  if (on_created) on_created();
  auto cloned = files.clone(source.fd.get(), dst.get());
  if (!cloned) {
    dst.reset();
    // The empty file is ours: it was created exclusively just now.
    (void)files.unlink_at(dir_fd, name, false);
    const int e = cloned.error().os_errno();
    if (ends_the_clone(e)) return fail(clone_failed(src, shown, cloned.error().payload()));
    if (memory != nullptr) memory->clone_unsupported.push_back(source.status.dev);
    return std::optional<CloneOutcome>();
  }
  const std::uint32_t mode = final_mode_for(options, source);
  auto settled = still_as_opened(files, source, src, options);
  if (settled) settled = settle(files, dst.get(), mode, source.status, options);
  if (!settled) {
    dst.reset();
    (void)files.unlink_at(dir_fd, name, false);
    return fail(settled.error());
  }
  return std::optional<CloneOutcome>(CloneOutcome());
}

// The byte copy: into an unnamed temporary linked under `name` when complete, or, where the caller
// asks (CloneMemory::copy_in_place) or the file system has no unnamed temporaries, into `name`
// itself (removed again when the copy fails).
Result<CloneOutcome> copy_into(fs::FileSystem& files, const Source& source, const std::string& src, int dir_fd,
                               std::string_view name, std::string_view shown, const CloneOptions& options,
                               CloneMemory* memory, const std::function<void()>& on_created) {
  const std::uint32_t mode = final_mode_for(options, source);
  const std::uint32_t create_mode = create_mode_for(options, source);
  bool unnamed = memory == nullptr || !memory->copy_in_place;
  fs::FdGuard dst;
  if (unnamed) {
    auto t = files.open_tmpfile(dir_fd, create_mode);
    if (t) {
      dst = fs::FdGuard(files, *t);
    } else if (tmpfile_unsupported(t.error().os_errno())) {
      unnamed = false;
      if (memory != nullptr) memory->copy_in_place = true;
    } else {
      return fail(clone_failed(src, shown, t.error().payload()));
    }
  }
  if (!unnamed) {
    auto d = files.open_at(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL, create_mode);
    if (!d) return fail(clone_failed(src, shown, d.error().payload()));
    dst = fs::FdGuard(files, *d);
    if (on_created) on_created();
  }
  auto drop = [&] {
    dst.reset();
    if (!unnamed) (void)files.unlink_at(dir_fd, name, false);
  };
  auto copied = copy_contents(files, source, dst.get(), options);
  if (!copied) {
    drop();
    if (copied.error().kind() == ErrorKind::Interrupted) return fail(copied.error());
    return fail(clone_failed(src, shown, copied.error().payload()));
  }
  auto settled = still_as_opened(files, source, src, options);
  if (settled) settled = settle(files, dst.get(), mode, source.status, options);
  if (!settled) {
    drop();
    return fail(settled.error());
  }
  if (unnamed) {
    if (auto linked = files.link_tmpfile(dst.get(), dir_fd, name); !linked) {
      return fail(clone_failed(src, shown, linked.error().payload()));
    }
    if (on_created) on_created();
  }
  return CloneOutcome(*copied);
}

void emit_clone_event(events::Sink& sink, std::string_view src, std::string_view dst, const CloneOutcome& outcome) {
  if (!reports_each_file(sink)) return;
  if (outcome) {
    events::emit(sink, kTarget, events::Level::Debug, "copied file",
                 {{"src", std::string(src)}, {"dst", std::string(dst)}, {"bytes", std::to_string(*outcome)}});
  } else {
    events::emit(sink, kTarget, events::Level::Debug, "reflinked file",
                 {{"src", std::string(src)}, {"dst", std::string(dst)}});
  }
}

}  // namespace

std::optional<std::string_view> unlike_listing(const fs::FileStatus& opened, const Listed& listed) {
  if (opened.size != listed.size || opened.mtime_ns != listed.mtime_ns) return "changed since it was listed";
  if (opened.kind == fs::NodeKind::Directory) return "is no longer a regular file";
  return std::nullopt;
}

bool gone_since_listed(int os_errno) { return os_errno == ENOENT || os_errno == ENOTDIR || os_errno == ESTALE; }

Error source_changed(std::string_view src, std::string_view what) {
  return Error::source_changed("source " + brindlex::quoted(src) + " " + std::string(what));
}

bool reports_each_file(events::Sink& sink) { return events::enabled(sink, kTarget, events::Level::Debug); }

Result<CloneOutcome> clone_into(fs::FileSystem& files, Result<fs::OpenedFile> opened, const std::string& src,
                                int dir_fd, std::string_view name, std::string_view shown, const CloneOptions& options,
                                CloneMemory* memory, const std::function<void()>& on_created) {
  auto source = checked_source(std::move(opened), src, shown, options);
  if (!source) return fail(source.error());
  if (!known_unclonable(memory, source->status.dev)) {
    auto cloned = try_clone(files, *source, src, dir_fd, name, shown, options, memory, on_created);
    if (!cloned) return fail(cloned.error());
    if (*cloned) {
      emit_clone_event(options.sink != nullptr ? *options.sink : events::installed(), src, shown, **cloned);
      return **cloned;
    }
  }
  auto copied = copy_into(files, *source, src, dir_fd, name, shown, options, memory, on_created);
  if (copied) emit_clone_event(options.sink != nullptr ? *options.sink : events::installed(), src, shown, *copied);
  return copied;
}

Result<ContentHash> compute_hash(const std::string& path, fs::FileSystem& files) {
  auto opened = fs::open_with_status(files, path);
  if (!opened) return fail(opened.error());
  return compute_hash(*opened, files);
}

Result<ContentHash> compute_hash(const fs::OpenedFile& source, fs::FileSystem& files) {
  if (auto readable = fs::check_readable(source.status); !readable) return fail(readable.error());
  const fs::FdGuard& fd = source.fd;

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  std::unique_ptr<char[]> buf(new char[kHashBuffer]);
  while (true) {
    auto n = files.read(fd.get(), buf.get(), kHashBuffer);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.get(), *n);
  }
  ContentHash out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
  return out;
}

}  // namespace brindlex::reflink
