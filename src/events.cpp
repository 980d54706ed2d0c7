#include "events.hpp"

#include <atomic>

namespace brindlex::events {

namespace {
std::atomic<Sink*> g_sink{nullptr};
}

void set_sink(Sink* sink) { g_sink.store(sink, std::memory_order_release); }

bool enabled(std::string_view target, Level level) {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  return sink != nullptr && sink->enabled(target, level);
}

void emit(std::string_view target, Level level, std::string_view message,
          std::initializer_list<Field> fields) {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  if (sink != nullptr && sink->enabled(target, level)) sink->emit(target, level, message, fields);
}

}  // namespace brindlex::events
