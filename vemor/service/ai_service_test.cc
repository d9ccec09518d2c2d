// The request dispatcher in process over the sample engine: hostile numbers, a release that
// races a session's start, and what its log lines may show.
#include "vemor/service/ai_service.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "base/eventually.h"
#include "vemor/instance/manager.h"
#include "vemor/instance/manager_testing.h"
#include "vemor/instance/service_inst.h"
#include "vemor/protocol/v2.h"
#include "vemor/service/ai_service_testing.h"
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
  TEST_SetAfterAcquire([&](instance::ServiceInst& inst) {
    if (!once.exchange(false)) return;
    const std::string hdl = inst.context();
    (void)InstMngr().Release(hdl);
    ASSERT_TRUE(base::Eventually([&] { return inst.context() != hdl; }));
  });
  brask::utils::Res res = Call("AIIn", "race-1", {{"SeqNo", "1"}}, Input(LoaderInput::ONCE, "x"));
  TEST_SetAfterAcquire(nullptr);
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

// The lines of a refused first request in the log's text from `from` on (the pool's refusal and
// those naming a "refused-" handle), each without its time (two calls differ only there).
std::string RefusalLines(const std::string& log, std::size_t from) {
  std::istringstream in(log.substr(from));
  std::string out, line;
  while (std::getline(in, line)) {
    if (line.find("\"msg\":\"instManager acquire fail") == std::string::npos &&
        line.find("\"hdl\":\"refused-") == std::string::npos) {
      continue;
    }
    out += std::regex_replace(line, std::regex("\"ts\":\"[^\"]*\""), "\"ts\":\"\"") + "\n";
  }
  return out;
}

// A session's first request while every record is taken is answered at once: AnswersAtOnce says
// so only then, and CallAtOnce gives Call's answer byte for byte and writes the same lines, the
// pool's refusal and "call op fail" with their fields.
TEST_F(DispatcherTest, RefusalAtOnceAnswersAndLogsAsCall) {
  struct Release {
    ~Release() {
      for (const char* hdl : {"hold-1", "hold-2"}) (void)Call("AIExcp", hdl, {{"SeqNo", "2"}}, {});
      EXPECT_TRUE(
          base::Eventually([] { return instance::TEST_Peer::free_count(InstMngr()) == 2; }));
    }
  } release;
  ASSERT_TRUE(base::Eventually(
      [] { return instance::TEST_Peer::free_count(InstMngr()) == 2; }));  // earlier sessions
  for (const char* hdl : {"hold-1", "hold-2"}) {
    brask::utils::Res open = Call("AIIn", hdl, {{"SeqNo", "1"}}, Input(LoaderInput::STREAM, "x"));
    ASSERT_EQ(Output(open).code, 0);
  }
  auto request = [](const std::string& op, const std::string& seq) {
    return testing::Request(op, "refused-" + op, {{"version", "v2"}, {"SeqNo", seq}},
                            Input(LoaderInput::STREAM, "x").Encode());
  };
  for (const char* op : {"AIIn", "AIOut", "AIExcp"}) {
    SCOPED_TRACE(op);
    EXPECT_FALSE(d_->svc().AnswersAtOnce(*request(op, "2").GetReq()));  // not a first request
    brask::utils::Req through_call = request(op, "1");
    brask::utils::Req at_once = request(op, "1");
    ASSERT_TRUE(d_->svc().AnswersAtOnce(*at_once.GetReq()));

    const std::size_t before_call = d_->LogText().size();
    brask::utils::Res a = d_->Call(through_call);
    const std::size_t before_at_once = d_->LogText().size();
    brask::utils::Res b = *d_->svc().CallAtOnce(at_once, nullptr);

    EXPECT_EQ(a.GetRes()->Code, frame::kLicenseNotEnough);
    EXPECT_EQ(a.GetRes()->ErrorInfo, "service license not enough");
    EXPECT_EQ(Output(a).code, frame::kLicenseNotEnough);
    auto bytes_a = a.GetRes()->Marshal();
    auto bytes_b = b.GetRes()->Marshal();
    ASSERT_TRUE(bytes_a.ok() && bytes_b.ok());
    EXPECT_EQ(*bytes_a, *bytes_b);

    const std::string log = d_->LogText();
    const std::string lines_call = RefusalLines(log.substr(0, before_at_once), before_call);
    const std::string lines_at_once = RefusalLines(log, before_at_once);
    EXPECT_EQ(lines_call, lines_at_once);
    EXPECT_NE(lines_at_once.find("\"msg\":\"instManager acquire fail, service license not "
                                 "enough\",\"pid\":" +
                                 std::to_string(getpid()) + ",\"errNum\":10110}"),
              std::string::npos)
        << lines_at_once;
    EXPECT_NE(lines_at_once.find("\"msg\":\"call op fail\",\"pid\":" + std::to_string(getpid()) +
                                 ",\"op\":\"" + op + "\",\"hdl\":\"refused-" + op +
                                 "\",\"code\":10110,\"err\":\"service license not enough\"}"),
              std::string::npos)
        << lines_at_once;
  }
  // A free record again: the first request goes to Call.
  (void)Call("AIExcp", "hold-1", {{"SeqNo", "2"}}, {});
  EXPECT_TRUE(base::Eventually([] { return instance::TEST_Peer::free_count(InstMngr()) == 1; }));
  EXPECT_FALSE(d_->svc().AnswersAtOnce(*request("AIIn", "1").GetReq()));
}

}  // namespace
}  // namespace vemor::service
