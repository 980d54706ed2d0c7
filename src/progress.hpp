// How far a long phase of an operation has come, told as diagnostic events so that a terminal can
// show it: target "brindlex::progress", info level, message "progress", fields `phase` (what is
// being done: "hashing", "placing", "removing", "snapshot", "verifying"), `done` and `total` (files
// or entries). An event goes out when a phase with work to do begins, at most every 100 ms while it
// runs, and once more at its end; when nobody listens a step costs one test. Only the calling thread
// of an operation makes a meter.
#pragma once

#include <cstdint>
#include <string_view>

#include "fs.hpp"

namespace brindlex {

class ProgressMeter {
 public:
  ProgressMeter(const Env& env, std::string_view phase, std::uint64_t total);
  ProgressMeter(const ProgressMeter&) = delete;
  ProgressMeter& operator=(const ProgressMeter&) = delete;
  ~ProgressMeter();  // tells the count reached, when anything was told before

  // `n` more units done.
  void step(std::uint64_t n = 1) { at(done_ + n); }
  // `done` units done in all (a count kept elsewhere, e.g. by several threads).
  void at(std::uint64_t done);

 private:
  void tell();

  fs::Clock* clock_ = nullptr;  // nullptr: nobody listens
  events::Sink* sink_ = nullptr;  // the Env's, when somebody listens
  std::string_view phase_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  std::uint64_t told_at_ns_ = 0;
  bool told_ = false;
};

}  // namespace brindlex
