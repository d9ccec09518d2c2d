// The back-off of failed addresses and its trials' bookkeeping, on a fake clock.
#include "brask/client/backoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/eventually.h"

namespace brask::client {
namespace {

using namespace std::chrono_literals;
using V = std::vector<std::string>;

TEST(BackoffTest, PassedOverUntilATrialOrAnAnswerClearsIt) {
  base::FakeClock clock;
  addrBackoff b(clock);
  EXPECT_FALSE(b.PassedOver("a:1"));
  b.Failed("a:1");
  EXPECT_TRUE(b.PassedOver("a:1"));
  b.Failed("a:1");  // a call that was in flight together: the same back-off
  EXPECT_EQ(b.Current("a:1"), addrBackoff::kFirst);
  EXPECT_TRUE(b.TakeDue(10).empty());
  clock.Advance(addrBackoff::kFirst - 1ms);
  EXPECT_TRUE(b.TakeDue(10).empty());
  clock.Advance(1ms);
  // The back-off's end hands the address to a trial; it stays passed over meanwhile, and a
  // failing call during the trial changes nothing.
  EXPECT_EQ(b.TakeDue(10), V{"a:1"});
  EXPECT_TRUE(b.TakeDue(10).empty());
  EXPECT_TRUE(b.PassedOver("a:1"));
  b.Failed("a:1");
  EXPECT_EQ(b.Current("a:1"), addrBackoff::kFirst);
  // Failed trials: the back-off doubles to its longest and stays there.
  for (auto want : {addrBackoff::kFirst * 2, addrBackoff::kLongest, addrBackoff::kLongest}) {
    b.TrialEnded("a:1", false);
    EXPECT_EQ(b.Current("a:1"), want);
    EXPECT_TRUE(b.PassedOver("a:1"));
    EXPECT_EQ(b.NextDue(), clock.Now() + want);
    clock.Advance(want);
    EXPECT_EQ(b.TakeDue(10), V{"a:1"});
  }
  b.TrialEnded("a:1", true);
  EXPECT_FALSE(b.PassedOver("a:1"));
  EXPECT_EQ(b.Size(), 1u);  // its history stays until a call to it is answered
  EXPECT_EQ(b.NextDue(), std::nullopt);
  b.Succeeded("a:1");
  // An answer, or a discovery insert, clears it at once; the next failure starts afresh.
  for (bool insert : {false, true}) {
    SCOPED_TRACE(insert ? "discovery insert" : "answer");
    b.Failed("c:3");
    clock.Advance(addrBackoff::kFirst);
    b.Failed("c:3");  // a failure after the back-off ended and before a trial took it
    EXPECT_EQ(b.Current("c:3"), addrBackoff::kFirst * 2);
    if (insert) {
      b.Forget("c:3");
    } else {
      b.Succeeded("c:3");
    }
    EXPECT_FALSE(b.PassedOver("c:3"));
    b.TrialEnded("c:3", false);  // a trial that ends after the clearing changes nothing
    EXPECT_FALSE(b.PassedOver("c:3"));
    b.Failed("c:3");
    EXPECT_EQ(b.Current("c:3"), addrBackoff::kFirst);
    b.Succeeded("c:3");
  }
}

// A provider that a trial takes back and whose next call fails again (it accepts connections and
// answers pings, but fails every call): each back-off lasts twice the one before, to the
// longest; only an answered call starts it afresh, neither a failed dial trial nor a discovery
// insert.
TEST(BackoffTest, PassedOverAgainAfterATrialTookItBackWaitsTwiceAsLong) {
  base::FakeClock clock;
  addrBackoff b(clock);
  // Time passes while lookups meet it (an address no lookup meets for kForget is dropped).
  auto pass = [&](std::chrono::milliseconds d) {
    for (; d > 0ms; d -= std::min<std::chrono::milliseconds>(d, 10s)) {
      clock.Advance(std::min<std::chrono::milliseconds>(d, 10s));
      (void)b.Order({"r:1"});
    }
  };
  auto take_back = [&] {
    pass(b.Current("r:1"));
    ASSERT_EQ(b.TakeDue(10), V{"r:1"});
    b.TrialEnded("r:1", true);
    ASSERT_FALSE(b.PassedOver("r:1"));
  };
  b.Failed("r:1");
  std::vector<std::chrono::milliseconds> lengths{b.Current("r:1")};
  for (int i = 0; i < 8; ++i) {
    take_back();
    b.Failed("r:1");
    lengths.push_back(b.Current("r:1"));
  }
  EXPECT_EQ(lengths, (std::vector<std::chrono::milliseconds>{
                         500ms, 1s, 2s, 4s, 8s, 16s, addrBackoff::kLongestOut,
                         addrBackoff::kLongestOut, addrBackoff::kLongestOut}));
  // A failed dial trial keeps the long back-off; so does a discovery insert's clearing.
  pass(addrBackoff::kLongestOut);
  ASSERT_EQ(b.TakeDue(10), V{"r:1"});
  b.TrialEnded("r:1", false);
  EXPECT_EQ(b.Current("r:1"), addrBackoff::kLongestOut);
  b.Forget("r:1");
  EXPECT_FALSE(b.PassedOver("r:1"));
  b.Failed("r:1");
  EXPECT_EQ(b.Current("r:1"), addrBackoff::kLongestOut);
  // An answered call clears the history.
  b.Succeeded("r:1");
  b.Failed("r:1");
  EXPECT_EQ(b.Current("r:1"), addrBackoff::kFirst);
}

// Calls of one operation that end on their deadline: the third in a row at one address, while
// another address answered that operation since the first of them, makes the address slow on it;
// an answer between them, answers of other operations only, or no answer anywhere (the
// operation is slow everywhere) do not. Slow on one operation, the address keeps its place for
// the others and is never a dial trial's.
TEST(BackoffTest, ThreeDeadlinesOfAnOperationWhileOthersAnswerItMakeAnAddressSlowOnIt) {
  base::FakeClock clock;
  addrBackoff b(clock);
  struct Case {
    const char* name;
    // d: a deadline of "w" at s:1; a: s:1 answers "w"; o: o:2 answers "w"; r: o:2 answers "r"
    std::vector<char> steps;
    bool slow;
  };
  // The passing case last: the rest of the test goes on from it.
  for (const Case& c : {Case{"others answered before the first only", {'o', 'd', 'd', 'd'}, false},
                        Case{"an answer between them", {'d', 'o', 'd', 'a', 'd', 'd'}, false},
                        Case{"two only", {'d', 'o', 'd'}, false},
                        Case{"others answer another operation", {'d', 'r', 'd', 'r', 'd'}, false},
                        Case{"three in a row, others answer", {'d', 'o', 'd', 'd'}, true}}) {
    SCOPED_TRACE(c.name);
    b.Succeeded("s:1", "w");
    bool passed = false;
    for (char step : c.steps) {
      if (step == 'd') passed = b.DeadlineEnded("s:1", "w");
      if (step == 'a') b.Succeeded("s:1", "w");
      if (step == 'o') b.Succeeded("o:2", "w");
      if (step == 'r') b.Succeeded("o:2", "r");
    }
    EXPECT_EQ(passed, c.slow);
    EXPECT_EQ(b.Slow("s:1", "w"), c.slow);
  }
  EXPECT_FALSE(b.PassedOver("s:1"));
  EXPECT_FALSE(b.Slow("s:1", "r"));
  EXPECT_EQ(b.Order({"s:1", "o:2"}, "r"), (V{"s:1", "o:2"}));  // another operation: as before
  EXPECT_EQ(b.Order({"s:1", "o:2"}, "w"), (V{"o:2", "s:1"}));
  clock.Advance(addrBackoff::kFirst);
  EXPECT_TRUE(b.TakeDue(10).empty());  // no dial trial: a ping would be answered
}

// A slow address is probed on its operation every kProbeEvery, at most kProbesAtOnce probes at a
// time, each given the missed calls' time-out; no caller's call goes to it meanwhile, however
// long. The first probe answered in time takes it back; unanswered and late ones change nothing.
// One slow again before a call of it was answered since is tried by callers' calls instead. A
// failure of the whole address ends its probes (its trials take over).
TEST(BackoffTest, ASlowAddressIsTakenBackByAProbeOfItsOperationNeverByACallersCall) {
  base::FakeClock clock;
  addrBackoff b(clock);
  using Outcome = addrBackoff::ProbeOutcome;
  auto make_slow = [&](std::chrono::milliseconds wait) {
    for (int i = 0; i < addrBackoff::kSlowInARow; ++i) {
      (void)b.DeadlineEnded("s:1", "w", wait);
      b.Succeeded("o:2", "w");
    }
    ASSERT_TRUE(b.Slow("s:1", "w"));
  };
  make_slow(1s);
  const V first{"s:1", "o:2"}, second{"o:2", "s:1"};
  auto p1 = b.TakeProbes(10);  // at once
  ASSERT_EQ(p1.size(), 1u);
  EXPECT_EQ(p1[0].addr, "s:1");
  EXPECT_EQ(p1[0].op, "w");
  EXPECT_EQ(p1[0].wait, 1s);
  EXPECT_TRUE(b.TakeProbes(10).empty());
  clock.Advance(addrBackoff::kProbeEvery);
  auto p2 = b.TakeProbes(10);
  ASSERT_EQ(p2.size(), 1u);
  clock.Advance(addrBackoff::kProbeEvery);
  EXPECT_TRUE(b.TakeProbes(10).empty());  // kProbesAtOnce run
  clock.Advance(addrBackoff::kLongestSlow);
  EXPECT_EQ(b.Order(first, "w", clock.Now() + 1s), second);
  b.ProbeEnded(p1[0], Outcome::kUnanswered);
  EXPECT_TRUE(b.Slow("s:1", "w"));
  auto p3 = b.TakeProbes(10);
  ASSERT_EQ(p3.size(), 1u);
  b.ProbeEnded(p3[0], Outcome::kAnswered);
  EXPECT_FALSE(b.Slow("s:1", "w"));
  EXPECT_EQ(b.Order(first, "w"), first);
  b.ProbeEnded(p2[0], Outcome::kUnanswered);  // a late one
  EXPECT_FALSE(b.Slow("s:1", "w"));
  EXPECT_TRUE(b.TakeProbes(10).empty());

  // A probe's time stays within kProbeShortest .. kLongestSlow.
  using Ms = std::chrono::milliseconds;
  for (auto [wait, want] : {std::pair<Ms, Ms>{20s, addrBackoff::kLongestSlow},
                            std::pair<Ms, Ms>{10ms, addrBackoff::kProbeShortest}}) {
    b.Succeeded("s:1", "w");  // a call answered since
    make_slow(wait);
    auto p = b.TakeProbes(10);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].wait, want);
    b.ProbeEnded(p[0], Outcome::kAnswered);
  }
  // Slow again before any call of it was answered since a probe took it back: its probes do not
  // tell, callers' own calls try it from the end of its back-off.
  make_slow(1s);
  EXPECT_TRUE(b.TakeProbes(10).empty());
  clock.Advance(addrBackoff::kFirst);
  EXPECT_EQ(b.Order(first, "w", clock.Now() + 1s), first);
  b.Succeeded("s:1", "w");  // an answered call: probes again the next time
  make_slow(1s);
  EXPECT_EQ(b.TakeProbes(10).size(), 1u);

