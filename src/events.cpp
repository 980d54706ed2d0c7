#include "events.hpp"

#include <atomic>

namespace brindlex::events {

namespace {
std::atomic<Sink*> g_sink{nullptr};
thread_local Capture* t_capture = nullptr;

std::size_t target_index(std::string_view target) {
  for (std::size_t i = 0; i < kTargets.size(); ++i) {
    if (kTargets[i] == target) return i;
  }
  return kTargets.size();
}

std::uint8_t level_bit(Level level) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(level)); }

}  // namespace

void set_sink(Sink* sink) { g_sink.store(sink, std::memory_order_release); }

bool enabled(std::string_view target, Level level) {
  if (t_capture != nullptr) return t_capture->allows(target, level);
  Sink* sink = g_sink.load(std::memory_order_acquire);
  return sink != nullptr && sink->enabled(target, level);
}

void emit(std::string_view target, Level level, std::string_view message,
          std::initializer_list<Field> fields) {
  if (t_capture != nullptr) {
    if (t_capture->allows(target, level)) t_capture->keep(target, level, message, fields);
    return;
  }
  Sink* sink = g_sink.load(std::memory_order_acquire);
  if (sink != nullptr && sink->enabled(target, level)) {
    sink->emit(target, level, message, std::span<const Field>(fields.begin(), fields.size()));
  }
}

Gate Gate::current() {
  Gate gate;
  for (std::size_t t = 0; t < kTargets.size(); ++t) {
    for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
      if (enabled(kTargets[t], level)) gate.levels_[t] |= level_bit(level);
    }
  }
  return gate;
}

bool Gate::allows(std::string_view target, Level level) const {
  const std::size_t t = target_index(target);
  return t < kTargets.size() && (levels_[t] & level_bit(level)) != 0;
}

Capture::Capture(const Gate& gate) : gate_(gate), outer_(t_capture) { t_capture = this; }

Capture::~Capture() { t_capture = outer_; }

void Capture::keep(std::string_view target, Level level, std::string_view message,
                   std::initializer_list<Field> fields) {
  Kept& kept = kept_.emplace_back(Kept{std::string(target), level, std::string(message), {}});
  kept.fields.reserve(fields.size());
  for (const Field& f : fields) kept.fields.emplace_back(std::string(f.name), f.value);
}

void replay(std::span<const Kept> events) {
  for (const Kept& e : events) {
    if (t_capture != nullptr) {
      if (!t_capture->allows(e.target, e.level)) continue;
      t_capture->keep(e);
      continue;
    }
    Sink* sink = g_sink.load(std::memory_order_acquire);
    if (sink == nullptr || !sink->enabled(e.target, e.level)) continue;
    std::vector<Field> fields;
    fields.reserve(e.fields.size());
    for (const auto& [name, value] : e.fields) fields.push_back(Field{name, value});
    sink->emit(e.target, e.level, e.message, fields);
  }
}

}  // namespace brindlex::events
