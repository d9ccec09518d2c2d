#pragma once
// Deadlock detector: a table of the plug-in calls in flight, filed from a bounded queue by a
// pretreatment task and aged by a detect task once per period. A call still in flight at the
// third tick after it was filed makes the tick collect the busy sessions (the whole list once per
// stuck call) and report them; at most six reports per detector.
//
// Locks: mu_ guards the table only; the busy query and the report run after it is released, so
// records keep flowing while a report is made. Threads: CallCgo on any task; two own tasks.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "vemor/catch/event.h"

namespace vemor::catching {

enum CallKind : int { kBegin = 1, kEnd = -1 };

class Detector {
 public:
  using Busy = std::function<std::vector<std::string>()>;
  using Report = std::function<void(const std::vector<std::string>& sids)>;
  static constexpr int kMaxReportTimes = 5;  // reports are made while the count is at most this

  // A period below 1 s is taken as 60 s.
  Detector(int period_s, base::Clock& clock, Busy busy, Report report, Log log);
  ~Detector();  // Fini
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  // Offers a record; waits while the queue is full; dropped once stopped.
  void CallCgo(const std::string& id, CallKind kind);
  // Stops both tasks and returns when they have ended. Idempotent.
  void Fini();

 private:
  struct CallInfo {
    std::string id;
    int kind = 0;
    int cycle = 0;
  };
  void Pretreat();
  void Detect(std::stop_token st);
  void Tick();

  const std::chrono::seconds period_;
  base::Clock& clock_;  // not owned
  Busy busy_;
  Report report_;
  Log log_;
  base::Chan<CallInfo> info_{100};
  mutable std::mutex mu_;
  std::map<std::string, CallInfo> table_;  // guarded by mu_
  int reports_ = 0;                        // detect task only
  std::atomic<bool> stopped_{false};
  std::jthread detect_;
  std::jthread pretreat_;
};

}  // namespace vemor::catching
