#include "brask/server/internal/bvt/bvt.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "tests/peers/deploy/deploy_platform.h"

namespace brask::server::bvt {
namespace {

using peers::companion::Answer;
using peers::companion::CompanionServer;

using peers::deploy::kPlatformPath;
using peers::deploy::kStatusPath;

// The deployment platform (status service and verification platform on one stand-in) and what
// the verifier did: its lines and the exit status it asked for.
struct Fixture {
  CompanionServer peer;
  std::string verification_file = "[bvt]\nable = 1\n";
  std::string status_env;  // DEPLOY_STATUS_API; "" = the stand-in without a scheme
  bool status_env_unset = false;
  // Guards lines and exit_status, which an asynchronous check writes from its own task.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  // Stays empty until the verifier asks for an exit, which lets a test tell "no exit" from any
  // status.
  std::optional<int> exit_status;

  Fixture() {
    peer.AddPath(kStatusPath);
    peer.AddPath(kPlatformPath);
    EXPECT_TRUE(peer.Start());
  }
  // Prints the verifier's lines only after a failure. HasFailure covers the whole running test, so
  // in a table test the cases after a failed one print theirs too.
  ~Fixture() {
    if (!::testing::Test::HasFailure()) return;
    for (const auto& l : lines) std::fprintf(stderr, "  bvt| %s\n", l.c_str());
  }

  // A complete set of values that leads to a verification; tests change single fields of the copy
  // they get.
  Args MakeArgs() {
    Args a;
    a.gProject = "prj";
    a.gGroup = "dx";
    a.gService = "bvtsvc";
    a.gVersion = "1.0.0";
    a.gCfgFile = "bvt.toml";
    a.timeout = std::chrono::milliseconds(5000);
    a.platformAddr = peer.url() + kPlatformPath;
    a.id = "id7";
    a.engIp = "10.1.2.3:5090";
    a.callback = "http://cb";
    a.async = true;
    a.serviceAddress = "svc-addr";
    a.licMax = 20;
    a.service = "aiservice";
    return a;
  }

  Env MakeEnv() {
    Env e;
    e.fetch_cfg = [this](const Args& a) -> base::Result<std::string> {
      // Only the file name decides: any name but bvt.toml acts as a file the centre doesn't have.
      if (a.gCfgFile != "bvt.toml") return base::Status("can't find cfg");
      return verification_file;
    };
    e.getenv = [this](const char*) -> std::string {
      if (status_env_unset) return "";
      // The default address is a bare host and port, so most tests also cover an address without a
      // scheme.
      return status_env.empty() ? "127.0.0.1:" + std::to_string(peer.port()) : status_env;
    };
    e.log = [this](const std::string& l) {
      std::lock_guard<std::mutex> g(mu);
      lines.push_back(l);
    };
    // Returning instead of ending the process is allowed for a test's exit; the notification wakes
    // WaitExit.
    e.exit = [this](int s) {
      std::lock_guard<std::mutex> g(mu);
      exit_status = s;
      cv.notify_all();
    };
    // Short enough that the silent status service, which answers after 3000 ms, runs into the
    // limit quickly.
    e.status_get_limit = std::chrono::milliseconds(300);
    return e;
  }

  // The predicate also covers an exit recorded before the wait began. After 10 s without one the
  // result is empty, which equals no expected status.
  std::optional<int> WaitExit() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, std::chrono::seconds(10), [&] { return exit_status.has_value(); });
    return exit_status;
  }
  bool Logged(const std::string& s) {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& l : lines)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
};

