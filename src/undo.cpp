#include "undo.hpp"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <span>
#include <thread>

#include <unordered_map>
#include <unordered_set>

#include "events.hpp"
#include "workers.hpp"

namespace brindlex {
namespace {

constexpr std::string_view kTarget = "brindlex::undo";

bool gone(const Error& e) { return e.os_errno() == ENOENT; }

void warn_left(const Env& env, std::string_view rel, const Error& e) {
  if (!events::enabled(*env.sink, kTarget, events::Level::Warn)) return;
  events::emit(*env.sink, kTarget, events::Level::Warn, "left in place while undoing",
               {{"path", std::string(rel)}, {"reason", e.payload()}});
}

void warn_kept(const Env& env, std::string_view rel, std::string_view reason) {
  if (!events::enabled(*env.sink, kTarget, events::Level::Warn)) return;
  events::emit(*env.sink, kTarget, events::Level::Warn, "kept a file the workspace did not place",
               {{"path", std::string(rel)}, {"reason", std::string(reason)}});
}

// Removes from a directory in the trash what it was known to hold, deepest first, and collects the
// rest (paths relative to the trashed directory): files made inside while it was being removed, or
// put in the place of one of ours as another kind of file.
class TreeEmptier {
 public:
  // `stopped` is asked between files; when it says so, the emptying ends with Error::interrupted().
  // `last_first`: each directory's names are removed last listed first (FileSystem::removes_last_first).
  TreeEmptier(fs::FileSystem& files, const UndoLog::TreeContents& contents, fs::InterruptCheck stopped,
              bool last_first)
      : files_(files), contents_(contents), stopped_(std::move(stopped)), last_first_(last_first) {}

  // Empties the open directory `dir`, at `prefix` in the tree; true when nothing is left in it.
  Result<bool> empty(int dir, const std::string& prefix) {
    auto listed = listing(dir);
    if (!listed) return fail(listed.error());
    return empty_entries(dir, prefix, *listed);
  }

  // As empty() for the top of a large tree: the second half of its entries is emptied on another
  // thread, with its own emptier, and its strays follow this one's, as one thread would list them.
  Result<bool> empty_top_on_two_threads(const Env& env, int dir) {
    auto listed = listing(dir);
    if (!listed) return fail(listed.error());
    std::span<const fs::DirEntry> all = *listed;
    const std::size_t half = all.size() / 2;
    TreeEmptier other(files_, contents_, nullptr, last_first_);
    bool mine = true;
    bool theirs = true;
    const std::string top;
    // Each half is asked its task's check; the caller's own check (Ctrl-C, and the progress it
    // tells) only on the calling thread, the only one that may ask it.
    const fs::InterruptCheck outer = std::move(stopped_);
    const std::thread::id caller = std::this_thread::get_id();
    auto half_of = [&](TreeEmptier& emptier, std::span<const fs::DirEntry> part, bool& emptied) {
      return [&emptier, &outer, caller, dir, &top, part, &emptied](const fs::InterruptCheck& stopped) -> Result<void> {
        emptier.stopped_ = [&] { return stopped() || (std::this_thread::get_id() == caller && outer && outer()); };
        auto r = emptier.empty_entries(dir, top, part);
        emptier.stopped_ = nullptr;
        if (!r) return fail(r.error());
        emptied = *r;
        return {};
      };
    };
    const fs::Task halves[] = {half_of(*this, all.first(half), mine), half_of(other, all.subspan(half), theirs)};
    auto done = fs::run_parallel(env, halves);
    stopped_ = outer;
    if (!done) return fail(done.error());
    for (std::string& stray : other.strays) strays.push_back(std::move(stray));
    return mine && theirs;
  }

  // Whether two threads are worth it for a tree of `count` nodes in the directory `dir`.
  static bool two_threads_for(const Env& env, int dir, std::size_t count) {
    return fs::two_threads_pay(env, count) && env.files().small_changes_scale(dir);
  }

  std::vector<std::string> strays;

 private:
  // The names of `dir` in the order they are best removed in.
  Result<std::vector<fs::DirEntry>> listing(int dir) {
    auto listed = files_.list_dir(dir);
    if (listed && last_first_) std::ranges::reverse(*listed);
    return listed;
  }

