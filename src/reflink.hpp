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

// What a caller that places many files can ask of clone_file beyond the plain copy.
struct CloneOptions {
  // Permission bits the target ends with after a successful clone or copy. The target is created
  // with them (and set again only when the umask narrowed them), so it never appears with other
  // bits; a copy then does not carry the source's bits. A failure to set them is IoError.
  std::optional<std::uint32_t> final_mode;
  // The caller has just made sure the target's parent directory exists; skip looking again.
  bool parent_exists = false;
  // The target is expected to be absent (a caller filling new places): try to create it first and
  // replace an existing one only when that finds one, instead of looking before every file. Then a
  // target that exists is removed only once the source has been opened and checked.
  bool target_usually_absent = false;
};
// clone_file with `options`; the plain form is this with none.
Result<CloneOutcome> clone_file(const std::string& src, const std::string& dst, const CloneOptions& options);

}  // namespace brindlex::reflink
