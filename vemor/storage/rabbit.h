#pragma once
// RabbitMQ publisher over AMQP 0-9-1 (rabbitmq-c): results of non-real-time sessions go to one
// durable queue through the default exchange, the queue name being the routing key, each
// message carrying its body only (transient, no properties).
//
// Publisher: Init connects (user and password percent-encoded into the URL after its "://"),
// opens a channel in confirm mode and declares the queue; Publish sends one message and waits
// for the broker's confirmation; when that fails it tries again, `retry` more times; Fini closes
// channel and connection. One message at a time is on the channel.
//
// No lock is held over a network wait. The connection is lent to one publish at a time (taken
// out under mu_, used without it, given back); a publish that finds it lent waits for it at most
// io_timeout, and one that finds none fails that attempt at once. Connecting again is the
// background task's work: after a failure it dials with a back-off (dial_backoff, doubling to
// dial_backoff_max) while publishes go on failing fast, so a broker that accepts and never
// answers costs one publish io_timeout and every other one a few retry_pauses. The same task
// answers the broker's heartbeats every `keepalive` and ends a lent connection whose use has run
// past its deadline (a send that a full socket holds), by shutting its socket down.
// Every network wait (connect, login, channel, confirm, close) is bounded by io_timeout; Fini
// waits at most close_bound for a publish in flight and for the polite close.
// A publish returns no error only when the broker confirmed the message; an error means the
// message may or may not have reached the queue.
// Log entries name the broker by the configured host, never with the credentials. The failure
// lines of a broker that stays away are written once per 10 s per kind, the next one with the
// count of those left out ("left out"); the first publish that works again writes the counts
// still pending ("rabbitmq failures left out").
//
// RabInit / RabPublish / RabFini act on the process's one publisher: the session workers'
// post-backs reach it without a handle. Init and Fini run on the start and shutdown tasks;
// Publish from any task.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/repeat_limit.h"
#include "base/status.h"

namespace brask::utils {
class Logger;
}

namespace vemor::storage {

// host up to and including its first "://", then usr ":" pass "@" (both percent-encoded), then
// the rest of host; host unchanged when it has no "://".
std::string RabUrl(const std::string& host, const std::string& usr, const std::string& pass);

class Publisher {
 public:
  struct Options {
    int heartbeat_s = 10;                              // AMQP heartbeat asked of the broker
    std::chrono::milliseconds io_timeout{5000};        // bound of every network wait
    std::chrono::milliseconds keepalive{2000};         // period of the background task
    std::chrono::milliseconds retry_pause{200};        // between two attempts of one Publish
    std::chrono::milliseconds dial_backoff{100};       // first wait before dialing again
    std::chrono::milliseconds dial_backoff_max{5000};  // longest wait between two dials
    std::chrono::milliseconds close_bound{1000};       // Fini's wait for a publish, a close
    base::Clock* clock = nullptr;                      // times the failure lines; null: real
  };
  Publisher();
  explicit Publisher(Options options);
  ~Publisher();  // Fini
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Empty host: publishing stays off, no error. Otherwise connects, opens the channel and
  // declares `queue` (durable, not auto-deleted, not exclusive); a failure is logged
  // ("rabbitmq init Dial fail" / "Channel fail" / "QueueDeclare fail") and returned.
  base::Status Init(const std::string& host, const std::string& usr, const std::string& pass,
                    const std::string& queue, std::shared_ptr<brask::utils::Logger> log);
  // Up to retry + 1 attempts (at least one), retry_pause apart, each at most io_timeout; each
  // failed one logs "rabbitmq publish fail" and has the connection made again in the
  // background. Returns the last attempt's error; no error while publishing is off.
  base::Status Publish(const std::string& body, int retry);
  // Closes channel and connection (errors ignored) and turns publishing off. Idempotent.
  void Fini();

 private:
  struct Conn;
  // Connection, channel and confirm mode; fd_slot (under mu_) shows the socket while it dials.
  base::Status Dial(std::unique_ptr<Conn>& out, std::string& failed_step);
  base::Status Attempt(const std::string& body);  // one attempt, without mu_ held
  void Background(std::stop_token st);
  void LogError(const char* msg, const std::string& err);  // thread-safe
  base::Clock& clock() const { return options_.clock ? *options_.clock : base::Clock::Real(); }

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;  // a lent connection came back, a dial is wanted, stop
  std::uint64_t changes_ = 0;       // moved by Changed; the background waits for it to move
  // A change the background must see (guarded by mu_): wakes every waiter.
  void Changed() {
    ++changes_;
    cv_.notify_all();
  }
  bool on_ = false;                            // guarded by mu_
  std::string url_;                            // guarded by mu_; set by Init
  std::string host_;                           // guarded by mu_; what the log shows as "url"
  std::string queue_;                          // guarded by mu_
  std::shared_ptr<brask::utils::Logger> log_;  // guarded by mu_; may be null
  std::unique_ptr<Conn> conn_;  // guarded by mu_; null while lent, dead or not yet made
  bool lent_ = false;           // guarded by mu_: a publish or the keep-alive uses the conn
  int lent_fd_ = -1;            // guarded by mu_: the lent connection's socket
  base::Clock::time_point lent_deadline_{};  // guarded by mu_ (real clock)
  bool want_dial_ = false;            // guarded by mu_: the connection failed, make a new one
  int dial_fd_ = -1;                  // guarded by mu_: the socket being dialed
  base::RepeatLimit lines_;           // the failure lines
  std::atomic<bool> failing_{false};  // a failure line since the last success
  std::jthread background_;           // started by Init, stopped by Fini
};

// The process's publisher.
base::Status RabInit(const std::string& host, const std::string& usr, const std::string& pass,
                     const std::string& name, std::shared_ptr<brask::utils::Logger> logger);
base::Status RabPublish(const std::string& body, int retry);
void RabFini();

}  // namespace vemor::storage
