// End to end: vemor's event log. With local dumps each finished session leaves its record in
// ./event/<handle>; with remote delivery the record reaches a Flume agent (the stand-in, in this
// process) with its media stored in HBase (the gateway stand-in, in this process), and the status
// reports follow every second.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/eventually.h"
#include "korrin/zandle/avro.h"
#include "korrin/zandle/s3/s3_client.h"
#include "tests/e2e_messages.h"
#include "tests/peers/flume_agent/flume_agent.h"
#include "tests/peers/hbase_gateway/hbase_gateway.h"
#include "tests/vemor_process.h"
#include "test/support/temp_dir.h"

namespace vemor::e2e {
namespace {

using brask::utils::ResData;
using protocol::LoaderInput;

// A one-shot session whose engine echoes "hello"; its one input item carries "hello" too. The
// header "sid" is the session id its record is filed under.
LoaderInput HelloInput(const std::string& sid) {
  LoaderInput in;
  in.serviceId = "s1";
  in.headers["sid"] = sid;
  in.state = LoaderInput::ONCE;
  in.params["ctrl"] = "hello";
  in.pl.push_back(TextItem("text", "hello", "3"));
  in.expect.push_back(TextResult());
  return in;
}

// A one-shot session under handle, with the same text as its session id.
void OneShot(VemorProcess& p, const std::string& handle) {
  ResData res;
  const grpc::Status st = p.Call(Request("AIIn", handle, "1", HelloInput(handle).Encode()), &res);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_EQ(res.Code, 0) << res.ErrorInfo;
}

std::string Host(const VemorProcess& p) { return p.addr().substr(0, p.addr().rfind(':')); }
std::string Port(const VemorProcess& p) { return p.addr().substr(p.addr().rfind(':') + 1); }

TEST(VemorElogE2E, LocalDumpOfAOneShotSession) {
  VemorProcess p(TestConfig(2, "[elog]\nelogLocal = true\n"), StartArgs());
  ASSERT_TRUE(p.WaitServing()) << p.out() << p.err();
  const std::string handle = "0123456789abcd18bcfe56800xxxxxxx";
  OneShot(p, handle);

  const std::string path = p.dir() + "/event/" + handle;
  ASSERT_TRUE(base::Eventually([&] { return std::filesystem::exists(path); })) << p.log();
  std::string text;
  ASSERT_TRUE(base::Eventually([&] {
    text = ReadFile(path);
    return !text.empty() && text.back() == '\n';
  }));
  EXPECT_EQ(text.rfind("{\n  \"type\": 1,\n", 0), 0u) << text;  // one indented document
  const auto d = nlohmann::json::parse(text);
  EXPECT_EQ(d["type"], 1);
  EXPECT_EQ(d["sid"], handle);
  EXPECT_EQ(d["sub"], "kwel");
  EXPECT_EQ(d["endpoint"], Host(p));
  EXPECT_EQ(d["tags"]["port"], Port(p));
  EXPECT_EQ(d["tags"]["serviceName"], "aiservice");
  EXPECT_EQ(d["tags"]["source"], "quendar");
  EXPECT_EQ(d["outputs"], nlohmann::json::parse(R"({"result": ["hello"]})"));
  ASSERT_EQ(d["media"].size(), 1u) << text;
  EXPECT_EQ(d["media"][0]["key"], "text");
  EXPECT_EQ(d["media"][0]["type"], "text");
  EXPECT_EQ(d["media"][0]["data"], "aGVsbG8=");

  // A session id of 26 characters (the length of a handle the server makes) is refused: no
  // file, one log line that names it.
  const std::string short_sid = "0123456789abcd18bcfe56800x";
  OneShot(p, short_sid);
  const std::string refused = "zandle - sid is invalid, sid=" + short_sid + "\"";
  ASSERT_TRUE(base::Eventually([&] { return p.log().find(refused) != std::string::npos; }))
      << p.log();
  EXPECT_FALSE(std::filesystem::exists(p.dir() + "/event/" + short_sid));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(p.dir() + "/event"),
                          std::filesystem::directory_iterator()),
            1);

  // The event log is finished on the way out, and the status report does not hold the exit.
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_NE(p.out().find("aiService.Finit: fini success!"), std::string::npos) << p.out();
}

TEST(VemorElogE2E, DumpDirectoryThatCannotBeMadeEndsTheStart) {
  VemorProcess p(TestConfig(2, "[elog]\nelogLocal = true\n"), StartArgs(), VEMOR_WRAPPER_DIR, {},
                 [](const std::string& dir) { std::ofstream(dir + "/event") << "a file"; });
  EXPECT_EQ(p.Wait(), 1);
  const std::string want = "mkdir ./event: ";
  EXPECT_NE(p.out().find(want), std::string::npos) << p.out();
  EXPECT_NE(p.log().find(want), std::string::npos) << p.log();
}

// A handle whose time digits (positions 14 to 24) hold the current time: its media go to HBase.
std::string RecentHandle(std::int64_t ms, const char* head) {
  char hex[12];
  std::snprintf(hex, sizeof hex, "%011llx", static_cast<unsigned long long>(ms));
  return std::string(head).substr(0, 14) + hex + "abcdefg";
}

