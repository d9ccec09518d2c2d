// Metering end to end: vemor with "meterCtrl" on loads "calc.toml" from the configuration
// centre (companion stand-in program and the test run's real ZooKeeper) and sends the record of
// a streaming session's end, and of an engine's own metering call, to the metering service
// stand-in; at SIGTERM the queue drains before the process ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/eventually.h"
#include "test/support/centre.h"
#include "test/support/zk_server.h"
#include "tests/e2e_messages.h"
#include "tests/peers/metering_service/stand_in.h"
#include "tests/vemor_process.h"
#include "test/support/temp_dir.h"

namespace vemor::e2e {
namespace {

using brask::utils::ReqData;
using brask::utils::ResData;
using protocol::LoaderInput;
using protocol::LoaderOutput;

std::vector<nlohmann::json> Records(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(nlohmann::json::parse(l));
  }
  return out;
}

class MeteringE2E : public test::CentreTest {
 protected:
  MeteringE2E() : CentreTest("meter_e2e") {}
  void SetUp() override {
    CentreTest::SetUp();
    if (HasFatalFailure()) return;
    dir_ = tmp_.path();
    service_ = std::make_unique<metering_peer::StandIn>(
        metering_peer::StandIn::Options{.record_path = dir_ + "/records.jsonl"});
    ASSERT_TRUE(service_->Start().ok());
  }
  void TearDown() override { CentreTest::TearDown(); }
  void PutCalcToml() {
    std::ostringstream t;
    t << "[calc]\nqueue_size = 100\nconsume_number = 1\nhosts = [\"127.0.0.1:" << service_->port()
      << "\"]\ntopic = \"meter\"\ntimeout = 3000\nenable = true\n"
      << "[log]\nlevel = \"debug\"\nformat = \"json\"\npath = \"" << dir_ << "/calc.log\"\n";
    Put(root_ + "/calc.toml", "1", t.str());
  }

  const test::TempDir tmp_{"meter_e2e"};
  std::string dir_;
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

// A v2 streaming session of service S9 with the headers and one last item, read until it ends
// or fails.
void RunSession(VemorProcess& p, const std::string& handle,
                const decltype(LoaderInput::headers)& headers, const protocol::Payload& item) {
  LoaderInput in;
  in.serviceId = "S9";
  in.state = LoaderInput::STREAM;
  in.headers = headers;
  in.pl.push_back(item);
  in.expect.push_back(TextResult());
  LoaderOutput o = Output(Call(p, Request("AIIn", handle, "1", in.Encode())));
  ASSERT_EQ(o.code, 0) << o.err;
  bool ended = o.status == LoaderOutput::END;
  for (int seq = 2; seq < 60 && !ended; ++seq) {
    ReqData out = Request("AIOut", handle, std::to_string(seq), "");
    out.Data.clear();
    out.Param["waitTime"] = "200";
    o = Output(Call(p, out));
    if (o.code != 0) break;
    ended = o.status == LoaderOutput::END;
  }
}

// After SIGTERM the process ends well and the stand-in has received exactly one record of
// service S9 with these fields.
void ExpectOneRecordAtShutdown(VemorProcess& p, const std::string& path, const std::string& appid,
                               const std::string& func, int cnt) {
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(60s), 0) << p.err();
  auto records = Records(path);
  ASSERT_EQ(records.size(), 1u) << p.out() << p.err();
  EXPECT_EQ(records[0]["topic"], "meter");
  auto body = nlohmann::json::parse(records[0]["body"].get<std::string>());
  EXPECT_EQ(body["appid"], appid);
  EXPECT_EQ(body["subs"][0]["sub"], "S9");
  EXPECT_EQ(body["subs"][0]["funcs"][0]["func"], func);
  EXPECT_EQ(body["subs"][0]["funcs"][0]["cnt"], cnt);
}

TEST_F(MeteringE2E, StreamingSessionEndSendsOneRecordDrainedAtShutdown) {
  PutCalcToml();
  test::Companion companion(test::ZkServers(), root_, root_ + "_svc");
  VemorProcess p(MeterConfig(1), Args(companion.Url()));
  ASSERT_TRUE(p.WaitServing()) << p.out() << p.err();
  RunSession(p, "m-1",
             {{"appid", "A"}, {"cloud_id", "0"}, {"meter_param", "bytes.txt"}, {"uid", "U7"}},
             TextItem("text", "0123456789", "2"));
  ExpectOneRecordAtShutdown(p, dir_ + "/records.jsonl", "SUBID_A_U7", "bytes.txt", 10);
}

TEST_F(MeteringE2E, EngineMeterCallbackSendsOneRecordOfTheSession) {
  PutCalcToml();
  test::Companion companion(test::ZkServers(), root_, root_ + "_svc");
  // The scripted engine meters "pages.txt" 4 with its session's tag when it is written this item;
  // without "meter_param" the session's end meters nothing.
  VemorProcess p(MeterConfig(1), Args(companion.Url()), VEMOR_FIXTURES_DIR "/scripted");
  ASSERT_TRUE(p.WaitServing()) << p.out() << p.err();
  RunSession(p, "m-2", {{"appid", "A"}, {"cloud_id", "0"}, {"uid", "U7"}},
             TextItem("meter", "pages.txt=4", "2"));
  ExpectOneRecordAtShutdown(p, dir_ + "/records.jsonl", "SUBID_A_U7", "pages.txt", 4);
}

// A metering service that takes the connection and rejects every produce: the producer waits
// before every further attempt, so the service sees a few connects and calc.log a line per kind;
// once it accepts again the record arrives, once.
TEST_F(MeteringE2E, RejectingServiceIsWaitedForThenGetsTheRecordOnce) {
  service_->SetRejecting(true);
  PutCalcToml();
  test::Companion companion(test::ZkServers(), root_, root_ + "_svc");
  VemorProcess p(MeterConfig(1), Args(companion.Url()));
  ASSERT_TRUE(p.WaitServing()) << p.out() << p.err();
  RunSession(p, "m-3",
             {{"appid", "A"}, {"cloud_id", "0"}, {"meter_param", "bytes.txt"}, {"uid", "U7"}},
             TextItem("text", "0123456789", "2"));
  auto count = [&](const std::string& msg) {
    std::size_t n = 0;
    for (const auto& r : Records(dir_ + "/calc.log")) n += r["msg"] == msg ? 1 : 0;
    return n;
  };
  // Two failed sends of three tries each: the second came after the first pause.
  ASSERT_TRUE(base::Eventually([&] { return service_->rejected() >= 6; }))
      << test::ReadFile(dir_ + "/calc.log");
  const int64_t connects = service_->connections();
  EXPECT_LE(connects, 4) << "connections of 1 producer after 2 failed sends";
  EXPECT_EQ(count("send message to rmq error"), 1u);
  EXPECT_EQ(count("retry when producing message to rmq"), 1u);
  EXPECT_EQ(count("reconnect success"), 1u);
  service_->SetRejecting(false);
  ExpectOneRecordAtShutdown(p, dir_ + "/records.jsonl", "SUBID_A_U7", "bytes.txt", 10);
}

TEST_F(MeteringE2E, MissingCalcTomlStopsTheStart) {
  Put(root_ + "/other.toml", "1", "");
  test::Companion companion(test::ZkServers(), root_, root_ + "_svc");
  VemorProcess p(MeterConfig(0), Args(companion.Url()));
  EXPECT_NE(p.Wait(60s), 0);
  EXPECT_TRUE(Records(dir_ + "/records.jsonl").empty());
}

}  // namespace
}  // namespace vemor::e2e
