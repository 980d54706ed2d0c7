// Diagnostic events: structured messages with a target, a level and named fields, delivered to one
// installable sink. With no sink installed every event is dropped and `enabled` is false, so callers
// can skip building messages nobody will read. The thread running a core call emits events, and so
// does a source watch's own thread (backend/watch.hpp): a sink must accept calls from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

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
                    std::initializer_list<Field> fields) = 0;
};

// Installs `sink` (nullptr removes it). The sink must outlive its installation.
void set_sink(Sink* sink);
bool enabled(std::string_view target, Level level);
void emit(std::string_view target, Level level, std::string_view message,
          std::initializer_list<Field> fields = {});

}  // namespace brindlex::events
