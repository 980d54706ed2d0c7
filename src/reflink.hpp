// File-level primitives of the reflink strategy: clone-or-copy of one file, and the SHA-256 digest
// of one file's content. Both are blocking calls on the calling thread that take no lock.
//
// clone_into is what the workspace uses under its root: it makes a new file in an open directory
// and never replaces anything there. A clone is made in place (one request shares every extent, so
// the file is whole as soon as it has content); a byte copy is written to an unnamed temporary in
// the same directory and linked under its name only once complete, so the name never holds a
// partial copy and a crash leaves nothing behind. (Tests and benchmarks have a path-based form,
// clone_file, in testing/by_path.hpp.)
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "fs.hpp"
#include "types.hpp"

namespace brindlex::reflink {

// Empty when the target was made as a copy-on-write clone; the byte count when it was copied.
using CloneOutcome = std::optional<std::uint64_t>;

// The size and modification time a source had when it was listed.
struct Listed {
  u128 mtime_ns = 0;
  std::uint64_t size = 0;
};

// Why the source status `opened` (read when it was opened) is not the file a listing found as
// `listed`: "changed since it was listed", or "is no longer a regular file" for a directory now;
// nullopt when it still is (a FIFO or device listed as such is for the caller to refuse).
std::optional<std::string_view> unlike_listing(const fs::FileStatus& opened, const Listed& listed);
// Whether an error opening a listed source says it is gone (removed, or a name on its way no longer
// a directory).
bool gone_since_listed(int os_errno);
// Error::source_changed naming the source `src` and what became of it.
Error source_changed(std::string_view src, std::string_view what);

struct CloneOptions {
  // Permission bits the target ends with. The target is created with them (and set again only when
  // the umask narrowed them), so it never appears with other bits. Without them a copy carries the
  // source's bits. A failure to set them is IoError.
  std::optional<std::uint32_t> final_mode;
  // Bits of the source's mode added to `final_mode` (the execute bits, so that a read-only copy of a
  // program still runs).
  std::uint32_t bits_from_source = 0;
  // Asked between chunks of a long byte copy; when it answers true the copy stops, leaves nothing,
  // and the call fails with Error::interrupted().
  std::function<bool()> interrupted;
  // Gives the target the source's modification time, as `cp -a` does, so that tools comparing
  // times see the copy as no newer than its source.
  bool keep_mtime = false;
  // Set, when given, to the identity of the target as it is left (mode and time settled), so that the
  // caller can tell it later from a node put in its place.
  NodeId* placed = nullptr;
  // Where the event for each file cloned or copied goes (the caller's Env's sink); nullptr:
  // events::installed().
  events::Sink* sink = nullptr;
  // What the caller will record of the source for this copy. A source that no longer has this size
  // and time when opened, that changes while it is copied, or that is gone or no longer a regular
  // file fails the call with Error::source_changed() and leaves nothing: a copy is never recorded
  // with times that do not match its bytes.
  std::optional<Listed> expect;
};

// What a caller placing many files learns as it goes, so that later files skip what cannot work:
// the source devices whose files the target cannot clone, and whether copies are made under their
// own name from the start rather than in an unnamed temporary linked once complete. A caller whose
// journal records every name before it is made sets that at once: it needs no temporary to keep a
// half-made copy from sight, and linking a temporary in costs the file system a round of its
// orphan bookkeeping per file (a sixth of a large map's time on ext4). Learnt too where the file
// system has no unnamed temporaries.
struct CloneMemory {
  std::vector<dev_t> clone_unsupported;
  bool copy_in_place = false;
};

// Whether `sink` wants an event for each file cloned or copied.
bool reports_each_file(events::Sink& sink = events::installed());

// Puts a copy of the file `src`, as `source` opened it (Backend::open_file, or fs::open_with_status
// by path; or why that failed), at the new name `name` in the open directory `dir_fd` (`shown` is
// the target's path for messages and events). Something already at `name` is never replaced: the
// call fails with the OS's "File exists". A source that is not a regular file (FIFO, socket,
// device, directory) is refused at once, without reading from it. Emits the debug event
// "reflinked file" or "copied file" (target "brindlex::reflink"). Every failure is ReflinkFailed
// "cannot place {src} at {dst}: {reason}" (or the IoError of setting the mode), and leaves
// nothing at `name`.
// `on_created`, when set, is called as soon as a file of this call exists at `name`, so that the
// caller can record it (to be removed if a later step fails, or the call's own clean-up does not
// get to it).
// `files` makes the target and reads the source's descriptor.
Result<CloneOutcome> clone_into(fs::FileSystem& files, Result<fs::OpenedFile> source, const std::string& src,
                                int dir_fd, std::string_view name, std::string_view shown,
                                const CloneOptions& options = {}, CloneMemory* memory = nullptr,
                                const std::function<void()>& on_created = {});

// The SHA-256 digest of the whole content of `path`, streamed through one 65,536-byte buffer.
// IoError when the file cannot be opened or read, including for a directory; a node that is not a
// regular file (FIFO, socket, device) is refused instead of being read without end.
Result<ContentHash> compute_hash(const std::string& path, fs::FileSystem& files = fs::local());
// compute_hash of a file already opened (Backend::open_file), not read from yet, its descriptor
// read through `files`.
Result<ContentHash> compute_hash(const fs::OpenedFile& source, fs::FileSystem& files);

}  // namespace brindlex::reflink
