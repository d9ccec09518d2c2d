/*
 * Checks the byte ring through its calls and, where positions matter, through its fields. Tests
 * hold a ring in a Buffer, which gives its reference back at the end of the scope, and look at
 * content through Peek, which reads a slice so that the ring itself keeps its data. The fixed
 * cases use small capacities, so that a few bytes are enough to pass the end of the storage. The
 * last test runs random operations on a ring and a deque side by side and compares them after each
 * step.
 */
#include "luac_framework/lib/common/rbuffer/rbuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "test/support/heap_spy.h"
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"

namespace {

using zarvo::testing::HeapSpy;

// Every readable byte, not consumed.
std::string Peek(rbuffer* b) {
  // A count of 0 would give NULL, so an empty ring asks for 1 byte; offset 0 is then at the data
  // size and the slice comes back without storage. That, or a NULL slice, ends as an empty string,
  // since the size and release calls accept both.
  rbuffer* copy = rbuffer_sub(b, 0, rbuffer_datasize(b) == 0 ? 1 : rbuffer_datasize(b));
  std::string out(rbuffer_datasize(copy), '\0');
  if (!out.empty()) rbuffer_read(copy, out.data(), static_cast<uint32_t>(out.size()));
  rbuffer_release(copy);
  return out;
}

// Gives back one reference instead of freeing outright, so a ring with further references outlives
// its Buffer.
struct BufferDeleter {
  void operator()(rbuffer* b) const { rbuffer_release(b); }
};
using Buffer = std::unique_ptr<rbuffer, BufferDeleter>;

TEST(RbufferTest, WriteWrapsAndPointersOfferContiguousRuns) {
  Buffer b(rbuffer_new(4));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(rbuffer_write(b.get(), "abc", 3), 3u);
  char out[8] = {};
  EXPECT_EQ(rbuffer_read(b.get(), out, 2), 2u);
  EXPECT_EQ(std::string(out, 2), "ab");
  // One byte is left at index 2 and wpos is 3, so 'd' goes to index 3 and "ef" to 0 and 1. The
  // storage now holds "efcd", read from index 2.
  EXPECT_EQ(rbuffer_write(b.get(), "def", 3), 3u);  // 1 byte at the end, 2 at the start
  EXPECT_EQ(rbuffer_datasize(b.get()), 4u);
  EXPECT_EQ(rbuffer_spacesize(b.get()), 0u);
  // rpos is 2 as well: equal positions occur in a full ring and in an empty one, so the data size
  // has to tell them apart.
  EXPECT_EQ(b->wpos, 2u);
  uint32_t n = 99;
  EXPECT_EQ(rbuffer_get_wptr(b.get(), &n), nullptr);  // full
  EXPECT_EQ(n, 0u);
  uint8_t* r = rbuffer_get_rptr(b.get(), &n);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(n, 2u);  // "cd" up to the end of the storage, not all 4
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r), 2), "cd");
  EXPECT_EQ(Peek(b.get()), "cdef");
  EXPECT_EQ(rbuffer_write(b.get(), "x", 1), 0u);

  // Asking for 8 is cut to the 4 bytes held. If the positions stayed at 2, the next write pointer
  // would offer 2 bytes instead of the whole capacity.
  EXPECT_EQ(rbuffer_read(b.get(), out, 8), 4u);  // everything: both positions return to 0
  EXPECT_EQ(std::string(out, 4), "cdef");
  EXPECT_EQ(b->rpos, 0u);
  EXPECT_EQ(b->wpos, 0u);
  uint8_t* w = rbuffer_get_wptr(b.get(), &n);
  EXPECT_EQ(w, b->storage);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(rbuffer_get_rptr(b.get(), &n), nullptr);
  EXPECT_EQ(rbuffer_write(b.get(), "123456", 6), 4u);  // cut to the free space
  EXPECT_TRUE(rbuffer_readable(b.get(), 4));
  EXPECT_FALSE(rbuffer_readable(b.get(), 5));
  EXPECT_FALSE(rbuffer_writeable(b.get(), 1));
  rbuffer_reset(b.get());
  EXPECT_TRUE(rbuffer_writeable(b.get(), 4));
  EXPECT_EQ(rbuffer_datasize(b.get()), 0u);
}

