#pragma once
// Test fixture for span delivery: a stand-in Flume agent in process, a fake clock, a local time
// three hours ahead of UTC, short Flume time-outs and a fresh spill directory per test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/eventually.h"
#include "korrin/vrindle/test_log.h"
#include "korrin/vrindle/vrindle.h"
#include "tests/peers/flume_agent/flume_agent.h"
#include "test/support/temp_dir.h"

namespace korrin::vrindle::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using flume_agent::Reply;

// UTC+3, whatever the machine's zone.
inline std::tm PlusThree(std::time_t t) {
  t += 3 * 3600;
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

inline std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = std::make_unique<flume_agent::FlumeAgent>();
    ASSERT_TRUE(agent_->Start().ok());
    dir_ = fs::path(tmp_.path()) / "delivery";  // made by the library
    Environment env;
    env.localTime = PlusThree;
    env.flumeTimeout = 300ms;
    lib_ = std::make_unique<Library>(clock_, env);
    log_ = std::make_shared<RecordingLog>();
    lib_->SetLogger(log_);
  }
  void TearDown() override {
    lib_.reset();
    agent_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);  // Fresh() starts the next case of a table from an empty folder
  }
  // A new library and agent, for the next case of a table.
  void Fresh() {
    TearDown();
    SetUp();
  }
  fs::path SpillDir() const { return dir_ / "spill"; }
  Settings Base() const {
    Settings s;
    s.SpillDir = SpillDir().string();
    return s;
  }
  // Init with one consumer (unless told otherwise) against the stand-in.
  void Start(const Settings& s, int cNum = 1) {
    ASSERT_TRUE(
        lib_->Init(s, "127.0.0.1", agent_->port_text(), cNum, "bj", "dx", "10.1.2.3", "5090", "svc")
            .ok());
    tasks_ = (cNum < 1 ? 8 : cNum) + 1 + (s.SpillDir.empty() ? 0 : 1);
    clock_.WaitForSleepers(tasks_);  // every task has started and waits
  }
  // Waits until every task sleeps on the fake clock until a time still ahead: a task whose
  // wake-up is due (or that is between two waits) has not yet seen the time it was woken for.
  void Settle() {
    clock_.WaitForSleepers(tasks_);
    ASSERT_TRUE(base::Eventually([&] { return clock_.Settled(tasks_); }))
        << clock_.sleepers() << " of " << tasks_ << " tasks asleep";
  }
  // Advances the fake clock once every task sleeps on it.
  void Advance(base::Clock::duration d) {
    Settle();
    clock_.Advance(d);
  }
  SpanPtr Finished(int32_t type = kServerSpan) {
    SpanPtr sp = lib_->NewSpan(type, false);
    sp->Start().End();
    return sp;
  }
  // Events the agent got, of one kind ("trace" or "sdk-herder").
  std::vector<flume_agent::Event> Events(const std::string& kind) const {
    std::vector<flume_agent::Event> out;
    for (auto& e : agent_->Events()) {
      auto it = e.headers.find("s.n");
      if (it != e.headers.end() && it->second == kind) out.push_back(e);
    }
    return out;
  }
  bool WaitEvents(const std::string& kind, std::size_t n) const {
    return base::Eventually([&] { return Events(kind).size() >= n; });
  }
  bool Logged(const std::string& line) const {
    for (const auto& l : log_->Lines()) {
      if (l == line) return true;
    }
    return false;
  }
  bool LoggedPrefix(const std::string& prefix) const {
    for (const auto& l : log_->Lines()) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  nlohmann::json Report() { return nlohmann::json::parse(lib_->StatusReport()); }
  // A "flush" gauge over the whole case: the status reports take the counts, so this adds up
  // what they carried and what is left.
  int64_t FlushCount(const std::string& gauge) {
    int64_t n = Report()["flush"][gauge].get<int64_t>();
    for (const auto& e : Events("sdk-herder"))
      n += nlohmann::json::parse(e.body)["flush"][gauge].get<int64_t>();
    return n;
  }

  test::TempDir tmp_{"vrindle_delivery"};
  base::FakeClock clock_;
  std::unique_ptr<flume_agent::FlumeAgent> agent_;
  fs::path dir_;
  std::unique_ptr<Library> lib_;
  std::shared_ptr<RecordingLog> log_;
  int tasks_ = 0;
};

}  // namespace korrin::vrindle::testing
