/*
 * Tracks calls that have begun but not ended, and reports when some stay open too long. Records
 * pass through a bounded queue to one task, which keeps the table of open calls; a second task
 * ages that table on each clock tick. Shutdown closes the queue and requests the stop before
 * joining either task, as each would otherwise wait on.
 */
#include "vemor/catch/deadlock.h"

#include "base/format.h"

namespace vemor::catching {

Detector::Detector(int period_s, base::Clock& clock, Busy busy, Report report, Log log)
    : period_(std::chrono::seconds(period_s < 1 ? 60 : period_s)),
      clock_(clock),
      busy_(std::move(busy)),
      report_(std::move(report)),
      log_(std::move(log)) {
  log_.Debug("catch deadlock init");
  detect_ = std::jthread([this](std::stop_token st) { Detect(st); });
  pretreat_ = std::jthread([this] { Pretreat(); });
}

Detector::~Detector() { Fini(); }

void Detector::CallCgo(const std::string& id, CallKind kind) {
  if (stopped_.load()) return;
  log_.Debug("catch deadlock. call cgo", {{"ctype", std::to_string(kind)}, {"uuid", id}});
  info_.Push(CallInfo{id, kind, 0});
}

void Detector::Fini() {
  // The exchange lets one caller alone shut down, so the destructor's call after an explicit Fini
  // ends here.
  if (stopped_.exchange(true)) return;
  log_.Debug("catch deadlock finish");
  info_.Close();
  detect_.request_stop();
  if (detect_.joinable()) detect_.join();
  if (pretreat_.joinable()) pretreat_.join();
}

void Detector::Pretreat() {
  log_.Debug("catch deadlock.  start deadlock pretreatment job");
  while (auto rec = info_.Pop()) {
    {
      std::lock_guard lk(mu_);
      // A repeated begin replaces the entry and restarts its age at 0; an end with an unknown id
      // erases nothing.
      if (rec->kind == kBegin)
        table_[rec->id] = *rec;
      else if (rec->kind == kEnd)
        table_.erase(rec->id);
    }
  }
  log_.Debug("catch deadlock.  stop deadlock pretreatment job");
}

void Detector::Detect(std::stop_token st) {
  log_.Debug("catch deadlock.  start deadlock detect job");
  base::Ticker ticker(clock_, period_);
  while (ticker.Wait(st)) {
    Tick();
  }
  log_.Debug("catch deadlock.  stop deadlock detect job");
}

void Detector::Tick() {
  int stuck = 0;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, info] : table_) {
      log_.Debug("catch deadlock. ", {{"key", id},
                                      {"value", "{" + info.id + " " + std::to_string(info.kind) +
                                                    " " + std::to_string(info.cycle) + "}"}});
      // The cycle goes 0, 1, 2 over two ticks, so the third counts the call as stuck, as does each
      // later tick until its end record is filed.
      if (info.cycle < 2)
        ++info.cycle;
      else
        ++stuck;
    }
  }
  if (stuck == 0 || !busy_) return;
  std::vector<std::string> sids;
  for (int i = 0; i < stuck; ++i) {
    auto busy = busy_();
    sids.insert(sids.end(), busy.begin(), busy.end());
  }
  // With no busy sessions, nothing is reported and the report count is not used up.
  if (sids.empty()) return;
  std::string list = "[";
  for (std::size_t i = 0; i < sids.size(); ++i) list += (i ? " " : "") + sids[i];
  log_.Debug("catch deadlock.", {{"sids", list + "]"}});
  log_.Error("catch deadlock event");
  // Passes for counts 0 to 5; after that only the error lines are logged.
  if (reports_ <= kMaxReportTimes) {
    report_(sids);
    ++reports_;
  } else {
    log_.Error("catch deadlock times bigger than setting. ignore");
  }
}

}  // namespace vemor::catching
