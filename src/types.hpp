// Value types passed between every area of the core: virtual and source paths, entry records, the
// manifest record, strategies. All are plain owned values with deep-copy semantics.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace brindlex {

// Hash and equality that accept std::string, std::string_view and const char* alike, so lookups in
// a set of strings never build a temporary std::string.
struct TextHash {
  using is_transparent = void;
  // Deliberately not noexcept: libstdc++ then stores each key's hash in its node, so probes skip
  // string compares on hash mismatch and growing the table does not rehash every string.
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

using u128 = unsigned __int128;

// Decimal text of a 128-bit unsigned integer (the standard library has no formatter for it).
std::string u128_to_string(u128 value);

// The names of `path`, "/"-separated, with "." and empty names dropped and each ".." taking away the
// name before it (none above the first): worked out by name alone, as views of `path`.
std::vector<std::string_view> lexical_names(std::string_view path);

// A path in the virtual tree: UTF-8 text, compared and hashed byte-wise.
class VirtualPath {
 public:
  // Normalises `text`: backslashes become "/", empty and "." components are dropped, ".." is resolved
  // without climbing above the start, a leading "/" is kept only when the input had one.
  // Fails with InvalidPath "empty path", "path normalizes to empty" or "path contains a NUL byte".
  static Result<VirtualPath> make(std::string_view text);
  static Result<VirtualPath> make(std::string&& text);
  // Takes the text as it stands (a manifest is read verbatim, without normalisation).
  static VirtualPath verbatim(std::string text) { return VirtualPath(std::move(text)); }
  // True when `text` is already in normal form, so that make(text) would return it unchanged.
  static bool is_normal(std::string_view text);

  const std::string& text() const { return text_; }
  bool operator==(const VirtualPath&) const = default;
  auto operator<=>(const VirtualPath&) const = default;

 private:
  explicit VirtualPath(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A host path: the operating system's bytes, not necessarily UTF-8.
struct SourcePath {
  std::string bytes;
  // Text with invalid UTF-8 replaced by U+FFFD.
  std::string display() const;
  bool operator==(const SourcePath&) const = default;
};

enum class EntryType : std::uint8_t { File = 0, Directory = 1 };
std::string_view to_text(EntryType type);

enum class MaterializeStrategy : std::uint8_t { Reflink = 0, Symlink = 1, Virtual = 2 };
std::string_view to_text(MaterializeStrategy strategy);
// Exact, case-sensitive parse of "reflink", "symlink" or "virtual". The error text (no kind) is
// "unknown strategy '{}'; expected reflink, symlink, or virtual".
std::expected<MaterializeStrategy, std::string> parse_strategy(std::string_view name);

struct SourceMetadata {
  u128 mtime_ns = 0;
  std::uint64_t size_bytes = 0;
  EntryType entry_type = EntryType::File;
  // The permission bits a listing found (0: not read). Not kept in the manifest, and not compared:
  // a refresh holds it against the bits of the copy it placed (NodeId::mode).
  std::uint32_t mode = 0;
  bool operator==(const SourceMetadata& o) const {
    return mtime_ns == o.mtime_ns && size_bytes == o.size_bytes && entry_type == o.entry_type;
  }
};

using ContentHash = std::array<std::uint8_t, 32>;

// Which node the workspace placed at an entry's place, enough to tell it from a node put there in
// its stead: the device and inode, and the birth time (a new node at a reused inode is born later);
// where the file system keeps no birth time, the modification time of a file or link serves. A link
// placed in a batch is known by a fingerprint of its target instead of times (see fs::link_node_id).
struct NodeId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  u128 birth_ns = 0;
  u128 mtime_ns = 0;
  // The permission bits of a placed file (0: not known, as for links and directories). Not part of
  // the identity: it tells a refresh whether the copy still has its source's execute bits.
  std::uint32_t mode = 0;
  bool known() const { return ino != 0; }
  bool operator==(const NodeId&) const = default;
};

struct CatalogEntry {
  VirtualPath virtual_path = VirtualPath::verbatim("/");
  SourcePath source_path;
  std::optional<ContentHash> content_hash;
  SourceMetadata metadata;
  bool materialized = false;
  // What was placed for this entry (unknown when nothing was, or before identities were kept). It is
  // kept beside the manifest, not in it, so entries compare equal whatever their nodes.
  NodeId node;
  bool operator==(const CatalogEntry& o) const {
    return virtual_path == o.virtual_path && source_path == o.source_path && content_hash == o.content_hash &&
           metadata == o.metadata && materialized == o.materialized;
  }
};

struct SourceRoot {
  SourcePath source_path;
  VirtualPath virtual_mount = VirtualPath::verbatim("/");
  bool recursive = false;
  bool operator==(const SourceRoot&) const = default;
};

struct Manifest {
  std::uint32_t version = 1;
  std::uint64_t created_at_epoch_secs = 0;
  std::uint64_t updated_at_epoch_secs = 0;
  MaterializeStrategy strategy = MaterializeStrategy::Reflink;
  std::vector<SourceRoot> source_roots;
  std::vector<CatalogEntry> entries;
  bool operator==(const Manifest&) const = default;
};

struct VirtualStat {
  VirtualPath virtual_path = VirtualPath::verbatim("/");
  SourcePath source_path;
  std::uint64_t size_bytes = 0;
  u128 mtime_ns = 0;
  EntryType entry_type = EntryType::File;
  bool materialized = false;
};

// Text with invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
// Linear, with a word-at-a-time path for ASCII runs: manifests are almost all ASCII.
bool is_valid_utf8(std::string_view bytes);
// Length of the well-formed UTF-8 sequence starting at bytes[i] (1 for ASCII), or 0 when it is
// malformed (overlong, surrogate, beyond U+10FFFF, truncated).
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i);
// True when `bytes` holds a NUL byte. The OS reads a path only up to its first NUL, so a path
// holding one would name a different file; every layer refuses such a path with this one test.
inline bool holds_nul(std::string_view bytes) { return bytes.find('\0') != std::string_view::npos; }
// Quoted form of a path in messages: between double quotes, with '"', '\\' and control characters
// backslash-escaped and bytes that are not UTF-8 written as \xNN.
std::string quoted(std::string_view bytes);
// An exact match for std::string arguments, so argument-dependent lookup never prefers std::quoted.
inline std::string quoted(const std::string& bytes) { return quoted(std::string_view(bytes)); }
inline std::string quoted(const char* bytes) { return quoted(std::string_view(bytes)); }

}  // namespace brindlex
