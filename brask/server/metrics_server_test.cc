// The metrics section of the toolbox, the pipeline feeding the windows, and the admin
// diagnostics as the admin service answers them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "brask/server/admin.h"
#include "brask/server/callserver.h"
#include "brask/server/records.h"
#include "brask/server/toolbox.h"
#include "brask/server/internal/gauge/registry.h"
#include "brask/server/metrics/window.h"
#include "test/support/temp_dir.h"

namespace brask::server {
namespace {

using namespace std::chrono_literals;

// Handler whose outcome depends on the op alone: "fail" returns an error status, "busy" a
// delivered response carrying code 10110, and other ops that reach it a response left as NewRes
// made it, which the test below sees counted as code 0.
class CodeUi : public UserInterface {
 public:
  base::Status Init(ToolBox&) override { return base::Status(); }
  base::Status Finit() override { return base::Status(); }
  base::Result<utils::Res> Call(utils::Req& req, utils::Span*) override {
    // An error status in place of a response: the caller gets a failed call, and 7 must not turn
    // up among the counted codes.
    if (req.Op() == "fail") return base::Status("boom", 7);
    utils::Res res = NewRes();
    if (req.Op() == "busy") res.SetError(10110, "service license not enough");
    return res;
  }
};

TEST(MetricsPipelineTest, AnsweredCallsFeedTheWindows) {
  // The session id generator, both windows and the later rate limiter share this clock, so it is
  // declared first and outlives them.
  base::FakeClock clock;  // time stands still: every call lands in the one slice read
  ToolBox tb;
  tb.sid = std::move(*NewSidGenerator(0, "10.1.2.3", 80, clock));
  tb.NetManager = Net("10.1.2.3", 80);
  tb.delayWin = std::make_shared<delayWindow>();
  tb.errWin = std::make_shared<errCodeWindow>();
  ASSERT_TRUE(tb.delayWin->Init(1s, 1, clock).ok());  // a one-second window: qps = calls
  ASSERT_TRUE(tb.errWin->Init(1s, 1, clock).ok());
  CodeUi ui;
  callserver cs(tb, ui, TraceMeta{"10.1.2.3", 80, "svc"}, std::make_shared<options>());
  // Each call gets fresh request and response objects and hands back only the transport status.
  // The response code is therefore checked through errWin: "busy" returns ok here although its
  // response holds 10110.
  auto call = [&](const char* op) {
    utils::ReqData req;
    req.Op = op;
    utils::ResData res;
    return cs.Call("127.0.0.1:5", &req, &res);
  };
  // Compared with the value after five calls, one of them failed, so the failing path has to give
  // its in-flight count back too.
  const int64_t before = tb.callsInFlight->load();
  for (const char* op : {"echo", "busy", "ping", "echo"}) EXPECT_TRUE(call(op).ok()) << op;
  EXPECT_FALSE(call("fail").ok());  // a failed call feeds nothing
  EXPECT_EQ(tb.callsInFlight->load(), before);

  // Two echoes and the ping give code 0 three times, "busy" gives 10110 once.
  EXPECT_EQ(tb.errWin->getStats(), (std::map<int64_t, int64_t>{{0, 3}, {10110, 1}}));
  const DelayStats d = tb.delayWin->getStats();
  // Four recorded calls over a window of 1 s x 1 slice: 4 / 1 = 4. A recorded "fail" would make it
  // 5.
  EXPECT_EQ(d.qps, 4);
  EXPECT_EQ(d.min, 0);  // the ping, answered without the handler, counts with duration 0
  // The handler calls have no fixed duration, so only a relation that holds for any set of
  // durations is checked.
  EXPECT_GE(d.max, d.avg);

  // Installed after the server was built and the earlier calls were answered; the refusal below
  // shows that the server looks at the tool box on each call and not just at construction.
  tb.rateLimiter = std::make_unique<RateLimiter>(RateLimiter::FromSection(1000, 0), clock);
  EXPECT_FALSE(call("echo").ok());  // refused: nothing recorded
  EXPECT_EQ(tb.delayWin->getStats().qps, 4);
}

// Sends one admin command and returns its answer. The command is pasted into the JSON unescaped,
// so it must hold no quotes or backslashes. A failed command also returns "", but it fails the
// test here first, so a comparison with "" cannot hide an error.
std::string Admin(const std::string& cmd) {
  utils::Request r;
  r.Query = "{\"cmd\":\"" + cmd + "\"}";
  r.Headers = R"({"method":"GET"})";
  auto out = Cmdserver(r);
  EXPECT_TRUE(out.ok()) << out.status().text();
  return out.ok() ? *out : "";
}

// Writes a configuration and starts a tool box from it. The directory lives as long as this
// object, so it must outlive the tool boxes that log into it; each Init overwrites the same
// svc.toml.
struct Service {
  ::test::TempDir tmp{"brask_metrics"};
  // Initialised from tmp, so it has to stay declared after it.
  std::filesystem::path dir = tmp.path();
  base::Status Init(ToolBox& tb, const std::string& metrics_section) {
    const auto cfg = dir / "svc.toml";
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // tb.Init reads the file. The metrics text goes last and brings its own table header.
    std::ofstream(cfg) << "[log]\nasync = 0\nfile = \"" << (dir / "svc.log").string()
                       << "\"\n[svc]\nhost = \"127.0.0.1\"\n[trace]\nable = 0\n[mulvo]\nable = 0\n"
                       << metrics_section;
    BootConfig bc;
    bc.CfgMode = 0;
    bc.CfgData.CfgName = cfg.string();
    bc.CfgData.Project = "p";
    bc.CfgData.Group = "g";
    bc.CfgData.Service = "svc";
    bc.CfgData.CompanionUrl = "http://x";
    ToolBoxOptions o;
    o.settle_wait = 0ms;
    return tb.Init(bc, o);
  }
};

// One process-wide registry: the whole sequence runs in one test.
TEST(MetricsToolBoxTest, SectionMetrics) {
  if (gauge::registryInst().ready()) {
    GTEST_SKIP() << "the process's metrics registry is set up once per process: this sequence "
                    "ran already in this program";
  }
  Service svc;
  const struct {
    const char* section;
    const char* key;
  } refused[] = {{"[metrics]\nable = 1\nwinSize = 0\n", "winSize"},
                 {"[metrics]\nable = 1\nwinSize = -3\n", "winSize"},
                 {"[metrics]\nable = 1\ntimePerSlice = 0\n", "timePerSlice"},
                 {"[metrics]\nable = 1\ntimePerSlice = -1000\n", "timePerSlice"}};
  // These starts come before the successful one on purpose: a refused section must leave the
  // process-wide registry free, or the start further down would fail as a repeat.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.section);
    ToolBox tb;
    base::Status st = svc.Init(tb, c.section);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.text().find(c.key), std::string::npos) << st.text();
  }

