/*
 * Tests glob pattern compilation and matching. Table-driven cases send each pattern through
 * Pattern::compile and then matches against a whole path, covering literals, "?", "*", "**",
 * classes, alternative groups and escapes. Error cases check the error kind and the exact message
 * text. Pathological patterns must finish, because a backtracking matcher would not. Two
 * differential tests compare the matcher with Oracle, a slow reference that expands groups as text
 * and then runs a memoised recursive match; random_pattern, random_path and path_like supply the
 * inputs.
 */
#include "glob.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace brindlex::glob {
namespace {

// One row of a parameterised table: the pattern, the path it is tried against, and whether the
// whole path should match.
struct MatchCase {
  std::string pattern;
  std::string path;
  bool expected;
};

// gtest prints a parameter through this when a row fails, so the failure message shows the
// pattern, the path and the expected outcome instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const MatchCase& c) {
  return os << "'" << c.pattern << "' vs '" << c.path << "' -> " << (c.expected ? "match" : "no match");
}

class GlobMatchTest : public ::testing::TestWithParam<MatchCase> {};

// Every row must compile. ASSERT stops the test before the empty result is dereferenced, and the
// error payload explains why compilation failed.
TEST_P(GlobMatchTest, MatchesWholePath) {
  const MatchCase& c = GetParam();
  auto pattern = Pattern::compile(c.pattern);
  ASSERT_TRUE(pattern.has_value()) << pattern.error().payload();
  EXPECT_EQ(pattern->matches(c.path), c.expected);
}

// Literal text must equal the whole path byte for byte, with no slack for a prefix, a suffix or a
// trailing "/". Matching is case sensitive, so "/A*" rejects "/a1". A comma outside braces is
// plain text, and an empty pattern matches only an empty path.
INSTANTIATE_TEST_SUITE_P(Literals, GlobMatchTest,
                         ::testing::Values(MatchCase{"/a/b", "/a/b", true}, MatchCase{"/a/b", "/a/bc", false},
                                           MatchCase{"/a/b", "/a/b/", false}, MatchCase{"/a/b", "/x/a/b", false},
                                           MatchCase{"a", "/a", false}, MatchCase{"", "", true},
                                           MatchCase{"", "/", false}, MatchCase{"/A*", "/a1", false},
                                           MatchCase{"/A*", "/A1", true}, MatchCase{"/a,b", "/a,b", true},
                                           MatchCase{"/é", "/é", true}));

// "?" takes exactly one byte other than "/".
INSTANTIATE_TEST_SUITE_P(
    QuestionMark, GlobMatchTest,
    ::testing::Values(MatchCase{"/?", "/a", true}, MatchCase{"/?", "/", false}, MatchCase{"/?", "/ab", false},
                      MatchCase{"/a?c", "/a/c", false}, MatchCase{"/a?c", "/a.c", true},
                      // One "?" per byte: a two-byte character needs two.
                      MatchCase{"/??", "/é", true}, MatchCase{"/?", "/é", false}));

INSTANTIATE_TEST_SUITE_P(
    Star, GlobMatchTest,
    ::testing::Values(MatchCase{"*.txt", "/a.txt", false}, MatchCase{"*.txt", "a.txt", true},
                      MatchCase{"/*.txt", "/a.txt", true}, MatchCase{"/*.txt", "/d/a.txt", false},
                      MatchCase{"/*", "/.hidden", true}, MatchCase{"/*.txt", "/.txt", true},
                      MatchCase{"/a*b", "/ab", true}, MatchCase{"/a*b", "/a/b", false},
                      MatchCase{"/*", "/", true}, MatchCase{"/*/*", "/a/b", true},
                      MatchCase{"/*/*", "/a/b/c", false}, MatchCase{"/*x*y*", "/axbyc", true},
                      MatchCase{"/*x*y*", "/ayxb", false}));

