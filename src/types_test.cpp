/*
 * Tests for the shared value types: path normalisation, strategy names, 128-bit printing, UTF-8
 * validation and repair, and quoting. A parameterised suite checks normalisation against worked
 * input and output pairs. Each of the other tests checks one function against fixed examples.
 */
#include "types.hpp"

#include <gtest/gtest.h>

namespace brindlex {
namespace {

struct NormaliseCase {
  const char* input;
  const char* expected;
};

class VirtualPathNormalises : public ::testing::TestWithParam<NormaliseCase> {};

TEST_P(VirtualPathNormalises, ToExpectedText) {
  auto vp = VirtualPath::make(std::string_view(GetParam().input));
  ASSERT_TRUE(vp.has_value()) << GetParam().input;
  EXPECT_EQ(vp->text(), GetParam().expected);
}

// Covers dropped empty and "." names, backslash conversion, and ".." clamped at the start for both
// absolute and relative paths. It also checks that text is kept byte for byte: case, spaces and
// non-ASCII names stay unchanged.
INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, VirtualPathNormalises,
    ::testing::Values(NormaliseCase{"/a//b/./c/", "/a/b/c"}, NormaliseCase{"\\x\\y", "/x/y"},
                      NormaliseCase{"/a/../..", "/"}, NormaliseCase{"/..", "/"},
                      NormaliseCase{"a/b/../c", "a/c"}, NormaliseCase{"../a", "a"},
                      NormaliseCase{"/", "/"}, NormaliseCase{"\\", "/"}, NormaliseCase{"//a", "/a"},
                      NormaliseCase{"a\\b", "a/b"}, NormaliseCase{"/../x", "/x"},
                      NormaliseCase{"../../x", "x"}, NormaliseCase{"/A/b", "/A/b"},
                      NormaliseCase{"/  /x", "/  /x"}, NormaliseCase{"/a/./b/.", "/a/b"},
                      NormaliseCase{"/é/ü", "/é/ü"}));

TEST(VirtualPath, RejectsEmptyAndVanishingInputs) {
  // The empty string fails before normalising; the others normalise to no names and, being
  // relative, fail with the second message.
  for (const auto& [input, payload] : {std::pair{"", "empty path"}, std::pair{".", "path normalizes to empty"},
                                       std::pair{"a/..", "path normalizes to empty"},
                                       std::pair{"./.", "path normalizes to empty"}}) {
    auto vp = VirtualPath::make(std::string_view(input));
    ASSERT_FALSE(vp.has_value()) << input;
    EXPECT_EQ(vp.error().kind(), ErrorKind::InvalidPath);
    EXPECT_EQ(vp.error().payload(), payload);
  }
}

TEST(VirtualPath, IsNormalExactlyWhenMakingChangesNothing) {
  // Checks the fast path in make: is_normal must agree with whether make succeeds and returns the
  // text unchanged. This includes names such as "..." and ".hidden" that only look special.
  for (const char* text : {"/", "/a", "/a/b", "a", "a/b", "/a b/ c", "", ".", "..", "/a/", "//a", "/a//b", "/./a",
                           "/a/..", "a\\b", "\\", "/.hidden", "/a/...", "/..a"}) {
    auto made = VirtualPath::make(std::string_view(text));
    EXPECT_EQ(VirtualPath::is_normal(text), made.has_value() && made->text() == text) << text;
  }
}

TEST(VirtualPath, OwnedAndBorrowedFormsAgree) {
  std::string owned = "/x/../y//z";
  // The string_view overload copies into the owning one, so both must give "/y/z".
  EXPECT_EQ(VirtualPath::make(std::string_view(owned))->text(), VirtualPath::make(std::move(owned))->text());
}

TEST(Strategy, ParsesExactNamesOnly) {
  EXPECT_EQ(parse_strategy("reflink"), MaterializeStrategy::Reflink);
  EXPECT_EQ(parse_strategy("symlink"), MaterializeStrategy::Symlink);
  EXPECT_EQ(parse_strategy("virtual"), MaterializeStrategy::Virtual);
  // Wrong case, a leading space, an unknown word and the empty string are all rejected with the
  // same message shape.
  for (const char* bad : {"Reflink", " reflink", "copy", ""}) {
    auto r = parse_strategy(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::string("unknown strategy '") + bad + "'; expected reflink, symlink, or virtual");
  }
}

TEST(Text, EntryTypeAndStrategyNames) {
  EXPECT_EQ(to_text(EntryType::File), "File");
  EXPECT_EQ(to_text(EntryType::Directory), "Directory");
  EXPECT_EQ(to_text(MaterializeStrategy::Symlink), "symlink");
}

TEST(U128, PrintsBeyondSixtyFourBits) {
  EXPECT_EQ(u128_to_string(0), "0");
  const u128 max = ~static_cast<u128>(0);
  // 2^128 - 1 has 39 digits, the most the buffer must hold; 2^64 checks that carries continue past
  // 64 bits.
  EXPECT_EQ(u128_to_string(max), "340282366920938463463374607431768211455");
  EXPECT_EQ(u128_to_string(static_cast<u128>(1) << 64), "18446744073709551616");
}

TEST(Utf8, LossyReplacesInvalidSequences) {
  // 0xFF can never start a sequence, so it alone is replaced.
  EXPECT_EQ(lossy_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");  // truncated sequence: one replacement
  EXPECT_EQ(lossy_utf8("h\xC3\xA9"), "h\xC3\xA9");
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
}

TEST(Quoted, EscapesQuotesBackslashesControlsAndInvalidBytes) {
  EXPECT_EQ(quoted("/a b"), "\"/a b\"");
  EXPECT_EQ(quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quoted("x\ny\tz"), "\"x\\ny\\tz\"");
  // 0x01 is a control without a named escape, so it prints with no leading zero.
  EXPECT_EQ(quoted("\x01"), "\"\\u{1}\"");
  // An invalid byte prints as upper-case hex.
  EXPECT_EQ(quoted("a\xff"), "\"a\\xFF\"");
  EXPECT_EQ(quoted("\xC3\xA9"), "\"\xC3\xA9\"");
}

}  // namespace
}  // namespace brindlex
