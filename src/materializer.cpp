#include "materializer.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "events.hpp"
#include "fs.hpp"
#include "reflink.hpp"

namespace brindlex {

namespace {

constexpr std::string_view kTarget = "brindlex::materializer";
constexpr std::string_view kMetadataDir = ".brindlex";
constexpr std::uint32_t kReadOnly = 0444;
// Below this many files a batch is not worth starting helper threads for.
constexpr std::size_t kParallelThreshold = 32;
constexpr unsigned kMaxWorkers = 8;

std::size_t slash_count(const VirtualPath& p) {
  return static_cast<std::size_t>(std::count(p.text().begin(), p.text().end(), '/'));
}

std::string_view strategy_label(MaterializeStrategy s) {
  return s == MaterializeStrategy::Symlink ? "Symlink" : "Reflink";
}

// What a virtual path names under a root, once checked.
struct Placement {
  std::string host_path;
  bool is_root = false;  // only "/", "." or empty components: the root itself
};

// Checks `path` and places it under `root`. A ".." component would climb out of the root, and the
// metadata directory belongs to the workspace, not to its entries; both are refused before any
// file-system call.
Result<Placement> place(const std::string& root, const VirtualPath& path) {
  std::string_view text = path.text();
  bool any_name = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view name = text.substr(start, end - start);
    if (name == "..") {
      return fail(Error::invalid_path("path escapes the workspace root: " + path.text()));
    }
    if (!name.empty() && name != ".") {
      if (!any_name && name == kMetadataDir) {
        return fail(Error::invalid_path("path is reserved for workspace metadata: " + path.text()));
      }
      any_name = true;
    }
    start = end + 1;
  }
  text.remove_prefix(std::min(text.find_first_not_of('/'), text.size()));
  return Placement{fs::join(root, text), !any_name};
}

std::uint64_t now_epoch_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

MaterializeOutcome outcome_of(const reflink::CloneOutcome& c) {
  return c ? MaterializeOutcome::copied(*c) : MaterializeOutcome::reflinked();
}

void emit_dir_created(const std::string& dst) {
  if (!events::enabled(kTarget, events::Level::Info)) return;
  events::emit(kTarget, events::Level::Info, "created materialized directory", {{"dst", brindlex::quoted(dst)}});
}

void emit_file_materialized(const SourcePath& src, const std::string& dst, MaterializeStrategy s) {
  if (!events::enabled(kTarget, events::Level::Info)) return;
  events::emit(kTarget, events::Level::Info, "materialized file",
               {{"src", brindlex::quoted(src.bytes)}, {"dst", brindlex::quoted(dst)}, {"strategy", std::string(strategy_label(s))}});
}

Error symlink_failed(const SourcePath& src, const std::string& dst, const Error& e) {
  return Error::reflink_failed("symlink " + src.display() + " -> " + brindlex::quoted(dst) + ": " + e.payload());
}

// The file half of materialize_entry once `dst`'s parent exists: no events, so that it can run on
// a helper thread. A clone's own outcome is kept for the event the calling thread emits.
struct FileWork {
  Result<MaterializeOutcome> outcome = MaterializeOutcome::skipped();
  reflink::CloneOutcome clone;
};

FileWork place_file(MaterializeStrategy strategy, const SourcePath& src, const std::string& dst) {
  FileWork work;
  if (strategy == MaterializeStrategy::Symlink) {
    if (auto r = fs::current().symlink(src.bytes, dst); !r) {
      work.outcome = fail(symlink_failed(src, dst, r.error()));
    } else {
      work.outcome = MaterializeOutcome::symlinked();
    }
    return work;
  }
  auto cloned = reflink::clone_file_quiet(src.bytes, dst, {.final_mode = kReadOnly, .parent_exists = true});
  if (!cloned) {
    work.outcome = fail(cloned.error());
  } else {
    work.clone = *cloned;
    work.outcome = outcome_of(*cloned);
  }
  return work;
}

// Emits, from the calling thread, the events of a file placed by place_file.
void report_file(MaterializeStrategy strategy, const SourcePath& src, const std::string& dst,
                 const FileWork& work) {
  if (!work.outcome) return;
  if (strategy == MaterializeStrategy::Reflink) reflink::emit_clone_event(src.bytes, dst, work.clone);
  emit_file_materialized(src, dst, strategy);
}

void count(BatchResult& result, const VirtualPath& path, const Result<MaterializeOutcome>& outcome) {
  if (!outcome) {
    ++result.failed;
    result.errors.emplace_back(path, outcome.error());
    return;
  }
  ++result.succeeded;
  switch (outcome->kind) {
    case MaterializeOutcome::Kind::Reflinked: ++result.reflinked; break;
    case MaterializeOutcome::Kind::Copied: ++result.copied; break;
    case MaterializeOutcome::Kind::DirCreated: ++result.dirs_created; break;
    case MaterializeOutcome::Kind::Symlinked: ++result.symlinked; break;
    case MaterializeOutcome::Kind::Skipped: break;
  }
}

// Files can be placed in any order only when no two of them name the same host path and none lies
// beneath another; otherwise the batch keeps to one thread so the sorted order decides.
bool files_independent(const std::vector<std::string>& dsts) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(dsts.size());
  for (const auto& d : dsts) {
    if (d.find("//") != std::string::npos || d.find("/./") != std::string::npos ||
        d.ends_with("/.") || d.ends_with("/")) {
      return false;
    }
    if (!seen.insert(d).second) return false;
  }
  for (const auto& d : dsts) {
    for (std::size_t slash = d.find('/', 1); slash != std::string::npos; slash = d.find('/', slash + 1)) {
      if (seen.contains(std::string_view(d).substr(0, slash))) return false;
    }
  }
  return true;
}

