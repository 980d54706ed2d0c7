#include "exclude.hpp"

#include <gtest/gtest.h>

namespace brindlex {
namespace {

struct MatchCase {
  const char* pattern;
  const char* path;  // below the source root
  bool is_dir;
  bool excluded;
};

class ExcludeMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(ExcludeMatch, DecidesAsAGitignoreLineWould) {
  const MatchCase& c = GetParam();
  auto list = ExcludeList::compile({c.pattern});
  ASSERT_TRUE(list.has_value()) << list.error().display();
  EXPECT_EQ(list->excludes(c.path, c.is_dir), c.excluded) << c.pattern << " vs " << c.path;
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, ExcludeMatch,
    ::testing::Values(
        // A name alone matches at any depth, files and directories alike.
        MatchCase{"*.pyc", "a.pyc", false, true}, MatchCase{"*.pyc", "pkg/sub/a.pyc", false, true},
        MatchCase{"*.pyc", "a.py", false, false}, MatchCase{"__pycache__", "pkg/__pycache__", true, true},
        MatchCase{"*", ".hidden", false, true},  // "*" matches a leading dot, as in git
        // A trailing "/" is for directories only.
        MatchCase{".git/", ".git", true, true}, MatchCase{".git/", "sub/.git", true, true},
        MatchCase{".git/", ".git", false, false},
        // A leading or inner "/" anchors at the source root.
        MatchCase{"/build/", "build", true, true}, MatchCase{"/build/", "src/build", true, false},
        MatchCase{"docs/*.tmp", "docs/a.tmp", false, true}, MatchCase{"docs/*.tmp", "x/docs/a.tmp", false, false},
        MatchCase{"docs/*.tmp", "docs/sub/a.tmp", false, false},
        // "**" stands for any number of names; at the end, for what lies inside only.
        MatchCase{"**/cache", "cache", true, true}, MatchCase{"**/cache", "a/b/cache", true, true},
        MatchCase{"a/**/b", "a/b", false, true}, MatchCase{"a/**/b", "a/x/y/b", false, true},
        MatchCase{"logs/**", "logs", true, false}, MatchCase{"logs/**", "logs/x/y", false, true},
        // Classes and single characters stay within one name.
        MatchCase{"file?.[ch]", "file1.c", false, true}, MatchCase{"file?.[ch]", "file12.c", false, false},
        MatchCase{"a?b", "a/b", false, false},
        // Trailing spaces are dropped unless escaped.
        MatchCase{"*.pyc  ", "a.pyc", false, true}, MatchCase{"a\\ ", "a ", false, true}));

TEST(ExcludeList, TheLastMatchingPatternDecides) {
  auto list = ExcludeList::compile({"*.log", "!keep.log", "keep.log.old"});
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->excludes("a.log", false));
  EXPECT_FALSE(list->excludes("sub/keep.log", false));
  EXPECT_TRUE(list->excludes("keep.log.old", false));
  EXPECT_FALSE(list->excludes("notes.txt", false));
}

TEST(ExcludeList, ANodeInsideALeftOutDirectoryStaysOutWhenReachedDirectly) {
  auto list = ExcludeList::compile({"build/", "!build/keep"});
  ASSERT_TRUE(list.has_value());
  EXPECT_FALSE(list->excludes("build/keep", false));  // the pattern alone takes it back...
  EXPECT_TRUE(list->excludes_path("build/keep", false));  // ...but its directory is left out
  EXPECT_TRUE(list->excludes_path("src/build/x/y.o", false));
  EXPECT_FALSE(list->excludes_path("src/builder/y.o", false));
}

TEST(ExcludeList, TheSourceRootItselfIsNeverLeftOut) {
  auto list = ExcludeList::compile({"*"});
  ASSERT_TRUE(list.has_value());
  EXPECT_FALSE(list->excludes("", true));
  EXPECT_TRUE(list->excludes("x", true));
}

TEST(ExcludeList, RefusesWhatIsNoPatternNamingIt) {
  for (const char* bad : {"", "  ", "#comment", "/", "!", "/**", "a\nb"}) {
    auto list = ExcludeList::compile({"ok", bad});
    ASSERT_FALSE(list.has_value()) << bad;
    EXPECT_EQ(list.error().kind(), ErrorKind::InvalidPath);
    EXPECT_NE(list.error().payload().find("exclude pattern "), std::string::npos) << list.error().payload();
  }
  auto nul = ExcludeList::compile({std::string("a\0b", 3)});
  EXPECT_FALSE(nul.has_value());
}

TEST(ExcludeList, TheFileFormIsOnePatternALineAndSkipsCommentsAndBlanks) {
  auto list = ExcludeList::compile({".git/", "*.pyc", "!keep.pyc"});
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->to_text(), ".git/\n*.pyc\n!keep.pyc\n");
  EXPECT_EQ(ExcludeList::parse_text(list->to_text()), list->patterns());
  EXPECT_EQ(ExcludeList::parse_text("# made by hand\r\n\n.git/\r\n*.o"), (std::vector<std::string>{".git/", "*.o"}));
}

TEST(ExcludeList, PathsAreTakenBelowTheirRoot) {
  EXPECT_EQ(relative_to_root("/src/a/b", "/src"), "a/b");
  EXPECT_EQ(relative_to_root("/src/a", "/src/"), "a");
  EXPECT_EQ(relative_to_root("/src", "/src"), "");
}

}  // namespace
}  // namespace brindlex
