/*
 * Runs the lock holder in a forked child that talks to the parent over two pipes. Through ready_
 * the child reports whether it took the lock ('y' or 'n'). It then blocks on release_ until
 * release writes to it.
 */
#include "testing/lock_holder.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lock.hpp"

namespace brindlex::test {

OtherProcessLock::OtherProcessLock(int metadata_dir, const std::string& root, const char* name) {
  EXPECT_EQ(::pipe(ready_), 0);
  EXPECT_EQ(::pipe(release_), 0);
  pid_ = ::fork();
  if (pid_ == 0) {
    if (name != nullptr) ::prctl(PR_SET_NAME, name, 0, 0, 0);
    const int metadata = metadata_dir >= 0 ? metadata_dir : ::open((root + "/.brindlex").c_str(), O_RDONLY | O_DIRECTORY);
    auto held = WorkspaceLock::acquire(Env{}, metadata, root);
    const char ok = held ? 'y' : 'n';
    (void)!::write(ready_[1], &ok, 1);
    // The child waits here for release's byte, holding the lock until _exit ends the process.
    char c;
    (void)!::read(release_[0], &c, 1);
    ::_exit(0);
  }
  char ok = 0;
  EXPECT_EQ(::read(ready_[0], &ok, 1), 1);
  EXPECT_EQ(ok, 'y');
}

void OtherProcessLock::release() {
  if (pid_ <= 0) return;
  (void)!::write(release_[1], "x", 1);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  for (int fd : {ready_[0], ready_[1], release_[0], release_[1]}) ::close(fd);
  // A pid_ of -1 makes any later release, such as the destructor's, do nothing.
  pid_ = -1;
}

}  // namespace brindlex::test
