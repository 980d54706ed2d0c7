// Times the rglob matcher pass: compile one pattern, test every path of a list, keep the matches.
//
// Usage: glob_bench PATHS_FILE PATTERN [ROUNDS]
// PATHS_FILE holds one virtual path per line (bench/glob_bench.py writes it and runs this). Prints
// one line "best_ms=<ms> median_ms=<ms> matched=<n> paths=<n>" for the driver to read.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "glob.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PATHS_FILE PATTERN [ROUNDS]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1]);
  std::vector<std::string> paths;
  for (std::string line; std::getline(in, line);) paths.push_back(line);
  const std::string pattern_text = argv[2];
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 20;

  std::vector<double> times;
  std::size_t matched = 0;
  std::vector<const std::string*> kept;
  kept.reserve(paths.size());
  for (int r = 0; r < rounds; ++r) {
    kept.clear();
    const auto start = std::chrono::steady_clock::now();
    auto pattern = brindlex::glob::Pattern::compile(pattern_text);
    if (!pattern) {
      std::fprintf(stderr, "%s\n", pattern.error().payload().c_str());
      return 1;
    }
    for (const std::string& p : paths) {
      if (pattern->matches(p)) kept.push_back(&p);
    }
    const auto end = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    matched = kept.size();
  }
  std::sort(times.begin(), times.end());
  std::printf("best_ms=%.4f median_ms=%.4f matched=%zu paths=%zu\n", times.front(), times[times.size() / 2],
              matched, paths.size());
  return 0;
}
