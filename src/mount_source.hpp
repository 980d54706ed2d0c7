// What a mount reads, and nothing more: a read-only door to a workspace's (or a snapshot's) saved
// catalog, whether another process has saved it since, and the bytes of one entry.
//
// The mount speaks to the workspace through this door only: it opens the workspace as saved (never
// finishing or undoing another process's operation, never taking its lock), so a mount changes
// nothing on disk, and a mount beside a live workspace sees each of its saves.
//
// A MountSource is used by one thread at a time (the mount's reload thread); open_entry_bytes may be
// called from any number of threads at once.
#pragma once

#include <optional>
#include <string>

#include "error.hpp"
#include "fs.hpp"
#include "mount_tree.hpp"

namespace brindlex {

class MountSource {
 public:
  // The workspace at `root`, or its snapshot `snapshot` when given. Reads nothing yet but checks
  // that the name is a snapshot name.
  static Result<MountSource> open(std::string root, std::optional<std::string> snapshot, Env env = {});

  // The catalog as saved now. Errors as opening the workspace (or the snapshot) gives them.
  Result<std::shared_ptr<const MountListing>> load();
  // Whether the manifest read by the last load has been replaced or changed since (true before the
  // first load, and while the manifest cannot be looked at).
  bool changed() const;

  const std::string& root() const { return root_; }
  const std::optional<std::string>& snapshot() const { return snapshot_; }

 private:
  MountSource(std::string root, std::optional<std::string> snapshot, Env env)
      : root_(std::move(root)), snapshot_(std::move(snapshot)), env_(env) {}
  std::optional<fs::FileStatus> manifest_status() const;

  std::string root_;
  std::optional<std::string> snapshot_;
  Env env_;
  std::string manifest_path_;
  std::optional<fs::FileStatus> loaded_;  // the manifest's status when last loaded
};

// The file of `entry` opened for reading, with the status of what was opened: its placed copy when
// the listing reads copies and the entry is placed, else its source. A source under one of the
// listing's containment roots is opened beneath that root without following any link on the way
// (or at the end); one under none is opened in its directory without following a link at its
// name. IoError naming the path when it cannot be opened, or when what was opened is not a
// regular file.
Result<fs::OpenedFile> open_entry_bytes(fs::FileSystem& files, const MountListing& listing,
                                        const CatalogEntry& entry);

}  // namespace brindlex
