/*
 * Tests the list, the queue and the dictionary through their C functions and, where these do not
 * show enough, by reading the structs. Small integers cast to pointers serve as items, so there is
 * nothing behind them to free. Items walks a list and checks its size and tail; EntryOf finds a
 * dictionary record and checks its bucket. HeapSpy counts heap calls and makes chosen allocations
 * fail. The two fixtures give their tests a fresh container and empty it afterwards.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "luac_framework/lib/common/list/Qorvdict.h"
#include "luac_framework/lib/common/list/Qorvlist.h"
#include "luac_framework/lib/common/list/Qorvqueue.h"
#include "test/support/heap_spy.h"

namespace {

using zarvo::testing::HeapCall;
using zarvo::testing::HeapSpy;

void* P(intptr_t v) { return reinterpret_cast<void*>(v); }

// The carried values from head to tail, checking size and tail on the way.
std::vector<intptr_t> Items(const Qorvlist& l) {
  std::vector<intptr_t> out;
  const Qorvlist_node* last = nullptr;
  for (const Qorvlist_node* n = l.head; n != nullptr; n = n->next) {
    out.push_back(reinterpret_cast<intptr_t>(n->data));
    last = n;
  }
  EXPECT_EQ(l.size, out.size());
  EXPECT_EQ(l.tail, last);
  return out;
}

// TearDown pops and releases the nodes still linked, so a test releases just those it has taken
// out or never linked.
class ListTest : public ::testing::Test {
 protected:
  void SetUp() override { Qorvlist_init(&list_); }
  void TearDown() override {
    while (Qorvlist_node* n = Qorvlist_pop_front(&list_)) Qorvlist_node_release(n);
  }
  Qorvlist_node* Node(intptr_t v) { return Qorvlist_node_new(P(v), 0, nullptr); }
  Qorvlist list_;
};

// Grows the list to 0..4 by inserting at the ends and in the middle, then shrinks it from both
// sides. Inserting 4 behind the tail must move the tail, and inserting 0 before the head must move
// the head.
TEST_F(ListTest, EveryOperationKeepsHeadTailAndSize) {
  using V = std::vector<intptr_t>;
  Qorvlist_push_back(&list_, Node(2));
  EXPECT_EQ(Items(list_), V({2}));
  Qorvlist_push_front(&list_, Node(1));
  EXPECT_EQ(Items(list_), V({1, 2}));
  Qorvlist_node* four = Node(4);
  Qorvlist_insert_after(&list_, four, list_.tail);
  EXPECT_EQ(Items(list_), V({1, 2, 4}));
  Qorvlist_insert_before(&list_, Node(3), four);
  EXPECT_EQ(Items(list_), V({1, 2, 3, 4}));
  Qorvlist_insert_before(&list_, Node(0), list_.head);
  EXPECT_EQ(Items(list_), V({0, 1, 2, 3, 4}));
  EXPECT_EQ(Qorvlist_node_get(Qorvlist_node_at(&list_, 3)), P(3));
  EXPECT_EQ(Qorvlist_node_at(&list_, 5), nullptr);
  EXPECT_EQ(Qorvlist_peek_prev(&list_, four), Qorvlist_node_at(&list_, 3));
  EXPECT_EQ(Qorvlist_peek_prev(&list_, list_.head), nullptr);

  ASSERT_EQ(Qorvlist_remove(&list_, four), 0);  // the tail: the tail moves back
  Qorvlist_node_release(four);
  EXPECT_EQ(Items(list_), V({0, 1, 2, 3}));
  Qorvlist_node* back = Qorvlist_pop_back(&list_);
  EXPECT_EQ(back->data, P(3));
  Qorvlist_node_release(back);
  // front stays allocated after the pop, to serve as a valid pointer to a non-member in the checks
  // below.
  Qorvlist_node* front = Qorvlist_pop_front(&list_);
  EXPECT_EQ(front->data, P(0));
  EXPECT_EQ(Items(list_), V({1, 2}));

  // A node that is not a member changes nothing.
  EXPECT_EQ(Qorvlist_remove(&list_, front), -1);
  Qorvlist_node* stray = Node(9);
  EXPECT_EQ(Qorvlist_insert_before(&list_, stray, front), -1);
  Qorvlist_node_release(stray);
  EXPECT_EQ(Qorvlist_peek_prev(&list_, front), nullptr);
  EXPECT_EQ(Items(list_), V({1, 2}));
  Qorvlist_node_release(front);

  auto is = [](const void* key, const void* data) { return key == data ? 1 : 0; };
  EXPECT_EQ(Qorvlist_node_get(Qorvlist_search(&list_, is, P(2))), P(2));
  EXPECT_EQ(Qorvlist_search(&list_, is, P(7)), nullptr);
}

// Runs pop_front first and pop_back second on the same list; an end left stale by the first round
// would show in the second.
TEST_F(ListTest, PoppingTheOnlyNodeEmptiesBothEnds) {
  for (int from_back = 0; from_back < 2; ++from_back) {
    Qorvlist_push_back(&list_, Node(1));
    Qorvlist_node* n = from_back ? Qorvlist_pop_back(&list_) : Qorvlist_pop_front(&list_);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(list_.head, nullptr);
    EXPECT_EQ(list_.tail, nullptr);
    EXPECT_EQ(list_.size, 0u);
    EXPECT_TRUE(Qorvlist_empty(&list_));
    Qorvlist_node_release(n);
  }
  EXPECT_EQ(Qorvlist_pop_back(&list_), nullptr);
  EXPECT_EQ(Qorvlist_pop_front(&list_), nullptr);
}

TEST(ListNodeTest, PayloadFollowsTheNodeInOneBlock) {
  HeapSpy spy;
  void* payload = nullptr;
  Qorvlist_node* n = Qorvlist_node_new(nullptr, 24, &payload);
  ASSERT_NE(n, nullptr);
  // One allocation for node and payload together means that Qorvlist_node_release frees both.
  ASSERT_EQ(spy.Count(HeapCall::kMalloc), 1);
  EXPECT_EQ(payload, static_cast<void*>(n + 1));
  EXPECT_EQ(n->data, payload);  // a NULL data is the payload
  Qorvlist_node_release(n);
  n = Qorvlist_node_new(P(5), 8, nullptr);
  EXPECT_EQ(n->data, P(5));
  Qorvlist_node_release(n);
  spy.FailAfter(0);
  EXPECT_EQ(Qorvlist_node_new(P(1), 0, nullptr), nullptr);
}

// The node n is on the stack and must not be linked or freed; the calls that get it have a NULL
// header and leave it alone. For NULL, queue and dictionary calls with a status return -1 where
// the list returns 0.
TEST(ListNullTest, NullHeadersAndNodesAreNoOps) {
  Qorvlist_node n{};
  EXPECT_EQ(Qorvlist_size(nullptr), 0u);
  EXPECT_EQ(Qorvlist_empty(nullptr), 1);
  EXPECT_EQ(Qorvlist_init(nullptr), 0);
  EXPECT_EQ(Qorvlist_push_back(nullptr, &n), 0);
  EXPECT_EQ(Qorvlist_push_front(nullptr, &n), 0);
  EXPECT_EQ(Qorvlist_pop_back(nullptr), nullptr);
  EXPECT_EQ(Qorvlist_pop_front(nullptr), nullptr);
  EXPECT_EQ(Qorvlist_peek_front(nullptr), nullptr);
  EXPECT_EQ(Qorvlist_peek_next(nullptr, &n), nullptr);
  EXPECT_EQ(Qorvlist_node_at(nullptr, 0), nullptr);
  EXPECT_EQ(Qorvlist_search(nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(Qorvlist_node_get(nullptr), nullptr);
  EXPECT_EQ(Qorvlist_release(nullptr), 0);
  EXPECT_EQ(Qorvlist_node_release(nullptr), 0);
  EXPECT_EQ(Qorvq_init(nullptr), -1);
  EXPECT_EQ(Qorvq_push(nullptr, P(1)), -1);
  EXPECT_EQ(Qorvq_pop(nullptr), nullptr);
  EXPECT_EQ(Qorvq_size(nullptr), 0u);
  EXPECT_EQ(Qorvq_empty(nullptr), 1);
  EXPECT_EQ(Qorvq_uninit(nullptr), -1);
  EXPECT_EQ(Qorvdict_get(nullptr, "a"), nullptr);
  void* v = P(1);
  EXPECT_EQ(Qorvdict_set(nullptr, "a", &v), -1);
  EXPECT_EQ(Qorvdict_remove(nullptr, "a"), nullptr);
}

// Three pushes and pops leave three spare nodes. Pushes 4 to 6 use them up without a malloc, so
// push 7 needs memory and gets -2. The size of 2 after popping 4 shows that the failed push added
// nothing.
TEST(QueueTest, FifoOrderAndNodesAreRecycled) {
  Qorvq* q = Qorvq_new();
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(Qorvq_pop(q), nullptr);
  for (intptr_t i = 1; i <= 3; ++i) ASSERT_EQ(Qorvq_push(q, P(i)), 0);
  EXPECT_EQ(Qorvq_size(q), 3u);
  for (intptr_t i = 1; i <= 3; ++i) EXPECT_EQ(Qorvq_pop(q), P(i));
  EXPECT_TRUE(Qorvq_empty(q));
  {
    HeapSpy spy;
    for (intptr_t i = 4; i <= 6; ++i) ASSERT_EQ(Qorvq_push(q, P(i)), 0);
    EXPECT_EQ(spy.Count(HeapCall::kMalloc), 0);
    spy.FailAfter(0);
    EXPECT_EQ(Qorvq_push(q, P(7)), -2);  // no spare node left and none to be had
  }
  EXPECT_EQ(Qorvq_pop(q), P(4));
  EXPECT_EQ(Qorvq_size(q), 2u);
  while (Qorvq_pop(q) != nullptr) {
  }
  {
    HeapSpy spy;
    EXPECT_EQ(Qorvq_uninit(q), 0);
    EXPECT_EQ(spy.Count(HeapCall::kFree), 3);
  }
  Qorvq_release(q);
}

// The entry record of key, found through the buckets.
const Qorvdict_entry* EntryOf(const Qorvdict& d, const char* key) {
  // Scans the buckets one by one instead of hashing key, so that finding the record does not rest
  // on the hash being checked. With 64 buckets the mask is 63: the low six bits of the hash choose
  // the bucket.
  for (uint32_t b = 0; b < d.bucketCount; ++b) {
    for (const Qorvlist_node* n = d.buckets[b].head; n != nullptr; n = n->next) {
      const auto* e = static_cast<const Qorvdict_entry*>(n->data);
      if (std::strcmp(e->key, key) == 0) {
        EXPECT_EQ(b, e->hash & (d.bucketCount - 1)) << key;
        return e;
      }
    }
  }
  return nullptr;
}

// Computes the expected hash apart from the dictionary. The step grows with the length: 3 bytes
// give step 1, so every byte counts, and 40 bytes give (40 >> 5) + 1 = 2, so l runs 40, 38, down
// to 2. The empty key skips the loop and yields the start value. Because l >= step holds before
// each subtraction, l cannot wrap below 0.
uint32_t ReferenceHash(const std::string& key) {
  const uint32_t len = static_cast<uint32_t>(key.size());
  uint32_t h = len ^ 0x83885780u;
  const uint32_t step = (len >> 5) + 1;
  for (uint32_t l = len; l >= step; l -= step) {
    h ^= (h << 5) + (h >> 2) + static_cast<unsigned char>(key[l - 1]);
  }
  return h;
}

class DictTest : public ::testing::Test {
 protected:
  void TearDown() override { Qorvdict_uninit(&dict_); }
  // Drops the old value that Qorvdict_set hands back; tests that care about it call Qorvdict_set
  // themselves.
  int Set(const char* key, intptr_t v) {
    void* value = P(v);
    return Qorvdict_set(&dict_, key, &value);
  }
  Qorvdict dict_{};
};

TEST_F(DictTest, KeysHashAsDocumented) {
  ASSERT_EQ(Qorvdict_init(&dict_, 64), 0);
  ASSERT_EQ(Set("", 1), 0);
  ASSERT_NE(EntryOf(dict_, ""), nullptr);
  EXPECT_EQ(EntryOf(dict_, "")->hash, 0x83885780u);
  EXPECT_EQ(Qorvdict_get(&dict_, ""), P(1));

  // A 40-byte key uses every second byte counted from its end: changing a byte at an even
  // distance from the end changes nothing.
  std::string key(40, 'k');
  for (int i = 0; i < 40; ++i) key[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(Set(key.c_str(), 2), 0);
  const uint32_t h = EntryOf(dict_, key.c_str())->hash;
  EXPECT_EQ(h, ReferenceHash(key));
  std::string skipped = key;
  skipped[38] = '#';  // l = 39 is not visited (l = 40, 38, 36, ...)
  std::string used = key;
  used[39] = '#';  // l = 40 is
  ASSERT_EQ(Set(skipped.c_str(), 3), 0);
  ASSERT_EQ(Set(used.c_str(), 4), 0);
  EXPECT_EQ(EntryOf(dict_, skipped.c_str())->hash, h);
  EXPECT_NE(EntryOf(dict_, used.c_str())->hash, h);
  EXPECT_EQ(Qorvdict_get(&dict_, skipped.c_str()), P(3));  // same hash, different key
  EXPECT_EQ(Qorvdict_get(&dict_, key.c_str()), P(2));
  ASSERT_EQ(Set("abc", 5), 0);
  EXPECT_EQ(EntryOf(dict_, "abc")->hash, ReferenceHash("abc"));
}

// With no bucket to put an entry in, a set is refused like a failed allocation and the caller
// keeps the value.
TEST_F(DictTest, ZeroBucketsRefuseEverySet) {
  ASSERT_EQ(Qorvdict_init(&dict_, 0), 0);
  void* value = P(9);
  EXPECT_EQ(Qorvdict_set(&dict_, "a", &value), -2);
  EXPECT_EQ(value, P(9));
  EXPECT_EQ(Qorvdict_get(&dict_, "a"), nullptr);
  EXPECT_EQ(Qorvdict_remove(&dict_, "a"), nullptr);
}

// Follows the count against the size: b finds 1 entry in 1 bucket, so the table doubles to 2.
// Removing a leaves 1 of 2, which is not below half, so the size stays; removing b leaves 0, and
// it halves to 1.
TEST_F(DictTest, OneBucketDoublesAndShrinksBack) {
  ASSERT_EQ(Qorvdict_init(&dict_, 1), 0);
  ASSERT_EQ(Set("a", 1), 0);
  EXPECT_EQ(dict_.bucketCount, 1u);
  ASSERT_EQ(Set("b", 2), 0);
  EXPECT_EQ(dict_.bucketCount, 2u);
  EXPECT_EQ(dict_.count, 2u);
  EXPECT_EQ(Qorvdict_remove(&dict_, "a"), P(1));
  EXPECT_EQ(dict_.bucketCount, 2u);
  EXPECT_EQ(Qorvdict_remove(&dict_, "b"), P(2));
  EXPECT_EQ(dict_.bucketCount, 1u);
  EXPECT_EQ(dict_.count, 0u);
  EXPECT_EQ(Qorvdict_remove(&dict_, "b"), nullptr);
}

TEST_F(DictTest, ExistingKeyHandsTheOldValueBack) {
  ASSERT_EQ(Qorvdict_init(&dict_, 4), 0);
  ASSERT_EQ(Set("k", 1), 0);
  void* value = P(2);
  ASSERT_EQ(Qorvdict_set(&dict_, "k", &value), 0);
  EXPECT_EQ(value, P(1));
  EXPECT_EQ(dict_.count, 1u);
  EXPECT_EQ(Qorvdict_get(&dict_, "k"), P(2));
  value = P(3);
  ASSERT_EQ(Set("new", 3), 0);
  void* v = P(4);
  ASSERT_EQ(Qorvdict_set(&dict_, "new2", &v), 0);
  EXPECT_EQ(v, nullptr);  // a new key clears the caller's variable
}

TEST_F(DictTest, FailedAllocationsStoreNothingAndKeepTheValue) {
  ASSERT_EQ(Qorvdict_init(&dict_, 1), 0);
  ASSERT_EQ(Set("a", 1), 0);
  // The doubling fails; then the doubling works and the key copy fails; then (no doubling
  // needed any more) the entry fails.
  for (int successes : {0, 1, 1}) {
    SCOPED_TRACE(successes);
    void* value = P(7);
    int rc;
    {
      // The spy covers this one call, so the checks after it run with normal allocation.
      HeapSpy spy;
      spy.FailAfter(successes);
      rc = Qorvdict_set(&dict_, "b", &value);
    }
    EXPECT_EQ(rc, -2);
    EXPECT_EQ(value, P(7));
    EXPECT_EQ(Qorvdict_get(&dict_, "b"), nullptr);
    EXPECT_EQ(dict_.count, 1u);
    EXPECT_EQ(Qorvdict_get(&dict_, "a"), P(1));
  }
  // The doubling done in the second round stays, although the set that asked for it failed.
  EXPECT_EQ(dict_.bucketCount, 2u);
  EXPECT_EQ(Set("b", 2), 0);
  EXPECT_EQ(Qorvdict_get(&dict_, "b"), P(2));
}

// Compares the dictionary with std::map over 20000 sets and removals on 300 keys. About two of
// three operations are sets, so some 200 keys are present once the run settles. The fixed seed
// repeats the same sequence in each run.
TEST_F(DictTest, RandomRunMatchesAReferenceMap) {
  ASSERT_EQ(Qorvdict_init(&dict_, 2), 0);
  std::map<std::string, intptr_t> ref;
  std::mt19937 rng(11);
  for (int step = 0; step < 20000; ++step) {
    const std::string key = "k" + std::to_string(rng() % 300);
    const unsigned op = rng() % 3;
    if (op < 2) {
      // Starts at 1, because a value of 0 would be a NULL pointer and look like a missing key.
      const intptr_t v = step + 1;
      void* value = P(v);
      ASSERT_EQ(Qorvdict_set(&dict_, key.c_str(), &value), 0);
      auto it = ref.find(key);
      EXPECT_EQ(value, it == ref.end() ? nullptr : P(it->second));
      ref[key] = v;
    } else {
      auto it = ref.find(key);
      EXPECT_EQ(Qorvdict_remove(&dict_, key.c_str()), it == ref.end() ? nullptr : P(it->second));
      if (it != ref.end()) ref.erase(it);
    }
    ASSERT_EQ(dict_.count, ref.size());
    ASSERT_LE(dict_.count, dict_.bucketCount);
    // Runs at 21 of the steps, step 0 included, to keep the full comparison affordable. Adding up
    // the bucket sizes finds nodes that count misses or that linger after a removal.
    if (step % 997 == 0) {
      for (const auto& [k, v] : ref) ASSERT_EQ(Qorvdict_get(&dict_, k.c_str()), P(v)) << k;
      uint32_t total = 0;
      for (uint32_t b = 0; b < dict_.bucketCount; ++b) total += Qorvlist_size(&dict_.buckets[b]);
      ASSERT_EQ(total, dict_.count);
    }
  }
}

}  // namespace
