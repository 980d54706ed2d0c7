#include "workers.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <system_error>

namespace brindlex::fs {

unsigned Workers::cores() const { return std::max(1u, std::thread::hardware_concurrency()); }

std::thread Workers::start(std::function<void()> body) { return std::thread(std::move(body)); }

Workers& system_workers() {
  static Workers instance;
  return instance;
}

namespace {

// Runs `task` here, an escaping exception kept for the caller to deal with.
Result<void> call(const Task& task, const InterruptCheck& stopped, std::exception_ptr& escaped) {
  try {
    return task(stopped);
  } catch (...) {
    escaped = std::current_exception();
    return fail(Error::io_message("a helper task failed"));
  }
}

// The Error an escaped exception stands for; std::bad_alloc is thrown again (it may cross).
Error error_of(const std::exception_ptr& escaped) {
  try {
    std::rethrow_exception(escaped);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    return Error::io_message(std::string("a helper task failed: ") + e.what());
  } catch (...) {
    return Error::io_message("a helper task failed");
  }
}

}  // namespace

// A task on a thread of its own and what it left: its result, an escaped exception, its events.
struct Background::Job {
  Task task;
  InterruptCheck stopped;  // asked on the job's thread
  events::Sink* sink = &events::installed();  // where its events go, on the calling thread
  events::Gate gate;
  std::atomic<bool> stop{false};
  Result<void> result;
  std::exception_ptr escaped;
  std::vector<events::Kept> kept;
  mutable std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::thread thread;

  ~Job() {
    if (!thread.joinable()) return;
    stop = true;
    thread.join();
  }

  // Starts the job on a thread from `workers`; false when none can be had.
  bool start(Workers& workers) {
    gate = events::Gate::current(*sink);
    try {
      thread = workers.start([this] { run(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  void run() {
    {
      events::Capture capture(gate);
      result = call(task, stopped ? stopped : InterruptCheck([this] { return stop.load(std::memory_order_relaxed); }),
                    escaped);
      kept = capture.take();
    }
    std::lock_guard hold(mutex);
    done = true;
    finished.notify_all();
  }

  bool is_done() const {
    std::lock_guard hold(mutex);
    return done;
  }

  // Waits for the job; asks `interrupt` every 50 ms meanwhile while `ask` says so, and true when
  // it answered yes.
  bool wait(const InterruptCheck* interrupt, const std::function<bool()>& ask) {
    bool interrupted = false;
    for (;;) {
      {
        std::unique_lock lock(mutex);
        if (finished.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; })) break;
      }
      if (interrupt != nullptr && *interrupt && ask() && (*interrupt)()) interrupted = true;
    }
    thread.join();
    return interrupted;
  }

  // The job's outcome on the calling thread: its events emitted, its exception turned into an Error.
  Result<void> outcome() {
    events::replay(*sink, kept);
    kept.clear();
    if (escaped) return fail(error_of(escaped));
    return std::move(result);
  }
};

namespace {

Result<void> run_tasks(Workers& workers, events::Sink& sink, bool allowed, const InterruptCheck* interrupt,
                       std::span<const Task> tasks, unsigned* threads) {
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  if (threads != nullptr) *threads = 1;
  if (tasks.empty()) return {};
  std::atomic<std::size_t> first_failed{kNone};
  std::atomic<bool> interrupted{false};
  auto failed = [&](std::size_t i) {
    std::size_t seen = first_failed.load();
    while (i < seen && !first_failed.compare_exchange_weak(seen, i)) {
    }
  };
  auto stopped_for = [&](std::size_t i, bool calling_thread) -> InterruptCheck {
    return [&, i, calling_thread] {
      if (interrupted.load(std::memory_order_relaxed) || first_failed.load(std::memory_order_relaxed) < i) return true;
      if (calling_thread && interrupt != nullptr && *interrupt && (*interrupt)()) {
        interrupted = true;
        return true;
      }
      return false;
    };
  };

  // Everything that may throw std::bad_alloc is made before the first thread starts.
  std::vector<std::unique_ptr<Background::Job>> jobs(tasks.size());
  std::vector<std::optional<Result<void>>> results(tasks.size());
  std::vector<std::exception_ptr> escaped(tasks.size());
  const bool on_threads = allowed && tasks.size() > 1 && workers.cores() >= 2;
  if (on_threads) {
    for (std::size_t i = 1; i < tasks.size(); ++i) {
      auto job = std::make_unique<Background::Job>();
      job->task = [&tasks, &failed, i](const InterruptCheck& stopped) -> Result<void> {
        auto r = tasks[i](stopped);
        if (!r) failed(i);
        return r;
      };
      job->stopped = stopped_for(i, false);
      job->sink = &sink;
      if (!job->start(workers)) break;  // no thread to be had: this task and those after run inline
      jobs[i] = std::move(job);
      if (threads != nullptr) ++*threads;
    }
  }

  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (jobs[i] != nullptr) {
      const bool saw = jobs[i]->wait(interrupt, [&] {
        return !interrupted.load() && first_failed.load() == kNone;
      });
      if (saw) interrupted = true;
      escaped[i] = jobs[i]->escaped;
      jobs[i]->escaped = nullptr;
      if (escaped[i]) failed(i);
      // Events are emitted in task order: those of every task before this one are out already.
      events::replay(sink, jobs[i]->kept);
      jobs[i]->kept.clear();
      results[i] = std::move(jobs[i]->result);
      continue;
    }
    results[i] = call(tasks[i], stopped_for(i, true), escaped[i]);
    if (!*results[i]) failed(i);
  }

  // Every helper is joined: an exception may cross now.
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (escaped[i]) results[i] = fail(error_of(escaped[i]));
  }
  if (interrupted) return fail(Error::interrupted());
  for (auto& r : results) {
    if (!*r) return std::move(*r);
  }
  return {};
}

}  // namespace

Result<void> run_parallel(const Env& env, std::span<const Task> tasks, unsigned* threads) {
  return run_tasks(*env.workers, *env.sink, env.files().allows_threads(), &env.interrupt, tasks, threads);
}

Result<void> run_parallel(Workers& workers, std::span<const Task> tasks, unsigned* threads) {
  return run_tasks(workers, events::installed(), true, nullptr, tasks, threads);
}

Background::Background(std::unique_ptr<Job> job) : job_(std::move(job)) {}

Background::~Background() = default;

std::unique_ptr<Background> Background::start(const Env& env, Task task) {
  if (!env.files().allows_threads()) return nullptr;
  auto job = std::make_unique<Job>();
  job->task = std::move(task);
  job->sink = env.sink;
  if (!job->start(*env.workers)) return nullptr;
  return std::unique_ptr<Background>(new Background(std::move(job)));
}

void Background::stop() { job_->stop = true; }

bool Background::done() const { return job_->is_done(); }

Result<void> Background::join() {
  if (job_->thread.joinable()) job_->wait(nullptr, {});
  return job_->outcome();
}

}  // namespace brindlex::fs
