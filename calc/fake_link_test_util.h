#pragma once
// A scripted wire for the metering core's tests: counts opens, fails the next N produce calls
// or opens on request, and records every message that was sent.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "calc/core.h"

namespace calc::testing {

struct Wire {
  std::mutex mu;
  int opens = 0;                     // guarded by mu
  int produce_calls = 0;             // guarded by mu
  int fail_produce = 0;              // guarded by mu; the next this many produce calls fail
  int fail_open = 0;                 // guarded by mu; the next this many opens fail
  std::vector<std::string> hosts;    // guarded by mu; host:port of every open
  std::vector<std::string> sent;     // guarded by mu; bodies that were sent
  std::vector<std::string> topics;   // guarded by mu
  std::vector<int> protocols;        // guarded by mu
  std::function<void()> on_produce;  // set before the wire is used; runs first in every produce

  std::vector<std::string> Sent() {
    std::lock_guard lk(mu);
    return sent;
  }
};

class FakeLink final : public Link {
 public:
  explicit FakeLink(std::shared_ptr<Wire> w) : w_(std::move(w)) {}
  rmq_adapter::Error Open(const std::string& host, const std::string& port,
                          std::chrono::milliseconds) override {
    std::lock_guard lk(w_->mu);
    ++w_->opens;
    w_->hosts.push_back(host + ":" + port);
    has_socket_ = true;
    if (w_->fail_open > 0) {
      --w_->fail_open;
      return rmq_adapter::Error::Transport(rmq_adapter::kTransportNotOpen, "connection refused");
    }
    return {};
  }
  rmq_adapter::Error Close() override { return {}; }
  bool HasSocket() const override { return has_socket_; }
  rmq_adapter::Error Produce(const rmq_adapter::MTRMessage& msg, bool flush) override {
    if (w_->on_produce) w_->on_produce();
    std::lock_guard lk(w_->mu);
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
