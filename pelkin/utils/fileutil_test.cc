/*
 * Exercises the file helpers on real temporary directories, covering existence checks, both ways
 * of writing, and listings. Error cases use missing paths and a path below a plain file.
 */
#include "pelkin/utils/fileutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test/support/temp_dir.h"

namespace pelkin::utils::fileutil {
namespace {

TEST(FileUtilTest, ExistPathTellsMissingFromAFailedCheck) {
  ::test::TempDir dir;
  const std::string file = dir.path() + "/plain";
  ASSERT_TRUE(WriteFile(file, "x").ok());
  EXPECT_TRUE(*ExistPath(file));
  EXPECT_TRUE(*ExistPath(dir.path()));
  auto missing = ExistPath(dir.path() + "/none");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
  auto below = ExistPath(file + "/child");
  ASSERT_FALSE(below.ok());
  EXPECT_NE(below.status().text().find("Not a directory"), std::string::npos);
}

TEST(FileUtilTest, WriteReplacesTheWholeContent) {
  ::test::TempDir dir;
  const std::string file = dir.path() + "/f";
  // Four bytes, with a zero and a non-ASCII one, to show that content is treated as binary.
  const std::string bytes("a\0b\xff", 4);
  // Long content first, then short: leftover bytes would show if the old content were not dropped.
  for (auto* write : {&WriteFile, &WriteFileReplacing}) {
    ASSERT_TRUE(write(file, "a much longer first content").ok());
    ASSERT_TRUE(write(file, bytes).ok());
    EXPECT_EQ(*ReadFile(file), bytes);
  }
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // umask can only be read by setting it, so the old value is put back at once. A mask of 022
  // makes the expected mode 0644.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  EXPECT_FALSE(WriteFile(dir.path() + "/no/such/dir", "x").ok());
  EXPECT_FALSE(ReadFile(dir.path() + "/none").ok());
}

TEST(FileUtilTest, ReadFileNamesSortsInByteOrder) {
  ::test::TempDir dir;
  for (const char* name : {"b", "B", "a.toml", "_x", "\xc3\xa9"})
    ASSERT_TRUE(WriteFile(dir.path() + "/" + name, "").ok());
  ASSERT_EQ(mkdir((dir.path() + "/a").c_str(), 0755), 0);
  auto names = ReadFileNames(dir.path());
  ASSERT_TRUE(names.ok());
  // Byte order puts "B" (0x42) before "_" (0x5f), "a" (0x61) and "b", and the two-byte UTF-8 name
  // last. The directory "a" is listed too.
  EXPECT_EQ(*names, (std::vector<std::string>{"B", "_x", "a", "a.toml", "b", "\xc3\xa9"}));
  ::test::TempDir empty;
  EXPECT_TRUE(ReadFileNames(empty.path())->empty());
  EXPECT_FALSE(ReadFileNames(dir.path() + "/none").ok());
}

}  // namespace
}  // namespace pelkin::utils::fileutil
