// End-to-end tests of crash catching: the built vemor program with engines that fail to start or
// fault, a stand-in "pstack" first on the search path and a receiver for the platform's event
// API. Dumps go to /log/loaderEvent; each test names its own service id and removes its dumps.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/eventually.h"
#include "tests/e2e_messages.h"
#include "tests/vemor_process.h"
#include "vemor/protocol/v2.h"
#include "test/support/temp_dir.h"

namespace vemor::e2e {
namespace {

namespace fs = std::filesystem;

class EventReceiver {
 public:
  EventReceiver() {
    srv_.Post("/event", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      bodies_.push_back(req.body);
      res.status = 200;
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    EXPECT_TRUE(base::Eventually([this] { return srv_.is_running(); })) << "no HTTP stand-in";
  }
  ~EventReceiver() {
    srv_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/event"; }
  std::vector<std::string> bodies() {
    std::lock_guard lk(mu_);
    return bodies_;
  }

 private:
  httplib::Server srv_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
  int port_ = 0;
  std::thread thread_;
};

class CatchE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    service_id_ = "e2e" + std::to_string(::getpid());
    // The platform provides the folder; with the catcher off the program does not make it.
    fs::create_directories("/log/loaderEvent");
    ASSERT_FALSE(tmp_.path().empty());
    bin_ = tmp_.path();
    std::ofstream(bin_ + "/pstack") << "#!/bin/sh\necho \"stand-in stacks of $1\"\n";
    fs::permissions(bin_ + "/pstack", fs::perms::owner_all);
  }
  void TearDown() override {
    for (const auto& f : Dumps()) fs::remove(f);
  }
  std::vector<std::string> Env() const {
    const char* path = std::getenv("PATH");
    return {"EVENT_SERVICE_ID=" + service_id_, "EVENT_PUSH_API=" + rx_.url(),
            "PATH=" + bin_ + ":" + (path ? path : "/usr/bin:/bin")};
  }
  // This test's dumps, by name.
  std::vector<std::string> Dumps() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/log/loaderEvent", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find("_" + service_id_ + "_") != std::string::npos) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string service_id_;
  ::test::TempDir tmp_{"catch_e2e_bin"};
  std::string bin_;
  EventReceiver rx_;
};

TEST_F(CatchE2E, StartFailureLeavesStartDumpAndNotification) {
  VemorProcess p(TestConfig(), StartArgs(), VEMOR_FIXTURES_DIR "/init_fail", Env());
  EXPECT_EQ(p.Wait(), 1);
  const std::string out = p.out();
  const auto event = out.find("catch start failed event\n");
  const auto fail = out.find("call wrapper init func fail code 10");
  ASSERT_NE(event, std::string::npos) << out;
  ASSERT_NE(fail, std::string::npos) << out;
  EXPECT_LT(event, fail);
  const auto dumps = Dumps();
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(fs::path(dumps[0]).filename().string().rfind("start_" + service_id_ + "_", 0), 0u);
  const std::string dump = ReadFile(dumps[0]);
  EXPECT_EQ(dump.rfind("{\"cstack\":\"stand-in stacks of ", 0), 0u) << dump;
  EXPECT_NE(dump.find("\"sid\":null,\"type\":\"start\""), std::string::npos) << dump;
  EXPECT_EQ(dump.find("\"host\":\"\""), std::string::npos) << dump;  // the own address is set
  ASSERT_EQ(rx_.bodies().size(), 1u);
  EXPECT_NE(rx_.bodies()[0].find("\"type\":\"start\""), std::string::npos);
  EXPECT_NE(rx_.bodies()[0].find(dumps[0]), std::string::npos);
}

TEST_F(CatchE2E, ShutdownWithCatcherOnWakesTheSignalWatcher) {
  std::string cfg = TestConfig();
  cfg.replace(cfg.find("catchOn = false"), 15, "catchOn = true");
  VemorProcess p(cfg, StartArgs(), VEMOR_WRAPPER_DIR, Env());
  ASSERT_TRUE(p.WaitServing()) << p.out() << p.err();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_NE(p.out().find("catch SignalHook | receive unknown signal sig <nil>\n"),
            std::string::npos)
      << p.out();
  EXPECT_TRUE(Dumps().empty());
}

TEST_F(CatchE2E, FaultInEngineWriteLeavesCrashDumpAndEndsBySignal) {
  std::string cfg = TestConfig();
  cfg.replace(cfg.find("catchOn = false"), 15, "catchOn = true");
  VemorProcess p(cfg, StartArgs(), VEMOR_FIXTURES_DIR "/crash", Env());
  ASSERT_TRUE(p.WaitServing()) << p.out() << p.err();
  protocol::LoaderInput in;
  in.serviceId = "s1";
  in.state = protocol::LoaderInput::STREAM;
  in.headers["sid"] = "sid-crash-1";
  in.pl.push_back(TextItem("text", "frame", "0"));
  in.expect.push_back(TextResult());
  brask::utils::ResData res;
  (void)p.Call(Request("AIIn", "h-crash", "1", in.Encode()), &res);
  ASSERT_TRUE(base::Eventually([&] { return !Dumps().empty(); }, 30s)) << p.out() << p.err();
  p.Wait(30s);
  const auto dumps = Dumps();
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(fs::path(dumps[0]).filename().string().rfind("crash_" + service_id_ + "_", 0), 0u);
  const std::string dump = ReadFile(dumps[0]);
  EXPECT_NE(dump.find("wrapperWrite\\n        "), std::string::npos) << dump;
  EXPECT_NE(dump.find("\"sid\":[\"sid-crash-1\"]"), std::string::npos) << dump;
  ASSERT_TRUE(base::Eventually([&] { return rx_.bodies().size() == 1; }, 10s));
  EXPECT_NE(rx_.bodies()[0].find("\"type\":\"crash\""), std::string::npos);
}

// A streaming session of the throwing echo engine: one text item "text" and its echo expected.
protocol::LoaderInput EchoFrame(const std::string& sid, const std::string& text) {
  protocol::LoaderInput in;
  in.serviceId = "s1";
  in.state = protocol::LoaderInput::STREAM;
  in.headers["sid"] = sid;
  in.pl.push_back(TextItem("text", text, "0"));
  protocol::MetaDesc want = TextResult();
  want.name = "text";
  in.expect.push_back(want);
  return in;
}

TEST_F(CatchE2E, ExceptionLeavingASessionWorkerIsDumpedWhenOnAndEndsTheProgramWhenOff) {
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "catchOn true" : "catchOn false");
    std::string cfg = TestConfig();
    if (on) cfg.replace(cfg.find("catchOn = false"), 15, "catchOn = true");
    VemorProcess p(cfg, StartArgs(), VEMOR_FIXTURES_DIR "/throw_write", Env());
    ASSERT_TRUE(p.WaitServing()) << p.out() << p.err();
    brask::utils::ResData res;
    (void)p.Call(Request("AIIn", "h-throw", "1", EchoFrame("sid-throw-1", "throw").Encode()), &res);
    if (!on) {
      // Not caught: the exception ends the program.
      EXPECT_EQ(p.Wait(30s), -1);
      EXPECT_NE(p.err().find("terminate called after throwing"), std::string::npos) << p.err();
      EXPECT_TRUE(Dumps().empty());
      continue;
    }
    ASSERT_TRUE(base::Eventually([&] { return !Dumps().empty(); }, 30s)) << p.out() << p.err();
    // Another session goes on and gets its echo.
    std::string got;
    ASSERT_TRUE(
        p.Call(Request("AIIn", "h-next", "1", EchoFrame("sid-next", "hello").Encode()), &res).ok());
    protocol::LoaderOutput o = Output(res);
    ASSERT_EQ(o.code, 0) << o.err;
    for (const auto& pl : o.pl) got += pl.data;
    for (int seq = 2; seq < 100 && got.empty(); ++seq) {
      brask::utils::ReqData out = Request("AIOut", "h-next", std::to_string(seq), "");
      out.Data.clear();
      out.Param["waitTime"] = "200";
      ASSERT_TRUE(p.Call(out, &res).ok());
      o = Output(res);
      ASSERT_EQ(o.code, 0) << o.err;
      for (const auto& pl : o.pl) got += pl.data;
    }
    EXPECT_EQ(got, "hello");
    const auto dumps = Dumps();
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_EQ(fs::path(dumps[0]).filename().string().rfind("crash_" + service_id_ + "_", 0), 0u);
    const std::string dump = ReadFile(dumps[0]);
    EXPECT_EQ(dump.rfind("{\"cstack\":\"\",\"gostack\":\"", 0), 0u) << dump;
    // The stack is the thrower's: it runs through the engine's wrapperWrite.
    EXPECT_NE(dump.find("throw_write/libwrapper.so(wrapperWrite+"), std::string::npos) << dump;
    EXPECT_NE(dump.find("\"sid\":[\"sid-throw-1\""), std::string::npos) << dump;
    ASSERT_TRUE(base::Eventually([&] { return rx_.bodies().size() == 1; }, 10s));
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.out();
    for (const auto& f : dumps) fs::remove(f);
  }
}

