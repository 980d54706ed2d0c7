/*
 * Checks run_parallel and Background against the promise in workers.hpp that callers see the same
 * thing as one thread running the tasks in order. ThreadSink records each delivered event together
 * with the thread that delivered it. NoThreads and TwoCores stand in for fs::Workers that refuse
 * threads or grant them. The RunParallel fixture repeats every test in three Ways: real threads,
 * no thread to be had, and a file system that refuses threads. Tasks use atomics to hold back an
 * earlier task until a later one has acted, so order in time and order in tasks differ.
 */
#include "workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "events.hpp"
#include "fs.hpp"
#include "testing/faulty_fs.hpp"

namespace brindlex {
namespace {

using fs::Task;

// Records every event with the thread that delivered it; safe from any thread, so that a delivery
// from a helper is seen rather than racing.
class ThreadSink final : public events::Sink {
 public:
  // The default constructor installs the sink process-wide, and installed_ defaults to true, so
  // the destructor uninstalls it again.
  ThreadSink() { events::set_sink(this); }
  // Not installed: for an Env handed it as its sink.
  explicit ThreadSink(bool install) : installed_(install) {
    if (install) events::set_sink(this);
  }
  ~ThreadSink() override {
    if (installed_) events::set_sink(nullptr);
  }
  // Trace is refused so the tests can check that a refused event is neither kept nor replayed.
  bool enabled(std::string_view, events::Level level) override { return level != events::Level::Trace; }
  void emit(std::string_view, events::Level, std::string_view message, std::span<const events::Field> fields) override {
    // The lock and the thread id let a delivery made from a helper thread show up as a wrong id
    // instead of a data race.
    std::lock_guard hold(mutex_);
    std::string line(message);
    for (const auto& f : fields) line += " " + std::string(f.name) + "=" + f.value;
    lines.push_back(line);
    threads.push_back(std::this_thread::get_id());
  }
  std::mutex mutex_;
  std::vector<std::string> lines;
  std::vector<std::thread::id> threads;

 private:
  bool installed_ = true;
};

// Workers that never have a thread to give, as a process at its thread limit.
class NoThreads final : public fs::Workers {
 public:
  // Four cores passes run_parallel's cores() >= 2 test, so start is really tried; it throws,
  // Job::start returns false, and every task runs inline.
  unsigned cores() const override { return 4; }
  std::thread start(std::function<void()>) override {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
};

// Workers that give threads as asked, even on a machine of one core.
class TwoCores final : public fs::Workers {
 public:
  // start is not overridden, so the base Workers::start makes a real std::thread; two cores passes
  // the >= 2 test even on a one-core machine.
  unsigned cores() const override { return 2; }
};

// The three ways a parallel run can go: real threads, no thread to be had, or a file system that
// takes calls from one thread only. Every test below must see the same results in all three.
enum class Way { Threads, NoThreadToHave, OneThreadFileSystem };

class RunParallel : public ::testing::TestWithParam<Way> {
 protected:
  RunParallel() {
    if (GetParam() == Way::NoThreadToHave) env_.workers = &no_threads_;
    if (GetParam() == Way::Threads) env_.workers = &two_cores_;
    // Threads are granted here, but env_.fs refuses them, so run_tasks gets allowed == false and
    // runs everything inline.
    if (GetParam() == Way::OneThreadFileSystem) {
      env_.workers = &two_cores_;
      env_.fs = &one_thread_fs_;
    }
  }
  // Only this Way runs tasks at the same time; elsewhere the spin loops below are skipped, since
  // the task they wait on runs later on the same thread.
  bool threaded() const { return GetParam() == Way::Threads; }

