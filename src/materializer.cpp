#include "materializer.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "events.hpp"
#include "fs.hpp"
#include "reflink.hpp"

namespace brindlex {

namespace {

constexpr std::string_view kTarget = "brindlex::materializer";
constexpr std::string_view kMetadataDir = ".brindlex";
constexpr std::uint32_t kReadOnly = 0444;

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

// The file half of materialize_entry, once `dst`'s parent exists.
Result<MaterializeOutcome> place_file(MaterializeStrategy strategy, const SourcePath& src,
                                      const std::string& dst) {
  if (strategy == MaterializeStrategy::Symlink) {
    if (auto r = fs::current().symlink(src.bytes, dst); !r) return fail(symlink_failed(src, dst, r.error()));
    emit_file_materialized(src, dst, strategy);
    return MaterializeOutcome::symlinked();
  }
  // Created read-only at once rather than chmod-ed afterwards: one metadata update less per file.
  auto cloned = reflink::clone_file(src.bytes, dst,
                                    {.final_mode = kReadOnly, .parent_exists = true, .target_usually_absent = true});
  if (!cloned) return fail(cloned.error());
  emit_file_materialized(src, dst, strategy);
  return outcome_of(*cloned);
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
  return place_file(strategy, entry.source_path, *dst);
}

BatchResult Materializer::materialize_batch(std::span<const CatalogEntry> entries,
                                            const MaterializeProgress& progress,
                                            std::uint64_t progress_interval) const {
  BatchResult result;
  if (entries.empty()) return result;

  // Directories first, then fewer "/" first, stably. The keys are computed once: counting slashes
  // inside the comparison would rescan every path O(log n) times.
  struct Keyed {
    std::size_t key;  // directories below files, then by depth
    const CatalogEntry* entry;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(entries.size());
  for (const auto& e : entries) {
    const std::size_t is_file = e.metadata.entry_type != EntryType::Directory ? 1 : 0;
    keyed.push_back({(is_file << (sizeof(std::size_t) * 8 - 1)) | slash_count(e.virtual_path), &e});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  std::vector<const CatalogEntry*> order;
  order.reserve(keyed.size());
  for (const Keyed& k : keyed) order.push_back(k.entry);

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
  // Files, in order. Each parent directory is made (or found) once rather than once per file: a
  // file that could take a parent's place is shallower, so it was placed before the parent was
  // first made, and the cached answer stays true for the rest of the batch.
  std::unordered_map<std::string, std::optional<Error>> parents;
  for (std::size_t k = first_file; k < order.size(); ++k) {
    const CatalogEntry& e = *order[k];
    auto dst = materialized_path(e.virtual_path);
    if (!dst) {
      finish(e, fail(dst.error()));
      continue;
    }
    if (std::string up = fs::parent(*dst); !up.empty()) {
      auto [it, fresh] = parents.try_emplace(std::move(up));
      if (fresh) {
        if (auto r = fs::current().create_dir_all(it->first, 0777); !r) it->second = r.error();
      }
      if (it->second) {
        finish(e, fail(*it->second));
        continue;
      }
    }
    finish(e, place_file(strategy, e.source_path, *dst));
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
  std::vector<std::pair<std::size_t, const VirtualPath*>> order;  // (depth, path), deepest first
  order.reserve(paths.size());
  for (const auto& p : paths) order.emplace_back(slash_count(p), &p);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [depth, p] : order) {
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
  auto cloned = reflink::clone_file(entry.source_path.bytes, tmp, {.final_mode = kReadOnly, .parent_exists = true});
  if (!cloned) {
    (void)sys.remove_file(tmp);
    return fail(cloned.error());
  }
  if (auto r = sys.rename(tmp, *dst); !r) {
    (void)sys.remove_file(tmp);
    return fail(r.error());
  }
  return outcome_of(*cloned);
}

}  // namespace brindlex