  b.Failed("s:1");
  clock.Advance(addrBackoff::kProbeEvery);
  EXPECT_TRUE(b.TakeProbes(10).empty());
}

// A provider that answers the probe as a plain ping does not know probes. Its trial is then one
// caller's own call: once its back-off has ended, the first lookup of the operation whose first
// choice it is keeps it first and holds the trial (a call of another key, where it is only a
// later candidate, is not sent there). A trial that runs out of time doubles the back-off, to
// kLongestSlow; one whose call never reports frees it at the hold's end; an answer in time takes
// the address back.
TEST(BackoffTest, ASlowAddressIsTriedByOneCallersCallAtTheEndOfItsBackoff) {
  base::FakeClock clock;
  addrBackoff b(clock);
  for (int i = 0; i < addrBackoff::kSlowInARow; ++i) {
    (void)b.DeadlineEnded("s:1", "w");
    b.Succeeded("o:2", "w");
  }
  ASSERT_TRUE(b.Slow("s:1", "w"));
  auto probes = b.TakeProbes(10);
  ASSERT_EQ(probes.size(), 1u);
  b.ProbeEnded(probes[0], addrBackoff::ProbeOutcome::kPlainPing);
  const V first{"s:1", "o:2"}, second{"o:2", "s:1"};
  std::vector<std::chrono::milliseconds> waits;
  for (auto wait = addrBackoff::kFirst; waits.size() < 6;
       wait = std::min(2 * wait, addrBackoff::kLongestSlow)) {
    waits.push_back(wait);
    clock.Advance(wait - 1ms);
    EXPECT_EQ(b.Order(first, "w", clock.Now() + 1s), second);  // not yet
    clock.Advance(1ms);
    EXPECT_EQ(b.Order(second, "w", clock.Now() + 1s), second);  // not its key
    EXPECT_EQ(b.Order(first, "w", clock.Now() + 1s), first);    // this call is the trial
    EXPECT_EQ(b.Order(first, "w", clock.Now() + 1s), second);   // held by it
    (void)b.DeadlineEnded("s:1", "w");                          // out of time again
  }
  EXPECT_EQ(waits.back(), addrBackoff::kLongestSlow);
  EXPECT_TRUE(b.TakeProbes(10).empty());
  // A trial whose call never told its outcome: the address is free again once the hold ends.
  clock.Advance(addrBackoff::kLongestSlow);
  EXPECT_EQ(b.Order(first, "w", clock.Now() + 1s), first);
  clock.Advance(1s);
  EXPECT_EQ(b.Order(first, "w", clock.Now() + 1s), first);
  b.Succeeded("s:1", "w");
  EXPECT_FALSE(b.Slow("s:1", "w"));
  EXPECT_EQ(b.Order(first, "w"), first);
}

