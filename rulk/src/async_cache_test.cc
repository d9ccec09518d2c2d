#include "rulk/src/async_cache.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/eventually.h"
#include "rulk/src/async_cache_testing.h"
#include "rulk/src/rulk_testing.h"

namespace halcor::rulk {
namespace {

// What the callbacks saw, with a wait on a deadline.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  void Add(std::string s) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(s));
    cv.notify_all();
  }
  std::size_t Count() {
    std::lock_guard lk(mu);
    return lines.size();
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return lines.size() >= n; });
  }
};
Seen* g_seen = nullptr;

int OnGet(const HbaseKeys* k, const char* params, const void* data, int len, int status, int r) {
  g_seen->Add(std::string(k->table_) + "/" + k->row_key_ + "/" + k->family_ + "/" + k->qualifier_ +
              " [" + params + "] " +
              (data ? std::string(static_cast<const char*>(data), len) : "NULL") + " " +
              std::to_string(len) + " " + std::to_string(status) + " " + std::to_string(r) +
              (AsyncCache::OnWorkerThread() ? " worker" : " caller"));
  return 0;
}

int OnPut(const HbaseKeys* k, const char* params, int status, int r) {
  g_seen->Add(std::string(k->row_key_) + " [" + params + "] " + std::to_string(status) + " " +
              std::to_string(r));
  return 0;
}

std::shared_ptr<HCall> Call(CallType type, const char* row, const char* params = nullptr) {
  auto c = std::make_shared<HCall>();
  c->set_keys(HbaseKeys{"t", row, "f", "q"});
  c->set_params(params);
  c->set_type(type);
  return c;
}

class AsyncCacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rulk_testing::EnterScratchDir("rulk_async");
    rulk_testing::StartTestLog();
  }
  void SetUp() override { g_seen = &seen_; }
  Seen seen_;
};

// Answers GET with "v-<row>", row "missing" with 30102, PUT and DELETE with 0.
int FakeHandle(HCall& c) {
  if (c.row() == "missing") return 30102;
  if (c.type() == GET) c.set_data("v-" + c.row());
  return 0;
}

TEST_F(AsyncCacheTest, CallbacksRunOnWorkersWithTheOutcome) {
  AsyncCache cache(base::Clock::Real(), FakeHandle);
  auto get = Call(GET, "r1", "user.group=vip");
  get->set_callback(reinterpret_cast<HCall::AnyCallback>(&OnGet));
  auto miss = Call(GET, "missing");
  miss->set_callback(reinterpret_cast<HCall::AnyCallback>(&OnGet));
  auto put = Call(PUT, "r2");
  put->set_callback(reinterpret_cast<HCall::AnyCallback>(&OnPut));
  // Put before the start: they wait for its workers.
  ASSERT_EQ(cache.put(get), 0);
  ASSERT_EQ(cache.put(miss), 0);
  ASSERT_EQ(cache.put(put), 0);
  cache.start(2);
  ASSERT_TRUE(seen_.WaitFor(3));
  cache.stop();
  std::sort(seen_.lines.begin(), seen_.lines.end());
  EXPECT_EQ(seen_.lines,
            (std::vector<std::string>{"r2 [] 0 0", "t/missing/f/q [] NULL 0 30102 0 worker",
                                      "t/r1/f/q [user.group=vip] v-r1 4 0 0 worker"}));
}

