/*
 * Calls callserver directly, with no network, against a scripted handler and a fake clock. Apart
 * from the peer-name test, each test builds a Fixture, prepares its toolbox, options and requests,
 * and then compares the response with what the handler recorded. Router, fallback and limiter are
 * put in place before the server is made. The trace switch and the tracer's settings belong to the
 * process and not to the Fixture, so what one test sets there reaches the tests that run after it.
 */
#include "brask/server/callserver.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "brask/server/records.h"
#include "brask/server/toolbox.h"
#include "brask/utils/trace.h"
#include "test/support/temp_dir.h"

namespace brask::server {
namespace {

using utils::Req;
using utils::Res;

// A handler that records what it was given and answers by operation.
class FakeUi : public UserInterface {
 public:
  base::Status Init(ToolBox&) override { return base::Status(); }
  base::Status Finit() override { return base::Status(); }
  base::Result<Res> Call(Req& req, utils::Span* span) override {
    // Counted before the branches below, so operations that fail, throw or return nothing count as
    // handler runs too.
    ++calls;
    // Both the span and its sp() may be null, as when tracing is off; either gives "none".
    handler_span = span && span->sp() ? span->sp()->spanIdHierarchy() : "none";
    seen_handle = req.Handle();
    seen_peer = req.GetPeerIp().first;
    // Read while the handler runs, because the count has dropped again by the time the test gets
    // control back. -1 means that no counter was connected.
    in_flight_seen = in_flight ? in_flight->load() : -1;
    if (req.Op() == "fail") return base::Status("boom", 7);
    // A default Res, unlike one from NewRes(), plays the handler that returned no response; the
    // pipeline must turn it into kNoResponseText.
    if (req.Op() == "null") return Res();
    if (req.Op() == "throw") throw std::runtime_error("bad");
    Res res = NewRes();
    res.SetParam("echo", req.Op());
    res.SetError(3, "three");
    return res;
  }
  bool AnswersAtOnce(const utils::ReqData& req) override { return req.Op == "refuse"; }
  // Goes on to Call, so one call answered at once raises both counters and gives the same answer
  // as the ordinary path.
  base::Result<Res> CallAtOnce(Req& req, utils::Span* span) override {
    ++at_once_calls;
    return Call(req, span);
  }
  int calls = 0;
  int at_once_calls = 0;
  int64_t in_flight_seen = 0;
  const std::atomic<int64_t>* in_flight = nullptr;  // the toolbox's counter
  std::string seen_handle, seen_peer;
  std::string handler_span;  // hierarchy of the handler's span, "none" without one
};

// The order of the members matters: clock is declared before tb, which holds the handle generator
// and any limiter built on that clock, and tb before ui, which points into it. Destruction runs
// the other way round.
struct Fixture {
  base::FakeClock clock;
  ToolBox tb;
  FakeUi ui;
  std::shared_ptr<options> opts = std::make_shared<options>();
  Fixture() {
    ui.in_flight = tb.callsInFlight.get();
    // A fixed address, port and fake clock make the generated handles repeatable, so a test can
    // compare a whole handle.
    tb.sid = std::move(*NewSidGenerator(0, "10.1.2.3", 80, clock));
    tb.NetManager = Net("10.1.2.3", 80);
  }
  // Tests apply their options to *opts before calling this, so the server is built with them in
  // place.
  callserver Server() { return callserver(tb, ui, TraceMeta{"10.1.2.3", 80, "svc"}, opts); }
};

utils::ReqData Request(std::string op) {
  utils::ReqData r;
  r.Op = std::move(op);
  return r;
}

// PeerAddr has two meanings here: the handler sees the address the transport gave, while the
// response carries the server's own. The request has a session without a handle, so a new one is
// made, and handler and caller must see the same one.
TEST(CallServerTest, NewHandleCallerAddressAndOwnAddress) {
  Fixture f;
  callserver cs = f.Server();
  utils::ReqData req = Request("echo");
  req.S.emplace().Sess["PeerAddr"] = "1.1.1.1:1";  // the caller's own claim is replaced
  utils::ResData res;
  ASSERT_TRUE(cs.Call("127.0.0.1:5555", &req, &res).ok());
  EXPECT_EQ(f.ui.seen_handle, "00a01020300500000010000000");
  EXPECT_EQ(f.ui.seen_peer, "127.0.0.1:5555");
  ASSERT_TRUE(res.S.has_value());
  EXPECT_EQ(res.S->H, "00a01020300500000010000000");
  EXPECT_EQ(res.S->Sess.at("PeerAddr"), "10.1.2.3:80");
  EXPECT_EQ(res.Param.at("echo"), "echo");
  EXPECT_EQ(res.Code, 3);  // the handler's own code passes through
  // The handler saw one more than the count now, after the call: the call was counted before the
  // handler ran and taken off again before Call returned.
  EXPECT_EQ(f.ui.in_flight_seen, f.tb.callsInFlight->load() + 1);
}

TEST(CallServerTest, GivenHandleIsKept) {
  Fixture f;
  callserver cs = f.Server();
  utils::ReqData req = Request("echo");
  req.S.emplace().H = "mine";
  utils::ResData res;
  ASSERT_TRUE(cs.Call("", &req, &res).ok());
  EXPECT_EQ(f.ui.seen_handle, "mine");
  EXPECT_EQ(res.S->H, "mine");
  EXPECT_EQ(f.ui.seen_peer, "");  // set even when the transport gives no address
}

// A ping skips the handler but not the filling of the session: it still gets a new handle and the
// server's address, with code 0 and no parameters or data.
TEST(CallServerTest, PingIsAnsweredWithoutTheHandler) {
  Fixture f;
  callserver cs = f.Server();
  utils::ReqData req = Request("ping");
  utils::ResData res;
  ASSERT_TRUE(cs.Call("127.0.0.1:1", &req, &res).ok());
  EXPECT_EQ(f.ui.calls, 0);
  EXPECT_EQ(res.Code, 0);
  EXPECT_TRUE(res.Param.empty());
  EXPECT_TRUE(res.Data.empty());
  EXPECT_EQ(res.S->Sess.at("PeerAddr"), "10.1.2.3:80");
  EXPECT_EQ(res.S->H.size(), 26u);
}

// Covers an error status, an empty response and an exception. All three must reach the caller as a
// failed status with its own text; the exception must not leave Call.
TEST(CallServerTest, FailuresOfTheHandler) {
  struct Case {
    const char* op;
    std::string want;
  } cases[] = {{"fail", "boom"}, {"null", kNoResponseText}, {"throw", kHandlerThrewText}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    Fixture f;
    callserver cs = f.Server();
    int64_t before = f.tb.callsInFlight->load();
    utils::ReqData req = Request(c.op);
    utils::ResData res;
    base::Status st = cs.Call("127.0.0.1:1", &req, &res);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.text(), c.want);
    // The count must come back on each failing path, the exception included, or calls that have
    // ended would go on being counted as in progress.
    EXPECT_EQ(f.tb.callsInFlight->load(), before);
    EXPECT_FALSE(res.S.has_value());  // nothing of the response is filled
  }
}

// The limiter admits one call and then refuses. The echo uses that up, so the ping fails although
// it would never reach the handler. Time moves only through Advance, and one second later a ping
// is admitted again.
TEST(CallServerTest, RateLimiterRefusesPingAndCallsAlike) {
  Fixture f;
  f.tb.rateLimiter = std::make_unique<RateLimiter>(RateLimiter::FromSection(1000, 1), f.clock);
  callserver cs = f.Server();
  utils::ReqData a = Request("echo"), b = Request("ping");
  utils::ResData res;
  ASSERT_TRUE(cs.Call("", &a, &res).ok());
  base::Status st = cs.Call("", &b, &res);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.text(), "request traffic exceeds limit,and rateFallback not defined");
  EXPECT_EQ(f.ui.calls, 1);
  f.clock.Advance(std::chrono::seconds(1));
  utils::ReqData c = Request("ping");
  EXPECT_TRUE(cs.Call("", &c, &res).ok());
}

