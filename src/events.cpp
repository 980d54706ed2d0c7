/*
 * Routes diagnostic events either to a sink or, on a thread where a Capture is alive, into that
 * Capture. A process-wide Installed sink forwards to whatever set_sink stored, loading the pointer
 * atomically at each call, and answers false when nothing is stored. Gate samples a sink's enabled
 * answers into one bitmask per kTargets entry. A Capture holds a Gate and links itself into a
 * thread-local chain while alive, so nested Captures restore the outer one. replay delivers kept
 * events later on the calling thread, or keeps them again if that thread is itself captured.
 */
#include "events.hpp"

#include <atomic>

namespace brindlex::events {

namespace {
// The innermost Capture alive on this thread, or null. Each Capture saves the previous value in
// outer_ and restores it when destroyed, so Captures on one thread must end in reverse order of
// creation.
thread_local Capture* t_capture = nullptr;

// The process's sink, forwarding to the installed one (read once per call).
class Installed final : public Sink {
 public:
  void install(Sink* sink) { to_.store(sink, std::memory_order_release); }
  bool enabled(std::string_view target, Level level) override {
    // The pointer is loaded once, so the null test and the forwarded call use the same sink even
    // if set_sink runs at the same time.
    Sink* to = to_.load(std::memory_order_acquire);
    return to != nullptr && to->enabled(target, level);
  }
  void emit(std::string_view target, Level level, std::string_view message, std::span<const Field> fields) override {
    Sink* to = to_.load(std::memory_order_acquire);
    if (to != nullptr) to->emit(target, level, message, fields);
  }

 private:
  // Stores only the pointer. The installed sink is not owned and must outlive its installation.
  std::atomic<Sink*> to_{nullptr};
};

Installed& the_installed() {
  static Installed instance;
  return instance;
}

// Linear search over the ten targets. A target not listed gives kTargets.size(), which
// Gate::allows then refuses.
std::size_t target_index(std::string_view target) {
  for (std::size_t i = 0; i < kTargets.size(); ++i) {
    if (kTargets[i] == target) return i;
  }
  return kTargets.size();
}

// One bit per level, in enum order: Error is bit 0 and Trace bit 4, so Debug (3) gives 0b1000. All
// five levels fit in the uint8_t.
std::uint8_t level_bit(Level level) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(level)); }

}  // namespace

Sink& installed() { return the_installed(); }

void set_sink(Sink* sink) { the_installed().install(sink); }

bool enabled(Sink& sink, std::string_view target, Level level) {
  // A captured thread never asks the sink; the Gate taken earlier on the calling thread answers
  // instead.
  if (t_capture != nullptr) return t_capture->allows(target, level);
  return sink.enabled(target, level);
}

void emit(Sink& sink, std::string_view target, Level level, std::string_view message,
          std::initializer_list<Field> fields) {
  if (t_capture != nullptr) {
    // A captured event is kept only if the Gate allows it, and it is never delivered here; replay
    // hands it on later.
    if (t_capture->allows(target, level)) t_capture->keep(target, level, message, fields);
    return;
  }
  // The sink is asked first, so an event it declines is never passed to its emit.
  if (sink.enabled(target, level)) {
    sink.emit(target, level, message, std::span<const Field>(fields.begin(), fields.size()));
  }
}

bool enabled(std::string_view target, Level level) { return enabled(installed(), target, level); }

void emit(std::string_view target, Level level, std::string_view message, std::initializer_list<Field> fields) {
  emit(installed(), target, level, message, fields);
}

Gate Gate::current(Sink& sink) {
  Gate gate;
  for (std::size_t t = 0; t < kTargets.size(); ++t) {
    for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
      // Goes through the free enabled, so a Gate taken on a thread that is itself captured copies
      // the outer Capture's answers instead of asking the sink.
      if (enabled(sink, kTargets[t], level)) gate.levels_[t] |= level_bit(level);
    }
  }
  return gate;
}

bool Gate::allows(std::string_view target, Level level) const {
  const std::size_t t = target_index(target);
  return t < kTargets.size() && (levels_[t] & level_bit(level)) != 0;
}

// Records the previous innermost Capture, then becomes the innermost one for this thread until
// destroyed.
Capture::Capture(const Gate& gate) : gate_(gate), outer_(t_capture) { t_capture = this; }

Capture::~Capture() { t_capture = outer_; }

void Capture::keep(std::string_view target, Level level, std::string_view message,
                   std::initializer_list<Field> fields) {
  // Copies target, message and field names into owned strings, because the caller's string_views
  // need not outlive the emit call.
  Kept& kept = kept_.emplace_back(Kept{std::string(target), level, std::string(message), {}});
  kept.fields.reserve(fields.size());
  for (const Field& f : fields) kept.fields.emplace_back(std::string(f.name), f.value);
}

void replay(Sink& sink, std::span<const Kept> events) {
  for (const Kept& e : events) {
    if (t_capture != nullptr) {
      if (!t_capture->allows(e.target, e.level)) continue;
      // A captured thread keeps the event again rather than delivering it, so nested captures pass
      // events outward one level at a time.
      t_capture->keep(e);
      continue;
    }
    if (!sink.enabled(e.target, e.level)) continue;
    std::vector<Field> fields;
    fields.reserve(e.fields.size());
    // The Field names view strings inside `events`, which stay alive for the whole emit call.
    for (const auto& [name, value] : e.fields) fields.push_back(Field{name, value});
    sink.emit(e.target, e.level, e.message, fields);
  }
}

}  // namespace brindlex::events
