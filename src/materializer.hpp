// The Materializer turns catalog entries into real objects under its root directory and removes
// them again, by the workspace's strategy: Reflink places a read-only (0444) clone or copy of the
// source file, Symlink a symbolic link to it, Virtual writes nothing. Directory entries become real
// directories under both writing strategies.
//
// A Materializer is a plain value (root, strategy) that never changes and never touches the catalog:
// callers decide from its results which entries to mark as materialised. Every call does its work
// on the calling thread (file creation on one file system mostly serialises in the kernel, so
// helper threads were measured not to pay) and may be made from several threads at once, though
// two calls on one path are not coordinated.
//
// Every host path it touches is derived from a virtual path by `materialized_path`, which refuses a
// virtual path with a ".." component before any file-system call, so no derived path names anything
// outside the root.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"
#include "types.hpp"

namespace brindlex {

// The result of one successful entry operation.
struct MaterializeOutcome {
  enum class Kind : std::uint8_t { Reflinked, Copied, DirCreated, Symlinked, Skipped };
  Kind kind = Kind::Skipped;
  std::uint64_t bytes = 0;  // bytes copied, for Copied only

  static MaterializeOutcome reflinked() { return {Kind::Reflinked, 0}; }
  static MaterializeOutcome copied(std::uint64_t bytes) { return {Kind::Copied, bytes}; }
  static MaterializeOutcome dir_created() { return {Kind::DirCreated, 0}; }
  static MaterializeOutcome symlinked() { return {Kind::Symlinked, 0}; }
  static MaterializeOutcome skipped() { return {Kind::Skipped, 0}; }
  bool operator==(const MaterializeOutcome&) const = default;
};

// The result of a batch. Skipped outcomes count only in `succeeded`; a dematerialising batch fills
// only `errors`, `succeeded` and `failed`.
struct BatchResult {
  std::vector<std::pair<VirtualPath, Error>> errors;  // in processing order
  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;
  std::uint64_t reflinked = 0;
  std::uint64_t copied = 0;
  std::uint64_t symlinked = 0;
  std::uint64_t dirs_created = 0;
};

// Called with (entries done, total entries, virtual path of the entry just processed).
using MaterializeProgress = std::function<void(std::uint64_t, std::uint64_t, const VirtualPath&)>;

struct Materializer {
  std::string root;
  MaterializeStrategy strategy = MaterializeStrategy::Reflink;

  // A materializer for `root`, creating `root` and its missing ancestors (0777 less the umask) when
  // its status cannot be read. The root is used as given: not canonicalised, and an existing
  // non-directory there is not detected. IoError when the creation fails.
  static Result<Materializer> with_strategy(std::string root, MaterializeStrategy strategy);

  // `root` joined with `path` after its leading "/" characters are removed ("/" is the root itself).
  // InvalidPath when `path` has a ".." component.
  Result<std::string> materialized_path(const VirtualPath& path) const;

  // Places one entry under the root (see the file comment). Directories are created with missing
  // ancestors, an existing one counting as success; a file's missing parents are created first.
  // Errors: IoError for directory creation, chmod and removal failures; ReflinkFailed for clone,
  // copy and link failures; InvalidPath for a virtual path that would leave the root.
  Result<MaterializeOutcome> materialize_entry(const CatalogEntry& entry) const;

  // Materialises `entries` directories first, then by fewer "/" first, stably; records each failure
  // and goes on. Calls `progress` (when set) after the k-th entry when k is a multiple of
  // `progress_interval` (50 when 0) and after the last one.
  BatchResult materialize_batch(std::span<const CatalogEntry> entries,
                                const MaterializeProgress& progress = {},
                                std::uint64_t progress_interval = 0) const;

  // Removes what lies at the materialized path of `path`: a real directory with everything beneath
  // it, otherwise the file or link itself; nothing there is success. For "/" it removes nothing,
  // so the metadata directory and everything else at the root stay. IoError on a removal failure.
  Result<void> dematerialize_entry(const VirtualPath& path) const;

  // Dematerialises `paths` deepest first (more "/" first, stably), recording failures and going on.
  BatchResult dematerialize_batch(std::span<const VirtualPath> paths) const;

  // Puts the current content of the source in place of what is materialised. Under Reflink the new
  // file is made beside the old one as ".brindlex-refresh-{pid}-{nanos}" and swapped in by one
  // rename, so readers see the old or the new content, and the temporary never outlives the call.
  Result<MaterializeOutcome> refresh_entry(const CatalogEntry& entry) const;
};

}  // namespace brindlex