TEST(CallServerTest, RefusedCallFailsWithTheBusyTextAndRunsNoHandler) {
  Fixture f;
  callserver cs = f.Server();
  const int64_t before = f.tb.callsInFlight->load();
  // Refuse makes the failure without starting the call, so neither the handler's counter nor the
  // in-flight count may move.
  base::Status st = cs.Refuse("127.0.0.1:1", Request("echo"));
  EXPECT_EQ(st.text(), kBusyText);
  EXPECT_EQ(f.ui.calls, 0);
  EXPECT_EQ(f.tb.callsInFlight->load(), before);
}

// Answers with a parameter that FakeUi never sets, so the response itself shows which path
// produced it.
class Fallback : public RateInterface {
 public:
  base::Result<Res> Call(Req&, utils::Span*) override {
    Res r = NewRes();
    r.SetParam("fallback", "yes");
    return r;
  }
};

// The limiter has room for one call. "special" takes it and is answered by the router entry in
// place of the service; "echo" is then over the limit and gets the fallback's answer instead of an
// error.
TEST(CallServerTest, RouterAndFallback) {
  Fixture f;
  f.tb.rateLimiter = std::make_unique<RateLimiter>(RateLimiter::FromSection(1000, 1), f.clock);
  auto router = std::make_shared<OpRouter>();
  router->Store("special", [](Req&, utils::Span*, ToolBox&) -> base::Result<Res> {
    Res r = NewRes();
    r.SetParam("routed", "yes");
    return r;
  });
  WithOpRouter(router)(*f.opts);
  WithRateFallback(std::make_shared<Fallback>())(*f.opts);
  callserver cs = f.Server();
  utils::ReqData a = Request("special"), b = Request("echo");
  utils::ResData ra, rb;
  ASSERT_TRUE(cs.Call("", &a, &ra).ok());
  EXPECT_EQ(ra.Param.at("routed"), "yes");
  EXPECT_EQ(f.ui.calls, 0);
  ASSERT_TRUE(cs.Call("", &b, &rb).ok());  // the bucket is empty now: the fallback answers
  EXPECT_EQ(rb.Param.at("fallback"), "yes");
  EXPECT_EQ(rb.S->Sess.at("PeerAddr"), "10.1.2.3:80");
}

