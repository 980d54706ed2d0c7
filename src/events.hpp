// Diagnostic events: structured messages with a target, a level and named fields, delivered to one
// installable sink. With no sink installed every event is dropped and `enabled` is false, so callers
// can skip building messages nobody will read. The thread running a core call emits events, and so
// does a source watch's own thread (backend/watch.hpp): a sink must accept calls from any thread.
// A core call's helper threads (workers.hpp) deliver nothing themselves: what they emit is kept by a
// Capture and emitted on the calling thread once their work is joined, in one-thread order.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindlex::events {

enum class Level { Error, Warn, Info, Debug, Trace };

struct Field {
  std::string_view name;
  std::string value;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(std::string_view target, Level level) = 0;
  virtual void emit(std::string_view target, Level level, std::string_view message,
                    std::span<const Field> fields) = 0;
};

// Installs `sink` (nullptr removes it). The sink must outlive its installation.
void set_sink(Sink* sink);
bool enabled(std::string_view target, Level level);
void emit(std::string_view target, Level level, std::string_view message,
          std::initializer_list<Field> fields = {});

// The targets the core emits to. A helper thread answers `enabled` for these only (see Gate).
inline constexpr std::array<std::string_view, 9> kTargets = {
    "brindlex::journal", "brindlex::lock",       "brindlex::manifest",  "brindlex::materializer",
    "brindlex::reconciler", "brindlex::reflink", "brindlex::undo",      "brindlex::workspace",
    "brindlex::workspace_map"};

// The sink's answers to `enabled` for every target of kTargets at every level, taken on the thread
// that may ask the sink (the calling thread), for helper threads that may not.
class Gate {
 public:
  // Asks the installed sink now.
  static Gate current();
  bool allows(std::string_view target, Level level) const;

 private:
  std::array<std::uint8_t, kTargets.size()> levels_{};  // bit i: Level i enabled
};

// One event kept by a Capture.
struct Kept {
  std::string target;
  Level level;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

// While alive, keeps every event emitted on the thread that made it (those `gate` allows), instead
// of delivering it; `enabled` there answers from `gate`. Made and destroyed on one thread.
class Capture {
 public:
  explicit Capture(const Gate& gate);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  bool allows(std::string_view target, Level level) const { return gate_.allows(target, level); }
  void keep(std::string_view target, Level level, std::string_view message, std::initializer_list<Field> fields);
  void keep(const Kept& event) { kept_.push_back(event); }
  // The events kept so far, in the order they were emitted; the capture is left empty.
  std::vector<Kept> take() { return std::move(kept_); }

 private:
  Gate gate_;
  Capture* outer_;
  std::vector<Kept> kept_;
};

// Delivers kept events to the sink, in order, on the calling thread (or keeps them again, when this
// thread is itself captured).
void replay(std::span<const Kept> events);

}  // namespace brindlex::events
