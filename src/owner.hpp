// The metadata of a workspace belongs to its owner: `.brindlex` and what holds the workspace's
// state in it (the lock, the register of placed nodes, the journal, the manifest, the kept, trash
// and snapshots directories) must be owned by the user running the call (the effective user id) and
// writable by nobody else. Another user who could write there could swap the lock for their own and
// hold the owner up for good, or rewrite what the workspace believes it placed, and have the owner's
// own calls destroy the owner's files. So each is checked where it is opened, with the status of the
// descriptor already open (or one status read relative to the open metadata directory), and the
// workspace is refused, naming the path and how to set it right, rather than used.
//
// What the workspace makes there itself is never writable by group or others, whatever the umask
// (kDirMode, kFileMode), so that it is never refused for what it made. Thread-compatible.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "error.hpp"
#include "fs.hpp"

namespace brindlex::owner {

// The bits that must be clear: write for group and others.
inline constexpr mode_t kOthersWrite = 022;
// The modes a directory and a file are made with in the metadata directory: the system's usual 0777
// and 0666 (the umask takes what it takes), less the write bits of group and others, which a umask
// of 0 would otherwise leave and the check would then refuse.
inline constexpr mode_t kDirMode = 0777 & ~kOthersWrite;
inline constexpr mode_t kFileMode = 0666 & ~kOthersWrite;

// Whether the node of status `st`, shown as `shown`, is the caller's own: owned by the effective
// user and not writable by group or others. IoError (EACCES) otherwise, naming `shown` and the fix:
// "... is owned by uid N, not by you (uid M): remove it or chown it", or "... is writable by other
// users (mode 0777): chmod go-w it".
Result<void> check(const fs::FileStatus& st, std::string_view shown);

// check() for the node `name` of the open directory `dir_fd` (read without following a link), shown
// as `shown`; nothing to check when there is no such node. IoError when it cannot be read.
Result<void> check_at(fs::FileSystem& files, int dir_fd, std::string_view name, std::string_view shown);

}  // namespace brindlex::owner