INSTANTIATE_TEST_SUITE_P(
    DoubleStar, GlobMatchTest,
    ::testing::Values(
        // Leading "**/": nothing, a single "/", or any text ending in "/".
        MatchCase{"**/*.txt", "/a.txt", true}, MatchCase{"**/*.txt", "/d/e/a.txt", true},
        MatchCase{"**/*.txt", "a.txt", true}, MatchCase{"**/*.txt", "/d/a.txt/x", false},
        MatchCase{"**/*.txt", "/d/a.txtx", false}, MatchCase{"**/x", "x", true}, MatchCase{"**/x", "/x", true},
        MatchCase{"**/x", "/a/b/x", true}, MatchCase{"**/x", "a/b/x", true}, MatchCase{"**/x", "/ax", false},
        MatchCase{"**/", "a/", true}, MatchCase{"**/", "a", false},
        // Middle "/**/": a single "/" or a span beginning and ending with "/".
        MatchCase{"/a/**/b", "/a/b", true}, MatchCase{"/a/**/b", "/a/x/b", true},
        MatchCase{"/a/**/b", "/a/x/y/b", true}, MatchCase{"/a/**/b", "/a//b", true},
        MatchCase{"/a/**/b", "/ab", false}, MatchCase{"/a/**/b", "/a/xb", false},
        MatchCase{"/a/**/", "/a/", true}, MatchCase{"/a/**/", "/a/b/", true}, MatchCase{"/a/**/", "/a/b", false},
        MatchCase{"/**/**/x", "/x", true}, MatchCase{"/**/**/x", "/a/b/x", true},
        MatchCase{"/a/**/b/**/c", "/a/b/c", true}, MatchCase{"/a/**/b/**/c", "/a/x/b/y/z/c", true},
        MatchCase{"/a/**/b/**/c", "/a/x/c", false},
        // Trailing "/**": below the directory, not the directory itself.
        MatchCase{"/docs/**", "/docs", false}, MatchCase{"/docs/**", "/docs/", true},
        MatchCase{"/docs/**", "/docs/a", true}, MatchCase{"/docs/**", "/docs/a/b", true},
        MatchCase{"/docs/**", "/docsx/a", false}, MatchCase{"/**", "/a/b", true}, MatchCase{"/**", "/", true},
        // Alone: everything.
        MatchCase{"**", "/", true}, MatchCase{"**", "/a/b/c", true}, MatchCase{"**", "x", true},
        // Not a whole component: a single "*".
        MatchCase{"a**", "abc", true}, MatchCase{"a**", "a/b", false}, MatchCase{"**a", "xa", true},
        MatchCase{"**a", "/xa", false}, MatchCase{"/a**/b", "/ax/b", true}, MatchCase{"/a**/b", "/a/x/b", false},
        MatchCase{"/a/***/b", "/a/x/b", true}, MatchCase{"/a/***/b", "/a/x/y/b", false},
        MatchCase{"/a/***/b", "/a/b", false}, MatchCase{"/a/**x", "/a/bx", true},
        MatchCase{"/a/**x", "/a/b/x", false}));

// Inside a class, "]" right after "[" or "[!" is a member, and "-" at either end is a member.
// Escapes work inside a class, and "*", "?", "{", "}" and "[" are plain members. A negated class
// matches any character it does not list, "/" included. A member is a whole UTF-8 character, so
// "[!a]" consumes all four bytes of "😀".
INSTANTIATE_TEST_SUITE_P(
    Classes, GlobMatchTest,
    ::testing::Values(
        MatchCase{"/[abc]", "/b", true}, MatchCase{"/[abc]", "/d", false}, MatchCase{"/[abc]", "/ab", false},
        MatchCase{"/[a-c]x", "/bx", true}, MatchCase{"/[a-c]x", "/dx", false}, MatchCase{"/[!a-c]", "/d", true},
        MatchCase{"/[!a-c]", "/b", false}, MatchCase{"/[a-cx-z]", "/y", true}, MatchCase{"/[a-a]", "/a", true},
        // "]" first is a member; "-" first or last is a member.
        MatchCase{"/[]]", "/]", true}, MatchCase{"/[!]]", "/a", true}, MatchCase{"/[!]]", "/]", false},
        MatchCase{"/[]a]", "/a", true}, MatchCase{"/[a-]", "/-", true}, MatchCase{"/[-a]", "/-", true},
        MatchCase{"/[a-]", "/b", false}, MatchCase{"/[\\]]", "/]", true}, MatchCase{"/[a\\-z]", "/-", true},
        MatchCase{"/[a\\-z]", "/b", false}, MatchCase{"/[*]", "/*", true}, MatchCase{"/[*]", "/a", false},
        MatchCase{"/[?]", "/a", false}, MatchCase{"/[{]", "/{", true}, MatchCase{"/[}]", "/}", true},
        MatchCase{"/[[]", "/[", true}, MatchCase{"/[!!]", "/!", false},
        MatchCase{"/[a!]", "/!", true}, MatchCase{"/[A-Z]", "/a", false},
        // Classes list exactly what they match, "/" included.
        MatchCase{"/x[/]y", "/x/y", true}, MatchCase{"/x[!a]y", "/x/y", true},
        MatchCase{"/x[!/]y", "/x/y", false},
        // Members are whole UTF-8 characters.
        MatchCase{"/[é]", "/é", true}, MatchCase{"/[é]", "/e", false}, MatchCase{"/[α-ω]", "/β", true},
        MatchCase{"/[α-ω]", "/a", false}, MatchCase{"/[!a]", "/é", true}, MatchCase{"/[!a]", "/中", true},
        MatchCase{"/[!a]", "/😀", true}, MatchCase{"/[!é]", "/é", false}, MatchCase{"/[!é]x", "/èx", true},
        MatchCase{"/[a-😀]", "/中", true}, MatchCase{"/[😀]", "/😀", true}));

