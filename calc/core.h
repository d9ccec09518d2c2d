#pragma once
// CalcCore: the one bounded message queue of the metering client and the producer tasks that
// send its messages to the metering message service, one connection per producer.
//
// Callers offer records with Set, which never waits; each producer task takes messages from the
// queue it was made with (waiting without limit) and sends each with produce (three tries on the
// same connection). A failed message is put back at the tail of the queue, or, when that is full,
// kept by the producer and sent first after the repair. After a failed send, whether the service
// refused the connection or took it and rejected the produce, the producer waits before every
// further attempt: 100 ms, doubling after each failed send or reconnect up to 5 s, back to the
// start once a produce is accepted (injected clock). The lines of a failing service ("retry when
// producing message to rmq", "send message to rmq error", "reconnect success") are written once
// per 10 s per kind, the next one carrying the count of those left out.
//
// Threads: Set from any task; Init, Run and Fini from one controlling task at a time (the
// client serialises them). Set reads the current queue through an atomic pointer; a replaced
// queue is emptied and kept allocated, since a caller may still hold it. Each connection belongs
// to its producer task alone. Fini stops the producers, wakes them (a woken stopped producer
// never sends) and joins them before closing their connections.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/backoff.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/repeat_limit.h"
#include "calc/errors.h"
#include "calc/internal/logger/logger.h"
#include "calc/internal/rmq_adapter/error.h"
#include "calc/internal/rmq_adapter/records.h"

namespace calc {

using Queue = base::Chan<std::string>;

// The wire under one connection: open a TCP link to host:port, one produce call on it, close.
class Link {
 public:
  virtual ~Link() = default;
  virtual rmq_adapter::Error Open(const std::string& host, const std::string& port,
                                  std::chrono::milliseconds timeout) = 0;
  virtual rmq_adapter::Error Close() = 0;
  virtual bool HasSocket() const = 0;
  virtual rmq_adapter::Error Produce(const rmq_adapter::MTRMessage& msg, bool flush) = 0;
};
using LinkFactory = std::function<std::unique_ptr<Link>()>;

// The real wire: socket, 100000-byte buffered transport, binary protocol, service client.
std::unique_ptr<Link> NewThriftLink();

// Where the core logs; null while the client has no logger.
using LogRef = std::function<logger::Logger*()>;

// The repeat limit of the lines of a failing service (the failed tries' warnings, the failed
// sends and the reconnects), shared by every connection and producer of the client: while the
// service is away a failure repeats on every message and every producer.
struct RetryLines {
  base::RepeatLimit* limit = nullptr;  // null: every line is written
  base::Clock* clock = nullptr;
  // -1: leave this line out (it is counted); otherwise the count of its kind left out before it.
  int64_t Admit(std::string_view kind) const;
};

// One connection to one message service host.
class RMQConn {
 public:
  RMQConn(std::unique_ptr<Link> link, LogRef log, RetryLines retries = {})
      : link_(std::move(link)), log_(std::move(log)), retries_(retries) {}
  rmq_adapter::Error connect(const std::string& host, const std::string& port,
                             std::chrono::milliseconds timeout);
  rmq_adapter::Error reconnect();
  void fini();
  rmq_adapter::Error produce(const std::string& topic, const std::string& data);

 private:
  void WarnRetry(int attempt);

  std::unique_ptr<Link> link_;
  LogRef log_;
  RetryLines retries_;
  std::string host_, port_;
  std::chrono::milliseconds timeout_{0};
};

class Producer {
 public:
  Producer(std::shared_ptr<Queue> q, std::string topic, std::unique_ptr<RMQConn> conn,
           base::Clock& clock, LogRef log, RetryLines lines = {});
  ~Producer();  // stops and joins the task
  void Start();
  // Marks the producer stopped, wakes and joins its task, then closes its connection.
  void fini();

 private:
  void run(std::stop_token st);
  rmq_adapter::Error repair(std::stop_token st);

  const std::shared_ptr<Queue> q_;
  const std::string topic_;
  std::atomic<bool> isStop_{false};
  std::unique_ptr<RMQConn> rmqInst_;  // used by the task only while it runs
  base::Clock& clock_;
  LogRef log_;
  RetryLines lines_;
  base::Backoff backoff_;            // task only: the wait after a failed send or reconnect
  std::optional<std::string> held_;  // task only: a failed message the queue had no room for
  std::jthread task_;
};

class CalcCore {
 public:
  CalcCore(LinkFactory links, base::Clock& clock, LogRef log);
  ~CalcCore();

  std::optional<CalcError> Init(int64_t qsize, int64_t pnumber, const std::string& topic,
                                const std::vector<std::string>& hosts,
                                std::chrono::nanoseconds timeout);
  void Run();
  // Waits for the queue to empty (checked every second, at most about 10 s), then stops and
  // closes every producer. Returns the number of records left unsent in the queue (dropped).
  int64_t Fini();
  std::optional<CalcError> Set(const std::string& appid, const std::string& subid,
                               const std::string& channel, const std::string& funcs, int64_t cnt);

  // The compact JSON record; time is the current Unix second of the clock.
  std::string packMessage(const std::string& appid, const std::string& subid,
                          const std::string& channel, const std::string& funcs, int64_t count);

  std::shared_ptr<Queue> queue();

 private:
  const LinkFactory links_;
  base::Clock& clock_;
  LogRef log_;
  void Replace(std::shared_ptr<Queue> q);

  std::mutex q_mu_;
  std::shared_ptr<Queue> q_;                     // guarded by q_mu_; null before the first Init
  std::vector<std::shared_ptr<Queue>> retired_;  // guarded by q_mu_; earlier queues, emptied
  std::atomic<Queue*> current_{nullptr};         // q_.get(), read by Set without a lock
  int64_t qSize_ = 0;
  int64_t producerNumber_ = 0;
  std::vector<std::unique_ptr<Producer>> producer_;  // controlling task only
  // "retry when producing message to rmq": once, then once per 10 s with the count left out.
  base::RepeatLimit retry_lines_;
};

}  // namespace calc
