#include "backend/local.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <iterator>
#include <thread>

#include "exclude.hpp"
#include "fs.hpp"
#include "workers.hpp"

namespace brindlex {

namespace {

// The walk never holds more directory descriptors than this; when it needs another, the oldest
// directory still open has its remaining names in memory already and gives up its descriptor.
constexpr std::size_t kMaxOpenDirs = 10;
constexpr int kOpenDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

SourceMetadata metadata_of(const fs::FileStatus& st) {
  return SourceMetadata{st.mtime_ns, st.size,
                        st.kind == fs::NodeKind::Directory ? EntryType::Directory : EntryType::File,
                        st.mode & 07777};
}

// One directory being walked: its path, its descriptor (-1 once given up) and its listing.
struct Frame {
  std::string path;
  int fd = -1;
  std::vector<fs::DirEntry> entries;
  std::size_t next = 0;
};

// What a walk leaves out: the nodes the exclude list names, by their path below `root`.
struct Skip {
  const ExcludeList* exclude = nullptr;  // nullptr: nothing is left out
  std::string_view root;

  bool skips(std::string_view path, bool is_dir) const {
    return exclude != nullptr && exclude->excludes(relative_to_root(path, root), is_dir);
  }
};

Skip skip_under(const ExcludeList& exclude, const SourcePath& root) {
  return Skip{exclude.empty() ? nullptr : &exclude, root.bytes};
}

// A pre-order walk of the directories beneath a root, appending every non-link node to `out`, less
// what `skip` leaves out (a directory left out is not entered). `stopped` is asked between nodes
// (the Env's interrupt check on the calling thread).
class TreeWalk {
 public:
  TreeWalk(fs::FileSystem& sys, fs::InterruptCheck stopped, std::vector<ScanItem>& out, ScanNotes* notes,
           Skip skip = {})
      : sys_(sys), stopped_(std::move(stopped)), out_(out), notes_(notes), skip_(skip) {}
  TreeWalk(const TreeWalk&) = delete;
  TreeWalk& operator=(const TreeWalk&) = delete;
  ~TreeWalk() {
    for (Frame& f : stack_) close_frame(f);
  }

  // Walks `entries` of the directory open at `fd` (taken over), listed under `path`, and what lies
  // beneath them.
  Result<void> run(std::string path, int fd, std::vector<fs::DirEntry> entries) {
    ++open_;
    stack_.push_back(Frame{std::move(path), fd, std::move(entries), 0});
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.next == top.entries.size()) {
        close_frame(top);
        stack_.pop_back();
        continue;
      }
      if (stopped_ && stopped_()) return fail(Error::interrupted());
      if (auto r = visit(top, top.entries[top.next++].name); !r) return r;
    }
    return {};
  }

 private:
  Result<void> visit(Frame& dir, const std::string& name) {
    std::string path = fs::join(dir.path, name);
    // A source being worked on changes under the walk: a node removed since its directory was listed
    // is simply not there, and one whose kind changed is listed as what it is now.
    for (int tries = 0;; ++tries) {
      // The node's own status, read relative to its directory when that is still open.
      auto st = status_of(dir, name, path);
      if (!st) {
        if (st.error().kind() == ErrorKind::Interrupted) return fail(st.error());
        if (vanished(st.error())) return {};
        return fail(Error::io_message("cannot read " + quoted(path) + ": " + st.error().payload(), st.error().os_errno()));
      }
      if (skip_.skips(path, st->kind == fs::NodeKind::Directory)) return {};
      if (st->kind == fs::NodeKind::Symlink) {
        if (notes_ != nullptr) notes_->links.emplace_back(SourcePath{std::move(path)});
        return {};
      }
      if (st->kind != fs::NodeKind::Directory) {
        out_.emplace_back(SourcePath{std::move(path)}, metadata_of(*st));
        return {};
      }
      make_room();
      // O_NOFOLLOW: a directory swapped for a link after its status was read is not followed.
      auto child = dir.fd >= 0 ? sys_.open_at(dir.fd, name, kOpenDirFlags) : sys_.open(path, kOpenDirFlags);
      Result<std::vector<fs::DirEntry>> listing = child ? sys_.list_dir(*child) : fail(child.error());
      if (!listing && child) sys_.close(*child);
      // Gone, or swapped for something else, since its status was read: look again.
      if (!listing && vanished(listing.error()) && tries < kTriesOnChange) continue;
      out_.emplace_back(SourcePath{path}, metadata_of(*st));
      if (!listing) {
        unreadable(std::move(path), listing.error());  // listed, with nothing beneath it
        return {};
      }
      enter(std::move(path), *child, std::move(*listing));  // may move `dir`; not used afterwards
      return {};
    }
  }

