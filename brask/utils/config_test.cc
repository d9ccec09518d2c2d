#include "brask/utils/config.h"

#include <gtest/gtest.h>

namespace brask::utils {
namespace {

TEST(ConfigTest, Smoke) {
  auto c = newBytesReader("[a]\nport = 8080\n");
  ASSERT_TRUE(c.ok()) << c.status().text();
  EXPECT_EQ(*(*c)->GetString("a", "port"), "8080");
}

}  // namespace
}  // namespace brask::utils
