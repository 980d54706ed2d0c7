/*
 * Compiles gitignore-style patterns into Rules and matches relative paths against them.
 * compile_one trims and validates one pattern, records whether it is negated, directory-only or
 * anchored, and splits it into names. excludes walks the rules in order, letting the last matching
 * rule decide; excludes_path asks each ancestor directory first. Anchored rules match the whole
 * name list, with "**" handled recursively by parts_match. Unanchored rules match only the final
 * name, with fnmatch. to_text and parse_text convert to and from one pattern per line.
 */
#include "exclude.hpp"

#include <fnmatch.h>

#include <span>

#include "types.hpp"

namespace brindlex {
namespace {

// Splits on '/' and drops empty names, so leading, trailing and doubled slashes vanish: "/a//b/"
// gives {"a","b"}, and "" gives no names.
std::vector<std::string_view> split_names(std::string_view path) {
  std::vector<std::string_view> names;
  std::size_t start = 0;
  // `<=` lets the last name, which has no slash after it, be taken when find returns npos.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) names.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

bool name_matches(const std::string& part, std::string_view name) {
  const std::string text(name);  // fnmatch wants a terminated string
  // With flags 0, '*' and '?' also match a leading '.', and a backslash escapes the next
  // character.
  return fnmatch(part.c_str(), text.c_str(), 0) == 0;
}

// Whether `names` match `parts`, a "**" part standing for any number of names (at least one when
// it ends the pattern: "logs/**" is what lies inside logs, not logs itself).
bool parts_match(std::span<const std::string> parts, std::span<const std::string_view> names) {
  if (parts.empty()) return names.empty();
  if (parts.front() == "**") {
    const std::size_t least = parts.size() == 1 ? 1 : 0;
    // Tries each count of names to skip, from `least` up to all of them, matching the rest of the
    // pattern against what remains.
    for (std::size_t skip = least; skip <= names.size(); ++skip) {
      if (parts_match(parts.subspan(1), names.subspan(skip))) return true;
    }
    return false;
  }
  // Any other part must match exactly one name, so "a?b" never matches across the "/" in "a/b".
  return !names.empty() && name_matches(parts.front(), names.front()) &&
         parts_match(parts.subspan(1), names.subspan(1));
}

Error bad_pattern(const std::string& pattern, std::string_view why) {
  return Error::invalid_path("exclude pattern " + quoted(pattern) + ": " + std::string(why));
}

}  // namespace

Result<ExcludeList::Rule> ExcludeList::compile_one(const std::string& pattern) {
  // These checks run on the raw pattern, so "  " passes here and is refused below once its
  // trailing spaces are gone.
  if (pattern.empty()) return fail(bad_pattern(pattern, "empty"));
  if (holds_nul(pattern) || pattern.find_first_of("\r\n") != std::string::npos) {
    return fail(bad_pattern(pattern, "holds a NUL byte or a line break"));
  }
  if (pattern.front() == '#') return fail(bad_pattern(pattern, "starts with \"#\", which makes it a comment"));
  Rule rule;
  std::string_view text = pattern;
  // Trailing spaces are not part of the pattern (an editor leaves them unseen) unless escaped.
  while (text.ends_with(' ') && !text.ends_with("\\ ")) text.remove_suffix(1);
  if (text.empty()) return fail(bad_pattern(pattern, "empty"));
  if (text.front() == '!') {
    rule.negated = true;
    text.remove_prefix(1);
  }
  // The trailing '/' is removed before anchoring is decided, so ".git/" stays unanchored.
  if (text.ends_with('/')) {
    rule.dir_only = true;
    text.remove_suffix(1);
  }
  rule.anchored = text.find('/') != std::string_view::npos;
  for (std::string_view name : split_names(text)) rule.parts.emplace_back(name);
  if (rule.parts.empty() || (rule.parts.size() == 1 && rule.parts.front() == "**" && rule.anchored)) {
    return fail(bad_pattern(pattern, "matches no name"));
  }
  return rule;
}

Result<ExcludeList> ExcludeList::compile(std::vector<std::string> patterns) {
  ExcludeList list;
  for (const std::string& pattern : patterns) {
    auto rule = compile_one(pattern);
    // The first bad pattern fails the whole list, so no partly compiled list is returned.
    if (!rule) return fail(rule.error());
    list.rules_.push_back(std::move(*rule));
  }
  // Keeps the patterns as given, not as compiled, so to_text and operator== see the caller's text.
  list.patterns_ = std::move(patterns);
  return list;
}

bool ExcludeList::excludes(std::string_view relative, bool is_dir) const {
  if (rules_.empty()) return false;
  const std::vector<std::string_view> names = split_names(relative);
  if (names.empty()) return false;  // the source root itself
  bool out = false;
  for (const Rule& rule : rules_) {
    if (rule.negated != out || (rule.dir_only && !is_dir)) continue;  // cannot change the answer
    // An unanchored rule has exactly one part, since its text held no '/', and is tried against
    // the node's own name only.
    const bool hit = rule.anchored ? parts_match(rule.parts, names)
                                   : name_matches(rule.parts.front(), names.back());
    // With "*.log" then "!keep.log", for "keep.log" the first rule sets `out` true. The negated
    // second rule is then tried, matches and sets it back to false.
    if (hit) out = !rule.negated;
  }
  return out;
}

bool ExcludeList::excludes_path(std::string_view relative, bool is_dir) const {
  if (rules_.empty()) return false;
  // Each proper prefix ending before a '/' is asked as a directory: for "src/build/x/y.o" under
  // "build/", "src" is asked, then "src/build", which hits.
  for (std::size_t slash = relative.find('/'); slash != std::string_view::npos; slash = relative.find('/', slash + 1)) {
    if (slash > 0 && excludes(relative.substr(0, slash), true)) return true;
  }
  // Only when no ancestor is left out does the node's own answer decide.
  return excludes(relative, is_dir);
}

std::string ExcludeList::to_text() const {
  std::string text;
  // Every pattern gets a trailing newline, so an empty list gives empty text.
  for (const std::string& pattern : patterns_) text += pattern + "\n";
  return text;
}

std::vector<std::string> ExcludeList::parse_text(std::string_view text) {
  std::vector<std::string> patterns;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Drops a carriage return, so a file with CRLF line ends reads the same as one with LF.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty() && line.front() != '#') patterns.emplace_back(line);
    start = end + 1;
  }
  return patterns;
}

std::string_view relative_to_root(std::string_view path, std::string_view root) {
  // A path that does not start with `root` comes back whole.
  if (!path.starts_with(root)) return path;
  path.remove_prefix(root.size());
  while (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

}  // namespace brindlex
