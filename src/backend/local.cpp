#include "backend/local.hpp"

#include <fcntl.h>

#include <cstddef>

#include "fs.hpp"

namespace brindlex {

namespace {

// The walk never holds more directory descriptors than this; when it needs another, the oldest
// directory still open has its remaining names in memory already and gives up its descriptor.
constexpr std::size_t kMaxOpenDirs = 10;
constexpr int kOpenDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

SourceMetadata metadata_of(const fs::FileStatus& st) {
  return SourceMetadata{st.mtime_ns, st.size,
                        st.kind == fs::NodeKind::Directory ? EntryType::Directory : EntryType::File};
}

// One directory being walked: its path, its descriptor (-1 once given up) and its listing.
struct Frame {
  std::string path;
  int fd = -1;
  std::vector<fs::DirEntry> entries;
  std::size_t next = 0;
};

// A pre-order walk of the directories beneath a root, appending every non-link node to `out`.
class TreeWalk {
 public:
  TreeWalk(const Env& env, std::vector<ScanItem>& out) : env_(env), sys_(env.files()), out_(out) {}
  TreeWalk(const TreeWalk&) = delete;
  TreeWalk& operator=(const TreeWalk&) = delete;
  ~TreeWalk() {
    for (Frame& f : stack_) close_frame(f);
  }

  // Walks the directory open at `fd` (taken over), listed under `path`.
  Result<void> run(std::string path, int fd) {
    enter(std::move(path), fd);
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.next == top.entries.size()) {
        close_frame(top);
        stack_.pop_back();
        continue;
      }
      if (auto stop = check_interrupt(env_); !stop) return stop;
      if (auto r = visit(top, top.entries[top.next++].name); !r) return r;
    }
    return {};
  }

 private:
  Result<void> visit(Frame& dir, const std::string& name) {
    auto& sys = sys_;
    std::string path = fs::join(dir.path, name);
    // The node's own status, read relative to its directory when that is still open. A node that
    // was listed but cannot be read now (removed meanwhile) fails the whole scan.
    auto st = dir.fd >= 0 ? sys.stat_at(dir.fd, name) : sys.lstat(path);
    if (!st) return fail(st.error());
    if (st->kind == fs::NodeKind::Symlink) return {};
    out_.emplace_back(SourcePath{path}, metadata_of(*st));
    if (st->kind != fs::NodeKind::Directory) return {};

    make_room();
    // O_NOFOLLOW: a directory swapped for a link after its status was read is not followed.
    auto child = dir.fd >= 0 ? sys.open_at(dir.fd, name, kOpenDirFlags) : sys.open(path, kOpenDirFlags);
    if (!child) return {};  // unreadable: listed, with nothing beneath it
    enter(std::move(path), *child);  // may move `dir`; not used afterwards
    return {};
  }

  void enter(std::string path, int fd) {
    auto listing = sys_.list_dir(fd);
    if (!listing) {
      sys_.close(fd);
      return;
    }
    ++open_;
    stack_.push_back(Frame{std::move(path), fd, std::move(*listing), 0});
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

  const Env& env_;
  fs::FileSystem& sys_;
  std::vector<ScanItem>& out_;
  std::vector<Frame> stack_;
  std::size_t open_ = 0;
};

}  // namespace

Result<std::vector<ScanItem>> LocalBackend::scan(const SourcePath& root) const {
  auto& sys = env_.files();
  std::vector<ScanItem> out;
  // The root is looked at through a link: a missing root or a dangling link lists nothing.
  auto followed = sys.stat(root.bytes);
  if (!followed) return out;
  auto own = sys.lstat(root.bytes);
  if (!own) return fail(own.error());
  if (own->kind != fs::NodeKind::Symlink) out.emplace_back(root, metadata_of(*own));
  if (followed->kind != fs::NodeKind::Directory) return out;

  auto fd = sys.open(root.bytes, O_RDONLY | O_DIRECTORY);
  if (!fd) return out;
  TreeWalk walk(env_, out);
  if (auto r = walk.run(root.bytes, *fd); !r) return fail(r.error());
  return out;
}

Result<SourceMetadata> LocalBackend::metadata(const SourcePath& path) const {
  auto st = env_.files().lstat(path.bytes);
  if (!st) return fail(st.error());
  return metadata_of(*st);
}

Result<std::string> LocalBackend::read_bytes(const SourcePath& path) const {
  auto opened = fs::open_for_reading(env_.files(), path.bytes);
  if (!opened) return fail(opened.error());
  return fs::read_all(env_.files(), opened->fd.get(), opened->status.kind == fs::NodeKind::File ? opened->status.size : 0);
}

Result<Watch> LocalBackend::watch(const std::vector<SourcePath>& paths, Sender<SourceEvent> events) const {
  return start_watch(paths, std::move(events), env_, watch_);
}

}  // namespace brindlex