TEST(RbufferTest, DoneCallsAreCutToWhatWasOffered) {
  Buffer b(rbuffer_new(8));
  uint32_t n = 0;
  uint8_t* w = rbuffer_get_wptr(b.get(), &n);
  ASSERT_EQ(n, 8u);
  std::memcpy(w, "abcde", 5);
  rbuffer_writedone(b.get(), 5);
  EXPECT_EQ(rbuffer_datasize(b.get()), 5u);
  rbuffer_readdone(b.get(), 3);
  // 5 written and 3 read leave 6 bytes free: 3 at indexes 5 to 7 and 3 at the start, which need a
  // second call.
  w = rbuffer_get_wptr(b.get(), &n);
  EXPECT_EQ(n, 3u);  // up to the end of the storage
  // Cut to the 3 bytes offered: the data grows from 2 to 5, and wpos moves from 5 to 8, which
  // wraps to 0.
  rbuffer_writedone(b.get(), 100);
  EXPECT_EQ(rbuffer_datasize(b.get()), 5u);
  EXPECT_EQ(b->wpos, 0u);
  rbuffer_get_rptr(b.get(), &n);
  EXPECT_EQ(n, 5u);
  rbuffer_readdone(b.get(), 100);
  EXPECT_EQ(rbuffer_datasize(b.get()), 0u);
  EXPECT_EQ(rbuffer_spacesize(b.get()), 8u);
  EXPECT_EQ(b->rpos, 0u);
  EXPECT_EQ(b->wpos, 0u);
}

TEST(RbufferTest, CloneSubAndAppend) {
  Buffer empty(rbuffer_new(4));
  EXPECT_EQ(rbuffer_clone(empty.get()), nullptr);

  Buffer b(rbuffer_new(6));
  rbuffer_write(b.get(), "abcdef", 6);
  char skip[4];
  rbuffer_read(b.get(), skip, 4);
  rbuffer_write(b.get(), "gh", 2);  // data "efgh", wrapping
  // The clone keeps the capacity of 6 although the data is 4 bytes; the slice below is sized by
  // what it holds.
  Buffer clone(rbuffer_clone(b.get()));
  ASSERT_NE(clone, nullptr);
  EXPECT_NE(clone->storage, b->storage);
  EXPECT_EQ(clone->capacity, 6u);
  EXPECT_EQ(Peek(clone.get()), "efgh");
  EXPECT_EQ(clone->base.refCount, 1u);

  // Offset 1 of 4 readable bytes leaves 3, so the count of 10 is cut to 3.
  Buffer sub(rbuffer_sub(b.get(), 1, 10));
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->capacity, 3u);
  EXPECT_EQ(Peek(sub.get()), "fgh");
  EXPECT_EQ(rbuffer_datasize(b.get()), 4u);  // not consumed
  // Offset 4 equals the data size but is below the capacity of 6, so an object without storage
  // comes back. Offset 6 below reaches the capacity and gives NULL.
  Buffer at_end(rbuffer_sub(b.get(), 4, 2));
  ASSERT_NE(at_end, nullptr);
  EXPECT_EQ(at_end->storage, nullptr);
  EXPECT_EQ(at_end->capacity, 0u);
  EXPECT_EQ(rbuffer_sub(b.get(), 6, 1), nullptr);
  EXPECT_EQ(rbuffer_sub(b.get(), 0, 0), nullptr);

  // One of 5 bytes is taken, so the 4 bytes of the source just fit.
  Buffer dst(rbuffer_new(5));
  rbuffer_write(dst.get(), "x", 1);
  EXPECT_EQ(rbuffer_append(dst.get(), b.get()), 4u);
  EXPECT_EQ(Peek(dst.get()), "xefgh");
  EXPECT_EQ(rbuffer_datasize(b.get()), 4u);           // the source keeps its data
  EXPECT_EQ(rbuffer_append(dst.get(), b.get()), 0u);  // full
  EXPECT_EQ(rbuffer_append(dst.get(), nullptr), 0u);
}

