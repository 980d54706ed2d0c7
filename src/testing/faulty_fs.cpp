/*
 * Keeps the faults and the per-primitive call counters under one mutex. intercept is the override
 * the forwarding base consults before each primitive. It counts the call, advances every fault
 * that matches it, and returns the errno to fail with, or 0. Hooks of faults that trip run once
 * the lock is released.
 */
#include "testing/faulty_fs.hpp"

namespace brindlex::test {

void FaultyFileSystem::fail_nth(FsOp op, int nth, int os_errno, std::string name_contains, bool sticky) {
  std::lock_guard lock(mu_);
  // seen starts at zero, so nth counts only the matching calls made after this fault is added.
  faults_.push_back({op, nth, os_errno, std::move(name_contains), sticky, {}});
}

void FaultyFileSystem::fail_always(FsOp op, int os_errno, std::string name_contains) {
  fail_nth(op, 1, os_errno, std::move(name_contains), /*sticky=*/true);
}

void FaultyFileSystem::before_nth(FsOp op, int nth, std::function<void()> hook, std::string name_contains) {
  std::lock_guard lock(mu_);
  faults_.push_back({op, nth, 0, std::move(name_contains), false, std::move(hook)});
}

void FaultyFileSystem::reset() {
  std::lock_guard lock(mu_);
  faults_.clear();
  calls_.fill(0);
  injected_ = 0;
}

int FaultyFileSystem::calls(FsOp op) const {
  std::lock_guard lock(mu_);
  return calls_[static_cast<std::size_t>(op)];
}

int FaultyFileSystem::total_calls() const {
  std::lock_guard lock(mu_);
  int total = 0;
  for (int n : calls_) total += n;
  return total;
}

int FaultyFileSystem::injected() const {
  std::lock_guard lock(mu_);
  return injected_;
}

int FaultyFileSystem::intercept(FsOp op, std::string_view name, std::string_view other) {
  std::vector<std::function<void()>> hooks;
  int result = 0;
  {
    std::lock_guard lock(mu_);
    ++calls_[static_cast<std::size_t>(op)];
    for (Fault& f : faults_) {
      // A fault for FsOp::kCount matches every primitive, and a spent one-shot fault matches
      // nothing more.
      if ((f.op != op && f.op != FsOp::kCount) || f.spent) continue;
      // The filter may match either name, for example a rename's destination as well as its
      // source.
      if (!f.name_contains.empty() && name.find(f.name_contains) == std::string_view::npos &&
          other.find(f.name_contains) == std::string_view::npos) {
        continue;
      }
      ++f.seen;
      if (f.seen < f.nth) continue;
      if (!f.sticky) f.spent = true;
      if (f.hook) {
        hooks.push_back(f.hook);
      } else if (result == 0) {
        result = f.os_errno;
      }
    }
    if (result != 0) ++injected_;
  }
  // Outside the lock: a hook may itself call the file system.
  for (auto& hook : hooks) hook();
  return result;
}

}  // namespace brindlex::test
