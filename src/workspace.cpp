#include "workspace.hpp"

#include "backend/local.hpp"
#include "manifest.hpp"

namespace brindlex {

Result<Workspace> Workspace::init_with_strategy(std::string root, MaterializeStrategy strategy) {
  if (auto dir = manifest::ensure_workspace_dir(root); !dir) return fail(dir.error());
  Catalog catalog = Catalog::create(root);
  catalog.manifest.strategy = strategy;
  auto materializer = Materializer::with_strategy(root, strategy);
  if (!materializer) return fail(materializer.error());
  Workspace ws{std::move(catalog), std::move(*materializer), manifest::manifest_path_for(root),
               std::make_shared<const LocalBackend>()};
  if (auto saved = ws.save(); !saved) return fail(saved.error());
  return ws;
}

Result<Workspace> Workspace::open(std::string root) {
  std::string manifest_path = manifest::manifest_path_for(root);
  auto loaded = manifest::load(manifest_path);
  if (!loaded) return fail(loaded.error());
  const MaterializeStrategy strategy = loaded->strategy;
  Catalog catalog = Catalog::from_manifest(std::move(*loaded), root);
  auto materializer = Materializer::with_strategy(std::move(root), strategy);
  if (!materializer) return fail(materializer.error());
  return Workspace{std::move(catalog), std::move(*materializer), std::move(manifest_path),
                   std::make_shared<const LocalBackend>()};
}

Result<void> Workspace::save() const { return manifest::save(catalog.manifest, manifest_path); }

WorkspaceStatus Workspace::status() const {
  return WorkspaceStatus{materializer.root, catalog.manifest.entries.size(), catalog.manifest.source_roots.size(),
                         catalog.manifest.updated_at_epoch_secs};
}

}  // namespace brindlex