  {  // off: no windows, an empty answer; the diagnostics answer all the same
    ToolBox tb;
    // The value 2 means off as well: the switch is not a plain "non-zero is on".
    ASSERT_TRUE(svc.Init(tb, "[metrics]\nable = 2\n").ok());
    EXPECT_EQ(tb.errWin, nullptr);
    EXPECT_EQ(tb.delayWin, nullptr);
    EXPECT_EQ(Admin("metrics"), "");
    // rfind with position 0 can match only at the start, so this is a prefix test; the figures
    // after it vary from run to run.
    EXPECT_EQ(Admin("gcsummary").rfind("Alloc:", 0), 0u);
    EXPECT_NE(Admin("goroutine").find("thread "), std::string::npos);
    EXPECT_EQ(Admin("threadcreate").rfind("threadcreate profile: total ", 0), 0u);
    EXPECT_EQ(Admin("block"), "blocking profile: total 0\n");
    EXPECT_EQ(Admin("rawTrace"), "");
    // Command names are case-sensitive: "metrics" is known, "Metrics" is not.
    EXPECT_EQ(Admin("Metrics"), "don't support the cmd");
  }

  ToolBox tb;
  testing::internal::CaptureStderr();
  // The result is kept and not asserted at once, so that the capture ends on failure too and its
  // text can be shown in the message.
  const bool started =
      svc.Init(tb, "[metrics]\nable = 1\nsub = \"\"\ntimePerSlice = 500\nwinSize = 120\n").ok();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started) << err;
  ASSERT_NE(tb.errWin, nullptr);
  ASSERT_NE(tb.delayWin, nullptr);
  EXPECT_NE(err.find("begin to init slidingWindow,timePerSlice:500ms,winSize:120\n"),
            std::string::npos)
      << err;
  // One code and one duration, so the text below must read exactly 1 for code 0 and 2000 as the
  // maximum.
  tb.errWin->setErrCode(0);
  tb.delayWin->setDur(2000);
  const std::string out = Admin("metrics");
  EXPECT_NE(out.find("module_request{code=\"0\",cs=\"3s\",idc=\"dx\",name=\"svc\",sub=\"xxx\",type="
                     "\"passive\"} 1"),
            std::string::npos)
      << out;
  EXPECT_NE(
      out.find("module_delay{cs=\"3s\",idc=\"dx\",name=\"svc\",sub=\"xxx\",type=\"max\"} 2000"),
      std::string::npos)
      << out;
  // Matched by name only, since its labels and value are not pinned by this test.
  EXPECT_NE(out.find("concurrent_statistics{"), std::string::npos);
  EXPECT_EQ(out.find("eng_auth"), std::string::npos);
  // The delay window spans 500 ms x 120 = 60 s: 60 calls read as one a second.
  for (int i = 1; i < 60; ++i) tb.delayWin->setDur(2000);
  // One call from above plus 59 from the loop: 60 / 60 = 1. With 59 the integer division would
  // give 0.
  EXPECT_EQ(tb.delayWin->getStats().qps, 1);

  // A valid section, started while tb still holds the metrics: the refusal comes from the
  // repetition, not from a setting.
  ToolBox again;
  EXPECT_EQ(svc.Init(again, "[metrics]\nable = 1\n").text(), "metrics repeat initialization");
}

}  // namespace
}  // namespace brask::server
