#include "fs.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace brindlex::fs {
namespace {

TEST(LocalFileSystem, RefusesPathsHoldingNulInsteadOfTruncatingThem) {
  test::ScopedTempDir dir;
  const std::string victim = dir.join("a");
  test::write_file(victim, "keep");
  const std::string with_nul = victim + std::string("\0b", 2);
  FileSystem& files = current();
  auto removed = files.remove_file(with_nul);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().payload(), "path contains a NUL byte");
  EXPECT_FALSE(files.open(with_nul, 0).has_value());
  EXPECT_FALSE(files.rename(victim, with_nul).has_value());
  EXPECT_EQ(test::read_file(victim), "keep");
}

TEST(LocalFileSystem, ReadFileRefusesFifosAndDevicesWithoutBlocking) {
  test::ScopedTempDir dir;
  const std::string fifo = dir.join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    auto read = current().read_file(path);
    ASSERT_FALSE(read.has_value()) << path;
    EXPECT_EQ(read.error().payload(), "the path is not a regular file");
  }
  test::write_file(dir.join("f"), "data");
  EXPECT_EQ(current().read_file(dir.join("f")).value(), "data");
}

TEST(PathHelpers, ParentAndFileName) {
  EXPECT_EQ(parent("/a/b"), "/a");
  EXPECT_EQ(parent("/a"), "/");
  EXPECT_EQ(parent("a"), "");
  EXPECT_EQ(parent("/"), "");
  EXPECT_EQ(parent("/a//b/"), "/a");
  EXPECT_EQ(file_name("/a/b"), "b");
  EXPECT_EQ(join("/r", "x/y"), "/r/x/y");
  EXPECT_EQ(join("/r/", "x"), "/r/x");
}

}  // namespace
}  // namespace brindlex::fs