TEST_F(CatchE2E, ExceptionDuringEngineInitIsDumpedAndFailsTheStart) {
  std::string cfg = TestConfig();
  cfg.replace(cfg.find("catchOn = false"), 15, "catchOn = true");
  auto env = Env();
  env.push_back("ECHO_THROW_IN_INIT=1");
  VemorProcess p(cfg, StartArgs(), VEMOR_FIXTURES_DIR "/throw_write", env);
  EXPECT_EQ(p.Wait(), 1) << p.out() << p.err();
  EXPECT_NE(p.out().find("aiService.Init: stopped by a fatal error; see the crash dump"),
            std::string::npos)
      << p.out();
  EXPECT_EQ(p.out().find("aiService.Init: init success!"), std::string::npos) << p.out();
  std::vector<std::string> crash;
  for (const auto& f : Dumps()) {
    if (fs::path(f).filename().string().rfind("crash_", 0) == 0) crash.push_back(f);
  }
  ASSERT_EQ(crash.size(), 1u);
  const std::string dump = ReadFile(crash[0]);
  EXPECT_NE(dump.find("throw_write/libwrapper.so("), std::string::npos)
      << dump;  // the engine's frames
}

// Engine writes that never return, with the real pstack: gdb stops every thread of the process
// while it prints their stacks (well over 100 threads, far more than a pipe holds). The reports
// are made, the service answers meanwhile, and SIGTERM still ends it.
TEST_F(CatchE2E, StuckEngineWritesAreReportedAsDeadlockWhileTheServiceAnswers) {
  constexpr int kStuck = 32;
  const std::string gate = bin_ + "/gate";
  std::ofstream(gate) << "closed";
  std::string cfg = TestConfig(kStuck + 8);
  cfg.replace(cfg.find("catchOn = false"), 15, "catchOn = true");
  auto env = Env();
  for (auto& e : env) {
    if (e.rfind("PATH=", 0) == 0) e = "PATH=" VEMOR_PSTACK_DIR ":" + e.substr(5);
  }
  env.push_back("CATCH_WRAPPER_DELAY_PERIOD=1");
  env.push_back("BLOCK_WRITE_FILE=" + gate);
  VemorProcess p(cfg, StartArgs(), VEMOR_FIXTURES_DIR "/block_write", env);
  ASSERT_TRUE(p.WaitServing()) << p.out() << p.err();
  brask::utils::ResData res;
  for (int i = 0; i < kStuck; ++i) {
    protocol::LoaderInput in;
    in.serviceId = "s1";
    in.state = protocol::LoaderInput::STREAM;
    in.headers["sid"] = "sid-stuck-" + std::to_string(i);
    in.pl.push_back(TextItem("text", "frame", "0"));
    in.expect.push_back(TextResult());
    ASSERT_TRUE(
        p.Call(Request("AIIn", "h-stuck-" + std::to_string(i), "1", in.Encode()), &res).ok());
    ASSERT_EQ(Output(res).code, 0) << Output(res).err;
  }
  ASSERT_TRUE(base::Eventually([&] { return !Dumps().empty(); }, 60s)) << p.out() << p.err();
  // The service answers while the detector goes on reporting: "ping", and a read of an open
  // session that waits for results that do not come.
  ASSERT_TRUE(p.Call(Request("ping", "", "", ""), &res).ok());
  EXPECT_EQ(res.Code, 0);
  brask::utils::ReqData out = Request("AIOut", "h-stuck-0", "2", "");
  out.Data.clear();
  out.Param["waitTime"] = "100";
  ASSERT_TRUE(p.Call(out, &res).ok());
  EXPECT_EQ(Output(res).code, 0) << Output(res).err;

  const auto dumps = Dumps();
  EXPECT_EQ(fs::path(dumps[0]).filename().string().rfind("deadlock_" + service_id_ + "_", 0), 0u);
  const std::string dump = ReadFile(dumps[0]);
  EXPECT_NE(dump.find("\"sid-stuck-0\""), std::string::npos);
  EXPECT_NE(dump.find("\"type\":\"deadlock\""), std::string::npos);
  // gdb's view of the threads, the stuck writes among them; gdb may take longer than the 3 s
  // it is given on a loaded machine with this many threads (a sanitizer build).
  if (dump.find("\"cstack\":\"failed to get cstack timeout\"") == std::string::npos) {
    EXPECT_EQ(dump.rfind("{\"cstack\":\"", 0), 0u);
    EXPECT_NE(dump.find("Thread "), std::string::npos) << dump.substr(0, 300);
    EXPECT_NE(dump.find("wrapperWrite"), std::string::npos) << dump.substr(0, 300);
  }
  fs::remove(gate);                   // the calls return; no further report is due
  for (int i = 0; i < kStuck; ++i) {  // ended here: the shutdown need not wait for their expiry
    ASSERT_TRUE(p.Call(Request("AIExcp", "h-stuck-" + std::to_string(i), "", ""), &res).ok());
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.out();
}

}  // namespace
}  // namespace vemor::e2e
