#pragma once
// Endpoint balancers of the dispatcher's groups. RoundRobin hands out the group's gateways in
// least-recently-used order (ties in insertion order); a failing gateway is set back by
// "rulk.endpoint_sleep_interval" ms unless the middle entry's time already lies ahead (half
// or more are set back). Filled and refilled by the service router. Thread-safe: one mutex
// guards the entries; handed-out Endpoint objects are shared and their due_time changes only
// under it. Time is wall-clock ms from the injected clock.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"

namespace halcor::rulk {

struct Endpoint {
  std::string name;      // the text as given, host ":" port
  int64_t due_time = 0;  // ms since 1970: last handed out, or the end of its set-back
  std::string host = "unknown";
  int port = 0;
  bool usable = false;  // the text was host:port with a decimal int port
};

// Reads one endpoint text (never throws: a port that is no decimal int is not usable).
std::shared_ptr<Endpoint> ParseEndpoint(const std::string& text);

class LoadBalance {
 public:
  virtual void update_all(const std::vector<std::string>& texts) = 0;
  virtual void add(const std::string& text) = 0;
  virtual void remove(const std::string& name) = 0;
  virtual std::shared_ptr<Endpoint> get_endpoint() = 0;
  virtual void report(std::shared_ptr<Endpoint>& endpoint, unsigned status) = 0;
  virtual void clear() = 0;

 protected:
  ~LoadBalance() = default;  // owned through shared_ptr of the concrete type
};

class RoundRobin final : public LoadBalance {
 public:
  RoundRobin(int sleep_interval_ms, base::Clock& clock);
  void update_all(const std::vector<std::string>& texts) override;
  void add(const std::string& text) override;
  void remove(const std::string& name) override;
  std::shared_ptr<Endpoint> get_endpoint() override;
  void report(std::shared_ptr<Endpoint>& endpoint, unsigned status) override;
  void clear() override;
  std::vector<std::string> names() const;  // in rotation order

 private:
  int64_t NowMs();
  void InsertLocked(std::shared_ptr<Endpoint> e);
  void MoveLocked(const std::shared_ptr<Endpoint>& e, int64_t due);

  const int sleep_interval_;
  base::Clock& clock_;  // not owned
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Endpoint>> by_name_;   // guarded by mu_
  std::multimap<int64_t, std::shared_ptr<Endpoint>> by_time_;  // guarded by mu_
};

// A RoundRobin with the configured set-back, on the real clock (every type gives one).
std::shared_ptr<LoadBalance> create_load_balance(int type);

}  // namespace halcor::rulk
