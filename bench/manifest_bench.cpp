// Times the manifest store on one manifest file: load (read + parse), save as serialise + write
// (the like-for-like figure against a JSON library), and the full atomic, durable manifest::save
// (temporary, fsync, rename, directory fsync, under the lock).
//
// Usage: manifest_bench MANIFEST_FILE [ROUNDS]
// bench/manifest_bench.py writes MANIFEST_FILE from its generated data and runs this. Prints one line
// of key=value pairs (milliseconds: best and median wall time and best CPU time of ROUNDS) for the
// driver to read, after checking that our writer reproduces the file byte for byte.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "fs.hpp"
#include "manifest.hpp"
#include "testing/by_path.hpp"

namespace {

struct Timing {
  double best_wall;
  double median_wall;
  double best_cpu;  // this process's CPU time: steadier than wall time on a busy machine
};

double cpu_ms() {
  timespec ts;
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Times `body` `rounds` times; `settle` runs untimed before each round (to free the previous
// round's result, which is not part of what is measured).
Timing time_rounds(int rounds, const std::function<void()>& body, const std::function<void()>& settle = [] {}) {
  std::vector<double> wall;
  double best_cpu = 1e300;
  for (int r = 0; r < rounds; ++r) {
    settle();
    const double cpu_start = cpu_ms();
    const auto start = std::chrono::steady_clock::now();
    body();
    const auto end = std::chrono::steady_clock::now();
    best_cpu = std::min(best_cpu, cpu_ms() - cpu_start);
    wall.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(wall.begin(), wall.end());
  return {wall.front(), wall[wall.size() / 2], best_cpu};
}

[[noreturn]] void die(const brindlex::Error& e) {
  std::fprintf(stderr, "%s\n", e.display().c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brindlex;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MANIFEST_FILE [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
  fs::FileSystem& fs = fs::local();

  auto opened = fs::open_for_reading(fs, path);
  if (!opened) die(opened.error());
  auto original = fs::read_all(fs, opened->fd.get(), opened->status.size);
  if (!original) die(original.error());
  auto manifest = manifest::load(path);
  if (!manifest) die(manifest.error());
  const bool identical = manifest::serialize(*manifest).value() == *original;

  Result<Manifest> loaded = Manifest{};
  const Timing load = time_rounds(
      rounds,
      [&] {
        loaded = manifest::load(path);
        if (!loaded) die(loaded.error());
      },
      [&] { loaded = Manifest{}; });

  const std::string scratch = fs::join(fs::parent(path), "bench-write.json");
  const Timing write = time_rounds(rounds, [&] {
    auto text = manifest::serialize(*manifest);
    if (!text) die(text.error());
    auto fd = fs.open(scratch, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!fd) die(fd.error());
    if (auto w = fs.write_all(*fd, *text); !w) die(w.error());
    fs.close(*fd);
  });
  ::unlink(scratch.c_str());

  const std::string durable = fs::join(fs::parent(path), "bench-durable.json");
  const Timing save = time_rounds(rounds, [&] {
    if (auto s = manifest::save(*manifest, durable); !s) die(s.error());
  });
  ::unlink(durable.c_str());

  std::printf(
      "load_best_ms=%.3f load_median_ms=%.3f load_cpu_ms=%.3f write_best_ms=%.3f write_median_ms=%.3f "
      "write_cpu_ms=%.3f save_best_ms=%.3f save_median_ms=%.3f save_cpu_ms=%.3f entries=%zu bytes=%zu "
      "identical=%d\n",
      load.best_wall, load.median_wall, load.best_cpu, write.best_wall, write.median_wall, write.best_cpu,
      save.best_wall, save.median_wall, save.best_cpu, manifest->entries.size(), original->size(),
      identical ? 1 : 0);
  return 0;
}
