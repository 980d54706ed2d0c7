#include "reflink.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "events.hpp"
#include "fs.hpp"

namespace brindlex::reflink {

namespace {

constexpr std::string_view kTarget = "brindlex::reflink";
constexpr std::size_t kHashBuffer = 65536;
constexpr std::size_t kCopyChunk = std::size_t{1} << 30;

// A clone failure that must not be papered over by a copy: the source or the target's directory is
// missing, access is denied, or the target appeared meanwhile.
bool ends_the_clone(const Error& e) {
  switch (e.os_errno()) {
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

Error clone_failed(const std::string& src, const std::string& dst, const std::string& reason) {
  return Error::reflink_failed("reflink_or_copy " + brindlex::quoted(src) + " -> " + brindlex::quoted(dst) + ": " + reason);
}

// Whether copy_file_range cannot serve this pair at all, so a read/write loop must.
bool copy_range_unsupported(int os_errno) {
  return os_errno == EXDEV || os_errno == EINVAL || os_errno == ENOSYS || os_errno == EOPNOTSUPP;
}

Result<std::uint64_t> copy_by_read_write(int src_fd, int dst_fd, std::uint64_t done) {
  auto& sys = fs::current();
  std::vector<char> buf(1 << 20);
  while (true) {
    auto n = sys.read(src_fd, buf.data(), buf.size());
    if (!n) return fail(n.error());
    if (*n == 0) return done;
    if (auto w = sys.write_all(dst_fd, std::string_view(buf.data(), *n)); !w) return fail(w.error());
    done += *n;
  }
}

// Marks a copy whose caller sets the target's permission bits itself afterwards.
constexpr std::uint32_t kKeepMode = ~std::uint32_t{0};

// Copies the rest of `src_fd` into `dst_fd` from their current offsets and gives `dst_fd` the
// permission bits `mode` (unless it is kKeepMode). Returns the number of bytes copied.
Result<std::uint64_t> copy_contents(int src_fd, int dst_fd, std::uint32_t mode) {
  auto& sys = fs::current();
  std::uint64_t done = 0;
  while (true) {
    auto n = sys.copy_range(src_fd, dst_fd, kCopyChunk);
    if (!n) {
      // Nothing was written yet by copy_file_range, so the offsets are untouched.
      if (done == 0 && copy_range_unsupported(n.error().os_errno())) {
        auto r = copy_by_read_write(src_fd, dst_fd, 0);
        if (!r) return r;
        done = *r;
        break;
      }
      return fail(n.error());
    }
    if (*n == 0) break;
    done += *n;
  }
  if (mode != kKeepMode) {
    if (auto r = sys.fchmod(dst_fd, mode); !r) return fail(r.error());
  }
  return done;
}

// Step 1 and 2 of clone_file: make room for the target and give it a directory.
Result<void> prepare_target(const std::string& dst, bool parent_exists) {
  auto& sys = fs::current();
  if (sys.stat(dst)) {
    if (auto r = sys.remove_file(dst); !r) {
      return fail(Error::reflink_failed("failed to remove existing dst " + brindlex::quoted(dst) + ": " +
                                        r.error().payload()));
    }
  }
  if (parent_exists) return {};
  const std::string up = fs::parent(dst);
  if (!up.empty() && !sys.stat(up)) {
    if (auto r = sys.create_dir_all(up, 0777); !r) {
      return fail(Error::reflink_failed("failed to create parent dirs for " + brindlex::quoted(dst) + ": " +
                                        r.error().payload()));
    }
  }
  return {};
}

// Whether `path` is an existing regular file (following links).
bool is_regular_file(const std::string& path) {
  auto st = fs::current().stat(path);
  return st && st->kind == fs::NodeKind::File;
}

// The plain copy used when a clone cannot even start (the source or target cannot be opened for
// a reason other than the ones that end the operation).
Result<std::uint64_t> copy_by_path(const std::string& src, const std::string& dst) {
  auto& sys = fs::current();
  auto s = sys.open(src, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!s) return fail(s.error());
  fs::FdGuard src_fd(*s);
  auto st = sys.fstat(src_fd.get());
  if (!st) return fail(st.error());
  if (st->kind != fs::NodeKind::File) return fail(Error::io_message(not_regular_reason(st->mode)));
  auto d = sys.open(dst, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!d) return fail(d.error());
  fs::FdGuard dst_fd(*d);
  return copy_contents(src_fd.get(), dst_fd.get(), st->mode & 07777);
}

Result<CloneOutcome> fallback_copy(const std::string& src, const std::string& dst,
                                   const CloneOptions& options) {
  auto copied = copy_by_path(src, dst);
  if (copied) {
    if (options.final_mode) {
      if (auto r = fs::current().set_permissions(dst, *options.final_mode); !r) return fail(r.error());
    }
    return CloneOutcome(*copied);
  }
  if (!is_regular_file(src)) {
    return fail(clone_failed(src, dst, "the source path is not an existing regular file: " +
                                           copied.error().payload()));
  }
  return fail(clone_failed(src, dst, copied.error().payload()));
}

// clone_file without its event.
Result<CloneOutcome> clone_or_copy(const std::string& src, const std::string& dst, const CloneOptions& options) {
  if (!options.target_usually_absent) {
    if (auto r = prepare_target(dst, options.parent_exists); !r) return fail(r.error());
  }
  auto& sys = fs::current();

  // O_NONBLOCK so that a FIFO source cannot hold the call waiting for a writer; the node is then
  // checked on the opened descriptor, so what is read is what was checked.
  auto s = sys.open(src, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!s) {
    if (ends_the_clone(s.error())) return fail(clone_failed(src, dst, s.error().payload()));
    return fallback_copy(src, dst, options);
  }
  fs::FdGuard src_fd(*s);
  auto st = sys.fstat(src_fd.get());
  if (!st) return fail(clone_failed(src, dst, st.error().payload()));
  if (st->kind != fs::NodeKind::File) return fail(clone_failed(src, dst, not_regular_reason(st->mode)));

  // Created with its final bits where the caller has some, so that usually no chmod is needed.
  const std::uint32_t create_mode = options.final_mode.value_or(0666);
  auto d = sys.open(dst, O_WRONLY | O_CREAT | O_EXCL, create_mode);
  if (!d && options.target_usually_absent && d.error().os_errno() == EEXIST) {
    if (auto r = prepare_target(dst, options.parent_exists); !r) return fail(r.error());
    d = sys.open(dst, O_WRONLY | O_CREAT | O_EXCL, create_mode);
  }
  if (!d) {
    if (ends_the_clone(d.error())) return fail(clone_failed(src, dst, d.error().payload()));
    return fallback_copy(src, dst, options);
  }
  fs::FdGuard dst_fd(*d);

  CloneOutcome outcome;
  if (auto c = sys.clone(src_fd.get(), dst_fd.get()); !c) {
    if (ends_the_clone(c.error())) {
      dst_fd.reset();
      (void)sys.remove_file(dst);
      return fail(clone_failed(src, dst, c.error().payload()));
    }
    // The target is still empty and both offsets are at 0: copy into it.
    auto copied = copy_contents(src_fd.get(), dst_fd.get(), options.final_mode ? kKeepMode : st->mode & 07777);
    if (!copied) return fail(clone_failed(src, dst, copied.error().payload()));
    outcome = *copied;
  }
  if (options.final_mode) {
    // The creation mode passed through the umask; only a narrowed one needs setting again.
    auto now = sys.fstat(dst_fd.get());
    if (!now || (now->mode & 07777) != *options.final_mode) {
      if (auto r = sys.fchmod(dst_fd.get(), *options.final_mode); !r) return fail(r.error());
    }
  }
  return outcome;
}

void emit_clone_event(const std::string& src, const std::string& dst, const CloneOutcome& outcome) {
  if (!events::enabled(kTarget, events::Level::Debug)) return;
  if (outcome) {
    events::emit(kTarget, events::Level::Debug, "copied file",
                 {{"src", brindlex::quoted(src)}, {"dst", brindlex::quoted(dst)}, {"bytes", std::to_string(*outcome)}});
  } else {
    events::emit(kTarget, events::Level::Debug, "reflinked file",
                 {{"src", brindlex::quoted(src)}, {"dst", brindlex::quoted(dst)}});
  }
}

}  // namespace

Result<CloneOutcome> clone_file(const std::string& src, const std::string& dst, const CloneOptions& options) {
  auto outcome = clone_or_copy(src, dst, options);
  if (outcome) emit_clone_event(src, dst, *outcome);
  return outcome;
}

Result<CloneOutcome> clone_file(const std::string& src, const std::string& dst) {
  return clone_file(src, dst, CloneOptions{});
}

Result<ContentHash> compute_hash(const std::string& path) {
  auto& sys = fs::current();
  auto opened = fs::open_for_reading(path);
  if (!opened) return fail(opened.error());
  const fs::FdGuard& fd = opened->fd;

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  std::unique_ptr<char[]> buf(new char[kHashBuffer]);
  while (true) {
    auto n = sys.read(fd.get(), buf.get(), kHashBuffer);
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
