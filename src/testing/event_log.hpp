// EventLog: a diagnostic-event sink that records every event while it is installed (or, made with
// NotInstalled, every event of an Env handed it as its sink), for tests that check which events an
// operation emits. Install one per test; not thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "events.hpp"

namespace brindlex::test {

struct Event {
  std::string target;
  events::Level level;
  std::string message;
  std::map<std::string, std::string> fields;
};

class EventLog final : public events::Sink {
 public:
  EventLog() { events::set_sink(this); }
  struct NotInstalled {};
  explicit EventLog(NotInstalled) : installed_(false) {}
  ~EventLog() override {
    if (installed_) events::set_sink(nullptr);
  }
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  bool enabled(std::string_view, events::Level) override { return true; }
  void emit(std::string_view target, events::Level level, std::string_view message,
            std::span<const events::Field> fields) override {
    Event e{std::string(target), level, std::string(message), {}};
    for (const auto& f : fields) e.fields.emplace(std::string(f.name), f.value);
    log.push_back(std::move(e));
  }

  // The recorded events of one target, in order.
  std::vector<Event> from(std::string_view target) const {
    std::vector<Event> out;
    for (const auto& e : log) {
      if (e.target == target) out.push_back(e);
    }
    return out;
  }

  std::vector<Event> log;

 private:
  bool installed_ = true;
};

}  // namespace brindlex::test
