#include "backend/watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <set>
#include <system_error>
#include <unordered_set>

#include "events.hpp"

namespace brindlex {

namespace {

constexpr std::string_view kTarget = "brindlex::backend::local";

// How long the watch thread waits for a batch before it looks at its token again.
constexpr auto kTokenCheck = std::chrono::milliseconds(100);

// A change that keeps coming is let out after this many timeouts all the same.
constexpr std::uint64_t kMaxHoldTimeouts = 4;

}  // namespace

std::string_view to_text(SourceEvent::Kind kind) {
  switch (kind) {
    case SourceEvent::Kind::Created: return "created";
    case SourceEvent::Kind::Modified: return "modified";
    case SourceEvent::Kind::Removed: return "removed";
    case SourceEvent::Kind::Moved: return "moved";
    case SourceEvent::Kind::Rescan: return "rescan";
  }
  return "rescan";
}

// ---- CancellationToken ---------------------------------------------------------------------

struct CancellationToken::State {
  std::atomic<bool> cancelled{false};
  std::shared_ptr<State> parent;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken CancellationToken::child() const {
  auto state = std::make_shared<State>();
  state->parent = state_;
  return CancellationToken(std::move(state));
}

void CancellationToken::cancel() const { state_->cancelled.store(true, std::memory_order_release); }

bool CancellationToken::is_cancelled() const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->cancelled.load(std::memory_order_acquire)) return true;
  }
  return false;
}

// ---- Translation -----------------------------------------------------------------------------

std::optional<SourceEvent> translate(const WatcherEvent& event) {
  if (event.rescan) return SourceEvent::rescan();
  const auto& p = event.paths;
  switch (event.kind) {
    case ChangeKind::Create:
      if (!p.empty()) return SourceEvent::created(p[0]);
      break;
    case ChangeKind::ModifyData:
    case ChangeKind::ModifyMetadata:
      // A mode or a time is part of what a workspace places (an execute bit, a copy's time), so a
      // change of them alone is a modification to follow.
      if (!p.empty()) return SourceEvent::modified(p[0]);
      break;
    case ChangeKind::RenameBoth:
      if (p.size() >= 2) return SourceEvent::moved(p[0], p[1]);
      break;
    case ChangeKind::Remove:
      if (!p.empty()) return SourceEvent::removed(p[0]);
      break;
    case ChangeKind::ModifyOther:
    case ChangeKind::RenameFrom:
    case ChangeKind::RenameTo:
    case ChangeKind::Access:
    case ChangeKind::Other:
      break;
  }
  return std::nullopt;
}

// ---- Debouncer -------------------------------------------------------------------------------

Debouncer::Debouncer(fs::Clock& clock, std::chrono::nanoseconds timeout)
    : clock_(clock), timeout_ns_(timeout.count() > 0 ? static_cast<std::uint64_t>(timeout.count()) : 0) {}

std::uint64_t Debouncer::due(const Item& item) const {
  return std::min(item.last_ns + timeout_ns_, item.first_ns + kMaxHoldTimeouts * timeout_ns_);
}

std::uint64_t Debouncer::push(Item item) {
  const std::uint64_t seq = next_seq_++;
  earliest_due_ = std::min(earliest_due_, due(item));
  items_.emplace(seq, std::move(item));
  return seq;
}

void Debouncer::seal(const std::string& path) { open_.erase(path); }