// The hourly HBase table of a time in UTC (vemor runs with TZ=UTC).
std::string Table(std::int64_t ms) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char name[32];
  std::strftime(name, sizeof name, "zandle-%Y-%m-%d-%H", &tm);
  return name;
}

class VemorElogRemoteE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent_.Start().ok());
    now_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // The session's hour, and the next one should the hour turn during the test.
    gateway_.CreateTable(Table(now_ms_), "r");
    gateway_.CreateTable(Table(now_ms_ + 3600 * 1000), "r");
  }
  void Start(const std::string& extra = "") {
    const std::string elog = "[elog]\nelogRemote = true\nelogHost = \"127.0.0.1\"\nelogPort = \"" +
                             agent_.port_text() + "\"\nelogConsumer = 1\nelogZkhost = \"" +
                             gateway_.address() +
                             "\"\nelogS3ak = \"S3RVER\"\nelogS3sk = \"S3RVER\"\n" +
                             "elogS3ep = \"" + S3Endpoint() + "\"\n" + extra;
    p_.emplace(TestConfig(2, elog), StartArgs(), VEMOR_WRAPPER_DIR,
               std::vector<std::string>{"TZ=UTC"});
    ASSERT_TRUE(p_->WaitServing()) << p_->out() << p_->err();
  }
  // The events of the agent's batches and appends that carry this handle.
  std::vector<flume_agent::Event> EventsOf(const std::string& handle) const {
    std::vector<flume_agent::Event> out;
    for (const auto& c : agent_.Calls())
      for (const auto& e : c.events) {
        auto rk = e.headers.find("r.k");
        if (rk != e.headers.end() && rk->second == handle) out.push_back(e);
      }
    return out;
  }
  std::vector<nlohmann::json> Reports() const {
    std::vector<nlohmann::json> out;
    for (const auto& c : agent_.Calls())
      for (const auto& e : c.events) {
        auto sn = e.headers.find("s.n");
        if (c.method == "append" && sn != e.headers.end() && sn->second == "sdk-herder") {
          out.push_back(nlohmann::json::parse(e.body));
        }
      }
    return out;
  }
  // The s3rver of the CTest fixture ("" outside ctest).
  static std::string S3Endpoint() {
    const char* dir = std::getenv("S3RVER_DIR");
    if (dir == nullptr) return "";
    const std::string port = ReadFile(std::string(dir) + "/port");
    return "127.0.0.1:" + port.substr(0, port.find('\n'));
  }
  static std::string MediumData(const flume_agent::Event& e) {
    const auto ev = korrin::zandle::Deserialize(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(e.body.data()), e.body.size()));
    if (!ev || ev->Medias.size() != 1 || !ev->Medias[0]) return "<no single medium>";
    return std::string(ev->Medias[0]->Data.view());
  }

  flume_agent::FlumeAgent agent_;
  peers::HbaseGateway gateway_;
  std::int64_t now_ms_ = 0;
  std::optional<VemorProcess> p_;
};

TEST_F(VemorElogRemoteE2E, RecordReachesTheAgentAndTheReportsCountIt) {
  Start();
  const std::string handle = RecentHandle(now_ms_, "remote00000000");
  OneShot(*p_, handle);
  ASSERT_TRUE(base::Eventually([&] { return !EventsOf(handle).empty(); })) << p_->log();
  const auto events = EventsOf(handle);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(MediumData(events[0]), "5");  // the medium "hello" went to HBase
  bool stored = false;
  for (const auto& put : gateway_.puts()) {
    if (put.row.ends_with(handle) && put.value.ends_with("\nhello")) stored = true;
  }
  EXPECT_TRUE(stored);
  for (const auto& c : agent_.Calls()) {
    if (!c.events.empty() && c.events[0].headers.count("r.k") &&
        c.events[0].headers.at("r.k") == handle) {
      EXPECT_EQ(c.method, "appendBatch");
    }
  }

  ASSERT_TRUE(base::Eventually([&] {
    for (const auto& r : Reports())
      if (r["flush"]["success_gauge"] == 1) return true;
    return false;
  })) << p_->log();
  bool named = false;
  for (const auto& r : Reports()) {
    EXPECT_EQ(r["parameter"]["consumer"]["flume_host"], "127.0.0.1");
    EXPECT_EQ(r["parameter"]["consumer"]["flume_port"], agent_.port_text());
    EXPECT_EQ(r["parameter"]["trace"]["deliver_enable"], true);
    EXPECT_EQ(r["parameter"]["trace"]["dump_enable"], false);
    EXPECT_EQ(r["parameter"]["trace"]["consumer_num"], 1);
    if (r["parameter"]["svc"]["svn"] == "aiservice") named = true;
  }
  EXPECT_TRUE(named);

  p_->Signal(SIGTERM);
  EXPECT_EQ(p_->Wait(), 0);
}