  Result<bool> empty_entries(int dir, const std::string& prefix, std::span<const fs::DirEntry> entries) {
    static const UndoLog::KnownNames kNothing;  // a directory not in the contents: all in it is stray
    const auto known_here = contents_.find(prefix);
    const UndoLog::KnownNames& known = known_here == contents_.end() ? kNothing : known_here->second;
    auto path_of = [&](std::string_view name) { return prefix.empty() ? std::string(name) : prefix + "/" + std::string(name); };
    bool emptied = true;
    for (const fs::DirEntry& e : entries) {
      // Each removal may wait for the disk (a file system that discards freed blocks at once).
      if (stopped_ && stopped_()) return fail(Error::interrupted());
      fs::NodeKind kind = e.kind;
      if (kind == fs::NodeKind::Other) {  // the listing did not say: ask
        auto st = files_.stat_at(dir, e.name);
        if (st) kind = st->kind;
      }
      const auto it = known.find(e.name);
      // Another kind, or another node of the same kind (made in the place of ours), is not ours.
      if (it == known.end() || it->second.kind != kind || (it->second.ino != 0 && e.ino != 0 && it->second.ino != e.ino)) {
        strays.push_back(path_of(e.name));
        emptied = false;
        continue;
      }
      if (kind != fs::NodeKind::Directory) {
        if (auto r = files_.unlink_at(dir, e.name, false); !r) return fail(r.error());
        continue;
      }
      auto child = files_.open_at(dir, e.name, O_RDONLY | O_DIRECTORY);
      if (!child) return fail(child.error());
      fs::FdGuard guard(files_, *child);
      auto inner = empty(guard.get(), path_of(e.name));
      if (!inner) return fail(inner.error());
      guard.reset();
      if (!*inner) {
        emptied = false;
        continue;
      }
      if (auto r = files_.unlink_at(dir, e.name, true); !r) return fail(r.error());
    }
    return emptied;
  }

