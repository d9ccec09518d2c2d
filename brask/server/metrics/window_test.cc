#include "brask/server/metrics/window.h"

#include "base/eventually.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

namespace brask::server {
namespace {

using namespace std::chrono_literals;
constexpr int64_t kMs = 1000000;  // nanoseconds
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Polls until n tasks wait on the clock, each for a time still ahead: every reset task woken by
// the last Advance has made its check and sleeps again.
void WaitResetChecks(base::FakeClock& clock, int n) {
  ASSERT_TRUE(base::Eventually([&] { return clock.Settled(n); }, std::chrono::seconds(30)));
}

struct WindowTest : ::testing::Test {
  base::FakeClock clock;  // wall time starts on a whole second
  delayWindow delay;
  errCodeWindow codes;
  void SetUp() override {
    ASSERT_TRUE(delay.Init(1s, 60, clock).ok());
    ASSERT_TRUE(codes.Init(1s, 60, clock).ok());
    clock.WaitForSleepers(2);  // both reset tasks wait for their first tick
  }
};

// The index runs round a ring of 121 slices, one step a slice (the readings of a wrap:
// RingWrapClearsStaleSlices).
TEST_F(WindowTest, RingHasTwiceTheWindowPlusOne) {
  const int64_t i = delay.locationIndex();
  clock.Advance(1s);
  EXPECT_EQ(delay.locationIndex(), (i + 1) % 121);
  clock.Advance(120s);  // 121 slices on: the same place
  EXPECT_EQ(delay.locationIndex(), i);
}

TEST_F(WindowTest, HundredTwentyCallsOfTenMillis) {
  for (int s = 0; s < 60; ++s) {
    delay.setDur(10 * kMs);
    delay.setDur(10 * kMs);
    if (s < 59) clock.Advance(1s);
  }
  EXPECT_EQ(delay.getStats(), (DelayStats{10 * kMs, 10 * kMs, 10 * kMs, 2}));
}

TEST_F(WindowTest, OneCallReadsInTheSameSlice) {
  delay.setDur(5 * kMs);
  EXPECT_EQ(delay.getStats(), (DelayStats{5 * kMs, 5 * kMs, 5 * kMs, 0}));  // 1 call / 60 s
}

TEST_F(WindowTest, EmptyWindowGivesTheExtremeMarkers) {
  EXPECT_EQ(delay.getStats(), (DelayStats{kMin, kMax, 0, 0}));
  EXPECT_TRUE(codes.getStats().empty());
}

// A zero duration (a "ping") is a call like any other: it counts for min and avg as well.
TEST_F(WindowTest, ZeroDurationCountsAsACall) {
  delay.setDur(0);
  delay.setDur(8 * kMs);
  EXPECT_EQ(delay.getStats(), (DelayStats{8 * kMs, 0, 4 * kMs, 0}));
  clock.Advance(1s);
  delay.setDur(0);  // first call of a fresh slice
  EXPECT_EQ(delay.getStats(), (DelayStats{8 * kMs, 0, 8 * kMs / 3, 0}));
}

TEST_F(WindowTest, MixedSlicesCombine) {
  const int64_t durs[] = {3 * kMs, 1 * kMs, 7 * kMs, 5 * kMs};
  for (int64_t d : durs) {
    delay.setDur(d);
    clock.Advance(2s);
  }
  EXPECT_EQ(delay.getStats(), (DelayStats{7 * kMs, 1 * kMs, 4 * kMs, 0}));
}

TEST(WindowShortTest, WindowBelowOneSecondHasNoRate) {
  base::FakeClock clock;
  delayWindow w;
  ASSERT_TRUE(w.Init(100ms, 5, clock).ok());
  for (int i = 0; i < 50; ++i) w.setDur(kMs);
  EXPECT_EQ(w.getStats(), (DelayStats{kMs, kMs, kMs, 0}));
}

// A call stays in readings while its slice is among the last winSize slices.
TEST_F(WindowTest, SliceLeavesAfterWinSizeSlices) {
  delay.setDur(1 * kMs);
  codes.setErrCode(7);
  clock.Advance(4s);  // three empty slices between
  delay.setDur(2 * kMs);
  EXPECT_EQ(delay.getStats(), (DelayStats{2 * kMs, 1 * kMs, kMs + kMs / 2, 0}));
  clock.Advance(55s);  // first slice is now 59 slices back
  EXPECT_EQ(delay.getStats().min, 1 * kMs);
  EXPECT_EQ(codes.getStats(), (std::map<int64_t, int64_t>{{7, 1}}));
  clock.Advance(1s);
  EXPECT_EQ(delay.getStats(), (DelayStats{2 * kMs, 2 * kMs, 2 * kMs, 0}));
  EXPECT_TRUE(codes.getStats().empty());
}

// Coming round the ring to a slice used before: its old contents must be gone.
TEST_F(WindowTest, RingWrapClearsStaleSlices) {
  delay.setDur(1 * kMs);  // slice s
  codes.setErrCode(1);
  for (int64_t d : {2, 3, 4}) {
    clock.Advance(30s);
    delay.setDur(d * kMs);
    codes.setErrCode(d);
  }
  clock.Advance(31s);  // 121 slices after s: the same ring position
  EXPECT_EQ(delay.getStats(), (DelayStats{4 * kMs, 4 * kMs, 4 * kMs, 0}));
  EXPECT_EQ(codes.getStats(), (std::map<int64_t, int64_t>{{4, 1}}));
}

// A whole window without updates: the reset task empties the ring, so that coming back to
// the same ring position reads empty.
TEST_F(WindowTest, SilenceResets) {
  delay.setDur(5 * kMs);
  codes.setErrCode(0);
  clock.Advance(60s);
  WaitResetChecks(clock, 2);  // both windows' reset tasks
  clock.Advance(61s);         // the same ring position as the call, with the cursor never moved
  EXPECT_EQ(delay.getStats(), (DelayStats{kMin, kMax, 0, 0}));
  EXPECT_TRUE(codes.getStats().empty());
}

TEST_F(WindowTest, CodesCountedPerCode) {
  for (int64_t c : {0, 0, 10110, 0}) codes.setErrCode(c);
  EXPECT_EQ(codes.getStats(), (std::map<int64_t, int64_t>{{0, 3}, {10110, 1}}));
  clock.Advance(1s);
  codes.setErrCode(10110);
  codes.setErrCode(-1);
  EXPECT_EQ(codes.getStats(1s), (std::map<int64_t, int64_t>{{-1, 1}, {0, 3}, {10110, 2}}));
}

TEST(WindowInitTest, RefusesNonPositiveSettingsNamingTheKey) {
  struct Case {
    std::chrono::nanoseconds slice;
    int64_t size;
    const char* key;
  } cases[] = {{0s, 60, "timePerSlice"},
               {-1s, 60, "timePerSlice"},
               {1s, 0, "winSize"},
               {1s, -5, "winSize"},
               {1s, slidingWindowBase::kMaxWinSize + 1, "winSize"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    delayWindow d;
    errCodeWindow e;
    base::Status sd = d.Init(c.slice, c.size);
    base::Status se = e.Init(c.slice, c.size);
    ASSERT_FALSE(sd.ok());
    ASSERT_FALSE(se.ok());
    EXPECT_NE(sd.text().find(c.key), std::string::npos) << sd.text();
    EXPECT_EQ(sd.text(), se.text());
  }
  delayWindow unset;  // never initialised: readings are empty, updates are dropped
  unset.setDur(1);
  EXPECT_EQ(unset.getStats(), (DelayStats{kMin, kMax, 0, 0}));
}

TEST(WindowConcurrencyTest, ParallelUpdatesAndReadings) {
  base::FakeClock clock;  // time stands still: no slice moves, so every count is exact
  delayWindow delay;
  errCodeWindow codes;
  ASSERT_TRUE(delay.Init(1s, 60, clock).ok());
  ASSERT_TRUE(codes.Init(1s, 60, clock).ok());
  // The cursor starts at slice 0, not at the clock's: a reading moves it there first, so that no
  // update races the clearing of that first move.
  (void)delay.getStats();
  (void)codes.getStats();
  constexpr int kThreads = 4, kCalls = 5000;
  std::vector<std::jthread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        delay.setDur((i % 10 + 1) * kMs);
        codes.setErrCode(i % 3 == 0 ? t : 100 + i % 2);
      }
    });
  std::jthread reader([&] {
    for (int i = 0; i < 200; ++i) {
      (void)delay.getStats();
      (void)codes.getStats();
    }
  });
  ts.clear();
  reader.join();
  EXPECT_EQ(delay.getStats(),
            (DelayStats{10 * kMs, 1 * kMs, 5 * kMs + kMs / 2, kThreads * kCalls / 60}));
  int64_t total = 0;
  for (const auto& [code, n] : codes.getStats()) total += n;
  EXPECT_EQ(total, kThreads * kCalls);
}

}  // namespace
}  // namespace brask::server
