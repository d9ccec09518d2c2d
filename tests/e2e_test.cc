// End-to-end tests: the built vemor program runs as a process with the sample engine and the
// tests call it over gRPC as any client would.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "base/eventually.h"
#include "tests/e2e_messages.h"
#include "tests/vemor_process.h"
#include "vemor/protocol/v1.h"
#include "vemor/protocol/v2.h"

namespace vemor::e2e {
namespace {

using brask::utils::ReqData;
using brask::utils::ResData;
using protocol::LoaderInput;
using protocol::LoaderOutput;

LoaderInput OnceInput(const std::string& ctrl) {
  LoaderInput in;
  in.serviceId = "s1";
  in.state = LoaderInput::ONCE;
  if (!ctrl.empty()) in.params["ctrl"] = ctrl;
  in.pl.push_back(TextItem("text", "hi", "3"));
  in.expect.push_back(TextResult());
  return in;
}

LoaderInput StreamInput(const std::string& status) {
  LoaderInput in;
  in.serviceId = "s1";
  in.state = LoaderInput::STREAM;
  in.pl.push_back(TextItem("text", "frame", status));
  in.expect.push_back(TextResult());
  return in;
}

class VemorE2E : public ::testing::Test {
 protected:
  void Start(int max = 2, const std::string& extra = "") {
    p_ = std::make_unique<VemorProcess>(TestConfig(max, extra), StartArgs());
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

// ---- command line ----

TEST(VemorCommandLine, UsageVersionAndPluginForm) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::vector<std::string> env;
  };
  // "-v" does nothing else, not even the NUMA binding of a node that does not exist.
  const Case cases[] = {
      {{}, "TODO:加载器参数说明\n", {}},
      {{"-v"}, "2.4.8.4\n", {"VEMOR_ENV_NUMA=4096"}},
      {{"-plugin=py", "-m", "0"},
       "usage: flag -plugin=c/go/py\n-plugin=c\t\tload libwrapper.so (defalut mode)\n"
       "-plugin=go\t\tload libwrapper.so\n",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    VemorProcess p(TestConfig(), c.args, VEMOR_WRAPPER_DIR, c.env);
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_EQ(p.out(), c.out);
  }
}

TEST(VemorCommandLine, FailedNumaBindingEndsWithStatusOne) {
  VemorProcess p(TestConfig(), StartArgs(), VEMOR_WRAPPER_DIR, {"VEMOR_ENV_NUMA=4096"});
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_EQ(p.out().rfind("NumaBind fail, ", 0), 0u) << p.out();
}

TEST(VemorCommandLine, MissingPluginEndsWithStatusOne) {
  VemorProcess p(TestConfig(), StartArgs(), "/nonexistent");
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(p.out().find("wrapper.open: load library libwrapper.so"), std::string::npos) << p.out();
}

// ---- start and stop ----

TEST_F(VemorE2E, StartsAndStopsInOrder) {
  Start();
  std::string out = p_->out();
  std::size_t hp = out.find("header pass list: []");
  std::size_t wi = out.find("wrapperInit");
  std::size_t ok = out.find("aiService.Init: init success!");
  ASSERT_NE(hp, std::string::npos) << out;
  ASSERT_NE(wi, std::string::npos) << out;
  ASSERT_NE(ok, std::string::npos) << out;
  EXPECT_LT(hp, wi);
  EXPECT_LT(wi, ok);

  p_->Signal(SIGTERM);
  EXPECT_EQ(p_->Wait(), 0);
  out = p_->out();
  std::size_t wf = out.find("wrapperFini");
  std::size_t fini = out.find("aiService.Finit: fini success!");
  std::size_t exit_line = out.find("EngService exit");
  ASSERT_NE(wf, std::string::npos) << out;
  ASSERT_NE(fini, std::string::npos) << out;
  ASSERT_NE(exit_line, std::string::npos) << out;
  EXPECT_LT(wf, fini);
  EXPECT_LT(fini, exit_line);
}

TEST(VemorStartFailure, EngineInitFailureIsPrintedAndExitsOne) {
  VemorProcess p(TestConfig(), StartArgs(), VEMOR_FIXTURES_DIR "/init_fail");
  EXPECT_EQ(p.Wait(), 1);
  std::string out = p.out();
  EXPECT_NE(out.find("call wrapper init func fail code 10 error init failed\n"), std::string::npos)
      << out;
  std::size_t exit_line = out.find("EngService exit\n");
  ASSERT_NE(exit_line, std::string::npos) << out;
  // The error text follows the exit line, and no engine was stopped that never started.
  EXPECT_NE(out.find("init failed\n", exit_line), std::string::npos) << out;
  EXPECT_EQ(out.find("aiService.Finit"), std::string::npos) << out;
}

TEST(VemorStartFailure, SwitchedOnComponentsAndMissingCapacityStopTheStart) {
  std::string no_fc = TestConfig();
  no_fc.replace(no_fc.find("able = 1\nrouter"), 8, "able = 0");
  const std::vector<std::pair<std::string, std::string>> table = {
      {std::string(TestConfig())
           .replace(TestConfig().find("sprellCtrl = false"), 18, "sprellCtrl = true"),
       "GetLocalIP:failed"},  // the concurrency report finds no own address: no companion
      {std::string(TestConfig())
           .replace(TestConfig().find("meterCtrl = false"), 17, "meterCtrl = true"),
       "pelkin init failed(Detail:have no such config file : calc.toml)"},
      {std::string(TestConfig())
           .replace(TestConfig().find("[resource]\nable = false"), 23, "[resource]\nable = true"),
       "rulk initialize fail with30004"},  // no ./rulk.cfg in its working directory
      {TestConfig(2, "[downAsync]\nrabHost = \"amqp://127.0.0.1:1/\"\n"), "dial tcp 127.0.0.1:1"},
      {no_fc, "needs capacity management"},
  };
  for (const auto& [config, want] : table) {
    SCOPED_TRACE(want);
    VemorProcess p(config, StartArgs());
    EXPECT_EQ(p.Wait(), 1);
    std::string out = p.out();
    EXPECT_NE(out.find("EngService exit\n"), std::string::npos) << out;
    EXPECT_NE(out.find(want), std::string::npos) << out;
    EXPECT_EQ(out.find("wrapperInit"), std::string::npos) << out;
  }
}

// ---- requests ----

TEST_F(VemorE2E, FrameworkAndDispatcherAnswers) {
  Start();
  // "ping" is answered by the framework: an empty response.
  ResData ping = Call(Request("ping", "", "", ""));
  EXPECT_EQ(ping.Code, 0);
  // An unknown operation (letter case counts).
  LoaderOutput o = Output(Call(Request("aiin", "h-op", "1", OnceInput("hello").Encode())));
  EXPECT_EQ(o.code, 10003);
  EXPECT_EQ(o.err, "invalid service operation");
  EXPECT_EQ(o.status, LoaderOutput::END);
  // A handle that has no session.
  o = Output(Call(Request("AIOut", "nobody", "2", StreamInput("1").Encode())));
  EXPECT_EQ(o.code, 10008);
  EXPECT_EQ(o.err, "service instance invalid");
  // Garbage engine-message bytes.
  ResData bad = Call(Request("AIIn", "h-bad", "1", std::string("\xff\xff\xff\x0f\x01", 5)));
  EXPECT_EQ(Output(bad).code, 10401);
  // A capacity update with bad values still answers success.
  ReqData lb = Request("AILBType", "", "", "");
  lb.Data.clear();
  lb.Param["lbType"] = "x";
  lb.Param["authzNo"] = "-5";
  lb.Param["timeout"] = "abc";
  ResData lbr = Call(lb);
  EXPECT_EQ(lbr.Code, 0);
  EXPECT_EQ(Output(lbr).code, 0);
  // "AIDetect" needs no session and answers an encoded empty output.
  o = Output(Call(Request("AIDetect", "", "", LoaderInput().Encode())));
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.status, LoaderOutput::BEGIN);
}

TEST_F(VemorE2E, UnknownVersionIsAnsweredWithTheResponsesOwnCode) {
  Start();
  for (const std::string version : {"v3", ""}) {
    SCOPED_TRACE(version);
    ResData res = Call(Request("AIIn", "h-ver", "1", OnceInput("hello").Encode(), version));
    EXPECT_EQ(res.Code, 10402);
    EXPECT_EQ(res.ErrorInfo, "pb message version invalid");
    ASSERT_EQ(res.Data.size(), 1u);
    EXPECT_TRUE(res.Data[0]->Data.empty());
  }
  // No session was taken: both instances are still free for two new sessions.
  for (const std::string h : {"a", "b"}) {
    ResData res = Call(Request("AIIn", h, "1", StreamInput("0").Encode()));
    EXPECT_EQ(res.Code, 0) << res.ErrorInfo;
  }
}

TEST_F(VemorE2E, ThirdSessionGetsLicenseNotEnough) {
  Start(2);
  for (const std::string h : {"s-1", "s-2"}) {
    ResData res = Call(Request("AIIn", h, "1", StreamInput("0").Encode()));
    EXPECT_EQ(res.Code, 0) << res.ErrorInfo;
    EXPECT_EQ(Output(res).code, 0) << Output(res).err;
  }
  ResData third = Call(Request("AIIn", "s-3", "1", StreamInput("0").Encode()));
  EXPECT_EQ(third.Code, 10110);
  EXPECT_EQ(third.ErrorInfo, "service license not enough");
  LoaderOutput o = Output(third);
  EXPECT_EQ(o.code, 10110);
  EXPECT_EQ(o.err, "service license not enough");
  // Ending one session frees its instance for a new one.
  Call(Request("AIExcp", "s-1", "", LoaderInput().Encode()));
  int attempt = 0;
  EXPECT_TRUE(base::Eventually([&] {
    ResData again =
        Call(Request("AIIn", "s-4-" + std::to_string(attempt++), "1", StreamInput("0").Encode()));
    return again.Code == 0;
  }));
  // A released handle is no longer served.
  LoaderOutput gone = Output(Call(Request("AIOut", "s-1", "2", StreamInput("1").Encode())));
  EXPECT_TRUE(gone.code == 10101 || gone.code == 10008) << gone.code;
}

TEST_F(VemorE2E, RepeatedFirstRequestLeaksNoInstance) {
  Start(2);
  ResData first = Call(Request("AIIn", "dup", "1", StreamInput("0").Encode()));
  ASSERT_EQ(first.Code, 0) << first.ErrorInfo;
  for (int i = 0; i < 5; ++i) {
    ResData again = Call(Request("AIIn", "dup", "1", StreamInput("0").Encode()));
    EXPECT_EQ(again.Code, 10110);
    EXPECT_EQ(again.ErrorInfo, "handle:dup is already stored");
  }
  // The refused starts gave their instances back: one more session fits.
  ResData other = Call(Request("AIIn", "other", "1", StreamInput("0").Encode()));
  EXPECT_EQ(other.Code, 0) << other.ErrorInfo;
  // A request without any data item on a session operation, and an empty operation.
  ReqData empty = Request("AIOut", "other", "2", "");
  empty.Data.clear();
  EXPECT_EQ(Call(empty).Code, 0);
  EXPECT_EQ(Output(Call(Request("", "", "", ""))).code, 10003);
}

TEST_F(VemorE2E, OneShotHelloAndV1Request) {
  Start();
  ResData res = Call(Request("AIIn", "once-1", "1", OnceInput("hello").Encode()));
  LoaderOutput o = Output(res);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.status, LoaderOutput::ONCE);
  ASSERT_EQ(o.pl.size(), 1u);
  EXPECT_EQ(o.pl[0].data, "hello");