  fs::FileSystem& files_;
  const UndoLog::TreeContents& contents_;
  fs::InterruptCheck stopped_;
  bool last_first_;
};

}  // namespace

UndoLog::~UndoLog() {
  if (catalog_ != nullptr && catalog_->log_ == this) catalog_->log_ = nullptr;
}

void UndoLog::created(std::string rel, bool directory) {
  actions_.push_back({directory ? Action::Kind::CreatedDir : Action::Kind::Created, std::move(rel), {}, 0});
}

void UndoLog::built(std::string rel) { actions_.push_back({Action::Kind::Built, std::move(rel), {}, 0}); }

void UndoLog::renamed(std::string from, std::string to) {
  actions_.push_back({Action::Kind::Renamed, std::move(from), std::move(to), 0});
}

void UndoLog::exchanged(std::string a, std::string b) {
  actions_.push_back({Action::Kind::Exchanged, std::move(a), std::move(b), 0});
}

Result<int> UndoLog::trash_dir() {
  if (trash_.valid()) return trash_.get();
  trash_made_ = true;
  fs::FileSystem& files = root_->files();
  if (auto made = files.make_dir_at(metadata_dir_, kTrashDirName, 0700); !made && made.error().os_errno() != EEXIST) {
    return fail(made.error());
  }
  auto fd = files.open_at(metadata_dir_, kTrashDirName, O_RDONLY | O_DIRECTORY);
  if (!fd) return fail(fd.error());
  trash_ = fs::FdGuard(files, *fd);
  return trash_.get();
}

Result<void> UndoLog::move_to_trash(int dir_fd, std::string_view name, std::string rel, std::size_t slot) {
  auto trash = trash_dir();
  if (!trash) return fail(trash.error());
  std::string slot_name = std::to_string(slot);
  before_change_in(dir_fd, fs::split_parent(rel).first);
  if (auto moved = root_->files().rename_at(dir_fd, name, *trash, slot_name, false); !moved) return moved;
  actions_.push_back({Action::Kind::Trashed, std::move(rel), std::move(slot_name), 0});
  return {};
}

Result<void> UndoLog::move_tree_to_trash(int dir_fd, std::string_view name, std::string rel, std::size_t slot,
                                         TreeContents contents) {
  auto trash = trash_dir();
  if (!trash) return fail(trash.error());
  std::string slot_name = std::to_string(slot);
  before_change_in(dir_fd, fs::split_parent(rel).first);
  if (auto moved = root_->files().rename_at(dir_fd, name, *trash, slot_name, false); !moved) return moved;
  trees_.push_back({slot_name, rel, std::move(contents), actions_.size()});
  actions_.push_back({Action::Kind::Trashed, std::move(rel), std::move(slot_name), 0});
  return {};
}

Result<void> UndoLog::empty_tree(int trash, const Tree& tree, const fs::InterruptCheck& interrupted) {
  fs::FileSystem& files = root_->files();
  auto opened = files.open_at(trash, tree.slot, O_RDONLY | O_DIRECTORY);
  if (!opened) return fail(opened.error());
  fs::FdGuard top(files, *opened);
  std::size_t nodes = 0;
  for (const auto& [dir, names] : tree.contents) nodes += names.size();
  TreeEmptier emptier(files, tree.contents, interrupted, files.removes_last_first(top.get()));
  auto emptied = TreeEmptier::two_threads_for(*env_, top.get(), nodes) ? emptier.empty_top_on_two_threads(*env_, top.get())
                                                                          : emptier.empty(top.get(), "");
  if (!emptied) return fail(emptied.error());
  // Whatever else was inside goes back to its place, each stray whole (a stray directory with all
  // it holds), never over something that is there now.
  for (const std::string& stray : emptier.strays) {
    const std::string home = tree.rel + "/" + stray;
    auto put_back = [&]() -> Result<void> {
      const auto [inner_up, inner_name] = fs::split_parent(stray);
      fs::FdGuard inner;
      if (!inner_up.empty()) {
        auto opened_up = files.open_beneath(top.get(), inner_up, O_RDONLY | O_DIRECTORY);
        if (!opened_up) return fail(opened_up.error());
        inner = fs::FdGuard(files, *opened_up);
      }
      const auto [up, name] = fs::split_parent(home);
      auto to = root_->make_dirs(up, 0777);
      if (!to) return fail(to.error());
      return files.rename_at(inner_up.empty() ? top.get() : inner.get(), inner_name, to->get(), name, false);
    };
    auto moved = put_back();
    warn_kept(*env_, home, moved ? "made inside a directory while it was being removed; put back"
                          : "made inside a directory while it was being removed; left in the trash: " +
                                moved.error().display());
  }
  top.reset();
  if (emptier.strays.empty()) return files.unlink_at(trash, tree.slot, true);
  // What is left are the directories that held the strays, now empty unless a stray could not go.
  return fs::remove_empty_dirs_at(files, trash, tree.slot);
}

Result<void> UndoLog::remove_empty_dir(int dir_fd, std::string_view name, std::string rel, std::uint32_t mode) {
  before_change_in(dir_fd, fs::split_parent(rel).first);
  if (auto removed = root_->files().unlink_at(dir_fd, name, true); !removed) return removed;
  actions_.push_back({Action::Kind::RemovedDir, std::move(rel), {}, mode});
  return {};
}

Result<void> UndoLog::undo(const Action& action) {
  fs::FileSystem& files = root_->files();
  const auto [up, name] = fs::split_parent(action.rel);
  auto dir = action.kind == Action::Kind::RemovedDir ? root_->make_dirs(up, 0777) : root_->open_dir(up);
  if (!dir) return gone(dir.error()) ? Result<void>{} : fail(dir.error());
  switch (action.kind) {
    case Action::Kind::Created: {
      auto removed = files.unlink_at(dir->get(), name, false);
      return !removed && !gone(removed.error()) ? removed : Result<void>{};
    }
    case Action::Kind::CreatedDir: {
      auto removed = files.unlink_at(dir->get(), name, true);
      if (removed || gone(removed.error())) return {};
      // Something that is not ours was put inside meanwhile; it stays, and so does its directory.
      if (removed.error().os_errno() == ENOTEMPTY || removed.error().os_errno() == EEXIST) {
        warn_left(*env_, action.rel, removed.error());
        return {};
      }
      return removed;
    }
    case Action::Kind::Built: {
      auto removed = fs::remove_tree_at(files, dir->get(), name);
      return !removed && !gone(removed.error()) ? removed : Result<void>{};
    }
    case Action::Kind::Renamed:
    case Action::Kind::Exchanged: {
      const auto [to_up, to_name] = fs::split_parent(action.other);
      auto to_dir = root_->open_dir(to_up);
      if (!to_dir) return fail(to_dir.error());
      // The node placed by the swap goes anyway (its creation is undone next), so where the file system
      // cannot swap, the old node is renamed over it.
      if (action.kind == Action::Kind::Exchanged) return fs::swap_back(files, dir->get(), name, to_dir->get(), to_name);
      return files.rename_at(to_dir->get(), to_name, dir->get(), name, false);
    }
    case Action::Kind::Trashed: {
      auto trash = trash_dir();
      if (!trash) return fail(trash.error());
      return files.rename_at(*trash, action.other, dir->get(), name, false);
    }
    case Action::Kind::RemovedDir: {
      auto made = files.make_dir_at(dir->get(), name, action.mode);
      return !made && made.error().os_errno() != EEXIST ? made : Result<void>{};
    }
  }
  return {};
}

namespace {

// Whether `rel` is `dir` or lies under it.
bool at_or_under(std::string_view rel, std::string_view dir) {
  return rel.starts_with(dir) && (rel.size() == dir.size() || rel[dir.size()] == '/');
}

}  // namespace

std::vector<std::string> UndoLog::created_trees(std::size_t min_nodes) const {
  std::unordered_set<std::string_view> made;
  for (const Action& a : actions_) {
    if (a.kind == Action::Kind::CreatedDir) made.insert(a.rel);
  }
  // The outermost created directory at or above `rel`, or "" for none.
  auto top_of = [&](std::string_view rel) -> std::string_view {
    for (std::size_t slash = rel.find('/'); ; slash = rel.find('/', slash + 1)) {
      const std::string_view up = rel.substr(0, slash);
      if (made.contains(up)) return up;
      if (slash == std::string_view::npos) return {};
    }
  };
  std::unordered_map<std::string_view, std::size_t> nodes;
  std::unordered_set<std::string_view> mixed;
  for (const Action& a : actions_) {
    const bool creation = a.kind == Action::Kind::Created || a.kind == Action::Kind::CreatedDir;
    if (const std::string_view top = top_of(a.rel); !top.empty()) {
      if (creation) {
        ++nodes[top];
      } else {
        mixed.insert(top);
      }
    }
    // The other end of a rename or swap, or a trash slot (never under the root's created trees).
    if (!creation && !a.other.empty()) {
      if (const std::string_view top = top_of(a.other); !top.empty()) mixed.insert(top);
    }
  }
  std::vector<std::string> out;
  for (const Action& a : actions_) {
    if (a.kind != Action::Kind::CreatedDir || top_of(a.rel) != a.rel || mixed.contains(a.rel)) continue;
    if (nodes[a.rel] >= min_nodes) out.push_back(a.rel);
  }
  return out;
}

Result<void> UndoLog::set_aside(std::string_view rel, std::size_t slot) {
  auto trash = trash_dir();
  if (!trash) return fail(trash.error());
  const auto [up, name] = fs::split_parent(rel);
  auto dir = root_->open_dir(up);
  if (!dir) return fail(dir.error());
  if (auto moved = root_->files().rename_at(dir->get(), name, *trash, std::to_string(slot), false); !moved) return moved;
  // Forget the records at and under it; the trees of the log keep pointing at their own records.
  std::vector<std::size_t> new_place(actions_.size());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < actions_.size(); ++i) {
    new_place[i] = kept;
    if (!at_or_under(actions_[i].rel, rel)) actions_[kept++] = std::move(actions_[i]);
  }
  // The catalog steps keep their places among the disk steps that stay.
  for (CatalogStep& step : catalog_steps_) step.after = step.after < new_place.size() ? new_place[step.after] : kept;
  actions_.resize(kept);
  for (Tree& tree : trees_) tree.action = new_place[tree.action];
  return {};
}