void Debouncer::add(Notification n) {
  const std::uint64_t now = clock_.monotonic_ns();
  switch (n.kind) {
    case Notification::Kind::Overflow: {
      if (rescan_) {
        auto it = items_.find(*rescan_);
        if (it != items_.end()) {
          it->second.last_ns = now;
          return;
        }
      }
      Item item{ChangeKind::Other, {}, now, now};
      item.rescan = true;
      rescan_ = push(std::move(item));
      return;
    }
    case Notification::Kind::MovedFrom: {
      bool born = false;
      if (auto open = open_.find(n.path); open != open_.end()) {
        auto it = items_.find(open->second);
        // An object made in the window is reported as made where it lands, and as gone from its
        // old name: a consumer may have seen it there meanwhile, in a listing of a directory above.
        if (it != items_.end() && it->second.kind == ChangeKind::Create && !it->second.replaced) {
          born = true;
          it->second.kind = ChangeKind::Remove;
          it->second.last_ns = now;
        }
        open_.erase(open);
      }
      Item item{ChangeKind::RenameFrom, {std::move(n.path)}, now, now};
      item.born = born;
      item.is_dir = n.is_dir;
      item.cookie = n.cookie;
      moves_[n.cookie] = push(std::move(item));
      return;
    }
    case Notification::Kind::MovedTo: {
      // Whatever was pending at the new name is about the object the rename replaced.
      seal(n.path);
      auto move = moves_.find(n.cookie);
      auto from = move == moves_.end() ? items_.end() : items_.find(move->second);
      if (move != moves_.end()) moves_.erase(move);
      if (from == items_.end()) {  // moved in from out of sight
        merge(Notification::Kind::Create, std::move(n.path), now);
        return;
      }
      if (from->second.born) {
        const std::string old_path = from->second.paths[0];
        const bool is_dir = from->second.is_dir;
        items_.erase(from);
        if (is_dir) rename_pending_under(old_path, n.path);
        merge(Notification::Kind::Create, std::move(n.path), now);
        return;
      }
      from->second.kind = ChangeKind::RenameBoth;
      from->second.paths.push_back(std::move(n.path));
      from->second.last_ns = now;
      return;
    }
    case Notification::Kind::Create:
    case Notification::Kind::Modify:
    case Notification::Kind::Attrib:
    case Notification::Kind::Remove:
      merge(n.kind, std::move(n.path), now);
      return;
  }
}

void Debouncer::merge(Notification::Kind kind, std::string path, std::uint64_t now) {
  auto open = open_.find(path);
  auto found = open == open_.end() ? items_.end() : items_.find(open->second);
  if (found == items_.end()) {
    ChangeKind change = ChangeKind::Other;
    switch (kind) {
      case Notification::Kind::Create: change = ChangeKind::Create; break;
      case Notification::Kind::Modify: change = ChangeKind::ModifyData; break;
      case Notification::Kind::Attrib: change = ChangeKind::ModifyMetadata; break;
      case Notification::Kind::Remove: change = ChangeKind::Remove; break;
      default: return;
    }
    const std::uint64_t seq = push(Item{change, {path}, now, now});
    open_[std::move(path)] = seq;
    return;
  }
  Item& item = found->second;
  item.last_ns = now;
  switch (kind) {
    case Notification::Kind::Create:
      if (item.kind == ChangeKind::Remove) item.replaced = true;
      item.kind = ChangeKind::Create;
      break;
    case Notification::Kind::Modify:
      if (item.kind == ChangeKind::ModifyMetadata) item.kind = ChangeKind::ModifyData;
      break;
    case Notification::Kind::Attrib:
      break;
    case Notification::Kind::Remove:
      // Made and gone within the window is a removal all the same: a consumer may have seen the
      // object meanwhile, in a listing of a directory above it, and must hear that it is gone.
      item.kind = ChangeKind::Remove;
      item.replaced = false;
      break;
    default:
      break;
  }
}

