// The mount: a libfuse session answering the kernel from a MountTree, and the thread that keeps the
// tree in step with the catalog.
#include "mount.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "events.hpp"
#include "mount_fuse.hpp"
#include "mount_source.hpp"
#include "mount_tree.hpp"

extern char** environ;

namespace brindlex {
namespace {

constexpr std::string_view kTarget = "brindlex::mount";
constexpr const char* kFsName = "brindlex";
// How long the kernel may keep a name or a status without asking again. Long, because every change
// of the catalog is pushed to the kernel as an invalidation.
constexpr double kCacheSeconds = 60.0;
constexpr auto kReloadPeriod = std::chrono::milliseconds(100);

using Tree = std::shared_ptr<const MountTree>;

}  // namespace

struct Mount::Impl {
  const fuse3::FuseLibrary* lib = nullptr;
  MountSource source;
  std::string mountpoint;
  MountOptions options;
  uid_t uid = getuid();
  gid_t gid = getgid();
  dev_t device = 0;  // the mount's device, for aborting its connection
  fuse3::Session* session = nullptr;

  // The source each inode was last opened on, so that its kernel page cache is kept while the source
  // stays the same node unchanged (its change time cannot be set back), and dropped otherwise.
  struct Opened {
    dev_t dev;
    ino_t ino;
    u128 ctime_ns;
    u128 mtime_ns;
    std::uint64_t size;
    bool operator==(const Opened&) const = default;
  };
  std::mutex opened_mutex;
  std::unordered_map<std::uint64_t, Opened> last_opened;  // GUARDED_BY(opened_mutex)

  std::mutex tree_mutex;
  Tree tree;  // GUARDED_BY(tree_mutex)

  std::mutex state_mutex;
  std::condition_variable state_changed;
  bool stopping = false;  // GUARDED_BY(state_mutex)
  bool ended = false;     // GUARDED_BY(state_mutex): the session's loop has returned
  bool unmounted = false;
  std::thread loop_thread;
  std::thread reload_thread;

  explicit Impl(MountSource s) : source(std::move(s)) {}

