#include "materializer.hpp"


#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <string_view>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include "backend.hpp"
#include "events.hpp"
#include "manifest.hpp"
#include "workers.hpp"

namespace brindlex {

namespace {

constexpr std::string_view kTarget = "brindlex::materializer";
// Placed files are read-only; a source's execute bits are kept so that programs still run.
constexpr std::uint32_t kReadOnly = 0444;
constexpr std::uint32_t kExecuteBits = 0111;

// A path holds a few slashes in many bytes, so memchr's word-at-a-time scan finds them fastest.
std::size_t slash_count(std::string_view p) {
  if (p.empty()) return 0;
  std::size_t n = 0;
  for (const char* at = p.data(), *end = at + p.size();; ++n, ++at) {
    at = static_cast<const char*>(std::memchr(at, '/', static_cast<std::size_t>(end - at)));
    if (at == nullptr) return n;
  }
}

std::string_view strategy_label(MaterializeStrategy s) {
  return s == MaterializeStrategy::Symlink ? "Symlink" : "Reflink";
}

void emit_dir_created(const Env& env, const std::string& dst) {
  if (!events::enabled(*env.sink, kTarget, events::Level::Info)) return;
  events::emit(*env.sink, kTarget, events::Level::Info, "created materialized directory", {{"dst", dst}});
}

void emit_file_materialized(const Env& env, const SourcePath& src, const std::string& dst, MaterializeStrategy s) {
  if (!events::enabled(*env.sink, kTarget, events::Level::Info)) return;
  events::emit(*env.sink, kTarget, events::Level::Info, "materialized file",
               {{"src", src.bytes}, {"dst", dst}, {"strategy", std::string(strategy_label(s))}});
}

void warn(events::Sink& sink, std::string_view message, const VirtualPath& path, std::string_view reason) {
  if (!events::enabled(sink, kTarget, events::Level::Warn)) return;
  events::emit(sink, kTarget, events::Level::Warn, message, {{"path", path.text()}, {"reason", std::string(reason)}});
}

// The error for a path under the root that could not be reached or made: a link in the way is
// named as such (the first link found, shown the way the virtual path is written).
Error reach_error(const fs::RootDir& root, const VirtualPath& path, std::string_view rel, const Error& error) {
  if (error.os_errno() != ELOOP) return error;
  std::string link = root.first_link(rel);
  if (!link.empty() && path.text().starts_with('/')) link.insert(0, 1, '/');
  return fs::through_link_error(path.text(), link);
}

// A link that could not be made: an I/O failure naming the link and what it was to point at.
Error symlink_failed(const SourcePath& src, const std::string& dst, const Error& e) {
  return Error::io_message("could not make the link " + brindlex::quoted(dst) + " -> " + src.display() + ": " +
                               e.payload(),
                           e.os_errno());
}

// The directory being filled, every directory made for it recorded in the site's undo log. The
// times of each directory it changes are noted in the log, before its first change there and
// after each stay (UndoLog::before_change_in, after_change_in), so that the unit can tell whether
// anyone else changed the directory's names meanwhile.
class DirCursor {
 public:
  // `home` is the site the last stay is noted in when the cursor goes: it must outlive the cursor,
  // and no other thread may then be placing in it.
  explicit DirCursor(Site& home) : home_(home) {}
  DirCursor(const DirCursor&) = delete;
  DirCursor& operator=(const DirCursor&) = delete;
  ~DirCursor() { leave(home_); }

  // Opens (or makes, when `create`) the directory at `rel`, where names are about to be made, ending
  // the stay in the one before. Coming to a directory that was there notes its time (the log keeps
  // the first); one made now holds nothing but the workspace's names.
  Result<int> enter(Site& site, std::string_view rel, bool create) {
    bool made_it = false;
    const auto record = [&](std::string_view made) {
      made_it = made == rel;
      site.record_created(std::string(made), true);
    };
    if (in_ && *in_ == rel) return cursor_.enter(site.root, rel, create, record);
    leave(site);
    auto fd = cursor_.enter(site.root, rel, create, record);
    if (fd) {
      if (!made_it) site.before_change_in(*fd, rel);
      in_ = std::string(rel);
    }
    return fd;
  }
  int current_fd() const { return cursor_.current_fd(); }

 private:
  // The stay in the current directory ends: its time after the changes made there is noted.
  void leave(Site& site) {
    if (!in_) return;
    if (const int fd = cursor_.current_fd(); fd >= 0) site.after_change_in(fd, *in_);
    in_.reset();
  }

  Site& home_;
  fs::DirCursor cursor_;
  std::optional<std::string> in_;  // the directory the cursor is in, noted on the way in
};

}  // namespace

Result<Materializer> Materializer::with_strategy(std::string root, MaterializeStrategy strategy, fs::FileSystem& files) {
  if (!files.stat(root)) {
    if (auto r = fs::create_dir_all(files, root, 0777); !r) return fail(r.error());
  }
  return Materializer{std::move(root), strategy};
}

std::optional<std::string_view> Materializer::normal_place(std::string_view text) {
  if (!VirtualPath::is_normal(text)) return std::nullopt;
  const std::string_view rel = text.substr(text.starts_with('/') ? 1 : 0);
  if (rel.substr(0, rel.find('/')) == manifest::kMetadataDirName) return std::nullopt;
  return rel;
}

Result<std::string> Materializer::relative_path(const VirtualPath& path) {
  std::string_view text = path.text();
  if (auto place = normal_place(text)) return std::string(*place);
  std::string rel;
  rel.reserve(text.size());
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view name = text.substr(start, end - start);
    start = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") return fail(Error::invalid_path("path escapes the workspace root: " + path.text()));
    if (rel.empty() && name == manifest::kMetadataDirName) {
      return fail(Error::invalid_path("path is reserved for workspace metadata: " + path.text()));
    }
    if (!rel.empty()) rel += '/';
    rel += name;
  }
  return rel;
}

Result<std::string_view> Materializer::place_of(const VirtualPath& path, std::string& storage) {
  if (auto place = normal_place(path.text())) return *place;
  auto rel = relative_path(path);
  if (!rel) return fail(rel.error());
  storage = std::move(*rel);
  return std::string_view(storage);
}