  // How often a node that changes between its status and its opening is looked at again before it
  // is taken as unreadable.
  static constexpr int kTriesOnChange = 3;

  // Whether an error says the node is no longer there as it was listed (removed, or a directory
  // swapped for a file or a link).
  static bool vanished(const Error& e) {
    const int err = e.os_errno();
    return err == ENOENT || err == ENOTDIR || err == ELOOP || err == ESTALE;
  }

  Result<fs::FileStatus> status_of(const Frame& dir, const std::string& name, const std::string& path) {
    return dir.fd >= 0 ? sys_.stat_at(dir.fd, name) : sys_.lstat(path);
  }

  void unreadable(std::string path, const Error& why) {
    if (notes_ != nullptr) notes_->unreadable_dirs.emplace_back(SourcePath{std::move(path)}, why);
  }

  void enter(std::string path, int fd, std::vector<fs::DirEntry> listing) {
    ++open_;
    stack_.push_back(Frame{std::move(path), fd, std::move(listing), 0});
  }

  void make_room() {
    if (open_ < kMaxOpenDirs) return;
    for (Frame& f : stack_) {
      if (f.fd >= 0) {
        close_frame(f);
        return;
      }
    }
  }

  void close_frame(Frame& f) {
    if (f.fd < 0) return;
    sys_.close(f.fd);
    f.fd = -1;
    --open_;
  }

  fs::FileSystem& sys_;
  const fs::InterruptCheck stopped_;
  std::vector<ScanItem>& out_;
  ScanNotes* notes_;
  Skip skip_;
  std::vector<Frame> stack_;
  std::size_t open_ = 0;
};

// Where the root's listing is cut for two threads: after the entry that holds half of its
// directories (so each thread walks about half of the tree), or 0 to stay on one thread: fewer than
// two directories at the top, one core, or a file system that must see its calls in order.
std::size_t scan_split(const Env& env, const std::vector<fs::DirEntry>& top) {
  if (!env.files().allows_threads() || env.workers->cores() < 2) return 0;
  const auto dirs = static_cast<std::size_t>(
      std::ranges::count_if(top, [](const fs::DirEntry& e) { return e.kind == fs::NodeKind::Directory; }));
  if (dirs < 2) return 0;
  std::size_t seen = 0;
  for (std::size_t i = 0; i < top.size(); ++i) {
    if (top[i].kind == fs::NodeKind::Directory && ++seen == dirs / 2) return i + 1;
  }
  return 0;
}

// Walks the root's entries before `split` on this thread and the rest on another, and joins the
// two lists in that order: the same list, and the same first failure, as one walk gives. Ctrl-C
// (the Env's check, asked on this thread only) stops both.
Result<std::vector<ScanItem>> scan_in_two(const Env& env, const std::string& root, int fd,
                                          std::vector<fs::DirEntry> top, std::size_t split,
                                          std::vector<ScanItem> out, ScanNotes* notes, Skip skip) {
  fs::FileSystem& sys = env.files();
  std::vector<fs::DirEntry> later(std::make_move_iterator(top.begin() + static_cast<std::ptrdiff_t>(split)),
                                  std::make_move_iterator(top.end()));
  top.resize(split);
  std::vector<ScanItem> other_out;
  ScanNotes other_notes;
  auto other_fd = sys.duplicate(fd);
  if (!other_fd) {
    sys.close(fd);
    return fail(other_fd.error());
  }
  const fs::Task halves[] = {
      [&](const fs::InterruptCheck& stopped) {
        TreeWalk walk(sys, stopped, out, notes, skip);
        return walk.run(root, fd, std::move(top));
      },
      [&](const fs::InterruptCheck& stopped) {
        TreeWalk walk(sys, stopped, other_out, notes == nullptr ? nullptr : &other_notes, skip);
        return walk.run(root, *other_fd, std::move(later));
      }};
  if (auto walked = fs::run_parallel(env, halves); !walked) return fail(walked.error());
  out.insert(out.end(), std::make_move_iterator(other_out.begin()), std::make_move_iterator(other_out.end()));
  if (notes != nullptr) {
    notes->links.insert(notes->links.end(), std::make_move_iterator(other_notes.links.begin()),
                        std::make_move_iterator(other_notes.links.end()));
    notes->unreadable_dirs.insert(notes->unreadable_dirs.end(),
                                  std::make_move_iterator(other_notes.unreadable_dirs.begin()),
                                  std::make_move_iterator(other_notes.unreadable_dirs.end()));
  }
  return out;
}

}  // namespace

