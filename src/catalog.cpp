#include "catalog.hpp"

#include <utility>

#include "fs.hpp"

namespace brindlex {

Catalog Catalog::create(std::string root) {
  Catalog catalog;
  const std::uint64_t now = fs::now_epoch_secs();
  catalog.manifest.version = 1;
  catalog.manifest.created_at_epoch_secs = now;
  catalog.manifest.updated_at_epoch_secs = now;
  catalog.materialized_root = std::move(root);
  return catalog;
}

Catalog Catalog::from_manifest(Manifest manifest, std::string root) {
  Catalog catalog;
  catalog.manifest = std::move(manifest);
  catalog.materialized_root = std::move(root);
  catalog.rebuild_index();
  return catalog;
}

void Catalog::rebuild_index() {
  index.clear();
  const auto& entries = manifest.entries;
  index.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    index.insert_or_assign(entries[i].virtual_path.text(), i);
  }
}

}  // namespace brindlex