// A directory made and renamed within the window: what was made in it is reported under its new
// name, where it can be found.
void Debouncer::rename_pending_under(const std::string& from, const std::string& to) {
  const std::string prefix = from + "/";
  std::vector<std::pair<std::string, std::uint64_t>> moved;
  for (auto it = open_.begin(); it != open_.end();) {
    if (it->first.starts_with(prefix)) {
      moved.emplace_back(to + it->first.substr(from.size()), it->second);
      it = open_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [path, seq] : moved) {
    auto item = items_.find(seq);
    if (item == items_.end()) continue;
    item->second.paths[0] = path;
    open_[std::move(path)] = seq;
  }
}

std::vector<WatcherEvent> Debouncer::take_ready() {
  std::vector<WatcherEvent> out;
  if (items_.empty()) return out;
  const std::uint64_t now = clock_.monotonic_ns();
  if (now < earliest_due_) return out;
  std::uint64_t next = std::numeric_limits<std::uint64_t>::max();
  for (auto it = items_.begin(); it != items_.end();) {
    Item& item = it->second;
    const std::uint64_t when = due(item);
    if (when > now) {
      next = std::min(next, when);
      ++it;
      continue;
    }
    if (item.rescan) {
      out.push_back(WatcherEvent{ChangeKind::Other, {}, true});
      rescan_.reset();
    } else if (item.kind == ChangeKind::RenameFrom) {
      // The new name never came: the object left the watched trees.
      if (auto move = moves_.find(item.cookie); move != moves_.end() && move->second == it->first) moves_.erase(move);
      if (!item.born) out.push_back(WatcherEvent{ChangeKind::Remove, std::move(item.paths)});
    } else {
      if (auto open = open_.find(item.paths[0]); open != open_.end() && open->second == it->first) open_.erase(open);
      if (item.replaced) out.push_back(WatcherEvent{ChangeKind::Remove, item.paths});
      out.push_back(WatcherEvent{item.kind, std::move(item.paths)});
    }
    it = items_.erase(it);
  }
  earliest_due_ = next;
  return out;
}

std::optional<std::uint64_t> Debouncer::next_due_ns() const {
  if (items_.empty()) return std::nullopt;
  return earliest_due_;
}

// ---- Notifier --------------------------------------------------------------------------------

namespace {

class InotifyNotifier final : public Notifier {
 public:
  Result<int> init() override {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return fail(Error::io(errno));
    return fd;
  }
  Result<int> add_watch(int fd, const std::string& path, std::uint32_t mask) override {
    const int wd = ::inotify_add_watch(fd, path.c_str(), mask);
    if (wd < 0) return fail(Error::io(errno));
    return wd;
  }
  void remove_watch(int fd, int wd) override { (void)::inotify_rm_watch(fd, wd); }
  Result<std::size_t> read(int fd, char* buf, std::size_t size) override {
    for (;;) {
      const ssize_t n = ::read(fd, buf, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return std::size_t{0};
      return fail(Error::io(errno));
    }
  }
  void close(int fd) override { ::close(fd); }
};

}  // namespace

Notifier& system_notifier() {
  static InotifyNotifier notifier;
  return notifier;
}

// ---- The watcher: inotify, the tree of watches, the reader thread and the debouncer -------------

namespace {

constexpr std::uint32_t kEvents = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE |
                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr int kMissingRootPollMs = 100;
// Below a watched path links are neither followed nor watched.
constexpr std::uint32_t kSubdirEvents = kEvents | IN_DONT_FOLLOW;

// What the debouncer lets out, or what went wrong, handed from the reader thread to the watch thread.
struct WatcherBatch {
  std::vector<WatcherEvent> events;
  std::vector<std::string> errors;
};

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

bool at_or_under(const std::string& path, const std::string& dir) {
  return path == dir || (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

// "/a/b/" -> "/a/b"; "/" stays.
std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The text of a failed watch. The watch limit is named, so that whoever reads it knows what to raise.
std::string watch_error_text(const Error& error, fs::FileSystem& files) {
  if (error.os_errno() != ENOSPC) return error.payload();
  std::string limit = "?";
  if (auto fd = files.open("/proc/sys/fs/inotify/max_user_watches", O_RDONLY); fd) {
    // In one read: a sysctl file answers only a read from its start, so a first read of one byte
    // (what a size hint of 0 gives) left "1" of "150".
    if (auto text = fs::read_all(files, *fd, 64); text) {
      limit = *text;
      while (!limit.empty() && (limit.back() == '\n' || limit.back() == ' ')) limit.pop_back();
    }
    files.close(*fd);
  }
  return "the inotify watch limit is reached (fs.inotify.max_user_watches = " + limit +
         "; raise it with sysctl) (os error " + std::to_string(ENOSPC) + ")";
}

std::string init_error_text(const Error& error) {
  if (error.os_errno() != EMFILE) return error.payload();
  return error.payload() + "; the limit may be fs.inotify.max_user_instances or the open-file limit";
}

class ChangeWatcher {
 public:
  using Text = std::expected<void, std::string>;

  static std::expected<std::unique_ptr<ChangeWatcher>, std::string> create(const Env& env, Notifier& notifier,
                                                                          std::chrono::milliseconds debounce,
                                                                          Sender<WatcherBatch> out) {
    auto fd = notifier.init();
    if (!fd) return std::unexpected(init_error_text(fd.error()));
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      const int err = errno;
      notifier.close(*fd);
      return std::unexpected(Error::io(err).payload());
    }
    return std::unique_ptr<ChangeWatcher>(new ChangeWatcher(env, notifier, *fd, wake, debounce, std::move(out)));
  }

  ~ChangeWatcher() {
    stop();
    notifier_.close(fd_);
    ::close(wake_);
  }
  ChangeWatcher(const ChangeWatcher&) = delete;
  ChangeWatcher& operator=(const ChangeWatcher&) = delete;

  // Watches `given`: a directory with every directory below it, anything else by its name in its
  // directory. Only before start().
  Text watch(const std::string& given) {
    const std::string path = without_trailing_slashes(given);
    auto& files = env_.files();
    auto st = files.stat(path);
    if (!st) return std::unexpected(st.error().payload());
    if (st->kind == fs::NodeKind::Directory) {
      auto wd = notifier_.add_watch(fd_, path, kEvents);
      if (!wd) return std::unexpected(watch_error_text(wd.error(), files));
      WatchedDir& dir = dirs_[*wd];
      dir.path = path;
      dir.tree = true;
      dir.root = true;
      roots_.push_back(path);
      std::vector<std::string> errors;
      walk(path, false, errors);
      if (!errors.empty()) return std::unexpected(errors.front());
      return {};
    }
    const auto slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    auto wd = notifier_.add_watch(fd_, parent, kEvents);
    if (!wd) return std::unexpected(watch_error_text(wd.error(), files));
    WatchedDir& dir = dirs_[*wd];
    if (!dir.tree) {
      dir.path = parent;
      dir.names[name] = path;
    }
    return {};
  }

  Text start() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return std::unexpected(Error::io(e.code().value()).payload());
    }
    return {};
  }

  void stop() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
  }

 private:
  struct WatchedDir {
    std::string path;
    bool tree = false;  // every name counts and directories below are watched
    bool root = false;  // one of the watched paths itself
    std::map<std::string, std::string, std::less<>> names;  // when not a tree: name -> reported path
  };

  ChangeWatcher(const Env& env, Notifier& notifier, int fd, int wake, std::chrono::milliseconds debounce,
                Sender<WatcherBatch> out)
      : env_(env), notifier_(notifier), fd_(fd), wake_(wake), debouncer_(*env_.clock, debounce), out_(std::move(out)) {
    env_.interrupt = nullptr;  // the caller's interrupt check belongs to the caller's thread
  }

  // Watches every directory below `top` (already watched), each before it is listed so that nothing
  // made meanwhile is missed; with `report`, everything found is reported as created.
  void walk(const std::string& top, bool report, std::vector<std::string>& errors) {
    auto& files = env_.files();
    std::vector<std::string> stack{top};
    std::unordered_set<int> seen;
    while (!stack.empty()) {
      const std::string dir = std::move(stack.back());
      stack.pop_back();
      // A watched path may be a link to a directory; below it a directory swapped for a link since
      // it was listed is not followed.
      auto fd = files.open(dir, O_RDONLY | O_DIRECTORY | (dir == top ? 0 : O_NOFOLLOW));
      if (!fd) continue;  // gone, or unreadable: its own watch still reports what happens in it
      auto listing = files.list_dir(*fd);
      files.close(*fd);
      if (!listing) continue;
      for (const fs::DirEntry& entry : *listing) {
        std::string path = join(dir, entry.name);
        fs::NodeKind kind = entry.kind;
        if (kind == fs::NodeKind::Other) {
          auto st = files.lstat(path);
          if (!st) continue;
          kind = st->kind;
        }
        if (report) debouncer_.add({Notification::Kind::Create, path, 0, kind == fs::NodeKind::Directory});
        if (kind != fs::NodeKind::Directory) continue;
        auto wd = notifier_.add_watch(fd_, path, kSubdirEvents);
        if (!wd) {
          const int err = wd.error().os_errno();
          // Removed or swapped for something else since it was listed: nothing to watch there.
          if (err == ENOENT || err == ENOTDIR || err == ELOOP) continue;
          errors.push_back("cannot watch " + quoted(path) + ": " + watch_error_text(wd.error(), files));
          continue;
        }
        if (!seen.insert(*wd).second) continue;
        WatchedDir& watched = dirs_[*wd];
        watched.path = path;
        watched.tree = true;
        stack.push_back(std::move(path));
      }
    }
  }

  void run() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      int timeout = -1;
      if (auto due = debouncer_.next_due_ns()) {
        const std::uint64_t now = env_.clock->monotonic_ns();
        timeout = *due <= now ? 0 : static_cast<int>(std::min<std::uint64_t>((*due - now + 999'999) / 1'000'000, 60'000));
      }
      // A watched directory that is gone is looked for again every so often: its parent may be gone
      // too, so nothing else would say when it is back.
      if (!missing_roots_.empty()) timeout = timeout < 0 ? kMissingRootPollMs : std::min(timeout, kMissingRootPollMs);
      const int ready = ::poll(fds, 2, timeout);
      if (ready < 0 && errno != EINTR) {
        errors_.push_back(Error::io(errno).payload());
        flush();
        out_.reset();  // the watch thread sees the watcher gone and ends
        return;
      }
      if (ready > 0 && (fds[1].revents & POLLIN) != 0) return;
      if (ready > 0 && (fds[0].revents & POLLIN) != 0) drain();
      rewatch_missing_roots();
      flush();
    }
  }

  void flush() {
    if (!errors_.empty()) out_.send(WatcherBatch{{}, std::exchange(errors_, {})}, true);
    auto ready = debouncer_.take_ready();
    if (!ready.empty()) out_.send(WatcherBatch{std::move(ready), {}}, true);
  }

  // Reads what the kernel has queued; a bounded number of reads, so that a long burst does not keep
  // what is ready from going out.
  void drain() {
    alignas(inotify_event) char buf[64 * 1024];
    for (int round = 0; round < 64; ++round) {
      auto n = notifier_.read(fd_, buf, sizeof buf);
      if (!n) {
        errors_.push_back(n.error().payload());
        break;
      }
      if (*n == 0) break;
      for (std::size_t off = 0; off + sizeof(inotify_event) <= *n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        handle(*ev);
        off += sizeof(inotify_event) + ev->len;
      }
    }
    settle_dir_moves();
    if (rewalk_) {
      rewalk_ = false;
      for (const std::string& root : roots_) walk(root, false, errors_);
    }
  }

  void handle(const inotify_event& ev) {
    using Kind = Notification::Kind;
    if ((ev.mask & IN_Q_OVERFLOW) != 0) {
      // Changes were lost, among them perhaps new directories: the consumer lists again, and the
      // trees are walked again so that every directory is watched.
      debouncer_.add({Kind::Overflow, {}, 0, false});
      rewalk_ = true;
      return;
    }
    // The two halves of a rename come one right after the other: a directory whose new name did not
    // follow its old one at once has left the watched trees.
    if (!dir_moves_.empty() && !((ev.mask & IN_MOVED_TO) != 0 && dir_moves_.contains(ev.cookie))) settle_dir_moves();
    auto found = dirs_.find(ev.wd);
    if (found == dirs_.end()) return;
    if ((ev.mask & IN_IGNORED) != 0) {
      // A watched path's own watch ended (removed, unmounted): followed again once it is back.
      const WatchedDir gone = std::move(found->second);
      dirs_.erase(found);
      if (gone.root && !watched_as_root(gone.path)) missing_roots_.insert(gone.path);
      return;
    }
    WatchedDir& dir = found->second;
    const std::string_view name = ev.len > 0 ? std::string_view(ev.name) : std::string_view();
    if (name.empty()) {
      // The directory itself. Its parent reports it, unless it is a watched path of its own.
      if ((ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0 && dir.root) {
        const std::string path = dir.path;
        debouncer_.add({Kind::Remove, path, 0, true});
        if ((ev.mask & IN_MOVE_SELF) != 0) forget_tree(path, true);
        missing_roots_.insert(path);
      }
      return;
    }
    std::string path;
    if (dir.tree) {
      path = join(dir.path, name);
    } else {
      auto named = dir.names.find(name);
      if (named == dir.names.end()) return;
      path = named->second;
    }
    const bool is_dir = (ev.mask & IN_ISDIR) != 0;
    const bool tree = dir.tree;  // `dir` may move when watches are added below
    if ((ev.mask & IN_CREATE) != 0) {
      debouncer_.add({Kind::Create, path, 0, is_dir});
      if (is_dir && tree) watch_new_tree(path);
    }
    if ((ev.mask & IN_MODIFY) != 0) debouncer_.add({Kind::Modify, path, 0, is_dir});
    if ((ev.mask & IN_ATTRIB) != 0) debouncer_.add({Kind::Attrib, path, 0, is_dir});
    if ((ev.mask & IN_MOVED_FROM) != 0) {
      debouncer_.add({Kind::MovedFrom, path, ev.cookie, is_dir});
      if (is_dir && tree) dir_moves_[ev.cookie] = path;
    }
    if ((ev.mask & IN_MOVED_TO) != 0) {
      debouncer_.add({Kind::MovedTo, path, ev.cookie, is_dir});
      if (is_dir && tree) {
        auto move = dir_moves_.find(ev.cookie);
        if (move != dir_moves_.end()) {
          rename_tree(move->second, path);
          dir_moves_.erase(move);
        } else {
          watch_new_tree(path);
        }
      }
    }
    if ((ev.mask & IN_DELETE) != 0) debouncer_.add({Kind::Remove, path, 0, is_dir});
  }

  // Watches again each watched directory that was removed (or moved away) and is back: it is
  // reported as created, with everything already in it, so a consumer catches up. A watch that
  // cannot be set for another reason than its absence is an error, reported once.
  void rewatch_missing_roots() {
    auto& files = env_.files();
    for (auto it = missing_roots_.begin(); it != missing_roots_.end();) {
      const std::string path = *it;
      auto st = files.stat(path);
      if (!st || st->kind != fs::NodeKind::Directory) {
        ++it;
        continue;
      }
      auto wd = notifier_.add_watch(fd_, path, kEvents);
      if (!wd) {
        const int err = wd.error().os_errno();
        if (err == ENOENT || err == ENOTDIR) {
          ++it;
          continue;
        }
        errors_.push_back("cannot watch " + quoted(path) + " again: " + watch_error_text(wd.error(), files));
        it = missing_roots_.erase(it);
        continue;
      }
      it = missing_roots_.erase(it);
      WatchedDir& watched = dirs_[*wd];
      watched.path = path;
      watched.tree = true;
      watched.root = true;
      debouncer_.add({Notification::Kind::Create, path, 0, true});
      walk(path, true, errors_);
    }
  }

  // Whether a watch of `path` as a watched path is in place (one made again since the old one went).
  bool watched_as_root(const std::string& path) const {
    return std::ranges::any_of(dirs_, [&](const auto& d) { return d.second.root && d.second.path == path; });
  }

  // A directory that appeared under a watched tree: watched, and what is in it already reported.
  void watch_new_tree(const std::string& path) {
    auto wd = notifier_.add_watch(fd_, path, kSubdirEvents);
    if (!wd) {
      const int err = wd.error().os_errno();
      if (err != ENOENT && err != ENOTDIR && err != ELOOP) {
        errors_.push_back("cannot watch " + quoted(path) + ": " + watch_error_text(wd.error(), env_.files()));
      }
      return;
    }
    WatchedDir& watched = dirs_[*wd];
    watched.path = path;
    watched.tree = true;
    walk(path, true, errors_);
  }

  // Directories moved out of sight: their watches would report under names they no longer have.
  void settle_dir_moves() {
    for (auto& [cookie, path] : dir_moves_) forget_tree(path);
    dir_moves_.clear();
  }

  void rename_tree(const std::string& from, const std::string& to) {
    for (auto& [wd, dir] : dirs_) {
      if (dir.tree && at_or_under(dir.path, from)) dir.path = to + dir.path.substr(from.size());
    }
  }

  // Stops watching the directories at or under `path` (a watched path of its own only with
  // `with_roots`).
  void forget_tree(const std::string& path, bool with_roots = false) {
    for (auto it = dirs_.begin(); it != dirs_.end();) {
      if (it->second.tree && (with_roots || !it->second.root) && at_or_under(it->second.path, path)) {
        notifier_.remove_watch(fd_, it->first);
        it = dirs_.erase(it);
      } else {
        ++it;
      }
    }
  }

  Env env_;
  Notifier& notifier_;
  int fd_;
  int wake_;
  Debouncer debouncer_;
  Sender<WatcherBatch> out_;
  std::thread thread_;
  std::unordered_map<int, WatchedDir> dirs_;
  std::vector<std::string> roots_;
  std::set<std::string> missing_roots_;  // watched directories that are gone, until they are back
  std::vector<std::string> errors_;                     // since the last batch
  std::unordered_map<std::uint32_t, std::string> dir_moves_;  // cookie -> old path, until the new one comes
  bool rewalk_ = false;
};

// ---- The watch thread ------------------------------------------------------------------------

struct WatchThread {
  std::vector<SourcePath> paths;
  Sender<SourceEvent> events;
  CancellationToken token;
  std::promise<Result<void>> report;
  Env env;
  WatchConfig config;

  void run() {
    auto [batches_out, batches] = make_channel<WatcherBatch>(kUnbounded);
    auto watcher = ChangeWatcher::create(env, *config.notifier, config.debounce, std::move(batches_out));
    if (!watcher) {
      report.set_value(fail(Error::io_message("failed to create watcher debouncer: " + watcher.error())));
      events.send(SourceEvent::rescan(), true, &token);
      events::emit(kTarget, events::Level::Error, "failed to create debouncer: " + watcher.error());
      return;
    }
    for (const SourcePath& path : paths) {
      if (auto watched = (*watcher)->watch(path.bytes); !watched) {
        std::string message = "failed to watch " + quoted(path.bytes) + ": " + watched.error();
        report.set_value(fail(Error::io_message(message)));
        events::emit(kTarget, events::Level::Warn, message);
        return;
      }
    }
    if (auto started = (*watcher)->start(); !started) {
      report.set_value(fail(Error::io_message("failed to start the watcher: " + started.error())));
      return;
    }
    report.set_value({});
    deliver(batches);
    // The watcher stops (its reader thread joined) and the senders go when this returns.
  }

  void deliver(Receiver<WatcherBatch>& batches) {
    while (!token.is_cancelled()) {
      WatcherBatch batch;
      const auto status = batches.recv(batch, std::chrono::steady_clock::now() + kTokenCheck);
      if (status == RecvStatus::TimedOut) continue;
      if (status == RecvStatus::Closed) return;
      if (!batch.errors.empty()) {
        for (const std::string& error : batch.errors) {
          events::emit(kTarget, events::Level::Warn, "watcher error: " + error);
        }
        if (!events.send(SourceEvent::rescan(), true, &token)) return;
        continue;
      }
      std::vector<SourceEvent> out;
      out.reserve(batch.events.size());
      for (const WatcherEvent& event : batch.events) {
        if (auto translated = translate(event)) out.push_back(std::move(*translated));
      }
      for (std::size_t i = 0; i < out.size(); ++i) {
        if (!events.send(std::move(out[i]), i + 1 == out.size(), &token)) return;
      }
    }
  }
};

}  // namespace

