/*
 * Sends counts to a report client at a fixed interval from a thread of its own. CCInit configures
 * the client and starts the thread, Run asks the query for fresh counts and reports them each
 * cycle, and CCFini stops it all.
 */
#include "vemor/ccr/report.h"

#include "brask/utils/logger.h"

namespace vemor::ccr {

Reporter::Reporter(ReportClient& client, std::function<void(Counts&)> query, base::Clock* clock)
    : client_(client), query_(std::move(query)), clock_(clock ? *clock : base::Clock::Real()) {}

// The thread uses this object's members, so it has to be joined before they go.
Reporter::~Reporter() { CCFini(); }

base::Status Reporter::CCInit(const Settings& s, const std::string& sub,
                              const std::string& endpoint,
                              std::shared_ptr<brask::utils::Logger> log) {
  if (!s.on) return base::Status();
  client_.SetCompanionUrl(s.companion_url);
  client_.SetGroup(s.group);
  client_.SetProjectName(s.project);
  client_.SetVersion(s.version);
  client_.SetServiceName(s.service);
  client_.SetCacheConfig(true);
  client_.SetCacheService(true);
  client_.SetCfgMode(1);
  log_ = std::move(log);
  // On failure on_ is not set and no thread starts, so CCFini will not call Fini on the client.
  if (base::Status st = client_.Init(sub, endpoint); !st.ok()) {
    if (log_) {
      log_->Errorw("sprell report init fail!",
                   {{"sub", sub}, {"endpoint", endpoint}, {"error", st.text()}});
    }
    return st;
  }
  on_ = true;
  const auto cycle = std::chrono::milliseconds(s.cycle_ms > 0 ? s.cycle_ms : 400);
  task_ = std::thread([this, cycle] { Run(cycle); });
  return base::Status();
}

void Reporter::Run(std::chrono::milliseconds cycle) {
  // The flag is read once per cycle, so stopping may wait out a sleep and one last report.
  while (aliveFlag_) {
    clock_.SleepFor(cycle);
    Counts counts;
    query_(counts);
    if (base::Status st = client_.Report(counts); !st.ok() && log_) {
      log_->Errorw("auth CCReport fail", {{"error", st.text()}});
    }
  }
}

void Reporter::CCFini() {
  if (!on_) return;
  on_ = false;
  aliveFlag_ = false;
  // Joined before Fini, so no Report call can overlap the client's shutdown.
  if (task_.joinable()) task_.join();
  client_.Fini();
}

}  // namespace vemor::ccr
