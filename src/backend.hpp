// The source back-end: how the workspace lists a source tree, reports the status of one source
// path, opens or reads one source file and watches sources for changes. It is the workspace's only
// way to its sources: placing a file opens it here (the materializer is handed the back-end through
// its Site), and so do hashing it for a refresh and every read of a source's status.
//
// Backend is an interface so that a workspace and its snapshot views can share one implementation
// through a std::shared_ptr<const Backend>. Implementations hold no mutable state and are safe to
// call from any number of threads at once. Every call is a plain blocking call on the calling
// thread; a scan of a large tree walks half of it on a helper thread (through the Env's workers,
// workers.hpp), joined before it returns, and emits nothing itself (what it meets, such as links,
// comes back in ScanNotes). watch() is the exception: its thread lives until the watch ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/watch.hpp"
#include "error.hpp"
#include "fs.hpp"
#include "types.hpp"

namespace brindlex {

// One listed source node: its host path and what the file system reports about the node itself.
using ScanItem = std::pair<SourcePath, SourceMetadata>;

// What a scan met besides the nodes it lists, for a caller that must tell "nothing there" from
// "gone" and name what it skipped.
struct ScanNotes {
  // The root could not be looked at (missing, a dangling link, or its status unreadable): the
  // listing is empty because the source is away, not because it is empty. ENOENT or ENOTDIR for a
  // root that does not exist; another error number for one that cannot be read.
  std::optional<Error> root_unreadable;
  // The symbolic links met below the root, in listing order; they are neither listed nor followed.
  std::vector<SourcePath> links;
  // The directories below the root that were listed but could not be opened or read (no
  // permission, or gone meanwhile), with why: nothing beneath them is listed, which says nothing
  // about what they hold.
  std::vector<std::pair<SourcePath, Error>> unreadable_dirs;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Lists the tree at `root` in pre-order (a directory before its contents; the entries of one
  // directory in the order the OS lists them). A root that is a symbolic link to a directory is
  // walked through and is not itself listed; links below the root are neither listed nor followed.
  // Directories that cannot be read are listed with nothing beneath them (and named in `notes`). A
  // missing root gives an empty list (and, when `notes` is given, sets its root_unreadable). A tree
  // that changes during the walk is listed as the walk finds it: a node removed after its directory
  // was read is left out, and one whose kind changed meanwhile is listed as what it is now. Fails
  // with IoError naming the path, and returns nothing, when a listed path's own status cannot be
  // read for any other reason. `notes`, when given, also receives the links met.
  virtual Result<std::vector<ScanItem>> scan(const SourcePath& root, ScanNotes* notes = nullptr) const = 0;

  // What scan(root, notes) lists at and below the node `root`/names[0]/.../names[n-1] (one name
  // each, n >= 1), in the same order, with the links met there: the node and its tree, or only the
  // node when it is not a directory. Empty when that scan would not reach the node: it is missing,
  // or a name on the way is missing, a link or not a directory (a link at the node itself is a link
  // met). The root's own status sets root_unreadable as scan sets it. Costs what lies at the node,
  // not what the root holds. Fails as scan does for what it lists.
  virtual Result<std::vector<ScanItem>> scan_subtree(const SourcePath& root, const std::vector<std::string>& names,
                                                     ScanNotes* notes = nullptr) const = 0;

  // Status of `path` itself (a symbolic link is reported as a File with the link's own size and
  // time). IoError when it cannot be read.
  virtual Result<SourceMetadata> metadata(const SourcePath& path) const = 0;

  // Whether something is at `path`, following links as stat(2) does (a dangling link is nothing);
  // false too when its status cannot be read.
  virtual bool exists(const SourcePath& path) const = 0;

  // The whole content of the file at `path`, following links as open(2) does. IoError on failure,
  // including when `path` is a directory.
  virtual Result<std::string> read_bytes(const SourcePath& path) const = 0;

  // The node at `path` opened for reading, following links as open(2) does, with the status fstat
  // reads of what was opened. It never waits on a FIFO nor takes a terminal, and refuses nothing by
  // its kind: the caller looks at the status before reading (a FIFO or a device may never end).
  // The descriptor is read through the caller's file system. IoError, as the OS gives it, when the
  // node cannot be opened or its status read.
  virtual Result<fs::OpenedFile> open_file(const SourcePath& path) const = 0;

  // Starts a live watch of `paths` that sends SourceEvents on `events` (a bounded channel whose
  // receiver the caller keeps) from a thread of its own, and returns once the watch is in place or
  // has failed (backend/watch.hpp says how). The watch ends when its token is cancelled or when the
  // receiver is gone; join() on the result waits for its thread. No operation of the workspace
  // starts a watch; it is offered to callers that want notifications.
  virtual Result<Watch> watch(const std::vector<SourcePath>& paths, Sender<SourceEvent> events) const = 0;

  // The back-end's static name ("local" for LocalBackend).
  virtual std::string_view name() const = 0;
  // Whether materialising from this back-end may use copy-on-write clones.
  virtual bool supports_reflink() const = 0;
};

}  // namespace brindlex
