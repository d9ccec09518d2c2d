// Load reporting v2 and the concurrency report end to end: vemor against the test run's real
// ZooKeeper, the companion stand-in program and brask_peer processes that register themselves
// in ZooKeeper as the balancer service "lb" and the concurrency report service "sprell" and
// record every call they get as it arrives.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "test/support/centre.h"
#include "test/support/zk_server.h"
#include "tests/e2e_messages.h"
#include "tests/vemor_process.h"
#include "test/support/temp_dir.h"

namespace vemor::e2e {
namespace {

using brask::utils::ReqData;
using brask::utils::ResData;
using protocol::LoaderInput;
using Params = std::map<std::string, std::string>;

// brask_peer registered as <service> "1.0.0" under project p, group g.
class StandIn {
 public:
  StandIn(const std::string& url, const std::string& service)
      : dir_(tmp_.path()),
        proc_({{BRASK_PEER_BIN, "-live", dir_ + "/calls.jsonl", "-register", url, "p", "g", service,
                "1.0.0"},
               {},
               dir_,
               dir_ + "/out.txt",
               dir_ + "/err.txt"}) {}
  ~StandIn() { proc_.Stop(5s); }
  // Serving and registered.
  bool WaitReady() {
    base::Eventually([&] { return Out().find("port:") != std::string::npos || proc_.Ended(); });
    return Out().find("port:") != std::string::npos;
  }
  std::vector<nlohmann::json> Calls() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ + "/calls.jsonl");
    for (std::string l; std::getline(in, l);) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (!j.is_discarded()) out.push_back(j);  // a line still being written is skipped
    }
    return out;
  }
  // The first call, from index `from` on, whose parameters hold every pair of want.
  int Find(const Params& want, std::size_t from = 0) const {
    auto calls = Calls();
    for (std::size_t i = from; i < calls.size(); ++i) {
      bool all = true;
      for (const auto& [k, v] : want)
        all = all && calls[i]["params"].contains(k) && calls[i]["params"][k] == v;
      if (all) return static_cast<int>(i);
    }
    return -1;
  }
  std::string Out() const { return test::ReadFile(dir_ + "/out.txt"); }
  std::string Err() const { return test::ReadFile(dir_ + "/err.txt"); }

 private:
  const test::TempDir tmp_{"lbv2_peer"};
  std::string dir_;
  test::ChildProcess proc_;
};

LoaderInput OpenStream(const std::string& appid) {
  LoaderInput in;
  in.serviceId = "s1";
  in.state = LoaderInput::STREAM;
  if (!appid.empty()) in.headers = {{"appid", appid}};
  in.pl.push_back(TextItem("text", "frame", "0"));
  in.expect.push_back(TextResult());
  return in;
}

void Call(VemorProcess& p, const ReqData& req, int32_t want_code = 0) {
  ResData res;
  grpc::Status st = p.Call(req, &res);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(res.Code, want_code) << res.ErrorInfo;
}

