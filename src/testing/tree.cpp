/*
 * Builds a flat map that describes every node under a directory, using lstat, readlink, opendir
 * and read_file directly. walk describes a node by its kind, its permission bits and, optionally,
 * its time and inode. It then recurses into directories in the sorted order that names_in returns,
 * keying each node by its path relative to the start.
 */
#include "testing/tree.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "testing/temp_dir.hpp"

namespace brindlex::test {

namespace {

std::string with_base(std::string text, const std::string& base) {
  if (base.empty()) return text;
  // The search resumes at at + 6, just past the inserted "<base>", so the replacement is never
  // rescanned. For example, base "/tmp/q" turns "/tmp/q/src/a" into "<base>/src/a".
  for (std::size_t at = text.find(base); at != std::string::npos; at = text.find(base, at + 6)) {
    text.replace(at, base.size(), "<base>");
  }
  return text;
}

void walk(const std::string& path, const std::string& rel, const TreeOptions& options, Tree& out) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (!rel.empty() || options.root) out[rel] = "unreadable";
    return;
  }
  // The mode bits are printed in decimal, not octal: 0644 shows as "420".
  std::string bits = std::to_string(st.st_mode & 07777);
  if (options.times) bits += " t" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  if (options.inodes) bits += " i" + std::to_string(st.st_ino);
  std::string desc;
  if (S_ISLNK(st.st_mode)) {
    char buf[4096];
    // readlink does not NUL-terminate its output, so only n bytes are used; a failed read gives an
    // empty target.
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    desc = "link " + bits + " -> " + with_base(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), options.base);
  } else if (S_ISREG(st.st_mode)) {
    desc = "file " + bits + " " + read_file(path);
  } else if (S_ISDIR(st.st_mode)) {
    desc = "dir " + bits;
    for (const std::string& name : names_in(path)) {
      // Only the top level's .brindlex is skipped; a .brindlex deeper in the tree is listed.
      if (rel.empty() && options.skip_metadata && name == ".brindlex") continue;
      walk(path + "/" + name, rel.empty() ? name : rel + "/" + name, options, out);
    }
  } else {
    desc = "other " + bits;
  }
  if (!rel.empty() || options.root) out[rel] = desc;
}

}  // namespace

Tree tree_of(const std::string& dir, const TreeOptions& options) {
  Tree out;
  walk(dir, "", options, out);
  return out;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  // A directory that cannot be opened yields no names rather than an error.
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = d != nullptr ? ::readdir(d) : nullptr) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  if (d != nullptr) ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace brindlex::test
