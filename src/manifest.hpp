// The manifest file: the persisted form of a workspace's catalog, `<root>/.brindlex/manifest.json`.
//
// The writer produces one exact layout (two-space pretty printing, every key always written in a
// fixed order, no trailing newline) so that files are stable byte for byte. The reader is strict and
// hand-written: no JSON library reports the schema errors this format promises ("missing field `x`",
// "duplicate field `x`", "unknown variant ...", "invalid length ...", each with " at line L column C"),
// accepts the array form of every record and 128-bit integers, and bounds its nesting depth. The
// file is a trust boundary: any bytes give a Manifest, a ManifestParseError or an IoError, in time and
// memory linear in the input.
//
// Saving replaces the file atomically and durably: a temporary created exclusively next to it (never
// through a link planted under its name), flushed, renamed over the manifest, and the directory
// flushed. Callers that change a workspace hold its lock (lock.hpp) across load-change-save; the
// save itself takes no lock. Every reader sees one whole manifest.
//
// Files are reached relative to an open directory (ManifestFile), so a workspace's manifest is read
// and written through its contained metadata directory (tests and benchmarks have path-based
// forms in testing/by_path.hpp). All functions are thread-compatible.
#pragma once

#include <atomic>
#include <string>
#include <optional>
#include <string_view>

#include "error.hpp"
#include "fs.hpp"
#include "names.hpp"
#include "types.hpp"