// A session older than a day (by the time in its id) has its media stored in the object store:
// the object named by the sid in the bucket of the sid's hour.
TEST_F(VemorElogRemoteE2E, MediaOfAnOldSessionGoToTheObjectStore) {
  ASSERT_FALSE(S3Endpoint().empty()) << "S3RVER_DIR is not set: run through ctest";
  Start();
  const std::string handle =
      "elogremote0000"
      "18bcfe56800"
      "xxxxxxx";  // 2023-11-14 22h UTC
  OneShot(*p_, handle);
  ASSERT_TRUE(base::Eventually([&] { return !EventsOf(handle).empty(); })) << p_->log();
  EXPECT_EQ(MediumData(EventsOf(handle)[0]), "5");

  auto client = korrin::zandle::s3::S3Client::Make({"S3RVER", "S3RVER", S3Endpoint()});
  ASSERT_TRUE(client.ok());
  const std::string path = p_->dir() + "/object";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const base::Status st = (*client)->Download("zandle-2023-11-14-22", handle, fd);
  ::close(fd);
  ASSERT_TRUE(st.ok()) << st.text();
  const std::string body = ReadFile(path);
  EXPECT_TRUE(body.ends_with("\nhello")) << body;
}

TEST_F(VemorElogRemoteE2E, RecordWaitsInTheSpillFileWhileTheAgentIsDown) {
  const test::TempDir tmp("vemor_elog_spill");
  const std::string spill = tmp.path() + "/spill";  // made by the event log
  agent_.Refuse(true);
  Start("elogSpill = \"" + spill + "\"\n");
  const std::string handle = RecentHandle(now_ms_, "spilled0000000");
  OneShot(*p_, handle);
  const std::string file = spill + "/event_spill";
  ASSERT_TRUE(base::Eventually([&] { return ReadFile(file).find(handle) != std::string::npos; }))
      << p_->log();
  EXPECT_TRUE(EventsOf(handle).empty());

  agent_.Refuse(false);  // the agent is back on the same port
  ASSERT_TRUE(base::Eventually([&] { return !EventsOf(handle).empty(); })) << p_->log();
  EXPECT_TRUE(base::Eventually([&] { return ReadFile(file).empty(); }));
  std::filesystem::remove_all(spill);
}

// Every telemetry sender (spans, metrics, events) has work while the agent is down: they back off,
// and Thrift's own failure lines reach vemor.log through the repeat limit (one line per kind per
// 10 s, the next carrying the count left out), not one per connection attempt.
TEST_F(VemorElogRemoteE2E, DownAgentCostsFewThriftLines) {
  agent_.Refuse(true);
  const std::string agent = "host = \"127.0.0.1\"\nport = " + agent_.port_text() + "\n";
  const std::string elog = "[elog]\nelogRemote = true\nelogHost = \"127.0.0.1\"\nelogPort = \"" +
                           agent_.port_text() + "\"\nelogConsumer = 2\nelogZkhost = \"" +
                           gateway_.address() +
                           "\"\nelogS3ak = \"S3RVER\"\nelogS3sk = \"S3RVER\"\n" + "elogS3ep = \"" +
                           S3Endpoint() + "\"\n";
  std::string config = TestConfig(2, elog);
  const std::string off = "[trace]\nable = 0\n[mulvo]\nable = 0\n";
  config.replace(config.find(off), off.size(),
                 "[trace]\nable = 1\n" + agent + "[mulvo]\nable = 1\nbackend = 2\n" + agent);
  const auto begin = std::chrono::steady_clock::now();
  p_.emplace(config, StartArgs(), VEMOR_WRAPPER_DIR, std::vector<std::string>{"TZ=UTC"});
  ASSERT_TRUE(p_->WaitServing()) << p_->out() << p_->err();
  for (int i = 0; i < 40; ++i) {
    char head[15];
    std::snprintf(head, sizeof head, "down%010d", i);
    const std::string handle = RecentHandle(now_ms_, head);
    ResData res;
    const grpc::Status call =
        p_->CallWhenFree(Request("AIIn", handle, "1", HelloInput(handle).Encode()), &res);
    ASSERT_TRUE(call.ok()) << call.error_message();
    ASSERT_EQ(res.Code, 0) << res.ErrorInfo;
  }
  p_->Signal(SIGTERM);
  EXPECT_EQ(p_->Wait(), 0);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin)
          .count();
  std::map<std::string, int> kinds;  // Thrift's lines by their text before the address
  std::stringstream log(p_->log());
  for (std::string line; std::getline(log, line);) {
    const auto at = line.find("TSocket::open() ");
    if (at == std::string::npos || line.find(" more lines like ") != std::string::npos) continue;
    const auto end = line.find('<', at);
    ++kinds[line.substr(at, end == std::string::npos ? std::string::npos : end - at)];
  }
  ASSERT_FALSE(kinds.empty()) << p_->log();  // the lines do reach the log
  EXPECT_LE(kinds.size(), 3u);
  for (const auto& [kind, n] : kinds) {
    EXPECT_LE(n, 1 + seconds / 10) << kind << " in " << seconds << " s";
  }
}

}  // namespace
}  // namespace vemor::e2e
