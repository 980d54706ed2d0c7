// Diagnostic events: structured messages with a target, a level and named fields, delivered to a
// sink. The Env carries the sink of a core call (Env::sink), as it carries its workers; by default
// that is installed(), which passes each event to the sink the process installed with set_sink (the
// binding's) and drops it when none is, answering `enabled` false so that callers can skip building
// messages nobody will read. A test hands an Env a sink of its own instead. Code handed no Env (the
// manifest layer, a source watch's own thread) emits to installed().
// The thread running a core call emits events, and so does a source watch's own thread
// (backend/watch.hpp): a sink must accept calls from any thread. A core call's helper threads
// (workers.hpp) deliver nothing themselves: what they emit is kept by a Capture and handed to the
// Env's sink on the calling thread once their work is joined, in one-thread order.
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

// The process's sink: forwards to the one installed with set_sink.
Sink& installed();
// Installs `sink` (nullptr removes it) behind installed(). The sink must outlive its installation.
void set_sink(Sink* sink);

// Whether `sink` takes events of `target` at `level`; on a captured helper thread, the Capture's answer.
bool enabled(Sink& sink, std::string_view target, Level level);
// Hands an event to `sink` when it takes it; on a captured helper thread, the Capture keeps it.
void emit(Sink& sink, std::string_view target, Level level, std::string_view message,
          std::initializer_list<Field> fields = {});
// The same with installed(), for code handed no Env.
bool enabled(std::string_view target, Level level);
void emit(std::string_view target, Level level, std::string_view message,
          std::initializer_list<Field> fields = {});

// The targets the core emits to. A helper thread answers `enabled` for these only (see Gate).
inline constexpr std::array<std::string_view, 10> kTargets = {
    "brindlex::journal", "brindlex::lock",       "brindlex::manifest",  "brindlex::materializer",
    "brindlex::reconciler", "brindlex::reflink", "brindlex::undo",      "brindlex::verify",
    "brindlex::workspace", "brindlex::workspace_map"};

// The sink's answers to `enabled` for every target of kTargets at every level, taken on the thread
// that may ask the sink (the calling thread), for helper threads that may not.
class Gate {
 public:
  // Asks `sink` now.
  static Gate current(Sink& sink);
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

// Delivers kept events to `sink`, in order, on the calling thread (or keeps them again, when this
// thread is itself captured).
void replay(Sink& sink, std::span<const Kept> events);

}  // namespace brindlex::events
