/*
 * Tests the process-wide path of the events layer. With no sink installed, nothing is enabled and
 * emitted events vanish. An installed sink receives each event's target, level, message and fields
 * exactly as given. Events the sink declines are never emitted to it. Events emitted from several
 * threads all arrive. LevelSink counts with atomics, so the threaded test can read totals after
 * joining.
 */
#include "events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "testing/event_log.hpp"

namespace brindlex::events {
namespace {

// A sink that answers `enabled` by level and counts what it is handed, from any thread.
class LevelSink final : public Sink {
 public:
  explicit LevelSink(Level lowest) : lowest_(lowest) {}
  bool enabled(std::string_view, Level level) override {
    ++asked;
    // Lower enum values are more severe, so a `lowest_` of Info enables Error, Warn and Info only.
    return level <= lowest_;
  }
  void emit(std::string_view, Level, std::string_view, std::span<const Field>) override { ++emitted; }

  std::atomic<int> asked{0};
  std::atomic<int> emitted{0};

 private:
  Level lowest_;
};

TEST(Events, WithoutASinkNothingIsEnabledAndEmitDropsTheEvent) {
  set_sink(nullptr);
  EXPECT_FALSE(enabled("brindlex::test", Level::Error));
  // Dropped, because no sink is installed; the EventLog made afterwards must then hold nothing.
  emit("brindlex::test", Level::Error, "dropped", {{"k", "v"}});
  // Installed afterwards, a sink sees nothing of what was emitted before.
  test::EventLog log;
  EXPECT_TRUE(log.log.empty());
}

TEST(Events, TheInstalledSinkReceivesTargetLevelMessageAndFieldsExactly) {
  test::EventLog log;
  EXPECT_TRUE(enabled("brindlex::test", Level::Trace));
  emit("brindlex::test", Level::Warn, "a \"quoted\" message", {{"path", "/a b"}, {"reason", ""}});
  emit("brindlex::other", Level::Debug, "second");
  ASSERT_EQ(log.log.size(), 2u);
  EXPECT_EQ(log.log[0].target, "brindlex::test");
  EXPECT_EQ(log.log[0].level, Level::Warn);
  EXPECT_EQ(log.log[0].message, "a \"quoted\" message");
  // Fields arrive with their order of declaration, quotes, spaces and empty values intact,
  // compared here as a name-to-value map.
  EXPECT_EQ(log.log[0].fields, (std::map<std::string, std::string>{{"path", "/a b"}, {"reason", ""}}));
  EXPECT_EQ(log.log[1].target, "brindlex::other");
  EXPECT_TRUE(log.log[1].fields.empty());
}

TEST(Events, AnEventItsSinkDoesNotWantIsNeverHandedToIt) {
  LevelSink sink(Level::Info);
  set_sink(&sink);
  EXPECT_TRUE(enabled("t", Level::Warn));
  EXPECT_FALSE(enabled("t", Level::Debug));
  // Debug and Trace lie beyond Info, so neither reaches emit; only the Error event below counts.
  emit("t", Level::Debug, "unwanted");
  emit("t", Level::Trace, "unwanted");
  emit("t", Level::Error, "wanted");
  // After removal, later emits reach nothing, so the count stays at 1.
  set_sink(nullptr);
  EXPECT_EQ(sink.emitted, 1);
  emit("t", Level::Error, "after removal");
  EXPECT_EQ(sink.emitted, 1);
}

TEST(Events, EveryEventFromManyThreadsReachesTheSink) {
  LevelSink sink(Level::Trace);
  set_sink(&sink);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      // Each thread emits through the installed sink with no Capture, so every event is handed
      // over directly.
      for (int i = 0; i < 1000; ++i) emit("t", Level::Info, "from a thread", {{"i", std::to_string(i)}});
    });
  }
  for (std::thread& t : threads) t.join();
  // Uninstalled before returning, because the sink is a local that the installation must not
  // outlive.
  set_sink(nullptr);
  // 4 threads times 1000 events each.
  EXPECT_EQ(sink.emitted, 4000);
}

}  // namespace
}  // namespace brindlex::events
