// A workspace: one root directory on the host with its metadata directory `.brindlex`, and in memory
// the catalog of mapped entries, the materializer that places them under the root, the manifest path
// and a shared handle to the source back-end.
//
// A Workspace is a plain value owned by one caller at a time (the Python object that wraps it). The
// back-end is the only part shared with others (snapshot views keep their own share). Lifecycle: a
// successful init_with_strategy or open makes a valid workspace; every operation that changes the
// catalog ends with save, and an operation that fails after changing the catalog leaves the manifest
// on disk as of the last successful save.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "backend.hpp"
#include "catalog.hpp"
#include "error.hpp"
#include "materializer.hpp"
#include "types.hpp"

namespace brindlex {

// A summary of a workspace, as answered by Workspace::status.
struct WorkspaceStatus {
  std::string materialized_root;
  std::uint64_t total_entries = 0;
  std::uint64_t source_roots = 0;
  std::uint64_t last_updated_epoch_secs = 0;
  bool operator==(const WorkspaceStatus&) const = default;
};

struct Workspace {
  Catalog catalog;
  Materializer materializer;
  std::string manifest_path;  // <root>/.brindlex/manifest.json
  std::shared_ptr<const Backend> backend;

  // Creates the metadata directory (and the root) when missing and writes a new, empty manifest with
  // `strategy`, replacing any manifest already there; materialised files and snapshots under the root
  // are left alone. IoError or ManifestWriteError on failure; the directories created stay.
  static Result<Workspace> init_with_strategy(std::string root, MaterializeStrategy strategy);

  // Loads `<root>/.brindlex/manifest.json`. Writes nothing to the metadata directory (the
  // materializer may create a missing root). IoError when the manifest cannot be read,
  // ManifestParseError when it is malformed or of another version.
  static Result<Workspace> open(std::string root);

  // Writes the catalog's manifest to manifest_path atomically and durably; leaves the manifest's
  // timestamps as they are. On failure the previous manifest on disk is intact.
  Result<void> save() const;

  // Root, entry and source-root counts and the last update time. Cannot fail.
  WorkspaceStatus status() const;
};

}  // namespace brindlex
