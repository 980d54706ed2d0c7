// Refreshing a workspace from its sources: plan, apply, save, as one unit.
//
// What the plan leaves as it is (a source that is away, a name the workspace cannot hold) is
// counted among the errors but does not hold the rest back: the changes of every other source are
// applied and saved. An action that fails undoes the whole apply, and then nothing has changed.
// Every problem, and every link skipped in a source, is told as a warning event naming its path.
#include <string>

#include "events.hpp"
#include "reconciler.hpp"
#include "unit.hpp"
#include "workspace.hpp"

namespace brindlex {
namespace {

constexpr std::string_view kTarget = "brindlex::reconciler";
constexpr std::string_view kWorkspaceTarget = "brindlex::workspace";
constexpr std::string_view kInterruptedChangeWaits =
    "an interrupted change waits to be finished; the next change to this workspace finishes it";

void report(const Env& env, const Plan& plan, const ReconcileSummary& summary) {
  // Links are counted in the outcome; each is named for whoever looks closer (a tree may hold many,
  // met again at every refresh).
  if (events::enabled(*env.sink, kTarget, events::Level::Debug)) {
    for (const SourcePath& link : plan.links) {
      events::emit(*env.sink, kTarget, events::Level::Debug, "skipped symbolic link", {{"path", link.display()}});
    }
  }
  if (!events::enabled(*env.sink, kTarget, events::Level::Warn)) return;
  for (const auto& [path, error] : summary.errors) {
    events::emit(*env.sink, kTarget, events::Level::Warn, "refresh problem",
                 {{"path", path.text()}, {"reason", Reconciler::reason_of(path, error)}});
  }
  if (summary.rolled_back) {
    events::emit(*env.sink, kTarget, events::Level::Warn, "refresh rolled back",
                 {{"path", summary.errors.back().first.text()},
                  {"reason", Reconciler::reason_of(summary.errors.back().first, summary.errors.back().second)}});
  }
}

// Applies `plan` inside `unit` and saves, or leaves the unit to roll back when an action failed.
// A plan with no action writes nothing: the manifest on disk already says what it would say.
Result<ReconcileSummary> carry_out(Workspace& ws, Unit& unit, const Plan& plan) {
  ReconcileSummary summary;
  if (plan.actions.empty()) {
    unit.end_unchanged();
  } else {
    summary = Reconciler::apply_plan(ws.catalog, ws.materializer, plan, unit);
    if (summary.interrupted) return fail(Error::interrupted());
    if (summary.errors.empty()) {
      if (auto saved = unit.commit(); !saved) return fail(saved.error());
    } else {
      // The unit is left uncommitted: its rollback puts everything back, so nothing counts as done.
      summary.rolled_back = true;
      summary.added = summary.refreshed = summary.removed = 0;
      summary.kept.clear();  // put back where it was
    }
  }
  // The problems in the order met: the plan's, what placing deferred, then what failed.
  std::vector<std::pair<VirtualPath, Error>> failed = std::move(summary.errors);
  summary.errors = plan.problems;
  summary.kinds = plan.problem_kinds;
  for (auto& d : summary.deferred) {
    summary.errors.push_back(d);
    summary.kinds.push_back(ProblemKind::Deferred);
  }
  for (auto& f : failed) {
    summary.errors.push_back(std::move(f));
    summary.kinds.push_back(ProblemKind::Failed);
  }
  summary.skipped_links = plan.links.size();
  report(ws.env, plan, summary);
  return summary;
}

}  // namespace

Result<Plan> Workspace::plan_refresh(bool verify_hashes) {
  if (auto loaded = load_exclude(); !loaded) return fail(loaded.error());  // another process may have set it
  // A dry run changes nothing, not even to finish a crashed operation: it plans against the catalog
  // as saved, and says that the next change will finish the other first.
  auto unit = Unit::begin_reading(unit_ground());
  if (!unit) return fail(unit.error());
  auto plan = Reconciler::plan(*backend, catalog, catalog.source_roots(), verify_hashes, env);
  if (!plan) return plan;
  plan->interrupted_change = unit->interrupted_waiting();
  if (plan->interrupted_change && events::enabled(*env.sink, kWorkspaceTarget, events::Level::Warn)) {
    events::emit(*env.sink, kWorkspaceTarget, events::Level::Warn, kInterruptedChangeWaits,
                 {{"root", materializer.root}});
  }
  return plan;
}

Result<ReconcileSummary> Workspace::refresh_with_hash_verification(bool verify_hashes) {
  if (auto loaded = load_exclude(); !loaded) return fail(loaded.error());  // another process may have set it
  auto unit = Unit::begin(unit_ground());
  if (!unit) return fail(unit.error());
  const std::vector<SourceRoot> roots = catalog.source_roots();
  auto plan = Reconciler::plan(*backend, catalog, roots, verify_hashes, env);
  if (!plan) return fail(plan.error());
  return carry_out(*this, *unit, *plan);
}

Result<ReconcileSummary> Workspace::refresh_paths(const std::vector<SourcePath>& paths, bool verify_hashes) {
  if (auto loaded = load_exclude(); !loaded) return fail(loaded.error());  // another process may have set it
  auto unit = Unit::begin(unit_ground());
  if (!unit) return fail(unit.error());
  const std::vector<SourceRoot> roots = catalog.source_roots();
  auto plan = Reconciler::plan_paths(*backend, catalog, roots, paths, verify_hashes, env);
  if (!plan) return fail(plan.error());
  return carry_out(*this, *unit, *plan);
}

}  // namespace brindlex