  // A v1 request is a streaming session: its first "AIIn" hands the frame in, "AIOut" reads.
  protocol::EngInputData v1;
  protocol::MetaData item;
  item.data_id = "text";
  item.data_type = protocol::MetaData::TEXT;
  item.status = protocol::MetaData::END;
  item.data = "hi";
  v1.data_list.push_back(item);
  ResData r1 = Call(Request("AIIn", "v1-1", "1", v1.Encode(), "-"));  // no version: v1
  EXPECT_EQ(r1.Code, 0);
  std::string got;
  protocol::EngOutputData o1;
  // A fast engine may already have answered the "AIIn" (the session then ends with it).
  ASSERT_FALSE(r1.Data.empty());
  ASSERT_TRUE(o1.Decode(r1.Data[0]->Data).ok());
  for (const auto& d : o1.data_list) got += d.data;
  for (int seq = 2; seq < 60 && got.empty(); ++seq) {
    ReqData out = Request("AIOut", "v1-1", std::to_string(seq), "", "-");
    out.Data.clear();
    out.Param["waitTime"] = "200";
    ResData r = Call(out);
    ASSERT_FALSE(r.Data.empty());
    o1 = protocol::EngOutputData();
    ASSERT_TRUE(o1.Decode(r.Data[0]->Data).ok());
    if (o1.ret != 0) break;
    for (const auto& d : o1.data_list) got += d.data;
  }
  EXPECT_EQ(o1.ret, 0) << o1.err;
  EXPECT_EQ(got, "response result from Drumaloader wrapper");
  EXPECT_EQ(o1.status, protocol::EngOutputData::END);
}

TEST_F(VemorE2E, StreamingSessionReadsItsResult) {
  Start();
  ResData first = Call(Request("AIIn", "st-1", "1", StreamInput("2").Encode()));
  LoaderOutput o = Output(first);
  ASSERT_EQ(o.code, 0) << o.err;
  std::string got;
  for (const auto& p : o.pl) got += p.data;  // a fast engine may answer the "AIIn" itself
  for (int seq = 2; seq < 60 && got.empty(); ++seq) {
    ReqData out = Request("AIOut", "st-1", std::to_string(seq), "");
    out.Data.clear();
    out.Param["waitTime"] = "200";
    o = Output(Call(out));
    if (o.code != 0) break;
    for (const auto& p : o.pl) got += p.data;
  }
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(got, "response result from Drumaloader wrapper");
}

TEST_F(VemorE2E, StreamingSessionDumpsItsSpansOfOneTrace) {
  std::string cfg = TestConfig();
  cfg.replace(cfg.find("[trace]\nable = 0"), 16,
              "[trace]\nable = 1\ndeliver = 0\ndump = 1\nspill = \"spill\"");
  p_ = std::make_unique<VemorProcess>(cfg, StartArgs());
  ASSERT_TRUE(p_->WaitServing()) << p_->out() << p_->err();
  ResData first = Call(Request("AIIn", "tr-1", "1", StreamInput("2").Encode()));
  ASSERT_EQ(Output(first).code, 0) << Output(first).err;
  ASSERT_GT(first.S->T.size(), 33u);
  const std::string trace = first.S->T.substr(0, 32);
  for (int seq = 2; seq < 60; ++seq) {
    ReqData out = Request("AIOut", "tr-1", std::to_string(seq), "");
    out.Data.clear();
    out.Param["waitTime"] = "200";
    LoaderOutput o = Output(Call(out));
    if (o.code != 0 || o.status == LoaderOutput::END) break;
  }
  // The session's spans are flushed when its worker ends: the call span (0), the dispatcher's
  // span (0.1), "AILoader" (0.1.1) and "AIWrapper" (0.1.1.1), all of the first request's trace.
  // The hierarchy's depth is the number of dots in the file name.
  const std::filesystem::path dir = std::filesystem::path(p_->dir()) / "trace";
  std::map<int, std::string> by_depth;
  base::Eventually([&] {
    by_depth.clear();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      std::string name = e.path().filename();
      if (name.rfind(trace + "_", 0) != 0) continue;
      by_depth[static_cast<int>(std::count(name.begin(), name.end(), '.'))] = ReadFile(e.path());
    }
    return by_depth.size() >= 4;
  });
  ASSERT_EQ(by_depth.size(), 4u) << p_->err();
  EXPECT_NE(by_depth[0].find("\"name\":\"AIIn\""), std::string::npos) << by_depth[0];
  EXPECT_NE(by_depth[0].find("{\"key\":\"call.type\", \"value\":\"rpc\""), std::string::npos);
  EXPECT_NE(by_depth[1].find("{\"key\":\"usrTag\", \"value\":\"tr-1\""), std::string::npos)
      << by_depth[1];
  EXPECT_NE(by_depth[2].find("\"name\":\"AILoader\""), std::string::npos) << by_depth[2];
  EXPECT_NE(by_depth[3].find("\"name\":\"AIWrapper\""), std::string::npos) << by_depth[3];
  EXPECT_NE(by_depth[3].find("{\"key\":\"sa\", \"value\":\"true\""), std::string::npos);
  for (const auto& [depth, line] : by_depth) {
    SCOPED_TRACE(depth);
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    EXPECT_NE(line.find("\"value\":\"ss\""), std::string::npos) << line;  // ended
  }