Result<std::string> Materializer::materialized_path(const VirtualPath& path) const {
  auto rel = relative_path(path);
  if (!rel) return fail(rel.error());
  return rel->empty() ? root : fs::join(root, *rel);
}

namespace {

// A link's target is read from the link's own directory, so a source given relative to the working
// directory is made absolute from it when the link is placed; the catalog keeps it as given.
Result<std::string> link_target(fs::FileSystem& files, const SourcePath& src, std::string_view dst) {
  auto target = Materializer::link_target_for(files, src);
  if (!target) return fail(symlink_failed(src, std::string(dst), target.error()));
  return target;
}

// How a placed copy is made: read-only but for the source's execute bits, with the source's time.
reflink::CloneOptions placing_options(const fs::InterruptCheck& interrupted, NodeId& node, const Site& site,
                                      const CatalogEntry& entry) {
  reflink::CloneOptions options{.final_mode = kReadOnly, .bits_from_source = kExecuteBits, .interrupted = interrupted,
                                .keep_mtime = true, .placed = &node, .sink = site.env().sink, .expect = {}};
  if (site.sources_as_listed) options.expect = reflink::Listed{entry.metadata.mtime_ns, entry.metadata.size_bytes};
  return options;
}

// The file half of materialize_entry, once the parent directory is open.
Result<MaterializeOutcome> place_file(MaterializeStrategy strategy, const CatalogEntry& entry, int dir_fd,
                                      std::string_view name, std::string_view rel, Site& site,
                                      reflink::CloneMemory* memory, const fs::InterruptCheck& interrupted) {
  fs::FileSystem& files = site.root.files();
  const std::string dst = site.root.host_path(rel);
  const SourcePath& src = entry.source_path;
  MaterializeOutcome outcome;
  NodeId node;
  if (strategy == MaterializeStrategy::Symlink) {
    auto target = link_target(files, src, dst);
    if (!target) return fail(target.error());
    if (auto r = files.symlink_at(*target, dir_fd, name); !r) return fail(symlink_failed(src, dst, r.error()));
    site.record_created(std::string(rel), false);
    outcome = MaterializeOutcome::symlinked();
    node = fs::link_node_id(*target);  // known by its target: nothing to read back
  } else {
    // Recorded the moment the file exists, so that it goes even if the clone's own clean-up fails.
    auto cloned = reflink::clone_into(files, site.sources.open_file(src), src.bytes, dir_fd, name, dst,
                                      placing_options(interrupted, node, site, entry), memory,
                                      [&] { site.record_created(std::string(rel), false); });
    if (!cloned) return fail(cloned.error());
    outcome = *cloned ? MaterializeOutcome::copied(**cloned) : MaterializeOutcome::reflinked();
  }
  outcome.node = node;
  if (!(strategy == MaterializeStrategy::Symlink && site.links_noted_ahead)) site.record_placed(rel, node);
  emit_file_materialized(site.env(), src, dst, strategy);
  return outcome;
}

Result<MaterializeOutcome> place_dir(const CatalogEntry& entry, std::string_view rel, Site& site) {
  bool made_here = false;
  auto made = site.root.make_dirs(rel, 0777, [&](std::string_view m) {
    made_here = m == rel;
    site.record_created(std::string(m), true);
  });
  if (!made) return fail(reach_error(site.root, entry.virtual_path, rel, made.error()));
  MaterializeOutcome outcome = MaterializeOutcome::dir_created();
  // Only a directory this call made is the workspace's; one that was there already is not.
  if (made_here) {
    if (auto st = site.root.files().fstat(made->get())) outcome.node = fs::node_id(*st);
  }
  emit_dir_created(site.env(), site.root.host_path(rel));
  return outcome;
}

// One entry by `strategy`: a directory made, or a file placed in its parent as `dirs` opens it.
Result<MaterializeOutcome> place_entry(MaterializeStrategy strategy, const CatalogEntry& entry, DirCursor& dirs,
                                       reflink::CloneMemory* memory, Site& site,
                                       const fs::InterruptCheck& interrupted) {
  if (strategy == MaterializeStrategy::Virtual) return MaterializeOutcome::skipped();
  auto rel = Materializer::relative_path(entry.virtual_path);
  if (!rel) return fail(rel.error());
  if (entry.metadata.entry_type == EntryType::Directory) return place_dir(entry, *rel, site);
  if (rel->empty()) return fail(Error::invalid_path("cannot place a file at the workspace root"));
  const auto [up, name] = fs::split_parent(*rel);
  auto dir = dirs.enter(site, up, true);
  if (!dir) return fail(reach_error(site.root, entry.virtual_path, up, dir.error()));
  return place_file(strategy, entry, *dir, name, *rel, site, memory, interrupted);
}

}  // namespace

Result<MaterializeOutcome> Materializer::materialize_entry(const CatalogEntry& entry, Site& site) const {
  DirCursor cursor(site);
  return place_entry(strategy, entry, cursor, nullptr, site, site.env().interrupt);
}