// Runs of consecutive files in one directory, at most kChunk long: the units helpers take.
std::vector<std::size_t> chunk_starts(const std::vector<std::string>& dsts) {
  constexpr std::size_t kChunk = 64;
  std::vector<std::size_t> starts;
  std::string_view dir;
  for (std::size_t i = 0; i < dsts.size(); ++i) {
    const std::string_view d = dsts[i];
    const std::string_view up = d.substr(0, std::min(d.rfind('/'), d.size()));
    if (starts.empty() || up != dir || i - starts.back() >= kChunk) {
      starts.push_back(i);
      dir = up;
    }
  }
  return starts;
}

unsigned worker_count(std::size_t files) {
  if (files < kParallelThreshold) return 0;
  const unsigned hw = std::thread::hardware_concurrency();
  return hw <= 1 ? 0 : std::min(hw, kMaxWorkers);
}

// Runs `work(i)` for i in [0, n) on helper threads and hands each result to `merge(i, result)` on
// the calling thread in index order, as soon as it and all before it are done. A helper takes a
// whole chunk at a time ([starts[c], starts[c + 1]), the last one ending at n), so that helpers
// mostly fill different directories instead of queueing on one directory's lock. Every helper is
// joined before returning; an exception of a work item or of `merge` is rethrown here after the
// join. Returns false, having done nothing, when no helper thread could be started.
template <class Work, class Merge>
bool run_in_order(std::size_t n, const std::vector<std::size_t>& starts, unsigned workers, Work work,
                  Merge merge) {
  using R = decltype(work(std::size_t{0}));
  std::vector<std::optional<R>> results(n);
  std::vector<std::exception_ptr> failures(n);
  std::vector<char> ready(n, 0);
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<std::size_t> next_chunk{0};
  std::atomic<bool> stop{false};

  auto run_one = [&](std::size_t i) {
    std::optional<R> r;
    std::exception_ptr ex;
    try {
      r.emplace(work(i));
    } catch (...) {
      ex = std::current_exception();
    }
    {
      std::lock_guard lock(mu);
      results[i] = std::move(r);
      failures[i] = ex;
      ready[i] = 1;
    }
    cv.notify_one();
  };
  auto helper = [&] {
    for (std::size_t c = next_chunk.fetch_add(1); c < starts.size(); c = next_chunk.fetch_add(1)) {
      const std::size_t end = c + 1 < starts.size() ? starts[c + 1] : n;
      for (std::size_t i = starts[c]; i < end; ++i) {
        if (stop.load(std::memory_order_relaxed)) return;
        run_one(i);
      }
    }
  };

  std::exception_ptr first_failure;
  {
    std::vector<std::jthread> pool;
    pool.reserve(workers);
    for (unsigned w = 0; w < workers; ++w) {
      try {
        pool.emplace_back(helper);
      } catch (const std::system_error&) {
        break;  // out of threads: the ones started do all the work
      }
    }
    if (pool.empty()) return false;
    for (std::size_t i = 0; i < n && !first_failure; ++i) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return ready[i] != 0; });
      }
      first_failure = failures[i];
      if (!first_failure) {
        try {
          merge(i, *results[i]);
        } catch (...) {
          first_failure = std::current_exception();
        }
      }
    }
    if (first_failure) stop = true;
  }  // joins the helpers
  if (first_failure) std::rethrow_exception(first_failure);
  return true;
}

}  // namespace

