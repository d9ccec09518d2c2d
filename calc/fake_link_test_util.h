#pragma once
// A scripted wire for the metering core's tests: counts opens and closes, fails the next N
// produce calls or opens on request, holds produce calls at a gate while asked to, and records
// every message that was sent.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "calc/core.h"

namespace calc::testing {

struct Wire {
  std::mutex mu;
  std::condition_variable gate_cv;  // with mu: a call came to the gate, or it let calls on
  int opens = 0;                    // guarded by mu
  int closes = 0;                   // guarded by mu
  int produce_calls = 0;            // guarded by mu
  int fail_produce = 0;             // guarded by mu; the next this many produce calls fail
  int fail_open = 0;                // guarded by mu; the next this many opens fail
  std::vector<std::string> hosts;   // guarded by mu; host:port of every open
  std::vector<std::chrono::milliseconds> open_timeouts;  // guarded by mu; of every open
  bool held = false;                 // guarded by mu; produce calls wait at the gate while set
  int passes = 0;                    // guarded by mu; calls let through the gate while held
  int arrivals = 0;                  // guarded by mu; produce calls that came to a held gate
  std::vector<std::string> sent;     // guarded by mu; bodies that were sent
  std::vector<std::string> topics;   // guarded by mu
  std::vector<int> protocols;        // guarded by mu
  std::function<void()> on_produce;  // set before the wire is used; runs first in every produce

  std::vector<std::string> Sent() {
    std::lock_guard lk(mu);
    return sent;
  }
  // From now on every produce call waits at the gate (before it counts) until let through.
  void Hold() {
    std::lock_guard lk(mu);
    held = true;
  }
  // Lets n calls through the held gate, waiting ones first.
  void Pass(int n) {
    std::lock_guard lk(mu);
    passes += n;
    gate_cv.notify_all();
  }
  // Opens the gate for good (a test's end does, before its client stops).
  void Release() {
    std::lock_guard lk(mu);
    held = false;
    gate_cv.notify_all();
  }
  // Until n produce calls in all have come to the held gate (false after 10 s).
  bool WaitForArrivals(int n) {
    std::unique_lock lk(mu);
    return gate_cv.wait_for(lk, std::chrono::seconds(10), [&] { return arrivals >= n; });
  }
};

class FakeLink final : public Link {
 public:
  explicit FakeLink(std::shared_ptr<Wire> w) : w_(std::move(w)) {}
  rmq_adapter::Error Open(const std::string& host, const std::string& port,
                          std::chrono::milliseconds timeout) override {
    std::lock_guard lk(w_->mu);
    ++w_->opens;
    w_->hosts.push_back(host + ":" + port);
    w_->open_timeouts.push_back(timeout);
    has_socket_ = true;
    if (w_->fail_open > 0) {
      --w_->fail_open;
      return rmq_adapter::Error::Transport(rmq_adapter::kTransportNotOpen, "connection refused");
    }
    return {};
  }
  rmq_adapter::Error Close() override {
    std::lock_guard lk(w_->mu);
    ++w_->closes;
    return {};
  }
  bool HasSocket() const override { return has_socket_; }
  rmq_adapter::Error Produce(const rmq_adapter::MTRMessage& msg, bool flush) override {
    if (w_->on_produce) w_->on_produce();
    std::unique_lock lk(w_->mu);
    if (w_->held) {
      ++w_->arrivals;
      w_->gate_cv.notify_all();
      w_->gate_cv.wait(lk, [&] { return !w_->held || w_->passes > 0; });
      if (w_->held) --w_->passes;
    }
    ++w_->produce_calls;
    if (w_->fail_produce > 0) {
      --w_->fail_produce;
      return rmq_adapter::Error::Transport(rmq_adapter::kTransportEndOfFile, "broken pipe");
    }
    if (!flush) return rmq_adapter::Error::Plain("not flushed");
    w_->sent.emplace_back(msg.Body.begin(), msg.Body.end());
    w_->topics.push_back(msg.Topic);
    w_->protocols.push_back(static_cast<int>(msg.Protocol));
    return {};
  }

 private:
  std::shared_ptr<Wire> w_;
  bool has_socket_ = false;
};

inline LinkFactory FakeLinks(std::shared_ptr<Wire> w) {
  return [w] { return std::unique_ptr<Link>(std::make_unique<FakeLink>(w)); };
}

// Log lines kept in memory.
class MemorySink final : public logger::Sink {
 public:
  base::Status Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
    return base::Status();
  }
  base::Status Sync() override { return base::Status(); }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace calc::testing