namespace {

// An entry of a batch with its place in the order of placing.
struct Keyed {
  std::size_t key;  // directories below files, then by depth
  const CatalogEntry* entry;
};

// A large batch places its files on two threads: creating, cloning and copying files is kernel work
// that file systems run side by side in different directories.

// The text before the last "/" ("" for a name at the top).
std::string_view parent_text(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Where the files order[first_file..] are cut in two for two threads: a position between two
// directories near the middle, such that no directory has files in both parts. 0 to stay on one
// thread: too few files, one core, a file system that must see its calls in order, links where
// small changes do not scale, or events that report each file (only the calling thread may hand
// events on).
std::size_t two_thread_split(MaterializeStrategy strategy, std::span<const CatalogEntry* const> order,
                             std::size_t first_file, const Site& site) {
  const std::size_t count = order.size() - first_file;
  const fs::RootDir& root = site.root;
  const fs::FileSystem& files = root.files();
  if (!fs::two_threads_pay(site.env(), count)) return 0;
  // Links are small changes; clones and copies move data, which two threads share well anywhere.
  if (strategy == MaterializeStrategy::Symlink && !files.small_changes_scale(root.fd())) return 0;
  if (events::enabled(*site.env().sink, kTarget, events::Level::Info) || reflink::reports_each_file(*site.env().sink)) {
    return 0;
  }
  auto parent = [&](std::size_t i) { return parent_text(order[i]->virtual_path.text()); };
  std::size_t split = first_file + count / 2;
  while (split < order.size() && parent(split) == parent(split - 1)) ++split;
  if (split == order.size()) return 0;
  std::unordered_set<std::string_view> first_part;
  for (std::size_t i = first_file; i < split; ++i) first_part.insert(parent(i));
  for (std::size_t i = split; i < order.size(); ++i) {
    if (first_part.contains(parent(i))) return 0;
  }
  return split;
}

// Flushes the file system's log behind a long run of placements on one thread. The save at the end
// flushes the log durably, and on a file system whose flush writes every change made so far (XFS
// writes each link's creation) that flush waited for the whole run: here a helper thread flushes
// up to the directory just written every few thousand files while placing goes on, so the save's
// flush has only the last stretch left. Best effort: a failed flush here changes nothing, the save
// still flushes everything; where no thread can be had there is simply no early flush.
class LogFlusher {
 public:
  LogFlusher(const Env& env, std::size_t count) : env_(env), enabled_(count >= kEvery && env.files().allows_threads()) {}
  LogFlusher(const LogFlusher&) = delete;
  LogFlusher& operator=(const LogFlusher&) = delete;

  // After each placement, with the directory it was made in.
  void placed(int dir_fd) {
    if (!enabled_ || ++since_ < kEvery || dir_fd < 0) return;
    if (helper_ != nullptr) {
      if (!helper_->done()) return;  // the last one is still writing
      (void)helper_->join();
      helper_.reset();
    }
    fs::FileSystem& files = env_.files();
    auto fd = files.duplicate(dir_fd);
    if (!fd) return;
    since_ = 0;
    helper_ = fs::Background::start(env_, [&files, dir = *fd](const fs::InterruptCheck&) -> Result<void> {
      const fs::FdGuard guard(files, dir);
      (void)files.fsync(dir);
      return {};
    });
    if (helper_ == nullptr) files.close(*fd);
  }

 private:
  static constexpr std::size_t kEvery = 4096;
  const Env& env_;
  const bool enabled_;
  std::size_t since_ = 0;
  std::unique_ptr<fs::Background> helper_;
};

// Why place_in_order stopped before the end.
enum class Stop : std::uint8_t { No, Interrupted, Reported };

// Whether an outcome is the interrupt rather than a failure of the entry.
bool is_interrupt(const Result<MaterializeOutcome>& r) { return !r && r.error().kind() == ErrorKind::Interrupted; }

using Report = std::function<bool(const CatalogEntry&, const Result<MaterializeOutcome>&)>;

// Places `order` (directories first, then files; the files of one directory one after another, so
// that one cursor opens each directory once) and hands each outcome to `report`, on this thread and
// in order; `report` answers whether to go on. Large runs of files go half to a second thread (see
// two_thread_split), whose outcomes are reported once it is done, so that counts, errors and events
// come as one thread would give them. With `stop_at_failure` the second thread stops at its first
// failure too. `threads` is set to the number of threads that placed files.
Stop place_in_order(MaterializeStrategy strategy, std::span<const CatalogEntry* const> order, Site& site,
                    bool stop_at_failure, const Report& report, unsigned& threads) {
  DirCursor cursor(site);
  // Every name is in the journal before it is made (record_placements), so copies go straight to it.
  reflink::CloneMemory memory{.clone_unsupported = {}, .copy_in_place = true};
  const fs::InterruptCheck& interrupt = site.env().interrupt;
  std::size_t first_file = 0;
  while (first_file < order.size() && order[first_file]->metadata.entry_type == EntryType::Directory) ++first_file;
  const std::size_t split =
      strategy == MaterializeStrategy::Virtual ? 0 : two_thread_split(strategy, order, first_file, site);
  const std::size_t one_thread_end = split == 0 ? order.size() : first_file;
  LogFlusher flusher(site.env(), split == 0 && strategy != MaterializeStrategy::Virtual ? order.size() - first_file : 0);
  // Places order[i] and reports it.
  auto place_one = [&](std::size_t i, Site& where) -> Stop {
    if (site.env().interrupted()) return Stop::Interrupted;
    auto placed = place_entry(strategy, *order[i], cursor, &memory, where, interrupt);
    if (is_interrupt(placed)) return Stop::Interrupted;
    if (!report(*order[i], placed)) return Stop::Reported;
    flusher.placed(cursor.current_fd());
    return Stop::No;
  };
  for (std::size_t i = 0; i < one_thread_end; ++i) {
    if (const Stop stop = place_one(i, site); stop != Stop::No) return stop;
  }
  if (split == 0) return Stop::No;

  // Every parent directory is made here first, so the two threads never make the same one; the
  // parts share no directory.
  for (std::size_t i = first_file; i < order.size(); ++i) {
    const std::string_view parent = parent_text(order[i]->virtual_path.text());
    if (parent.empty() || (i > first_file && parent == parent_text(order[i - 1]->virtual_path.text()))) continue;
    if (auto rel = Materializer::relative_path(VirtualPath::verbatim(std::string(parent)))) {
      (void)cursor.enter(site, *rel, true);
    }
  }
  std::mutex undo_lock;
  Site shared{site.root, site.sources, site.undo, &undo_lock, site.journal, site.links_noted_ahead,
              site.sources_as_listed};
  std::vector<std::optional<Result<MaterializeOutcome>>> later(order.size() - split);
  // The first part is placed and reported here as it goes; the second is placed on another thread
  // (or here, after the first, where none can be had) and reported once both are done. Reporting
  // stop ends the first task with a failure, which stops the second.
  Stop result = Stop::No;
  const Error stop_reported = Error::io_message("placing stopped");
  const fs::Task parts[] = {
      [&](const fs::InterruptCheck&) -> Result<void> {
        for (std::size_t i = first_file; i < split; ++i) {
          const Stop stop = place_one(i, shared);
          if (stop == Stop::Interrupted) return fail(Error::interrupted());
          if (stop == Stop::Reported) {
            result = Stop::Reported;
            return fail(stop_reported);
          }
        }
        return {};
      },
      [&](const fs::InterruptCheck& stopped) -> Result<void> {
        DirCursor own_cursor(shared);
        reflink::CloneMemory own_memory{.clone_unsupported = {}, .copy_in_place = true};
        for (std::size_t i = split; i < order.size() && !stopped(); ++i) {
          auto placed = place_entry(strategy, *order[i], own_cursor, &own_memory, shared, stopped);
          const bool failed = !placed;
          later[i - split] = std::move(placed);
          if (stop_at_failure && failed) break;
        }
        return {};
      }};
  auto both = fs::run_parallel(site.env(), parts, &threads);
  if (result == Stop::Reported) return result;
  if (!both) return both.error().kind() == ErrorKind::Interrupted ? Stop::Interrupted : Stop::Reported;
  for (std::size_t i = split; i < order.size(); ++i) {
    const auto& placed = later[i - split];
    if (!placed || is_interrupt(*placed)) return Stop::Interrupted;
    if (!report(*order[i], *placed)) return Stop::Reported;
  }
  return Stop::No;
}

}  // namespace

BatchResult Materializer::materialize_batch(std::span<const CatalogEntry> entries, Site& site,
                                            const MaterializeProgress& progress,
                                            std::uint64_t progress_interval) const {
  BatchResult result;
  if (entries.empty()) return result;

  // Directories first, then fewer "/" first, stably. The keys are computed once: counting slashes
  // inside the comparison would rescan every path O(log n) times.
  std::vector<Keyed> keyed;
  keyed.reserve(entries.size());
  for (const auto& e : entries) {
    const std::size_t is_file = e.metadata.entry_type != EntryType::Directory ? 1 : 0;
    keyed.push_back({(is_file << (sizeof(std::size_t) * 8 - 1)) | slash_count(e.virtual_path.text()), &e});
  }
  std::ranges::stable_sort(keyed, [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  std::vector<const CatalogEntry*> order;
  order.reserve(keyed.size());
  for (const Keyed& k : keyed) order.push_back(k.entry);

  const std::uint64_t interval = progress_interval == 0 ? 50 : progress_interval;
  const std::uint64_t total = order.size();
  std::uint64_t done = 0;
  result.nodes.resize(entries.size());
  auto finish = [&](const CatalogEntry& e, const Result<MaterializeOutcome>& outcome) {
    if (outcome) result.nodes[static_cast<std::size_t>(&e - entries.data())] = outcome->node;
    if (!outcome) {
      ++result.failed;
      result.errors.emplace_back(e.virtual_path, outcome.error());
      warn(*site.env().sink, "could not materialize entry", e.virtual_path, outcome.error().display());
    } else {
      ++result.succeeded;
      switch (outcome->kind) {
        case MaterializeOutcome::Kind::Reflinked: ++result.reflinked; break;
        case MaterializeOutcome::Kind::Copied: ++result.copied; break;
        case MaterializeOutcome::Kind::DirCreated: ++result.dirs_created; break;
        case MaterializeOutcome::Kind::Symlinked: ++result.symlinked; break;
        case MaterializeOutcome::Kind::Skipped: break;
      }
    }
    ++done;
    if (progress && (done % interval == 0 || done == total)) progress(done, total, e.virtual_path);
    return true;
  };
  result.interrupted = place_in_order(strategy, order, site, false, finish, result.threads) == Stop::Interrupted;
  return result;
}

Result<std::vector<NodeId>> Materializer::place_all(std::span<const CatalogEntry> entries, Site& site) const {
  std::vector<NodeId> nodes(entries.size());
  if (!writes()) return nodes;
  // Directories first, each before what it holds (the list is in catalog order), then the files.
  std::vector<const CatalogEntry*> order;
  order.reserve(entries.size());
  for (const auto& e : entries) {
    if (e.metadata.entry_type == EntryType::Directory) order.push_back(&e);
  }
  for (const auto& e : entries) {
    if (e.metadata.entry_type != EntryType::Directory) order.push_back(&e);
  }
  std::optional<Error> first;
  auto stop_at_failure = [&](const CatalogEntry& e, const Result<MaterializeOutcome>& outcome) {
    if (outcome) {
      nodes[static_cast<std::size_t>(&e - entries.data())] = outcome->node;
      return true;
    }
    first = outcome.error();
    return false;
  };
  unsigned threads = 1;
  const Stop stop = place_in_order(strategy, order, site, true, stop_at_failure, threads);
  if (stop == Stop::Interrupted) return fail(Error::interrupted());
  if (first) return fail(*first);
  return nodes;
}

namespace {

// The directories a removal looks into, each listed once: name -> kind, from the listing (a kind
// it did not give is asked for). A directory that cannot be opened (absent, not a directory, a
// link on the way) has no listing. Each listing counts the names claimed as the workspace's, so
// that whether a directory holds only what is being removed is one comparison.
class Listings {
 public:
  struct Listing {
    UndoLog::KnownNames names;
    std::size_t ours = 0;  // names claimed
    fs::FileStatus status;  // of the directory itself, as it was listed
    bool only_ours() const { return ours == names.size(); }
  };

  explicit Listings(const fs::RootDir& root) : root_(root) {}

  Listing* of(std::string_view rel) {
    // Asked for one directory's files in a row, so the last answer is usually the next one too.
    if (last_rel_ && *last_rel_ == rel) return last_;
    auto it = listings_.find(rel);
    if (it == listings_.end()) it = listings_.emplace(std::string(rel), read(rel)).first;
    last_rel_ = it->first;
    last_ = it->second ? &*it->second : nullptr;
    return last_;
  }

  // Whether this process may remove what the directory `rel` holds (and move the directory itself
  // to another parent, which rewrites its ".." entry).
  // Asked for sibling directories in a row: their parent is opened once for the run.
  bool writable(std::string_view rel) {
    const auto [up, name] = fs::split_parent(rel);
    if (!parent_ || parent_rel_ != up) {
      auto dir = root_.open_dir(up);
      if (!dir) return false;
      parent_.emplace(std::move(*dir));
      parent_rel_ = std::string(up);
    }
    return root_.files().access_at(parent_->get(), name, W_OK | X_OK).has_value();
  }

  // What is at `rel` (never followed), as listed, with the listing it is in; nulls when nothing is.
  struct Found {
    Listing* listing = nullptr;
    UndoLog::KnownName* known = nullptr;
  };
  Found find(std::string_view rel) {
    const auto [up, name] = fs::split_parent(rel);
    Listing* listing = of(up);
    if (listing == nullptr) return {};
    const auto it = listing->names.find(name);
    return it == listing->names.end() ? Found{} : Found{listing, &it->second};
  }

  std::optional<fs::NodeKind> kind_at(std::string_view rel) {
    const Found found = find(rel);
    return found.known == nullptr ? std::nullopt : std::optional(found.known->kind);
  }

  // Claims what was found as the workspace's; false when it was claimed already.
  static bool claim(const Found& found) {
    if (found.known == nullptr || found.known->ours) return false;
    found.known->ours = true;
    ++found.listing->ours;
    return true;
  }

  // The names of `rel`, taken out; asked for again, the directory is listed anew.
  UndoLog::KnownNames take(std::string_view rel) {
    last_rel_.reset();
    last_ = nullptr;
    const auto it = listings_.find(rel);
    if (it == listings_.end() || !it->second) return {};
    UndoLog::KnownNames names = std::move(it->second->names);
    listings_.erase(it);
    return names;
  }

 private:
  std::optional<Listing> read(std::string_view rel) const {
    auto dir = root_.open_dir(rel);
    if (!dir) return std::nullopt;
    auto listed = root_.files().list_dir(dir->get());
    if (!listed) return std::nullopt;
    Listing listing;
    if (auto st = root_.files().fstat(dir->get())) listing.status = *st;
    listing.names.reserve(listed->size());
    for (fs::DirEntry& e : *listed) {
      fs::NodeKind kind = e.kind;
      if (kind == fs::NodeKind::Other) {
        auto st = root_.files().stat_at(dir->get(), e.name);
        if (!st) continue;  // gone meanwhile
        kind = st->kind;
      }
      listing.names.emplace(std::move(e.name), UndoLog::KnownName{kind, false, e.ino});
    }
    return listing;
  }

  const fs::RootDir& root_;
  std::optional<fs::FdGuard> parent_;  // the parent writable() last opened
  std::string parent_rel_;
  std::unordered_map<std::string, std::optional<Listing>, TextHash, std::equal_to<>> listings_;
  std::optional<std::string_view> last_rel_;  // a key of listings_ (its nodes never move)
  Listing* last_ = nullptr;
};

// Whether the node listed at `rel` (of the kind the strategy places) is the one placed for `e`
// (Materializer::holds_placed). In a directory whose names have not changed since the workspace
// last changed it (`names_unchanged`), a link known by its target needs no reading: a link put in
// place of ours would have changed them. A copy's status is read whatever its directory: an edit in
// place changes no name.
bool placed_there(const Materializer& m, const CatalogEntry& e, std::string_view rel, bool names_unchanged,
                  fs::StatCursor& cursor, fs::FileSystem& files) {
  auto read_target = [&] { return cursor.read_link(rel); };
  if (m.strategy == MaterializeStrategy::Symlink && !(e.node.known() && !fs::by_target_alone(e.node))) {
    // The listing said it is a link, and its target alone tells: no status to read.
    if (names_unchanged && fs::by_target_alone(e.node)) return true;
    fs::FileStatus link;
    link.kind = fs::NodeKind::Symlink;
    return m.holds_placed(e, link, read_target, files);
  }
  auto st = cursor.stat(rel);
  return st && m.holds_placed(e, *st, read_target, files);
}

// Whether the directory a listing was made of is the directory entry `dir` placed, with the change
// time the workspace stamped after its last change there (see Catalog::stamp_directory).
bool names_unchanged_since_stamped(const CatalogEntry* dir, const fs::FileStatus& listed_dir) {
  return dir != nullptr && dir->node.known() && dir->node.mtime_ns != 0 && fs::is_node(dir->node, listed_dir) &&
         dir->node.mtime_ns == listed_dir.ctime_ns;
}

// An entry's place relative to the root.
struct Placed {
  std::string_view rel;
  const CatalogEntry* entry;
};

// Turns the directories of `plan` that hold nothing but what is being removed (the files claimed
// in their listings, and such directories) into trees: the topmost of them each go whole, with
// the listings of all they hold. Of `files` (claimed, in their order), those outside every tree
// become the plan's files.
void collapse_into_trees(RemovalPlan& plan, std::span<const Placed> files, Listings& listings) {
  auto keep_files = [&](auto&& in_tree) {
    plan.files.reserve(files.size());
    for (const auto& [rel, e] : files) {
      if (!in_tree(rel)) plan.files.push_back({std::string(rel), e->virtual_path});
    }
  };
  // Deepest first (the list's order), so that a directory's subdirectories are judged before it.
  std::unordered_set<std::string_view> whole;
  for (const RemovalPlan::Dir& d : plan.dirs) {
    const Listings::Listing* listing = listings.of(d.rel);
    // A directory whose contents this process may not remove goes file by file, so that the first
    // one that cannot go stops the operation before anything is kept.
    if (listing == nullptr || !listing->only_ours() || !listings.writable(d.rel)) continue;
    whole.insert(d.rel);
    Listings::claim(listings.find(d.rel));  // counts as the workspace's in its parent
  }
  if (whole.empty()) return keep_files([](std::string_view) { return false; });

  // The tree each whole directory belongs to: the topmost whole directory above or at it.
  auto top_of = [&](std::string_view rel) -> std::optional<std::string_view> {
    std::optional<std::string_view> top;
    for (std::string_view up = rel; !up.empty(); up = fs::split_parent(up).first) {
      if (!whole.contains(up)) break;
      top = up;
    }
    return top;
  };
  std::vector<RemovalPlan::Dir> kept_dirs;
  std::vector<std::pair<std::string_view, std::string_view>> inner;  // whole directories below a top, and it
  for (RemovalPlan::Dir& d : plan.dirs) {
    const auto top = whole.contains(d.rel) ? top_of(d.rel) : std::nullopt;
    if (!top) {
      kept_dirs.push_back(std::move(d));
      continue;
    }
    if (*top != d.rel) {
      inner.emplace_back(d.rel, *top);
      continue;
    }
    // An empty directory is removed as one, not moved.
    if (listings.of(d.rel)->names.empty()) {
      whole.erase(d.rel);
      kept_dirs.push_back(std::move(d));
      continue;
    }
    plan.trees.push_back({d.rel, d.path, {}});
  }
  std::unordered_map<std::string_view, std::size_t> tree_of;  // top directory -> index in plan.trees
  for (std::size_t i = 0; i < plan.trees.size(); ++i) tree_of.emplace(plan.trees[i].rel, i);

  // Files come grouped by directory, so the tree of the last directory asked about is nearly always
  // the next one's too.
  std::optional<std::string_view> last_parent;
  bool last_in_tree = false;
  keep_files([&](std::string_view rel) {
    const std::string_view parent = fs::split_parent(rel).first;
    if (last_parent != parent) {
      last_in_tree = top_of(parent).has_value();
      last_parent = parent;
    }
    return last_in_tree;
  });
  // Each tree takes the listings of its directories, now that nothing asks for them any more.
  for (RemovalPlan::Tree& t : plan.trees) t.contents.emplace("", listings.take(t.rel));
  for (const auto& [rel, top] : inner) {
    RemovalPlan::Tree& t = plan.trees[tree_of.at(top)];
    t.contents.emplace(std::string(rel.substr(t.rel.size() + 1)), listings.take(rel));
  }
  plan.dirs = std::move(kept_dirs);
}

// The places of `entries` (those that have one), deepest first so that a directory comes after
// everything beneath it, in their given order otherwise. A place is a view into the entry's own path
// where that path already is the place (a normal path, so nearly every one), so that planning a
// large removal copies no path; the others are kept in `rewritten`.
struct PlacedEntries {
  std::vector<Placed> list;
  std::deque<std::string> rewritten;
};

PlacedEntries deepest_first(std::span<const CatalogEntry* const> entries) {
  PlacedEntries out;
  std::vector<Placed> unsorted;
  std::vector<std::uint32_t> depths;
  unsorted.reserve(entries.size());
  depths.reserve(entries.size());
  for (const CatalogEntry* e : entries) {
    const std::string_view text = e->virtual_path.text();
    std::string_view rel;
    if (auto place = Materializer::normal_place(text)) {
      rel = *place;
    } else {
      auto made = Materializer::relative_path(e->virtual_path);
      if (!made) continue;  // never a place of an entry
      rel = out.rewritten.emplace_back(std::move(*made));
    }
    if (rel.empty()) continue;
    unsorted.push_back({rel, e});
    depths.push_back(static_cast<std::uint32_t>(slash_count(rel)));
  }
  // A counting sort on depth: linear, and stable.
  const std::uint32_t deepest = depths.empty() ? 0 : *std::ranges::max_element(depths);
  std::vector<std::size_t> next(deepest + 2, 0);
  for (std::uint32_t d : depths) ++next[deepest - d + 1];
  for (std::size_t i = 1; i < next.size(); ++i) next[i] += next[i - 1];
  out.list.resize(unsorted.size());
  for (std::size_t i = 0; i < unsorted.size(); ++i) out.list[next[deepest - depths[i]]++] = unsorted[i];
  return out;
}

}  // namespace

Result<std::string> Materializer::link_target_for(fs::FileSystem& files, const SourcePath& source) {
  if (source.bytes.starts_with('/')) return source.bytes;
  auto cwd = files.canonicalize(".");
  if (!cwd) return fail(cwd.error());
  return fs::join(*cwd, source.bytes);
}

bool Materializer::holds_placed(const CatalogEntry& e, const fs::FileStatus& st,
                                const std::function<Result<std::string>()>& read_target, fs::FileSystem& files) const {
  if (!writes() || !e.materialized || e.metadata.entry_type != EntryType::File) return false;
  if (strategy == MaterializeStrategy::Symlink) {
    if (st.kind != fs::NodeKind::Symlink) return false;
    const auto target = read_target();
    if (!target) return false;
    if (fs::names_target(e.node) && fs::is_node(e.node, st, [&] { return target; })) return true;
    auto expected = link_target(files, e.source_path, "");
    return expected && *expected == *target;
  }
  if (st.kind != fs::NodeKind::File) return false;
  if (e.node.known() && fs::is_node(e.node, st) && e.node.mtime_ns == st.mtime_ns) return true;
  // No identity matches: the copy placed for the entry has the size and time it records.
  return st.size == e.metadata.size_bytes && st.mtime_ns == e.metadata.mtime_ns;
}

void RemovalPlan::merge(RemovalPlan&& other) {
  std::ranges::move(other.files, std::back_inserter(files));
  std::ranges::move(other.trees, std::back_inserter(trees));
  std::ranges::move(other.dirs, std::back_inserter(dirs));
  std::ranges::stable_sort(dirs, [](const Dir& a, const Dir& b) { return slash_count(a.rel) > slash_count(b.rel); });
}

void RemovalPlan::intend(UndoLog& undo, journal::Intent& intent) {
  first_slot = undo.reserve_slots(slots());
  for (std::size_t i = 0; i < files.size(); ++i) intent.trashed(files[i].rel, first_slot + i);
  for (std::size_t j = 0; j < trees.size(); ++j) intent.trashed(trees[j].rel, first_slot + files.size() + j);
  for (const Dir& d : dirs) intent.removed_dir(d.rel);
}

RemovalPlan Materializer::plan_removal(std::span<const CatalogEntry* const> entries,
                                       const std::optional<VirtualPath>& subtree, const fs::RootDir& root,
                                       events::Sink& sink) const {
  RemovalPlan plan;
  if (!writes()) return plan;

  const PlacedEntries placed_entries = deepest_first(entries);
  const std::vector<Placed>& placed = placed_entries.list;

  // Files are judged by their directory's listing; a directory, needing its mode for an undo, by
  // its own status (there are a hundred files to a directory, so that is rare).
  Listings listings(root);
  fs::StatCursor cursor(root);
  auto directory_mode = [&](std::string_view rel) -> std::optional<std::uint32_t> {
    if (listings.kind_at(rel) != fs::NodeKind::Directory) return std::nullopt;
    auto st = cursor.stat(rel);
    if (!st || st->kind != fs::NodeKind::Directory) return std::nullopt;
    return st->mode & 07777;
  };

  std::unordered_set<std::string_view> dirs_seen;
  const fs::NodeKind placed_kind =
      strategy == MaterializeStrategy::Symlink ? fs::NodeKind::Symlink : fs::NodeKind::File;
  std::unordered_map<std::string_view, const CatalogEntry*> dir_entries;  // by place
  for (const auto& [rel, e] : placed) {
    if (e->metadata.entry_type == EntryType::Directory) dir_entries.emplace(rel, e);
  }
  // Files come grouped by directory: whether the last one's names are unchanged is asked once.
  std::optional<std::string_view> last_parent;
  bool parent_unchanged = false;
  auto names_unchanged = [&](std::string_view rel, const Listings::Found& found) {
    const std::string_view parent = fs::split_parent(rel).first;
    if (last_parent != parent) {
      last_parent = parent;
      const auto it = dir_entries.find(parent);
      parent_unchanged = it != dir_entries.end() && names_unchanged_since_stamped(it->second, found.listing->status);
    }
    return parent_unchanged;
  };
  std::vector<Placed> files;  // what the workspace placed and finds there, claimed in its listing
  for (const Placed& p : placed) {
    const auto& [rel, e] = p;
    if (e->metadata.entry_type == EntryType::Directory) {
      if (!dirs_seen.insert(rel).second) continue;
      if (auto mode = directory_mode(rel)) plan.dirs.push_back({std::string(rel), e->virtual_path, true, *mode});
      continue;
    }
    if (!e->materialized) continue;  // nothing of ours is there
    const Listings::Found found = listings.find(rel);
    if (found.known == nullptr) continue;
    if (found.known->kind != placed_kind) {
      warn(sink, "left in place: not what the workspace placed there", e->virtual_path,
           found.known->kind == fs::NodeKind::Directory ? "a directory" : "another kind of file");
    } else if (!placed_there(*this, *e, rel, names_unchanged(rel, found), cursor, root.files())) {
      warn(sink, "left in place: not what the workspace placed there", e->virtual_path,
           "another " + std::string(placed_kind == fs::NodeKind::Symlink ? "link" : "file") + " was put in its place");
    } else if (Listings::claim(found)) {
      files.push_back(p);  // two entries with one place have one file
    }
  }

  // The parents between the entries and the top of the subtree, made for them when they were placed.
  if (subtree) {
    auto top = relative_path(*subtree);
    if (top) {
      std::unordered_set<std::string_view> walked;  // views into the entries' places
      std::string_view last_up;                     // entries come grouped by directory
      for (const auto& [rel, e] : placed) {
        std::string_view up = fs::split_parent(rel).first;
        if (up == last_up) continue;
        last_up = up;
        while (!up.empty() && (top->empty() || up == *top || (up.starts_with(*top) && up[top->size()] == '/'))) {
          if (!walked.insert(up).second) break;  // its own parents were walked already
          up = fs::split_parent(up).first;
        }
      }
      std::vector<std::string_view> ordered;  // the walked directories that are not entries
      for (std::string_view up : walked) {
        if (!dirs_seen.contains(up)) ordered.push_back(up);
      }
      std::ranges::sort(ordered, [](std::string_view a, std::string_view b) {
        const std::size_t da = slash_count(a), db = slash_count(b);
        return da != db ? da > db : a > b;
      });
      for (std::string_view rel : ordered) {
        if (auto mode = directory_mode(rel)) plan.dirs.push_back({std::string(rel), *subtree, false, *mode});
      }
    }
  }
  std::ranges::stable_sort(plan.dirs, [](const RemovalPlan::Dir& a, const RemovalPlan::Dir& b) {
    return slash_count(a.rel) > slash_count(b.rel);
  });
  collapse_into_trees(plan, files, listings);
  return plan;
}

Result<void> Materializer::remove(RemovalPlan plan, Site& site) const {
  auto failed = [](const VirtualPath& path, const Error& e) {
    return Error::io_message("failed to dematerialize " + path.text() + ": " + e.display(), e.os_errno());
  };
  DirCursor cursor(site);
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    if (auto stop = check_interrupt(site.env()); !stop) return stop;
    const RemovalPlan::File& f = plan.files[i];
    const auto [up, name] = fs::split_parent(f.rel);
    auto dir = cursor.enter(site, up, false);
    if (!dir) return fail(failed(f.path, reach_error(site.root, f.path, up, dir.error())));
    if (auto moved = site.undo.move_to_trash(*dir, name, f.rel, plan.first_slot + i); !moved) {
      if (moved.error().os_errno() == ENOENT) continue;  // gone meanwhile
      return fail(failed(f.path, moved.error()));
    }
  }
  for (std::size_t j = 0; j < plan.trees.size(); ++j) {
    if (auto stop = check_interrupt(site.env()); !stop) return stop;
    RemovalPlan::Tree& t = plan.trees[j];
    const auto [up, name] = fs::split_parent(t.rel);
    auto dir = cursor.enter(site, up, false);
    if (!dir) return fail(failed(t.path, reach_error(site.root, t.path, up, dir.error())));
    const std::size_t slot = plan.first_slot + plan.files.size() + j;
    if (auto moved = site.undo.move_tree_to_trash(*dir, name, t.rel, slot, std::move(t.contents)); !moved) {
      if (moved.error().os_errno() == ENOENT) continue;
      return fail(failed(t.path, moved.error()));
    }
  }
  for (const RemovalPlan::Dir& d : plan.dirs) {
    if (auto stop = check_interrupt(site.env()); !stop) return stop;
    const auto [up, name] = fs::split_parent(d.rel);
    auto dir = cursor.enter(site, up, false);
    if (!dir) {
      if (dir.error().os_errno() == ENOENT) continue;
      if (d.is_entry) return fail(failed(d.path, reach_error(site.root, d.path, up, dir.error())));
      continue;
    }
    auto removed = site.undo.remove_empty_dir(*dir, name, d.rel, d.mode);
    if (removed) continue;
    const int e = removed.error().os_errno();
    if (e == ENOENT) continue;
    if (e == ENOTEMPTY || e == EEXIST) {
      warn(*site.env().sink, "directory left in place", d.path, "it holds files the workspace did not place");
      continue;
    }
    if (d.is_entry) return fail(failed(d.path, removed.error()));
    warn(*site.env().sink, "directory left in place", d.path, removed.error().display());
  }
  return {};
}

Result<Materializer::RefreshPlan> Materializer::plan_refresh(const CatalogEntry& entry, const fs::RootDir& root,
                                                              std::string_view temp_name, std::size_t slot) const {
  RefreshPlan plan;
  if (!writes()) return plan;
  auto rel = relative_path(entry.virtual_path);
  if (!rel) return fail(rel.error());
  plan.rel = std::move(*rel);
  if (entry.metadata.entry_type == EntryType::Directory) return plan;
  if (plan.rel.empty()) {
    return fail(Error::invalid_path("materialized path " + brindlex::quoted(root.path()) + " has no parent"));
  }
  auto st = root.stat(plan.rel);
  if (!st) {
    if (st.error().os_errno() == ENOENT) return plan;
    return fail(reach_error(root, entry.virtual_path, plan.rel, st.error()));
  }
  const fs::NodeKind placed_kind =
      strategy == MaterializeStrategy::Symlink ? fs::NodeKind::Symlink : fs::NodeKind::File;
  // A node of the right kind counts only when it is, for sure, the one placed (holds_placed): not
  // when the entry was never placed, nor when the user replaced or edited it.
  const bool ours = st->kind == placed_kind && holds_placed(entry, *st, [&] { return root.read_link(plan.rel); },
                                                             root.files());
  if (!ours) {
    return fail(Error::io_message(entry.virtual_path.text() + " holds something the workspace did not place", EEXIST));
  }
  const std::string_view up = fs::split_parent(plan.rel).first;
  plan.temp_rel = up.empty() ? std::string(temp_name) : std::string(up) + "/" + std::string(temp_name);
  plan.slot = slot;
  return plan;
}

void Materializer::intend_refresh(const RefreshPlan& plan, journal::Intent& intent) {
  if (plan.rel.empty()) return;
  if (plan.temp_rel.empty()) {
    intent.created(plan.rel);
    return;
  }
  intent.created(plan.temp_rel);
  intent.exchanged(plan.temp_rel, plan.rel);
  intent.trashed(plan.temp_rel, plan.slot);
}

Result<MaterializeOutcome> Materializer::refresh_entry(const CatalogEntry& entry, const RefreshPlan& plan,
                                                       Site& site) const {
  if (!writes()) return MaterializeOutcome::skipped();
  if (entry.metadata.entry_type == EntryType::Directory) return place_dir(entry, plan.rel, site);
  const auto [up, name] = fs::split_parent(plan.rel);
  DirCursor cursor(site);
  auto dir = cursor.enter(site, up, true);
  if (!dir) return fail(reach_error(site.root, entry.virtual_path, up, dir.error()));
  if (plan.temp_rel.empty()) {
    return place_file(strategy, entry, *dir, name, plan.rel, site, nullptr, site.env().interrupt);
  }

  // The new node, complete (and read-only) before it is swapped in.
  const std::string_view temp_name = fs::split_parent(plan.temp_rel).second;
  fs::FileSystem& files = site.root.files();
  MaterializeOutcome outcome;
  if (strategy == MaterializeStrategy::Symlink) {
    auto target = link_target(files, entry.source_path, site.root.host_path(plan.rel));
    if (!target) return fail(target.error());
    if (auto r = files.symlink_at(*target, *dir, temp_name); !r) {
      return fail(symlink_failed(entry.source_path, site.root.host_path(plan.rel), r.error()));
    }
    site.undo.created(plan.temp_rel, false);
    outcome = MaterializeOutcome::symlinked();
    outcome.node = fs::link_node_id(*target);
  } else {
    NodeId node;
    auto cloned = reflink::clone_into(files, site.sources.open_file(entry.source_path), entry.source_path.bytes, *dir,
                                      temp_name, site.root.host_path(plan.temp_rel),
                                      placing_options(site.env().interrupt, node, site, entry), nullptr,
                                      [&] { site.undo.created(plan.temp_rel, false); });
    if (!cloned) return fail(cloned.error());
    outcome = *cloned ? MaterializeOutcome::copied(**cloned) : MaterializeOutcome::reflinked();
    outcome.node = node;
  }
  site.record_placed(plan.temp_rel, outcome.node);

  if (auto swapped = files.exchange_at(*dir, temp_name, *dir, name); swapped) {
    site.undo.exchanged(plan.temp_rel, plan.rel);
    if (auto r = site.undo.move_to_trash(*dir, temp_name, plan.temp_rel, plan.slot); !r) return fail(r.error());
    return outcome;
  } else if (const int e = swapped.error().os_errno(); e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) {
    return fail(swapped.error());
  }
  // No atomic swap here: the old node steps aside into the trash, then the new one takes its name.
  const std::size_t slot = site.undo.reserve_slots(1);
  if (site.journal != nullptr) {
    journal::Intent steps = journal::Intent::more();
    steps.trashed(plan.rel, slot);
    steps.renamed(plan.temp_rel, plan.rel);
    // The new node's identity goes out first: recovery undoes the rename only when the node at its
    // end is that one, which it must know.
    if (auto r = site.locked([&] { return site.journal->flush_placed(); }); !r) return fail(r.error());
    if (auto r = site.journal->record(steps); !r) return fail(r.error());
  }
  if (auto r = site.undo.move_to_trash(*dir, name, plan.rel, slot); !r) return fail(r.error());
  if (auto r = files.rename_at(*dir, temp_name, *dir, name, false); !r) return fail(r.error());
  site.undo.renamed(plan.temp_rel, plan.rel);
  return outcome;
}

}  // namespace brindlex
