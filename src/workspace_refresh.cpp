// Refreshing a workspace from its sources: plan, apply, save, as one unit.
#include "reconciler.hpp"
#include "unit.hpp"
#include "workspace.hpp"

namespace brindlex {

Result<ReconcileSummary> Workspace::refresh_with_hash_verification(bool verify_hashes) {
  auto unit = Unit::begin(*this);
  if (!unit) return fail(unit.error());
  const std::vector<SourceRoot> roots = catalog.source_roots();
  auto actions = Reconciler::full_reconcile_with_options(*backend, catalog, roots, verify_hashes, env);
  if (!actions) return fail(actions.error());
  ReconcileSummary summary = Reconciler::apply_actions(catalog, materializer, *actions, *unit);
  if (summary.interrupted) return fail(Error::interrupted());
  // With a problem the unit is left uncommitted: its rollback puts everything back.
  if (summary.errors.empty()) {
    if (auto saved = unit->commit(); !saved) return fail(saved.error());
  }
  return summary;
}

}  // namespace brindlex