  // An error answer tags the dispatcher's span "error", then "ret".
  ResData bad = Call(Request("AIBogus", "tr-2", "1", ""));
  ASSERT_GT(bad.S->T.size(), 33u);
  const std::string bad_trace = bad.S->T.substr(0, 32);
  std::string tagged;
  base::Eventually([&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      std::string name = e.path().filename();
      if (name.rfind(bad_trace + "_", 0) == 0 && std::count(name.begin(), name.end(), '.') == 1)
        tagged = ReadFile(e.path());
    }
    return !tagged.empty();
  });
  EXPECT_NE(tagged.find("{\"key\":\"error\", \"value\":\"invalid service operation\""),
            std::string::npos)
      << tagged;
  const size_t ret_at = tagged.find("{\"key\":\"ret\", \"value\":\"10003\"");
  ASSERT_NE(ret_at, std::string::npos) << tagged;
  EXPECT_LT(tagged.find("\"key\":\"error\""), ret_at) << tagged;
}

TEST_F(VemorE2E, ShutdownWhileCallsRunLeavesNoCallOnAFinishedEngine) {
  Start(2);
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int t = 0; t < 2; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; !stop.load() && i < 2000; ++i) {
        ResData res;
        (void)p_->Call(Request("AIIn", "sd-" + std::to_string(t) + "-" + std::to_string(i), "1",
                               OnceInput("hello").Encode()),
                       &res, 2s);
      }
    });
  }
  std::this_thread::sleep_for(300ms);  // calls run for a while on the real clock before the stop
  p_->Signal(SIGTERM);
  EXPECT_EQ(p_->Wait(), 0);
  stop = true;
  for (auto& c : clients) c.join();
  std::string out = p_->out();
  // Nothing of the engine runs after wrapperFini: it is the last engine line.
  std::size_t wf = out.find("wrapperFini");
  ASSERT_NE(wf, std::string::npos) << out;
  EXPECT_EQ(out.find("wrapper", wf + 11), std::string::npos) << out.substr(wf);
}

