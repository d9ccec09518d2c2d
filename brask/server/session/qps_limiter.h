#pragma once
// QpsLimiter: counts calls in a fixed interval instead of open sessions. CheckQps counts one call
// and says whether it may pass (the count is cleared at every tick of the interval); the limiter
// logs in to the v1 load reporter once at construction and logs out at shutdown.
// Thread-safety: every operation may run on any task; CheckQps takes no lock and never blocks.
// Ownership: shared through shared_ptr; the destructor stops the counter reset task.
// Time comes from the injected clock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/status.h"
#include "base/task.h"
#include "brask/server/session/session_log.h"
#include "brask/server/session/session_report.h"

namespace brask::server {

// Settings applied by the options. A field no option sets stays zero.
struct QpsLimiterOptions {
  std::chrono::nanoseconds report_interval{0};  // kept; no operation reads it
  ReportIdentity bc;
  int32_t max_req_count = 0;
  int32_t best_req_count = 0;
  std::shared_ptr<LbReporter> reporter;
  std::shared_ptr<PendralReporter> reporterv2;  // kept; the limiter never calls it
  brask::utils::Logger* logger = nullptr;       // not owned; may be null
  std::chrono::nanoseconds interval{0};         // counting interval
  base::Clock* clock = nullptr;                 // not owned; null: the real clock
};
using QpsLimiterOpt = std::function<void(QpsLimiterOptions&)>;

QpsLimiterOpt WithQpsLimiterBc(const ReportIdentity& bc);
QpsLimiterOpt WithQpsLimiterMaxReqCount(int32_t n);
QpsLimiterOpt WithQpsLimiterBestReqCount(int32_t n);
QpsLimiterOpt WithQpsLimiterInterval(int32_t ms);
QpsLimiterOpt WithQpsLimiterReportInterval(std::chrono::nanoseconds d);
QpsLimiterOpt WithQpsLimiterReporter(std::shared_ptr<LbReporter> r);
QpsLimiterOpt WithQpsLimiterReporterv2(std::shared_ptr<PendralReporter> r);
QpsLimiterOpt WithQpsLimiterLogger(brask::utils::Logger* logger);
QpsLimiterOpt WithQpsLimiterClock(base::Clock& clock);

class QpsLimiter;

// Builds the limiter: "SetQpsLimiter failed -> SetQpsLimiterErr:%v" around the inner error.
base::Result<std::shared_ptr<QpsLimiter>> NewQpsLimiter(const std::vector<QpsLimiterOpt>& opts);

class QpsLimiter {
 public:
  ~QpsLimiter();
  QpsLimiter(const QpsLimiter&) = delete;
  QpsLimiter& operator=(const QpsLimiter&) = delete;

  // Counts one call (refused ones too); true while the count stays below maxReqCount.
  bool CheckQps();
  base::Status Update(int32_t max_req, int32_t idle_inst, int32_t best_req);
  base::Status LoginOut();
  void Closeout();  // LoginOut, result ignored
  std::string CloserHandle() const { return "qpsLimiter_" + opts_.bc.service; }

  const QpsLimiterOptions& options() const { return opts_; }

 private:
  friend base::Result<std::shared_ptr<QpsLimiter>> NewQpsLimiter(
      const std::vector<QpsLimiterOpt>& opts);
  explicit QpsLimiter(QpsLimiterOptions opts);
  base::Status SetQpsLimiter();
  void Guarder(std::stop_token st);

  const QpsLimiterOptions opts_;
  base::Clock& clock_;  // not owned
  SessionLog log_;
  std::atomic<int32_t> current_req_count_{0};
  base::TaskGroup tasks_;  // last member: stopped first on destruction
};

}  // namespace brask::server
