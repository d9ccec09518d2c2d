/*
 * Keeps the library's process-wide state in one State object reached through S(), with a separate
 * mutex per group of values so that unrelated callers do not wait for each other. Settings and
 * queues are published as const snapshots: a setter swaps the shared pointer and raises a version,
 * and readers compare versions to decide whether to fetch again. The counters, the sender count
 * and the clock pointer are atomics used without a lock.
 */
#include "korrin/zandle/state.h"

#include <chrono>
#include <mutex>

#include "korrin/zandle/settings.h"

namespace korrin::zandle {
namespace {

struct State {
  std::mutex settings_mu;
  std::shared_ptr<const Settings> settings = std::make_shared<const Settings>();  // settings_mu
  alignas(64) std::atomic<std::uint64_t> settings_version{1};  // written under settings_mu

  std::mutex once_mu;
  OnceValues once;  // guarded by once_mu

  std::mutex queues_mu;
  std::shared_ptr<const Queues> queues = std::make_shared<const Queues>();  // queues_mu
  std::atomic<std::uint64_t> queues_version{1};  // written under queues_mu

  std::mutex zk_mu;
  std::string zk_hosts = "127.0.0.1";  // guarded by zk_mu
  std::atomic<int> consumer_client_num{4};

  std::atomic<base::Clock*> clock{&base::Clock::Real()};
  // Every Flush writes a counter: keep them off the lines that every Flush only reads.
  alignas(64) Gauges gauges;
  // Begins a new 64-byte line, so members added below cannot share one with the counters.
  alignas(64) char end_of_counters = 0;
};

State& S() {
  static State* s = new State();  // lives to process end: library tasks may outlive statics
  return *s;
}

}  // namespace

void SetSettings(Settings settings) {
  auto next = std::make_shared<const Settings>(std::move(settings));
  std::lock_guard lk(S().settings_mu);
  S().settings = std::move(next);
  // Raised before the lock is released: a thread that sees version 2 and then calls GetSettings
  // gets the settings that made it 2, or newer ones, and so cannot cache old ones under the new
  // number.
  S().settings_version.fetch_add(1);
}

std::uint64_t SettingsVersion() { return S().settings_version.load(); }
// A send begun at 5000 leaves the gate open at 5999 and shuts it at 6000; gate 0 fails both tests
// and counts as open.
bool GateShut(std::int64_t gate, std::int64_t now_ms) {
  return gate == kGateDown || (gate > kGateDown && now_ms - gate >= kSendPatienceMs);
}

std::uint64_t QueuesVersion() { return S().queues_version.load(); }

std::shared_ptr<const Settings> GetSettings() {
  std::lock_guard lk(S().settings_mu);
  return S().settings;
}

Gauges& gauges() { return S().gauges; }

// Type, service name and port come from one RememberNamePort call; the IP is set separately and
// may belong to another event.
OnceValues Once() {
  std::lock_guard lk(S().once_mu);
  return S().once;
}

void RememberNamePort(std::int64_t type, const std::string& service_name, const std::string& port) {
  std::lock_guard lk(S().once_mu);
  S().once.onceType = type;
  S().once.oncePort = port;
  S().once.onceServiceName = service_name;
}

void RememberIP(const std::string& ip) {
  std::lock_guard lk(S().once_mu);
  S().once.onceIP = ip;
}

void InstallQueues(Queues queues) {
  auto next = std::make_shared<const Queues>(std::move(queues));
  std::lock_guard lk(S().queues_mu);
  // Threads holding the earlier set keep its queues alive and may go on offering into them until
  // they fetch again.
  S().queues = std::move(next);
  S().queues_version.fetch_add(1);
}

std::shared_ptr<const Queues> CurrentQueues() {
  std::lock_guard lk(S().queues_mu);
  return S().queues;
}

void SetZkHosts(std::string hosts) {
  std::lock_guard lk(S().zk_mu);
  S().zk_hosts = std::move(hosts);
}

std::string ZkHosts() {
  std::lock_guard lk(S().zk_mu);
  return S().zk_hosts;
}

void SetConsumerClientNum(int n) { S().consumer_client_num.store(n); }
int ConsumerClientNum() { return S().consumer_client_num.load(); }

std::int64_t CurrentTimeMillis() {
  const auto since = LibraryClock().WallNow().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 1000000;
}

void TEST_SetClock(base::Clock& clock) { S().clock.store(&clock); }
base::Clock& LibraryClock() { return *S().clock.load(); }

}  // namespace korrin::zandle
