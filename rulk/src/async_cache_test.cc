#include "rulk/src/async_cache.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "base/eventually.h"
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
  std::mutex mu;
  std::condition_variable cv;
  bool taken = false, release = false;  // guarded by mu
  AsyncCache cache(base::Clock::Real(), [&](HCall& c) {
    std::unique_lock lk(mu);
    taken = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    return FakeHandle(c);
  });
  struct Release {  // the worker must not hang at the cache's stop
    std::mutex& mu;
    std::condition_variable& cv;
    bool& release;
    ~Release() {
      std::lock_guard lk(mu);
      release = true;
      cv.notify_all();
    }
  } at_end{mu, cv, release};
  for (std::size_t i = 0; i < AsyncCache::kLimit; ++i) ASSERT_EQ(cache.put(Call(GET, "r")), 0);
  EXPECT_EQ(cache.put(Call(GET, "r")), 30134);
  // One taken out of the full queue makes room for exactly one: the refused one was not kept.
  ASSERT_TRUE(cache.start(1));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return taken; }));
  }
  EXPECT_EQ(cache.put(Call(GET, "r")), 0);
  EXPECT_EQ(cache.put(Call(GET, "r")), 30134);
}

// The threads of this process that run, as the system lists them (an ended thread may stay
// listed for a moment after its join, as dead or a zombie).
std::size_t RunningThreads() {
  std::size_t n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream stat(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t paren = text.rfind(')');
    if (paren == std::string::npos || paren + 2 >= text.size()) continue;
    const char state = text[paren + 2];
    if (state != 'Z' && state != 'X' && state != 'x') ++n;
  }
  ::closedir(dir);
  return n;
}

// A set that cannot start whole leaves no thread of it running, so the next start runs exactly
// the set asked for (its workers and the sweeper), and a stop ends them all.
TEST_F(AsyncCacheTest, WorkersThatCannotAllStartLeaveNoneRunning) {
  AsyncCache cache(base::Clock::Real(), FakeHandle);
  // A sanitizer may start a helper thread of its own with the process's first new thread: one
  // thread made and joined first lets it do so before the count.
  std::thread([] {}).join();
  const std::size_t before = RunningThreads();
  ASSERT_GT(before, 0u);
  {
    struct Clear {  // also when an assertion ends the case
      ~Clear() { TEST_FailAsyncWorkerStart(0); }
    } clear;
    TEST_FailAsyncWorkerStart(2);
    rulk_testing::LogTail log;
    EXPECT_FALSE(cache.start(3));
    EXPECT_NE(log.Take().find("AsyncCache::start | start async workers failed after 1 of 3"),
              std::string::npos);
  }
  EXPECT_TRUE(base::Eventually([&] { return RunningThreads() == before; })) << RunningThreads();
  ASSERT_TRUE(cache.start(3));
  EXPECT_EQ(RunningThreads(), before + 4);
  cache.stop();
  EXPECT_TRUE(base::Eventually([&] { return RunningThreads() == before; })) << RunningThreads();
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
  {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(seen_.WaitFor(3));
  EXPECT_EQ(seen_.lines[2], "hanging [] 0 0");  // sent in time: its own outcome
  // The answered ones left the queue: the worker's next request is the one put now.
  queue(GET, "next");
  ASSERT_TRUE(seen_.WaitFor(4));
  cache.stop();
  EXPECT_EQ(seen_.lines,
            (std::vector<std::string>{"sooner [rulk.timeout_ms=300] 30114 0",
                                      "t/behind/f/q [] NULL 0 30114 0 worker", "hanging [] 0 0",
                                      "t/next/f/q [] v-next 6 0 0 worker"}));
}

// A clock that holds every wait armed on it until the test ends it: the test reads how long
// each wait was asked for, then moves time to its end. Only the workers' idle waits arm it
// (the sweeper of a cache without time-outs waits on its condition alone).
class WaitClock final : public base::Clock {
 public:
  WaitClock() : Clock(false) {}
  time_point Now() override {
    std::lock_guard lk(mu_);
    return now_;
  }
  wall_time_point WallNow() override { return wall_time_point(); }
  bool SleepUntil(time_point, std::stop_token) override {
    ADD_FAILURE() << "the cache sleeps only in condition waits";
    return false;
  }
  // The length of the next wait armed since the last End (nullopt: none within 10 s).
  std::optional<duration> NextWait() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::seconds(10), [&] { return wake_ != nullptr; }))
      return std::nullopt;
    return until_ - now_;
  }
  // Moves time to the end of the wait NextWait read and wakes its waiter.
  void End() {
    std::lock_guard lk(mu_);
    ASSERT_NE(wake_, nullptr);
    now_ = until_;
    wake_->request_stop();
    wake_ = nullptr;
  }

 protected:
  void Arm(time_point tp, std::stop_source& wake) override {
    std::lock_guard lk(mu_);
    if (now_ >= tp) wake.request_stop();
    until_ = tp;
    wake_ = &wake;
    cv_.notify_all();
  }
  // The waiter disarms under mu_, so End never reaches a source that is gone.
  void Disarm(std::stop_source& wake) override {
    std::lock_guard lk(mu_);
    if (wake_ == &wake) wake_ = nullptr;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  time_point now_;                    // guarded by mu_
  time_point until_;                  // guarded by mu_; the end of the armed wait
  std::stop_source* wake_ = nullptr;  // guarded by mu_; the armed wait, until End or Disarm
};

TEST_F(AsyncCacheTest, IdleSleepGrowsAndResets) {
  using std::chrono::milliseconds;
  WaitClock clock;
  AsyncCache cache(clock, FakeHandle);
  ASSERT_TRUE(cache.start(1));
  // 10 ms more after each empty look, up to 510 ms.
  for (int want = 10; want <= 510; want += 10) {
    ASSERT_EQ(clock.NextWait(), milliseconds(want));
    clock.End();
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(clock.NextWait(), milliseconds(510));
    clock.End();
  }
  ASSERT_EQ(clock.NextWait(), milliseconds(510));
  // A request ends the wait at once; after it, one empty look and the shortest wait again.
  auto c = Call(GET, "r");
  c->set_callback(reinterpret_cast<HCall::AnyCallback>(&OnGet));
  ASSERT_EQ(cache.put(c), 0);
  ASSERT_TRUE(seen_.WaitFor(1));
  EXPECT_EQ(seen_.lines[0], "t/r/f/q [] v-r 3 0 0 worker");
  EXPECT_EQ(clock.NextWait(), milliseconds(10));
  cache.stop();  // stops a waiting worker at once
}

}  // namespace
}  // namespace halcor::rulk
