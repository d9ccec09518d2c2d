/*
 * Checks how a client is built from a written client.toml, and which addresses its lookups then
 * choose and dial. The tests write their configuration through Dir, most simply by way of Make,
 * and judge the result by status texts, by the returned connection and by lines read back from the
 * log file. The lookup tests name their addresses in taddrs, so they need no discovery service.
 * Logger and trace switch are shared within the process, so the order in which clients and loggers
 * are made and stopped matters in several tests.
 */
#include "brask/client/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "brask/client/errors.h"
#include "brask/utils/logger.h"
#include "brask/utils/trace.h"
#include "test/support/child_process.h"
#include "test/support/in_dir.h"
#include "test/support/temp_dir.h"
#include "tests/peers/brask_peer/brask_peer.h"

namespace brask::client {
namespace {

namespace fs = std::filesystem;

// A directory of the test's own with a client configuration in it.
class Dir {
 public:
  Dir() : tmp_("client_test"), path_(tmp_.path()) {}
  // Writes client.toml; "LOG" stands for a synchronous info-level log section into log.txt.
  std::string Write(std::string text) const {
    // Written synchronously, so that a line can be read back as soon as the call that logged it
    // returns.
    const std::string log =
        "[log]\nlevel = \"info\"\nasync = 0\nfile = \"" + path_ + "/log.txt\"\n";
    // The search starts from the beginning after each replacement, so the inserted text, path
    // included, must not contain "LOG" itself. The section's own words are in lower case.
    for (std::size_t p; (p = text.find("LOG")) != std::string::npos;) text.replace(p, 3, log);
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(path_ + "/client.toml") << text;
    return path_ + "/client.toml";
  }
  std::string log() const { return test::ReadFile(path_ + "/log.txt"); }
  const std::string& path() const { return path_; }

