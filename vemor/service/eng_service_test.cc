/*
 * Checks which action kinds Register accepts, what it leaves stored, and when FinishEngine calls
 * the engine's closing action. No server is started: the EngService objects are only initialised
 * and registered with, and TEST_Peer reads their private fields. The first two tests run tables
 * whose rows carry the expected text.
 */
#include "vemor/service/eng_service.h"

#include <gtest/gtest.h>

#include "vemor/conf/conf.h"
#include "vemor/instance/log_handle.h"
#include "vemor/service/eng_service_testing.h"

namespace vemor::service {
namespace {

using instance::ActionFini;
using instance::ActionInit;
using instance::ActionUser;

TEST(EngServiceTest, RegisterChecksTheKindOfEachEvent) {
  struct Case {
    int event;
    instance::AnyAction action;
    std::string want;  // empty: accepted
  };
  ActionInit init = [](const std::map<std::string, std::string>&) { return instance::ActStatus{}; };
  ActionFini fini = [] { return instance::ActStatus{}; };
  ActionUser user = [](const std::string&, const instance::ActMsg&) {
    return instance::ActResult{};
  };
  const std::string pre = "EngService.Register: invalid action, event ";
  // Only the kind is checked, not the number: 256 with a user action is accepted, while 256 with
  // an init action fails with the bare prefix, as its name is empty.
  std::vector<Case> cases = {
      {1, init, ""},
      {2, fini, ""},
      {4, user, ""},
      {256, user, ""},
      {1, fini, pre + "EventUsrInit"},
      {2, init, pre + "EventUsrFini"},
      {8, init, pre + "EventUsrDel"},
      {1024, fini, pre + "EventUsrResUnload"},
      {256, init, pre},  // the one-shot event has no name here
      {3, init, pre},
  };
  // A new EngService for each row keeps one row's registration from reaching the next.
  for (auto& c : cases) {
    SCOPED_TRACE(c.event);
    EngService eng;
    ASSERT_TRUE(eng.Init("v9").ok());
    base::Status st = eng.Register(c.event, c.action);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << st.text();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.text(), c.want);
    }
  }
}

// wrapperFini runs only when no engine call is left inside the engine.
TEST(FinishEngineTest, SkipsTheEngineWhileACallIsInside) {
  struct Case {
    std::size_t abandoned;
    bool finished;
    const char* line;
  };
  const Case cases[] = {
      {0, true, ""},
      {1, false,
       "aiService.Finit: 1 engine call(s) still running, wrapperFini and library close "
       "skipped\n"},
      {4, false,
       "aiService.Finit: 4 engine call(s) still running, wrapperFini and library close "
       "skipped\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.abandoned);
    // Declared inside the loop, so the count the lambda raises starts at 0 for each row.
    int calls = 0;
    ActionFini fini = [&calls] {
      ++calls;
      return instance::ActStatus{};
    };
    ::testing::internal::CaptureStdout();
    // The capture wraps just this call, and reading it back ends the capture, so the text is
    // compared once.
    const bool finished = FinishEngine(c.abandoned, fini, instance::LogHandle());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
    EXPECT_EQ(finished, c.finished);
    EXPECT_EQ(calls, c.finished ? 1 : 0);
  }
}

TEST(EngServiceTest, ActionsAreKeptByEventAndReplaced) {
  EngService eng;
  ASSERT_TRUE(eng.Init("1.2.3").ok());
  EXPECT_EQ(conf::Get().SvcVersion, "1.2.3");
  EXPECT_EQ(eng.Version(), "2.4.8.4");
  // Tells the two actions for event 64 apart: the first sets 1, the second 2, so 2 after the call
  // proves the replacement.
  int which = 0;
  ASSERT_TRUE(eng.Register(64, ActionUser([&](const std::string&, const instance::ActMsg&) {
                             which = 1;
                             return instance::ActResult{};
                           }))
                  .ok());
  ASSERT_TRUE(eng.Register(64, ActionUser([&](const std::string&, const instance::ActMsg&) {
                             which = 2;
                             return instance::ActResult{};
                           }))
                  .ok());
  // A fatal check, because at(64) below would throw if the entry were absent.
  ASSERT_EQ(TEST_Peer::usr_actions(eng).size(), 1u);
  TEST_Peer::usr_actions(eng).at(64)("h", instance::ActMsg{});
  EXPECT_EQ(which, 2);
  // Event 64 went to the user map, so the init action is still empty and converts to false until
  // event 1 is registered.
  EXPECT_FALSE(TEST_Peer::has_init(eng));
  ASSERT_TRUE(eng.Register(1, ActionInit([](const std::map<std::string, std::string>&) {
                             return instance::ActStatus{};
                           }))
                  .ok());
  EXPECT_TRUE(TEST_Peer::has_init(eng));
}

}  // namespace
}  // namespace vemor::service