// Each group matches exactly one of its alternatives, and a group with a single alternative is
// allowed. Some rows test whether "**" inside a group counts as a whole component, which depends
// on the "/" just outside the braces.
INSTANTIATE_TEST_SUITE_P(
    Alternatives, GlobMatchTest,
    ::testing::Values(
        MatchCase{"/{a,b}", "/a", true}, MatchCase{"/{a,b}", "/b", true}, MatchCase{"/{a,b}", "/c", false},
        MatchCase{"/{a,b}", "/ab", false}, MatchCase{"/x{a,bc}y", "/xbcy", true},
        MatchCase{"/x{a,bc}y", "/xacy", false}, MatchCase{"/{*.txt,*.md}", "/a.md", true},
        MatchCase{"/{*.txt,*.md}", "/d/a.md", false}, MatchCase{"/{a}", "/a", true},
        // Empty alternatives are dropped; with none left the group matches nothing.
        MatchCase{"/{,x}", "/x", true}, MatchCase{"/{,x}", "/", false}, MatchCase{"/{x,}", "/", false},
        MatchCase{"/{}", "/", false}, MatchCase{"/{,}", "/", false}, MatchCase{"/{}a", "/a", false},
        // A "**" at the edge of an alternative is a whole component when the text around the group
        // makes it one.
        MatchCase{"{**/a,b}", "/x/a", true}, MatchCase{"{**/a,b}", "a", true}, MatchCase{"{**/a,b}", "b", true},
        MatchCase{"{**/a,b}", "/b", false}, MatchCase{"/d/{**,x}/y", "/d/y", true},
        MatchCase{"/d/{**,x}/y", "/d/p/q/y", true}, MatchCase{"/d/{**,x}/y", "/d/x/y", true},
        MatchCase{"/d/{**,x}/y", "/d/xy", false}, MatchCase{"/d/{x,**}", "/d/x", true},
        MatchCase{"/d/{x,**}", "/d/p/q", true}, MatchCase{"/d/{x,**}", "/d", false},
        MatchCase{"/d/{a**,x}/y", "/d/ab/y", true}, MatchCase{"/d/{a**,x}/y", "/d/a/b/y", false},
        MatchCase{"/d/{**,x}y", "/d/p/qy", false}, MatchCase{"/{a,b}/**", "/a/x/y", true},
        // Just outside a group a "**" is never a whole component.
        MatchCase{"/{a,b}**", "/ax", true}, MatchCase{"/{a/,b}**", "/a/x", true},
        MatchCase{"/{a/,b}**", "/a/x/y", false}, MatchCase{"/x/{a,b}/{c,d}", "/x/b/c", true},
        MatchCase{"/x/{a,b}/{c,d}", "/x/b/e", false}));

INSTANTIATE_TEST_SUITE_P(
    Escapes, GlobMatchTest,
    ::testing::Values(MatchCase{"/\\*", "/*", true}, MatchCase{"/\\*", "/a", false}, MatchCase{"/\\?", "/?", true},
                      MatchCase{"/\\?", "/a", false}, MatchCase{"/\\[a]", "/[a]", true},
                      MatchCase{"/\\[a]", "/a", false}, MatchCase{"/\\{a\\}", "/{a}", true},
                      MatchCase{"/\\}", "/}", true}, MatchCase{"/{a\\,b,c}", "/a,b", true},
                      MatchCase{"/{a\\,b,c}", "/a", false}, MatchCase{"\\*\\*/x", "**/x", true},
                      MatchCase{"\\*\\*/x", "x", false}, MatchCase{"/\\\\", "/\\", true},
                      MatchCase{"/\\a", "/a", true}, MatchCase{"/\\é", "/é", true}));

