/*
 * Checks, on stack objects, how the C object base counts references and how a callback pair passes
 * its stored user value and the caller's argument.
 */
#include "luac_framework/luac/luac.h"

#include <gtest/gtest.h>

namespace {

TEST(ObjectBaseTest, CountsWithoutFreeing) {
  cOOPBase base{nullptr, 1};
  // The count starts at 1 and each call returns the new one: 2, then 1, then 0.
  EXPECT_EQ(cOOPBase_AddReference(&base), 2u);
  EXPECT_EQ(cOOPBase_Release(&base), 1u);
  EXPECT_EQ(cOOPBase_Release(&base), 0u);  // the memory stays the object's own business
  EXPECT_EQ(cOOPBase_Release(&base), 0u);  // never below 0
  EXPECT_EQ(cOOPBase_AddReference(nullptr), 0u);
  EXPECT_EQ(cOOPBase_Release(nullptr), 0u);
  EXPECT_EQ(cOOPBase_Query(&base, "Clone"), nullptr);
}

TEST(ObjectBaseTest, CallbackPairsCallOnlyWhenSet) {
  struct Seen {
    void* user = nullptr;
    void* arg = nullptr;
    int calls = 0;
  } seen;
  cOOPCallback pair{};
  EXPECT_EQ(cOOPCallBack_Try(&pair, &seen), 0);
  EXPECT_EQ(cOOPCallBack_Try(nullptr, &seen), 0);
  cOOPCallback_Init(
      &pair,
      [](void* user, void* arg) {
        // A lambda without captures converts to a C function pointer, so the record must arrive
        // through arg.
        auto* s = static_cast<Seen*>(arg);
        s->user = user;
        s->arg = arg;
        ++s->calls;
      },
      &pair);
  EXPECT_EQ(cOOPCallBack_Try(&pair, &seen), 1);
  // Still 1 after three tries, so the empty and null pairs called nothing.
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.user, &pair);
  EXPECT_EQ(seen.arg, &seen);
  cOOPCallback_Init(nullptr, nullptr, nullptr);  // no crash
}

}  // namespace
