#include "base/map_find.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Maps on both sides of the size where the look-up changes its way: every key is found with its
// own value, and absent keys (a prefix, a longer text, the empty text) are not.
TEST(MapFindTest, FindsEveryKeyInSmallAndLargeMaps) {
  for (int n : {0, 1, 8, 9, 40}) {
    SCOPED_TRACE(n);
    std::map<std::string, std::string> m;
    for (int i = 0; i < n; ++i) m["key" + std::to_string(i)] = "v" + std::to_string(i);
    for (int i = 0; i < n; ++i) {
      const std::string* v = FindText(m, "key" + std::to_string(i));
      ASSERT_NE(v, nullptr) << i;
      EXPECT_EQ(*v, "v" + std::to_string(i));
    }
    for (std::string_view absent : {"key", "key00", "", "key1x"}) {
      EXPECT_EQ(FindText(m, absent), nullptr) << absent;
    }
  }
}

}  // namespace
}  // namespace base