TEST(RbufferTest, ObjectBaseReferencesAndCloneQuery) {
  // A plain pointer, because this test counts the references itself.
  rbuffer* b = rbuffer_new(4);
  rbuffer_write(b, "ab", 2);
  EXPECT_EQ(b->base.itf->addReference(b), 2u);
  EXPECT_EQ(rbuffer_release(b), 1u);
  auto clone = reinterpret_cast<cOOPCloneMethod>(b->base.itf->query(b, "Clone"));
  ASSERT_NE(clone, nullptr);
  auto* copy = static_cast<rbuffer*>(clone(b));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(Peek(copy), "ab");
  // The name has to match in full: neither a prefix nor a longer name finds the method.
  EXPECT_EQ(b->base.itf->query(b, "Clon"), nullptr);
  EXPECT_EQ(b->base.itf->query(b, "Clone2"), nullptr);
  EXPECT_EQ(b->base.itf->query(b, nullptr), nullptr);
  EXPECT_EQ(rbuffer_release(copy), 0u);
  EXPECT_EQ(rbuffer_release(b), 0u);  // freed (the leak checker sees the rest)
}

TEST(RbufferTest, StorageAndFailures) {
  {
    HeapSpy spy;
    spy.FailAfter(1);  // the record, not the storage
    // Declared after the spy, so the ring is released while the spy still exists.
    Buffer b(rbuffer_new(16));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->storage, nullptr);
    EXPECT_EQ(b->capacity, 0u);
    EXPECT_EQ(rbuffer_write(b.get(), "a", 1), 0u);
    EXPECT_EQ(rbuffer_get_wptr(b.get(), nullptr), nullptr);
    spy.FailAfter(0);
    EXPECT_EQ(rbuffer_new(4), nullptr);
  }
  Buffer b(rbuffer_new(2));
  rbuffer_write(b.get(), "ab", 2);
  auto* mem = static_cast<uint8_t*>(ZarvoMemory_DebugAlloc("t.c", 1, 8));
  uint8_t* old = rbuffer_set_mem(b.get(), mem, 8);
  EXPECT_NE(old, nullptr);
  // The old storage belongs to the caller now and goes back to the same memory layer.
  ZarvoMemory_DebugFree("t.c", 1, old);
  EXPECT_EQ(b->capacity, 8u);
  EXPECT_EQ(rbuffer_datasize(b.get()), 0u);
  EXPECT_EQ(rbuffer_spacesize(b.get()), 8u);
  uint8_t other[4];
  // Had the ring kept this stack array, it would later be released as if it were heap memory.
  // Length 0 just detaches the current storage.
  EXPECT_EQ(rbuffer_set_mem(b.get(), other, 0), mem);  // length 0: the memory is not taken
  ZarvoMemory_DebugFree("t.c", 1, mem);
  EXPECT_EQ(b->storage, nullptr);
  EXPECT_EQ(rbuffer_set_mem(b.get(), nullptr, 4), nullptr);
  EXPECT_EQ(rbuffer_set_mem(nullptr, other, 4), nullptr);
}

TEST(RbufferTest, NullBuffersDoNothing) {
  uint32_t n = 7;
  char out[4];
  EXPECT_EQ(rbuffer_release(nullptr), 0u);
  rbuffer_reset(nullptr);
  rbuffer_writedone(nullptr, 1);
  rbuffer_readdone(nullptr, 1);
  EXPECT_EQ(rbuffer_spacesize(nullptr), 0u);
  EXPECT_EQ(rbuffer_datasize(nullptr), 0u);
  // Even 0 bytes count as not writeable without a ring.
  EXPECT_EQ(rbuffer_writeable(nullptr, 0), 0);
  EXPECT_EQ(rbuffer_readable(nullptr, 0), 0);
  EXPECT_EQ(rbuffer_get_wptr(nullptr, &n), nullptr);
  EXPECT_EQ(rbuffer_get_rptr(nullptr, nullptr), nullptr);
  EXPECT_EQ(rbuffer_write(nullptr, "a", 1), 0u);
  EXPECT_EQ(rbuffer_read(nullptr, out, 1), 0u);
  EXPECT_EQ(rbuffer_clone(nullptr), nullptr);
  EXPECT_EQ(rbuffer_sub(nullptr, 0, 1), nullptr);
  EXPECT_EQ(rbuffer_append(nullptr, nullptr), 0u);
  Buffer b(rbuffer_new(4));
  EXPECT_EQ(rbuffer_write(b.get(), nullptr, 1), 0u);
  EXPECT_EQ(rbuffer_read(b.get(), nullptr, 1), 0u);
}