Watch& Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) thread_.detach();
    token_ = std::move(other.token_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Watch::~Watch() {
  if (thread_.joinable()) thread_.detach();
}

void Watch::join() {
  if (thread_.joinable()) thread_.join();
}

Result<Watch> start_watch(const std::vector<SourcePath>& paths, Sender<SourceEvent> events, const Env& env,
                          const WatchConfig& config) {
  CancellationToken token;
  auto body = std::make_unique<WatchThread>(WatchThread{paths, std::move(events), token.child(), {}, env, config});
  body->env.interrupt = nullptr;
  std::future<Result<void>> reported = body->report.get_future();
  std::thread thread;
  try {
    thread = std::thread([body = std::move(body)]() mutable {
      try {
        body->run();
      } catch (...) {
        // Out of memory on the way: the promise is dropped unfulfilled, and the caller hears of it.
      }
    });
  } catch (const std::system_error& e) {
    return fail(Error::io_message("failed to start the watch thread: " + Error::io(e.code().value()).payload(),
                                  e.code().value()));
  }
  Result<void> outcome;
  try {
    outcome = reported.get();
  } catch (const std::future_error&) {
    outcome = fail(Error::io_message("the watch thread ended without reporting: channel closed"));
  }
  if (!outcome) {
    // The thread ends right after a failed start; it may be waiting to send its Rescan.
    token.cancel();
    thread.join();
    return fail(outcome.error());
  }
  return Watch(std::move(token), std::move(thread));
}

}  // namespace brindlex