// ---------------------------------------------------------------------------------------------

struct ErrorCase {
  // The pattern that must fail to compile.
  std::string pattern;
  // Only the tail of the message; the test builds the fixed prefix around it.
  std::string reason;
};

// Only the pattern is printed, which is enough to identify a failing row.
std::ostream& operator<<(std::ostream& os, const ErrorCase& c) { return os << "'" << c.pattern << "'"; }

class GlobErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// Each failure must have kind InvalidPath and a payload of the form "invalid glob pattern: error
// parsing glob '<pattern>': <reason>", compared as an exact string.
TEST_P(GlobErrorTest, FailsWithInvalidPathAndExactText) {
  const ErrorCase& c = GetParam();
  auto pattern = Pattern::compile(c.pattern);
  ASSERT_FALSE(pattern.has_value());
  EXPECT_EQ(pattern.error().kind(), ErrorKind::InvalidPath);
  EXPECT_EQ(pattern.error().payload(),
            "invalid glob pattern: error parsing glob '" + c.pattern + "': " + c.reason);
}

// Reasons shared by several rows below, kept as exact expected text.
const std::string kUnclosedClass = "unclosed character class; missing ']'";
const std::string kUnopened = "unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)";
const std::string kUnclosedGroup = "unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)";
const std::string kNested = "nested alternate groups are not allowed";
const std::string kDangling = "dangling '\\'";

// "/[]" and "/[!]" are unclosed because a first "]" is a member rather than the closing bracket.
// In "/[ab-Ax]" the range runs from b down to A and is rejected. A backslash at the very end is
// dangling, both inside and outside a class. The last block checks that when a pattern has several
// faults, the leftmost one is reported.
INSTANTIATE_TEST_SUITE_P(
    All, GlobErrorTest,
    ::testing::Values(
        ErrorCase{"[a", kUnclosedClass}, ErrorCase{"/[", kUnclosedClass}, ErrorCase{"/[!", kUnclosedClass},
        ErrorCase{"/[]", kUnclosedClass}, ErrorCase{"/[!]", kUnclosedClass}, ErrorCase{"/[a-", kUnclosedClass},
        ErrorCase{"/[a-b", kUnclosedClass}, ErrorCase{"/[z-a]", "invalid range; 'z' > 'a'"},
        ErrorCase{"/[\\z-a]", "invalid range; 'z' > 'a'"}, ErrorCase{"/[ω-α]", "invalid range; 'ω' > 'α'"},
        ErrorCase{"/[ab-Ax]", "invalid range; 'b' > 'A'"}, ErrorCase{"a}", kUnopened},
        ErrorCase{"/{a,b}}", kUnopened}, ErrorCase{"{a", kUnclosedGroup}, ErrorCase{"/{a,b", kUnclosedGroup},
        ErrorCase{"/{", kUnclosedGroup}, ErrorCase{"{a,{b}}", kNested}, ErrorCase{"{{", kNested},
        ErrorCase{"a\\", kDangling}, ErrorCase{"\\", kDangling}, ErrorCase{"/[a\\", kDangling},
        ErrorCase{"/[a-\\", kDangling},
        // The first fault from the left is the one reported.
        ErrorCase{"}{", kUnopened}, ErrorCase{"[z-a]{", "invalid range; 'z' > 'a'"},
        ErrorCase{"{[a", kUnclosedClass}, ErrorCase{"{a\\", kDangling}));

// The copy is taken before the original is reassigned, so its text and its matching must not
// depend on anything the original still holds.
TEST(GlobPattern, KeepsItsTextAndSurvivesCopies) {
  auto compiled = Pattern::compile("/a/**/{x,y}[0-9]");
  ASSERT_TRUE(compiled.has_value());
  const Pattern copy = *compiled;
  compiled = Pattern::compile("/other");
  EXPECT_EQ(copy.text(), "/a/**/{x,y}[0-9]");
  EXPECT_TRUE(copy.matches("/a/b/c/y7"));
  EXPECT_FALSE(copy.matches("/a/b/c/z7"));
}

// ---------------------------------------------------------------------------------------------
// Non-ASCII class members against every 13th code point.

