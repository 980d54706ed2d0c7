// The in-memory catalog of a workspace: the manifest record (entries and source roots in insertion
// order), the workspace root used for overlap checks, and an index from virtual-path text to the
// entry's position in the list.
//
// Index invariant: every value in `index` is a valid position in `manifest.entries`, and the value
// stored under an entry's virtual path is that entry's position (for a manifest loaded with
// duplicate paths, the later one). Every operation keeps it before returning.
//
// A Catalog is a plain value: copying it copies all three fields deeply. It has no internal locking;
// the owning workspace operation has exclusive use of it while changing it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "error.hpp"
#include "types.hpp"

namespace brindlex {

// Hash and equality that accept std::string, std::string_view and const char* alike, so lookups
// never build a temporary std::string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

using CatalogIndex = std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>>;

struct Catalog {
  Manifest manifest;
  std::string materialized_root;  // host path of the workspace root
  CatalogIndex index;             // virtual-path text -> position in manifest.entries

  // A new empty catalog for `root`: version 1, both timestamps from one clock reading, no source
  // roots, no entries. The caller sets the strategy.
  static Catalog create(std::string root);
  // A catalog over a loaded manifest, unchanged, with its index built. Never fails.
  static Catalog from_manifest(Manifest manifest, std::string root);

  // Clears the index and indexes every entry in list order; a repeated path ends up at its later
  // position. Linear.
  void rebuild_index();

  bool operator==(const Catalog&) const = default;
};

}  // namespace brindlex
