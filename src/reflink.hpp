// File-level primitives of the reflink strategy: clone-or-copy of one file into the workspace, and
// the SHA-256 digest of one file's content. Both are blocking calls that keep nothing after they
// return; neither takes a lock, so two calls on the same target are not coordinated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "error.hpp"
#include "types.hpp"

namespace brindlex::reflink {

// Empty when the target was made as a copy-on-write clone; the byte count when it was copied.
using CloneOutcome = std::optional<std::uint64_t>;

// Puts a copy of the file `src` at `dst`: a copy-on-write clone (FICLONE) where the file system can
// make one, otherwise a byte copy carrying the source's permission bits. An existing non-directory
// at `dst` is replaced and missing parents are created (0777 less the umask). A source that is not
// a regular file (FIFO, socket, device, directory) is refused at once, without reading from it.
// Emits the debug event "reflinked file" or "copied file" (target "brindlex::reflink").
// Every failure is ReflinkFailed with one of the texts
//   "failed to remove existing dst {dst}: {os}", "failed to create parent dirs for {dst}: {os}",
//   "reflink_or_copy {src} -> {dst}: {reason}";
// what was done before a failure (a removed target, created parents, a partial copy) stays done.
Result<CloneOutcome> clone_file(const std::string& src, const std::string& dst);

// The SHA-256 digest of the whole content of `path`, streamed through one 65,536-byte buffer.
// IoError when the file cannot be opened or read, including for a directory; a node that is not a
// regular file (FIFO, socket, device) is refused instead of being read without end.
Result<ContentHash> compute_hash(const std::string& path);

// The workers behind clone_file, for callers that clone on helper threads and report from their
// own. `clone_file_quiet` does what clone_file does but emits nothing; `emit_clone_event` emits the
// event clone_file would have emitted for `outcome`.
struct CloneOptions {
  // Permission bits given to the target after a successful clone or copy, through its open
  // descriptor, so it never appears with other bits. A failure of this step is IoError.
  std::optional<std::uint32_t> final_mode;
  // The caller has just made sure the target's parent directory exists; skip looking again.
  bool parent_exists = false;
};
Result<CloneOutcome> clone_file_quiet(const std::string& src, const std::string& dst,
                                      const CloneOptions& options = {});
void emit_clone_event(const std::string& src, const std::string& dst, const CloneOutcome& outcome);

}  // namespace brindlex::reflink