TEST(GlobClassUtf8, RangeMatchesExactlyItsCodePoints) {
  // A standard UTF-8 encoder: one byte below 0x80, two below 0x800, three below 0x10000, four
  // otherwise. For example, 0x7FA becomes 0xC0|0x1F and 0x80|0x3A, which is DF BA.
  auto encode = [](std::uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
  };
  // lo and hi fall in different encoding lengths, so the whole three-byte range lies inside the
  // class. The class has to compare code points, not byte lengths or leading bytes.
  const std::uint32_t lo = 0x7FA;   // two bytes, just below the three-byte boundary
  const std::uint32_t hi = 0x1F60F;  // four bytes
  auto positive = Pattern::compile("[" + encode(lo) + "-" + encode(hi) + "]");
  auto negative = Pattern::compile("[!" + encode(lo) + "-" + encode(hi) + "]");
  ASSERT_TRUE(positive.has_value());
  ASSERT_TRUE(negative.has_value());
  // A step of 13 visits about 85,700 code points across the whole Unicode range.
  for (std::uint32_t cp = 0; cp <= 0x10FFFF; cp += 13) {
    // Surrogate code points are skipped because encoding them would not give well-formed UTF-8.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string s = encode(cp);
    const bool inside = cp >= lo && cp <= hi;
    // On failure the code point is printed in hex.
    ASSERT_EQ(positive->matches(s), inside) << std::hex << cp;
    ASSERT_EQ(negative->matches(s), !inside) << std::hex << cp;
  }
}

// ---------------------------------------------------------------------------------------------
// Patterns that take exponential (or high-polynomial) time under naive backtracking. There is no
// timer: a matcher that backtracks simply never finishes these.

TEST(GlobPathological, ManyStarsAgainstLongRunOfOneByte) {
  // The trailing "[b]" forces the last byte to be "b". Against a long run of "a" every way of
  // splitting the stars fails, which makes naive backtracking explode.
  auto pattern = Pattern::compile("*a*a*a*a*a*a*a*a*a*a*a*a*a*a[b]");
  ASSERT_TRUE(pattern.has_value());
  const std::string as(20000, 'a');
  EXPECT_FALSE(pattern->matches(as));
  EXPECT_TRUE(pattern->matches(as + "b"));
  // Fails because "*" never crosses the "/".
  EXPECT_FALSE(pattern->matches(as + "/b"));
}

TEST(GlobPathological, ManyStarsBeyondTheDeterministicTable) {
  // The run of "?" after the first "a" makes the deterministic form too large to build.
  auto pattern = Pattern::compile("*a??????????????*a*a*a*a*a*a*a*a*a*a[b]");
  // Compilation must still succeed when the matcher falls back from the table to another method.
  ASSERT_TRUE(pattern.has_value());
  const std::string as(20000, 'a');
  EXPECT_FALSE(pattern->matches(as));
  EXPECT_TRUE(pattern->matches(as + "b"));
}

TEST(GlobPathological, ManyDoubleStarsAgainstDeepPath) {
  auto pattern = Pattern::compile("**/a/**/a/**/a/**/a/**/a/**/a/**/[b]");
  ASSERT_TRUE(pattern.has_value());
  std::string deep;
  // Builds 5000 components of "/a", a 10000-byte path.
  for (int i = 0; i < 5000; ++i) deep += "/a";
  EXPECT_FALSE(pattern->matches(deep));
  EXPECT_TRUE(pattern->matches(deep + "/b"));
  // Fails because "[b]" is a single byte and cannot take "bb".
  EXPECT_FALSE(pattern->matches(deep + "/bb"));
}

TEST(GlobPathological, AlternativesOfStarsAgainstLongName) {
  // Eight groups, each choosing "*a" or "*b", run against one long component. The final "[c]"
  // decides the result.
  auto pattern = Pattern::compile("/{*a,*b}{*a,*b}{*a,*b}{*a,*b}{*a,*b}{*a,*b}{*a,*b}{*a,*b}[c]");
  ASSERT_TRUE(pattern.has_value());
  const std::string name = "/" + std::string(20000, 'a');
  EXPECT_FALSE(pattern->matches(name));
  EXPECT_TRUE(pattern->matches(name + "c"));
}

// ---------------------------------------------------------------------------------------------
// Differential check against a slow, obviously-correct reading of the language: groups expanded
// textually, then a memoised recursive match of each expansion.

class Oracle {
 public:
  // True when any textual expansion of the pattern matches. Each expansion gets a fresh Oracle
  // with its own memo table.
  static bool matches(const std::string& pattern, const std::string& path) {
    for (const std::string& p : expand(pattern)) {
      if (Oracle(p, path).match(0, 0)) return true;
    }
    return false;
  }