  NoThreads no_threads_;
  TwoCores two_cores_;
  test::FaultyFileSystem one_thread_fs_;  // says no to threads, as every wrapper does unless told
  Env env_;
};

TEST_P(RunParallel, ReturnsTheFirstFailureInTaskOrderNotTheFirstInTime) {
  std::atomic<bool> later_failed{false};
  // With threads, task 1 fails first and failed(1) sets first_failed to 1; task 0 then fails, and
  // the compare-exchange lowers it to 0, while results are scanned in task order anyway.
  const Task tasks[] = {
      [&](const fs::InterruptCheck&) -> Result<void> {
        // Fails only once the task after it has failed (where it runs first, it fails at once).
        for (int i = 0; i < 2000 && !later_failed && threaded(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return fail(Error::not_found("/first"));
      },
      [&](const fs::InterruptCheck&) -> Result<void> {
        later_failed = true;
        return fail(Error::not_found("/second"));
      }};
  unsigned threads = 0;
  auto r = fs::run_parallel(env_, tasks, &threads);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::not_found("/first"));
  // The count is the calling thread plus one started helper.
  EXPECT_EQ(threads, threaded() ? 2u : 1u);
}

TEST_P(RunParallel, AFailureStopsTheTasksAfterItButNotThoseBefore) {
  std::atomic<bool> before_finished{false};
  std::atomic<bool> after_stopped{false};
  // The middle task's failure sets first_failed to 1; stopped for task 2 checks 1 < 2 and answers
  // true, and for task 0 checks 1 < 0 and stays false.
  const Task tasks[] = {
      [&](const fs::InterruptCheck& stopped) -> Result<void> {
        // Runs on until the task after the failing one has been told to stop.
        for (int i = 0; i < 2000 && !after_stopped && threaded(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_FALSE(stopped());
        before_finished = true;
        return {};
      },
      [&](const fs::InterruptCheck&) -> Result<void> { return fail(Error::invalid_path("/middle")); },
      [&](const fs::InterruptCheck& stopped) -> Result<void> {
        // Waits up to about 2000 ms; inline, task 2 starts after the failure and sees stopped at
        // once.
        for (int i = 0; i < 2000 && !stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        after_stopped = stopped();
        return {};
      }};
  auto r = fs::run_parallel(env_, tasks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::invalid_path("/middle"));
  EXPECT_TRUE(before_finished);
  EXPECT_TRUE(after_stopped);
}

TEST_P(RunParallel, EventsReachTheSinkOnTheCallingThreadInTaskOrder) {
  ThreadSink sink;
  auto emitting = [](std::string name) -> Task {
    return [name](const fs::InterruptCheck&) -> Result<void> {
      for (int i = 0; i < 3; ++i) {
        events::emit("brindlex::materializer", events::Level::Warn, name, {{"n", std::to_string(i)}});
      }
      // What the sink does not want is neither kept nor delivered.
      events::emit("brindlex::materializer", events::Level::Trace, "unwanted " + name);
      // A task's enabled answers follow the sink's, because Job::start takes the Gate from the
      // sink on the calling thread.
      EXPECT_FALSE(events::enabled("brindlex::materializer", events::Level::Trace));
      EXPECT_TRUE(events::enabled("brindlex::materializer", events::Level::Warn));
      return {};
    };
  };
  const Task tasks[] = {emitting("a"), emitting("b"), emitting("c")};
  ASSERT_TRUE(fs::run_parallel(env_, tasks));
  const std::vector<std::string> expected = {"a n=0", "a n=1", "a n=2", "b n=0", "b n=1",
                                             "b n=2", "c n=0", "c n=1", "c n=2"};
  EXPECT_EQ(sink.lines, expected);
  // Helper events were captured and replayed by run_tasks, so every id is the test thread's.
  for (const auto& id : sink.threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST_P(RunParallel, EventsToTheEnvsOwnSinkReachItAloneOnTheCallingThreadInTaskOrder) {
  ThreadSink installed;
  // Not installed, so anything that reaches events::installed() instead of env_.sink lands in
  // `installed` and fails the last check.
  ThreadSink own(false);
  env_.sink = &own;
  auto emitting = [&](std::string name) -> Task {
    return [this, name](const fs::InterruptCheck&) -> Result<void> {
      for (int i = 0; i < 3; ++i) {
        events::emit(*env_.sink, "brindlex::materializer", events::Level::Warn, name, {{"n", std::to_string(i)}});
      }
      EXPECT_FALSE(events::enabled(*env_.sink, "brindlex::materializer", events::Level::Trace));
      return {};
    };
  };
  const Task tasks[] = {emitting("a"), emitting("b"), emitting("c")};
  ASSERT_TRUE(fs::run_parallel(env_, tasks));
  // And a task beside the calling thread, joined later.
  auto beside = fs::Background::start(env_, emitting("d"));
  // Background::start returns nullptr when no thread can be had or the file system refuses
  // threads, so the task is run here with an empty check.
  if (beside != nullptr) {
    ASSERT_TRUE(beside->join());
  } else {
    ASSERT_TRUE(emitting("d")(fs::InterruptCheck{}));
  }
  const std::vector<std::string> expected = {"a n=0", "a n=1", "a n=2", "b n=0", "b n=1", "b n=2",
                                             "c n=0", "c n=1", "c n=2", "d n=0", "d n=1", "d n=2"};
  EXPECT_EQ(own.lines, expected);
  for (const auto& id : own.threads) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_TRUE(installed.lines.empty());
}

TEST_P(RunParallel, AnExceptionInATaskBecomesAnErrorNamingIt) {
  const Task tasks[] = {[](const fs::InterruptCheck&) -> Result<void> { return {}; },
                        [](const fs::InterruptCheck&) -> Result<void> { throw std::runtime_error("bad cursor"); }};
  auto r = fs::run_parallel(env_, tasks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::IoError);
  EXPECT_NE(r.error().display().find("bad cursor"), std::string::npos) << r.error().display();
}

TEST_P(RunParallel, RunningOutOfMemoryInATaskIsThrownOnTheCallingThreadOnceAllAreJoined) {
  std::atomic<bool> other_done{false};
  // Task 0 is held back until task 1 has thrown, so the rethrow must wait for the join loop.
  const Task tasks[] = {[&](const fs::InterruptCheck&) -> Result<void> {
                          for (int i = 0; i < 2000 && !other_done && threaded(); ++i) {
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                          }
                          return {};
                        },
                        [&](const fs::InterruptCheck&) -> Result<void> {
                          other_done = true;
                          throw std::bad_alloc();
                        }};
  EXPECT_THROW((void)fs::run_parallel(env_, tasks), std::bad_alloc);
}

TEST_P(RunParallel, AnInterruptOnTheCallingThreadStopsEveryTask) {
  std::atomic<int> asked{0};
  // The check answers true from its fourth call onward; only calling-thread checks (stopped_for(i,
  // true) and the 50 ms wait loop) ask it, and once interrupted is set every task's stopped
  // answers true.
  env_.interrupt = [&] { return ++asked > 3; };
  std::atomic<int> stopped_tasks{0};
  auto until_stopped = [&](const fs::InterruptCheck& stopped) -> Result<void> {
    for (int i = 0; i < 5000; ++i) {
      if (stopped()) {
        ++stopped_tasks;
        return fail(Error::interrupted());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {};
  };
  const Task tasks[] = {until_stopped, until_stopped, until_stopped};
  auto r = fs::run_parallel(env_, tasks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Interrupted);
  // Interrupt is returned before any task error, and each of the three tasks saw stopped.
  EXPECT_EQ(stopped_tasks, 3);
}

INSTANTIATE_TEST_SUITE_P(Ways, RunParallel,
                         ::testing::Values(Way::Threads, Way::NoThreadToHave, Way::OneThreadFileSystem),
                         [](const auto& info) {
                           switch (info.param) {
                             case Way::Threads: return std::string("Threads");
                             case Way::NoThreadToHave: return std::string("NoThreadToHave");
                             case Way::OneThreadFileSystem: return std::string("OneThreadFileSystem");
                           }
                           return std::string();
                         });

TEST(Background, HandsItsResultAndEventsToTheThreadThatJoinsIt) {
  ThreadSink sink;
  TwoCores workers;
  Env env;
  env.workers = &workers;
  std::atomic<bool> go{false};
  auto job = fs::Background::start(env, [&](const fs::InterruptCheck&) -> Result<void> {
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    events::emit("brindlex::manifest", events::Level::Info, "written");
    return fail(Error::manifest_write("/m"));
  });
  ASSERT_NE(job, nullptr);
  // The task spins until go is set, so it cannot be done yet.
  EXPECT_FALSE(job->done());
  go = true;
  auto r = job->join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::manifest_write("/m"));
  ASSERT_EQ(sink.lines, std::vector<std::string>{"written"});
  // The event was kept on the helper thread and replayed by outcome() during join.
  EXPECT_EQ(sink.threads[0], std::this_thread::get_id());
}

TEST(Background, StartsNothingWhereNoThreadCanBeHadOrTheFileSystemTakesOne) {
  NoThreads none;
  Env refused;
  refused.workers = &none;
  bool ran = false;
  auto body = [&](const fs::InterruptCheck&) -> Result<void> {
    ran = true;
    return {};
  };
  // The thread refusal is caught inside Job::start; the one-thread file system is refused before
  // any Job is built.
  EXPECT_EQ(fs::Background::start(refused, body), nullptr);
  test::FaultyFileSystem one_thread;
  Env ordered;
  ordered.fs = &one_thread;
  EXPECT_EQ(fs::Background::start(ordered, body), nullptr);
  EXPECT_FALSE(ran);
}

TEST(Background, DestroyedUnjoinedItStopsItsTaskAndWaitsForIt) {
  TwoCores workers;
  Env env;
  env.workers = &workers;
  std::atomic<bool> ended{false};
  {
    // No check is given, so Job::run hands the task one that reads the job's stop flag, which ~Job
    // sets before joining.
    auto job = fs::Background::start(env, [&](const fs::InterruptCheck& stopped) -> Result<void> {
      while (!stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ended = true;
      return {};
    });
    ASSERT_NE(job, nullptr);
  }
  // Holds only because ~Job joined the thread before the scope ended.
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace brindlex
