#pragma once
// Library-wide state of the event library that outlives any one event: the flush counters, the
// values remembered for the status report, the sender and spill queues that Flush offers into,
// and the clock behind CurrentTimeMillis. Init installs the queues; tests may install their own.
// Everything here is thread-safe: counters are atomic, the rest is guarded by locks inside.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"

namespace korrin::zandle {

class EventData;
using EventQueue = base::Chan<std::shared_ptr<EventData>>;

// Counters shared by all tasks; the status report reads and zeroes each with exchange(0).
struct Gauges {
  std::atomic<std::int64_t> flushSuccessGauge{0};       // events handed to a sender
  std::atomic<std::int64_t> flushSpillGauge{0};         // events put on the spill queue
  std::atomic<std::int64_t> flushFailedGauge{0};        // events dropped
  std::atomic<std::int64_t> consumerSendGauge{0};       // events sent to Flume
  std::atomic<std::int64_t> consumerHBaseSendGauge{0};  // HBase puts that succeeded
  std::atomic<std::int64_t> consumerOSSSendGauge{0};    // object uploads that succeeded
};
Gauges& gauges();

// The last type, service name, port and endpoint any event was created or addressed with.
struct OnceValues {
  std::int64_t onceType = 0;
  std::string onceServiceName;
  std::string oncePort;
  std::string onceIP;
};
OnceValues Once();  // one consistent snapshot
void RememberNamePort(std::int64_t type, const std::string& service_name, const std::string& port);
void RememberIP(const std::string& ip);

// A sender's gate: 0 while it takes events, kGateDown while its agent does not answer, else
// the library time (ms) at which the send in progress began. Flush passes a sender over while
// it is down or its send has waited kSendPatienceMs, so that what a stalled agent would hold in
// memory goes to the spill file instead.
using SenderGate = std::atomic<std::int64_t>;
inline constexpr std::int64_t kGateDown = 1;
inline constexpr std::int64_t kSendPatienceMs = 1000;
bool GateShut(std::int64_t gate, std::int64_t now_ms);

// The queues Flush offers into: one per sender, in index order, and the spill queue (may be null).
// gates, when given, holds one gate per sender.
struct Queues {
  std::vector<std::shared_ptr<EventQueue>> senders;
  std::shared_ptr<EventQueue> spill;
  std::vector<std::shared_ptr<const SenderGate>> gates;
};
void InstallQueues(Queues queues);
std::shared_ptr<const Queues> CurrentQueues();  // never null; empty before any install

// Move on every SetSettings / InstallQueues; with ThreadSnapshot, hot paths read the current
// settings and queues without taking a lock.
std::uint64_t SettingsVersion();
std::uint64_t QueuesVersion();

// One call site's cached copy on one thread (declare it thread_local): Get refetches only when
// the version has moved. The reference stays valid until the next Get on the same object.
template <typename T>
class ThreadSnapshot {
 public:
  template <typename Fetch>
  const T& Get(std::uint64_t version, Fetch fetch) {
    if (!value_ || version != seen_) {
      seen_ = version;  // read before fetching: the value is at least this new
      value_ = fetch();
    }
    return *value_;
  }

 private:
  std::shared_ptr<const T> value_;
  std::uint64_t seen_ = 0;
};

// ZK_HOSTS: where the shared HBase client connects ("127.0.0.1" until Init sets it).
void SetZkHosts(std::string hosts);
std::string ZkHosts();
// consumerClientNum: the number of senders (4 until Init sets it).
void SetConsumerClientNum(int n);
int ConsumerClientNum();

// Wall-clock milliseconds since the Unix epoch, truncated, from the library clock.
std::int64_t CurrentTimeMillis();
// The clock behind CurrentTimeMillis (the process clock; tests install their own through
// test_support.h).
base::Clock& LibraryClock();

}  // namespace korrin::zandle