  Tree current() {
    std::lock_guard lock(tree_mutex);
    return tree;
  }
  void reload();
  void reload_loop();
  void serve();
};

namespace {

// ---- Status as the kernel sees it -------------------------------------------------------------

struct timespec to_timespec(u128 ns) {
  constexpr u128 kBillion = 1'000'000'000u;
  return timespec{static_cast<time_t>(ns / kBillion), static_cast<long>(ns % kBillion)};
}

struct stat status_of(const Mount::Impl& m, const MountTree& tree, const MountTree::Node& node) {
  struct stat st{};
  const CatalogEntry* entry = tree.entry(node);
  st.st_ino = node.ino;
  st.st_uid = m.uid;
  st.st_gid = m.gid;
  st.st_blksize = 4096;
  if (node.directory) {
    st.st_mode = S_IFDIR | 0555;
    st.st_nlink = 2 + node.subdirs;
  } else {
    const bool executable = entry != nullptr && (entry->node.mode & 0111) != 0;
    st.st_mode = S_IFREG | (executable ? 0555 : 0444);
    st.st_nlink = 1;
    st.st_size = static_cast<off_t>(entry != nullptr ? entry->metadata.size_bytes : 0);
    st.st_blocks = (st.st_size + 511) / 512;
  }
  const struct timespec time = to_timespec(entry != nullptr && entry->metadata.mtime_ns != 0
                                               ? entry->metadata.mtime_ns
                                               : tree.listing().updated_ns);
  st.st_mtim = st.st_ctim = st.st_atim = time;
  return st;
}

fuse3::EntryParam entry_of(const Mount::Impl& m, const MountTree& tree, const MountTree::Node& node) {
  fuse3::EntryParam e{};
  e.ino = node.ino;
  e.generation = 1;
  e.attr = status_of(m, tree, node);
  e.attr_timeout = kCacheSeconds;
  e.entry_timeout = kCacheSeconds;
  return e;
}

// ---- Requests ---------------------------------------------------------------------------------

// The library every request is answered with, set before the first session starts.
std::atomic<const fuse3::FuseLibrary*> g_library{nullptr};

Mount::Impl& impl_of(fuse3::req_t req, const fuse3::FuseLibrary*& lib) {
  lib = g_library.load(std::memory_order_acquire);
  return *static_cast<Mount::Impl*>(lib->req_userdata(req));
}

// Replies straight from the source file into the device where the kernel can (no copy through
// this process).
void on_init(void*, fuse3::ConnInfo* conn) {
  if ((conn->capable & fuse3::kCapSpliceWrite) != 0) conn->want |= fuse3::kCapSpliceWrite;
}

void on_lookup(fuse3::req_t req, fuse3::ino_t parent, const char* name) {
  const fuse3::FuseLibrary* lib;
  Mount::Impl& m = impl_of(req, lib);
  Tree tree = m.current();
  const MountTree::Node* dir = tree->find(parent);
  if (dir == nullptr) return (void)lib->reply_err(req, ENOENT);
  if (!dir->directory) return (void)lib->reply_err(req, ENOTDIR);
  const MountTree::Node* found = tree->child(*dir, name);
  if (found == nullptr) return (void)lib->reply_err(req, ENOENT);
  const fuse3::EntryParam e = entry_of(m, *tree, *found);
  lib->reply_entry(req, &e);
}

// Inode numbers are never reused while mounted, so the kernel's lookup counts need no keeping.
void on_forget(fuse3::req_t req, fuse3::ino_t, std::uint64_t) {
  const fuse3::FuseLibrary* lib;
  impl_of(req, lib);
  lib->reply_none(req);
}

void on_getattr(fuse3::req_t req, fuse3::ino_t ino, fuse3::FileInfo*) {
  const fuse3::FuseLibrary* lib;
  Mount::Impl& m = impl_of(req, lib);
  Tree tree = m.current();
  const MountTree::Node* node = tree->find(ino);
  if (node == nullptr) return (void)lib->reply_err(req, ENOENT);
  const struct stat st = status_of(m, *tree, *node);
  lib->reply_attr(req, &st, kCacheSeconds);
}

// With allow_other, the kernel lets anyone read what the tree shows (0444), and this process reads
// the source with its own rights: a caller other than the mounting user must be one whom the
// source's own mode lets read it, so the mount never hands out bytes the caller could not read.
bool caller_may_read(const Mount::Impl& m, const fuse3::FuseLibrary& lib, fuse3::req_t req, int fd) {
  const fuse3::Context* caller = lib.req_ctx(req);
  if (!m.options.allow_other || caller == nullptr || caller->uid == m.uid || caller->uid == 0) return true;
  struct stat st{};
  if (fstat(fd, &st) != 0) return false;
  if (caller->uid == st.st_uid) return (st.st_mode & S_IRUSR) != 0;
  if (caller->gid == st.st_gid) return (st.st_mode & S_IRGRP) != 0;
  return (st.st_mode & S_IROTH) != 0;
}

void on_open(fuse3::req_t req, fuse3::ino_t ino, fuse3::FileInfo* fi) {
  const fuse3::FuseLibrary* lib;
  Mount::Impl& m = impl_of(req, lib);
  if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC) != 0) return (void)lib->reply_err(req, EROFS);
  Tree tree = m.current();
  const MountTree::Node* node = tree->find(ino);
  if (node == nullptr) return (void)lib->reply_err(req, ENOENT);
  const CatalogEntry* entry = tree->entry(*node);
  if (node->directory || entry == nullptr) return (void)lib->reply_err(req, EISDIR);
  fs::FileSystem& files = fs::local();
  auto opened = open_entry_bytes(files, tree->listing(), *entry);
  if (!opened) {
    events::emit(kTarget, events::Level::Warn, "cannot open the file of an entry",
                 {{"path", entry->virtual_path.text()}, {"error", opened.error().display()}});
    const int why = opened.error().os_errno();
    return (void)lib->reply_err(req, why == ENOENT || why == EACCES ? why : EIO);
  }
  if (opened->status.size != entry->metadata.size_bytes) {
    // Bytes of another length than stat shows would cut a reader short or pad it with garbage.
    events::emit(kTarget, events::Level::Warn, "source changed size since it was recorded",
                 {{"path", entry->virtual_path.text()},
                  {"recorded", std::to_string(entry->metadata.size_bytes)},
                  {"found", std::to_string(opened->status.size)}});
    return (void)lib->reply_err(req, EIO);
  }
  if (!caller_may_read(m, *lib, req, opened->fd.get())) return (void)lib->reply_err(req, EACCES);
  fi->fh = static_cast<std::uint64_t>(opened->fd.release());
  // A source may change without the catalog: its bytes cached by the kernel are kept only while it
  // is the node last opened, unchanged.
  const fs::FileStatus& st = opened->status;
  const Mount::Impl::Opened now{st.dev, st.ino, st.ctime_ns, st.mtime_ns, st.size};
  {
    std::lock_guard lock(m.opened_mutex);
    auto [at, added] = m.last_opened.try_emplace(ino, now);
    fi->keep_cache = !added && at->second == now;
    at->second = now;
  }
  lib->reply_open(req, fi);
}

