#pragma once
// Endpoint balancers of the dispatcher's groups. RoundRobin hands out the group's gateways in
// least-recently-used order (ties in insertion order); a failing gateway is set aside by
// "rulk.endpoint_sleep_interval" ms unless the middle entry's time already lies ahead (half
// or more are set aside). A set-aside gateway whose time has come gets one trial call: handed
// out, it stays set aside for another interval, and only a success brings it back into the
// rotation, so a dead gateway costs one call per interval however many callers there are.
// Filled and refilled by the service router. Thread-safe: one mutex guards the entries;
// handed-out Endpoint objects are shared and their due_time changes only under it. Time is
// wall-clock ms from the injected clock.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"

namespace halcor::rulk {

// What the calls to one gateway saw of it lately, to tell a caller's haste from a gateway that
// sends nothing. Calls tell it of every completed connect and every answer (a reply, or the
// start of one, a late reply to an earlier call included), and of every miss: a call that ran
// out its caller's budget (shorter than the library's own time-out) before its connect completed
// or before its reply began. Times are steady-clock ms. Thread-safe.
class GatewaySigns {
 public:
  // Misses in a row (calls that ran out their callers' budgets with no answer between them), past
  // which a gateway that has not answered within the receive time-out is taken as failing.
  static constexpr int kMissesInARow = 3;

  void connected();
  void answered();
  // A miss: a call that began at `began` ran out its caller's budget at `now` with no answer
  // (`connecting`: before its connect completed). True when the gateway is to be set aside as a
  // failing one: nothing came from it (no completed connect, no answer) for longer than the
  // library's own time-out of that phase (connect_ms or recv_ms), or this is the
  // kMissesInARow-th miss in a row and the first of them began more than recv_ms ago. A gateway
  // that answers within the library's time-outs, however slowly for its callers, is never set
  // aside.
  bool missed(int64_t began, int64_t now, bool connecting, int connect_ms, int recv_ms);

 private:
  std::mutex mu_;
  std::atomic<bool> missing_{false};  // a miss since the last answer (written under mu_)
  int64_t quiet_since_ = -1;          // guarded by mu_; first miss since the last sign of life
  int64_t missed_since_ = -1;         // guarded by mu_; first miss since the last answer
  int misses_ = 0;                    // guarded by mu_; misses since the last answer
};

struct Endpoint {
  std::string name;      // the text as given, host ":" port
  int64_t due_time = 0;  // ms since 1970: last handed out, or the end of its time set aside
  std::string host = "unknown";
  int port = 0;
  bool usable = false;  // the text was host:port with a decimal int port
  // Set aside by a failure and not yet back by a success: each hand-out is a trial. Written
  // under the balancer's mutex; read without it by a success report.
  std::atomic<bool> set_aside{false};
  GatewaySigns signs;
};

// Reads one endpoint text (never throws: a port that is no decimal int is not usable).
std::shared_ptr<Endpoint> ParseEndpoint(const std::string& text);

class LoadBalance {
 public:
  virtual void update_all(const std::vector<std::string>& texts) = 0;
  virtual void add(const std::string& text) = 0;
  virtual void remove(const std::string& name) = 0;
  virtual std::shared_ptr<Endpoint> get_endpoint() = 0;
  // A failure sets the gateway aside (see the class comment); a success brings a set-aside one
  // back into the rotation.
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

// A RoundRobin with the configured time set aside, on the real clock (every type gives one).
std::shared_ptr<LoadBalance> create_load_balance(int type);

}  // namespace halcor::rulk
