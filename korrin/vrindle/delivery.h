#pragma once
// Span delivery inside the tracing library (not part of its public interface): the consumers
// that batch spans and send each batch as one Flume event, the status report task, and the
// counters they share with Flush. The spill task is in spill.h.
//
// Threads: Flush (any thread) only does non-blocking puts on the bounded queues and atomic
// adds. Each consumer's batch and connection belong to its own task; the status report reads
// the queues' sizes. Everything here is built by Init before the tasks start and lives until
// the Library ends (its destructor stops and joins the tasks).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/task.h"
#include "korrin/internal/flume/connection.h"
#include "korrin/vrindle/vrindle.h"

namespace korrin::vrindle {

class SpillTask;

// mkdir -p; the directories it makes get mode 0755.
base::Status MakeDirs(const std::string& dir);

// A task's own Flume connection with the library's log lines: Open connects when it can and
// only logs why not; Reset closes and opens again (one immediate attempt). Not thread-safe.
class FlumeClient {
 public:
  FlumeClient(Library& lib, std::string host, std::string port, std::chrono::milliseconds timeout);
  void Open();
  void Reset();
  bool IsOpen() const { return conn_.prepared() && conn_.IsOpen(); }
  flume::Connection& conn() { return conn_; }

 private:
  Library& lib_;
  flume::Connection conn_;
};

// "c" for span types 1 and 3, "s" for 2 and 4, "0" for any other.
char TypeLetter(int32_t spanType);
// The batch key: trace id # span id # type letter # count.
std::string BatchKey(const Span& first, std::size_t count);
// The headers every span event carries ("k.t", "s.v", "s.n", "span.ser").
flume::Event SpanEventBase(const std::string& topic);

struct Consumer {
  Consumer(Library& lib, const Settings& s, std::string host, std::string port, int index,
           std::chrono::milliseconds timeout);
  FlumeClient flumeClient;
  base::Chan<SpanPtr> chSpanBuffer;
  std::vector<SpanPtr> spanBatches;
  int consumerIndex;
  int64_t lastDeliveryTs = 0;  // ms of the last successful send
};

struct Delivery {
  Delivery(Library& lib, const Settings& settings, std::string host, std::string port,
           std::chrono::milliseconds timeout);
  ~Delivery();  // stops and joins the tasks

  // Starts the spill task, the status report and cNum consumers (cNum already checked).
  void Start(int cNum);
  // Places a span (Flush steps 5 and 6).
  void Place(const SpanPtr& span);
  // The status report body for the gauges as they stand.
  std::string Report();

  Library& lib;
  const Settings& settings;
  const std::string host, port;  // as given to Init
  const std::chrono::milliseconds timeout;
  std::vector<std::unique_ptr<Consumer>> consumerClients;
  std::unique_ptr<SpillTask> spill;  // null when spilling could not be set up
  std::atomic<int64_t> flushSuccessGauge{0}, flushSpillGauge{0}, flushFailedGauge{0};
  std::atomic<int64_t> consumerSendGauge{0};
  std::atomic<int64_t> atomicSpanDropCount{0};

 private:
  void RunConsumer(Consumer& c, std::stop_token st);
  void sendData(Consumer& c);
  void RunHerder(FlumeClient& client, std::stop_token st);
  void Drop();

  base::TaskGroup tasks_;  // stopped first on destruction
};

}  // namespace korrin::vrindle