// A call the service answers at once: offered only when neither a router entry nor a rate
// fallback may answer it instead (either may wait); the pipeline then calls CallAtOnce and fills
// the answer as for Call.
TEST(CallServerTest, CallsAnsweredAtOnce) {
  struct Case {
    const char* what;
    bool routed, fallback, at_once;
  } cases[] = {
      {"service only", false, false, true},
      {"a router entry for the operation", true, false, false},
      {"a rate fallback", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    if (c.routed) {
      auto router = std::make_shared<OpRouter>();
      router->Store("refuse",
                    [](Req&, utils::Span*, ToolBox&) -> base::Result<Res> { return NewRes(); });
      WithOpRouter(router)(*f.opts);
    }
    if (c.fallback) WithRateFallback(std::make_shared<Fallback>())(*f.opts);
    callserver cs = f.Server();
    EXPECT_EQ(cs.AnswersAtOnce(Request("refuse")), c.at_once);
    // The service itself declines this operation, so the answer is false whatever the router and
    // fallback settings are.
    EXPECT_FALSE(cs.AnswersAtOnce(Request("echo")));
  }

  Fixture f;
  callserver cs = f.Server();
  utils::ReqData a = Request("refuse"), b = Request("refuse");
  // Both requests carry the same handle; otherwise each would get a new one and the byte
  // comparison below would fail.
  a.S.emplace().H = b.S.emplace().H = "h1";
  utils::ResData ra, rb;
  ASSERT_TRUE(cs.Call("127.0.0.1:9", &a, &ra).ok());
  // The last argument selects CallAtOnce. As the fake passes that on to Call, the two requests
  // leave calls at 2 and at_once_calls at 1.
  ASSERT_TRUE(cs.Call("127.0.0.1:9", &b, &rb, true).ok());
  EXPECT_EQ(f.ui.calls, 2);
  EXPECT_EQ(f.ui.at_once_calls, 1);
  ra.S->T = rb.S->T = "";  // a trace of each call's own
  auto bytes_a = ra.Marshal(), bytes_b = rb.Marshal();
  ASSERT_TRUE(bytes_a.ok() && bytes_b.ok());
  EXPECT_EQ(*bytes_a, *bytes_b);
  EXPECT_EQ(rb.S->H, "h1");
  EXPECT_EQ(rb.S->Sess.at("PeerAddr"), "10.1.2.3:80");
}

// A caller's meta text: its trace id, the length byte, its span id and hierarchy.
std::string CallerMeta(const std::string& trace, const std::string& ts, const std::string& h) {
  // The length takes one byte, so ts may have at most 255 characters. A 32-character trace id with
  // "abcdefg" and "0" gives 32 + 1 + 7 + 1 = 41 bytes.
  return trace + static_cast<char>(ts.size()) + ts + h;
}

TEST(CallServerTest, CallSpanContinuesTheCallersTrace) {
  Fixture f;
  callserver cs = f.Server();
  struct Case {
    const char* what;
    std::string t;
    bool continued;
  } cases[] = {
      {"valid 41 bytes", CallerMeta("003s00dz17000000001230042n005090", "abcdefg", "0"), true},
      {"33 bytes", std::string(32, '1') + '\x05', false},
      {"length past the end", std::string(32, '1') + '\x09' + "abc", false},
      {"none", "", false},
  };
  // The two malformed texts promise more than they hold: a length of 5 with nothing after it, and
  // a length of 9 followed by 3 bytes. Both must be dropped whole and replaced by a fresh trace,
  // just like an absent one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    utils::ReqData req = Request("echo");
    req.S.emplace().T = c.t;
    utils::ResData res;
    ASSERT_TRUE(cs.Call("127.0.0.1:5555", &req, &res).ok());
    if (c.continued) {
      EXPECT_EQ(res.S->T, c.t);
    } else {
      // A fresh root of this process: zero-filled identity, marker 'n', hierarchy "0".
      ASSERT_GT(res.S->T.size(), 34u);
      EXPECT_EQ(res.S->T[25], 'n');
      EXPECT_EQ(res.S->T.back(), '0');
      // 32 bytes of trace id and the length byte make 33, then come the span id and one character
      // of hierarchy. The cast keeps a length above 127 from turning negative where char is
      // signed.
      EXPECT_EQ(res.S->T.size(), 33u + static_cast<unsigned char>(res.S->T[32]) + 1);
    }
    // The handler runs in a child of the call's span. Continued or fresh, the call's own hierarchy
    // is "0", so the child is "0.1".
    EXPECT_EQ(f.ui.handler_span, "0.1");
  }
}