Result<Materializer> Materializer::with_strategy(std::string root, MaterializeStrategy strategy) {
  auto& sys = fs::current();
  if (!sys.stat(root)) {
    if (auto r = sys.create_dir_all(root, 0777); !r) return fail(r.error());
  }
  return Materializer{std::move(root), strategy};
}

Result<std::string> Materializer::materialized_path(const VirtualPath& path) const {
  auto placed = place(root, path);
  if (!placed) return fail(placed.error());
  return std::move(placed->host_path);
}

Result<MaterializeOutcome> Materializer::materialize_entry(const CatalogEntry& entry) const {
  if (strategy == MaterializeStrategy::Virtual) return MaterializeOutcome::skipped();
  auto dst = materialized_path(entry.virtual_path);
  if (!dst) return fail(dst.error());
  auto& sys = fs::current();
  if (entry.metadata.entry_type == EntryType::Directory) {
    if (auto r = sys.create_dir_all(*dst, 0777); !r) return fail(r.error());
    emit_dir_created(*dst);
    return MaterializeOutcome::dir_created();
  }
  if (const std::string up = fs::parent(*dst); !up.empty()) {
    if (auto r = sys.create_dir_all(up, 0777); !r) return fail(r.error());
  }
  FileWork work = place_file(strategy, entry.source_path, *dst);
  report_file(strategy, entry.source_path, *dst, work);
  return std::move(work.outcome);
}

BatchResult Materializer::materialize_batch(std::span<const CatalogEntry> entries,
                                            const MaterializeProgress& progress,
                                            std::uint64_t progress_interval) const {
  BatchResult result;
  if (entries.empty()) return result;

  std::vector<const CatalogEntry*> order;
  order.reserve(entries.size());
  for (const auto& e : entries) order.push_back(&e);
  std::stable_sort(order.begin(), order.end(), [](const CatalogEntry* a, const CatalogEntry* b) {
    const bool a_file = a->metadata.entry_type != EntryType::Directory;
    const bool b_file = b->metadata.entry_type != EntryType::Directory;
    if (a_file != b_file) return !a_file;
    return slash_count(a->virtual_path) < slash_count(b->virtual_path);
  });

  const std::uint64_t interval = progress_interval == 0 ? 50 : progress_interval;
  const std::uint64_t total = order.size();
  std::uint64_t done = 0;
  auto finish = [&](const CatalogEntry& e, const Result<MaterializeOutcome>& outcome) {
    count(result, e.virtual_path, outcome);
    ++done;
    if (progress && (done % interval == 0 || done == total)) progress(done, total, e.virtual_path);
  };

  // Directories (they sort first) and every entry of a non-writing strategy, one by one.
  std::size_t first_file = 0;
  while (first_file < order.size() &&
         (strategy == MaterializeStrategy::Virtual ||
          order[first_file]->metadata.entry_type == EntryType::Directory)) {
    finish(*order[first_file], materialize_entry(*order[first_file]));
    ++first_file;
  }
  const std::span<const CatalogEntry* const> files(order.data() + first_file, order.size() - first_file);
  if (files.empty()) return result;

  // The calling thread resolves every file's target and makes its parent directory once per
  // directory, so the helpers only clone or link.
  std::vector<std::string> dsts(files.size());
  std::vector<std::optional<Error>> early(files.size());
  std::unordered_map<std::string, std::optional<Error>> parents;
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto dst = materialized_path(files[i]->virtual_path);
    if (!dst) {
      early[i] = dst.error();
      continue;
    }
    dsts[i] = std::move(*dst);
    const std::string up = fs::parent(dsts[i]);
    if (up.empty()) continue;
    auto [it, fresh] = parents.try_emplace(up);
    if (fresh) {
      if (auto r = fs::current().create_dir_all(up, 0777); !r) it->second = r.error();
    }
    early[i] = it->second;
  }

  auto work = [&](std::size_t i) -> FileWork {
    if (early[i]) return FileWork{fail(*early[i]), {}};
    return place_file(strategy, files[i]->source_path, dsts[i]);
  };
  auto merge = [&](std::size_t i, const FileWork& w) {
    report_file(strategy, files[i]->source_path, dsts[i], w);
    finish(*files[i], w.outcome);
  };
  const unsigned workers = files_independent(dsts) ? worker_count(files.size()) : 0;
  if (workers == 0 || !run_in_order(files.size(), chunk_starts(dsts), workers, work, merge)) {
    for (std::size_t i = 0; i < files.size(); ++i) merge(i, work(i));
  }
  return result;
}