TEST_F(AsyncCacheTest, NullCallbackStillRunsTheCall) {
  std::atomic<int> ran{0};
  AsyncCache cache(base::Clock::Real(), [&](HCall&) { return ++ran, 0; });
  rulk_testing::LogTail log;
  ASSERT_EQ(cache.put(Call(PUT, "r")), 0);
  ASSERT_EQ(cache.put(Call(DELETE, "r")), 0);
  ASSERT_EQ(cache.put(Call(GET, "r")), 0);
  auto marker = Call(GET, "last");
  marker->set_callback(reinterpret_cast<HCall::AnyCallback>(&OnGet));
  ASSERT_EQ(cache.put(marker), 0);
  cache.start(1);  // one worker: the three run before the marker
  ASSERT_TRUE(seen_.WaitFor(1));
  cache.stop();
  EXPECT_EQ(ran.load(), 4);
  const std::string text = log.Take();
  for (const char* line :
       {"AsyncCache::async_put | callback is NULL.", "AsyncCache::async_del | callback is NULL.",
        "AsyncCache::async_get | callback is NULL.",
        "AsyncCache::start | start async workers success, count 1."}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

TEST_F(AsyncCacheTest, QueueHoldsItsLimit) {
  AsyncCache cache(base::Clock::Real(), FakeHandle);
  for (std::size_t i = 0; i < AsyncCache::kLimit; ++i) ASSERT_EQ(cache.put(Call(GET, "r")), 0);
  EXPECT_EQ(cache.put(Call(GET, "r")), 30134);
  EXPECT_EQ(cache.queued(), AsyncCache::kLimit);
}

TEST_F(AsyncCacheTest, NoWorkersRefusesInsteadOfQueueingForever) {
  AsyncCache cache(base::Clock::Real(), FakeHandle);
  cache.start(0);
  rulk_testing::LogTail log;
  EXPECT_EQ(cache.put(Call(GET, "r")), 30134);
  EXPECT_NE(log.Take().find("AsyncCache::put | no async workers run"), std::string::npos);
  cache.stop();
  EXPECT_EQ(cache.put(Call(GET, "r")), 0);  // stopped: waits for the next start
}

// A request is held to its time-out (the receive time-out, or its own shorter budget) from the
// moment it was queued: past it the callback gets 30114 and nothing is sent; before it the
// request is sent with the time left. Writes and deletes keep the same rule as reads, and so do
// requests waiting while the workers are stopped, at the next start.
TEST_F(AsyncCacheTest, QueuedRequestsKeepTheirTimeOut) {
  base::FakeClock clock;
  std::mutex mu;
  std::vector<std::string> sent;  // guarded by mu: row and budget of each call handled
  AsyncCache cache(
      clock,
      [&](HCall& c) {
        std::lock_guard lk(mu);
        sent.push_back(c.row() + " " + std::to_string(c.budget_ms().value_or(-1)));
        return FakeHandle(c);
      },
      AsyncCache::kLimit, [] { return 1000; });
  auto queue = [&](CallType type, const char* row, const char* params = nullptr) {
    auto c = Call(type, row, params);
    c->set_callback(type == GET ? reinterpret_cast<HCall::AnyCallback>(&OnGet)
                                : reinterpret_cast<HCall::AnyCallback>(&OnPut));
    ASSERT_EQ(cache.put(c), 0);
  };
  queue(GET, "late");
  queue(PUT, "write");
  queue(DELETE, "delete");
  clock.Advance(std::chrono::milliseconds(1200));
  queue(GET, "young");
  queue(PUT, "young-write");
  queue(DELETE, "young-delete", "rulk.timeout_ms=900");
  queue(GET, "short", "rulk.timeout_ms=100");
  queue(GET, "edge", "rulk.timeout_ms=400");
  queue(PUT, "short-write", "rulk.timeout_ms=400");
  clock.Advance(std::chrono::milliseconds(400));
  cache.start(1);
  ASSERT_TRUE(seen_.WaitFor(9));
  cache.stop();
  std::sort(seen_.lines.begin(), seen_.lines.end());
  EXPECT_EQ(seen_.lines, (std::vector<std::string>{
                             "delete [] 30114 0", "short-write [rulk.timeout_ms=400] 30114 0",
                             "t/edge/f/q [rulk.timeout_ms=400] NULL 0 30114 0 worker",
                             "t/late/f/q [] NULL 0 30114 0 worker",
                             "t/short/f/q [rulk.timeout_ms=100] NULL 0 30114 0 worker",
                             "t/young/f/q [] v-young 7 0 0 worker", "write [] 30114 0",
                             "young-delete [rulk.timeout_ms=900] 0 0", "young-write [] 0 0"}));
  {
    std::lock_guard lk(mu);
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{"young 600", "young-delete 500", "young-write 600"}));
    sent.clear();
  }

  seen_.lines.clear();
  queue(GET, "waited");
  queue(GET, "second");
  clock.Advance(std::chrono::milliseconds(1000));
  auto again = Call(GET, "again");
  again->set_callback(reinterpret_cast<HCall::AnyCallback>(&OnGet));
  ASSERT_EQ(cache.put(again), 0);
  cache.start(1);
  ASSERT_TRUE(seen_.WaitFor(3));
  cache.stop();
  std::sort(seen_.lines.begin(), seen_.lines.end());
  EXPECT_EQ(seen_.lines, (std::vector<std::string>{"t/again/f/q [] v-again 7 0 0 worker",
                                                   "t/second/f/q [] NULL 0 30114 0 worker",
                                                   "t/waited/f/q [] NULL 0 30114 0 worker"}));
  std::lock_guard lk(mu);
  EXPECT_EQ(sent, (std::vector<std::string>{"again 1000"}));
}

