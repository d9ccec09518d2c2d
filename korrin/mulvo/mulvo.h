#pragma once
// korrin/mulvo/mulvo.h: the metrics library. Flush hands a record over without waiting: it is
// dumped (when dumping is on) and put on one shared queue, from which 1 to 10 sender tasks take
// records and deliver them to a Flume agent with appendBatch, one event per record, at most
// BatchSize per call. A failed call or an answer other than OK keeps the records queued for the
// next try. A record that finds the shared queue full (or the library not started) is written to
// a spill file under "./log/metric_spill" instead.
//
// Memory is bounded: the shared queue holds BuffSize records and each sender keeps at most
// BuffSize undelivered ones (a full sender stops taking, so the shared queue fills and Flush
// spills), and all of them together, queued or in a sender's hands, at most held_limit (4000):
// beyond it Flush spills as for a full queue, so an agent that takes nothing (one that never
// reads holds each sender in its send for the time-out) cannot grow the process. Spilling stops
// after spill_limit_bytes, and what is dropped then is counted (one info line per 10000).
//
// A sender whose agent cannot be reached tries to connect again only after a back-off (100 ms
// doubling to 5 s, reset by a working connection): records that arrive in between wait in its
// queue without a connection attempt each.
//
// A sender whose agent does not take a batch (an answer other than OK, a failed call) is down:
// the records stay queued and are sent again, but not record by record. On each LingerSec tick
// an empty batch asks the agent; OK takes the sender back and what it holds goes at once. A
// failed call closes the connection and the next probe makes the next one, so an agent that
// refuses or closes gets one probe per sender and tick and one connection per tick at most. An
// agent that answers probes OK and refuses the batch after them doubles the sender's wait
// between probes, up to 8 ticks, until a batch is taken.
//
// Lifecycle: construct with the settings (fixed from then on), Init once (a second Init is
// refused), Flush from any task, Fini (also run by the destructor) stops the senders: each gives
// its undelivered records a last try (at most three failed calls) and ends.
//
// Thread-safety: Flush and Init may be called from any task; Flush takes no lock and never waits
// for delivery (dump and spill lines are written synchronously, one open-write-close each). Each
// sender's queue and connection belong to its own task. The logger must be thread-safe.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/status.h"
#include "korrin/mulvo/metric_data.h"

namespace korrin::mulvo {

// The library's log sink; receives finished texts. Implementations must be thread-safe.
class LogInterface {
 public:
  virtual ~LogInterface() = default;
  virtual void Debugf(const std::string& text) = 0;
  virtual void Infof(const std::string& text) = 0;
};

struct Settings {
  bool DeliverEnable = true;         // put flushed records on the queue at all
  bool DumpEnable = false;           // append each flushed record to its dump file in DumpDir
  std::string DumpDir = "./metric";  // created by Init when dumping is on
  int32_t BuffSize = 20000;          // shared queue capacity, and each sender's undelivered cap
  int BatchSize = 100;               // records per appendBatch; a sender sends at once at this size
  int LingerSec = 5;                 // a sender's wait for a record before it looks at its batch;
                                     // also the tick of a down sender's probe
  int FlumeClientNum = 4;            // senders when Init gets a count outside 1 to 10
  std::string Topic = "nerrit";      // header "k.t" of metric events
  std::shared_ptr<LogInterface> Logger;  // null: no logging

  // Seams (production values by default).
  std::chrono::milliseconds linger_unit{1000};      // length of one LingerSec unit
  std::chrono::milliseconds socket_timeout{10000};  // connect, read and write time-out
  int64_t spill_limit_bytes = int64_t{64} << 20;    // spill bytes written before records drop
  int64_t held_limit = 4000;  // records in memory (queued or in a sender's hands) at most
  std::string spill_dir = "./log/metric_spill";
  // Connection attempts back off while the agent cannot be reached: the first wait, doubling to
  // the most; a connection that works resets it. The senders' waits, ticks and back-off run on
  // clock (null: the process clock).
  std::chrono::milliseconds backoff_first{100};
  std::chrono::milliseconds backoff_most{5000};
  base::Clock* clock = nullptr;
};

class Library {
 public:
  explicit Library(Settings settings = {});
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library();

  // Starts the senders towards host:port (empty host or port: 127.0.0.1:4545); num outside 1 to
  // 10 means FlumeClientNum. Runs once: later calls return "already init, ignore this". Refuses
  // BatchSize, LingerSec or BuffSize below 1 naming the setting, and fails when the dump
  // directory cannot be created; a failed Init also counts as the one run.
  base::Status Init(const std::string& host, const std::string& port, int num);

  // Dumps the record (when on), then queues it (when delivery is on). When it cannot be queued
  // it is spilled and the error "Save one log to buffer timeout" is returned.
  base::Status Flush(MetricData record);

  // Stops the senders after their last try; idempotent.
  void Fini();

  const Settings& settings() const { return settings_; }
  LogInterface* logger() const { return settings_.Logger.get(); }

 private:
  class Sender;
  void Debug(const std::string& text) const;
  void Info(const std::string& text) const;
  void Dump(const std::string& dir, const MetricData& record) const;
  void Spill(const MetricData& record);

  const Settings settings_;
  std::atomic<int32_t> atomicInitInteger_{0};
  std::atomic<bool> started_{false};  // the shared queue takes records (set once by Init)
  // Records in memory: each queued record's last reference gives its count back (declared
  // before the queue and the senders, which may hold records until they are destroyed).
  std::atomic<int64_t> held_{0};
  base::Chan<std::shared_ptr<const MetricData>> chSpanBuff_;
  std::vector<std::unique_ptr<Sender>> clients_;  // written by Init before started_, then fixed
  std::atomic<int64_t> spilled_bytes_{0};
  std::atomic<int64_t> dropped_{0};  // drops since the last notice
  std::atomic<bool> finished_{false};
};

}  // namespace korrin::mulvo