void UndoLog::before_change_in(int dir_fd, std::string_view rel) {
  if (ctimes_before_.contains(rel)) return;
  auto st = root_->files().fstat(dir_fd);
  ctimes_before_.emplace(std::string(rel), st ? std::optional<u128>(st->ctime_ns) : std::nullopt);
}

void UndoLog::after_change_in(int dir_fd, std::string_view rel) {
  auto st = root_->files().fstat(dir_fd);
  const auto noted = ctimes_after_.find(rel);
  if (!st) {
    if (noted != ctimes_after_.end()) ctimes_after_.erase(noted);  // unknown: never matches
  } else if (noted != ctimes_after_.end()) {
    noted->second = st->ctime_ns;
  } else {
    ctimes_after_.emplace(std::string(rel), st->ctime_ns);
  }
}

std::vector<std::string> UndoLog::placed_paths() const {
  std::vector<std::string> out;
  for (const Action& a : actions_) {
    switch (a.kind) {
      case Action::Kind::Created:
      case Action::Kind::CreatedDir:
      case Action::Kind::Built:
        out.push_back(a.rel);
        break;
      case Action::Kind::Renamed:
      case Action::Kind::Exchanged:
        out.push_back(a.other);
        break;
      case Action::Kind::Trashed:
      case Action::Kind::RemovedDir:
        break;
    }
  }
  return out;
}

