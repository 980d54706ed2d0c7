// Times the catalog's subtree edits on large catalogs: cp and mv of a subtree holding a tenth of the
// entries, and unmap of it, each on a fresh copy of the same catalog (the copy is not timed).
//
// Usage: catalog_bench [ENTRIES] [ROUNDS] [single]
// ENTRIES defaults to 100000, the subtree is ENTRIES/10. Unless "single" is given, also runs
// ENTRIES/4, /2 and *2 so the growth with catalog size can be read off. For reference each line
// shows what one full rebuild_index and one whole-catalog copy cost at that size: an edit that is
// "one pass plus one probe per moved entry" should cost about as much as those, not a multiple of
// // the subtree size times the catalog size. Times are the best of ROUNDS (default 9) in milliseconds
// of the thread's CPU time, so other processes on a busy machine do not inflate them.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "catalog.hpp"

namespace {

using brindlex::Catalog;
using brindlex::CatalogEntry;
using brindlex::VirtualPath;

// `entries` entries in ten top-level trees /data/t0 .. /data/t9 (so /data/t3 holds a tenth),
// a hundred files per directory, with realistic path and source lengths.
Catalog make_catalog(std::size_t entries) {
  brindlex::Manifest m;
  m.entries.reserve(entries);
  const std::size_t per_tree = entries / 10;
  char buf[128];
  auto add = [&](brindlex::EntryType type, std::size_t i) {
    CatalogEntry e;
    e.virtual_path = VirtualPath::verbatim(buf);
    e.source_path.bytes = "/home/user/projects/source" + std::string(buf);
    e.metadata = brindlex::SourceMetadata{1700000000000000000ULL + i, 4096, type};
    e.materialized = true;
    m.entries.push_back(std::move(e));
  };
  // Each tree: its directory entry, then every hundredth entry a directory, the rest files in it.
  for (std::size_t tree = 0; tree < 10; ++tree) {
    std::snprintf(buf, sizeof buf, "/data/t%zu", tree);
    add(brindlex::EntryType::Directory, 0);
    for (std::size_t i = 1; i < per_tree; ++i) {
      if (i % 100 == 1) {
        std::snprintf(buf, sizeof buf, "/data/t%zu/dir%05zu", tree, i / 100);
        add(brindlex::EntryType::Directory, i);
      } else {
        std::snprintf(buf, sizeof buf, "/data/t%zu/dir%05zu/file%07zu.txt", tree, i / 100, i);
        add(brindlex::EntryType::File, i);
      }
    }
  }
  return Catalog::from_manifest(std::move(m), "/workspace");
}

double cpu_ms() {
  timespec ts;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double best_ms(int rounds, const Catalog& base, const std::function<void(Catalog&)>& op) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    Catalog c = base;
    const double start = cpu_ms();
    op(c);
    best = std::min(best, cpu_ms() - start);
  }
  return best;
}

VirtualPath vp(const char* text) { return VirtualPath::make(std::string_view(text)).value(); }

void must(const brindlex::Result<void>& r) {
  if (!r) {
    std::fprintf(stderr, "edit failed: %s\n", r.error().display().c_str());
    std::exit(1);
  }
}

void run(std::size_t entries, int rounds) {
  const Catalog base = make_catalog(entries);
  const VirtualPath subtree = vp("/data/t3");
  const VirtualPath target = vp("/data/moved/t3");
  const std::size_t moved = base.positions_at_or_under(subtree.text()).size();

  const double cp = best_ms(rounds, base, [&](Catalog& c) { must(c.cp(subtree, target)); });
  const double mv = best_ms(rounds, base, [&](Catalog& c) { must(c.mv(subtree, target)); });
  const double unmap = best_ms(rounds, base, [&](Catalog& c) {
    if (c.unmap(subtree) != moved) std::exit(1);
  });
  const double rebuild = best_ms(rounds, base, [](Catalog& c) { c.rebuild_index(); });
  double copy = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const double start = cpu_ms();
    Catalog c = base;
    copy = std::min(copy, cpu_ms() - start);
  }
  std::printf("%9zu %9zu %9.2f %9.2f %9.2f %12.2f %12.2f\n", entries, moved, cp, mv, unmap, rebuild, copy);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  std::printf("%9s %9s %9s %9s %9s %12s %12s\n", "entries", "subtree", "cp_ms", "mv_ms", "unmap_ms",
              "rebuild_ms", "copy_all_ms");
  if (argc > 3 && std::string(argv[3]) == "single") {
    run(entries, rounds);
    return 0;
  }
  for (std::size_t n : {entries / 4, entries / 2, entries, entries * 2}) run(n, rounds);
  return 0;
}
