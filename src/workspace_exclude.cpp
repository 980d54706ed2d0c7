// What a workspace leaves out of its sources (exclude.hpp): the list kept in the metadata directory
// beside the manifest, one pattern a line, and the back-end that honours it.
//
// Setting the list writes that file (whole, flushed, renamed into place, under the workspace lock)
// and changes nothing else: the catalog follows at the next refresh, which no longer lists what is
// left out (its entries go, a dry run shows it) or lists again what a pattern taken away lets in.
// Every operation that lists sources (map, refresh, the targeted refresh, their dry run) reads the
// file first, so a list set by another process counts at once.
#include <fcntl.h>

#include "backend/local.hpp"
#include "exclude.hpp"
#include "manifest.hpp"
#include "owner.hpp"
#include "unit.hpp"
#include "workspace.hpp"

namespace brindlex {
namespace {

// The patterns in the metadata directory open at `metadata_dir`; none when there is no file.
Result<std::vector<std::string>> read_patterns(fs::FileSystem& files, int metadata_dir, const std::string& shown) {
  auto fd = files.open_at(metadata_dir, kExcludeFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (!fd && fd.error().os_errno() == ENOENT) return std::vector<std::string>{};
  if (!fd) return fail(Error::io_message("cannot read " + quoted(shown) + ": " + fd.error().payload(), fd.error().os_errno()));
  fs::FdGuard guard(files, *fd);
  auto st = files.fstat(guard.get());
  if (!st) return fail(st.error());
  if (auto mine = owner::check(*st, shown); !mine) return fail(mine.error());
  auto text = fs::read_all(files, guard.get(), st->size);
  if (!text) return fail(Error::io_message("cannot read " + quoted(shown) + ": " + text.error().payload(), text.error().os_errno()));
  return ExcludeList::parse_text(*text);
}

// Writes `text` as the file, through a temporary flushed before it is renamed over the old one.
Result<void> write_patterns(fs::FileSystem& files, int metadata_dir, const std::string& text) {
  (void)files.unlink_at(metadata_dir, kExcludeTempName, false);  // a crash's leftover
  auto fd = files.open_at(metadata_dir, kExcludeTempName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          owner::kFileMode);
  if (!fd) return fail(fd.error());
  fs::FdGuard guard(files, *fd);
  Result<void> done = files.write_all(guard.get(), text);
  if (done) done = files.fsync(guard.get());
  guard.reset();
  if (done) done = files.rename_at(metadata_dir, kExcludeTempName, metadata_dir, kExcludeFileName, true);
  if (!done) {
    (void)files.unlink_at(metadata_dir, kExcludeTempName, false);
    return done;
  }
  return files.fsync(metadata_dir);
}

std::string shown_path(const Workspace& ws) {
  return fs::join(fs::join(ws.materializer.root, manifest::kMetadataDirName), kExcludeFileName);
}

// Writes `text` as the list's file of `ws`, under the workspace lock.
Result<void> write_under_lock(Workspace& ws, const std::string& text) {
  auto unit = Unit::begin(ws.unit_ground());  // the workspace lock, for the file's one writer
  if (!unit) return fail(unit.error());
  auto root = fs::RootDir::open(ws.env.files(), ws.materializer.root);
  if (!root) return fail(root.error());
  auto metadata = manifest::open_metadata_dir(*root, false);
  if (!metadata) return fail(metadata.error());
  if (auto written = write_patterns(ws.env.files(), metadata->get(), text); !written) {
    return fail(Error::io_message("cannot write " + quoted(shown_path(ws)) + ": " + written.error().payload(),
                                  written.error().os_errno()));
  }
  unit->end_unchanged();
  return {};
}

}  // namespace

Result<void> Workspace::load_exclude() {
  auto root = fs::RootDir::open(env.files(), materializer.root);
  if (!root) return fail(root.error());
  auto metadata = manifest::open_metadata_dir(*root, false);
  if (!metadata) return fail(metadata.error());
  const std::string shown = shown_path(*this);
  auto patterns = read_patterns(env.files(), metadata->get(), shown);
  if (!patterns) return fail(patterns.error());
  if (*patterns == exclude.patterns()) return {};
  auto list = ExcludeList::compile(std::move(*patterns));
  if (!list) return fail(Error::invalid_path(shown + ": " + list.error().payload()));
  use_exclude(std::move(*list));
  return {};
}

Result<void> Workspace::set_exclude(std::vector<std::string> patterns) {
  auto list = ExcludeList::compile(std::move(patterns));
  if (!list) return fail(list.error());
  // A batch would undo its changes but not the file's.
  if (batch_ != nullptr) return fail(Error::io_message("the exclude list cannot change while a batch is open"));
  if (auto written = write_under_lock(*this, list->to_text()); !written) return written;
  use_exclude(std::move(*list));  // the unit, which holds the old back-end, is gone by now
  return {};
}

void Workspace::use_exclude(ExcludeList list) {
  exclude = std::move(list);
  backend = std::make_shared<const LocalBackend>(env, WatchConfig{}, exclude);
}

}  // namespace brindlex
