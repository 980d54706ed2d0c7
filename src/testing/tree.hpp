// What lies under a directory, as the OS reports it, for tests that check a tree is left as it was.
//
// Read with plain system calls (lstat, opendir, readlink), so the code under test is not involved;
// links are listed, never followed. Thread-compatible.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace brindlex::test {

// Relative path ("" for the directory itself) -> "kind bits[ tSEC.NSEC][ iINO] content" for a file,
// "link bits... -> target", "dir bits..." or "other bits..."; "unreadable" for a node that vanished
// while it was read.
using Tree = std::map<std::string, std::string>;

struct TreeOptions {
  bool times = false;          // each node's modification time (a name made and removed again shows in its directory's)
  bool inodes = false;         // each node's inode (a file replaced by a copy shows)
  bool root = true;            // the key "" for the directory itself
  bool skip_metadata = false;  // leave out the directory's own .brindlex
  std::string base;            // when set, written as "<base>" in link targets, so two copies of a setup compare equal

  TreeOptions& with_times(bool on = true) { times = on; return *this; }
  TreeOptions& with_inodes(bool on = true) { inodes = on; return *this; }
  TreeOptions& without_root() { root = false; return *this; }
  TreeOptions& without_metadata(bool on = true) { skip_metadata = on; return *this; }
  TreeOptions& with_base(std::string text) { base = std::move(text); return *this; }
};

// Everything under `dir`; empty when `dir` does not exist (with `root`, {"": "unreadable"}).
Tree tree_of(const std::string& dir, const TreeOptions& options = {});

// The names in `dir`, sorted; empty when it cannot be read.
std::vector<std::string> names_in(const std::string& dir);

}  // namespace brindlex::test
