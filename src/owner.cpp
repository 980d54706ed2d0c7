/*
 * Checks that a node of the metadata is the caller's own. check() takes a status already read and
 * refuses a node owned by another effective user, or one that group or others may write, with an
 * EACCES IoError naming the path and the fix. check_at() first reads that status relative to an
 * open directory. A node that is not there passes, and any other failure to read it is reported
 * with its errno.
 */
#include "owner.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "types.hpp"

namespace brindlex::owner {
namespace {

std::string octal(mode_t mode) {
  char text[16];
  // Only the permission, setuid, setgid and sticky bits are shown, padded to four digits: a
  // directory of mode 041777 reads "1777", and a file of 0666 reads "0666".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

Result<void> check(const fs::FileStatus& st, std::string_view shown) {
  const auto me = static_cast<std::uint32_t>(::geteuid());
  if (st.uid != me) {
    return fail(Error::io_message(quoted(shown) + " is owned by uid " + std::to_string(st.uid) + ", not by you (uid " +
                                      std::to_string(me) + "): remove it or chown it",
                                  EACCES));
  }
  // A link's own mode means nothing (it is always 0777); where it leads is never followed.
  if (st.kind != fs::NodeKind::Symlink && (st.mode & kOthersWrite) != 0) {
    return fail(Error::io_message(quoted(shown) + " is writable by other users (mode " + octal(st.mode) +
                                      "): chmod go-w it",
                                  EACCES));
  }
  return {};
}

Result<void> check_at(fs::FileSystem& files, int dir_fd, std::string_view name, std::string_view shown) {
  auto st = files.stat_at(dir_fd, name);
  if (!st) {
    // Absence is not a fault here, so a member the workspace has not made yet does not block it.
    if (st.error().os_errno() == ENOENT) return {};
    return fail(Error::io_message("cannot read the status of " + quoted(shown) + ": " + st.error().payload(),
                                  st.error().os_errno()));
  }
  return check(*st, shown);
}

}  // namespace brindlex::owner
