// Times the source back-end, the materializer and hashing against the standard tools doing the
// same job, side by side:
//   scan                      vs  find SRC -printf '%s %T@ %y\n'
//   materialize_batch reflink  vs  cp -a --reflink=auto SRC DST   (temporary dir, and --xfs DIR)
//   materialize_batch symlink  vs  cp -as SRC DST
//   compute_hash of 1 GiB      vs  openssl dgst -sha256 FILE
// on a tree of FILES files of 1-8 KiB in directories of 100 (default 20000). Every figure is the
// best of ROUNDS runs (default 5) with warm caches; ratio = ours / theirs (time), so below 1.0 is
// faster; for hashing the throughput ratio (theirs' time / ours) is shown as well.
//
// Usage: engine_bench [--files N] [--rounds R] [--hash-mib M] [--xfs DIR] [--only scan|cp|symlink|hash]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "backend/local.hpp"
#include "fs.hpp"
#include "manifest.hpp"
#include "materializer.hpp"
#include "reflink.hpp"
#include "undo.hpp"

// Handed to posix_spawnp so each peer tool runs with this process's environment, including PATH
// and locale.
extern char** environ;

namespace {

using brindlex::CatalogEntry;
using brindlex::LocalBackend;
using brindlex::Materializer;
using brindlex::MaterializeStrategy;
using brindlex::SourcePath;
using brindlex::VirtualPath;
namespace fs = brindlex::fs;

// Wall time, not CPU time: the peer tools run in child processes, and only elapsed time covers
// their work as well as ours.
double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void die(const std::string& what) {
  std::fprintf(stderr, "engine_bench: %s\n", what.c_str());
  std::exit(1);
}

// Runs argv with stdout to /dev/null and returns the wall time in milliseconds.
double run_tool(const std::vector<std::string>& args) {
  // A null-terminated argv built over the caller's strings, which outlive the spawn; the
  // const_cast only satisfies posix_spawnp's signature.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Sends the child's stdout to /dev/null so that, for example, find's one line per file is
  // neither printed nor charged as terminal output.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The clock starts before the spawn, so a peer's time includes its process start-up.
  const double start = now_ms();
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) die("cannot run " + args[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double took = now_ms() - start;
  posix_spawn_file_actions_destroy(&actions);
  // A peer that is killed or exits non-zero ends the whole run, so no figure from a failed run is
  // reported.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(args[0] + " failed");
  return took;
}

void remove_tree(const std::string& path) {
  std::error_code ec;
  // remove_all reports no error for a path that does not exist, so this also serves as a
  // first-time cleanup.
  std::filesystem::remove_all(path, ec);
  if (ec) die("cannot remove " + path + ": " + ec.message());
}

// FILES files of 1-8 KiB, a hundred to a directory, under SRC/dNNNN/.
void make_tree(const std::string& src, std::size_t files) {
  remove_tree(src);
  auto& sys = fs::local();
  if (!fs::create_dir_all(sys, src, 0777)) die("cannot create " + src);
  // Fixed seed: every run produces the same file sizes and contents, so timings of separate runs
  // compare.
  std::mt19937 rng(42);
  std::string block(8192, 'x');
  // One 8 KiB block of random letters; each file is a prefix of it.
  for (auto& c : block) c = static_cast<char>('a' + rng() % 26);
  std::string dir;
  for (std::size_t i = 0; i < files; ++i) {
    // A new directory every hundred files: i = 250 lands in d0002 as f000250.dat.
    if (i % 100 == 0) {
      char name[32];
      std::snprintf(name, sizeof name, "/d%04zu", i / 100);
      dir = src + name;
      if (!sys.make_dir(dir, 0777)) die("cannot create " + dir);
    }
    char name[32];
    std::snprintf(name, sizeof name, "/f%06zu.dat", i);
    // Sizes range from 1024 to 1024 + 7168 = 8192 bytes, never beyond the block.
    const std::size_t size = 1024 + rng() % (7 * 1024 + 1);
    auto fd = sys.open(dir + name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!fd) die("cannot write under " + dir);
    fs::FdGuard guard(sys, *fd);
    if (!sys.write_all(*fd, std::string_view(block.data(), size))) die("write failed");
  }
}

std::vector<CatalogEntry> entries_for(const std::string& src) {
  // Scanned once and untimed, so bench_materialize times only the materialization.
  auto items = LocalBackend().scan(SourcePath{src});
  if (!items) die("scan failed: " + items.error().display());
  std::vector<CatalogEntry> out;
  out.reserve(items->size());
  for (auto& [path, meta] : *items) {
    CatalogEntry e;
    // Replaces the SRC prefix with /m: SRC/d0001/f000100.dat becomes /m/d0001/f000100.dat. This
    // relies on every scanned path starting with SRC.
    e.virtual_path = VirtualPath::verbatim("/m" + path.bytes.substr(src.size()));
    e.source_path = path;
    e.metadata = meta;
    out.push_back(std::move(e));
  }
  return out;
}

// Runs ours and theirs alternately ROUNDS times (so both see the same machine load) and returns the
// best time of each. `before` runs untimed ahead of every timed run.
struct Pair {
  double ours = 1e300;
  double theirs = 1e300;
};
Pair best_of(int rounds, const std::function<void()>& before, const std::function<double()>& ours,
             const std::function<double()>& theirs) {
  Pair best;
  // Ours and theirs alternate within each round rather than running in two blocks, so a change in
  // machine load hits both sides.
  for (int r = 0; r < rounds; ++r) {
    before();
    best.ours = std::min(best.ours, ours());
    before();
    best.theirs = std::min(best.theirs, theirs());
  }
  return best;
}

void report(const char* what, double ours, const char* peer, double theirs) {
  // ratio = ours / theirs: 50 ms against 100 ms prints 0.50x, meaning ours took half the time.
  std::printf("%-34s ours %9.1f ms   %-28s %9.1f ms   ratio %.2fx\n", what, ours, peer, theirs, ours / theirs);
  std::fflush(stdout);
}

void bench_scan(const std::string& src, int rounds) {
  // No setup between rounds: repeated scans read from a warm cache, as the header promises.
  const Pair t = best_of(
      rounds, [] {},
      [&] {
        const double start = now_ms();
        auto items = LocalBackend().scan(SourcePath{src});
        const double took = now_ms() - start;
        if (!items) die("scan failed");
        return took;
      },
      [&] { return run_tool({"find", src, "-printf", "%s %T@ %y\n"}); });
  report("scan", t.ours, "find -printf", t.theirs);
}

void bench_materialize(const char* label, const std::string& src, const std::string& work,
                       MaterializeStrategy strategy, std::vector<std::string> peer, const char* peer_label,
                       int rounds) {
  const auto entries = entries_for(src);
  brindlex::BatchResult last;
  const std::string root = work + "/ws";
  const std::string dst = work + "/cp";
  // The peer gets SRC and DST appended, e.g. cp -a --reflink=auto WORK/src WORK/cp.
  peer.push_back(src);
  peer.push_back(dst);
  const Pair t = best_of(
      rounds,
      [&] {
        // Both destinations are cleared before every timed run. sync then flushes the previous
        // run's dirty pages so their writeback is not charged to the next run.
        remove_tree(root);
        remove_tree(dst);
        ::sync();
      },
      [&] {
        const double start = now_ms();
        // The timed span covers the whole workspace operation: materializer setup, root and
        // metadata directories, undo log, the batch itself and the commit.
        auto m = Materializer::with_strategy(root, strategy);
        if (!m) die("materializer: " + m.error().display());
        // Opened as a workspace operation opens its root; the changes are kept (no undo).
        if (auto made = brindlex::manifest::ensure_workspace_dir(root); !made) die("root: " + made.error().display());
        auto dir = fs::RootDir::open(fs::local(), root);
        if (!dir) die("root: " + dir.error().display());
        auto meta = brindlex::manifest::open_metadata_dir(*dir, false);
        if (!meta) die("root: " + meta.error().display());
        const brindlex::Env env;
        brindlex::UndoLog undo(*dir, meta->get(), env);
        brindlex::Site site{*dir, undo};
        const auto result = m->materialize_batch(entries, site);
        (void)undo.commit();
        const double took = now_ms() - start;
        // Only the first error is shown; any failure aborts the benchmark.
        if (result.failed != 0) die("materialize failed: " + result.errors[0].second.display());
        // The counts from the last successful run are printed after the timing line.
        last = result;
        return took;
      },
      [&] { return run_tool(peer); });
  remove_tree(root);
  remove_tree(dst);
  report(label, t.ours, peer_label, t.theirs);
  std::printf("%-34s (%llu reflinked, %llu copied, %llu symlinked, %llu directories)\n", "",
              static_cast<unsigned long long>(last.reflinked), static_cast<unsigned long long>(last.copied),
              static_cast<unsigned long long>(last.symlinked), static_cast<unsigned long long>(last.dirs_created));
}

void bench_hash(const std::string& work, std::size_t mib, int rounds) {
  const std::string file = work + "/hash.bin";
  {
    auto& sys = fs::local();
    // Writes mib chunks of 1 MiB of pseudo-random bytes from a fixed seed, filled eight bytes at a
    // time (1 << 20 divides by 8).
    auto fd = sys.open(file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!fd) die("cannot create " + file);
    fs::FdGuard guard(sys, *fd);
    std::mt19937_64 rng(7);
    std::string chunk(1 << 20, '\0');
    for (std::size_t i = 0; i < mib; ++i) {
      for (std::size_t k = 0; k < chunk.size(); k += 8) {
        const std::uint64_t v = rng();
        std::memcpy(chunk.data() + k, &v, 8);
      }
      if (!sys.write_all(*fd, chunk)) die("write failed");
    }
  }
  // No setup: the file just written stays in the page cache, so both sides hash from memory.
  const Pair t = best_of(
      rounds, [] {},
      [&] {
        const double start = now_ms();
        auto h = brindlex::reflink::compute_hash(file);
        const double took = now_ms() - start;
        if (!h) die("hash failed");
        return took;
      },
      [&] { return run_tool({"openssl", "dgst", "-sha256", file}); });
  const double ours = t.ours;
  const double theirs = t.theirs;
  ::unlink(file.c_str());
  char label[64];
  std::snprintf(label, sizeof label, "compute_hash %zu MiB", mib);
  report(label, ours, "openssl dgst -sha256", theirs);
  // MiB/s = mib / ms × 1000: 1024 MiB in 512 ms is 2000 MiB/s. The throughput ratio is theirs /
  // ours, so above 1.0 means ours is faster.
  std::printf("%-34s ours %9.0f MiB/s %-28s %9.0f MiB/s throughput ratio %.2fx\n", "", mib / ours * 1000, "",
              mib / theirs * 1000, theirs / ours);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t files = 20000;
  int rounds = 5;
  std::size_t hash_mib = 1024;
  std::string xfs;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances i past the value it consumes, so the value is not parsed as the next flag.
    auto value = [&] {
      if (i + 1 >= argc) die("missing value for " + a);
      return std::string(argv[++i]);
    };
    if (a == "--files") files = std::stoul(value());
    else if (a == "--rounds") rounds = std::stoi(value());
    else if (a == "--hash-mib") hash_mib = std::stoul(value());
    else if (a == "--xfs") xfs = value();
    else if (a == "--only") only = value();
    else die("unknown argument " + a);
  }
  // With no --only, every benchmark runs.
  auto wanted = [&](const char* name) { return only.empty() || only == name; };

  // The pid in the name keeps concurrent runs from sharing a work directory.
  const std::string work = fs::temp_dir() + "/brindlex-bench-" + std::to_string(::getpid());
  if (!fs::create_dir_all(fs::local(), work, 0777)) die("cannot create " + work);
  const std::string src = work + "/src";
  std::printf("tree: %zu files of 1-8 KiB, 100 per directory, under %s; best of %d\n", files, work.c_str(), rounds);
  make_tree(src, files);

  if (wanted("scan")) bench_scan(src, rounds);
  if (wanted("cp")) {
    bench_materialize("materialize_batch reflink (tmp)", src, work, MaterializeStrategy::Reflink,
                      {"cp", "-a", "--reflink=auto"}, "cp -a --reflink=auto", rounds);
  }
  if (wanted("symlink")) {
    bench_materialize("materialize_batch symlink (tmp)", src, work, MaterializeStrategy::Symlink, {"cp", "-as"},
                      "cp -as", rounds);
  }
  // A separate tree is built under the --xfs directory so that the source and both destinations
  // are on that file system when reflink is tried.
  if (!xfs.empty() && wanted("cp")) {
    const std::string xwork = xfs + "/brindlex-bench-" + std::to_string(::getpid());
    const std::string xsrc = xwork + "/src";
    make_tree(xsrc, files);
    bench_materialize("materialize_batch reflink (xfs)", xsrc, xwork, MaterializeStrategy::Reflink,
                      {"cp", "-a", "--reflink=auto"}, "cp -a --reflink=auto", rounds);
    remove_tree(xwork);
  }
  if (wanted("hash")) bench_hash(work, hash_mib, rounds);
  // Removes the source tree and the rest of the work directory; the hash file was already unlinked
  // in bench_hash.
  remove_tree(work);
  return 0;
}