 private:
  // p_ and s_ refer to the caller's strings, so an Oracle lives only within the expression that
  // builds it. memo_ has one cell per pair of positions, ends included: a 3-byte pattern against a
  // 4-byte path needs 4 × 5 = 20 cells. -1 means not yet computed.
  Oracle(const std::string& p, const std::string& s) : p_(p), s_(s), memo_((p.size() + 1) * (s.size() + 1), -1) {}

  // out starts as one empty expansion, and each group multiplies the count by its non-empty
  // alternatives. For example, "{a,b}x{c,}" gives "axc" and "bxc". A group with no non-empty
  // alternative leaves out empty, so such a pattern matches nothing.
  static std::vector<std::string> expand(const std::string& pattern) {
    std::vector<std::string> out{""};
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      if (pattern[i] == '\\' || pattern[i] == '[') {
        // Copy an escape or a whole class verbatim: braces inside are not groups.
        std::size_t end = i + 1;
        if (pattern[i] == '\\') {
          end = i + 2;
        } else {
          // Class skipping mirrors the matcher: an optional "!", then a first character that is a
          // member even when it is "]", then escaped pairs skipped in twos until the closing "]".
          if (end < pattern.size() && pattern[end] == '!') ++end;
          ++end;  // a first "]" is a member
          while (pattern[end] != ']') end += pattern[end] == '\\' ? 2 : 1;
          ++end;
        }
        for (std::string& o : out) o += pattern.substr(i, end - i);
        i = end - 1;
      } else if (pattern[i] == '{') {
        std::vector<std::string> alternatives;
        std::string current;
        std::size_t j = i + 1;
        // The scan stops at the first "}" and splits at every ",". This relies on generated groups
        // holding no class or escape that contains either character, and none of random_pattern's
        // atoms does.
        for (; pattern[j] != '}'; ++j) {
          if (pattern[j] == ',') {
            if (!current.empty()) alternatives.push_back(current);
            current.clear();
          } else {
            current += pattern[j];
          }
        }
        if (!current.empty()) alternatives.push_back(current);
        std::vector<std::string> next;
        for (const std::string& o : out) {
          for (const std::string& a : alternatives) next.push_back(o + a);
        }
        out = std::move(next);
        i = j;
      } else {
        for (std::string& o : out) o += pattern[i];
      }
    }
    return out;
  }

  // A "**" at pi is a whole component when the start or a "/" comes before it and the end or a "/"
  // comes after it. Because groups are already expanded, the text around a group decides this
  // here.
  bool whole_component(std::size_t pi) const {
    const bool left = pi == 0 || p_[pi - 1] == '/';
    const bool right = pi + 2 == p_.size() || p_[pi + 2] == '/';
    return left && right;
  }

  // Reads the class starting at pi, moves pi past its "]", and reports whether byte c is a member.
  // It compares single bytes, which is enough for the ASCII-only classes random_pattern emits. In
  // "[a-b]", j lands on 'a', sees a range because the byte after "-" is not "]", and then steps to
  // the "]".
  bool class_has(std::size_t& pi, unsigned char c) const {
    std::size_t j = pi + 1;
    bool negated = false;
    if (p_[j] == '!') negated = true, ++j;
    bool found = false;
    // The first pass always runs, so a "]" directly after "[" or "[!" is read as a member.
    for (bool first = true; first || p_[j] != ']'; first = false) {
      const unsigned char lo = static_cast<unsigned char>(p_[j]);
      if (p_[j + 1] == '-' && p_[j + 2] != ']') {
        found |= c >= lo && c <= static_cast<unsigned char>(p_[j + 2]);
        j += 3;
      } else {
        found |= c == lo;
        j += 1;
      }
    }
    // j is on the closing "]", so the next pattern position is one past it.
    pi = j + 1;
    return found != negated;
  }

  bool match(std::size_t pi, std::size_t si) {
    // The cell for (pi, si) is at pi × (|s| + 1) + si. This bounds the total work to the product
    // of the two lengths, times the scans inside compute.
    int& m = memo_[pi * (s_.size() + 1) + si];
    if (m < 0) m = compute(pi, si) ? 1 : 0;
    return m == 1;
  }

  bool compute(std::size_t pi, std::size_t si) {
    // The pattern is used up: this is a match only if the path is used up too.
    if (pi == p_.size()) return si == s_.size();
    const char c = p_[pi];
    if (c == '*' && pi + 1 < p_.size() && p_[pi + 1] == '*' && whole_component(pi)) {
      // A trailing whole-component "**" takes everything that is left, slashes included.
      if (pi + 2 == p_.size()) return true;
      if (match(pi + 3, si)) return true;  // "**/" as nothing
      for (std::size_t k = si; k < s_.size(); ++k) {
        if (s_[k] == '/' && match(pi + 3, k + 1)) return true;
      }
      return false;
    }
    if (c == '*') {
      // A "**" that is not a whole component is skipped as a single "*".
      const std::size_t skip = pi + 1 < p_.size() && p_[pi + 1] == '*' ? 2 : 1;
      // The star first tries matching the rest at si, then takes one more byte at a time. It gives
      // up on reaching the end or a "/", so a star never consumes a "/".
      for (std::size_t k = si;; ++k) {
        if (match(pi + skip, k)) return true;
        if (k == s_.size() || s_[k] == '/') return false;
      }
    }
    // Every remaining construct consumes exactly one path byte.
    if (si == s_.size()) return false;
    if (c == '?') return s_[si] != '/' && match(pi + 1, si + 1);
    if (c == '[') {
      std::size_t next = pi;
      return class_has(next, static_cast<unsigned char>(s_[si])) && match(next, si + 1);
    }
    // An escape compares the next pattern byte literally, so "\\*" matches only "*".
    if (c == '\\') return s_[si] == p_[pi + 1] && match(pi + 2, si + 1);
    return s_[si] == c && match(pi + 1, si + 1);
  }

  const std::string& p_;
  const std::string& s_;
  std::vector<int> memo_;
};

