/*
 * Checks the allocation layer by watching the heap calls it makes. HeapSpy supplies the recorded
 * calls with their kind, size and pointer, so the cases can compare the size asked of the heap
 * with the size the caller gave. Where a case counts calls, the spy's place in the code decides
 * which ones are seen.
 */
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "test/support/heap_spy.h"

namespace {

using zarvo::testing::HeapCall;
using zarvo::testing::HeapSpy;

TEST(ZarvoMemoryTest, TaggedAllocationAsksTheHeapForThePaddedSize) {
  // Pairs of caller size and expected heap size. The largest padded case is 0xfffffff4, already a
  // multiple of 4, plus 8 = 0xfffffffc.
  const struct {
    uint32_t size;
    std::size_t asked;
  } cases[] = {
      {0, 8},
      {1, 12},
      {4, 12},
      {5, 16},
      {0xfffffff0u, 0xfffffff8u},
      {0xfffffff4u, 0xfffffffcu},
      // Padding would pass 32 bits from here on: the size is used unchanged.
      {0xfffffff5u, 0xfffffff5u},
      {0xfffffff8u, 0xfffffff8u},
      {0xfffffffbu, 0xfffffffbu},
      {0xfffffffcu, 0xfffffffcu},
      {0xffffffffu, 0xffffffffu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Resizing NULL must behave like a fresh tagged allocation, so both routes share the table.
    for (int via_realloc = 0; via_realloc < 2; ++via_realloc) {
      HeapSpy spy;
      void* p = via_realloc ? ZarvoMemory_DebugRealloc("t.c", 1, nullptr, c.size)
                            : ZarvoMemory_DebugAlloc("t.c", 1, c.size);
      ASSERT_EQ(spy.Calls().size(), 1u);
      const HeapCall call = spy.Calls()[0];
      EXPECT_EQ(call.size, c.asked);
      // Either heap call is accepted, as realloc of NULL allocates just like malloc.
      EXPECT_TRUE(call.kind == HeapCall::kMalloc ||
                  (call.kind == HeapCall::kRealloc && call.ptr == nullptr));
      // Compared with what the heap returned rather than with non-NULL, so the case also holds
      // when a size near 4 GiB is refused.
      EXPECT_EQ(p, call.result);
      EXPECT_EQ(ZarvoMemory_DebugFree("t.c", 2, p), 0);
    }
  }
}

TEST(ZarvoMemoryTest, UntaggedCallsUseTheExactSize) {
  HeapSpy spy;
  void* p = ZarvoMemory_Alloc(5);
  ASSERT_NE(p, nullptr);
  void* q = ZarvoMemory_Realloc(p, 7);
  ASSERT_NE(q, nullptr);
  ZarvoMemory_Free(q);
  const auto calls = spy.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].kind, HeapCall::kMalloc);
  EXPECT_EQ(calls[0].size, 5u);
  EXPECT_EQ(calls[1].kind, HeapCall::kRealloc);
  EXPECT_EQ(calls[1].size, 7u);
  EXPECT_EQ(calls[2].kind, HeapCall::kFree);
  EXPECT_EQ(calls[2].ptr, q);
}

TEST(ZarvoMemoryTest, TaggedReallocKeepsTheContentsAndPads) {
  char* p = static_cast<char*>(ZarvoMemory_DebugAlloc("t.c", 1, 3));
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "abc", 3);
  // Created after the first allocation, so the resize is the only call it records.
  HeapSpy spy;
  char* q = static_cast<char*>(ZarvoMemory_DebugRealloc("t.c", 2, p, 9));
  ASSERT_NE(q, nullptr);
  ASSERT_EQ(spy.Calls().size(), 1u);
  EXPECT_EQ(spy.Calls()[0].kind, HeapCall::kRealloc);
  // 9 rounds up to 12, and 8 more make 20.
  EXPECT_EQ(spy.Calls()[0].size, 20u);
  EXPECT_EQ(std::memcmp(q, "abc", 3), 0);
  ZarvoMemory_Free(q);  // any release function takes any block of the layer
}

TEST(ZarvoMemoryTest, ReleasingNullDoesNothing) {
  HeapSpy spy;
  ZarvoMemory_Free(nullptr);
  EXPECT_EQ(ZarvoMemory_DebugFree("t.c", 1, nullptr), 0);
  // NULL must be stopped inside the layer, without even a free(NULL) reaching the heap.
  EXPECT_TRUE(spy.Calls().empty());
}

TEST(ZarvoMemoryTest, FailedAllocationsGiveNull) {
  HeapSpy spy;
  spy.FailAfter(0);
  EXPECT_EQ(ZarvoMemory_Alloc(16), nullptr);
  EXPECT_EQ(ZarvoMemory_DebugAlloc("t.c", 1, 16), nullptr);
  EXPECT_EQ(ZarvoMemory_Dup("abc", 3), nullptr);
}

TEST(ZarvoMemoryTest, DupCopiesIntoAPaddedBlock) {
  HeapSpy spy;
  char* copy = static_cast<char*>(ZarvoMemory_Dup("hello", 5));
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(spy.Calls().size(), 1u);
  // 5 rounds up to 8, and 8 more make 16.
  EXPECT_EQ(spy.Calls()[0].size, 16u);
  EXPECT_EQ(std::memcmp(copy, "hello", 5), 0);
  ZarvoMemory_DebugFree("t.c", 1, copy);
  EXPECT_EQ(ZarvoMemory_Dup(nullptr, 4), nullptr);
}

}  // namespace
