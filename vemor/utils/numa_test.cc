#include "vemor/utils/numa.h"

#include <gtest/gtest.h>
#include <numa.h>
#include <sched.h>

namespace vemor::utils {
namespace {

TEST(NumaBindTest, NegativeNodeDoesNothing) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
  EXPECT_TRUE(NumaBind(-1).ok());
  cpu_set_t after;
  ASSERT_EQ(sched_getaffinity(0, sizeof(after), &after), 0);
  EXPECT_TRUE(CPU_EQUAL(&before, &after));
}

TEST(NumaBindTest, MissingNodeFailsWithTheReason) {
  base::Status st = NumaBind(100000);
  ASSERT_FALSE(st.ok());
  if (numa_available() < 0) {
    EXPECT_EQ(st.text(), "NumaBind fail, system doesn't support numa api");
  } else {
    EXPECT_EQ(st.text(), "NumaBind fail, set process affinity fail");
  }
}

}  // namespace
}  // namespace vemor::utils