namespace brindlex::manifest {

inline constexpr std::string_view kMetadataDirName = names::kMetadataDir;
inline constexpr std::string_view kManifestFileName = names::kManifestFile;

// Deepest nesting of arrays and objects the reader accepts (the format itself needs four levels;
// the rest is headroom for unknown keys).
inline constexpr int kMaxDepth = 128;

// The members of the metadata directory that hold the workspace's state, which check_owned_members
// checks to be the owner's. Their own areas name them too (lock.hpp, journal.hpp, placed.hpp,
// undo.hpp, snapshot.hpp, exclude.hpp); a test keeps the two in step.
inline constexpr std::string_view kOwnedMembers[] = {names::kLockFile,    names::kJournalFile, names::kManifestFile,
                                                     names::kPlacedFile,  names::kPlacedTemp,  names::kKeptDir,
                                                     names::kTrashDir,    names::kSnapshotsDir, "exclude",
                                                     "exclude.tmp"};

// Returns `<root>/.brindlex`, creating the root and its missing ancestors when needed (mode 0777
// less the umask), then the metadata directory itself inside the root, never through a link.
// IoError when either cannot be created, or when `.brindlex` is a link; errors of open_metadata_dir.
Result<std::string> ensure_workspace_dir(const std::string& root, fs::FileSystem& files = fs::local());

// The metadata directory of an open root, opened without following a link (a link there is an
// IoError saying so); with `create`, made first when missing (owner::kDirMode less the umask).
// Refused (owner::check's IoError) when it is not the caller's own, as read from its descriptor: so
// that, open, nobody else can change what it holds.
Result<fs::FdGuard> open_metadata_dir(const fs::RootDir& root, bool create);

// Whether each of kOwnedMembers in the open metadata directory (shown as `shown`) that exists is
// the caller's own (owner::check, one status read each), for a workspace being opened or made: what
// another user planted there before the directory was closed to others is refused then. Each unit
// after that checks the directory itself, and the lock, the journal, the manifest, the snapshots,
// kept and trash directories with the status of their descriptor where it opens them.
Result<void> check_owned_members(fs::FileSystem& files, int metadata_dir, std::string_view shown);

// `<root>/.brindlex/manifest.json`.
std::string manifest_path_for(std::string_view root);

// The temporary file a save writes first: the manifest path with its extension replaced by
// "json.tmp" (manifest.json -> manifest.json.tmp).
std::string temp_path_for(std::string_view manifest_path);

// Which file holds a manifest and its last change: a different stamp means another writer saved
// (or someone edited the file) since the stamp was taken.
struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t size = 0;
  u128 mtime_ns = 0;
  u128 ctime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

// A manifest file: its name in an open directory, and the path shown in messages and events.
struct ManifestFile {
  int dir_fd;
  std::string name;   // "manifest.json"
  std::string shown;  // e.g. "<root>/.brindlex/manifest.json"
};

// Reads and parses the manifest, never through a link. IoError when the file cannot be read or is
// not UTF-8 ("stream did not contain valid UTF-8"); ManifestParseError for malformed JSON, a schema
// violation or an unsupported version. Sets `stamp` (when given) to the stamp of the file read.
// Emits "loaded manifest from {} ({} entries)" on success.
Result<Manifest> load_at(fs::FileSystem& files, const ManifestFile& file, Stamp* stamp);

// load_at without keeping the entries: the file is read and checked exactly as load_at does (the
// same errors and event), but the entries are only counted. The manifest returned has every other
// field and no entries. For a status, which needs counts and not a catalog.
struct Summary {
  Manifest manifest;  // without entries
  std::uint64_t entries = 0;
};
Result<Summary> summarize_at(fs::FileSystem& files, const ManifestFile& file);

// Writes `manifest` atomically and durably and returns the stamp of the new file, streaming the
// text into a temporary that is then renamed over the manifest. ManifestWriteError "path contains
// invalid UTF-8 characters" when a path cannot be written; IoError for any OS failure. Either way
// the old manifest is intact and the temporary is gone. Emits "saved manifest to {} ({} bytes)" on
// success.
Result<Stamp> save_at(fs::FileSystem& files, const ManifestFile& file, const Manifest& manifest);

// save_at in two steps, so that the writing can go on (on another thread) while the caller finishes
// what must come before the new manifest takes effect: write() streams the text into a new
// temporary and flushes it, commit() renames it over the manifest and flushes the directory. A
// pending save dropped without a commit removes its temporary. Errors as save_at's; a write whose
// `abandoned` flag is raised stops at its next chunk (Interrupted), for a caller that no longer needs it.
class PendingSave {
 public:
  // `flush` false leaves the flush of the bytes to the caller, who flushes the whole file system
  // before commit() anyway.
  static Result<PendingSave> write(fs::FileSystem& files, const ManifestFile& file, const Manifest& manifest,
                                   const std::atomic<bool>* abandoned = nullptr, bool flush = true);
  PendingSave(PendingSave&&) noexcept = default;
  PendingSave& operator=(PendingSave&&) = delete;
  ~PendingSave();
  // Flushes the written bytes, for a save written with `flush` false after all.
  Result<void> flush() const { return files_->fsync(fd_.get()); }
  Result<Stamp> commit() &&;
  // After a commit: why the directory could not be flushed behind the rename, if it could not (the
  // new manifest is in place, but a power cut may yet take it back).
  const std::optional<Error>& unflushed() const { return unflushed_; }
  // The written file's inode and size, which the manifest keeps once renamed into place.
  std::uint64_t inode() const { return ino_; }
  std::uint64_t size() const { return size_; }

 private:
  PendingSave(fs::FileSystem& files, const ManifestFile& file, std::string temp, fs::FdGuard fd);
  fs::FileSystem* files_;
  ManifestFile file_;
  std::string temp_;
  fs::FdGuard fd_;  // invalid once committed or moved from
  std::uint64_t size_ = 0;
  std::uint64_t ino_ = 0;
  std::optional<Error> unflushed_;
};

// The stamp of the manifest file as it is now; nullopt when there is none.
Result<std::optional<Stamp>> stamp_at(fs::FileSystem& files, const ManifestFile& file);

// The manifest's exact JSON text. Fails only with ManifestWriteError for a non-UTF-8 path.
Result<std::string> serialize(const Manifest& manifest);

// Parses manifest bytes as `load` does after reading the file: IoError for invalid UTF-8,
// ManifestParseError for everything the reading rules and the version check reject.
Result<Manifest> parse(std::string_view text);

}  // namespace brindlex::manifest
