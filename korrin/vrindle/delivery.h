#pragma once
// Span delivery inside the tracing library (not part of its public interface): the consumers
// that batch spans and send each batch as one Flume event, the status report task, and the
// counters they share with Flush. The spill task is in spill.h.
//
// A consumer whose agent does not take a batch (no answer within the time-out, a broken
// connection, a refusal) is down: that batch and every span it takes afterwards go to the spill
// queue at once, Place passes it over to the next consumer that is up (only when every consumer
// is down does the span go to the spill queue), and on each LingerSec tick an empty batch asks
// the agent; an OK answer ends it.
// So a silent or refusing agent holds at most one batch per consumer in memory and gets at most
// one call per consumer and tick.
//
// Threads: Flush (any thread) only does non-blocking puts on the bounded queues and atomic
// adds. Each consumer's batch and connection belong to its own task; the status report reads
// the queues' sizes. Everything here is built by Init before the tasks start and lives until
// the Library ends (its destructor stops and joins the tasks).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/backoff.h"
#include "base/chan.h"
#include "base/task.h"
#include "korrin/internal/flume/connection.h"
#include "korrin/vrindle/vrindle.h"

namespace korrin::vrindle {

class SpillTask;

// mkdir -p; the directories it makes get mode 0755.
base::Status MakeDirs(const std::string& dir);

// A task's own Flume connection with the library's log lines: Open connects when it can and
// only logs why not; Reset closes and opens again. Attempts back off while the agent cannot be
// reached (100 ms doubling to 5 s, on the library clock; the first attempt after a working
// connection is at once), so that a down agent costs no connection attempt per span.
// Not thread-safe.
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
  base::Backoff backoff_;
};

// "c" for span types 1 and 3, "s" for 2 and 4, "0" for any other.
char TypeLetter(int32_t spanType);
// The batch key: trace id # span id # type letter # count.
std::string BatchKey(const Span& first, std::size_t count);
// The headers every span event carries ("k.t", "s.v", "s.n", "span.ser").
flume::Event SpanEventBase(const std::string& topic);

// A consumer's bounded queue. Puts never wait for room; the consumer is woken only once as many
// spans have gathered as it asked for (or at its deadline), so that a busy process does not pay
// a thread switch per span, and then takes every queued span at once. Thread-safe.
class SpanQueue {
 public:
  explicit SpanQueue(std::size_t cap) : cap_(cap) {}
  // False when full.
  bool TryPush(SpanPtr span);
  // Waits until at least want spans are queued (at most half the capacity is asked for), the
  // deadline on clock or a stop, then moves every queued span to out. kOk when enough had
  // gathered, kTimeout at the deadline (out may still have got spans), kStopped.
  base::PopStatus Take(std::vector<SpanPtr>& out, std::size_t want, base::Clock& clock,
                       base::Clock::time_point deadline, std::stop_token st);
  std::size_t size() const;
  std::size_t capacity() const { return cap_; }

 private:
  const std::size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;  // waits on mu_
  std::deque<SpanPtr> q_;           // guarded by mu_
  std::size_t wakeAt_ = SIZE_MAX;   // guarded by mu_; the waiting consumer's need
};

struct Consumer {
  Consumer(Library& lib, const Settings& s, std::string host, std::string port, int index,
           std::chrono::milliseconds timeout);
  FlumeClient flumeClient;
  SpanQueue chSpanBuffer;
  std::vector<SpanPtr> spanBatches;
  int consumerIndex;
  int64_t lastDeliveryTs = 0;  // ms of the last successful send
  bool down = false;           // the agent did not take the last batch or probe (the task's own)
  std::atomic<bool> downFlag{false};  // down, for Place: spans then go to the spill queue
};

struct Delivery {
  Delivery(Library& lib, const Settings& settings, std::string host, std::string port,
           std::chrono::milliseconds timeout);
  ~Delivery();  // stops and joins the tasks

  // Starts the spill task, the status report and cNum consumers (cNum already checked).
  void Start(int cNum);
  // Places a span (Flush steps 5 and 6).
  void Place(const SpanPtr& span);
  // The status report body for the gauges as they stand; take: the status report task's, which
  // takes the gauges and the last error (exchange with 0 and "").
  std::string Report(bool take = false);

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
  // One batch; a batch the agent does not take (no answer in time, a broken connection, a
  // refusal) goes to the spill files and marks the consumer down.
  void sendData(Consumer& c);
  // While down, on each tick: an empty batch asks whether the agent answers OK again.
  void Probe(Consumer& c);
  void MarkDown(Consumer& c);
  void SpillSpan(SpanPtr span);  // to the spill queue, else dropped and counted
  void RunHerder(FlumeClient& client, std::stop_token st);
  void Drop();

  base::TaskGroup tasks_;  // stopped first on destruction
};

}  // namespace korrin::vrindle