// A caller's lookup dials a passed-over address once per back-off period, between all callers.
TEST(BackoffTest, APassedOverAddressMayBeDialledOncePerBackoffPeriod) {
  base::FakeClock clock;
  addrBackoff b(clock);
  EXPECT_TRUE(b.MayDial("d:1"));
  EXPECT_TRUE(b.MayDial("d:1"));  // not passed over: every lookup
  b.Failed("d:1");                // that failure was this period's dial
  EXPECT_FALSE(b.MayDial("d:1"));
  clock.Advance(addrBackoff::kFirst - 1ms);
  EXPECT_FALSE(b.MayDial("d:1"));
  clock.Advance(1ms);
  EXPECT_TRUE(b.MayDial("d:1"));
  EXPECT_FALSE(b.MayDial("d:1"));
  b.Failed("d:1");  // that dial failed: the back-off doubles, and so does the pace
  EXPECT_EQ(b.Current("d:1"), 2 * addrBackoff::kFirst);
  clock.Advance(addrBackoff::kFirst);
  EXPECT_FALSE(b.MayDial("d:1"));
  clock.Advance(addrBackoff::kFirst);
  EXPECT_TRUE(b.MayDial("d:1"));
  b.Succeeded("d:1");
  EXPECT_TRUE(b.MayDial("d:1"));
  EXPECT_TRUE(b.MayDial("d:1"));
}

