// Calls through the Caller against in-process scripted peers.
#include "brask/client/caller.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/eventually.h"
#include "brask/client/errors.h"
#include "brask/utils/trace.h"
#include "test/support/child_process.h"
#include "tests/peers/brask_peer/brask_peer.h"
#include "test/support/case_temp_dir.h"
#include "test/support/in_dir.h"
#include "test/support/temp_dir.h"

namespace brask::client {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string Dir() { return test::CaseTempDir("caller_test"); }

std::shared_ptr<Caller> Make(const std::string& section, const std::string& trace = "able = 0\n",
                             int dial_ms = 5000) {
  const std::string d = Dir();
  std::ofstream(d + "/c.toml") << "[log]\nlevel = \"info\"\nasync = 0\nfile = \"" << d
                               << "/log.txt\"\n[trace]\n"
                               << trace << "[cli]\nhost = \"127.0.0.1\"\nconn-timeout = " << dial_ms
                               << "\n"
                               << section;
  auto c = NewClient("cli", 0, {utils::WithCfgName(d + "/c.toml")});
  EXPECT_TRUE(c.ok()) << c.status().text();
  return c.ok() ? NewCaller(*c) : nullptr;
}

// "1" + the address in hexadecimal (8 digits) + the port (4) + 13 more characters.
std::string HandleFor(const std::string& hex_ip, int port) {
  char p[5];
  std::snprintf(p, sizeof p, "%04x", port);
  return "1" + hex_ip + p + "abcdefghijklm";
}

TEST(CallerTest, BadParametersFailWithoutTheNetwork) {
  auto caller = Make("");
  ASSERT_TRUE(caller);
  struct Case {
    const char* name;
    std::function<CallResult()> run;
    int32_t code;
    base::Status err;
  };
  auto req = [] { return NewReq(); };
  auto with_handle = [](std::string h) {
    auto r = NewReq();
    r.SetHandle(std::move(h));
    return r;
  };
  const Case cases[] = {
      {"empty operation",
       [&] {
         auto r = req();
         return caller->Call("svc", "", r, 1s);
       },
       INVAILDPARAM, EINAILDOP()},
      {"no request", [&] { return caller->SessionCall(0, "svc", "op", nullptr, 1s); }, INVAILDDATA,
       EINAILIDDATA()},
      {"state 3",
       [&] {
         auto r = req();
         return caller->SessionCall(3, "svc", "op", &r, 1s);
       },
       INVAILDPARAM, EINAILDOP()},
      {"create without service",
       [&] {
         auto r = req();
         return caller->SessionCall(0, "", "op", &r, 1s);
       },
       INVAILDPARAM, EINAILDOP()},
      {"25-character handle",
       [&] {
         auto r = with_handle(std::string(25, '1'));
         return caller->SessionCall(1, "", "", &r, 1s);
       },
       INVAILDHANDLE, EINAILDHDL()},
      {"handle not hexadecimal",
       [&] {
         auto r = with_handle("1zz000001" + std::string(17, '0'));
         return caller->SessionCall(1, "svc", "op", &r, 1s);
       },
       NOUSEFULCONN, EBADHANDLE()},
      {"service without addresses",
       [&] {
         auto r = req();
         return caller->Call("nosvc", "op", r, 1s);
       },
       NETWORKEXCEPT, INVALIDPELKIN()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallResult r = c.run();
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.res.GetRes(), nullptr);
  }
}

TEST(CallerTest, HandlesAddressesAndTimeOuts) {
  peers::BraskPeer peer;
  ASSERT_TRUE(peer.ok());
  auto caller = Make("");
  ASSERT_TRUE(caller);
  // A continued session reaches the address its handle names.
  auto req = NewReq();
  req.SetHandle(HandleFor("7F000001", peer.port()));
  req.SetParam("k", "v");
  CallResult r = caller->SessionCall(1, "", "go", &req, 2s);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(r.res.GetPeerIp().first, peer.addr());
  EXPECT_EQ(r.res.GetParam("k").first, "v");
  ASSERT_EQ(peer.CallCount(), 1u);
  EXPECT_NE(peer.Calls()[0].find("\"op\":\"go\""), std::string::npos);

  // A closed port: no connection within the dial time-out.
  auto a = NewReq();
  r = Make("", "able = 0\n", 50)->CallWithAddr("svc", "op", "127.0.0.1:1", a, 1s);
  EXPECT_EQ(r.code, NOUSEFULCONN);
  EXPECT_FALSE(r.err.ok());
  // A time-out of 0 fails at the transport at once.
  r = caller->CallWithAddr("svc", "op", peer.addr(), a, 0s);
  EXPECT_EQ(r.code, NETWORKEXCEPT);
  EXPECT_FALSE(r.err.ok());
  // A silent peer costs the call's time-out.
  peers::Answer stall;
  stall.stall = 5s;
  peer.Script("stall", stall);
  r = caller->CallWithAddr("svc", "stall", peer.addr(), a, 100ms);
  EXPECT_EQ(r.code, NETWORKEXCEPT);
  EXPECT_EQ(r.err.text(), "Deadline Exceeded");
}

TEST(CallerTest, RetriesOnlyFailuresThatCarryAnError) {
  peers::BraskPeer p1, p2, p3;
  peers::Answer busy;
  busy.code = 10110;  // a code without error text is a success
  peers::Answer boom;
  boom.code = 7;
  boom.error = "boom";
  for (auto* p : {&p1, &p2, &p3}) {
    p->Script("busy", busy);
    p->Script("boom", boom);
  }
  auto caller =
      Make("taddrs = \"retrysvc@" + p1.addr() + ";" + p2.addr() + ";" + p3.addr() + "\"\n");
  ASSERT_TRUE(caller);
  auto total = [&] { return p1.CallCount() + p2.CallCount() + p3.CallCount(); };

  caller->WithRetry(2);
  auto req = NewReq();
  CallResult r = caller->Call("retrysvc", "busy", req, 2s);
  EXPECT_EQ(r.code, 10110);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(total(), 1u);

  r = caller->Call("retrysvc", "boom", req, 2s);
  EXPECT_EQ(r.code, 7);
  EXPECT_EQ(r.err.text(), "boom");
  ASSERT_NE(r.res.GetRes(), nullptr);
  EXPECT_EQ(total(), 4u);  // one call and two more attempts

  caller->WithRetry(0);
  r = caller->Call("retrysvc", "boom", req, 2s);
  EXPECT_EQ(r.err.text(), "boom");
  EXPECT_EQ(total(), 5u);
}

// A one-shot call and a session's first call look up, call and retry alike: a failed call is
// tried twice more, a failed lookup answers with the lookup's error after its retries.
TEST(CallerTest, OneShotAndSessionFirstCallsRetryAlike) {
  peers::BraskPeer p1, p2, p3;
  peers::Answer boom;
  boom.code = 7;
  boom.error = "boom";
  for (auto* p : {&p1, &p2, &p3}) p->Script("boom", boom);
  auto caller =
      Make("taddrs = \"retrysvc@" + p1.addr() + ";" + p2.addr() + ";" + p3.addr() + "\"\n");
  ASSERT_TRUE(caller);
  caller->WithRetry(2);
  auto total = [&] { return p1.CallCount() + p2.CallCount() + p3.CallCount(); };
  struct Case {
    const char* name;
    int state;
  };
  const Case cases[] = {{"one-shot", kSessOnce}, {"session's first", kSessCreate}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = total();
    auto req = NewReq();
    CallResult r = caller->SessionCall(c.state, "retrysvc", "boom", &req, 2s);
    EXPECT_EQ(r.code, 7);
    EXPECT_EQ(r.err.text(), "boom");
    EXPECT_NE(r.res.GetRes(), nullptr);
    EXPECT_EQ(total() - before, 3u);

    auto none = NewReq();
    r = caller->SessionCall(c.state, "nosvc", "op", &none, 1s);
    EXPECT_EQ(r.code, NETWORKEXCEPT);
    EXPECT_EQ(r.err, INVALIDPELKIN());
    EXPECT_EQ(r.res.GetRes(), nullptr);
  }
}

TEST(CallerTest, TracingOffSendsAnEmptyTraceText) {
  peers::BraskPeer peer;
  auto caller = Make("");
  ASSERT_TRUE(caller);
  auto req = NewReq();
  req.SetTraceID("a trace text from the caller");
  CallResult r = caller->CallWithAddr("svc", "op", peer.addr(), req, 2s);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  ASSERT_EQ(peer.CallCount(), 1u);
  EXPECT_NE(peer.Calls()[0].find("\"trace\":\"\""), std::string::npos) << peer.Calls()[0];
}

// The process's tracer starts once, with the first client that switches tracing on, and keeps
// that start's settings: its dump folder "./trace" is relative to the working folder then. The
// case therefore dumps into one folder for the whole program, emptied of an earlier run's spans
// first, and puts the process's tracing switch back as it ends.
TEST(CallerTest, TracingOnRecordsAClientChildSpan) {
  static const ::test::TempDir dir("caller_test_trace");  // goes when the program ends
  ASSERT_FALSE(dir.path().empty());
  const std::string d = dir.path();
  const ::test::InDir in_dir(d);  // spans are dumped under ./trace
  struct KeepSwitch {
    const bool was = utils::TraceEnabled();
    ~KeepSwitch() { utils::SetEnableTrace(was); }
  } keep_switch;
  std::error_code list_ec, rm_ec;
  for (const auto& e : fs::directory_iterator(d + "/trace", list_ec)) fs::remove(e.path(), rm_ec);
  peers::BraskPeer peer;
  auto caller = Make("", "able = 1\ndump = 1\ndeliver = 0\nspill-able = 0\n");
  ASSERT_TRUE(caller);
  EXPECT_TRUE(utils::TraceEnabled());
  auto req = NewReq();
  CallResult r = caller->CallWithAddr("svc", "op", peer.addr(), req, 2s);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  auto ping = NewReq();
  ASSERT_TRUE(caller->CallWithAddr("svc", "ping", peer.addr(), ping, 2s).err.ok());
  ASSERT_EQ(peer.CallCount(), 2u);
  EXPECT_EQ(peer.Calls()[0].find("\"trace\":\"\""), std::string::npos) << peer.Calls()[0];
  std::string dumped;
  ASSERT_TRUE(base::Eventually(
      [&] {
        dumped.clear();
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(d + "/trace", ec))
          dumped += test::ReadFile(e.path());
        return dumped.find("CallWithAddr") != std::string::npos;
      },
      10s))
      << dumped;
  for (const char* want : {"call.type", "rpc", "ret", "\"op\""})
    EXPECT_NE(dumped.find(want), std::string::npos) << want;
  EXPECT_EQ(dumped.find("\"ping\""), std::string::npos) << dumped;  // "ping" spans are not flushed
}

}  // namespace
}  // namespace brask::client
