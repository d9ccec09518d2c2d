/*
 * Checks that a Result made from a value or a failed Status reports it back unchanged, and that an
 * OK Status or a read of an absent value is refused.
 */
#include "base/status.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(ResultTest, ValueAndFailure) {
  Result<std::string> v = std::string("abc");
  // ASSERT rather than EXPECT: going on to dereference a failed Result would end the whole test
  // process.
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, "abc");
  EXPECT_EQ(v->size(), 3u);
  EXPECT_TRUE(v.status().ok());

  Result<std::string> f = Status("broken", 7);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.status(), Status("broken", 7));
}

TEST(ResultDeathTest, OkStatusIsRefused) {
  // With kAssertions the construction itself dies; without it r becomes a failure carrying the
  // same text.
  if (kAssertions) {
    EXPECT_DEATH(
        {
          Result<int> r = Status();
          (void)r;
        },
        "OK status is not a value");
  } else {
    Result<int> r = Status();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status(), Status("OK status is not a value"));
  }
}

TEST(ResultDeathTest, DereferencingAFailureStopsWithItsText) {
  Result<std::string> f = Status("the disk is gone", 3);
  // Not conditional on kAssertions: these reads must die either way. Each statement runs in a
  // child process, so f survives for the next check.
  EXPECT_DEATH((void)*f, "the disk is gone");
  EXPECT_DEATH((void)f->size(), "the disk is gone");
  EXPECT_DEATH((void)f.value(), "the disk is gone");
  EXPECT_DEATH((void)*std::move(f), "the disk is gone");
}

}  // namespace
}  // namespace base