// Discovery asks whether a provider answered lately.
TEST(BackoffTest, ReachedIsTheLastAnswerWithinTheWindow) {
  base::FakeClock clock;
  addrBackoff b(clock);
  EXPECT_FALSE(b.Reached("a:1", 10s));
  b.Succeeded("a:1");
  b.Failed("a:1");  // a failure since does not unsay the answer
  clock.Advance(10s);
  EXPECT_TRUE(b.Reached("a:1", 10s));
  clock.Advance(1ms);
  EXPECT_FALSE(b.Reached("a:1", 10s));
}

// An address a remote balancer named: passed over, but no trial of the front's own takes it.
TEST(BackoffTest, AnAddressWithoutTrialsIsClearedOnlyByAnAnswer) {
  base::FakeClock clock;
  addrBackoff b(clock);
  b.Failed("n:1", false);
  EXPECT_TRUE(b.PassedOver("n:1"));
  clock.Advance(addrBackoff::kLongest * 4);
  EXPECT_TRUE(b.TakeDue(10).empty());
  EXPECT_EQ(b.NextDue(), std::nullopt);
  b.Succeeded("n:1");
  EXPECT_FALSE(b.PassedOver("n:1"));
}

TEST(BackoffTest, PassedOverCandidatesGoLastSoonestEndingFirst) {
  base::FakeClock clock;
  addrBackoff b(clock);
  const V cands = {"a:1", "b:2", "c:3", "d:4"};
  EXPECT_EQ(b.Order(cands), cands);
  b.Failed("a:1");
  clock.Advance(addrBackoff::kFirst);
  ASSERT_EQ(b.TakeDue(10), V{"a:1"});
  b.TrialEnded("a:1", false);  // ends after c's
  b.Failed("c:3");
  EXPECT_EQ(b.Order(cands), (V{"b:2", "d:4", "c:3", "a:1"}));
  b.Failed("b:2");
  b.Failed("d:4");
  EXPECT_EQ(b.Order(cands).size(), 4u);  // all passed over: still all tried, in turn
}

