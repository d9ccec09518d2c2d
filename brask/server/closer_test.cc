/*
 * Checks the order, repetition and waiting rules of the shutdown sequence by recording sink lines
 * and closer runs in one list. Most checks compare that list with the expected one after
 * DeathSentence returns. The last two tests also look at the shared deadline, once from inside a
 * closer and once with the scope opened directly on the test's thread.
 */
#include "brask/server/closer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "base/stop_bound.h"

namespace brask::server {
namespace {

struct Recorder {
  std::vector<std::string> seen;
  // seen is declared before reg because the sink writes to it. A first-priority closer appends
  // from its own thread, yet no lock is needed: without hurry, the sequence joins that thread
  // before it writes its next line.
  CloserRegistry reg{[this](const std::string& line) { seen.push_back("line:" + line); }};
  void Add(const std::string& prio, const std::string& handle) {
    reg.Add(prio, handle,
            std::make_shared<killerWrapper>([this, handle] { seen.push_back(handle); }));
  }
};

TEST(CloserRegistryTest, FirstSequenceRunsEveryPriorityInOrder) {
  // Registered from last to first, so the order seen below can come only from the markers.
  Recorder r;
  r.Add(kKillerLast, "WaitForExit");
  r.Add(kKillerLow, "logger");
  r.Add(kKillerNormal, "grpcserver");
  r.Add(kKillerHigh, "srv.Finit");
  r.Add(kKillerFirst, "pelkin");
  r.reg.DeathSentence();
  EXPECT_EQ(r.seen,
            (std::vector<std::string>{"line:deal with killerFirstPriority\n", "pelkin",
                                      "line:deal with killerHighPriority\n", "srv.Finit",
                                      "line:deal with killerNormalPriority\n", "grpcserver",
                                      "line:deal with killerLowPriority\n", "logger",
                                      "line:deal with killerLastPriority\n", "WaitForExit"}));
  r.seen.clear();
  r.reg.DeathSentence();  // later sequences: priorities 2 and 4 only
  EXPECT_EQ(r.seen,
            (std::vector<std::string>{"line:deal with killerNormalPriority\n", "grpcserver",
                                      "line:deal with killerLastPriority\n", "WaitForExit"}));
}

TEST(CloserRegistryTest, SameKeyReplacesAndTwoMarkersRunTwice) {
  Recorder r;
  r.Add(kKillerNormal, "a");
  r.reg.Add(kKillerNormal, "a", std::make_shared<killerWrapper>([&] { r.seen.push_back("a2"); }));
  r.Add(kKillerLast, "b__2");  // key "b__2__4" holds both markers
  EXPECT_EQ(r.reg.size(), 2u);
  // The normal pass matches "a__2" and "b__2__4", and the last pass matches the second key again.
  // The handle "a" ran as "a2" because the second Add replaced the first closer.
  r.reg.DeathSentence();
  std::vector<std::string> closers;
  for (const auto& s : r.seen)
    if (s.rfind("line:", 0) != 0) closers.push_back(s);
  EXPECT_EQ(closers, (std::vector<std::string>{"a2", "b__2", "b__2"}));
}

// The first sequence is used up on an empty registry. A high-priority closer added afterwards has
// no later pass that would match its key.
TEST(CloserRegistryTest, CloserAddedAfterTheFirstSequenceAtAFirstOnlyPriorityNeverRuns) {
  Recorder r;
  r.reg.DeathSentence();
  r.Add(kKillerHigh, "late");
  r.reg.DeathSentence();
  for (const auto& s : r.seen) EXPECT_NE(s, "late");
}

// The closer blocks until release is set, so DeathSentence can return only by way of hurry. That
// the later priorities appear in the list proves that the sequence went on without it.
TEST(CloserRegistryTest, FirstPriorityHasASharedBoundAndAFurtherSignalMovesOn) {
  Recorder r;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> hurry{false};
  std::atomic<bool> bounded{false};
  std::atomic<bool> finished{false};
  r.reg.Add(kKillerFirst, "sessionManager_x", [&] {
    // The ZooKeeper steps of this priority see the shared deadline.
    bounded = base::StopBound::Deadline(std::chrono::hours(1)) <=
              std::chrono::steady_clock::now() + kFirstPriorityBound;
    hurry = true;  // a second SIGTERM while this closer still waits
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    lk.unlock();
    finished = true;  // the last thing it touches of this test
  });
  r.Add(kKillerNormal, "grpcserver");
  r.reg.DeathSentence([&] { return hurry.load(); });
  EXPECT_TRUE(bounded.load());
  EXPECT_EQ(r.seen,
            (std::vector<std::string>{
                "line:deal with killerFirstPriority\n",
                "line:a further stop signal: not waiting for killerFirstPriority any more\n",
                "line:deal with killerHighPriority\n", "line:deal with killerNormalPriority\n",
                "grpcserver", "line:deal with killerLowPriority\n",
                "line:deal with killerLastPriority\n"}));
  {
    // The detached closer still uses this test's local variables, so it is released and waited for
    // before they go out of scope.
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(base::Eventually([&] { return finished.load(); }));
  // Outside the first priority no shared deadline holds.
  EXPECT_GT(base::StopBound::Deadline(std::chrono::hours(1)),
            std::chrono::steady_clock::now() + std::chrono::minutes(59));
}

// A first-priority closer's local wait (the session manager waiting for its report task) is left
// out of the shared deadline, so the logout that follows still has its time for ZooKeeper.
TEST(CloserRegistryTest, ALocalWaitDoesNotUseUpTheSharedDeadline) {
  using Clock = std::chrono::steady_clock;
  base::StopBound::Scope bound(kFirstPriorityBound);
  // One hour is asked for, but the open scope caps the answer at its own deadline, about 3 s away.
  const auto before = base::StopBound::Deadline(std::chrono::hours(1));
  Clock::duration waited{};
  {
    base::StopBound::Paused local_wait;
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the wait under test
    // Measured while the pause still holds, so the pause lasts at least this long and the deadline
    // must have moved by no less.
    waited = Clock::now() - t0;
  }
  EXPECT_GE(base::StopBound::Deadline(std::chrono::hours(1)) - before, waited);
  EXPECT_LE(base::StopBound::Deadline(std::chrono::hours(1)), Clock::now() + kFirstPriorityBound);
}

}  // namespace
}  // namespace brask::server