std::string random_pattern(std::mt19937& rng) {
  // Atoms use only the bytes a, b, "." and "/" plus glob syntax, so short random paths over the
  // same bytes often match.
  static const std::vector<std::string> atoms = {"a", "b", ".", "/", "?", "*", "**", "[ab]", "[!a]", "[a-b]", "\\*"};
  std::uniform_int_distribution<int> length(0, 7);
  std::uniform_int_distribution<std::size_t> pick(0, atoms.size() - 1);
  std::uniform_int_distribution<int> percent(0, 99);
  // Builds a run of n atoms, used for the contents of a group's alternatives.
  auto sequence = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += atoms[pick(rng)];
    return s;
  };
  std::string out;
  bool last_was_group = false;
  const int n = length(rng);
  for (int i = 0; i < n; ++i) {
    // No "*" or other group touches a group from outside: there the matcher's rule (a "**" outside
    // a group is never a whole component) differs from textual expansion by design.
    if (percent(rng) < 20 && !last_was_group && (out.empty() || out.back() != '*')) {
      std::string group = "{";
      // A group has 0 to 3 alternatives, each of 0 to 2 atoms, since length % 3 maps 0–7 to 0–2. A
      // group with none left over checks the rule that an empty group matches nothing.
      const int alternatives = std::uniform_int_distribution<int>(0, 3)(rng);
      for (int a = 0; a < alternatives; ++a) group += (a ? "," : "") + sequence(length(rng) % 3);
      out += group + "}";
      last_was_group = true;
      continue;
    }
    std::string atom = atoms[pick(rng)];
    // Replacing an atom that starts with "*" keeps a star from directly following a group.
    if (last_was_group && atom[0] == '*') atom = "a";
    out += atom;
    last_was_group = false;
  }
  return out;
}

std::string random_path(std::mt19937& rng) {
  // Paths of 0 to 9 bytes over the same bytes the pattern atoms use.
  static const std::string alphabet = "ab./";
  std::uniform_int_distribution<int> length(0, 9);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string s;
  const int n = length(rng);
  for (int i = 0; i < n; ++i) s += alphabet[pick(rng)];
  return s;
}

