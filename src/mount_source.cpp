// The read-only door of a mount to a workspace's catalog and its entries' bytes.
#include "mount_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "manifest.hpp"
#include "snapshot.hpp"
#include "workspace.hpp"

namespace brindlex {

// A name that fails validate_snapshot_name is refused before it is joined into a path below.
Result<MountSource> MountSource::open(std::string root, std::optional<std::string> snapshot, Env env) {
  if (snapshot) {
    if (auto valid = validate_snapshot_name(*snapshot); !valid) return fail(valid.error());
  }
  MountSource source(std::move(root), std::move(snapshot), env);
  // For a snapshot this is <root>/<metadata dir>/<snapshots dir>/<name>/manifest.json; otherwise
  // the workspace's own manifest path.
  source.manifest_path_ = source.snapshot_
                              ? fs::join(fs::join(fs::join(source.root_, manifest::kMetadataDirName), kSnapshotsDirName),
                                         *source.snapshot_) + "/manifest.json"
                              : manifest::manifest_path_for(source.root_);
  return source;
}

std::optional<fs::FileStatus> MountSource::manifest_status() const {
  // lstat watches the manifest entry itself, not a link target.
  auto status = env_.files().lstat(manifest_path_);
  if (!status) return std::nullopt;
  return *status;
}

bool MountSource::changed() const {
  auto now = manifest_status();
  // A missing manifest, or one never loaded, counts as changed, so a caller polling this tries
  // load() again.
  if (!now || !loaded_) return true;
  // Comparing the inode catches a replacement by rename even when size and times match; ctime
  // catches changes that keep mtime.
  return now->ino != loaded_->ino || now->size != loaded_->size || now->mtime_ns != loaded_->mtime_ns ||
         now->ctime_ns != loaded_->ctime_ns;
}

namespace {

// Widened before multiplying, so the product cannot overflow 64 bits.
u128 seconds_to_ns(std::uint64_t seconds) { return static_cast<u128>(seconds) * 1'000'000'000u; }

std::vector<SourcePath> root_sources(const Catalog& catalog) {
  std::vector<SourcePath> roots;
  for (const SourceRoot& root : catalog.source_roots()) roots.push_back(root.source_path);
  return roots;
}

}  // namespace

Result<std::shared_ptr<const MountListing>> MountSource::load() {
  // The status first: a save that lands between it and the read is seen again at the next look.
  loaded_ = manifest_status();
  auto workspace = Workspace::open_as_saved(root_, env_);
  if (!workspace) return fail(workspace.error());
  if (snapshot_) {
    auto view = workspace->open_snapshot(*snapshot_);
    if (!view) return fail(view.error());
    std::vector<SourcePath> roots = root_sources(view->catalog);
    roots.push_back(SourcePath{view->root});  // the view's own files are kept there
    const u128 updated = seconds_to_ns(view->catalog.manifest().updated_at_epoch_secs);
    // An empty placed root: a snapshot's bytes are always read from sources, never from placed
    // copies.
    return std::make_shared<const MountListing>(std::move(view->catalog), std::move(roots), std::string(), updated);
  }
  // Only reflink leaves copies under the root to read; every other strategy reads from sources.
  const bool reads_copies = workspace->materializer.strategy == MaterializeStrategy::Reflink;
  std::vector<SourcePath> roots = root_sources(workspace->catalog);
  const u128 updated = seconds_to_ns(workspace->catalog.manifest().updated_at_epoch_secs);
  return std::make_shared<const MountListing>(std::move(workspace->catalog), std::move(roots),
                                              reads_copies ? root_ : std::string(), updated);
}

namespace {

// O_NONBLOCK keeps a FIFO or device from blocking the opening thread; O_NOCTTY keeps a terminal
// from becoming the controlling one.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

// The path of `path` below `root` ("" for the root itself), or nullopt when it is not at or below it.
std::optional<std::string_view> below(std::string_view root, std::string_view path) {
  while (root.size() > 1 && root.ends_with('/')) root.remove_suffix(1);
  if (!path.starts_with(root)) return std::nullopt;
  std::string_view rest = path.substr(root.size());
  // The prefix must end at a component boundary: root "/a/b" gives "c" for "/a/b/c", nullopt for
  // "/a/bc", and "" for "/a/b".
  if (!rest.empty() && rest[0] != '/' && root != "/") return std::nullopt;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return rest;
}

// `rel` opened beneath the directory `dir` (followed, as a listing of it follows it).
Result<int> open_beneath_dir(fs::FileSystem& files, const std::string& dir, std::string_view rel) {
  // An empty rel is the root itself, opened directly.
  if (rel.empty()) return files.open(dir, kReadFlags);
  // The O_PATH descriptor serves only as the anchor for open_beneath, and the guard closes it on
  // every return.
  auto dir_fd = files.open(dir, O_PATH | O_DIRECTORY);
  if (!dir_fd) return fail(dir_fd.error());
  fs::FdGuard held(files, *dir_fd);
  return files.open_beneath(held.get(), rel, kReadFlags);
}

// The source of an entry under no containment root: its directory as the OS resolves it, its name
// not followed.
Result<int> open_by_name(fs::FileSystem& files, const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // The path is split at its last slash: "f" gives ".", "/f" gives "/", and "/d/f" gives "/d",
  // with the name after the slash.
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  auto dir_fd = files.open(dir, O_PATH | O_DIRECTORY);
  if (!dir_fd) return fail(dir_fd.error());
  fs::FdGuard held(files, *dir_fd);
  return files.open_at(held.get(), std::string_view(path).substr(slash + 1), kReadFlags);
}

Result<int> open_source(fs::FileSystem& files, const MountListing& listing, const std::string& source) {
  const SourcePath* holder = nullptr;
  std::optional<std::string_view> rel;
  for (const SourcePath& root : listing.containment_roots) {
    auto under = below(root.bytes, source);
    // The longest containing root wins: for "/data/sub/f", with roots "/data" and "/data/sub", it
    // opens "f" beneath "/data/sub".
    if (under && (holder == nullptr || root.bytes.size() > holder->bytes.size())) {
      holder = &root;
      rel = under;
    }
  }
  if (holder != nullptr) return open_beneath_dir(files, holder->bytes, *rel);
  // A source under no root is opened by name.
  return open_by_name(files, source);
}

}  // namespace

Result<fs::OpenedFile> open_entry_bytes(fs::FileSystem& files, const MountListing& listing,
                                        const CatalogEntry& entry) {
  // The placed copy is read only when the listing has a placed root (reflink) and the entry was
  // materialized; otherwise the source is read.
  const bool from_copy = !listing.placed_root.empty() && entry.materialized;
  std::string_view place = entry.virtual_path.text();
  while (place.starts_with('/')) place.remove_prefix(1);
  // `shown` is used only in error messages.
  const std::string shown = from_copy ? fs::join(listing.placed_root, place) : entry.source_path.bytes;
  auto fd = from_copy ? open_beneath_dir(files, listing.placed_root, place)
                      : open_source(files, listing, entry.source_path.bytes);
  // The OS errno is carried over, so the error can still report the cause.
  if (!fd) return fail(Error::io_message("cannot open " + quoted(shown) + ": " + fd.error().display(),
                                         fd.error().os_errno()));
  fs::FdGuard held(files, *fd);
  // fstat runs on the opened descriptor, not the path, so the file checked is the file read.
  auto status = files.fstat(held.get());
  if (!status) return fail(status.error());
  // Directories, FIFOs and other non-regular files are refused with EIO.
  if (status->kind != fs::NodeKind::File) {
    return fail(Error::io_message("cannot open " + quoted(shown) + ": not a regular file", EIO));
  }
  // The descriptor moves into OpenedFile with its status; on the earlier failure returns, the
  // guard closes it.
  return fs::OpenedFile{std::move(held), *status};
}

}  // namespace brindlex