std::vector<UndoLog::TouchedDir> UndoLog::touched_dirs() const {
  std::unordered_set<std::string_view> made;
  for (const Action& a : actions_) {
    if (a.kind == Action::Kind::CreatedDir) made.insert(a.rel);
  }
  std::unordered_set<std::string_view> seen;
  std::vector<TouchedDir> out;
  // Most actions are in the directory of the one before: that one is not looked up again.
  std::optional<std::string_view> last;
  auto add = [&](std::string_view rel) {
    if (last == rel) return;
    last = rel;
    if (!seen.insert(rel).second) return;
    const auto before = ctimes_before_.find(rel);
    const auto after = ctimes_after_.find(rel);
    out.push_back({std::string(rel), made.contains(rel),
                   before != ctimes_before_.end() ? before->second : std::nullopt,
                   after != ctimes_after_.end() ? std::optional<u128>(after->second) : std::nullopt});
  };
  for (const Action& a : actions_) {
    add(fs::split_parent(a.rel).first);
    if (a.kind == Action::Kind::Renamed || a.kind == Action::Kind::Exchanged) add(fs::split_parent(a.other).first);
  }
  return out;
}

Result<void> UndoLog::rollback_to(std::size_t mark) {
  Result<void> first;
  // `disk` disk steps and `cat` catalog steps are left; the last of them is a catalog step when no
  // disk step was recorded after it.
  std::size_t disk = actions_.size();
  std::size_t cat = catalog_steps_.size();
  while (disk + cat > mark) {
    if (cat > 0 && catalog_steps_[cat - 1].after >= disk) {
      --cat;
      if (catalog_ != nullptr) catalog_->undo(catalog_steps_[cat].inverse);
    } else {
      --disk;
      if (auto undone = undo(actions_[disk]); !undone && first) first = fail(undone.error());
    }
  }
  actions_.erase(actions_.begin() + static_cast<std::ptrdiff_t>(disk), actions_.end());
  catalog_steps_.erase(catalog_steps_.begin() + static_cast<std::ptrdiff_t>(cat), catalog_steps_.end());
  std::erase_if(trees_, [&](const Tree& t) { return t.action >= disk; });
  return first;
}

Result<void> UndoLog::rollback() {
  Result<void> first = rollback_to(0);
  trash_.reset();
  if (trash_made_) {
    // Empty unless something could not go back; then it stays for recovery to find.
    (void)root_->files().unlink_at(metadata_dir_, kTrashDirName, true);
    trash_made_ = false;
  }
  return first;
}

std::size_t UndoLog::trashed_nodes() const {
  std::size_t nodes = 0;
  for (const Tree& tree : trees_) {
    for (const auto& [dir, names] : tree.contents) nodes += names.size();
  }
  return nodes;
}

Result<void> UndoLog::commit(const fs::InterruptCheck& interrupted) {
  actions_.clear();
  catalog_steps_.clear();
  const std::vector<Tree> trees = std::move(trees_);
  trees_.clear();
  if (!trash_made_) {
    trash_.reset();
    return {};
  }
  trash_made_ = false;
  Result<void> first;
  for (const Tree& tree : trees) {
    if (auto emptied = empty_tree(trash_.get(), tree, interrupted); !emptied && first) first = emptied;
  }
  trash_.reset();
  if (!first) return first;  // the trash keeps what could not be sorted out, for recovery
  return fs::remove_tree_at(root_->files(), metadata_dir_, kTrashDirName);
}

}  // namespace brindlex
