// A read-only file system showing a workspace's virtual tree (or a snapshot's), served through
// libfuse 3's low-level interface (mount_fuse.hpp), so that every program can read what the
// workspace maps, whatever its strategy, without a file being copied or linked.
//
// What it shows: directories from the catalog (and those implied by its paths), files with the
// size and modification time the catalog recorded, their bytes read from the entry's placed copy
// (reflink) or its source (symlink, virtual, snapshots), opened without following a link out of the
// source root that holds them (mount_source.hpp). A file whose size now differs from the catalog's
// is not read (EIO, and a warning event "source changed size since it was recorded" naming it): a
// read never contradicts the size stat shows. Every kind of write gets EROFS (the file system is
// mounted read-only and answers EROFS itself besides).
//
// Live: a thread of the mount looks at the manifest every 100 ms; when another process saved it,
// the catalog is read again, the new tree swapped in, and the kernel told to forget what changed.
//
// Threads: start() returns once the kernel answers from the mount; requests are answered by
// libfuse's worker threads, the reload by a thread of its own, all of them with every signal
// blocked (signals stay the caller's). Like a watch's, these threads outlive the call that made
// them, until unmount() (or the destructor) or an unmount from outside. A Mount is owned by one
// caller; unmount() and wait() are called from the owner's thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "error.hpp"
#include "fs.hpp"

namespace brindlex {

struct MountOptions {
  // Let other users in (FUSE's allow_other, which then comes with default_permissions: the kernel
  // checks the modes shown).
  bool allow_other = false;
};

class Mount {
 public:
  // Mounts the tree of the workspace at `root` (of its snapshot `snapshot` when given) at
  // `mountpoint`, an empty directory; a mount there whose process died is cleaned away first.
  // IoError naming the library and the Debian packages when libfuse 3 cannot be loaded; the
  // workspace's open errors; IoError naming the mount point when it cannot be mounted.
  static Result<std::unique_ptr<Mount>> start(std::string root, std::optional<std::string> snapshot,
                                              std::string mountpoint, MountOptions options = {});
  ~Mount();
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  // Unmounts (lazily, when something still uses the mount) and waits for the threads. Idempotent.
  void unmount();
  // Waits up to `timeout` for the mount to end (unmounted from outside); true when it has.
  bool wait(std::chrono::milliseconds timeout);
  const std::string& mountpoint() const;

  struct Impl;

 private:
  explicit Mount(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What is at `mountpoint`: nothing of ours, a live mount of ours, or one whose process died.
enum class MountState { None, Live, Dead };
MountState mount_state(const std::string& mountpoint);

// Unmounts the brindlex mount at `mountpoint`, live (its process then ends its serving) or dead.
// IoError naming the mount point when no brindlex mount is there or the unmount fails.
Result<void> unmount_path(const std::string& mountpoint);

}  // namespace brindlex
