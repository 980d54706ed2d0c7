// Snapshots: a workspace's catalog recorded under a name, with a tree of links mirroring the files
// the workspace had placed, in `<root>/.brindlex/snapshots/<name>`; and SnapshotWorkspace, a view
// of one snapshot that answers from the recorded catalog, reads through the sources and writes
// copy-on-write files of its own into the snapshot directory.
//
// Everything stays inside the snapshots directory: a snapshot name is one normal path component
// (anything else is InvalidPath before any file-system call), and every path in it is reached
// from the directory's descriptor without following a link (a link of the snapshot tree is a final
// component, replaced by a view's write, never written through). Destroying removes the links,
// never their targets.
//
// Taking, destroying, and a view's write and destroy are units (unit.hpp): each holds the workspace
// lock, finishes or undoes first what a crashed operation left, and undoes its own steps when a
// later one fails. A snapshot freezes the catalog as it is saved at that moment (reloaded when
// another process saved since this object read it). Taking and destroying are whole or absent
// across a crash: a snapshot is built under a temporary name (".brindlex-new-PID") and renamed into
// place last, and destroyed by a rename away (".brindlex-old-PID") before its removal. Names
// beginning with ".brindlex-" are reserved for these; what a crash leaves under them at the top of
// the snapshots directory is removed by the next unit over the snapshots directory, and never
// listed. A view's write is whole across a crash too: it keeps a journal bound to the snapshot's
// manifest, and the next open of the workspace (or its next unit) undoes it when that manifest was
// not yet saved, and finishes it otherwise; the view's catalog is reloaded first when another
// process wrote to the snapshot since. Only a directory holding a manifest is a snapshot.
//
// A SnapshotWorkspace is a plain value, like a Workspace; it shares only the back-end, so it keeps
// working after its workspace is gone, and holds no open file between calls.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend.hpp"
#include "catalog.hpp"
#include "error.hpp"
#include "export.hpp"
#include "fs.hpp"
#include "manifest.hpp"
#include "materializer.hpp"
#include "types.hpp"

namespace brindlex {


inline constexpr std::string_view kSnapshotsDirName = names::kSnapshotsDir;

// InvalidPath unless `name` is one normal path component (not empty, ".", "..", and without "/" or
// NUL) holding no control character (a byte below 0x20, or 0x7f) and no backslash, and not reserved;
// the message names the name, quoted.
Result<void> validate_snapshot_name(std::string_view name);

struct SnapshotWorkspace {
  std::string name;
  Catalog catalog;
  Materializer materializer;  // the snapshot directory, strategy Symlink
  std::string manifest_path;  // <root>/manifest.json
  std::string root;           // the snapshot directory
  std::string workspace_root;
  std::shared_ptr<const Backend> backend;
  Env env;
  std::optional<manifest::Stamp> stamp;  // the manifest as last loaded or saved (none: unknown)

  // The entry at `path` (EntryNotFound otherwise).
  Result<const CatalogEntry*> stat(const VirtualPath& path) const;
  bool exists(const VirtualPath& path) const;
  // The bytes of the entry's source (the view's own file once written); InvalidPath "cannot read
  // directory: {}" for a directory entry.
  Result<std::string> read_bytes(const VirtualPath& path) const;
  // Puts `content` at the snapshot path of `path` as a file of the view's own, replacing a link
  // (never writing through it) or an earlier file of the view, and records it: the entry's source
  // becomes that file (a new File entry when there is none). IoError when a directory is there, or a
  // link lies on the way. All or nothing, across a crash too: a failure, the save included, leaves
  // the snapshot directory, the catalog and the manifest as they were.
  Result<void> write(const VirtualPath& path, std::string_view content);
  Result<ExportMap> export_mapping(bool reverse, const std::optional<std::string>& relative_to) const;
  // Removes the snapshot directory and everything in it, never following a link. The view keeps
  // its catalog in memory.
  Result<void> destroy() const;

 private:
  void warn_read_differs(const VirtualPath& path, const CatalogEntry& entry, std::uint64_t read) const;
};

}  // namespace brindlex
