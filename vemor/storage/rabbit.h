#pragma once
// RabbitMQ publisher over AMQP 0-9-1 (rabbitmq-c): results of non-real-time sessions go to one
// durable queue through the default exchange, the queue name being the routing key, each
// message carrying its body only (transient, no properties).
//
// Publisher: Init connects (user and password percent-encoded into the URL after its "://"),
// opens a channel and declares the queue; Publish sends one message and, when that fails,
// reconnects and tries again, `retry` more times; Fini closes channel and connection. Publishing
// and reconnecting run under one lock, so one message at a time is on the channel. While
// connected, a keep-alive task takes the same lock every few seconds to answer the broker's
// heartbeats and to notice a connection the broker has closed.
// Every network wait (connect, login, channel, declare, close) is bounded by io_timeout, so a
// broker that accepts and never answers holds an attempt at most that long.
// Log entries name the broker by the configured host, never with the credentials. The failure
// lines of a broker that stays away are written once per 10 s per kind, the next one with the
// count of those left out ("left out"); the first publish that works again writes the counts
// still pending ("rabbitmq failures left out").
//
// RabInit / RabPublish / RabFini act on the process's one publisher: the session workers'
// post-backs reach it without a handle. Init and Fini run on the start and shutdown tasks;
// Publish from any task.
#include <chrono>
#include <condition_variable>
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
    int heartbeat_s = 10;                        // AMQP heartbeat asked of the broker
    std::chrono::milliseconds io_timeout{5000};  // bound of every network wait
    std::chrono::milliseconds keepalive{2000};   // period of the keep-alive task
    std::chrono::milliseconds retry_pause{200};  // between two attempts of one Publish
    base::Clock* clock = nullptr;                // times the failure lines; null: the real one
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
  // Up to retry + 1 attempts (at least one), retry_pause apart; each failed one reconnects and
  // logs "rabbitmq publish fail". Returns the last attempt's error; no error while publishing is
  // off.
  base::Status Publish(const std::string& body, int retry);
  // Closes channel and connection (errors ignored) and turns publishing off. Idempotent.
  void Fini();

  bool on() const;

 private:
  struct Conn;
  base::Status Dial(std::unique_ptr<Conn>& out) const;  // connection only
  void Recon();                                         // under mu_
  base::Status PublishOnce(const std::string& body);    // under mu_
  void KeepAlive(std::stop_token st);
  void LogError(const char* msg, const std::string& err);  // under mu_, or before keeper_ runs

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;             // wakes the keep-alive task (with mu_)
  std::condition_variable_any pause_cv_;       // ends a pause between attempts (with mu_)
  bool on_ = false;                            // guarded by mu_
  std::string url_;                            // guarded by mu_; set by Init
  std::string host_;                           // guarded by mu_; what the log shows as "url"
  std::string queue_;                          // guarded by mu_
  std::shared_ptr<brask::utils::Logger> log_;  // guarded by mu_; may be null
  std::unique_ptr<Conn> conn_;                 // guarded by mu_; null after a failed reconnect
  base::RepeatLimit lines_;                    // the failure lines
  bool failing_ = false;  // guarded by mu_; a failure line since the last success
  std::jthread keeper_;   // started by Init, stopped by Fini
};

// The process's publisher.
base::Status RabInit(const std::string& host, const std::string& usr, const std::string& pass,
                     const std::string& name, std::shared_ptr<brask::utils::Logger> logger);
base::Status RabPublish(const std::string& body, int retry);
void RabFini();

}  // namespace vemor::storage
