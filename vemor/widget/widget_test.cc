// Choosing the plug-in form and the deadlock bracket hook.
#include "vemor/widget/widget.h"

#include <gtest/gtest.h>

#include "vemor/widget/call_bracket.h"
#include "vemor/widget/go_form.h"

namespace vemor::widget {
namespace {

TEST(NewWidgetTest, ChoosesTheFormByExactName) {
  std::unique_ptr<WidgetInner> c = NewWidget("c");
  EXPECT_NE(dynamic_cast<WidgetC*>(c.get()), nullptr);
  std::unique_ptr<WidgetInner> go = NewWidget("go");
  ASSERT_NE(go, nullptr);
  EXPECT_NE(dynamic_cast<WidgetGo*>(go.get()), nullptr);
  EXPECT_TRUE(c->HasAsyncPath());
  EXPECT_FALSE(go->HasAsyncPath());
  EXPECT_FALSE(go->Open().ok());  // no module of that form on the search path
}

TEST(NewWidgetTest, UsageText) {
  EXPECT_STREQ(kPluginUsage,
               "usage: flag -plugin=c/go/py\n"
               "-plugin=c\t\tload libwrapper.so (defalut mode)\n"
               "-plugin=go\t\tload libwrapper.so\n");
}

TEST(NewWidgetDeathTest, UnknownFormPrintsUsageAndExitsZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* bad : {"py", "C", "", "c "}) {
    SCOPED_TRACE(bad);
    EXPECT_EXIT(NewWidget(bad), ::testing::ExitedWithCode(0), "");
  }
}

class RecordingHook : public CallBracketHook {
 public:
  std::string GenerateUuid() override { return "id" + std::to_string(next_++); }
  void CallCgo(const std::string& id, CallType kind) override {
    records += id + (kind == Begin ? "+ " : "- ");
  }
  std::string records;
  int next_ = 0;
};

// A bracket records through the hook it started with, to its end; one made while no hook is
// installed records nothing, even when a hook is installed before it ends.
TEST(CallBracketTest, NoHookMeansNoRecords) {
  RecordingHook hook;
  SetCallBracketHook(&hook);
  {
    CallBracket traced;
    SetCallBracketHook(nullptr);
    CallBracket quiet;
    SetCallBracketHook(&hook);
  }
  SetCallBracketHook(nullptr);
  EXPECT_EQ(hook.records, "id0+ id0- ");
}

}  // namespace
}  // namespace vemor::widget