// Only a numeric status accepts: 0 does, while the text "0" declines like 1. A file without a bvt
// section counts as switched on, so the status service is still asked.
TEST(BvtTest, StatusAnswersDecideWhetherToVerify) {
  struct Case {
    std::string name, file, status_body;
    bool ready, status_asked;
    std::string line;
  } cases[] = {
      {"disabled globally", "[bvt]\nable = 0\n", R"({"status":0})", false, false,
       "global bvt is disable.\n"},
      {"status 1 declines", "", R"({"status":1})", false, true, "deploy platform reject bvt.\n"},
      {"status as text declines", "", R"({"status":"0"})", false, true,
       "deploy platform reject bvt.\n"},
      {"no JSON object", "", "[0]", false, true, "can't unmarshal data"},
      {"status 0 accepts", "", R"({"status":0,"x":1})", true, true, "bvtVerifier ready:true\n"},
      {"no bvt section", "[other]\nk = 1\n", R"({"status":2})", true, true,
       "bvtVerifier ready:true\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // An empty file entry keeps the fixture's default, which has able = 1.
    if (!c.file.empty()) f.verification_file = c.file;
    f.peer.SetAnswer(kStatusPath, Answer{200, c.status_body});
    auto v = NewVerifier(f.MakeArgs(), f.MakeEnv());
    EXPECT_EQ(v->ready(), c.ready);
    // The global switch is judged before the status request, so a switched-off verification sends
    // none.
    EXPECT_EQ(f.peer.RecordsOf(kStatusPath).size(), c.status_asked ? 1u : 0u);
    EXPECT_TRUE(f.Logged(c.line));
    EXPECT_FALSE(f.exit_status.has_value());
    if (!c.ready) {
      // Check on a verifier that isn't ready succeeds without posting anything.
      EXPECT_TRUE(v->Check().ok());
      EXPECT_TRUE(f.peer.RecordsOf(kPlatformPath).empty());
    }
  }
}

TEST(BvtTest, StatusRequestAndVerificationRequestOnTheWire) {
  Fixture f;
  f.peer.SetAnswer(kStatusPath, Answer{500, R"({"status":0})"});  // the HTTP status is ignored
  f.peer.SetAnswer(kPlatformPath, Answer{200, R"({"code":0,"data":{"ms_id":"m","msh_id":4}})"});
  Env e = f.MakeEnv();
  // MakeArgs sets async to true, so the false in the body below proves that a flag of 0 counts as
  // given.
  e.flags.async = 0;
  e.flags.group = "";  // an empty text flag keeps the field
  auto v = NewVerifier(f.MakeArgs(), e);
  ASSERT_TRUE(v->ready());
  // The dump is written before the status answer is judged, hence ready:false here although
  // ready() is already true. The 5000 ms time-out is printed as 5s.
  EXPECT_TRUE(
      f.Logged("bvtVerifier dump:ready:false,gAble:false,gProject:prj,gGroup:dx,"
               "gService:bvtsvc,gVersion:1.0.0,gCfgFile:bvt.toml,gCompanionUrl:,"
               "timeout:5s,platformAddr:" +
               f.peer.url() + kPlatformPath));
  EXPECT_TRUE(f.Logged("cfgFile:15 bytes"));  // the size, never the file's text
  auto gets = f.peer.RecordsOf(kStatusPath);
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].method, "GET");
  // The name is Args::service (aiservice), not gService (bvtsvc), and idc is gGroup.
  EXPECT_EQ(gets[0].target, std::string(kStatusPath) + "?idc=dx&name=aiservice&namespace=default");

  EXPECT_TRUE(v->Check().ok());
  auto posts = f.peer.RecordsOf(kPlatformPath);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].content_type, "application/json;charset=utf-8");
  // The body is compared as a whole, so key order matters too; auth_num carries licMax, 20.
  EXPECT_EQ(posts[0].body, R"({"async":false,"auth_num":20,"callback":"http://cb","id":"id7",)"
                           R"("params":{"eng_ip":"10.1.2.3:5090","service_address":"svc-addr"}})");
}

TEST(BvtTest, FlagsOverrideOnlyWhenGiven) {
  struct Case {
    int64_t async_flag;
    bool want;
  } cases[] = {{-1, true}, {0, false}, {1, true}, {2, true}};
  // Status 0 keeps the check synchronous whatever the async flag says, so the request is already
  // recorded when Check returns. The flag only changes the value sent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.async_flag);
    Fixture f;
    f.peer.SetAnswer(kStatusPath, Answer{200, R"({"status":0})"});
    Env e = f.MakeEnv();
    e.flags.async = c.async_flag;
    e.flags.id = "flag-id";
    e.flags.platform = "";
    auto v = NewVerifier(f.MakeArgs(), e);
    ASSERT_TRUE(v->Check().ok());
    auto posts = f.peer.RecordsOf(kPlatformPath);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_NE(posts[0].body.find(std::string("\"async\":") + (c.want ? "true" : "false")),
              std::string::npos);
    EXPECT_NE(posts[0].body.find("\"id\":\"flag-id\""), std::string::npos);
  }
}

// A readable verdict with a code other than 0 comes back as Check's error and asks for no exit,
// since ending the process is left to the caller. An unreadable answer goes through exit with 104
// and a passed deadline with 102; as the fixture's exit returns, Check then reports success.
TEST(BvtTest, VerdictsAndTheirExitStatuses) {
  // 2 << 20 is 2,097,152 characters. The string they fill is never closed, so the answer is not
  // valid JSON wherever it is cut.
  const std::string big(2 << 20, 'x');
  struct Case {
    std::string name, status_body, verdict;
    int64_t timeout_ms;
    std::optional<int> exit;  // none: Check returns
    std::string check_err;    // prefix of Check's error; "" = success
  } cases[] = {
      {"pass", R"({"status":0})", R"({"code":0})", 5000, std::nullopt, ""},
      {"code in any case", R"({"status":0})", R"({"CODE":3,"Message":"bad"})", 5000, std::nullopt,
       "bvt check fail,rst:{Code:3 Data:{MsID: MshID:0} Message:bad}"},
      {"sync fail", R"({"status":0})", R"({"code":3,"data":{"MS_ID":"a","msh_id":9}})", 5000,
       std::nullopt, "bvt check fail,rst:{Code:3 Data:{MsID:a MshID:9} Message:}"},
      {"not JSON", R"({"status":0})", "<html>", 5000, 104, ""},
      {"code as text", R"({"status":0})", R"({"code":"3"})", 5000, 104, ""},
      {"oversized answer is cut and judged", R"({"status":0})", R"({"message":")" + big, 5000, 104,
       ""},
      {"deadline already passed", R"({"status":0})", R"({"code":0})", 0, 102, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.peer.SetAnswer(kStatusPath, Answer{200, c.status_body});
    f.peer.SetAnswer(kPlatformPath, Answer{200, c.verdict});
    Args a = f.MakeArgs();
    a.timeout = std::chrono::milliseconds(c.timeout_ms);
    auto v = NewVerifier(a, f.MakeEnv());
    base::Status st = v->Check();
    // An expected nullopt matches only if exit was never called.
    EXPECT_EQ(f.exit_status, c.exit);
    if (c.check_err.empty()) {
      EXPECT_TRUE(st.ok()) << st.text();
    } else {
      // The whole text must match, including fields the answer left out, such as an empty MsID and
      // MshID:0. Keys are accepted in any case: CODE and MS_ID are both read.
      EXPECT_EQ(st.text(), c.check_err);
    }
  }
}

