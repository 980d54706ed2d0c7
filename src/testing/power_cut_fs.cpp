/*
 * Simulates losing power under an armed directory. arm snapshots the tree as durable, and each
 * fsync, fdatasync or sync_fs records the state it would flush instead of flushing it. cut then
 * rebuilds the directory to the recorded state. Removals and replacing renames first link the
 * removed node into a sibling graves directory under its inode number, so cut can bring back the
 * same inodes rather than copies. After a cut, status calls report each rebuilt node with the
 * inode, birth time and change time it had when durable.
 */
#include "testing/power_cut_fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

namespace brindlex::test {

namespace {

// The wrapper's own work goes to the real file system directly: it is neither counted nor failed.
fs::FileSystem& real() { return fs::local(); }

// Aborts rather than returning, since a failure in the wrapper's own bookkeeping leaves the
// simulated disk in no known state. errno is taken as the default argument before fprintf can
// change it.
[[noreturn]] void die(const char* what, const std::string& path, int err = errno) {
  std::fprintf(stderr, "power cut: %s %s: %s\n", what, path.c_str(), std::strerror(err));
  std::abort();
}

// Splits a nanosecond count for utimensat: 1'500'000'000 gives {1, 500000000}.
timespec timespec_of(u128 ns) {
  return timespec{static_cast<time_t>(ns / 1'000'000'000u), static_cast<long>(ns % 1'000'000'000u)};
}

// pread from offset 0 neither depends on nor moves the descriptor's offset. EINTR is retried, and
// an error ends the read with the bytes read so far.
std::string read_whole(int fd) {
  std::string out;
  char buf[64 * 1024];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

// A descriptor of the node behind `fd` open for reading, whatever `fd` was opened for.
int reopen_for_reading(int fd) {
  // Opening the /proc link opens the node anew, so a file open only for writing can still be read
  // for the record.
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  return ::open(proc.c_str(), O_RDONLY | O_CLOEXEC);
}

// For example, inode 4711 gives "n4711", so a removed node can be found again from the number the
// snapshot recorded.
std::string grave_name(ino_t ino) { return "n" + std::to_string(ino); }

void write_exactly(const std::string& path, std::string_view bytes) {
  // Truncates, then writes every byte, retrying short writes and EINTR. O_NOFOLLOW refuses to
  // write through a link at path.
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) die("cannot rewrite", path);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("cannot write", path);
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

// The graves directory sits beside the armed directory, not inside it, so it is removed on its own
// here.
PowerCutFileSystem::~PowerCutFileSystem() {
  if (!graves_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(graves_, ignored);
  }
}

// --- Recording ---

void PowerCutFileSystem::arm(const std::string& given) {
  // As the kernel names it, so that a descriptor's path can be told to lie inside.
  auto path = real().canonicalize(given);
  if (!path) die("cannot arm", given, path.error().os_errno());
  auto st = real().lstat(*path);
  // Only a directory can be armed; any other kind aborts with ENOTDIR.
  if (!st || st->kind != fs::NodeKind::Directory) die("cannot arm", given, st ? ENOTDIR : st.error().os_errno());
  armed_path_ = *path;
  dev_ = st->dev;
  root_ino_ = st->ino;
  // For /tmp/w this gives /tmp/w.graves. The rebuild inside /tmp/w never touches it, and
  // in_armed_tree counts it as outside.
  graves_ = armed_path_ + ".graves";
  std::error_code ignored;
  // Graves left by an earlier run are cleared first.
  std::filesystem::remove_all(graves_, ignored);
  if (::mkdir(graves_.c_str(), 0700) != 0) die("cannot make", graves_);
  listings_.clear();
  data_.clear();
  // Everything present at arm counts as durable, so a cut with no flushes in between returns to
  // exactly this.
  record_tree(armed_path_);
  calls_ = 0;
  dead_from_ = 0;
}

// k is counted from the calls made so far, not from arm.
void PowerCutFileSystem::die_at(int k) { dead_from_ = calls_ + k; }

// Snapshots a directory recursively: its listing, then each subdirectory and the bytes of each
// regular file. Entries that vanish before their status is read are skipped.
void PowerCutFileSystem::record_tree(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) die("cannot open", dir);
  record_listing(fd);
  auto entries = real().list_dir(fd);
  if (!entries) die("cannot list", dir, entries.error().os_errno());
  for (const auto& e : *entries) {
    auto st = real().stat_at(fd, e.name);
    if (!st) continue;
    const std::string path = dir + "/" + e.name;
    if (st->kind == fs::NodeKind::Directory) {
      record_tree(path);
    } else if (st->kind == fs::NodeKind::File) {
      const int file = ::openat(fd, e.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (file < 0) die("cannot read", path);
      record_file(file, *st);
      ::close(file);
    }
  }
  ::close(fd);
}

void PowerCutFileSystem::record_listing(int dir_fd) {
  // The directory gets a descriptor of its own, closed here, whatever dir_fd was opened with. If
  // that open fails, the listing stays as last recorded.
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  auto dir = real().fstat(fd);
  auto entries = real().list_dir(fd);
  if (dir && entries) {
    std::map<std::string, Node> listing;
    for (const auto& e : *entries) {
      auto st = real().stat_at(fd, e.name);
      if (!st) continue;
      // Status is kept per name so that cut can restore mode and time and report the node's
      // identity as durable. A symlink's target is kept so make_anew can recreate it.
      Node node{st->ino, st->kind, st->mode, st->mtime_ns, st->ctime_ns, st->birth_ns, {}};
      if (st->kind == fs::NodeKind::Symlink) {
        auto target = real().read_link_at(fd, e.name);
        if (target) node.target = *target;
      }
      listing.emplace(e.name, std::move(node));
    }
    // Keyed by the directory's own inode, so a moved directory still finds its listing, and each
    // newer flush replaces the whole listing.
    listings_[dir->ino] = std::move(listing);
  }
  ::close(fd);
}

void PowerCutFileSystem::record_file(int fd, const fs::FileStatus& st) {
  // Keyed by inode, so all names of a file share one record, and the latest flush through any of
  // them wins.
  Data data{{}, st.mode, st.mtime_ns, st.ctime_ns};
  const int readable = reopen_for_reading(fd);
  // If the reopen fails, fd itself is read, which yields nothing unless fd was open for reading.
  data.bytes = read_whole(readable >= 0 ? readable : fd);
  if (readable >= 0) ::close(readable);
  data_[st.ino] = std::move(data);
}

void PowerCutFileSystem::record_flush(int fd) {
  if (!armed()) return;
  auto st = real().fstat(fd);
  // Flushes on another device are ignored. A node on the armed device but outside the tree is
  // still recorded, yet durable_tree reaches only what the root's listings lead to.
  if (!st || st->dev != dev_) return;
  if (st->kind == fs::NodeKind::Directory) {
    record_listing(fd);
  } else if (st->kind == fs::NodeKind::File) {
    record_file(fd, *st);
  }
}

bool PowerCutFileSystem::in_armed_tree(int dir_fd) const {
  if (!armed()) return false;
  char buf[4096];
  const std::string proc = "/proc/self/fd/" + std::to_string(dir_fd);
  const ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf);
  if (n <= 0) return false;
  const std::string_view path(buf, static_cast<std::size_t>(n));
  // With /tmp/w armed, /tmp/w/a is inside while /tmp/w2 is not, hence the '/' check after the
  // prefix. A descriptor whose path cannot be read counts as outside.
  return path == armed_path_ || (path.starts_with(armed_path_) && path[armed_path_.size()] == '/');
}

// Links a node about to lose its name into the graves, so its inode outlives the removal and cut
// can put it back. If a grave already exists for that inode, it is left as it is.
void PowerCutFileSystem::keep_alive(int dir_fd, std::string_view name) {
  if (!in_armed_tree(dir_fd)) return;
  auto st = real().stat_at(dir_fd, name);
  if (!st) return;
  const std::string grave = grave_name(st->ino);
  const int graves = ::open(graves_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (graves < 0) return;
  if (::faccessat(graves, grave.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0) {
    const std::string n(name);
    // A hard link keeps the inode; a directory cannot have one, and is kept at removal instead.
    if (st->kind != fs::NodeKind::Directory) (void)::linkat(dir_fd, n.c_str(), graves, grave.c_str(), 0);
  }
  ::close(graves);
}

// --- Calls ---

int PowerCutFileSystem::intercept(fs::Op op, std::string_view, std::string_view) {
  // Every call is counted, including those that then fail.
  ++calls_;
  if (dead()) return EIO;
  // With refuse_exchange_, exchanging names fails with EINVAL, as on a file system that cannot
  // exchange them.
  return op == fs::Op::ExchangeAt && refuse_exchange_ ? EINVAL : 0;
}

// Moves an empty directory inside the armed tree into the graves under its inode number, so the
// directory disappears while its inode survives. For anything else it returns false and leaves the
// call to the real rmdir.
bool PowerCutFileSystem::set_aside_empty_dir(int dir_fd, std::string_view name) {
  if (!in_armed_tree(dir_fd)) return false;
  auto st = real().stat_at(dir_fd, name);
  if (!st || st->kind != fs::NodeKind::Directory) return false;
  const std::string n(name);
  const int fd = ::openat(dir_fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  auto entries = real().list_dir(fd);
  ::close(fd);
  if (!entries || !entries->empty()) return false;
  const int graves = ::open(graves_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (graves < 0) return false;
  const bool moved = ::renameat(dir_fd, n.c_str(), graves, grave_name(st->ino).c_str()) == 0;
  ::close(graves);
  return moved;
}

Result<void> PowerCutFileSystem::unlink_at(int dir_fd, std::string_view name, bool directory) {
  // A cut-off call returns before any change, so a failed call leaves the disk as it was.
  if (const int e = intercept(fs::Op::UnlinkAt, name, {}); e != 0) return fail(Error::io(e));
  // An empty directory is moved aside rather than removed, so that the cut can bring it back as
  // itself; anything else (not empty, not a directory) goes to rmdir, to fail as it fails.
  if (directory && set_aside_empty_dir(dir_fd, name)) return {};
  // Directories reaching this point are not set aside, because they are not empty or lie outside
  // the tree; rmdir decides for them.
  if (!directory) keep_alive(dir_fd, name);
  return inner().unlink_at(dir_fd, name, directory);
}

Result<void> PowerCutFileSystem::rename_at(int from_dir, std::string_view from, int to_dir, std::string_view to,
                                           bool replace) {
  if (const int e = intercept(fs::Op::RenameAt, from, to); e != 0) return fail(Error::io(e));
  // Only a replacing rename can drop the node at `to`, so only then is that node kept. The source
  // keeps its inode under its new name anyway.
  if (replace) keep_alive(to_dir, to);
  return inner().rename_at(from_dir, from, to_dir, to, replace);
}

// A flush is recorded, not made: the record is what a cut keeps, and a test need not wait for the
// disk (most of a run's time otherwise).
Result<void> PowerCutFileSystem::flush(fs::Op op, int fd) {
  if (const int e = intercept(op, {}, {}); e != 0) return fail(Error::io(e));
  // A closed descriptor still fails with EBADF, as the real call would, although nothing is
  // flushed.
  if (::fcntl(fd, F_GETFD) < 0) return fail(Error::io(errno));
  if (op == fs::Op::SyncFs) {
    // sync_fs records the whole armed tree, whatever fd names.
    if (armed()) record_tree(armed_path_);
  } else {
    record_flush(fd);
  }
  return {};
}

Result<void> PowerCutFileSystem::fsync(int fd) { return flush(fs::Op::Fsync, fd); }
Result<void> PowerCutFileSystem::fdatasync(int fd) { return flush(fs::Op::Fdatasync, fd); }
Result<void> PowerCutFileSystem::sync_fs(int fd) {
  // With ignore_sync_fs_, sync_fs still counts and can be cut off, but it records nothing, so only
  // per-node flushes make state durable.
  if (!ignore_sync_fs_) return flush(fs::Op::SyncFs, fd);
  if (const int e = intercept(fs::Op::SyncFs, {}, {}); e != 0) return fail(Error::io(e));
  return {};  // counted, and makes nothing durable
}

// --- Identity as it was before the cut ---

void PowerCutFileSystem::translate(fs::FileStatus& st) const {
  // Only nodes on the armed device are translated. An alias applies only while the node's real
  // birth time matches the one seen at the cut, so a new node given a reused inode number is not
  // mistaken for it.
  if (st.dev != dev_) return;
  if (auto it = aliases_.find(st.ino); it != aliases_.end() && it->second.real_birth_ns == st.birth_ns) {
    const Alias& a = it->second;
    // The recorded change time is shown only while the real one is still the one seen right after
    // the cut; any later change shows through.
    if (st.ctime_ns == a.real_ctime_after_cut) st.ctime_ns = a.ctime_ns;
    st.ino = a.ino;
    st.birth_ns = a.birth_ns;
  }
  // Reports no birth time at all, as a file system that keeps none would.
  if (hide_birth_time_) st.birth_ns = 0;
  // Each renumbering cut adds one, so after two such cuts the device number reads two higher.
  st.dev += mounts_;
}

// Every status call passes its result through translate, so rebuilt nodes read as they were when
// durable.
Result<fs::FileStatus> PowerCutFileSystem::stat(const std::string& path) {
  auto r = ForwardingFileSystem::stat(path);
  if (r) translate(*r);
  return r;
}

Result<fs::FileStatus> PowerCutFileSystem::lstat(const std::string& path) {
  auto r = ForwardingFileSystem::lstat(path);
  if (r) translate(*r);
  return r;
}

Result<fs::FileStatus> PowerCutFileSystem::stat_at(int dir_fd, std::string_view name) {
  auto r = ForwardingFileSystem::stat_at(dir_fd, name);
  if (r) translate(*r);
  return r;
}

Result<fs::FileStatus> PowerCutFileSystem::fstat(int fd) {
  auto r = ForwardingFileSystem::fstat(fd);
  if (r) translate(*r);
  return r;
}

Result<std::vector<fs::DirEntry>> PowerCutFileSystem::list_dir(int dir_fd) {
  auto r = ForwardingFileSystem::list_dir(dir_fd);
  // Listings carry inode numbers as well, so entries of aliased nodes are translated like a
  // status. With no aliases the listing passes unchanged.
  if (!r || aliases_.empty()) return r;
  for (auto& e : *r) {
    if (!aliases_.contains(e.ino)) continue;
    // The number alone may have been given to another node since; the status tells.
    if (auto st = real().stat_at(dir_fd, e.name); st && st->ino == e.ino) {
      translate(*st);
      e.ino = st->ino;
    }
  }
  return r;
}

// --- The cut ---

std::vector<PowerCutFileSystem::Want> PowerCutFileSystem::durable_tree() const {
  // Parents before children. A directory durable under two names (moved, both of its parents
  // flushed) cannot be two directories: it goes to the first.
  std::vector<Want> wants;
  // The root is marked as seen from the start, so an entry naming the root's own inode is not
  // walked again.
  std::set<ino_t> dirs_seen{root_ino_};
  auto walk = [&](auto&& self, ino_t dir, const std::string& rel) -> void {
    auto it = listings_.find(dir);
    if (it == listings_.end()) return;  // named in its parent, never flushed itself: empty
    for (const auto& [name, node] : it->second) {
      const std::string path = rel.empty() ? name : rel + "/" + name;
      const bool directory = node.kind == fs::NodeKind::Directory;
      // A second name of a directory is skipped along with everything under it. A file's second
      // name is kept and becomes a hard link in cut.
      if (directory && !dirs_seen.insert(node.ino).second) continue;
      wants.push_back({path, node});
      if (directory) self(self, node.ino, path);
    }
  };
  walk(walk, root_ino_, "");
  return wants;
}

void PowerCutFileSystem::set_all_aside(const std::string& dir) {
  // Deepest first, each node under its inode number (where removals already keep theirs), so that
  // each can be put back under its durable name as itself; a second name of a node is dropped.
  ::chmod(dir.c_str(), 0700);  // a test's read-only directory must not stop the rebuild
  std::error_code ec;
  std::vector<std::string> names;
  // Names are gathered before anything moves, so moving entries does not change what the iteration
  // sees.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  if (ec) die("cannot list", dir, ec.value());
  for (const auto& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) die("cannot read", path);
    if (S_ISDIR(st.st_mode)) set_all_aside(path);
    const std::string grave = graves_ + "/" + grave_name(st.st_ino);
    // A name whose inode already has a grave, such as a node keep_alive linked earlier, is only
    // removed, and the grave keeps the inode. A directory reaching rmdir is empty by then, since
    // its children were just moved out. Any access error other than ENOENT also takes the removal
    // branch.
    if (::access(grave.c_str(), F_OK) != 0 && errno == ENOENT) {
      if (::rename(path.c_str(), grave.c_str()) != 0) die("cannot move aside", path);
    } else if ((S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) != 0) {
      die("cannot remove", path);
    }
  }
}

// Puts a grave back only if it holds the recorded kind of node. A grave of another kind, say a
// directory where a file was recorded, makes cut create the node anew.
bool PowerCutFileSystem::put_back(const Want& want, const std::string& dest) const {
  const std::string grave = graves_ + "/" + grave_name(want.node.ino);
  struct stat st;
  if (::lstat(grave.c_str(), &st) != 0) return false;
  const bool same_kind = (want.node.kind == fs::NodeKind::File && S_ISREG(st.st_mode)) ||
                         (want.node.kind == fs::NodeKind::Directory && S_ISDIR(st.st_mode)) ||
                         (want.node.kind == fs::NodeKind::Symlink && S_ISLNK(st.st_mode));
  if (!same_kind) return false;
  if (::rename(grave.c_str(), dest.c_str()) != 0) die("cannot put back", dest);
  return true;
}

// Creates an empty node of the recorded kind: a file (its bytes follow from restore_bytes), a
// directory, a symlink to the recorded target, or a FIFO for any other kind.
void PowerCutFileSystem::make_anew(const Want& want, const std::string& dest) const {
  int made = -1;
  switch (want.node.kind) {
    case fs::NodeKind::File:
      made = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      // close returns 0 on success, so made ends at 0 only when both the open and the close
      // worked.
      if (made >= 0) made = ::close(made);
      break;
    case fs::NodeKind::Directory: made = ::mkdir(dest.c_str(), 0700); break;
    case fs::NodeKind::Symlink: made = ::symlink(want.node.target.c_str(), dest.c_str()); break;
    case fs::NodeKind::Other: made = ::mknod(dest.c_str(), S_IFIFO | 0600, 0); break;
  }
  if (made != 0) die("cannot make", dest);
}

void PowerCutFileSystem::restore_bytes(ino_t ino, const std::string& dest) const {
  auto data = data_.find(ino);
  // A file never flushed since arm has no data record and comes back empty.
  const std::string_view bytes = data == data_.end() ? std::string_view{} : std::string_view(data->second.bytes);
  ::chmod(dest.c_str(), 0600);
  const int fd = ::open(dest.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) die("cannot read", dest);
  const bool same = read_whole(fd) == bytes;
  ::close(fd);
  // The file is rewritten only when the bytes differ, so a put-back file that already holds them
  // gets no write.
  if (!same) write_exactly(dest, bytes);
}

void PowerCutFileSystem::restore_mode_and_time(const Want& want, const std::string& dest) const {
  std::uint32_t mode = want.node.mode;
  u128 mtime = want.node.mtime_ns;
  // For a file with a data record, mode and mtime come from that record, the same one its bytes
  // came from, rather than from the listing.
  if (auto data = data_.find(want.node.ino); data != data_.end() && want.node.kind == fs::NodeKind::File) {
    mode = data->second.mode;
    mtime = data->second.mtime_ns;
  }
  // chmod would follow a symlink to its target, so a symlink's mode is left alone.
  if (want.node.kind != fs::NodeKind::Symlink) ::chmod(dest.c_str(), mode & 07777);
  // The access time is left as it is; only the modification time is set, on the link itself for a
  // symlink.
  const timespec times[2] = {{0, UTIME_OMIT}, timespec_of(mtime)};
  ::utimensat(AT_FDCWD, dest.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Rebuilds the armed directory as a reboot would find it. Everything moves aside into the graves,
// then each durable name is placed again: as its old inode from the graves when possible,
// otherwise as a new node.
void PowerCutFileSystem::cut() {
  if (!armed()) die("cut without arm", "");
  const std::string& top = armed_path_;
  // The wanted tree is computed from the records before anything on disk moves.
  const std::vector<Want> wants = durable_tree();
  struct stat top_st;
  // The top's mode is read first because set_all_aside changes it to 0700.
  if (::stat(top.c_str(), &top_st) != 0) die("cannot read", top);
  set_all_aside(top);

  std::map<ino_t, std::string> placed;  // durable inode -> where it went
  std::set<ino_t> made_anew;
  // Parents come before children in wants, so each destination's parent is already in place.
  for (const Want& w : wants) {
    const std::string dest = top + "/" + w.rel;
    // A second durable name of an inode already placed becomes a hard link to the first, as it was
    // before the cut.
    if (auto at = placed.find(w.node.ino); at != placed.end()) {
      if (::link((top + "/" + at->second).c_str(), dest.c_str()) != 0) die("cannot link", dest);
      continue;
    }
    if (!put_back(w, dest)) {
      make_anew(w, dest);
      made_anew.insert(w.node.ino);
    }
    placed.emplace(w.node.ino, w.rel);
    // Bytes come back for every regular file, whether put back or made anew.
    if (w.node.kind == fs::NodeKind::File) restore_bytes(w.node.ino, dest);
  }
  // Deepest first: placing children changes a directory's time.
  for (auto w = wants.rbegin(); w != wants.rend(); ++w) restore_mode_and_time(*w, top + "/" + w->rel);
  ::chmod(top.c_str(), top_st.st_mode & 07777);

  // Each placed node reports the identity it had when it became durable.
  for (const Want& w : wants) {
    // For example, if recorded inode 10 now lives as inode 57, aliases_[57] maps it back to 10. A
    // put-back node maps to itself.
    auto st = real().lstat(top + "/" + w.rel);
    if (!st) die("cannot read", top + "/" + w.rel, st.error().os_errno());
    // A file's change time is the later of its listing's and its data record's.
    u128 ctime = w.node.ctime_ns;
    if (auto data = data_.find(w.node.ino); data != data_.end() && w.node.kind == fs::NodeKind::File) {
      ctime = std::max(ctime, data->second.ctime_ns);
    }
    // A node made anew reports the recorded birth time instead of its own new one.
    const u128 birth = made_anew.contains(w.node.ino) ? w.node.birth_ns : st->birth_ns;
    // The real birth time and the change time right after the cut are kept, so translate can tell
    // whether the inode was reused or the node changed since.
    aliases_[st->ino] = Alias{st->birth_ns, w.node.ino, birth, ctime, st->ctime_ns};
  }

  std::error_code ignored;
  // Emptying the graves drops anything not placed back, as a real power cut would.
  std::filesystem::remove_all(graves_, ignored);
  if (::mkdir(graves_.c_str(), 0700) != 0) die("cannot make", graves_);
  // What is on disk now is what a machine coming back would find: all of it durable.
  listings_.clear();
  data_.clear();
  // The rebuilt tree is the new snapshot, so a later cut with no flushes returns to it.
  record_tree(top);
  dead_from_ = 0;
  // The device number moves only when the cut is set to renumber, so status calls then report
  // another mount.
  if (renumber_at_cut_) ++mounts_;  // the disk comes back as a new mount
}

}  // namespace brindlex::test
