// A test body run in a child process of its own: for crashes (a kill point calls _exit part way
// through an operation) and for what another process sees. Only for tests; forks, so keep it out of
// threaded code.
#pragma once

#include <sys/types.h>

#include <functional>

namespace brindlex::test {

// How a child ended: its exit code, or -N when signal N ended it (-1 when it could not be started).
struct ChildEnd {
  pid_t pid = -1;
  int code = -1;
};

// Runs `body` in a forked child, which exits with what `body` returns unless `body` exits first,
// and waits for it.
ChildEnd run_in_child(const std::function<int()>& body);

}  // namespace brindlex::test
