// FaultyFileSystem: a ForwardingFileSystem over the real file system that can make chosen calls
// fail with a chosen errno, so rollbacks, save failures and disk-full paths are tested on real
// directories. Give it to the code under test through an Env (env()).
//
// A fault names a primitive, which call of it fails (1-based, counted from when the fault is
// added, among the calls that match its name filter), the errno to fail with, and whether every
// later matching call fails too. A failing call does nothing on disk. Calls are matched by the name
// they act on (a component, a relative path, or for a descriptor call the name the descriptor was
// opened with). ManualClock is a clock whose time moves only when asked (sleeps advance it), so
// waits can be tested without waiting. Both are thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "fs.hpp"

namespace brindlex::test {

using FsOp = fs::Op;

class FaultyFileSystem final : public fs::ForwardingFileSystem {
 public:
  FaultyFileSystem() : fs::ForwardingFileSystem(fs::local()) {}

  // Fails the `nth` (1-based) call of `op` from now on whose name contains `name_contains` (every
  // call when empty) with `os_errno`; with `sticky`, that call and every later matching one fail.
  // FsOp::kCount stands for every primitive: fail_nth(FsOp::kCount, k, e) fails the k-th call.
  void fail_nth(FsOp op, int nth, int os_errno, std::string name_contains = {}, bool sticky = false);
  // Shorthand for fail_nth(op, 1, os_errno, name_contains, /*sticky=*/true).
  void fail_always(FsOp op, int os_errno, std::string name_contains = {});
  // Runs `hook` just before the `nth` matching call of `op` goes through (for a test that changes
  // the disk, or asks for an interrupt, at a chosen moment).
  void before_nth(FsOp op, int nth, std::function<void()> hook, std::string name_contains = {});
  // Removes every fault and hook and zeroes the counters.
  void reset();
  // Number of calls of `op` made through this wrapper (failed ones included).
  int calls(FsOp op) const;
  // Total number of calls made through this wrapper.
  int total_calls() const;
  // Number of calls that were made to fail.
  int injected() const;

  // An Env whose file system is this wrapper (and the real clock).
  Env env() { return Env{this, &fs::system_clock(), {}}; }
  // Whether the code under test may use threads on it, as on the real file system (off by default:
  // one thread calls in a fixed order).
  void allow_threads(bool allowed) { threads_ = allowed; }
  bool allows_threads() const override { return threads_; }

 protected:
  int intercept(FsOp op, std::string_view name, std::string_view other) override;

 private:
  struct Fault {
    FsOp op;
    int nth;
    int os_errno;
    std::string name_contains;
    bool sticky;
    std::function<void()> hook;
    int seen = 0;
    bool spent = false;
  };

  mutable std::mutex mu_;
  std::vector<Fault> faults_;
  std::array<int, static_cast<std::size_t>(FsOp::kCount)> calls_{};
  int injected_ = 0;
  std::atomic<bool> threads_{false};
};

class ManualClock final : public fs::Clock {
 public:
  // Starts at `epoch_ns`; by default at the real time, so that what it stamps sorts with what the
  // file system stamps.
  explicit ManualClock(std::uint64_t epoch_ns = fs::system_clock().now_epoch_ns()) : epoch_ns_(epoch_ns) {}
  std::uint64_t now_epoch_ns() override { return epoch_ns_ + monotonic_ns_; }
  std::uint64_t monotonic_ns() override { return monotonic_ns_; }
  // The file system stamps files with the real clock, whatever this one says.
  std::uint64_t file_time_ns() override { return fs::system_clock().file_time_ns(); }
  void sleep_ns(std::uint64_t ns) override { monotonic_ns_ += ns; }
  void advance(std::uint64_t ns) { monotonic_ns_ += ns; }

 private:
  std::atomic<std::uint64_t> epoch_ns_;
  std::atomic<std::uint64_t> monotonic_ns_{0};
};

// A clock whose file times never pass any journal's: every wait for them runs to its bound, and its
// naps are counted (not slept).
class StuckFileClock final : public fs::Clock {
 public:
  std::uint64_t now_epoch_ns() override { return fs::system_clock().now_epoch_ns(); }
  std::uint64_t monotonic_ns() override { return fs::system_clock().monotonic_ns(); }
  std::uint64_t file_time_ns() override { return 0; }
  void sleep_ns(std::uint64_t) override { ++naps; }
  int naps = 0;
};

}  // namespace brindlex::test