TEST(CallServerTest, TracingOffLeavesTheTraceTextEmpty) {
  Fixture f;
  callserver cs = f.Server();
  utils::SetEnableTrace(false);
  utils::ReqData req = Request("echo");
  req.S.emplace().T = CallerMeta(std::string(32, 'a'), "abcdefg", "0");
  utils::ResData res;
  ASSERT_TRUE(cs.Call("127.0.0.1:5555", &req, &res).ok());
  // Switched on again here because the setting would otherwise stay off for later tests in this
  // process.
  utils::SetEnableTrace(true);
  EXPECT_EQ(res.S->T, "");
  EXPECT_EQ(f.ui.handler_span, "none");
}

// The process's tracer keeps the settings of its first start, so the dump folder is one for the
// whole program (it goes when the program ends), emptied of an earlier run's spans first.
TEST(CallServerTest, CallSpansFlushedExceptBalancerOperationsAndPing) {
  static const test::TempDir tmp("callserver_dump");
  ASSERT_FALSE(tmp.path().empty());
  const std::string dir = tmp.path() + "/dump";
  // With error codes a missing dump folder gives an empty loop instead of an exception.
  std::error_code list_ec, rm_ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, list_ec))
    std::filesystem::remove(e.path(), rm_ec);
  korrin::vrindle::Settings s;
  s.DumpEnable = true;
  s.DumpDir = dir;
  s.DeliverEnable = false;
  ASSERT_TRUE(korrin::vrindle::Library::Process().Init(s, "", "", 1, "", "", "", "", "").ok());
  Fixture f;
  callserver cs = f.Server();
  // The status of each call is ignored below, because "fail" is meant to fail and its span must be
  // flushed all the same.
  struct Case {
    const char* op;
    bool flushed;
  } cases[] = {
      {"echo", true}, {"fail", true}, {"ping", false}, {"getServer", false}, {"setServer", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // Each case needs its own trace id, since the dump file is named after it. The counter stays a
    // single digit (0 to 4), which keeps the id at the 32 characters that CallerMeta's layout
    // needs.
    std::string trace = "003s00dz1700000000123000" + std::to_string(n++) + "n005090";
    utils::ReqData req = Request(c.op);
    req.S.emplace().T = CallerMeta(trace, "abcdefg", "0");
    utils::ResData res;
    (void)cs.Call("127.0.0.1:5555", &req, &res);
    // Checked straight after Call, so the span has to be on disk by the time Call returns.
    EXPECT_EQ(std::filesystem::exists(dir + "/" + trace + "_abcdefg0"), c.flushed);
  }
}

// The scheme before the first colon is dropped and percent-escaped brackets are decoded: %5B is
// "[" and %5D is "]". An empty peer stays empty.
TEST(CallServerTest, PeerFromGrpc) {
  EXPECT_EQ(PeerFromGrpc("ipv4:127.0.0.1:5555"), "127.0.0.1:5555");
  EXPECT_EQ(PeerFromGrpc("ipv6:[::1]:80"), "[::1]:80");
  EXPECT_EQ(PeerFromGrpc("ipv6:%5B::1%5D:80"), "[::1]:80");
  EXPECT_EQ(PeerFromGrpc(""), "");
}

}  // namespace
}  // namespace brask::server
