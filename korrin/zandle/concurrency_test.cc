// Many tasks build and flush events at once while a reader takes the remembered values.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "korrin/zandle/event.h"
#include "korrin/zandle/test_support.h"

namespace korrin::zandle {
namespace {

using testing::kSid;

// Adds nothing to the shared fixture; the name keeps these tests in a group of their own.
class ZandleConcurrencyTest : public testing::ZandleTest {};

TEST_F(ZandleConcurrencyTest, RememberedValuesAreNeverTornAndEveryFlushIsCounted) {
  constexpr int kWriters = 4;
  constexpr int kEvents = 500;
  // The queues are created with 1000 and 500 for 2000 events in total. Nothing here takes events
  // out, so their final sizes can be compared with the counters.
  auto q = std::make_shared<EventQueue>(kWriters * kEvents / 2);
  auto spill = std::make_shared<EventQueue>(kWriters * kEvents / 4);
  InstallQueues({{q, std::make_shared<EventQueue>(0)}, spill, {}});
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      // Takes the three values in one call; fetching them one at a time could mix two writers even
      // if each were stored correctly.
      const OnceValues v = Once();
      if (v.onceServiceName.empty()) continue;
      // Each writer uses one service name, its port and its type together.
      const std::string n = v.onceServiceName.substr(3);
      EXPECT_EQ(v.oncePort, "port-" + n);
      EXPECT_EQ(std::to_string(v.onceType), n);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w] {
      // Writer 2, for example, uses "svc2007", "port-2007" and type 2007, so a mixed set is
      // recognisable.
      const std::string n = std::to_string(w * 1000 + 7);
      for (int i = 0; i < kEvents; ++i) {
        auto ev = NewEventWithNamePort(w * 1000 + 7, kSid, "svc" + n, "port-" + n);
        ev->WithEndpoint("ip").Output("o", "v");
        EXPECT_TRUE(ev->Flush().ok());
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set only after the writers have finished, so that the reader keeps checking during all of
  // their work.
  done = true;
  reader.join();
  const auto& g = gauges();
  EXPECT_EQ(g.flushSuccessGauge + g.flushSpillGauge + g.flushFailedGauge, kWriters * kEvents);
  EXPECT_EQ(static_cast<std::size_t>(g.flushSuccessGauge.load()), q->size());
  EXPECT_EQ(static_cast<std::size_t>(g.flushSpillGauge.load()), spill->size());
}

}  // namespace
}  // namespace korrin::zandle