TEST(BvtTest, AsynchronousVerdictEndsTheServingProcess) {
  Fixture f;
  // Status 2 selects the asynchronous mode.
  f.peer.SetAnswer(kStatusPath, Answer{200, R"({"status":2})"});
  // The delay keeps the verdict away until Check has returned and the test has dropped its
  // pointer.
  f.peer.SetAnswer(kPlatformPath, Answer{200, R"({"code":3})", std::chrono::milliseconds(100)});
  auto v = NewVerifier(f.MakeArgs(), f.MakeEnv());
  ASSERT_TRUE(v->async_mode());
  EXPECT_TRUE(v->Check().ok());  // at once; the verdict comes later
  v.reset();                     // the task keeps what it needs
  // Waiting here also keeps the fixture alive until the task has used it. The line is logged
  // before the exit, so it can be looked up right afterwards.
  EXPECT_EQ(f.WaitExit(), 100);
  EXPECT_TRUE(f.Logged("bvtCheck: bvt check fail,rst:{Code:3"));
}

TEST(BvtTest, ConstructionFailuresEndTheProcess) {
  struct Case {
    std::string name;
    std::function<void(Fixture&, Args&)> set;
    int exit;
    std::string line;
  } cases[] = {
      {"file not in the centre", [](Fixture&, Args& a) { a.gCfgFile = "other.toml"; }, 100,
       "fn:GetRawCfg,err:can't find cfg"},
      {"file not TOML", [](Fixture& f, Args&) { f.verification_file = "[bvt"; }, 100, "failure"},
      {"status address unset", [](Fixture& f, Args&) { f.status_env_unset = true; }, 100,
       "failure"},
      {"status address does not parse", [](Fixture& f, Args&) { f.status_env = "http://[::1"; },
       100, "parase http://[::1 failed"},
      {"status service silent",
       [](Fixture& f, Args&) {
         f.peer.SetAnswer(kStatusPath, Answer{200, "{}", std::chrono::milliseconds(3000)});
       },
       100, "get http://127.0.0.1:"},
      {"status service down", [](Fixture& f, Args&) { f.status_env = "http://127.0.0.1:1"; }, 100,
       "failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The accepting answer is set first so that a case can replace it through set; both must
    // happen before NewVerifier, which sends the status request while it is built.
    f.peer.SetAnswer(kStatusPath, Answer{200, R"({"status":0})"});
    Args a = f.MakeArgs();
    c.set(f, a);
    auto v = NewVerifier(a, f.MakeEnv());
    EXPECT_EQ(f.exit_status, c.exit);
    EXPECT_TRUE(f.Logged(c.line));
    // The status request has its own limit, so even the silent service ends with 100 and not with
    // the deadline's message.
    EXPECT_FALSE(f.Logged("context deadline exceeded"));
    EXPECT_TRUE(f.peer.RecordsOf(kPlatformPath).empty());
  }
}

// A refused connection gives 100, while an address whose bracket is never closed fails before
// anything is sent and gives 101.
TEST(BvtTest, PlatformFailuresEndTheProcess) {
  struct Case {
    std::string name, platform;
    int exit;
  } cases[] = {
      {"unreachable", "http://127.0.0.1:1/verify", 100},
      {"request cannot be built", "http://[::1/verify", 101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.peer.SetAnswer(kStatusPath, Answer{200, R"({"status":0})"});
    Args a = f.MakeArgs();
    a.platformAddr = c.platform;
    auto v = NewVerifier(a, f.MakeEnv());
    // Success only means that the recorded exit returned; the failure shows in exit_status.
    EXPECT_TRUE(v->Check().ok());
    EXPECT_EQ(f.exit_status, c.exit);
  }
}

TEST(BvtTest, NoVerifierChecksNothing) {
  std::vector<std::string> lines;
  Env e;
  e.log = [&](const std::string& l) { lines.push_back(l); };
  EXPECT_TRUE(Check(nullptr, e).ok());
  // Comparing the whole list proves that this is the only line written.
  EXPECT_EQ(lines, std::vector<std::string>{"bvtVerifierInst is disable,ignore..."});
}

}  // namespace
}  // namespace brask::server::bvt