std::vector<std::string> Args(const std::string& url) {
  return {"-m", "0", "-c", "CFG", "-p", "p", "-g", "g", "-s", "aiservice", "-u", url};
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

class Lbv2E2E : public test::CentreTest {
 protected:
  Lbv2E2E() : CentreTest("lbv2_e2e") {}
};

TEST_F(Lbv2E2E, BalancerGetsTheCapacityAndTheOfflineReport) {
  test::Companion companion(test::ZkServers(), root_ + "/conf", root_);
  const std::string url = companion.Url();
  StandIn lb(url, "lb");
  ASSERT_TRUE(lb.WaitReady()) << lb.Err();
  const std::string cfg =
      Replace(TestConfig(2, "[lbv2]\nable = 1\nsub = \"a\"\nsubsvc = \"b\"\nlbname = \"lb\"\n"),
              "ttl = 15000\n",
              "ttl = 15000\nstrategy = 2\nreport = 200\nfilterwin = 1\n");  // no ramp of idle
  VemorProcess p(cfg, Args(url));
  ASSERT_TRUE(p.WaitServing()) << p.out() << p.err();
  const Params idle_vemor = {{"addr", p.addr()}, {"svc", "a"},       {"subsvc", "b"},
                             {"live", "1"},      {"total", "2"},     {"best", "2"},
                             {"idle", "2"},      {"moveFromSvc", ""}};
  ASSERT_TRUE(base::Eventually([&] { return lb.Find(idle_vemor) >= 0; })) << p.err();
  const auto first = lb.Calls()[lb.Find(idle_vemor)];
  EXPECT_EQ(first["op"], "setServer");
  EXPECT_EQ(first["params"]["extra"], R"({"rawSubSvc":"b","rawSvc":"a"})");
  EXPECT_EQ(first["params"]["cloud"], "0");

  // An open session takes one slot.
  Call(p, Request("AIIn", "lbv2-1", "1", OpenStream("").Encode()));
  ASSERT_TRUE(base::Eventually([&] { return lb.Find({{"live", "1"}, {"idle", "1"}}) >= 0; }));
  Call(p, Request("AIExcp", "lbv2-1", "", LoaderInput().Encode()));
  const int ended = static_cast<int>(lb.Calls().size());
  ASSERT_TRUE(base::Eventually([&] {
    return lb.Find({{"live", "1"}, {"idle", "2"}}, ended) >= 0;
  }));

  // Shutdown: "live 0" is out before the process ends.
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(60s), 0) << p.err();
  const int off = lb.Find({{"live", "0"}});
  ASSERT_GE(off, 0) << p.err();
  auto calls = lb.Calls();
  for (const auto& [k, v] : Params{{"total", "0"},
                                   {"best", "0"},
                                   {"idle", "0"},
                                   {"moveFromSvc", "a"},
                                   {"moveFromSubSvc", "b"},
                                   {"svc", "a"}})
    EXPECT_EQ(calls[off]["params"][k], v) << k;
}

TEST_F(Lbv2E2E, ConcurrencyReportCountsTheOpenSessionsPerAppid) {
  const test::TempDir tmp("lbv2_sprell");
  const std::string dir = tmp.path();
  Put(root_ + "/conf/sprell-report.toml", "1",
      "[sprell-report]\nlb-mode = 3\ntimeout = 1000\n[trace]\nable = 0\n"
      "[log]\nlevel = \"info\"\nasync = 0\nfile = \"" +
          dir + "/sprell.log\"\n");
  test::Companion companion(test::ZkServers(), root_ + "/conf", root_);
  const std::string url = companion.Url();
  StandIn sprell(url, "sprell");
  ASSERT_TRUE(sprell.WaitReady()) << sprell.Err();
  std::string cfg =
      Replace(TestConfig(2), "sprellCtrl = false\n", "sprellCtrl = true\nsprellRpMs = 500\n");
  cfg = Replace(cfg, "[vemor]\n", "[vemor]\nsub = \"subX\"\n");
  VemorProcess p(cfg, Args(url));
  ASSERT_TRUE(p.WaitServing()) << p.out() << p.err();

  Call(p, Request("AIIn", "cc-1", "1", OpenStream("A").Encode()));
  ASSERT_TRUE(base::Eventually([&] { return sprell.Find({{"A", "1"}}) >= 0; })) << p.err();
  const auto rep = sprell.Calls()[sprell.Find({{"A", "1"}})];
  EXPECT_EQ(rep["op"], "rep");
  EXPECT_EQ(rep["params"], nlohmann::json({{"A", "1"}}));
  EXPECT_EQ(rep["desc"], nlohmann::json::array({{{"channel", "subX"}, {"addr", p.addr()}}}));

  // Once A's session has ended, the reports no longer name it.
  Call(p, Request("AIExcp", "cc-1", "", LoaderInput().Encode()));
  Call(p, Request("AIIn", "cc-2", "1", OpenStream("B").Encode()));
  int only_b = -1;
  ASSERT_TRUE(base::Eventually([&] {
    auto calls = sprell.Calls();
    for (std::size_t i = 0; i < calls.size(); ++i)
      if (calls[i]["params"] == nlohmann::json({{"B", "1"}})) only_b = static_cast<int>(i);
    return only_b >= 0;
  }));
  Call(p, Request("AIExcp", "cc-2", "", LoaderInput().Encode()));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(60s), 0) << p.err();
  EXPECT_LT(sprell.Find({{"A", "1"}}, only_b), 0);
}

}  // namespace
}  // namespace vemor::e2e
