#pragma once
// Test fixture for the senders and the spill task: a stand-in Flume agent, a process-wide HBase
// gateway stand-in behind the shared HBase client (made once on the real clock), a fake library
// clock and a fresh spill directory per test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/clock.h"
#include "base/eventually.h"
#include "korrin/zandle/avro.h"
#include "korrin/zandle/delivery.h"
#include "korrin/zandle/hbase_util.h"
#include "korrin/zandle/test_support.h"
#include "tests/peers/flume_agent/flume_agent.h"
#include "tests/peers/hbase_gateway/hbase_gateway.h"
#include "test/support/temp_dir.h"

namespace korrin::zandle {

// For tests: stops and frees what Init started (the status report aside) and lets Init run again
// (defined in delivery.cc, beside what it frees).
void TEST_ResetInit();

// For tests that change the library clock: ends the process's report task and waits for it
// (defined in status_report.cc).
void TEST_StopStatusReport();

}  // namespace korrin::zandle

namespace korrin::zandle::testing {

inline constexpr char kTable[] = "zandle-2023-11-14-22";  // the hour of kSid in UTC

// A sid with kSid's time whose first 14 characters hold n.
inline std::string SidOf(int n) {
  char head[15];
  std::snprintf(head, sizeof head, "%014d", n);
  return std::string(head) + kSid.substr(14);
}

class ZandleDeliveryTest : public ZandleTest {
 protected:
  static peers::HbaseGateway& Gateway() {
    static peers::HbaseGateway* g = [] {
      auto* gw = new peers::HbaseGateway();  // serves for the whole process
      gw->CreateTable(kTable, "r");
      return gw;
    }();
    return *g;
  }
  void SetUp() override {
    ZandleTest::SetUp();
    SetZkHosts(Gateway().address());
    (void)NewHbaseUtil();  // the shared client, on the real clock, before the fake one is set
    ASSERT_TRUE(agent_.Start().ok());
    dir_ = std::filesystem::path(tmp_.path()) / "spill";  // made by the delivery
    Configure([&](Settings& s) {
      s.SpillDir = dir_.string();
      s.LingerSec = 5;
    });
    TEST_SetClock(clock_);
  }
  void TearDown() override {
    delivery_.reset();
    TEST_ResetInit();  // a case's Init does not carry over to the next
    agent_.Stop();
    ZandleTest::TearDown();
  }
  Delivery& Start(int consumers, std::int64_t max_spill_bytes = -1,
                  std::chrono::milliseconds stop_bound = std::chrono::seconds(10)) {
    delivery_ = std::make_unique<Delivery>(
        Delivery::Options{"127.0.0.1", agent_.port_text(), consumers, max_spill_bytes, stop_bound});
    InstallQueues(delivery_->queues());
    senders_ = consumers;
    return *delivery_;
  }
  // Start with options of the test's own (host and port are the agent's).
  Delivery& StartWith(Delivery::Options o) {
    o.flume_host = "127.0.0.1";
    o.flume_port = agent_.port_text();
    delivery_ = std::make_unique<Delivery>(o);
    InstallQueues(delivery_->queues());
    senders_ = o.consumer_num;
    return *delivery_;
  }
  // One LingerSec period on the fake clock, once every ticking task waits on it.
  void Tick() { Advance(std::chrono::seconds(5)); }
  // Moves the fake clock once every ticking task (each sender's ticker and the spill task's
  // timer) sleeps on it until a time still ahead: a task that an earlier Advance woke has gone
  // back to sleep, so it sees this one.
  void Advance(base::Clock::duration d) {
    clock_.WaitForSleepers(senders_ + 1);
    ASSERT_TRUE(base::Eventually([&] { return clock_.Settled(senders_ + 1); }))
        << clock_.sleepers() << " tasks sleep on the clock";
    clock_.Advance(d);
  }
  std::shared_ptr<EventData> Event(int n) { return newEvent(1, SidOf(n)); }
  // The port of the s3rver that the CTest fixture started (0 outside ctest).
  static int S3rverPort() {
    const char* dir = std::getenv("S3RVER_DIR");
    int port = 0;
    if (dir) std::ifstream(std::filesystem::path(dir) / "port") >> port;
    return port;
  }
  std::string SpillPath() const { return (dir_ / "event_spill").string(); }
  std::string SpillBytes() const {
    std::ifstream in(SpillPath(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::string Body(const EventData& ev) {
    auto b = Serialize(ev);
    return b.ok() ? std::string(b->begin(), b->end()) : "";
  }
  // The record as the spill file holds it.
  static std::string Record(const EventData& ev) {
    const std::string body = Body(ev);
    char trailer[13];
    std::snprintf(trailer, sizeof trailer, "%012zu", body.size());
    return body + trailer;
  }
  std::vector<std::string> Sids() const {
    std::vector<std::string> out;
    for (const auto& e : agent_.Events()) out.push_back(e.headers.at("r.k"));
    return out;
  }

  test::TempDir tmp_{"zandle_spill"};
  base::FakeClock clock_;
  flume_agent::FlumeAgent agent_;
  std::filesystem::path dir_;
  std::unique_ptr<Delivery> delivery_;
  int senders_ = 0;
};

}  // namespace korrin::zandle::testing
