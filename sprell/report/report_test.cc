#include "sprell/report/report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/eventually.h"
#include "brask/client/client.h"
#include "sprell/report/report_testing.h"
#include "test/support/temp_dir.h"
#include "tests/peers/brask_peer/brask_peer.h"

namespace sprell::report {
namespace {

using namespace std::chrono_literals;
using Params = std::map<std::string, std::string>;

// A client file of its own in native mode; "taddrs" names the servers of "sprell".
class SprellReportTest : public ::testing::Test {
 protected:
  SprellReportTest() : dir_(tmp_.path()) {}
  std::string File(const std::string& section) {
    const std::string path = dir_ + "/sprell-report.toml";
    std::ofstream(path)
        << "[log]\nlevel = \"debug\"\nasync = 0\nfile = \"" << dir_
        << "/sprell.log\"\n[trace]\nable = 0\n[sprell-report]\nhost = \"127.0.0.1\"\n"
        << section;
    return path;
  }
  const test::TempDir tmp_{"sprell"};
  std::string dir_;
};

TEST_F(SprellReportTest, DefaultsAndUnstartedReports) {
  Sdk s(dir_ + "/none.toml");
  const InitOption& o = s.DefaultInitOption();
  EXPECT_EQ(o.project, "olvex");
  EXPECT_EQ(o.group, "dx");
  EXPECT_EQ(o.service, "sprell-sdk");
  EXPECT_EQ(o.version, "2.0.0");
  EXPECT_FALSE(o.isCacheService);
  EXPECT_FALSE(o.isCacheConfig);
  EXPECT_EQ(o.cachePath, "./sprell-sdk-cache");
  EXPECT_EQ(o.cfgMode, 1);

  EXPECT_EQ(s.Report({{"a", 1}}).text(), "Report have not inited");
  struct Case {
    const char* channel;
    const char* addr;
  } empty[] = {{"", "10.0.0.1:1"}, {"sub", ""}};
  for (const auto& c : empty) {
    EXPECT_TRUE(s.Init(c.channel, c.addr).ok());  // logged, nothing started
    EXPECT_EQ(s.Report({{"a", 1}}).text(), "Report have not inited");
  }
  // A client that cannot be built: its error, and still unstarted.
  s.DefaultInitOption().SetCfgMode(0);
  EXPECT_FALSE(s.Init("sub", "10.0.0.1:1").ok());
  EXPECT_EQ(s.Report({{"a", 1}}).text(), "Report have not inited");
  s.Fini();
  s.Fini();
}

TEST_F(SprellReportTest, AppidsGoToTheirServerOneCallEach) {
  peers::BraskPeer x, y;
  Sdk s(
      File("lb-mode = 3\ntimeout = 200\ntaddrs = \"sprell@" + x.addr() + ";" + y.addr() + "\"\n"));
  s.DefaultInitOption().SetCfgMode(0);
  ASSERT_TRUE(s.Init("chan", "10.0.0.1:5090").ok());
  ASSERT_TRUE(s.Report({}).ok());  // started: nothing to send
  auto m = TEST_Peer::Manager(s);
  ASSERT_TRUE(m);
  EXPECT_EQ(TEST_Peer::Param(*m).rpcTimeout, 200ms);
  EXPECT_EQ(TEST_Peer::Param(*m).svc, "sprell");
  EXPECT_EQ(TEST_Peer::Param(*m).op, "rep");

  // Appids of either server, as the hash ring places them: two of one, one of the other.
  std::map<std::string, std::vector<std::string>> by_addr;
  auto enough = [&] {
    return by_addr.size() == 2 &&
           (by_addr.begin()->second.size() >= 2 || by_addr.rbegin()->second.size() >= 2);
  };
  for (int i = 0; i < 5000 && !enough(); ++i) {
    const std::string id = "app" + std::to_string(i);
    auto one = m->classify({{id, 1}});
    ASSERT_EQ(one.size(), 1u);
    by_addr[one.begin()->first].push_back(id);
  }
  ASSERT_TRUE(enough());
  peers::BraskPeer* first = &x;
  peers::BraskPeer* second = &y;
  if (by_addr[x.addr()].size() < 2) std::swap(first, second);
  const std::string a1 = by_addr[first->addr()][0], a2 = by_addr[first->addr()][1];
  const std::string b1 = by_addr[second->addr()][0];

  ASSERT_TRUE(s.Report({{a1, 2}, {a2, 0}, {b1, 5}}).ok());
  struct Want {
    const peers::BraskPeer* peer;
    Params params;
  } wants[] = {{first, {{a1, "2"}, {a2, "0"}}}, {second, {{b1, "5"}}}};
  for (const auto& w : wants) {
    auto calls = w.peer->Calls();
    ASSERT_EQ(calls.size(), 1u);
    auto j = nlohmann::json::parse(calls[0]);
    EXPECT_EQ(j["op"], "rep");
    EXPECT_EQ(j["params"].get<Params>(), w.params);
    EXPECT_EQ(j["data"], nlohmann::json::parse("[0]"));
    EXPECT_EQ(j["desc"], nlohmann::json::parse(R"([{"channel":"chan","addr":"10.0.0.1:5090"}])"));
  }
  // The reports a peer got; the client's own trials of a failed address ("ping") aside.
  auto reps = [](const peers::BraskPeer* p) {
    std::vector<nlohmann::json> out;
    for (const std::string& line : p->Calls()) {
      auto j = nlohmann::json::parse(line);
      if (j["op"] == "rep") out.push_back(std::move(j));
    }
    return out;
  };
  // An empty map sends nothing; a server that fails costs only its own group.
  ASSERT_TRUE(s.Report({}).ok());
  first->Script("rep", {.refuse = true});
  ASSERT_TRUE(s.Report({{a1, 1}, {b1, 1}}).ok());
  EXPECT_EQ(reps(&x).size(), 2u);
  EXPECT_EQ(reps(&y).size(), 2u);
  // While the failed server is passed over (its back-off), its group goes to the next member of
  // the ring, the other server, in a call of its own.
  x.Script("rep", {});
  ASSERT_TRUE(s.Report({{a1, 3}, {b1, 3}}).ok());
  EXPECT_EQ(reps(first).size(), 2u);
  const auto seconds = reps(second);
  ASSERT_EQ(seconds.size(), 4u);
  EXPECT_EQ(seconds[2]["params"].get<Params>().size(), 1u);
  EXPECT_EQ(seconds[3]["params"].get<Params>().size(), 1u);
  // Once the back-off is over the group goes back to its own server. Thousands of appids: still
  // one call per server.
  auto& backoff = TEST_Peer::Client(*m).lb().backoff();
  ASSERT_TRUE(base::Eventually([&] { return !backoff.SetAside(first->addr()); }, 20s));
  AuthInfo many;
  for (int i = 0; i < 3000; ++i) many["many" + std::to_string(i)] = 1;
  ASSERT_TRUE(s.Report(many).ok());
  EXPECT_EQ(reps(first).size(), 3u);
  EXPECT_EQ(reps(second).size(), 5u);
  s.Fini();
  EXPECT_EQ(s.Report({{a1, 1}}).text(), "Report have not inited");
  EXPECT_EQ(reps(&x).size() + reps(&y).size(), 8u);
}

TEST_F(SprellReportTest, TimeoutDefaultsTo50Ms) {
  Sdk s(File("taddrs = \"sprell@127.0.0.1:1\"\n"));
  s.DefaultInitOption().SetCfgMode(0);
  ASSERT_TRUE(s.Init("chan", "10.0.0.1:5090").ok());
  auto m = TEST_Peer::Manager(s);
  ASSERT_TRUE(m);
  EXPECT_EQ(TEST_Peer::Param(*m).rpcTimeout, 50ms);
}

}  // namespace
}  // namespace sprell::report
