/*
 * Races threads against one Library: the first test has four threads number children under a
 * shared root, the second replaces the identity while another thread makes, ends and renders
 * spans.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "korrin/vrindle/vrindle.h"

namespace korrin::vrindle {
namespace {

TEST(SpanConcurrencyTest, ConcurrentChildrenGetDistinctNumbers) {
  Library lib;
  SpanPtr root = lib.NewSpan(kServerSpan, false);
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::vector<SpanPtr>> made(kThreads);
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) made[t].push_back(root->Next(kServerSpan));
      });
    }
  }
  // The jthreads joined when the block above closed, so reading made needs no lock; each thread
  // appended only to its own made[t].
  std::set<std::string> hierarchies;
  for (const auto& list : made) {
    for (const SpanPtr& c : list) {
      EXPECT_EQ(c->traceId(), root->traceId());
      hierarchies.insert(c->spanIdHierarchy());
    }
  }
  EXPECT_EQ(hierarchies.size(), size_t{kThreads * kEach});
  // 4 * 200 = 800, so the highest child number handed out has to be 0.800.
  EXPECT_EQ(hierarchies.count("0." + std::to_string(kThreads * kEach)), 1u);
}

TEST(SpanConcurrencyTest, IdentityChangesWhileSpansAreMade) {
  Library lib;
  std::jthread writer([&] {
    for (int i = 0; i < 200; ++i) {
      lib.setGlobalConfig(i % 2 ? "bj" : "sh", "dx", "10.0.0." + std::to_string(i % 250),
                          std::to_string(5000 + i), "svc" + std::to_string(i));
    }
  });
  for (int i = 0; i < 2000; ++i) {
    SpanPtr sp = lib.NewSpan(kServerSpan, false);
    ASSERT_EQ(sp->traceId().size(), 32u);
    sp->Start().End();
    ASSERT_FALSE(sp->ToString().empty());
  }
}

}  // namespace
}  // namespace korrin::vrindle