void on_read(fuse3::req_t req, fuse3::ino_t, std::size_t size, off_t off, fuse3::FileInfo* fi) {
  const fuse3::FuseLibrary* lib;
  impl_of(req, lib);
  fuse3::BufVec data{1, 0, 0, {{size, fuse3::kBufIsFd | fuse3::kBufFdSeek, nullptr, static_cast<int>(fi->fh), off}}};
  lib->reply_data(req, &data, 0);
}

void on_release(fuse3::req_t req, fuse3::ino_t, fuse3::FileInfo* fi) {
  const fuse3::FuseLibrary* lib;
  impl_of(req, lib);
  close(static_cast<int>(fi->fh));
  lib->reply_err(req, 0);
}

void on_opendir(fuse3::req_t req, fuse3::ino_t ino, fuse3::FileInfo* fi) {
  const fuse3::FuseLibrary* lib;
  Mount::Impl& m = impl_of(req, lib);
  const MountTree::Node* node = m.current()->find(ino);
  if (node == nullptr) return (void)lib->reply_err(req, ENOENT);
  if (!node->directory) return (void)lib->reply_err(req, ENOTDIR);
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return (void)lib->reply_err(req, EROFS);
  // The kernel may keep the listing: a change of the directory is pushed as an invalidation.
  fi->cache_readdir = 1;
  fi->keep_cache = 1;
  lib->reply_open(req, fi);
}

// Lists `ino` from `off` (0 ".", 1 "..", then the children in name order) into at most `size`
// bytes, with each child's status and entry when `plus`.
void list_directory(fuse3::req_t req, fuse3::ino_t ino, std::size_t size, off_t off, bool plus) {
  const fuse3::FuseLibrary* lib;
  Mount::Impl& m = impl_of(req, lib);
  Tree tree = m.current();
  const MountTree::Node* dir = tree->find(ino);
  if (dir == nullptr) return (void)lib->reply_err(req, ENOENT);
  std::string buf(size, '\0');
  std::size_t used = 0;
  auto kids = tree->children(*dir);
  for (auto at = static_cast<std::size_t>(off); at < kids.size() + 2; ++at) {
    const MountTree::Node& node = at == 0 ? *dir : at == 1 ? tree->parent(*dir) : tree->node(kids[at - 2]);
    const char* name = at == 0 ? "." : at == 1 ? ".." : nullptr;
    const std::string owned = name == nullptr ? std::string(node.name) : std::string(name);
    fuse3::EntryParam e = entry_of(m, *tree, node);
    if (name != nullptr) e.ino = 0;  // "." and "..": no entry for the kernel to keep
    const auto next = static_cast<off_t>(at + 1);
    const std::size_t wanted =
        plus ? lib->add_direntry_plus(req, buf.data() + used, size - used, owned.c_str(), &e, next)
             : lib->add_direntry(req, buf.data() + used, size - used, owned.c_str(), &e.attr, next);
    if (wanted > size - used) break;
    used += wanted;
  }
  lib->reply_buf(req, buf.data(), used);
}

void on_readdir(fuse3::req_t req, fuse3::ino_t ino, std::size_t size, off_t off, fuse3::FileInfo*) {
  list_directory(req, ino, size, off, false);
}
void on_readdirplus(fuse3::req_t req, fuse3::ino_t ino, std::size_t size, off_t off, fuse3::FileInfo*) {
  list_directory(req, ino, size, off, true);
}

void on_releasedir(fuse3::req_t req, fuse3::ino_t, fuse3::FileInfo*) {
  const fuse3::FuseLibrary* lib;
  impl_of(req, lib);
  lib->reply_err(req, 0);
}

