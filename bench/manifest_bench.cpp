// Times the manifest store on one manifest file: load (read + parse), save as serialise + write
// (the like-for-like figure against a JSON library), and the full atomic, durable manifest::save
// (temporary, fsync, rename, directory fsync, under the lock).
//
// Usage: manifest_bench MANIFEST_FILE [ROUNDS]
// bench/manifest_bench.py writes MANIFEST_FILE from its generated data and runs this. Prints one line
// of key=value pairs (milliseconds, best and median of ROUNDS) for the driver to read, after
// checking that our writer reproduces the file byte for byte.
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "fs.hpp"
#include "manifest.hpp"

namespace {

struct Timing {
  double best;
  double median;
};

Timing time_rounds(int rounds, const std::function<void()>& body) {
  std::vector<double> times;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    body();
    const auto end = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(times.begin(), times.end());
  return {times.front(), times[times.size() / 2]};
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
  fs::FileSystem& fs = fs::current();

  auto original = fs.read_file(path);
  if (!original) die(original.error());
  auto manifest = manifest::load(path);
  if (!manifest) die(manifest.error());
  const bool identical = manifest::serialize(*manifest).value() == *original;

  const Timing load = time_rounds(rounds, [&] {
    if (auto m = manifest::load(path); !m) die(m.error());
  });

  const std::string scratch = fs::join(fs::parent(path), "bench-write.json");
  const Timing write = time_rounds(rounds, [&] {
    auto text = manifest::serialize(*manifest);
    if (!text) die(text.error());
    auto fd = fs.open(scratch, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!fd) die(fd.error());
    if (auto w = fs.write_all(*fd, *text); !w) die(w.error());
    fs.close(*fd);
  });
  (void)fs.remove_file(scratch);

  const std::string durable = fs::join(fs::parent(path), "bench-durable.json");
  const Timing save = time_rounds(rounds, [&] {
    if (auto s = manifest::save(*manifest, durable); !s) die(s.error());
  });
  (void)fs.remove_file(durable);

  std::printf(
      "load_best_ms=%.3f load_median_ms=%.3f write_best_ms=%.3f write_median_ms=%.3f "
      "save_best_ms=%.3f save_median_ms=%.3f entries=%zu bytes=%zu identical=%d\n",
      load.best, load.median, write.best, write.median, save.best, save.median, manifest->entries.size(),
      original->size(), identical ? 1 : 0);
  return 0;
}
