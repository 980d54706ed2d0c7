// The glob language of Workspace::rglob: a compiled pattern matched against whole virtual paths.
//
// The language is our own; no library offers these exact options and error texts, so it is written
// here. Matching is anchored (the pattern covers the whole path, leading "/" included), case-sensitive
// and byte-wise:
//   ?        one byte other than "/"
//   *        any run of bytes not containing "/" (a leading "." is nothing special)
//   **       when it forms a whole path component:
//              leading "**/"   nothing, or any text ending in "/"   (**/x matches x, /x, /a/b/x)
//              middle "/**/"   a single "/", or a span beginning and ending with "/"
//              trailing "/**"  "/" followed by anything (a directory's contents, not the directory)
//              "**" alone      every path
//            anywhere else (a**, **a, a/***) it acts as a single "*"
//   [...]    one character from the class; "!" first negates it; ranges such as a-z; a "]" first is a
//            member, as is a "-" first or last. Members are UTF-8 characters, so [é] matches the two
//            bytes of "é". Classes list exactly what they match: "/" may be a member, and a negated
//            class matches "/" unless it lists it.
//   {a,b}    either alternative; groups do not nest; empty alternatives are dropped ({,x} is {x}, and
//            {} matches nothing). A "**" at the edge of an alternative is a whole component when the
//            text around the group makes it one ("/{**,x}/y"); one just outside a group never is.
//   \c       the character c, literally (inside classes too)
//
// Malformed patterns fail to compile with InvalidPath, payload
//   invalid glob pattern: error parsing glob '<pattern>': <reason>
// where the reason is one of the texts in glob.cpp (unclosed class, reversed range, unopened or
// unclosed alternate group, nested groups, dangling backslash). The first fault from the left wins.
//
// Matching never backtracks. The part of the pattern between its literal prefix and suffix becomes a
// Thompson NFA; compile() turns it into a deterministic table (one lookup per byte) unless that table
// would exceed a fixed number of states, in which case the NFA is stepped over a state set. Either
// way a match costs at most O(path length x pattern length). Common shapes ("**/*.ext", "/dir/**",
// "*.ext") are answered from the literal ends alone.
//
// A Pattern is an immutable value; matches() is safe to call from several threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace brindlex::glob {

class Pattern {
 public:
  // Compiles `text`; on a malformed pattern returns InvalidPath with the payload described above.
  static Result<Pattern> compile(std::string_view text);

  // True when the whole of `path` matches the pattern.
  bool matches(std::string_view path) const;

  // The pattern text as given to compile().
  const std::string& text() const { return text_; }

 private:
  friend class Compiler;
  friend class StateSets;

  // One state of the automaton that matches the middle of a path. Consume states step over one byte
  // in their set to `out`; Split states lead to both `out` and `alt` without consuming.
  struct State {
    enum class Kind : std::uint8_t { Consume, Split, Match };
    Kind kind;
    std::uint32_t set;  // index into sets_, Consume only
    std::uint32_t out;
    std::uint32_t alt;  // Split only
  };
  using ByteSet = std::array<std::uint64_t, 4>;

  // How the middle of a path (what is left between the literal prefix and suffix) is matched.
  enum class Shape : std::uint8_t {
    Empty,      // nothing may remain
    Anything,   // any text
    NoSlash,    // any text without "/"
    DirPrefix,  // nothing, or text ending in "/"
    Automaton,  // run the state machine
  };

  Pattern() = default;

  // Builds the deterministic table when it stays within its size bound.
  void build_dfa();
  bool run_dfa(std::string_view middle) const;
  bool run_nfa(std::string_view middle) const;

  std::string text_;
  std::string prefix_;
  std::string suffix_;
  Shape shape_ = Shape::Empty;
  std::vector<State> states_;
  std::vector<ByteSet> sets_;
  std::uint32_t start_ = 0;

  // The automaton made deterministic: state 0 is dead, dfa_next_ is indexed by
  // state * class_count_ + byte_class_[byte]. Empty when the pattern's table would be too large.
  std::array<std::uint8_t, 256> byte_class_{};
  std::uint32_t class_count_ = 0;
  std::vector<std::uint32_t> dfa_next_;
  std::vector<bool> dfa_accepts_;
  std::uint32_t dfa_start_ = 0;
};

}  // namespace brindlex::glob