// A request whose time-out passes while every worker is busy is answered then, not when a worker
// comes to it: a read behind a write that hangs gets its 30114 at its deadline; one put later
// with an earlier deadline is answered first. The worker's own request is not touched.
TEST_F(AsyncCacheTest, ExpiredRequestsDoNotWaitForAWorker) {
  base::FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, busy = false;  // guarded by mu
  AsyncCache cache(
      clock,
      [&](HCall& c) {
        std::unique_lock lk(mu);
        busy = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
        return FakeHandle(c);
      },
      AsyncCache::kLimit, [] { return 1000; });
  cache.start(1);
  auto queue = [&](CallType type, const char* row, const char* params = nullptr) {
    auto c = Call(type, row, params);
    c->set_callback(type == GET ? reinterpret_cast<HCall::AnyCallback>(&OnGet)
                                : reinterpret_cast<HCall::AnyCallback>(&OnPut));
    ASSERT_EQ(cache.put(c), 0);
  };
  queue(PUT, "hanging");
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return busy; }));
  }
  queue(GET, "behind");
  queue(PUT, "sooner", "rulk.timeout_ms=300");
  // The sweeper waits for the earliest time-out (300 ms) on the clock: at 299 ms nothing is due.
  ASSERT_TRUE(base::Eventually([&] { return clock.Settled(1); }));
  clock.Advance(std::chrono::milliseconds(299));
  ASSERT_TRUE(base::Eventually([&] { return clock.Settled(1); }));
  EXPECT_EQ(seen_.Count(), 0u);
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(seen_.WaitFor(1));
  EXPECT_EQ(seen_.lines[0], "sooner [rulk.timeout_ms=300] 30114 0");
  clock.Advance(std::chrono::milliseconds(700));
  ASSERT_TRUE(seen_.WaitFor(2));
  EXPECT_EQ(seen_.lines[1], "t/behind/f/q [] NULL 0 30114 0 worker");
  EXPECT_EQ(cache.queued(), 0u);
  {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(seen_.WaitFor(3));
  EXPECT_EQ(seen_.lines[2], "hanging [] 0 0");  // sent in time: its own outcome
  cache.stop();
}

TEST_F(AsyncCacheTest, IdleSleepGrowsAndResets) {
  base::FakeClock clock;
  AsyncCache cache(clock, FakeHandle);
  cache.start(1);
  // The worker sets the next sleep after it woke, so seeing the new value and a sleeper means
  // it sleeps that long now.
  auto asleep_for = [&](int ms) {
    return base::Eventually(
        [&] { return TEST_Peer::idle_sleep(cache) == ms && clock.sleepers() >= 1; });
  };
  for (int want = 10; want <= 510; want += 10) {
    ASSERT_TRUE(asleep_for(want)) << want;
    clock.Advance(std::chrono::milliseconds(want));
  }
  for (int i = 0; i < 3; ++i) {  // at most 510
    ASSERT_TRUE(asleep_for(510));
    clock.Advance(std::chrono::milliseconds(510));
  }
  ASSERT_TRUE(asleep_for(510));
  auto c = Call(GET, "r");
  c->set_callback(reinterpret_cast<HCall::AnyCallback>(&OnGet));
  ASSERT_EQ(cache.put(c), 0);
  ASSERT_TRUE(base::Eventually([&] {
    if (seen_.Count() >= 1) return true;
    if (clock.sleepers() >= 1) clock.Advance(std::chrono::milliseconds(510));
    return false;
  }));
  // Reset to 0 by the request, then one empty look (two when the loop above advanced once more
  // between the callback and its check).
  EXPECT_TRUE(base::Eventually([&] {
    const int ms = TEST_Peer::idle_sleep(cache);
    return (ms == 10 || ms == 20) && clock.sleepers() >= 1;
  }));
  cache.stop();  // stops a sleeping worker at once
}

}  // namespace
}  // namespace halcor::rulk
