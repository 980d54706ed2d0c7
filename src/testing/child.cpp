/*
 * Forks a child to run a test body, waits for it, and reports how it ended: its exit status, minus
 * the signal that ended it, or -1.
 */
#include "testing/child.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace brindlex::test {

ChildEnd run_in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return {};
  }
  // _exit leaves out the child's atexit handlers and stdio flushing.
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) {
    ADD_FAILURE() << "waitpid failed";
    return {pid, -1};
  }
  return {pid, WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1};
}

}  // namespace brindlex::test
