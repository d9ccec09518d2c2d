// Mode 2: a client asking scripted load-balancer stand-ins ("getServer") for its providers.
#include "brask/client/remote_lb.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "brask/client/caller.h"
#include "brask/client/errors.h"
#include "brask/client/test_peer.h"
#include "tests/peers/brask_peer/brask_peer.h"
#include "test/support/case_temp_dir.h"

namespace brask::client {
namespace {

using namespace std::chrono_literals;

// Writes a configuration file for one test and opens a mode 2 client on it. section is appended
// while the [cli] table is still open, so its keys are read as client settings. log, when given,
// receives the path of the log file. A client that can't be made records a test failure and comes
// back as nullptr, so callers must check it.
std::shared_ptr<Client> Remote(const std::string& section, std::string* log = nullptr) {
  const std::string path = test::CaseTempDir("remote_lb_test") + "/cli.toml";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before NewClient reads it.
  std::ofstream(path) << "[log]\nlevel = \"warn\"\nasync = 0\nfile = \"" << path
                      << ".log\"\n[trace]\nable = 0\n[cli]\nhost = \"127.0.0.1\"\nlb-mode = 2\n"
                      << section;
  if (log) *log = path + ".log";
  auto c = NewClient("cli", 0, {utils::WithCfgName(path)});
  EXPECT_TRUE(c.ok()) << c.status().text();
  return c.ok() ? *c : nullptr;
}

peers::Answer Servers(std::vector<std::string> addrs) {
  peers::Answer a;
  a.data = std::move(addrs);
  return a;
}

// The recorded getServer request is compared as a whole, so a missing, extra or changed parameter
// fails the test, and the call must end at the address the balancer gave.
TEST(RemoteLBTest, GetServerCarriesTheCallersParametersAndTheAnswerIsUsed) {
  peers::BraskPeer lb, provider;
  lb.Script("getServer", Servers({provider.addr()}));
  auto c = Remote("taddrs = \"rlb1@" + lb.addr() + "\"\n");
  ASSERT_TRUE(c);
  auto caller = NewCaller(c);
  // The caller's own nbest of 7 does not reach the balancer, which is sent 1; uid and x pass
  // through unchanged.
  std::map<std::string, std::string> ext = {{"nbest", "7"}, {"uid", "u1"}, {"x", "y"}};
  caller->WithLBParams("rlb1", "cat", ext);
  auto req = NewReq();
  CallResult r = caller->Call("prov", "hello", req, 2s);
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_EQ(r.res.GetPeerIp().first, provider.addr());
  ASSERT_EQ(lb.CallCount(), 1u);
  const auto rec = nlohmann::json::parse(lb.Calls()[0]);
  EXPECT_EQ(rec["op"], "getServer");
  // The category cat goes out as both router and svc, and the called service prov as both
  // sub_router and subsvc.
  EXPECT_EQ(rec["params"], nlohmann::json({{"broken", ""},
                                           {"cloud", ""},
                                           {"nbest", "1"},
                                           {"router", "cat"},
                                           {"sub_router", "prov"},
                                           {"subsvc", "prov"},
                                           {"svc", "cat"},
                                           {"uid", "u1"},
                                           {"x", "y"}}));
  EXPECT_TRUE(rec["data"].empty());
  EXPECT_EQ(rec["trace"], "");
  EXPECT_EQ(ext.at("nbest"), "7");

  // Without extra parameters: "cloud" is empty and there is no "uid".
  caller->WithLBParams("rlb1", "cat2", {});
  ASSERT_TRUE(caller->Call("prov", "hello", req, 2s).err.ok());
  ASSERT_EQ(lb.CallCount(), 2u);
  EXPECT_NE(lb.Calls()[1].find("\"cloud\":\"\""), std::string::npos);
  EXPECT_EQ(lb.Calls()[1].find("uid"), std::string::npos);

  // An address the request names directly: nothing is sent to the balancer.
  auto direct = NewReq();
  direct.SetParam("directEngIp", provider.addr());
  ASSERT_TRUE(caller->Call("prov", "hello", direct, 2s).err.ok());
  EXPECT_EQ(lb.CallCount(), 2u);
  EXPECT_EQ(provider.CallCount(), 3u);
}

// The first part asks Find itself for the candidates; the second makes whole calls, to see which
// code and error reach the caller for four kinds of failed lookup.
TEST(RemoteLBTest, CandidatesInOrderAndWhatEachFailureBecomes) {
  peers::BraskPeer lb, refusing, unreachable, empty;
  lb.Script("getServer", Servers({"a:1", "b:2", "c:3"}));
  peers::Answer no;
  no.error = "no server for you";
  refusing.Script("getServer", no);
  peers::Answer gone;
  gone.refuse = true;  // fails at the transport
  unreachable.Script("getServer", gone);
  empty.Script("getServer", peers::Answer{});
  // In taddrs a comma separates names; the tests below put a semicolon between instances of one
  // name.
  auto c = Remote("conn-timeout = 2000\ntaddrs = \"rlb2@" + lb.addr() + ",rlb3@" + refusing.addr() +
                  ",rlb4@" + unreachable.addr() + ",rlb5@" + empty.addr() + "\"\n");
  ASSERT_TRUE(c);
  LBParams p;
  p.WithName("rlb2").WithSvc("prov").WithCatgory("cat");
  auto f = c->lb().lbi().Find(p);
  ASSERT_TRUE(f.ok()) << f.status().text();
  EXPECT_EQ(f->candidates, (std::vector<std::string>{"a:1", "b:2", "c:3"}));
  EXPECT_TRUE(f->all.empty());

  auto caller = NewCaller(c);
  struct Case {
    const char* lb;
    int32_t code;
    base::Status err;
    peers::BraskPeer* peer;
  };
  const Case cases[] = {
      {"rlb3", INVAILDLB, EINVALIDADDR(), &refusing},      // refused twice ("lb-retry" 1)
      {"rlb4", INVAILDRMLB, INVALIDRMLB(), &unreachable},  // unreachable twice
      {"rlb5", INVAILDLB, EINVALIDADDR(), &empty},         // no address: the front finds nothing
      {"nolb", INVAILDLBSRV, INVALIDLB(), nullptr},        // no instance at all
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.lb);
    caller->WithLBParams(k.lb, "cat", {});
    auto req = NewReq();
    CallResult r = caller->Call("prov", "hello", req, 2s);
    EXPECT_EQ(r.code, k.code);
    EXPECT_EQ(r.err, k.err);
    // The count is checked for the two balancers that fail outright, with two requests expected at
    // each. The empty one's count is left open, and nolb has no peer to ask.
    if (k.peer && k.peer != &empty) {
      EXPECT_EQ(k.peer->CallCount(), 2u);
    }
  }
}

TEST(RemoteLBTest, AttemptsCycleTheInstancesFound) {
  peers::BraskPeer one, two;
  peers::Answer no;
  no.error = "busy";
  one.Script("getServer", no);
  two.Script("getServer", no);
  auto c = Remote("lb-retry = 2\ntaddrs = \"rlb6@" + one.addr() + ";" + two.addr() + "\"\n");
  ASSERT_TRUE(c);
  auto caller = NewCaller(c);
  caller->WithLBParams("rlb6", "cat", {});
  auto req = NewReq();
  EXPECT_EQ(caller->Call("prov", "hello", req, 2s).err, EINVALIDADDR());
  // Three attempts over two instances: 0, 1, 0.
  EXPECT_EQ(one.CallCount() + two.CallCount(), 3u);
  // The larger count is 2 whichever instance came first, as the third attempt goes back to the
  // first one. Attempts that stayed on one instance would give 3.
  EXPECT_EQ(std::max(one.CallCount(), two.CallCount()), 2u);
}

// With three attempts over two instances, the one asked first is also asked last, and its kind of
// failure must be the one reported: refusing, unreachable, refusing gives INVAILDLB, while
// unreachable, refusing, unreachable gives INVAILDRMLB.
TEST(RemoteLBTest, TheLastAttemptDecidesTheError) {
  peers::BraskPeer refusing, unreachable;
  peers::Answer no;
  no.error = "busy";
  refusing.Script("getServer", no);
  peers::Answer gone;
  gone.refuse = true;
  unreachable.Script("getServer", gone);
  auto c = Remote("lb-retry = 2\ntaddrs = \"rlb8@" + refusing.addr() + ";" + unreachable.addr() +
                  "\"\n");
  ASSERT_TRUE(c);
  auto caller = NewCaller(c);
  caller->WithLBParams("rlb8", "cat", {});
  for (int round = 0; round < 2; ++round) {  // whichever instance the round robin starts at
    SCOPED_TRACE(round);
    // The peers' counts run on across rounds, so each round works with the differences.
    const std::size_t r0 = refusing.CallCount(), u0 = unreachable.CallCount();
    auto req = NewReq();
    CallResult r = caller->Call("prov", "hello", req, 2s);
    const bool unreachable_last = unreachable.CallCount() - u0 == 2;  // attempts 0, 1, 0
    EXPECT_EQ(refusing.CallCount() - r0 + unreachable.CallCount() - u0, 3u);
    EXPECT_EQ(r.code, unreachable_last ? INVAILDRMLB : INVAILDLB);
    EXPECT_EQ(r.err, unreachable_last ? INVALIDRMLB() : EINVALIDADDR());
  }
}

TEST(RemoteLBTest, StalledBalancersAndOddAnswersCostBoundedAttempts) {
  // A balancer that does not answer costs "lb-timeout" per attempt, then 10226.
  peers::BraskPeer stalled;
  peers::Answer slow;
  slow.stall = 60s;  // ends when the peer stops
  stalled.Script("getServer", slow);
  auto c = Remote("lb-timeout = 100\ntaddrs = \"rlb9@" + stalled.addr() + "\"\n");
  ASSERT_TRUE(c);
  auto caller = NewCaller(c);
  caller->WithLBParams("rlb9", "cat", {});
  auto req = NewReq();
  // The call's limit of 30 s is far above two attempts of 100 ms, so reaching the second attempt
  // shows that lb-timeout, not the call's deadline, ended the first.
  CallResult r = caller->Call("prov", "hello", req, 30s);
  EXPECT_EQ(r.code, INVAILDRMLB);
  EXPECT_EQ(stalled.CallCount(), 2u);
  stalled.Stop();

  // Many candidates, none of them usable: "conn-retry" + 1 dial attempts, then the call fails.
  peers::BraskPeer lb;
  // The first five items are not provider addresses. The sixth is well formed, as are the 200
  // added below on ports 2 to 201; the test counts on no provider answering there.
  std::vector<std::string> items = {"", "x", ":", "127.0.0.1:99999", "[::1", "127.0.0.1:1"};
  for (int i = 0; i < 200; ++i) items.push_back("127.0.0.1:" + std::to_string(2 + i));
  lb.Script("getServer", Servers(items));
  std::string log;
  auto d =
      Remote("conn-retry = 2\nconn-timeout = 100\ntaddrs = \"rlb10@" + lb.addr() + "\"\n", &log);
  ASSERT_TRUE(d);
  auto odd = NewCaller(d);
  odd->WithLBParams("rlb10", "cat", {});
  CallResult o = odd->Call("prov", "hello", req, 30s);
  EXPECT_NE(o.code, 0);
  EXPECT_FALSE(o.err.ok());
  // The answer held well-formed addresses, so failed dials do not send the client back to the
  // balancer.
  EXPECT_EQ(lb.CallCount(), 1u);
  std::ifstream in(log);
  int dials = 0;
  // Each failed dial is counted by its log line; conn-retry 2 makes that 3, although 201 addresses
  // are well formed.
  for (std::string line; std::getline(in, line);)
    dials += line.find("lb.conns.Get failed") != std::string::npos;
  EXPECT_EQ(dials, 3);
}

TEST(RemoteLBTest, OnlyItemsThatNameAProviderAreDialled) {
  struct Case {
    std::string item;
    bool ok;
  };
  // The rows sit on the edges of the rule: port 65535 passes while 0 and 65536 do not. The last
  // item is 69 bytes long, well inside the length limit, but its first label has 64 characters,
  // one more than DNS allows.
  const Case cases[] = {
      {"127.0.0.1:80", true},
      {"10.0.0.5:65535", true},
      {"host-a.example:1", true},
      {"[::1]:5090", true},
      {"10.0.0.1:80_TmpNode", true},
      {"127.0.0.1:0", false},
      {"127.0.0.1:65536", false},
      {"127.0.0.1:", false},
      {":80", false},
      {"127.0.0.1", false},
      {"", false},
      {"a b:80", false},
      {"[::1:80", false},
      {"host..a:80", false},
      {std::string(4 << 20, 'x'), false},
      {std::string(64, 'a') + ".b:80", false},
  };
  for (const Case& k : cases) EXPECT_EQ(IsProviderAddr(k.item), k.ok) << k.item.substr(0, 80);

  // An answer of only such items is a refusal before anything dials: 10223.
  peers::BraskPeer lb;
  lb.Script("getServer", Servers({std::string(4'000'000, 'x'), "127.0.0.1:0"}));
  std::string log;
  auto c = Remote("taddrs = \"rlb11@" + lb.addr() + "\"\n", &log);
  ASSERT_TRUE(c);
  auto caller = NewCaller(c);
  caller->WithLBParams("rlb11", "cat", {});
  auto req = NewReq();
  CallResult r = caller->Call("prov", "hello", req, 5s);
  EXPECT_EQ(r.code, INVAILDLB);
  EXPECT_EQ(lb.CallCount(), 2u);                           // both attempts asked the balancer
  EXPECT_EQ(TEST_Peer::Entries(c->lb().TEST_Pool()), 1u);  // only the balancer was dialled
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Both answers carried a 4,000,000-byte item, so writing it out in full even once would pass
  // this bound of 65,536 bytes.
  EXPECT_LT(text.size(), 64u * 1024u);  // the item is cut in the lines that show it
  EXPECT_NE(text.find("...(cut, 4000000 bytes)"), std::string::npos);
}

}  // namespace
}  // namespace brask::client