Result<std::vector<ScanItem>> LocalBackend::scan(const SourcePath& root, ScanNotes* notes) const {
  auto& sys = env_.files();
  std::vector<ScanItem> out;
  auto unreadable = [&](const Error& e) {
    if (notes != nullptr) notes->root_unreadable = e;
    return out;
  };
  // The root is looked at through a link: a missing root or a dangling link lists nothing.
  auto followed = sys.stat(root.bytes);
  if (!followed) return unreadable(followed.error());
  auto own = sys.lstat(root.bytes);
  if (!own && own.error().os_errno() == ENOENT) return unreadable(own.error());  // gone since
  if (!own) {
    return fail(Error::io_message("cannot read " + quoted(root.bytes) + ": " + own.error().payload(),
                                  own.error().os_errno()));
  }
  if (own->kind != fs::NodeKind::Symlink) out.emplace_back(root, metadata_of(*own));
  if (followed->kind != fs::NodeKind::Directory) return out;

  auto fd = sys.open(root.bytes, O_RDONLY | O_DIRECTORY);
  if (!fd) return unreadable(fd.error());
  auto listed = sys.list_dir(*fd);
  if (!listed) {
    sys.close(*fd);
    return unreadable(listed.error());
  }
  const std::size_t split = scan_split(env_, *listed);
  const Skip skip = skip_under(exclude_, root);
  if (split == 0) {
    TreeWalk walk(sys, env_.interrupt, out, notes, skip);
    if (auto r = walk.run(root.bytes, *fd, std::move(*listed)); !r) return fail(r.error());
    return out;
  }
  return scan_in_two(env_, root.bytes, *fd, std::move(*listed), split, std::move(out), notes, skip);
}

Result<std::vector<ScanItem>> LocalBackend::scan_subtree(const SourcePath& root, const std::vector<std::string>& names,
                                                       ScanNotes* notes) const {
  auto& sys = env_.files();
  std::vector<ScanItem> out;
  auto followed = sys.stat(root.bytes);
  if (!followed) {
    if (notes != nullptr) notes->root_unreadable = followed.error();
    return out;
  }
  if (followed->kind != fs::NodeKind::Directory || names.empty()) return out;
  auto opened = sys.open(root.bytes, O_RDONLY | O_DIRECTORY);
  if (!opened) {
    if (notes != nullptr) notes->root_unreadable = opened.error();
    return out;
  }
  fs::FdGuard dir(sys, *opened);
  std::string path = root.bytes;
  const Skip skip = skip_under(exclude_, root);
  // Down the names on the way, never through a link, as the walk of the whole root goes.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    auto st = sys.stat_at(dir.get(), names[i]);
    if (!st || st->kind != fs::NodeKind::Directory) return out;
    if (skip.skips(fs::join(path, names[i]), true)) return out;  // the whole walk would not enter it
    auto child = sys.open_at(dir.get(), names[i], kOpenDirFlags);
    if (!child) {  // unreadable: the whole walk lists nothing beneath it either, and names it
      if (notes != nullptr) notes->unreadable_dirs.emplace_back(SourcePath{fs::join(path, names[i])}, child.error());
      return out;
    }
    dir = fs::FdGuard(sys, *child);
    path = fs::join(path, names[i]);
  }
  // A node gone is not there to list.
  if (auto st = sys.stat_at(dir.get(), names.back()); !st) {
    const int err = st.error().os_errno();
    if (err == ENOENT || err == ENOTDIR) return out;
  }
  TreeWalk walk(sys, env_.interrupt, out, notes, skip);
  std::vector<fs::DirEntry> node{fs::DirEntry{names.back(), fs::NodeKind::Other, 0}};
  if (auto r = walk.run(std::move(path), dir.release(), std::move(node)); !r) return fail(r.error());
  return out;
}

Result<SourceMetadata> LocalBackend::metadata(const SourcePath& path) const {
  auto st = env_.files().lstat(path.bytes);
  if (!st) return fail(st.error());
  return metadata_of(*st);
}

bool LocalBackend::exists(const SourcePath& path) const { return env_.files().stat(path.bytes).has_value(); }

Result<std::string> LocalBackend::read_bytes(const SourcePath& path) const {
  auto opened = fs::open_for_reading(env_.files(), path.bytes);
  if (!opened) return fail(opened.error());
  return fs::read_all(env_.files(), opened->fd.get(), opened->status.kind == fs::NodeKind::File ? opened->status.size : 0);
}

Result<fs::OpenedFile> LocalBackend::open_file(const SourcePath& path) const {
  return fs::open_with_status(env_.files(), path.bytes);
}

Result<Watch> LocalBackend::watch(const std::vector<SourcePath>& paths, Sender<SourceEvent> events) const {
  return start_watch(paths, std::move(events), env_, watch_);
}

}  // namespace brindlex
