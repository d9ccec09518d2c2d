// The report task over a fake report client and a fake clock.
#include "vemor/ccr/report.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/eventually.h"

namespace vemor::ccr {
namespace {

// Notes each setter, Init and Fini call as text in call order and keeps the reported counts apart.
// Report runs on the report task while the test thread polls, so mu guards both vectors.
class FakeClient final : public ReportClient {
 public:
  void SetCompanionUrl(const std::string& v) override { Note("url=" + v); }
  void SetGroup(const std::string& v) override { Note("group=" + v); }
  void SetProjectName(const std::string& v) override { Note("project=" + v); }
  void SetVersion(const std::string& v) override { Note("version=" + v); }
  void SetServiceName(const std::string& v) override { Note("service=" + v); }
  void SetCacheConfig(bool v) override { Note(std::string("cacheConfig=") + (v ? "1" : "0")); }
  void SetCacheService(bool v) override { Note(std::string("cacheService=") + (v ? "1" : "0")); }
  void SetCfgMode(int m) override { Note("mode=" + std::to_string(m)); }
  base::Status Init(const std::string& channel, const std::string& addr) override {
    Note("init " + channel + " " + addr);
    return init_result;
  }
  base::Status Report(const Counts& c) override {
    std::lock_guard lk(mu);
    reports.push_back(c);
    return base::Status("Report have not inited");  // a failing report does not stop the task
  }
  void Fini() override { Note("fini"); }
  void Note(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
  }
  std::size_t Reports() {
    std::lock_guard lk(mu);
    return reports.size();
  }

  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<Counts> reports;
  base::Status init_result;
};

// The values follow the field order of Settings, where project comes before group: "p" is the
// project and "g" the group. The clock steps below rely on the cycle of 1000 ms.
const Settings kOn{true, 1000, "sprell-client", "2.0.0", "http://c", "p", "g"};

TEST(ReporterTest, ReportsEachCycleAndStopsWithinOne) {
  base::FakeClock clock;
  FakeClient client;
  Reporter r(
      client, [](Counts& c) { c["A"] = 2; }, &clock);
  ASSERT_TRUE(r.CCInit(kOn, "kwel", "10.0.0.1:50051", nullptr).ok());
  // The task must already be asleep when the clock moves, so that the 999 ms and the 1 ms both
  // count toward its first sleep.
  clock.WaitForSleepers(1);
  clock.Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(client.Reports(), 0u);  // not before one cycle
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(base::Eventually([&] { return client.Reports() == 1; }));
  // Seeing the first report does not mean that the task sleeps again; without this wait the next
  // second could pass before the new sleep begins.
  ASSERT_TRUE(base::Eventually([&] { return clock.sleepers() == 1; }));
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(base::Eventually([&] { return client.Reports() == 2; }));

  // CCFini returns once the task's current cycle is over.
  std::atomic<bool> done{false};
  // CCFini waits for a task that may be asleep on the fake clock, so it gets its own thread while
  // this one moves the clock. Called directly here, it could block for good.
  std::thread fini([&] {
    r.CCFini();
    done = true;
  });
  while (!done) {
    base::Eventually([&] { return done.load() || clock.sleepers() == 1; });
    if (!done) clock.Advance(std::chrono::seconds(1));
  }
  fini.join();
  std::lock_guard lk(client.mu);
  EXPECT_EQ(client.reports.back(), (Counts{{"A", 2}}));
  EXPECT_EQ(client.calls,
            (std::vector<std::string>{"url=http://c", "group=g", "project=p", "version=2.0.0",
                                      "service=sprell-client", "cacheConfig=1", "cacheService=1",
                                      "mode=1", "init kwel 10.0.0.1:50051", "fini"}));
}

TEST(ReporterTest, OffOrFailingStartRunsNothing) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    base::FakeClock clock;
    FakeClient client;
    client.init_result = base::Status("no sprell");
    Reporter r(
        client, [](Counts&) {}, &clock);
    Settings s = kOn;
    s.on = on;
    // With on false CCInit succeeds without starting anything; with on true the failing Init makes
    // it fail. Both passes therefore expect !on.
    EXPECT_EQ(r.CCInit(s, "kwel", "e:1", nullptr).ok(), !on);
    r.CCFini();  // returns at once: no task
    EXPECT_EQ(clock.sleepers(), 0);
    std::lock_guard lk(client.mu);
    // Even a failing start has called the client by then, while a switched-off one must not touch
    // it.
    EXPECT_EQ(client.calls.empty(), !on);
    EXPECT_TRUE(client.reports.empty());
  }
}

}  // namespace
}  // namespace vemor::ccr
