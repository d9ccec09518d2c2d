/*
 * Admits calls up to a limit per interval with one atomic counter. CheckQps raises the counter and
 * compares, while the Guarder task sets it back to 0 at each tick. The options only fill a
 * settings struct; NewQpsLimiter applies them in order, builds the object and lets SetQpsLimiter
 * start the task and log in to the reporter. Update and LoginOut hand their call on to that
 * reporter, if there is one.
 */
#include "brask/server/session/qps_limiter.h"

#include <utility>

#include "base/format.h"

namespace brask::server {

QpsLimiterOpt WithQpsLimiterBc(const ReportIdentity& bc) {
  return [bc](QpsLimiterOptions& o) { o.bc = bc; };
}
QpsLimiterOpt WithQpsLimiterMaxReqCount(int32_t n) {
  return [n](QpsLimiterOptions& o) { o.max_req_count = n; };
}
QpsLimiterOpt WithQpsLimiterBestReqCount(int32_t n) {
  return [n](QpsLimiterOptions& o) { o.best_req_count = n; };
}
QpsLimiterOpt WithQpsLimiterInterval(int32_t ms) {
  return [ms](QpsLimiterOptions& o) { o.interval = std::chrono::milliseconds(ms); };
}
QpsLimiterOpt WithQpsLimiterReportInterval(std::chrono::nanoseconds d) {
  return [d](QpsLimiterOptions& o) { o.report_interval = d; };
}
QpsLimiterOpt WithQpsLimiterReporter(std::shared_ptr<LbReporter> r) {
  return [r](QpsLimiterOptions& o) { o.reporter = r; };
}
QpsLimiterOpt WithQpsLimiterReporterv2(std::shared_ptr<PendralReporter> r) {
  return [r](QpsLimiterOptions& o) { o.reporterv2 = r; };
}
QpsLimiterOpt WithQpsLimiterLogger(brask::utils::Logger* logger) {
  return [logger](QpsLimiterOptions& o) { o.logger = logger; };
}
QpsLimiterOpt WithQpsLimiterClock(base::Clock& clock) {
  // Keeps the address only, so the clock must outlive the limiter.
  return [c = &clock](QpsLimiterOptions& o) { o.clock = c; };
}

base::Result<std::shared_ptr<QpsLimiter>> NewQpsLimiter(const std::vector<QpsLimiterOpt>& opts) {
  QpsLimiterOptions o;
  for (const auto& opt : opts) opt(o);
  // The constructor is private, which rules out make_shared. When SetQpsLimiter fails, dropping l
  // joins the reset task if it was started.
  std::shared_ptr<QpsLimiter> l(new QpsLimiter(std::move(o)));
  if (auto st = l->SetQpsLimiter(); !st.ok()) {
    return base::Status(base::Sprintf("SetQpsLimiter failed -> SetQpsLimiterErr:%v", st.text()));
  }
  return l;
}

QpsLimiter::QpsLimiter(QpsLimiterOptions opts)
    : opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : base::Clock::Real()),
      log_(opts_.logger) {}

QpsLimiter::~QpsLimiter() { tasks_.StopAndJoin(); }

base::Status QpsLimiter::SetQpsLimiter() {
  // Checked before Guarder builds a ticker from it; an interval that no option set is 0 and fails
  // too.
  if (opts_.interval < std::chrono::nanoseconds(1)) {
    return base::Status(
        base::Sprintf("interval -> %v is less than 1", base::FormatDuration(opts_.interval)));
  }
  tasks_.Spawn([this](std::stop_token st) { Guarder(st); });
  if (!opts_.reporter || !opts_.reporter->able()) return base::Status();
  return opts_.reporter->Login(opts_.bc.service, opts_.max_req_count,
                               opts_.max_req_count - current_req_count_.load(),
                               opts_.best_req_count, {{"bc", opts_.bc.BcJson()}});
}

void QpsLimiter::Guarder(std::stop_token st) {
  log_.Debugw("QpsLimiter -> about to start guarder");
  base::Ticker ticker(clock_, opts_.interval);
  while (ticker.Wait(st)) {
    current_req_count_.store(0);
  }
}

// The count includes this call: with a limit of 5 the first four calls in an interval see 1 to 4
// and pass, and the fifth sees 5 and is refused.
bool QpsLimiter::CheckQps() { return current_req_count_.fetch_add(1) + 1 < opts_.max_req_count; }

base::Status QpsLimiter::Update(int32_t max_req, int32_t idle_inst, int32_t best_req) {
  log_.Debugw(base::Sprintf("QpsLimiter -> l.reporter.Update(maxReq:%v, idleInst:%v, bestReq:%v)",
                            max_req, idle_inst, best_req));
  if (!opts_.reporter) return base::Status();
  return opts_.reporter->Update(max_req, idle_inst, best_req);
}

base::Status QpsLimiter::LoginOut() {
  log_.Debugw("QpsLimiter -> l.reporter.LoginOut()");
  if (!opts_.reporter) return base::Status();
  return opts_.reporter->LoginOut();
}

void QpsLimiter::Closeout() { (void)LoginOut(); }

}  // namespace brask::server