// Capacity comes back whole after a mass expiry: 64 idle sessions expire together, and one second
// after the scan that can take the last of them, 64 new sessions are admitted and the 65th is
// refused.
TEST_F(VemorE2E, CapacityIsWholeOneSecondAfterAMassExpiry) {
  constexpr int kMax = 64;
  constexpr int kClients = 8;
  constexpr auto kTtl = 3000ms;  // longer than opening kMax sessions takes on a slow machine
  constexpr auto kRoll = 1000ms;
  std::string cfg = TestConfig(kMax);
  cfg.replace(cfg.find("ttl = 15000"), 11, "ttl = 3000\nroll = 1000");
  p_ = std::make_unique<VemorProcess>(cfg, StartArgs());
  ASSERT_TRUE(p_->WaitServing()) << p_->out() << p_->err();
  // Opens kMax sessions from kClients clients at once, then one more.
  auto open_all = [&](const std::string& prefix) {
    std::atomic<int> admitted{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int i = c; i < kMax; i += kClients) {
          ResData res;
          grpc::Status st = p_->Call(
              Request("AIIn", prefix + std::to_string(i), "1", StreamInput("0").Encode()), &res);
          if (st.ok() && res.Code == 0) ++admitted;
        }
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(admitted.load(), kMax) << prefix;
    EXPECT_EQ(Call(Request("AIIn", prefix + "extra", "1", StreamInput("0").Encode())).Code, 10110)
        << prefix;
  };
  open_all("churn-a-");                            // left idle: they all expire
  std::this_thread::sleep_for(kTtl + kRoll + 1s);  // the expiry under test runs on the real clock
  open_all("churn-b-");
}

}  // namespace
}  // namespace vemor::e2e
