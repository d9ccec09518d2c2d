// Metering end to end: vemor with "meterCtrl" on loads "calc.toml" from the configuration
// centre (companion stand-in program and the test run's real ZooKeeper) and sends the record of
// a streaming session's end to the metering service stand-in; at SIGTERM the queue drains
// before the process ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/eventually.h"
#include "pelkin/storage/zookeeper/zk_manager.h"
#include "pelkin/testing/node_value.h"
#include "test/support/child_process.h"
#include "tests/e2e_messages.h"
#include "tests/peers/metering_service/stand_in.h"
#include "tests/vemor_process.h"

namespace vemor::e2e {
namespace {

using brask::utils::ReqData;
using brask::utils::ResData;
using protocol::LoaderInput;
using protocol::LoaderOutput;

std::string ZkServers() {
  int port = 0;
  std::ifstream(std::string(PELKIN_ZK_DIR) + "/port") >> port;
  return "127.0.0.1:" + std::to_string(port);
}

struct Quiet : pelkin::log::Logger {
  void Write(pelkin::log::Level, const base::SourceLocation&, std::string_view,
             const base::FmtArg*, std::size_t) override {}
};

std::string MakeTempDir(const char* name) {
  std::string tmpl = std::string("/tmp/") + name + "_XXXXXX";
  return mkdtemp(tmpl.data());
}

class Companion {
 public:
  Companion(const std::string& zk, const std::string& conf_root)
      : dir_(MakeTempDir("meter_companion")),
        proc_({{COMPANION_BIN, dir_ + "/port", zk, conf_root, conf_root + "_svc", "/"},
               {},
               "",
               dir_ + "/out.txt",
               dir_ + "/err.txt"}) {}
  ~Companion() {
    proc_.Stop(5s);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Url() {
    int port = 0;
    base::Eventually([&] { return std::filesystem::exists(dir_ + "/port") || proc_.Ended(); });
    std::ifstream(dir_ + "/port") >> port;
    return "http://127.0.0.1:" + std::to_string(port);
  }

 private:
  std::string dir_;
  test::ChildProcess proc_;
};

std::vector<nlohmann::json> Records(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(nlohmann::json::parse(l));
  }
  return out;
}

class MeteringE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("meter_e2e");
    root_ = "/meter_e2e_" + std::to_string(getpid());
    zk_ = pelkin::storage::zookeeper::NewZkManager(
        {{"servers", ZkServers()}, {"session_timeout", "4000"}}, std::make_shared<Quiet>());
    ASSERT_TRUE(zk_->Init().ok());
    service_ = std::make_unique<metering_peer::StandIn>(
        metering_peer::StandIn::Options{.record_path = dir_ + "/records.jsonl"});
    ASSERT_TRUE(service_->Start().ok());
  }
  void TearDown() override {
    (void)zk_->RemoveInRecursive(root_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void PutCalcToml() {
    std::ostringstream t;
    t << "[calc]\nqueue_size = 100\nconsume_number = 1\nhosts = [\"127.0.0.1:"
      << service_->port() << "\"]\ntopic = \"meter\"\ntimeout = 3000\nenable = true\n"
      << "[log]\nlevel = \"debug\"\nformat = \"json\"\npath = \"" << dir_ << "/calc.log\"\n";
    ASSERT_TRUE(
        zk_->SetPathWithData(root_ + "/calc.toml", pelkin::testing::NodeValue("1", t.str())).ok());
  }

  std::string dir_, root_;
  std::shared_ptr<pelkin::storage::zookeeper::ZkManager> zk_;
  std::unique_ptr<metering_peer::StandIn> service_;
};

std::string MeterConfig(int level) {
  std::string c = TestConfig();
  const std::string off = "meterCtrl = false\n";
  c.replace(c.find(off), off.size(),
            "meterCtrl = true\nmeterLevel = " + std::to_string(level) + "\n");
  return c;
}

std::vector<std::string> Args(const std::string& url) {
  return {"-m", "0", "-c", "CFG", "-p", "p", "-g", "g", "-s", "aiservice", "-u", url};
}

ResData Call(VemorProcess& p, const ReqData& req) {
  ResData res;
  grpc::Status st = p.Call(req, &res);
  EXPECT_TRUE(st.ok()) << st.error_message();
  return res;
}

TEST_F(MeteringE2E, StreamingSessionEndSendsOneRecordDrainedAtShutdown) {
  PutCalcToml();
  Companion companion(ZkServers(), root_);
  VemorProcess p(MeterConfig(1), Args(companion.Url()));
  ASSERT_TRUE(p.WaitServing()) << p.out() << p.err();

  LoaderInput in;
  in.serviceId = "S9";
  in.state = LoaderInput::STREAM;
  in.headers = {{"appid", "A"}, {"cloud_id", "0"}, {"meter_param", "bytes.txt"}, {"uid", "U7"}};
  in.pl.push_back(TextItem("text", "0123456789", "2"));
  in.expect.push_back(TextResult());
  LoaderOutput o = Output(Call(p, Request("AIIn", "m-1", "1", in.Encode())));
  ASSERT_EQ(o.code, 0) << o.err;
  bool ended = o.status == LoaderOutput::END;
  for (int seq = 2; seq < 60 && !ended; ++seq) {
    ReqData out = Request("AIOut", "m-1", std::to_string(seq), "");
    out.Data.clear();
    out.Param["waitTime"] = "200";
    o = Output(Call(p, out));
    if (o.code != 0) break;
    ended = o.status == LoaderOutput::END;
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(60s), 0) << p.err();

  auto records = Records(dir_ + "/records.jsonl");
  ASSERT_EQ(records.size(), 1u) << p.out() << p.err();
  EXPECT_EQ(records[0]["topic"], "meter");
  auto body = nlohmann::json::parse(records[0]["body"].get<std::string>());
  EXPECT_EQ(body["appid"], "SUBID_A_U7");
  EXPECT_EQ(body["subs"][0]["sub"], "S9");
  EXPECT_EQ(body["subs"][0]["funcs"][0]["func"], "bytes.txt");
  EXPECT_EQ(body["subs"][0]["funcs"][0]["cnt"], 10);
}

TEST_F(MeteringE2E, MissingCalcTomlStopsTheStart) {
  ASSERT_TRUE(zk_->SetPathWithData(root_ + "/other.toml", pelkin::testing::NodeValue("1", "")).ok());
  Companion companion(ZkServers(), root_);
  VemorProcess p(MeterConfig(0), Args(companion.Url()));
  EXPECT_NE(p.Wait(60s), 0);
  EXPECT_TRUE(Records(dir_ + "/records.jsonl").empty());
}

}  // namespace
}  // namespace vemor::e2e
