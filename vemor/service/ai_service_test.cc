// The request dispatcher in process over the sample engine: hostile numbers, a release that
// races a session's start, and what its log lines may show.
#include "vemor/service/ai_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "base/eventually.h"
#include "vemor/instance/manager.h"
#include "vemor/instance/service_inst.h"
#include "vemor/protocol/v2.h"
#include "vemor/service/dispatch_test_util.h"

namespace vemor::service {
namespace {

using protocol::LoaderInput;
using protocol::LoaderOutput;
using protocol::MetaDesc;
using protocol::Payload;

Payload TextItem(const std::string& name, const std::string& text, const std::string& status) {
  Payload p;
  p.meta.emplace();
  p.meta->name = name;
  p.meta->dataType = MetaDesc::TEXT;
  p.meta->attribute["status"] = status;
  p.meta->attribute["encoding"] = "utf8";
  p.data = text;
  return p;
}

LoaderInput Input(LoaderInput::SessState state, const std::string& text) {
  LoaderInput in;
  in.serviceId = "s1";
  in.state = state;
  in.pl.push_back(TextItem("text", text, state == LoaderInput::ONCE ? "3" : "0"));
  MetaDesc want;
  want.name = "result";
  want.dataType = MetaDesc::TEXT;
  want.attribute["encoding"] = "utf8";
  in.expect.push_back(want);
  return in;
}

LoaderOutput Output(brask::utils::Res& res) {
  LoaderOutput out;
  auto& items = res.GetData();
  if (!items.empty() && items[0]) {
    EXPECT_TRUE(out.Decode(items[0]->Data).ok());
  }
  return out;
}

// One service for the whole binary (its settings and pool are process-wide).
class DispatcherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    d_ = new testing::Dispatcher();
    base::Status st = d_->Start(std::string(VEMOR_WRAPPER_DIR) + "/libwrapper.so");
    ASSERT_TRUE(st.ok()) << st.text();
  }
  static void TearDownTestSuite() {
    delete d_;
    d_ = nullptr;
  }
  static brask::utils::Res Call(const std::string& op, const std::string& hdl,
                                std::map<std::string, std::string> params, const LoaderInput& in) {
    params.emplace("version", "v2");
    brask::utils::Req req = testing::Request(op, hdl, params, in.Encode());
    return d_->Call(req);
  }
  static testing::Dispatcher* d_;
};
testing::Dispatcher* DispatcherTest::d_ = nullptr;

// A record reclaimed between Acquire and the session start is refused, and the pool is whole
// afterwards (no session runs on a record the pool counts as free).
TEST_F(DispatcherTest, ReleaseBetweenAcquireAndStartIsRefused) {
  std::atomic<bool> once{true};
  d_->svc().SetAfterAcquireForTest([&](instance::ServiceInst& inst) {
    if (!once.exchange(false)) return;
    const std::string hdl = inst.context();
    (void)InstMngr().Release(hdl);
    ASSERT_TRUE(base::Eventually([&] { return inst.context() != hdl; }));
  });
  brask::utils::Res res = Call("AIIn", "race-1", {{"SeqNo", "1"}}, Input(LoaderInput::ONCE, "x"));
  d_->svc().SetAfterAcquireForTest(nullptr);
  EXPECT_EQ(Output(res).code, frame::kInstNotActive);

  // Both records still serve sessions.
  for (const char* hdl : {"after-1", "after-2"}) {
    SCOPED_TRACE(hdl);
    LoaderInput in = Input(LoaderInput::ONCE, "x");
    in.params["ctrl"] = "again";
    brask::utils::Res ok = Call("AIIn", hdl, {{"SeqNo", "1"}}, in);
    LoaderOutput o = Output(ok);
    EXPECT_EQ(o.code, 0) << o.err;
    ASSERT_EQ(o.pl.size(), 1u);
    EXPECT_EQ(o.pl[0].data, "again");
  }
}

// Client-sized waits: any "waitTime" text is a wait of at most the session time-out (2 s here),
// as the call's log line shows; the largest numbers neither abort nor overflow a clock.
TEST_F(DispatcherTest, WaitTimeIsBoundedByTheSessionTimeOut) {
  struct Case {
    const char* wait;
    const char* logged;
  } cases[] = {
      {"9223372036854775807", "\"wait\":2000"},
      {"18446744073709551615", "\"wait\":2000"},
      {"1999", "\"wait\":1999"},
      {"-1", "\"wait\":0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wait);
    brask::utils::Req req = testing::Request(
        "AIDetect", "", {{"version", "v2"}, {"waitTime", c.wait}}, LoaderInput().Encode());
    brask::utils::Res res = d_->Call(req);
    EXPECT_EQ(Output(res).code, 0);
    EXPECT_NE(d_->LogText().find(c.logged), std::string::npos) << c.logged;
  }
}

// Log lines carry no credentials and, at info level, payload sizes instead of payload bytes.
TEST_F(DispatcherTest, LogLinesMaskSecretsAndCarrySizesAtInfo) {
  LoaderInput in = Input(LoaderInput::ONCE, "payload-bytes-here");
  in.headers = {{"Authorization", "Bearer hdr-secret"}, {"sid", "sid-visible"}};
  in.params = {{"ctrl", "answer"}, {"userPassword", "pw-secret"}};
  in.pl[0].meta->attribute["accessKey"] = "ak-secret";
  brask::utils::Res res = Call("AIIn", "mask-1", {{"SeqNo", "1"}}, in);
  ASSERT_EQ(Output(res).code, 0);
  const std::string log = d_->LogText();
  ASSERT_NE(log.find("Call detail data"), std::string::npos);
  EXPECT_NE(log.find("sid-visible"), std::string::npos);
  for (const char* hidden : {"hdr-secret", "pw-secret", "ak-secret",
                             "cGF5bG9hZC1ieXRlcy1oZXJl" /* the payload in Base64 */}) {
    EXPECT_EQ(log.find(hidden), std::string::npos) << hidden;
  }
  EXPECT_NE(log.find("size\\\":18"), std::string::npos) << log;  // in the record's JSON text
}

}  // namespace
}  // namespace vemor::service
