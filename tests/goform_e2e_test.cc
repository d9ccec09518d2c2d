// End-to-end tests of "-plugin go": the built vemor program with the fixture engine in the
// service's own plug-in form (test/fixtures/goform and its broken variants).
#include <gtest/gtest.h>

#include "tests/e2e_messages.h"
#include "tests/vemor_process.h"
#include "vemor/protocol/v2.h"

namespace vemor::e2e {
namespace {

using brask::utils::ReqData;
using brask::utils::ResData;
using protocol::LoaderInput;
using protocol::LoaderOutput;

std::vector<std::string> GoArgs() {
  std::vector<std::string> args = {"-plugin", "go"};
  for (auto& a : StartArgs()) args.push_back(a);
  return args;
}

std::string GoFixture(const std::string& name) { return VEMOR_FIXTURES_DIR "/" + name; }

TEST(VemorGoForm, BrokenModuleIsPrintedAndEndsTheStart) {
  struct Case {
    const char* fixture;
    const char* want;
  } cases[] = {
      {"goform/missing_setctrl", "plugin lookup sym WrapperSetCtrl fail\n"},
      {"goform/bad_destroy", "typeof plugin symbol:WrapperDestroy invalid\n"},
      {"scripted", "plugin lookup sym WrapperInit fail\n"},  // a C-form engine
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    VemorProcess p(TestConfig(), GoArgs(), GoFixture(c.fixture));
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_NE(p.out().find(c.want), std::string::npos) << p.out();
    EXPECT_EQ(p.out().find("WrapperInit\n"), std::string::npos) << p.out();  // never started
  }
}

TEST(VemorGoForm, StartsAndStopsThroughTheModule) {
  VemorProcess p(TestConfig(), GoArgs(), GoFixture("goform"));
  ASSERT_TRUE(p.WaitServing()) << p.out() << p.err();
  EXPECT_NE(p.out().find("WrapperInit\n"), std::string::npos) << p.out();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_NE(p.out().find("WrapperFini\n"), std::string::npos) << p.out();
}

// One text item in, "result" expected; the module names its output "result" (out_key).
LoaderInput Input(LoaderInput::SessState state, const std::string& text,
                  const std::string& status) {
  LoaderInput in;
  in.serviceId = "s1";
  in.state = state;
  in.params["out_key"] = "result";
  in.pl.push_back(TextItem("text", text, status));
  in.expect.push_back(TextResult());
  return in;
}

// The module sets the encoding "utf-8" on every item it returns; it must not show.
void ExpectNoModuleEncoding(const LoaderOutput& o) {
  for (const auto& p : o.pl) {
    if (!p.meta) continue;
    for (const auto& [k, v] : p.meta->attribute) EXPECT_NE(v, "utf-8") << k;
  }
}

class VemorGoFormServing : public ::testing::Test {
 protected:
  void Start(const std::string& config) {
    p_ = std::make_unique<VemorProcess>(config, GoArgs(), GoFixture("goform"));
    ASSERT_TRUE(p_->WaitServing()) << p_->out() << p_->err();
  }
  ResData Call(const ReqData& req) {
    ResData res;
    grpc::Status st = p_->Call(req, &res);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return res;
  }
  std::unique_ptr<VemorProcess> p_;
};

void ExpectOneShotItems(const LoaderOutput& o) {
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.status, LoaderOutput::ONCE);
  ASSERT_EQ(o.pl.size(), 1u);
  EXPECT_EQ(o.pl[0].data, "hi");
  ExpectNoModuleEncoding(o);
}

TEST_F(VemorGoFormServing, OneShotReturnsTheModulesItems) {
  Start(TestConfig());
  ExpectOneShotItems(Output(
      Call(Request("AIIn", "go-once-1", "1", Input(LoaderInput::ONCE, "hi", "3").Encode()))));
}

// Needs the session workers to run this form synchronously whatever asyncMode says
// (WidgetInner::HasAsyncPath() is false for it); until the program passes that on, the worker
// waits for deliveries that this form never makes.
TEST_F(VemorGoFormServing, OneShotReturnsTheModulesItemsInAsyncMode) {
  std::string async_on = TestConfig();
  async_on.replace(async_on.find("[vemor]\n"), 8, "[vemor]\nasyncMode = true\n");
  Start(async_on);
  ExpectOneShotItems(Output(
      Call(Request("AIIn", "go-once-2", "1", Input(LoaderInput::ONCE, "hi", "3").Encode()))));
}

TEST_F(VemorGoFormServing, StreamingSessionReadsWhatItWrote) {
  Start(TestConfig());
  LoaderOutput first = Output(
      Call(Request("AIIn", "go-st-1", "1", Input(LoaderInput::STREAM, "frame", "2").Encode())));
  ASSERT_EQ(first.code, 0) << first.err;
  std::string got;
  for (const auto& p : first.pl) got += p.data;
  LoaderOutput o;
  for (int seq = 2; seq < 60 && got.empty(); ++seq) {
    ReqData out = Request("AIOut", "go-st-1", std::to_string(seq), "");
    out.Data.clear();
    out.Param["waitTime"] = "200";
    o = Output(Call(out));
    if (o.code != 0) break;
    for (const auto& p : o.pl) got += p.data;
    ExpectNoModuleEncoding(o);
  }
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(got, "frame");
}

}  // namespace
}  // namespace vemor::e2e