Result<void> Materializer::dematerialize_entry(const VirtualPath& path) const {
  auto placed = place(root, path);
  if (!placed) return fail(placed.error());
  // The root holds the metadata directory and whatever else the user keeps there; the entries
  // beneath "/" are dematerialised one by one by their own paths, so "/" itself removes nothing.
  if (placed->is_root) return {};
  const std::string& p = placed->host_path;
  auto& sys = fs::current();
  auto followed = sys.stat(p);
  auto own = sys.lstat(p);
  if (followed && followed->kind == fs::NodeKind::Directory && own && own->kind != fs::NodeKind::Symlink) {
    return sys.remove_tree(p);
  }
  if (!followed && !own) return {};
  return sys.remove_file(p);
}

BatchResult Materializer::dematerialize_batch(std::span<const VirtualPath> paths) const {
  BatchResult result;
  std::vector<const VirtualPath*> order;
  order.reserve(paths.size());
  for (const auto& p : paths) order.push_back(&p);
  std::stable_sort(order.begin(), order.end(), [](const VirtualPath* a, const VirtualPath* b) {
    return slash_count(*a) > slash_count(*b);
  });
  for (const VirtualPath* p : order) {
    if (auto r = dematerialize_entry(*p); !r) {
      ++result.failed;
      result.errors.emplace_back(*p, r.error());
    } else {
      ++result.succeeded;
    }
  }
  return result;
}

Result<MaterializeOutcome> Materializer::refresh_entry(const CatalogEntry& entry) const {
  if (strategy == MaterializeStrategy::Symlink) {
    if (auto r = dematerialize_entry(entry.virtual_path); !r) return fail(r.error());
    return materialize_entry(entry);
  }
  if (strategy == MaterializeStrategy::Virtual) return MaterializeOutcome::skipped();

  auto dst = materialized_path(entry.virtual_path);
  if (!dst) return fail(dst.error());
  if (entry.metadata.entry_type == EntryType::Directory) return materialize_entry(entry);
  const std::string up = fs::parent(*dst);
  if (up.empty()) {
    return fail(Error::invalid_path("materialized path " + brindlex::quoted(*dst) + " has no parent"));
  }
  auto& sys = fs::current();
  if (auto r = sys.create_dir_all(up, 0777); !r) return fail(r.error());

  const std::string tmp = fs::join(up, ".brindlex-refresh-" + std::to_string(static_cast<std::uint32_t>(::getpid())) +
                                           "-" + std::to_string(now_epoch_nanos()));
  // The new content is made read-only before it is swapped in, so the swap is the last step and a
  // failure leaves the old file as it was.
  auto cloned = reflink::clone_file_quiet(entry.source_path.bytes, tmp,
                                          {.final_mode = kReadOnly, .parent_exists = true});
  if (!cloned) {
    (void)sys.remove_file(tmp);
    return fail(cloned.error());
  }
  reflink::emit_clone_event(entry.source_path.bytes, tmp, *cloned);
  if (auto r = sys.rename(tmp, *dst); !r) {
    (void)sys.remove_file(tmp);
    return fail(r.error());
  }
  return outcome_of(*cloned);
}

}  // namespace brindlex