TEST(RbufferTest, RandomRunMatchesAReferenceQueue) {
  // The fixed seed repeats the same sequence of operations on each run.
  std::mt19937 rng(5);
  Buffer b(rbuffer_new(37));
  std::deque<uint8_t> ref;
  // Bytes count upward and wrap at 256, far more than the 37 the ring holds, so a lost or shifted
  // byte shows up in the comparison.
  uint8_t next = 0;
  for (int step = 0; step < 20000; ++step) {
    const uint32_t n = rng() % 20;
    switch (rng() % 5) {
      case 0: {  // write
        std::vector<uint8_t> in(n);
        for (auto& c : in) c = next++;
        const uint32_t done = rbuffer_write(b.get(), in.data(), n);
        ASSERT_EQ(done, std::min<size_t>(n, 37 - ref.size()));
        ref.insert(ref.end(), in.begin(), in.begin() + done);
        // Takes back the values of refused bytes so that the sequence has no gap: with n 10 and 4
        // accepted, next goes back by 6.
        next = static_cast<uint8_t>(next - (n - done));
        break;
      }
      case 1: {  // read
        std::vector<uint8_t> out(n);
        const uint32_t done = rbuffer_read(b.get(), out.data(), n);
        ASSERT_EQ(done, std::min<size_t>(n, ref.size()));
        for (uint32_t i = 0; i < done; ++i, ref.pop_front()) ASSERT_EQ(out[i], ref.front());
        break;
      }
      case 2: {  // zero-copy write
        uint32_t run = 0;
        uint8_t* w = rbuffer_get_wptr(b.get(), &run);
        // May be less than the run offered, which tests partial use, or 0 when the ring is full
        // and w is NULL; the loop then doesn't touch w.
        const uint32_t k = std::min(run, n);
        for (uint32_t i = 0; i < k; ++i) ref.push_back(w[i] = next++);
        rbuffer_writedone(b.get(), k);
        break;
      }
      case 3: {  // zero-copy read
        uint32_t run = 0;
        uint8_t* r = rbuffer_get_rptr(b.get(), &run);
        const uint32_t k = std::min(run, n);
        for (uint32_t i = 0; i < k; ++i, ref.pop_front()) ASSERT_EQ(r[i], ref.front());
        rbuffer_readdone(b.get(), k);
        break;
      }
      default: {  // sub of a slice
        // 0 to 36, below the capacity, and the count is at least 1, so neither NULL case of
        // rbuffer_sub applies.
        const uint32_t off = rng() % 37;
        rbuffer* s = rbuffer_sub(b.get(), off, n + 1);
        ASSERT_NE(s, nullptr);
        const size_t want = off < ref.size() ? std::min<size_t>(n + 1, ref.size() - off) : 0;
        ASSERT_EQ(rbuffer_datasize(s), want);
        for (size_t i = 0; i < want; ++i) {
          uint8_t c;
          rbuffer_read(s, &c, 1);
          ASSERT_EQ(c, ref[off + i]);
        }
        rbuffer_release(s);
      }
    }
    ASSERT_EQ(rbuffer_datasize(b.get()), ref.size());
    // Free and used bytes add up to the capacity after each operation, and both positions stay
    // valid indexes: 37 itself has to become 0.
    ASSERT_EQ(rbuffer_spacesize(b.get()) + rbuffer_datasize(b.get()), 37u);
    ASSERT_LT(b->rpos, 37u);
    ASSERT_LT(b->wpos, 37u);
  }
}

}  // namespace
