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
// Saving replaces the file atomically (temporary file, flush, rename, flush of the directory) while
// holding an advisory lock on the metadata directory, so concurrent savers in several processes never
// tear the file: every reader sees one whole manifest and the last save wins.
//
// All functions are thread-compatible; OS calls go through fs::current().
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"
#include "types.hpp"

namespace brindlex::manifest {

inline constexpr std::string_view kMetadataDirName = ".brindlex";
inline constexpr std::string_view kManifestFileName = "manifest.json";

// Deepest nesting of arrays and objects the reader accepts (the format itself needs four levels;
// the rest is headroom for unknown keys).
inline constexpr int kMaxDepth = 128;

// Returns `<root>/.brindlex`, creating it and any missing ancestors (mode 0777 less the umask) unless
// something, of whatever kind, already exists there. IoError when it cannot be created.
Result<std::string> ensure_workspace_dir(const std::string& root);

// `<root>/.brindlex/manifest.json`.
std::string manifest_path_for(std::string_view root);

// The temporary file a save writes first: the manifest path with its extension replaced by
// "json.tmp" (manifest.json -> manifest.json.tmp).
std::string temp_path_for(std::string_view manifest_path);

// Reads and parses the manifest at `manifest_path`. IoError when the file cannot be read or is not
// UTF-8 ("stream did not contain valid UTF-8"); ManifestParseError for malformed JSON, a schema
// violation or an unsupported version. Emits "loaded manifest from {} ({} entries)" on success.
Result<Manifest> load(const std::string& manifest_path);

// Writes `manifest` to `manifest_path` atomically and durably. ManifestWriteError "path contains
// invalid UTF-8 characters" (and nothing touched on disk) when a path cannot be written; IoError for
// any OS failure, after which the old manifest is intact (a stale temporary file may remain). Emits
// "saved manifest to {} ({} bytes)" on success.
Result<void> save(const Manifest& manifest, const std::string& manifest_path);

// The manifest's exact JSON text. Fails only with ManifestWriteError for a non-UTF-8 path.
Result<std::string> serialize(const Manifest& manifest);

// Parses manifest bytes as `load` does after reading the file: IoError for invalid UTF-8,
// ManifestParseError for everything the reading rules and the version check reject.
Result<Manifest> parse(std::string_view text);

}  // namespace brindlex::manifest
