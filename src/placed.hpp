// The register of placed nodes: `<root>/.brindlex/placed`, the identity of the node the workspace
// placed for each catalog entry (see NodeId), in the manifest's entry order. It lives beside the
// manifest rather than in it, so the manifest's format stays as it is, and it is binary and small
// (a byte for an entry with no node, 9 for a link, 37 for a placed file with its mode, 33 for any
// other node), so saving it costs little beside the manifest.
//
// The two files change together without a second commit point: the register names the manifest it
// belongs to by that file's inode and size (a rename keeps the inode). A unit writes the new register
// as "placed.tmp" before it renames its manifest into place and renames the register afterwards; a
// reader takes whichever of the two belongs to the manifest it loaded, so a crash between the two
// renames loses nothing. When neither belongs, the register is still read if it stands on its own
// (whole by its checksum, one record per entry): its manifest was rewritten or the workspace copied.
// Otherwise (a workspace from before registers were kept, one deleted or damaged) every node is
// unknown, and a node then counts as placed only when it holds what was placed
// (Materializer::holds_placed): a lost register makes the workspace more careful, never less.
//
// Only the holder of the workspace lock writes; reading takes no lock. Plain functions over an open
// metadata directory, never following a link.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "fs.hpp"
#include "names.hpp"
#include "types.hpp"

namespace brindlex::placed {

inline constexpr std::string_view kFileName = names::kPlacedFile;
inline constexpr std::string_view kTempName = names::kPlacedTemp;

// Which manifest file a register belongs to.
struct Binding {
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  bool operator==(const Binding&) const = default;
};

// Writes the register of `entries` for the manifest `binding` names as the temporary, exclusively
// (a stale one, or anything planted there, is removed itself first); flushed when `flush`. IoError
// on failure, with no temporary left.
Result<void> write_temp(fs::FileSystem& files, int metadata_dir, std::span<const CatalogEntry> entries,
                        Binding binding, bool flush);
// Renames the temporary over the register. Nothing to rename (someone finished it) is success.
Result<void> commit(fs::FileSystem& files, int metadata_dir);

// Sets the nodes of `entries` from the register that belongs to the manifest `binding` names (the
// register, else its temporary); every node is left unknown when neither does. Never fails: an
// unreadable register is one that does not belong.
void load_into(fs::FileSystem& files, int metadata_dir, Binding binding, std::vector<CatalogEntry>& entries);

// For recovery, under the lock: the temporary becomes the register when it belongs to the manifest
// `binding` names, and is removed otherwise.
Result<void> settle(fs::FileSystem& files, int metadata_dir, Binding binding);

}  // namespace brindlex::placed
