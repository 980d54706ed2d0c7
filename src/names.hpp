// The names the workspace gives its own things on disk, spelled once: the metadata directory and
// its members, and the temporary names a change uses beside a node or a snapshot while it builds
// it. Every floor that makes, finds or recovers such a name takes it from here, so a rename here
// is a rename everywhere; the floor that owns a member says what it holds.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace brindlex::names {

// The metadata directory at the top of a workspace root, and what it holds.
inline constexpr std::string_view kMetadataDir = ".brindlex";
inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr std::string_view kLockFile = "lock";
inline constexpr std::string_view kJournalFile = "journal";
inline constexpr std::string_view kPlacedFile = "placed";
inline constexpr std::string_view kPlacedTemp = "placed.tmp";
inline constexpr std::string_view kTrashDir = "trash";
// Where the workspace keeps what may be someone else's when its place is needed; never emptied.
inline constexpr std::string_view kKeptDir = "kept";
inline constexpr std::string_view kSnapshotsDir = "snapshots";

// Temporary names: ".brindlex-{kind}-{pid}", then, where one process makes several at once, "-" and
// something that tells them apart. Names with the reserved prefix are never a user's snapshot, and
// recovery knows what a crash left under them by their kind.
inline constexpr std::string_view kReservedPrefix = ".brindlex-";
inline constexpr std::string_view kRefreshKind = "refresh";   // a refreshed node, beside the old one
inline constexpr std::string_view kViewWriteKind = "write";   // a view's new file, beside its place
inline constexpr std::string_view kBuildingKind = "new";      // a snapshot being built
inline constexpr std::string_view kDestroyingKind = "old";    // a snapshot being destroyed

// ".brindlex-{kind}-": the prefix every temporary name of that kind starts with.
inline std::string temporary_prefix(std::string_view kind) {
  std::string prefix(kReservedPrefix);
  prefix.append(kind).push_back('-');
  return prefix;
}

// ".brindlex-{kind}-{pid}", for this process.
inline std::string temporary_name(std::string_view kind) {
  return temporary_prefix(kind) + std::to_string(static_cast<std::uint32_t>(::getpid()));
}

// Whether `name` is reserved for a temporary name.
inline bool is_reserved(std::string_view name) { return name.starts_with(kReservedPrefix); }

}  // namespace brindlex::names