TEST(BackoffTest, TrialsAreBoundedAndForgottenAddressesCostNothing) {
  base::FakeClock clock;
  addrBackoff b(clock);
  for (std::size_t i = 0; i < 3 * addrBackoff::kMax; ++i) b.Failed("10.0.0.1:" + std::to_string(i));
  EXPECT_EQ(b.Size(), addrBackoff::kMax);
  EXPECT_TRUE(b.PassedOver("10.0.0.1:" + std::to_string(3 * addrBackoff::kMax - 1)));
  clock.Advance(addrBackoff::kFirst);
  const V held = b.TakeDue(64);
  EXPECT_EQ(held.size(), 64u);  // at most as many trials as asked for at once
  // One address that lookups keep meeting: the others, met by no lookup for long, are dropped.
  std::string met;
  for (std::size_t i = 0; met.empty() && i < 3 * addrBackoff::kMax; ++i) {
    const std::string a = "10.0.0.1:" + std::to_string(i);
    if (b.PassedOver(a) && std::find(held.begin(), held.end(), a) == held.end()) met = a;
  }
  for (auto t = 0s; t < addrBackoff::kForget; t += 10s) {
    clock.Advance(10s);
    (void)b.Order({met});
  }
  (void)b.TakeDue(0);
  EXPECT_EQ(b.Size(), 65u);  // the 64 held by trials stay until their trials end, and the met one
  EXPECT_TRUE(b.PassedOver(met));
}

TEST(BackoffTest, WaitDueWakesOnANewFailureAndAtTheBackoffsEnd) {
  base::FakeClock clock;
  addrBackoff b(clock);
  std::atomic<bool> took{false};
  std::jthread waiter([&](std::stop_token st) {
    while (!took && b.WaitDue(st, clock.Now() + 1h)) took = !b.TakeDue(10).empty();
  });
  clock.WaitForSleepers(1);
  // A new address wakes the waiter, which then waits for its back-off's end: the hour it first
  // waited for never passes.
  b.Failed("a:1");
  clock.Advance(addrBackoff::kFirst);
  EXPECT_TRUE(base::Eventually([&] { return took.load(); }, 10s));
}

}  // namespace
}  // namespace brask::client