void on_statfs(fuse3::req_t req, fuse3::ino_t) {
  const fuse3::FuseLibrary* lib;
  Mount::Impl& m = impl_of(req, lib);
  struct statvfs sv{};
  sv.f_bsize = sv.f_frsize = 4096;
  sv.f_files = m.current()->size();
  sv.f_namemax = 255;
  sv.f_flag = ST_RDONLY;
  lib->reply_statfs(req, &sv);
}

void on_readlink(fuse3::req_t req, fuse3::ino_t) {
  const fuse3::FuseLibrary* lib;
  impl_of(req, lib);
  lib->reply_err(req, EINVAL);  // the tree holds no links
}

// Every kind of change: the tree is read-only.
template <class... Args>
void refuse(fuse3::req_t req, Args...) {
  const fuse3::FuseLibrary* lib;
  impl_of(req, lib);
  lib->reply_err(req, EROFS);
}

fuse3::LowlevelOps operations() {
  fuse3::LowlevelOps ops{};
  ops.init = &on_init;
  ops.lookup = &on_lookup;
  ops.forget = &on_forget;
  ops.getattr = &on_getattr;
  ops.setattr = &refuse<fuse3::ino_t, struct stat*, int, fuse3::FileInfo*>;
  ops.readlink = &on_readlink;
  ops.mknod = &refuse<fuse3::ino_t, const char*, mode_t, dev_t>;
  ops.mkdir = &refuse<fuse3::ino_t, const char*, mode_t>;
  ops.unlink = &refuse<fuse3::ino_t, const char*>;
  ops.rmdir = &refuse<fuse3::ino_t, const char*>;
  ops.symlink = &refuse<const char*, fuse3::ino_t, const char*>;
  ops.rename = &refuse<fuse3::ino_t, const char*, fuse3::ino_t, const char*, unsigned>;
  ops.link = &refuse<fuse3::ino_t, fuse3::ino_t, const char*>;
  ops.open = &on_open;
  ops.read = &on_read;
  ops.write = &refuse<fuse3::ino_t, const char*, std::size_t, off_t, fuse3::FileInfo*>;
  ops.release = &on_release;
  ops.opendir = &on_opendir;
  ops.readdir = &on_readdir;
  ops.releasedir = &on_releasedir;
  ops.statfs = &on_statfs;
  ops.setxattr = &refuse<fuse3::ino_t, const char*, const char*, std::size_t, int>;
  ops.removexattr = &refuse<fuse3::ino_t, const char*>;
  ops.create = &refuse<fuse3::ino_t, const char*, mode_t, fuse3::FileInfo*>;
  ops.fallocate = &refuse<fuse3::ino_t, int, off_t, off_t, fuse3::FileInfo*>;
  ops.readdirplus = &on_readdirplus;
  ops.copy_file_range = &refuse<fuse3::ino_t, off_t, fuse3::FileInfo*, fuse3::ino_t, off_t, fuse3::FileInfo*,
                                std::size_t, int>;
  return ops;
}

// ---- Mount points -----------------------------------------------------------------------------

// The mount point as /proc/self/mountinfo writes it: canonical parent, and the name as given (the
// name itself may be a dead mount, whose status cannot be read).
std::string canonical_mountpoint(const std::string& mountpoint) {
  std::string path = mountpoint;
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  const std::string parent = fs::parent(path).empty() ? "." : fs::parent(path);
  auto canonical = fs::local().canonicalize(parent);
  return fs::join(canonical ? *canonical : parent, fs::file_name(path));
}

