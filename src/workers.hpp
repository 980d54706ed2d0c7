// Work on more than one thread, through one door.
//
// Workers is where threads come from (LevelDB's Env::Schedule, without a queue: a thread per task,
// joined before the call that started it returns). The Env carries one; the process's own,
// system_workers(), starts real threads, and a test gives one that refuses, to see every caller
// carry on inline. Two shapes of work use it:
//   - run_parallel: a handful of tasks at once, joined before it returns (placing, scanning,
//     hashing, emptying, reading and checking halves);
//   - Background: one task beside the calling thread, joined later (the early manifest write, the
//     log flush behind a long placement).
// Whatever runs where, the calling thread sees what one thread running the tasks in order would
// give: the first failure in task order, the events of each task after those of the tasks before
// it, handed to the Env's sink (helper threads deliver none themselves: events.hpp's Capture keeps
// them; the form without an Env hands them to events::installed()), and never an
// exception: one escaping a task becomes an Error, except std::bad_alloc, thrown again on the
// calling thread once every helper is joined. A std::system_error from a thread that cannot be had
// is never seen either: the task runs inline instead.
//
// Thread contract: everything here is called from the calling thread of a core call; only the
// tasks run elsewhere. The interrupt check is asked on the calling thread only; a task on a helper
// thread is handed a `stopped` check of its own. No thread started here outlives the call (or the
// Background object) that started it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "error.hpp"
#include "events.hpp"
#include "fs.hpp"

namespace brindlex::fs {

class Workers {
 public:
  virtual ~Workers() = default;
  // How many threads can usefully run at once; 1 runs everything inline.
  virtual unsigned cores() const;
  // A new thread running `body`. Throws std::system_error when none can be had, as std::thread does.
  virtual std::thread start(std::function<void()> body);
};

// The process's own Workers: a real thread per task.
Workers& system_workers();

// One piece of work. `stopped` answers true when the task should end early: its caller was
// interrupted, or (in run_parallel) a task before it failed. Asked only on the task's own thread.
using Task = std::function<Result<void>(const InterruptCheck& stopped)>;

// Runs `tasks` at once: the first on the calling thread, each other on a thread of its own. All of
// them run on the calling thread, one after another in order, where the file system takes calls
// from one thread only (FileSystem::allows_threads), there is one core, or no thread can be had.
// Returns Error::interrupted() when the Env's check asked to stop (it is asked at least every 50 ms
// while the calling thread waits), else the first failure in task order, else success. A failure
// stops the tasks after it, never those before. `threads`, when given, is set to the number of
// threads that ran tasks.
Result<void> run_parallel(const Env& env, std::span<const Task> tasks, unsigned* threads = nullptr);
// The same for work that touches no file system and has no interrupt check (parsing a text read).
Result<void> run_parallel(Workers& workers, std::span<const Task> tasks, unsigned* threads = nullptr);

// One task on a helper thread while the calling thread goes on. Destroying it stops the task and
// waits for it, dropping its result and events.
class Background {
 public:
  // The task started on a thread of its own; nothing where the Env's file system takes calls from
  // one thread only or no thread can be had (the caller then does the work itself, or goes without).
  static std::unique_ptr<Background> start(const Env& env, Task task);

  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Asks the task to stop at its next check of `stopped`.
  void stop();
  // Whether the task has ended (join() then does not wait).
  bool done() const;
  // Waits for the task, emits its events on the calling thread, and returns its result.
  Result<void> join();

  struct Job;

 private:
  explicit Background(std::unique_ptr<Job> job);
  std::unique_ptr<Job> job_;
};

}  // namespace brindlex::fs
