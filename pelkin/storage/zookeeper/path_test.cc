/*
 * Pins the path helpers with fixed inputs and their exact results. The rule table expects one
 * particular error for each refused path, so it guards the order of the checks as well as the
 * checks themselves.
 */
#include "pelkin/storage/zookeeper/path.h"

#include <gtest/gtest.h>

#include "pelkin/errors/errors.h"

namespace pelkin::storage::zookeeper {
namespace {

TEST(PathTest, RulesDecideInOrder) {
  struct Case {
    std::string path;
    errors::ReturnCode code;
  };
  // Code 0 means the path is accepted. Near misses such as "/a/..b" and "/a/b." stand beside the
  // refused dot names to show that only a whole element of "." or ".." fails. The NUL row passes
  // its length, 4, because a plain literal would end at the NUL.
  const Case cases[] = {
      {"/", 0},
      {"", errors::ZkPathCannotNil},
      {"a/b", errors::ZkPathPrefixIllegal},
      {"/a/", errors::ZkPathSuffixIllegal},
      {"/a//b", errors::ZkPathEmptyNodeNameNotAllowed},
      {"/a/./b", errors::ZkPathRelativePathNotAllowed},
      {"/a/..", errors::ZkPathRelativePathNotAllowed},
      {"/a/../b", errors::ZkPathRelativePathNotAllowed},
      {"/.", errors::ZkPathRelativePathNotAllowed},
      {"/a/.b", 0},
      {"/a/b..c", 0},
      {"/a/..b", 0},
      {"/a/b.", 0},
      {"/a\x07", errors::ZkPathInvalidCharacterNotAllowed},
      {"/a\xEF\xBF\xB5", errors::ZkPathInvalidCharacterNotAllowed},  // U+FFF5
      {"/a\xC2\x85", errors::ZkPathInvalidCharacterNotAllowed},      // U+0085
      {"/a\xFF", errors::ZkPathInvalidCharacterNotAllowed},          // not UTF-8
      {std::string("/a\0b", 4), errors::ZkPathNullCharacterNotAllowed},
      {"/服务/1.0.0/provider/10.0.0.5:8080", 0},
  };
  for (const auto& c : cases) {
    // Names the failing row, with unprintable bytes escaped.
    SCOPED_TRACE(testing::PrintToString(c.path));
    base::Status st = validatePath(c.path);
    if (c.code == 0) {
      EXPECT_TRUE(st.ok()) << st.text();
    } else {
      EXPECT_TRUE(errors::IsPelkinError(st, c.code)) << st.text();
    }
  }
}

TEST(PathTest, JoinAndLastElement) {
  // Both trailing slashes are stripped before the single separator is added.
  EXPECT_EQ(joinPath("/a/", {"b/"}), "/a/b");
  EXPECT_EQ(joinPath("a", {"/b"}), "/a/b");
  EXPECT_EQ(joinPath("", {""}), "/");
  EXPECT_EQ(joinPath("/a", {""}), "/a");
  EXPECT_EQ(joinPath("", {}), "");
  EXPECT_EQ(joinPath("/s", {"svc", "1.0.0", "provider"}), "/s/svc/1.0.0/provider");
  EXPECT_EQ(getNodeFromPath("/a/b"), "b");
  EXPECT_EQ(getNodeFromPath("b"), "b");
  EXPECT_EQ(getNodeFromPath("/a/"), "");
}

}  // namespace
}  // namespace pelkin::storage::zookeeper
