// A child process that holds the workspace lock while the object lives: for tests of what another
// process's lock does to this one. Only for tests; forks, so keep it out of threaded code.
#pragma once

#include <sys/types.h>

#include <string>

namespace brindlex::test {

class OtherProcessLock {
 public:
  // Forks a child that takes the lock of the metadata directory open at `metadata_dir` (or, with -1,
  // of `root`'s), under the command name `name` when given, and holds it until this object goes or
  // release() is called. The constructor returns once the child holds it (a test failure otherwise).
  OtherProcessLock(int metadata_dir, const std::string& root, const char* name = nullptr);
  ~OtherProcessLock() { release(); }
  OtherProcessLock(const OtherProcessLock&) = delete;
  OtherProcessLock& operator=(const OtherProcessLock&) = delete;

  // Lets the child go and waits for it; the kernel drops its lock as it ends.
  void release();
  pid_t pid() const { return pid_; }

 private:
  int ready_[2] = {-1, -1};
  int release_[2] = {-1, -1};
  pid_t pid_ = -1;
};

}  // namespace brindlex::test
