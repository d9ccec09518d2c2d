// The back-off's states and moves (the tables in backoff.h), on a fake clock.
#include "brask/client/backoff.h"
#include "brask/client/test_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/eventually.h"

namespace brask::client {
namespace {

using namespace std::chrono_literals;
using V = std::vector<std::string>;
using AS = addrBackoff::AddrState;
using OS = addrBackoff::OpState;

// The address table: each move once, from each state it starts from. "s:1" is driven into the
// state, the event happens, and its state and wait are then as the table says.
TEST(BackoffTest, AddressMoves) {
  enum class Ev {
    kAnswered,
    kRefused,
    kRefusedAfterWait,
    kMissed,
    kWaitEnd,
    kTrialAnswered,
    kTrialRefused,
    kForget
  };
  struct Case {
    const char* name;
    AS from;
    Ev ev;
    AS to;
    std::chrono::milliseconds wait;  // its wait's length afterwards (0: in use)
    int level_after = 0;             // shown by the next Refused's first wait
  } cases[] = {
      {"in use, answered", AS::kInUse, Ev::kAnswered, AS::kInUse, 0ms},
      {"in use, refused", AS::kInUse, Ev::kRefused, AS::kSetAside, addrBackoff::kFirst},
      {"in use, missed", AS::kInUse, Ev::kMissed, AS::kInUse, 0ms},
      {"in use, forget", AS::kInUse, Ev::kForget, AS::kInUse, 0ms},
      {"set aside, answered", AS::kSetAside, Ev::kAnswered, AS::kInUse, 0ms},
      {"set aside, refused in flight together", AS::kSetAside, Ev::kRefused, AS::kSetAside,
       addrBackoff::kFirst},
      {"set aside, refused after its wait", AS::kSetAside, Ev::kRefusedAfterWait, AS::kSetAside,
       addrBackoff::kLongest},
      {"set aside, missed", AS::kSetAside, Ev::kMissed, AS::kSetAside, addrBackoff::kFirst},
      {"set aside, wait's end", AS::kSetAside, Ev::kWaitEnd, AS::kOnTrial, addrBackoff::kFirst},
      {"set aside, forget", AS::kSetAside, Ev::kForget, AS::kInUse, 0ms},
      {"on trial, answered", AS::kOnTrial, Ev::kAnswered, AS::kInUse, 0ms},
      {"on trial, refused", AS::kOnTrial, Ev::kRefused, AS::kOnTrial, addrBackoff::kFirst},
      {"on trial, missed", AS::kOnTrial, Ev::kMissed, AS::kOnTrial, addrBackoff::kFirst},
      {"on trial, its trial answered", AS::kOnTrial, Ev::kTrialAnswered, AS::kInUse, 0ms, 1},
      {"on trial, its trial refused", AS::kOnTrial, Ev::kTrialRefused, AS::kSetAside,
       addrBackoff::kLongest},
      {"on trial, forget", AS::kOnTrial, Ev::kForget, AS::kInUse, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    addrBackoff b(clock);
    if (c.from != AS::kInUse) b.Refused("s:1");
    if (c.from == AS::kOnTrial) {
      clock.Advance(addrBackoff::kFirst);
      ASSERT_EQ(b.TakeDue(10), V{"s:1"});
    }
    ASSERT_EQ(b.State("s:1"), c.from);
    switch (c.ev) {
      case Ev::kAnswered:
        b.Answered("s:1");
        break;
      case Ev::kRefused:
        b.Refused("s:1");
        break;
      case Ev::kRefusedAfterWait:
        clock.Advance(addrBackoff::kFirst);
        b.Refused("s:1");
        break;
      case Ev::kMissed:
        EXPECT_FALSE(b.Missed("s:1", "", 100ms));
        break;
      case Ev::kWaitEnd:
        clock.Advance(addrBackoff::kFirst - 1ms);
        EXPECT_TRUE(b.TakeDue(10).empty());
        clock.Advance(1ms);
        EXPECT_EQ(b.TakeDue(10), V{"s:1"});
        break;
      case Ev::kTrialAnswered:
        b.TrialEnded("s:1", true);
        break;
      case Ev::kTrialRefused:
        b.TrialEnded("s:1", false);
        break;
      case Ev::kForget:
        b.Forget("s:1");
        break;
    }
    EXPECT_EQ(b.State("s:1"), c.to);
    EXPECT_EQ(b.SetAside("s:1"), c.to != AS::kInUse);
    EXPECT_EQ(TEST_Peer::Current(b, "s:1"), c.wait);
    if (c.to == AS::kSetAside) {
      EXPECT_EQ(TEST_Peer::WaitEnds(b, "s:1"), clock.Now() + c.wait);
      EXPECT_EQ(TEST_Peer::NextDue(b), clock.Now() + c.wait);
    } else {
      EXPECT_EQ(TEST_Peer::WaitEnds(b, "s:1"), std::nullopt);
    }
    if (c.to == AS::kInUse) {  // the level shows in the next first wait
      b.Refused("s:1");
      EXPECT_EQ(TEST_Peer::Current(b, "s:1"), addrBackoff::kFirst * (1 << c.level_after));
    }
    b.TrialEnded("s:1", true);  // a trial's outcome that comes late changes nothing
    if (c.to != AS::kOnTrial) {
      EXPECT_NE(b.State("s:1"), AS::kInUse);
    }
  }
}

// Drives "s:1" into a state for the operation "w": misses while "o:2" answers "w".
void IntoOp(addrBackoff& b, base::FakeClock& clock, OS state, int misses = 0) {
  if (state == OS::kInUse) {
    for (int i = 0; i < misses; ++i) ASSERT_FALSE(b.Missed("s:1", "w", 100ms));
    return;
  }
  for (int i = 0; i < addrBackoff::kMissesInARow; ++i) {
    b.Answered("o:2", "w");
    EXPECT_EQ(b.Missed("s:1", "w", 100ms), i + 1 == addrBackoff::kMissesInARow);
  }
  if (state == OS::kOnTrial) {
    clock.Advance(addrBackoff::kFirst);
    ASSERT_EQ(b.Order({"s:1", "o:2"}, "w", clock.Now() + 100ms), (V{"s:1", "o:2"}));
  }
  ASSERT_EQ(b.State("s:1", "w"), state);
}

// The operation table: each move once. "s:1" is driven into the state for "w", the event
// happens, and its state for "w" and when it is tried again are as the table says.
TEST(BackoffTest, OperationMoves) {
  enum class Ev {
    kAnswered,
    kMissed,
    kMissedNoOtherAnswer,
    kOlderCallMissed,
    kWaitEnd,
    kWaitEndNotFirst,
    kHoldEnd,
    kRefused,
    kForget,
    kNotMet
  };
  struct Case {
    const char* name;
    OS from;
    int misses;  // kInUse: misses in a row before
    Ev ev;
    OS to;
    std::chrono::milliseconds wait;  // set aside: its wait from now (-1: ended)
    int misses_after = 0;            // in use: its misses in a row afterwards
  } cases[] = {
      {"in use, answered", OS::kInUse, 2, Ev::kAnswered, OS::kInUse, 0ms},
      {"in use, first miss", OS::kInUse, 0, Ev::kMissed, OS::kInUse, 0ms, 1},
      {"in use, second miss", OS::kInUse, 1, Ev::kMissed, OS::kInUse, 0ms, 2},
      {"in use, third miss while others answer", OS::kInUse, 2, Ev::kMissed, OS::kSetAside,
       addrBackoff::kFirst},
      {"in use, third miss, nobody else answered", OS::kInUse, 2, Ev::kMissedNoOtherAnswer,
       OS::kInUse, 0ms, 3},
      {"in use, refused", OS::kInUse, 2, Ev::kRefused, OS::kInUse, 0ms},
      {"in use, not met for long", OS::kInUse, 2, Ev::kNotMet, OS::kInUse, 0ms},
      {"set aside, answered", OS::kSetAside, 0, Ev::kAnswered, OS::kInUse, 0ms},
      {"set aside, missed", OS::kSetAside, 0, Ev::kMissed, OS::kSetAside, addrBackoff::kFirst},
      {"set aside, wait's end, first candidate", OS::kSetAside, 0, Ev::kWaitEnd, OS::kOnTrial, 0ms},
      {"set aside, wait's end, a later candidate", OS::kSetAside, 0, Ev::kWaitEndNotFirst,
       OS::kSetAside, -1ms},
      {"set aside, refused", OS::kSetAside, 0, Ev::kRefused, OS::kInUse, 0ms},
      {"set aside, forget", OS::kSetAside, 0, Ev::kForget, OS::kInUse, 0ms},
      {"set aside, not met for long", OS::kSetAside, 0, Ev::kNotMet, OS::kInUse, 0ms},
      {"on trial, answered", OS::kOnTrial, 0, Ev::kAnswered, OS::kInUse, 0ms},
      {"on trial, its trial missed", OS::kOnTrial, 0, Ev::kMissed, OS::kSetAside,
       2 * addrBackoff::kFirst},
      {"on trial, a call in flight from before missed", OS::kOnTrial, 0, Ev::kOlderCallMissed,
       OS::kOnTrial, 0ms},
      {"on trial, its call's deadline passed untold", OS::kOnTrial, 0, Ev::kHoldEnd, OS::kSetAside,
       -1ms},
      {"on trial, refused", OS::kOnTrial, 0, Ev::kRefused, OS::kInUse, 0ms},
  };
  const V first{"s:1", "o:2"}, second{"o:2", "s:1"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    addrBackoff b(clock);
    IntoOp(b, clock, c.from, c.misses);
    if (::testing::Test::HasFatalFailure()) return;
    switch (c.ev) {
      case Ev::kAnswered:
        b.Answered("s:1", "w");
        break;
      case Ev::kMissed:
        if (c.from == OS::kOnTrial) clock.Advance(100ms);  // its trial's call, at its deadline
        b.Answered("o:2", "w");
        (void)b.Missed("s:1", "w", 100ms);
        break;
      case Ev::kMissedNoOtherAnswer:
        (void)b.Missed("s:1", "w", 100ms);
        break;
      case Ev::kOlderCallMissed:  // sent 1 ms before its wait ended, while a trial runs
        clock.Advance(100ms - 1ms);
        (void)b.Missed("s:1", "w", 100ms);
        break;
      case Ev::kWaitEnd:
        clock.Advance(addrBackoff::kFirst - 1ms);
        EXPECT_EQ(b.Order(first, "w", clock.Now() + 1s), second);  // not yet
        clock.Advance(1ms);
        EXPECT_EQ(b.Order(first, "w", clock.Now() + 1s), first);   // this call is its trial
        EXPECT_EQ(b.Order(first, "w", clock.Now() + 1s), second);  // held by it
        break;
      case Ev::kWaitEndNotFirst:
        clock.Advance(addrBackoff::kFirst);
        EXPECT_EQ(b.Order(second, "w", clock.Now() + 1s), second);  // not its key
        break;
      case Ev::kHoldEnd:
        clock.Advance(100ms);
        break;
      case Ev::kRefused:
        b.Refused("s:1");
        b.Answered("s:1");
        break;
      case Ev::kForget:
        b.Forget("s:1");
        break;
      case Ev::kNotMet:
        clock.Advance(addrBackoff::kForget);
        (void)b.Order({"o:2"}, "w");  // the address itself is met, not its operation
        (void)b.SetAside("s:1");
        (void)b.TakeDue(10);
        break;
    }
    EXPECT_EQ(b.State("s:1", "w"), c.to);
    EXPECT_EQ(b.SetAside("s:1", "w"), c.to != OS::kInUse);
    EXPECT_EQ(b.State("s:1"), AS::kInUse);  // its other operations are not concerned
    EXPECT_EQ(b.Order(first, "r"), first);
    if (c.to == OS::kSetAside) {
      if (c.wait < 0ms) {
        EXPECT_LE(TEST_Peer::WaitEnds(b, "s:1", "w"), clock.Now());
        EXPECT_EQ(b.Order(first, "w", clock.Now() + 1s), first);  // the next call is its trial
      } else {
        EXPECT_EQ(TEST_Peer::WaitEnds(b, "s:1", "w"), clock.Now() + c.wait);
        EXPECT_EQ(b.Order(first, "w", clock.Now() + 1s), second);
      }
    }
    if (c.to == OS::kInUse) {
      // Its misses go on from misses_after: the kMissesInARow-th sets it aside.
      EXPECT_EQ(b.Order(first, "w"), first);
      for (int i = c.misses_after + 1;
           i <= std::max(addrBackoff::kMissesInARow, c.misses_after + 1); ++i) {
        b.Answered("o:2", "w");
        EXPECT_EQ(b.Missed("s:1", "w", 100ms), i >= addrBackoff::kMissesInARow) << i;
      }
    }
    EXPECT_TRUE(b.TakeDue(10).empty());  // never a dial trial's: its ping would be answered
  }
}

// A provider stalling one operation: its trials come at kFirst, doubling to kLongestSlow, and
// each costs the one call that is its trial; an answered trial takes it back.
TEST(BackoffTest, ASetAsideOperationIsTriedByOneCallersCallAtEachWaitsEnd) {
  base::FakeClock clock;
  addrBackoff b(clock);
  IntoOp(b, clock, OS::kSetAside);
  const V first{"s:1", "o:2"}, second{"o:2", "s:1"};
  std::vector<std::chrono::milliseconds> waits;
  for (int i = 0; i < 6; ++i) {
    const auto wait = *TEST_Peer::WaitEnds(b, "s:1", "w") - clock.Now();
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
    clock.Advance(wait);
    ASSERT_EQ(b.Order(first, "w", clock.Now() + 100ms), first);
    clock.Advance(100ms);
    (void)b.Missed("s:1", "w", 100ms);
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{500ms, 1s, 2s, 4s, 8s, 8s}));
  clock.Advance(addrBackoff::kLongestSlow);
  ASSERT_EQ(b.Order(first, "w", clock.Now() + 100ms), first);
  b.Answered("s:1", "w");
  EXPECT_EQ(b.State("s:1", "w"), OS::kInUse);
  EXPECT_EQ(b.Order(first, "w"), first);
}

// Slow detection never switches off: whatever the number of operations met before (each called
// once at both addresses), the next one is set aside after its third miss; and what is kept
// per operation stays bounded.
TEST(BackoffTest, TheNthOperationIsSetAsideLikeTheFirst) {
  for (int n : {1, 256, 257, 1000, 1025}) {
    SCOPED_TRACE(n);
    base::FakeClock clock;
    addrBackoff b(clock);
    for (int i = 1; i < n; ++i) {
      const std::string op = "op" + std::to_string(i);
      b.Answered("o:2", op);
      (void)b.Missed("s:1", op, 100ms);
    }
    for (int i = 0; i < addrBackoff::kMissesInARow; ++i) {
      b.Answered("o:2", "w");
      EXPECT_EQ(b.Missed("s:1", "w", 100ms), i + 1 == addrBackoff::kMissesInARow);
    }
    EXPECT_EQ(b.State("s:1", "w"), OS::kSetAside);
    EXPECT_LE(TEST_Peer::OpsKept(b), addrBackoff::kOps + addrBackoff::kOpsPerAddr);
  }
}

// A provider that a trial takes back and whose next call fails again (it accepts connections and
// answers pings, but fails every call): each back-off lasts twice the one before, to the
// longest; only an answered call starts it afresh, neither a failed dial trial nor a discovery
// insert.
TEST(BackoffTest, SetAsideAgainAfterATrialTookItBackWaitsTwiceAsLong) {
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
    pass(TEST_Peer::Current(b, "r:1"));
    ASSERT_EQ(b.TakeDue(10), V{"r:1"});
    b.TrialEnded("r:1", true);
    ASSERT_FALSE(b.SetAside("r:1"));
  };
  b.Refused("r:1");
  std::vector<std::chrono::milliseconds> lengths{TEST_Peer::Current(b, "r:1")};
  for (int i = 0; i < 8; ++i) {
    take_back();
    b.Refused("r:1");
    lengths.push_back(TEST_Peer::Current(b, "r:1"));
  }
  EXPECT_EQ(lengths, (std::vector<std::chrono::milliseconds>{
                         500ms, 1s, 2s, 4s, 8s, 16s, addrBackoff::kLongestOut,
                         addrBackoff::kLongestOut, addrBackoff::kLongestOut}));
  // A failed dial trial keeps the long back-off; so does a discovery insert's clearing.
  pass(addrBackoff::kLongestOut);
  ASSERT_EQ(b.TakeDue(10), V{"r:1"});
  b.TrialEnded("r:1", false);
  EXPECT_EQ(TEST_Peer::Current(b, "r:1"), addrBackoff::kLongestOut);
  b.Forget("r:1");
  EXPECT_FALSE(b.SetAside("r:1"));
  b.Refused("r:1");
  EXPECT_EQ(TEST_Peer::Current(b, "r:1"), addrBackoff::kLongestOut);
  // An answered call clears the history.
  b.Answered("r:1");
  b.Refused("r:1");
  EXPECT_EQ(TEST_Peer::Current(b, "r:1"), addrBackoff::kFirst);
}

// A caller's lookup dials a set-aside address once per wait, between all callers.
TEST(BackoffTest, ASetAsideAddressMayBeDialledOncePerWait) {
  base::FakeClock clock;
  addrBackoff b(clock);
  EXPECT_TRUE(b.MayDial("d:1"));
  EXPECT_TRUE(b.MayDial("d:1"));  // in use: every lookup
  b.Refused("d:1");               // that failure was this period's dial
  EXPECT_FALSE(b.MayDial("d:1"));
  clock.Advance(addrBackoff::kFirst - 1ms);
  EXPECT_FALSE(b.MayDial("d:1"));
  clock.Advance(1ms);
  EXPECT_TRUE(b.MayDial("d:1"));
  EXPECT_FALSE(b.MayDial("d:1"));
  b.Refused("d:1");  // that dial failed: the wait doubles, and so does the pace
  EXPECT_EQ(TEST_Peer::Current(b, "d:1"), 2 * addrBackoff::kFirst);
  clock.Advance(addrBackoff::kFirst);
  EXPECT_FALSE(b.MayDial("d:1"));
  clock.Advance(addrBackoff::kFirst);
  EXPECT_TRUE(b.MayDial("d:1"));
  b.Answered("d:1");
  EXPECT_TRUE(b.MayDial("d:1"));
  EXPECT_TRUE(b.MayDial("d:1"));
}

// Discovery asks whether a provider answered lately.
TEST(BackoffTest, ReachedIsTheLastAnswerWithinTheWindow) {
  base::FakeClock clock;
  addrBackoff b(clock);
  EXPECT_FALSE(b.Reached("a:1", 10s));
  b.Answered("a:1");
  b.Refused("a:1");  // a failure since does not unsay the answer
  clock.Advance(10s);
  EXPECT_TRUE(b.Reached("a:1", 10s));
  clock.Advance(1ms);
  EXPECT_FALSE(b.Reached("a:1", 10s));
}

// A front without trials of its own (a remote balancer names its addresses): set aside, and no
// trial takes it back, only an answered call.
TEST(BackoffTest, AFrontWithoutTrialsTakesAnAddressBackOnlyByAnAnswer) {
  base::FakeClock clock;
  addrBackoff b(clock, false);
  b.Refused("n:1");
  EXPECT_TRUE(b.SetAside("n:1"));
  clock.Advance(addrBackoff::kLongest * 4);
  EXPECT_TRUE(b.TakeDue(10).empty());
  EXPECT_EQ(TEST_Peer::NextDue(b), std::nullopt);
  b.Answered("n:1");
  EXPECT_FALSE(b.SetAside("n:1"));
}

TEST(BackoffTest, SetAsideCandidatesGoLastSoonestEndingFirst) {
  base::FakeClock clock;
  addrBackoff b(clock);
  const V cands = {"a:1", "b:2", "c:3", "d:4"};
  EXPECT_EQ(b.Order(cands), cands);
  b.Refused("a:1");
  clock.Advance(addrBackoff::kFirst);
  ASSERT_EQ(b.TakeDue(10), V{"a:1"});
  b.TrialEnded("a:1", false);  // ends after c's
  b.Refused("c:3");
  EXPECT_EQ(b.Order(cands), (V{"b:2", "d:4", "c:3", "a:1"}));
  b.Refused("b:2");
  b.Refused("d:4");
  EXPECT_EQ(b.Order(cands).size(), 4u);  // all set aside: still all tried, in turn
}

TEST(BackoffTest, TrialsAreBoundedAndForgottenAddressesCostNothing) {
  base::FakeClock clock;
  addrBackoff b(clock);
  for (std::size_t i = 0; i < 3 * addrBackoff::kMax; ++i)
    b.Refused("10.0.0.1:" + std::to_string(i));
  EXPECT_EQ(TEST_Peer::Size(b), addrBackoff::kMax);
  EXPECT_TRUE(b.SetAside("10.0.0.1:" + std::to_string(3 * addrBackoff::kMax - 1)));
  clock.Advance(addrBackoff::kFirst);
  const V held = b.TakeDue(64);
  EXPECT_EQ(held.size(), 64u);  // at most as many trials as asked for at once
  // One address that lookups keep meeting: the others, met by no lookup for long, are dropped.
  std::string met;
  for (std::size_t i = 0; met.empty() && i < 3 * addrBackoff::kMax; ++i) {
    const std::string a = "10.0.0.1:" + std::to_string(i);
    if (b.SetAside(a) && std::find(held.begin(), held.end(), a) == held.end()) met = a;
  }
  for (auto t = 0s; t < addrBackoff::kForget; t += 10s) {
    clock.Advance(10s);
    (void)b.Order({met});
  }
  (void)b.TakeDue(0);
  EXPECT_EQ(TEST_Peer::Size(b),
            65u);  // the 64 held by trials stay until their trials end, and the met one
  EXPECT_TRUE(b.SetAside(met));
}

TEST(BackoffTest, WaitDueWakesOnANewFailureAndAtTheWaitsEnd) {
  base::FakeClock clock;
  addrBackoff b(clock);
  std::atomic<bool> took{false};
  std::jthread waiter([&](std::stop_token st) {
    while (!took && b.WaitDue(st, clock.Now() + 1h)) took = !b.TakeDue(10).empty();
  });
  clock.WaitForSleepers(1);
  // A new address wakes the waiter, which then waits for its wait's end: the hour it first
  // waited for never passes.
  b.Refused("a:1");
  clock.Advance(addrBackoff::kFirst);
  EXPECT_TRUE(base::Eventually([&] { return took.load(); }, 10s));
}

}  // namespace
}  // namespace brask::client