 private:
  // Must stay declared before path_, which is initialised from it.
  const test::TempDir tmp_;
  std::string path_;
};

// Without this section "able" defaults to 1, and the build would go on to InitTracer.
constexpr char kNoTrace[] = "[trace]\nable = 0\n";

// Rewrites client.toml on each call, so one Dir can serve several clients with different texts.
base::Result<std::shared_ptr<Client>> Make(const Dir& d, const std::string& text,
                                           const std::string& name = "cli", int mode = 0) {
  return NewClient(name, mode, {utils::WithCfgName(d.Write(text))});
}

TEST(NewClientTest, FailuresComeInStepOrderWithoutAClient) {
  struct Case {
    const char* name;
    std::string text;
    int mode;
    std::string want;
  };
  // Some cases hold two faults, and the expected text shows which step comes first: "80,x,4" with
  // lb-mode 5 reports the number, because the weights are parsed before the front is made. In the
  // blank case the piece is " 16" with its blank kept, hence two spaces in the message.
  const Case cases[] = {
      {"unknown mode", "LOG[cli]\nhost = \"127.0.0.1\"\nlb-mode = 5\n", 0,
       "new lb failed. check lb mode"},
      {"top-K without a window", "LOG[cli]\nhost = \"127.0.0.1\"\nlb-mode = 4\nwin-size = 0\n", 0,
       "new lb failed. check lb mode"},
      {"weights", "LOG[cli]\nhost = \"127.0.0.1\"\nprobability = \"80,x,4\"\nlb-mode = 5\n", 0,
       "can't convert x to number"},
      {"weights with a blank", "LOG[cli]\nhost = \"127.0.0.1\"\nprobability = \"80, 16\"\n", 0,
       "can't convert  16 to number"},
      {"empty test addresses", "LOG[cli]\nhost = \"127.0.0.1\"\ntaddrs = \"\"\n", 0,
       "Invalid addr cfg"},
      {"bad level before the balancer",
       "[log]\nlevel = \"verbose\"\n[cli]\nhost = \"127.0.0.1\"\nlb-mode = 5\n", 0,
       "params is illegal"},
      {"unknown configuration mode", "LOG", 7, "NewCfg | CfgMode Not Support"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory per case keeps the log files apart, so no case meets the logger of another.
    Dir d;
    auto r = Make(d, c.text + kNoTrace, "cli", c.mode);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().text(), c.want);
  }
  Dir d;
  auto r = Make(d, std::string("LOG[cli]\nhost = \"127.0.0.1\"\nlb-mode = 5\n") + kNoTrace);
  // The logger is built before the balancer, so a balancer failure must also show up in the
  // client's own log.
  EXPECT_NE(d.log().find("NewClient newLB failed: new lb failed. check lb mode"), std::string::npos)
      << d.log();
  // Modes 1 and 2 make a discovery manager first: without a companion address it fails.
  for (int mode : {1, 2}) {
    auto m = Make(d, "LOG", "cli", mode);
    EXPECT_FALSE(m.ok());
  }
}

TEST(NewClientTest, EmptyNameReadsSectionSfcAndLevelsIgnoreCase) {
  Dir d;
  const std::string text = std::string("[log]\nlevel = \"Info\"\nasync = 0\nfile = \"") + d.path() +
                           "/log.txt\"\n[sfc]\nhost = \"127.0.0.1\"\nlb-mode = 5\n" + kNoTrace;
  // The empty name reads section "sfc" and so meets its lb-mode 5. The level "Info" has been
  // accepted by then, as the logger comes first.
  EXPECT_EQ(Make(d, text, "").status(), ELBMODE());
  // The same file has no section "other", so the balancer settings take their defaults and the
  // build succeeds. With no host given, a local address must still be found.
  auto other = Make(d, text, "other");
  ASSERT_TRUE(other.ok()) << other.status().text();
  EXPECT_EQ((*other)->name(), "other");
  EXPECT_EQ((*other)->Cfg()->GetLocalIp().empty(), false);
  DestroyClient(**other);
  DestroyClient(**other);  // idempotent
}

TEST(NewClientTest, LogDefaultsAndMaskedOptionText) {
  Dir d;
  // These defaults are 25 bytes long, so the masked text checked below reads "def:***(25 bytes)".
  const std::string def = "[db]\npassword = \"s3cret\"\n";
  {
    const ::test::InDir in_dir(d.path());  // the default log file is ./braskc.log
    auto c = NewClient(
        "cli", 0,
        {utils::WithCfgName(d.Write(std::string("[cli]\nhost = \"127.0.0.1\"\n") + kNoTrace)),
         utils::WithCfgDefault(def)});
    ASSERT_TRUE(c.ok()) << c.status().text();
    (*c)->Log()->Warnf("a warning");
    (*c)->Log()->Infof("an info line");  // below the default level "warn"
    // The default logger is asynchronous. Stopping its writer comes before the file is read, so
    // that the lines checked below have reached it.
    DestroyClient(**c);
  }
  const std::string log = test::ReadFile(d.path() + "/braskc.log");
  // The option record is logged at error level, which is why it passes the default level "warn".
  EXPECT_NE(log.find("\"print opt\""), std::string::npos) << log;
  EXPECT_NE(log.find("def:***(" + std::to_string(def.size()) + " bytes)"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  EXPECT_NE(log.find("a warning"), std::string::npos);
  EXPECT_EQ(log.find("an info line"), std::string::npos);
}

TEST(NewClientTest, FileThatTheProcessWritesAlreadyIsSharedNotReopened) {
  Dir d;
  // Must exist before the client is built, as NewClient looks for a logger of the same file only
  // then. Its path has to match the one that Dir puts into the log section.
  auto own = utils::NewLocalLog(utils::SetLevel("info"), utils::SetFileName(d.path() + "/log.txt"),
                                utils::SetAsync(false));
  ASSERT_TRUE(own.ok());
  auto c = Make(d, std::string("LOG[cli]\nhost = \"127.0.0.1\"\n") + kNoTrace);
  ASSERT_TRUE(c.ok()) << c.status().text();
  // Compares pointers: the client must hold this very logger, not a second one on the same file.
  EXPECT_EQ((*c)->Log(), *own);
  DestroyClient(**c);
  (*own)->Infof("still writing");  // the client left the shared writer running
  EXPECT_NE(d.log().find("still writing"), std::string::npos);
  // The client did not own the logger, so the test that made it has to stop it.
  utils::StopLocalLog(**own);
}

TEST(NewClientTest, TraceSwitchIsProcessWideAndMinusOneLeavesIt) {
  Dir d;
  // Switched on first, so that the check after able = -1 can tell a switch left alone from one
  // turned off.
  utils::SetEnableTrace(true);
  auto keep = Make(d, "LOG[cli]\nhost = \"127.0.0.1\"\n[trace]\nable = -1\n");
  ASSERT_TRUE(keep.ok()) << keep.status().text();
  EXPECT_TRUE(utils::TraceEnabled());
  // The first client is still alive here, so the change shows that the switch is not kept per
  // client. At the end of the test this one is destroyed first, before the client that owns the
  // log file they share.
  auto off = Make(d, std::string("LOG[cli]\nhost = \"127.0.0.1\"\n") + kNoTrace);
  ASSERT_TRUE(off.ok()) << off.status().text();
  EXPECT_FALSE(utils::TraceEnabled());
}

// A lookup dials each distinct candidate once, however many attempts conn-retry allows, and
// returns the last error; right after, both are set aside and already dialled in their
// back-off period: the next lookup dials nothing and fails at once.
TEST(FrontTest, AttemptsDialEachCandidateOnceAndReturnTheLastError) {
  Dir d;
  // Nothing is expected to listen on ports 1 and 2. A refused connect ends the dial at once, so
  // the 5000 ms time-out is not waited for.
  auto c =
      Make(d, std::string("LOG[cli]\nhost = \"127.0.0.1\"\nconn-retry = 2\nconn-timeout = 5000\n"
                          "taddrs = \"abasvc@127.0.0.1:1;127.0.0.1:2\"\n") +
                  kNoTrace);
  ASSERT_TRUE(c.ok()) << c.status().text();
  auto tried = [&](const std::string& id) {
    std::vector<std::string> out;
    const std::string log = d.log();
    const std::string mark = "loadBalance.findWithID id: " + id + ", addr:";
    for (std::size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
      out.push_back(
          log.substr(at + mark.size(), log.find(',', at + mark.size()) - at - mark.size()));
    return out;
  };
  LBParams p;
  p.WithSvc("abasvc").WithName("abasvc").WithNBest(2).WithLogId("L1");
  auto r = (*c)->GetConn(p);
  ASSERT_FALSE(r.ok());
  // Closed ports refuse: each dial ends at once with the connect's failure.
  EXPECT_EQ(r.status().text(),
            "connection error: the address refused the connection or has no route");
  const std::vector<std::string> first = tried("L1");
  ASSERT_EQ(first.size(), 2u) << d.log();
  EXPECT_NE(first[0], first[1]);
  // With conn-retry = 2 the log says lb.r:3, and yet the lookup dialled only its two distinct
  // addresses.
  EXPECT_NE(d.log().find("lb.r:3"), std::string::npos);
  // A new id for the same request, so that dials of the first lookup are not counted for the
  // second.
  p.WithLogId("L2");
  EXPECT_EQ((*c)->GetConn(p).status().text(),
            "connection error: every address failed lately and waits for its back-off to end");
  EXPECT_TRUE(tried("L2").empty());
  // A service that taddrs does not name fails with an error of its own, not with a connection
  // error.
  EXPECT_EQ((*c)->GetConn(LBParams().WithSvc("nosuchsvc").WithNBest(1)).status(), INVALIDPELKIN());
}

TEST(FrontTest, LocalPreferenceComparesHostsAndTestNodesLoseTheirMarker) {
  peers::BraskPeer peer("0.0.0.0", 0);  // reachable as any 127.x address
  ASSERT_TRUE(peer.ok());
  const std::string port = std::to_string(peer.port());
  const std::string x = "127.0.0.10:" + port, y = "127.0.0.1:" + port, z = "127.0.0.2:" + port;
  Dir d;
  // Ring from the head: x, z, y; the first rotating read of one address gives z.
  auto c = Make(d, "LOG[cli]\nhost = \"127.0.0.1\"\ntaddrs = \"lpsvc@" + x + ";" + y + ";" + z +
                       ",lpsvc2@" + x + ";" + y + ";" + z + ",tmpsvc@127.0.0.1:" + port +
                       "_TmpNode\"\n" + kNoTrace);
  ASSERT_TRUE(c.ok()) << c.status().text();
  // A failed lookup returns its error text in place of an address, so a mismatch prints the cause.
  auto pick = [&](const std::string& svc, const std::string& local, bool retry) {
    LBParams p;
    p.WithSvc(svc).WithName(svc).WithRetry(retry).WithNBest(1).WithLocalIp(local);
    auto r = (*c)->GetConn(p);
    return r.ok() ? r->conn.Addr : r.status().text();
  };
  EXPECT_EQ(pick("lpsvc", "127.0.0.1", false), y);  // equal host, not 127.0.0.10
  // lpsvc2 has the same addresses as lpsvc but has not been looked up yet, so its rotation is
  // still at the start. The two picks on it must stay in this order: the first read gives z, the
  // second y.
  EXPECT_EQ(pick("lpsvc2", "", false), z);          // no own address: no preference
  // A retry takes the rotating choice (the second read: y), not the own host's z.
  EXPECT_EQ(pick("lpsvc2", "127.0.0.2", true), y);
  auto t = (*c)->GetConn(LBParams().WithSvc("tmpsvc").WithNBest(1));
  ASSERT_TRUE(t.ok()) << t.status().text();
  // The suffix _TmpNode in taddrs sets this flag and is cut off the address that is dialled.
  EXPECT_TRUE(t->tmp);
  EXPECT_EQ(t->conn.Addr, "127.0.0.1:" + port);
}

}  // namespace
}  // namespace brask::client
