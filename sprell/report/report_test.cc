#include "sprell/report/report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/eventually.h"
#include "brask/client/client.h"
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

// The reports a peer got; the client's own trials of a failed address ("ping") aside.
std::vector<nlohmann::json> Reps(const peers::BraskPeer& p) {
  std::vector<nlohmann::json> out;
  for (const std::string& line : p.Calls()) {
    auto j = nlohmann::json::parse(line);
    if (j["op"] == "rep") out.push_back(std::move(j));
  }
  return out;
}

TEST_F(SprellReportTest, AppidsGoToTheirServerOneCallEach) {
  peers::BraskPeer x, y;
  Sdk s(
      File("lb-mode = 3\ntimeout = 200\ntaddrs = \"sprell@" + x.addr() + ";" + y.addr() + "\"\n"));
  s.DefaultInitOption().SetCfgMode(0);
  ASSERT_TRUE(s.Init("chan", "10.0.0.1:5090").ok());
  ASSERT_TRUE(s.Report({}).ok());  // started: nothing to send
  EXPECT_EQ(x.CallCount() + y.CallCount(), 0u);

  // Appids of either server, as the hash ring places them: two of one, one of the other. Each
  // is reported alone; the server it reaches is where the ring puts it.
  std::map<const peers::BraskPeer*, std::vector<std::string>> by_peer;
  auto enough = [&] {
    return by_peer.size() == 2 &&
           (by_peer.begin()->second.size() >= 2 || by_peer.rbegin()->second.size() >= 2);
  };
  for (int i = 0; i < 5000 && !enough(); ++i) {
    const std::string id = "app" + std::to_string(i);
    const std::size_t nx = Reps(x).size(), ny = Reps(y).size();
    ASSERT_TRUE(s.Report({{id, 1}}).ok());
    const auto rx = Reps(x), ry = Reps(y);
    ASSERT_EQ(rx.size() + ry.size(), nx + ny + 1);  // one call
    const auto& last = rx.size() > nx ? rx.back() : ry.back();
    EXPECT_EQ(last["params"].get<Params>(), (Params{{id, "1"}}));
    if (i == 0) {
      // The call carries the configured time-out (what is left of it on arrival), not the
      // default of 50 ms.
      EXPECT_GT(last["budget_ms"].get<int64_t>(), 50);
      EXPECT_LE(last["budget_ms"].get<int64_t>(), 200);
    }
    by_peer[rx.size() > nx ? &x : &y].push_back(id);
  }
  ASSERT_TRUE(enough());
  const peers::BraskPeer* first = &x;
  const peers::BraskPeer* second = &y;
  if (by_peer[&x].size() < 2) std::swap(first, second);
  const std::string a1 = by_peer[first][0], a2 = by_peer[first][1];
  const std::string b1 = by_peer[second][0];
  const std::size_t f0 = Reps(*first).size(), s0 = Reps(*second).size();

  ASSERT_TRUE(s.Report({{a1, 2}, {a2, 0}, {b1, 5}}).ok());
  struct Want {
    const peers::BraskPeer* peer;
    std::size_t before;
    Params params;
  } wants[] = {{first, f0, {{a1, "2"}, {a2, "0"}}}, {second, s0, {{b1, "5"}}}};
  for (const auto& w : wants) {
    auto reps = Reps(*w.peer);
    ASSERT_EQ(reps.size(), w.before + 1);
    const auto& j = reps.back();
    EXPECT_EQ(j["op"], "rep");
    EXPECT_EQ(j["params"].get<Params>(), w.params);
    EXPECT_EQ(j["data"], nlohmann::json::parse("[0]"));
    EXPECT_EQ(j["desc"], nlohmann::json::parse(R"([{"channel":"chan","addr":"10.0.0.1:5090"}])"));
  }
  // An empty map sends nothing; a server that fails costs only its own group.
  ASSERT_TRUE(s.Report({}).ok());
  x.Script("rep", {.refuse = first == &x});
  y.Script("rep", {.refuse = first == &y});
  ASSERT_TRUE(s.Report({{a1, 1}, {b1, 1}}).ok());
  EXPECT_EQ(Reps(*first).size(), f0 + 2);
  EXPECT_EQ(Reps(*second).size(), s0 + 2);
  // While the failed server is set aside (its back-off), its group goes to the next member of
  // the ring, the other server, in a call of its own.
  x.Script("rep", {});
  y.Script("rep", {});
  ASSERT_TRUE(s.Report({{a1, 3}, {b1, 3}}).ok());
  EXPECT_EQ(Reps(*first).size(), f0 + 2);
  const auto seconds = Reps(*second);
  ASSERT_EQ(seconds.size(), s0 + 4);
  EXPECT_EQ(seconds[s0 + 2]["params"].get<Params>().size(), 1u);
  EXPECT_EQ(seconds[s0 + 3]["params"].get<Params>().size(), 1u);
  // Once the back-off is over (the client's trial found it back) the group goes back to its own
  // server; until then each of these reports goes to the other one.
  ASSERT_TRUE(base::Eventually(
      [&] {
        EXPECT_TRUE(s.Report({{a1, 4}}).ok());
        return Reps(*first).size() == f0 + 3;
      },
      20s));
  // Thousands of appids: still one call per server.
  const std::size_t f1 = Reps(*first).size(), s1 = Reps(*second).size();
  AuthInfo many;
  for (int i = 0; i < 3000; ++i) many["many" + std::to_string(i)] = 1;
  ASSERT_TRUE(s.Report(many).ok());
  EXPECT_EQ(Reps(*first).size(), f1 + 1);
  EXPECT_EQ(Reps(*second).size(), s1 + 1);
  s.Fini();
  EXPECT_EQ(s.Report({{a1, 1}}).text(), "Report have not inited");
  EXPECT_EQ(Reps(x).size() + Reps(y).size(), f1 + s1 + 2);
}

TEST_F(SprellReportTest, TimeoutDefaultsTo50Ms) {
  peers::BraskPeer p;
  Sdk s(File("taddrs = \"sprell@" + p.addr() + "\"\n"));
  s.DefaultInitOption().SetCfgMode(0);
  ASSERT_TRUE(s.Init("chan", "10.0.0.1:5090").ok());
  ASSERT_TRUE(s.Report({{"a", 1}}).ok());
  const auto reps = Reps(p);
  ASSERT_EQ(reps.size(), 1u);
  EXPECT_GT(reps[0]["budget_ms"].get<int64_t>(), 0);
  EXPECT_LE(reps[0]["budget_ms"].get<int64_t>(), 50);
}

}  // namespace
}  // namespace sprell::report
