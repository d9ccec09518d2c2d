// End to end: vemor reports one metric per finished session to a Flume agent (the stand-in
// agent program), and the events carry the service's identity and the session's tags.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/eventually.h"
#include "tests/e2e_messages.h"
#include "tests/peers/flume_agent/flume_agent.h"
#include "tests/vemor_process.h"
#include "vemor/protocol/v2.h"

namespace vemor::e2e {
namespace {

// The stand-in agent as a process: its standard output (port, then one line per event) goes to a
// file that the test reads.
class AgentProcess {
 public:
  AgentProcess() {
    char tmpl[] = "/tmp/flume_agent_e2e_XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::string bin = FLUME_AGENT_BIN;
    char* argv[] = {bin.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ + "/out.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~AgentProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::stringstream in(ReadFile(dir_ + "/out.txt"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // The port from the first line; "" when it did not come.
  std::string WaitPort() const {
    for (int i = 0; i < 2000; ++i) {
      std::string out = ReadFile(dir_ + "/out.txt");
      if (out.find('\n') != std::string::npos) return out.substr(0, out.find('\n'));
      std::this_thread::sleep_for(10ms);
    }
    return "";
  }
  bool WaitEvents(std::size_t n) const {
    return base::Eventually([&] { return Lines().size() >= n + 1; });
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

TEST(VemorMetricsE2E, EveryOneShotSessionReportsOneMetric) {
  AgentProcess agent;
  const std::string agent_port = agent.WaitPort();
  ASSERT_FALSE(agent_port.empty());
  std::string config = TestConfig(4);
  const std::string off = "[mulvo]\nable = 0\n";
  config.replace(config.find(off), off.size(),
                 "[mulvo]\nable = 1\nbackend = 1\nhost = \"127.0.0.1\"\nport = " + agent_port + "\n");
  VemorProcess p(config, StartArgs());
  ASSERT_TRUE(p.WaitServing()) << p.out() << p.err();
  EXPECT_NE(p.err().find("mulvo init success."), std::string::npos) << p.err();

  // 100 sessions: with one sender the full batch leaves at once.
  constexpr int kSessions = 100;
  for (int i = 0; i < kSessions; ++i) {
    protocol::LoaderInput in;
    in.serviceId = "s1";
    in.state = protocol::LoaderInput::ONCE;
    in.headers["sid"] = "sid-" + std::to_string(i);
    in.pl.push_back(TextItem("text", "hi", "3"));
    in.expect.push_back(TextResult());
    brask::utils::ResData res;
    for (int attempt = 0; attempt < 200; ++attempt) {  // a released instance returns shortly
      ASSERT_TRUE(p.Call(Request("AIIn", "once-" + std::to_string(i), "1", in.Encode()), &res).ok());
      if (res.Code != 10110) break;
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(res.Code, 0) << i;
  }
  ASSERT_TRUE(agent.WaitEvents(kSessions)) << agent.Lines().size();

  const std::string port = p.addr().substr(p.addr().rfind(':') + 1);
  std::set<std::string> sids;
  auto lines = agent.Lines();
  ASSERT_EQ(lines.size(), kSessions + 1u);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    auto line = nlohmann::json::parse(lines[i]);
    EXPECT_EQ(line["call"], "appendBatch");
    EXPECT_EQ(line["headers"]["k.t"], "nerrit");
    std::string body;
    ASSERT_TRUE(flume_agent::Unbase64(line["body"], &body));
    auto m = nlohmann::json::parse(body);
    EXPECT_EQ(m["endpoint"], "127.0.0.1");
    EXPECT_EQ(m["metric"], "label");
    EXPECT_NE(body.find("\"value\":1.000000,"), std::string::npos);
    const std::string tags = m["tags"];
    const std::string prefix = "ds=nerrit,gray=false,port=" + port + ",ret=0,sid=";
    ASSERT_EQ(tags.rfind(prefix, 0), 0u) << tags;
    ASSERT_TRUE(tags.ends_with(",svc=aiservice")) << tags;
    sids.insert(tags.substr(prefix.size(), tags.size() - prefix.size() - 14));
  }
  std::set<std::string> want;
  for (int i = 0; i < kSessions; ++i) want.insert("sid-" + std::to_string(i));
  EXPECT_EQ(sids, want);
}
}  // namespace
}  // namespace vemor::e2e
