// What a workspace leaves out of its sources: a list of patterns in the style of a .gitignore file,
// each matched against the path of a node below a source root (its names joined by "/").
//
//   name        a pattern without "/" (other than a trailing one) matches a node of that name at any
//               depth: "*.pyc", "__pycache__", ".DS_Store"
//   dir/        a trailing "/" matches directories only: ".git/", "node_modules/"
//   /build/     a leading or inner "/" anchors the pattern at the source root: "/build/" is the
//               root's own build directory only, "docs/*.tmp" the .tmp files right in docs
//   * ? [a-z]   match within one name; "**" as a whole name matches any number of names
//               ("**/cache", "logs/**", "a/**/b")
//   !pattern    takes back an earlier match (the last pattern that matches decides); a node inside
//               a directory that is left out stays out, as git has it
//
// A directory left out is not walked: nothing beneath it is looked at. The source root itself is
// never left out. Blank patterns and patterns starting with "#" are refused by compile (they are
// comments in a file, not patterns). The list is a plain value, safe to share between threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace brindlex {

// The file in the metadata directory that holds a workspace's list, one pattern a line, and the
// temporary a new list is written to first.
inline constexpr std::string_view kExcludeFileName = "exclude";
inline constexpr std::string_view kExcludeTempName = "exclude.tmp";

class ExcludeList {
 public:
  ExcludeList() = default;

  // The patterns, checked and compiled. InvalidPath naming the pattern when one is empty, holds a
  // NUL byte or a line break, starts with "#", or has nothing left to match ("/", "!", "/**").
  static Result<ExcludeList> compile(std::vector<std::string> patterns);

  // The patterns as given, in order.
  const std::vector<std::string>& patterns() const { return patterns_; }
  bool empty() const { return rules_.empty(); }

  // Whether the node at `relative` (names below a source root joined by "/", never empty), a
  // directory when `is_dir`, is left out by the patterns themselves (its ancestors are not asked).
  bool excludes(std::string_view relative, bool is_dir) const;

  // Whether the node at `relative` or any directory above it is left out: for a node reached
  // without walking down to it.
  bool excludes_path(std::string_view relative, bool is_dir) const;

  // The file form (one pattern a line) and back; reading skips blank lines and "#" comments.
  std::string to_text() const;
  static std::vector<std::string> parse_text(std::string_view text);

  bool operator==(const ExcludeList& other) const { return patterns_ == other.patterns_; }

 private:
  struct Rule {
    std::vector<std::string> parts;  // the pattern's names; "**" stands for any number of names
    bool negated = false;
    bool dir_only = false;
    bool anchored = false;  // matched against the whole path, else against the last name
  };
  static Result<Rule> compile_one(const std::string& pattern);

  std::vector<std::string> patterns_;
  std::vector<Rule> rules_;
};

// The path of `path` below `root` (host paths, `path` at or under `root`), as ExcludeList takes it:
// empty for the root itself.
std::string_view relative_to_root(std::string_view path, std::string_view root);

}  // namespace brindlex
