/*
 * Reports a phase's progress as info events: the constructor checks once for a listener and tells
 * the start, at() tells at most every 100 ms, and the destructor tells the final count.
 */
#include "progress.hpp"

#include <string>

#include "events.hpp"

namespace brindlex {

namespace {
constexpr std::string_view kTarget = "brindlex::progress";
constexpr std::uint64_t kEveryNs = 100'000'000;
}  // namespace

ProgressMeter::ProgressMeter(const Env& env, std::string_view phase, std::uint64_t total)
    : phase_(phase), total_(total) {
  if (total_ > 0 && events::enabled(*env.sink, kTarget, events::Level::Info)) {
    sink_ = env.sink;
    clock_ = env.clock;
    told_at_ns_ = clock_->monotonic_ns();
    tell();  // the phase has begun: a terminal can say so before the first interval is over
  }
}

ProgressMeter::~ProgressMeter() {
  if (told_) tell();
}

void ProgressMeter::at(std::uint64_t done) {
  done_ = done;
  // A null clock means no listener or no work, so each step costs only this test.
  if (clock_ == nullptr) return;
  const std::uint64_t now = clock_->monotonic_ns();
  // Told at 50 ms and now 120 ms: 70 ms < 100 ms, so nothing is told.
  if (now - told_at_ns_ < kEveryNs) return;
  told_at_ns_ = now;
  tell();
}

void ProgressMeter::tell() {
  told_ = true;
  events::emit(*sink_, kTarget, events::Level::Info, "progress",
               {{"phase", std::string(phase_)}, {"done", std::to_string(done_)}, {"total", std::to_string(total_)}});
}

}  // namespace brindlex