// A path shaped by the pattern (so that many comparisons are near misses or matches): each
// construct is replaced by a plausible piece, one alternative is chosen per group, and now and
// then one byte is changed.
std::string path_like(const std::string& pattern, std::mt19937& rng) {
  std::uniform_int_distribution<int> percent(0, 99);
  auto some = [&](const std::string& alphabet, int max) {
    std::string s;
    const int n = std::uniform_int_distribution<int>(0, max)(rng);
    for (int i = 0; i < n; ++i) s += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
    return s;
  };
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      // An escaped character is copied literally, and the index skips past it.
      out += pattern[++i];
    } else if (c == '?') {
      // "?" becomes one of a, b or ".", never "/", so that piece always fits.
      out += "ab."[percent(rng) % 3];
    } else if (c == '*') {
      // "**" may produce "/", which lets it span components. A single "*" only produces bytes that
      // stay within a component.
      const bool twice = i + 1 < pattern.size() && pattern[i + 1] == '*';
      out += some(twice ? "ab/" : "ab.", 3);
      i += twice;
    } else if (c == '[') {
      out += percent(rng) < 50 ? "a" : "b";
      // A class becomes "a" or "b", so negated classes sometimes miss. The search for "]" starts
      // at i + 2 so that a first "]" counts as a member.
      i = pattern.find(']', i + 2);
    } else if (c == '{') {
      // Empty alternatives are kept here, so picking one produces nothing for that group and
      // usually a near miss. The chosen alternative is shaped recursively, including its own
      // chance of a changed byte.
      const std::size_t end = pattern.find('}', i);
      std::vector<std::string> alternatives;
      std::string current;
      for (std::size_t j = i + 1; j < end; ++j) {
        if (pattern[j] == ',') {
          alternatives.push_back(current);
          current.clear();
        } else {
          current += pattern[j];
        }
      }
      alternatives.push_back(current);
      out += path_like(alternatives[std::uniform_int_distribution<std::size_t>(0, alternatives.size() - 1)(rng)], rng);
      i = end;
    } else {
      out += c;
    }
  }
  // In about 30% of cases one byte is overwritten from "ab./", turning many exact fits into near
  // misses.
  if (!out.empty() && percent(rng) < 30) {
    out[std::uniform_int_distribution<std::size_t>(0, out.size() - 1)(rng)] = "ab./"[percent(rng) % 4];
  }
  return out;
}

TEST(GlobDifferential, AgreesWithTextualExpansionOracle) {
  // A fixed seed makes every run compare the same inputs, so a failure can be reproduced.
  std::mt19937 rng(20240611);
  int matched = 0;
  // 3000 patterns with 20 paths each gives 60000 comparisons; odd k uses random paths and even k
  // uses shaped ones.
  for (int round = 0; round < 3000; ++round) {
    const std::string pattern = random_pattern(rng);
    auto compiled = Pattern::compile(pattern);
    ASSERT_TRUE(compiled.has_value()) << pattern << ": " << compiled.error().payload();
    for (int k = 0; k < 20; ++k) {
      const std::string path = k % 2 ? random_path(rng) : path_like(pattern, rng);
      // The oracle expands the pattern again for every path, which is slow but keeps each
      // comparison independent of the others.
      const bool expected = Oracle::matches(pattern, path);
      matched += expected;
      ASSERT_EQ(compiled->matches(path), expected) << "pattern '" << pattern << "' path '" << path << "'";
    }
  }
  // The generator must produce a fair share of both outcomes for the comparison to mean anything.
  EXPECT_GT(matched, 3000);
  EXPECT_LT(matched, 57000);
}

// Patterns whose deterministic table would be exponentially large (a star, then a byte followed by
// many "?") are matched another way; they must still agree with the oracle.
class GlobLargeAutomatonTest : public ::testing::TestWithParam<std::string> {};

// Each pattern is compiled once and tried against 400 paths. Half are random strings of up to 40
// bytes from "ab/b", so "b" is twice as likely as "a" or "/". The other half are shaped by
// path_like.
TEST_P(GlobLargeAutomatonTest, AgreesWithOracle) {
  const std::string& pattern = GetParam();
  auto compiled = Pattern::compile(pattern);
  ASSERT_TRUE(compiled.has_value());
  std::mt19937 rng(99);
  int matched = 0;
  for (int k = 0; k < 400; ++k) {
    std::string path;
    if (k % 2) {
      const int n = std::uniform_int_distribution<int>(0, 40)(rng);
      for (int i = 0; i < n; ++i) path += "ab/b"[std::uniform_int_distribution<int>(0, 3)(rng)];
    } else {
      path = path_like(pattern, rng);
    }
    const bool expected = Oracle::matches(pattern, path);
    matched += expected;
    ASSERT_EQ(compiled->matches(path), expected) << "path '" << path << "'";
  }
  // At least 20 of the 400 paths, 5%, must match, or the agreement would say little.
  EXPECT_GT(matched, 20);
}

INSTANTIATE_TEST_SUITE_P(Patterns, GlobLargeAutomatonTest,
                         ::testing::Values("*a?????????????[b]", "**/*a????????????{b,/}*", "*[!b]???????????" "/**",
                                           "{*a,**/b}???????????[ab]?"));

}  // namespace
}  // namespace brindlex::glob