// mountinfo's octal escapes (\040 for a space) undone.
std::string unescape_mountinfo(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto octal = [&](std::size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '7'; };
    if (text[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Whether a brindlex file system is mounted at the canonical path `where`.
bool ours_mounted_at(const std::string& where) {
  std::ifstream info("/proc/self/mountinfo");
  std::string line;
  while (std::getline(info, line)) {
    // id parent major:minor root mountpoint options [optional...] - fstype source super-options
    std::vector<std::string_view> fields;
    std::string_view rest = line;
    while (!rest.empty()) {
      const std::size_t space = rest.find(' ');
      fields.push_back(rest.substr(0, space));
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (fields.size() < 5 || dash + 1 >= fields.size()) continue;
    if (fields[dash + 1] == "fuse.brindlex" && unescape_mountinfo(fields[4]) == where) return true;
  }
  return false;
}

// Detaches the mount at `where` (lazily: what still uses it keeps it until done). As root directly;
// otherwise through fusermount3, the set-user-id helper that mounted it.
Result<void> detach(const std::string& where) {
  if (geteuid() == 0) {
    if (umount2(where.c_str(), MNT_DETACH) == 0 || errno == EINVAL) return {};
    return fail(Error::io_message("cannot unmount " + quoted(where) + ": " + std::strerror(errno), errno));
  }
  const char* argv[] = {"fusermount3", "-u", "-z", "-q", "--", where.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "fusermount3", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
    return fail(Error::io_message("cannot unmount " + quoted(where) + ": fusermount3 could not be run"));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return fail(Error::io_message("cannot unmount " + quoted(where) + ": fusermount3 failed"));
}

// Blocks every signal on the calling thread while alive: threads made meanwhile inherit the mask,
// so signals go to the caller's threads, never to the mount's.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_;
};

}  // namespace

MountState mount_state(const std::string& mountpoint) {
  const std::string where = canonical_mountpoint(mountpoint);
  if (!ours_mounted_at(where)) return MountState::None;
  // statfs always asks the serving process (a status may come from the kernel's cache).
  struct statvfs sv{};
  return statvfs(where.c_str(), &sv) != 0 && errno == ENOTCONN ? MountState::Dead : MountState::Live;
}

Result<void> unmount_path(const std::string& mountpoint) {
  const std::string where = canonical_mountpoint(mountpoint);
  if (!ours_mounted_at(where)) return fail(Error::io_message("no brindlex mount at " + quoted(mountpoint), EINVAL));
  return detach(where);
}

// ---- The session ------------------------------------------------------------------------------

void Mount::Impl::reload() {
  auto listing = source.load();
  if (!listing) {
    events::emit(kTarget, events::Level::Warn, "cannot read the catalog again; the mount shows it as it was",
                 {{"error", listing.error().display()}});
    return;
  }
  Tree old = current();
  std::vector<std::string> skipped;
  Tree now = MountTree::build(std::move(*listing), old.get(), &skipped);
  for (const std::string& path : skipped) {
    events::emit(kTarget, events::Level::Warn, "entry not shown: its path cannot be held", {{"path", path}});
  }
  {
    std::lock_guard lock(tree_mutex);
    tree = now;
  }
  // Outside the lock: the kernel may ask the tree while it takes an invalidation.
  const MountTree::Changes changes = MountTree::changes(*old, *now);
  for (const auto& name : changes.names) {
    lib->notify_inval_entry(session, name.parent, name.name.c_str(), name.name.size());
  }
  for (std::uint64_t ino : changes.inodes) lib->notify_inval_inode(session, ino, 0, 0);
}

void Mount::Impl::reload_loop() {
  std::unique_lock lock(state_mutex);
  while (!state_changed.wait_for(lock, kReloadPeriod, [&] { return stopping; })) {
    if (!source.changed()) continue;
    lock.unlock();
    reload();
    lock.lock();
  }
}

void Mount::Impl::serve() {
  lib->session_loop_mt(session, 0);
  std::lock_guard lock(state_mutex);
  ended = true;
  state_changed.notify_all();
}

Mount::Mount(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Mount::~Mount() { unmount(); }
const std::string& Mount::mountpoint() const { return impl_->mountpoint; }

namespace {

Result<void> check_mountpoint(const std::string& mountpoint) {
  switch (mount_state(mountpoint)) {
    case MountState::Live:
      return fail(Error::io_message("a brindlex mount is already at " + quoted(mountpoint), EBUSY));
    case MountState::Dead:  // its process died: clean it away
      if (auto gone = detach(canonical_mountpoint(mountpoint)); !gone) return gone;
      break;
    case MountState::None:
      break;
  }
  struct stat st{};
  if (stat(mountpoint.c_str(), &st) != 0) {
    return fail(Error::io_message("cannot mount at " + quoted(mountpoint) + ": " + std::strerror(errno), errno));
  }
  if (!S_ISDIR(st.st_mode)) return fail(Error::io_message("cannot mount at " + quoted(mountpoint) + ": not a directory", ENOTDIR));
  return {};
}

std::string mount_options(const MountOptions& options) {
  std::string text = std::string("ro,fsname=") + kFsName + ",subtype=" + kFsName;
  if (options.allow_other) text += ",allow_other,default_permissions";
  return text;
}

}  // namespace

Result<std::unique_ptr<Mount>> Mount::start(std::string root, std::optional<std::string> snapshot,
                                            std::string mountpoint, MountOptions options) {
  auto lib = fuse3::load_library();
  if (!lib) return fail(lib.error());
  auto source = MountSource::open(std::move(root), std::move(snapshot));
  if (!source) return fail(source.error());
  auto impl = std::make_unique<Impl>(std::move(*source));
  impl->lib = *lib;
  g_library.store(*lib, std::memory_order_release);
  impl->options = options;
  if (auto ready = check_mountpoint(mountpoint); !ready) return fail(ready.error());
  impl->mountpoint = canonical_mountpoint(mountpoint);
  auto listing = impl->source.load();
  if (!listing) {
    const Error& why = listing.error();
    if (why.kind() != ErrorKind::IoError) return fail(why);
    return fail(Error::io_message("cannot mount the workspace at " + quoted(impl->source.root()) + ": " +
                                      why.display(), why.os_errno()));
  }
  std::vector<std::string> skipped;
  impl->tree = MountTree::build(std::move(*listing), nullptr, &skipped);
  for (const std::string& path : skipped) {
    events::emit(kTarget, events::Level::Warn, "entry not shown: its path cannot be held", {{"path", path}});
  }

  static const fuse3::LowlevelOps kOps = operations();
  std::string program = kFsName, dash_o = "-o", opts = mount_options(options);
  char* argv[] = {program.data(), dash_o.data(), opts.data(), nullptr};
  fuse3::Args args{3, argv, 0};
  impl->session = impl->lib->session_new(&args, &kOps, sizeof(kOps), impl.get());
  if (impl->session == nullptr) return fail(Error::io_message("cannot mount at " + quoted(mountpoint) + ": libfuse refused the session"));
  if (impl->lib->session_mount(impl->session, impl->mountpoint.c_str()) != 0) {
    impl->lib->session_destroy(impl->session);
    impl->session = nullptr;
    return fail(Error::io_message("cannot mount at " + quoted(mountpoint) + " (is /dev/fuse there, and fuse3 installed?)"));
  }
  Impl* m = impl.get();
  std::unique_ptr<Mount> mount(new Mount(std::move(impl)));  // from here, unmounted when dropped
  try {
    SignalsBlocked blocked;
    m->loop_thread = std::thread([m] { m->serve(); });
    m->reload_thread = std::thread([m] { m->reload_loop(); });
  } catch (const std::system_error& e) {
    return fail(Error::io_message("cannot mount at " + quoted(mountpoint) + ": no thread to serve it (" +
                                  e.what() + ")"));
  }
  // Ready once the kernel answers: the first status waits for the session's start.
  struct stat st{};
  if (stat(m->mountpoint.c_str(), &st) == 0) m->device = st.st_dev;
  return mount;
}

bool Mount::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->state_mutex);
  return impl_->state_changed.wait_for(lock, timeout, [&] { return impl_->ended; });
}

void Mount::unmount() {
  Impl& m = *impl_;
  if (m.unmounted) return;
  m.unmounted = true;
  bool ended = false;
  {
    std::lock_guard lock(m.state_mutex);
    ended = m.ended;
  }
  if (!ended) (void)detach(m.mountpoint);
  // A lazy unmount ends the session only once nothing uses the mount: past a grace period, its
  // connection is aborted (what still uses it then gets ENOTCONN).
  if (!wait(std::chrono::seconds(2)) && m.device != 0) {
    std::ofstream abort("/sys/fs/fuse/connections/" + std::to_string(minor(m.device)) + "/abort");
    abort << "1";
  }
  if (m.loop_thread.joinable()) m.loop_thread.join();
  {
    std::lock_guard lock(m.state_mutex);
    m.stopping = true;
  }
  m.state_changed.notify_all();
  if (m.reload_thread.joinable()) m.reload_thread.join();
  if (m.session != nullptr) {
    m.lib->session_unmount(m.session);
    m.lib->session_destroy(m.session);
    m.session = nullptr;
  }
}

}  // namespace brindlex
