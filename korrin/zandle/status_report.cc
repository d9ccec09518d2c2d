/*
 * Builds the status report as JSON text and runs the task that sends it to a Flume agent once per
 * period. Run zeroes the counters, sleeps for the period, builds the text from what has gathered
 * since and appends it over its own connection. The order matters, because zeroing after the sleep
 * would wipe what the report is meant to show. One process-wide StatusReport is kept behind
 * g_report_mu, and destroying it stops and joins the task.
 */
#include "korrin/zandle/status_report.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "base/json.h"
#include "korrin/internal/flume/connection.h"
#include "korrin/zandle/flume_client.h"
#include "korrin/zandle/log.h"
#include "korrin/zandle/settings.h"
#include "korrin/zandle/state.h"

namespace korrin::zandle {
namespace {

constexpr char kHerder[] = "sdk-herder";

// A text inside the report's double quotes, escaped as JSON requires.
std::string Q(const std::string& s) { return base::JsonEscape(s, false); }
std::string B(bool v) { return v ? "true" : "false"; }
std::string N(std::int64_t v) { return std::to_string(v); }

// Step 1 of every period: the counters and the last error start from nothing.
void ZeroPeriod() {
  Gauges& g = gauges();
  g.flushSuccessGauge.exchange(0);
  g.flushSpillGauge.exchange(0);
  g.flushFailedGauge.exchange(0);
  g.consumerHBaseSendGauge.exchange(0);
  g.consumerOSSSendGauge.exchange(0);
  g.consumerSendGauge.exchange(0);
  ClearRuntimeErrorInterpolation();
}

}  // namespace

// The settings, the remembered values and the queue list are each one snapshot, but the counters
// are loaded one by one while events go on, so they may be slightly out of step with each other.
// The pieces are joined by hand, which fixes key order and spacing.
std::string StatusReportText(const std::string& host, const std::string& port) {
  const auto s = GetSettings();
  const OnceValues once = Once();
  const auto queues = CurrentQueues();
  std::int64_t cap = 0;
  std::int64_t len = 0;
  for (const auto& q : queues->senders) {
    // A null entry adds nothing. Two queues of capacity 3 holding 1 and 2 events give cap 6 and
    // len 3.
    if (!q) continue;
    cap += static_cast<std::int64_t>(q->capacity());
    len += static_cast<std::int64_t>(q->size());
  }
  const Gauges& g = gauges();

  const std::string meta = R"("meta": {"schema": "event", "topic": "event", "version": "v0.3.12"})";
  const std::string trace = "\"trace\": { \"deliver_enable\": " + B(s->DeliverEnable) +
                            ", \"dump_enable\": " + B(s->DumpEnable) +
                            ", \"spill_enable\": " + B(s->SpillEnable) +
                            ", \"flush_retry_count\": " + N(s->FlushRetryCount) +
                            ", \"consumer_num\": " + N(ConsumerClientNum()) + " }";
  const std::string consumer = "\"consumer\": { \"buffer_size\": " + N(s->BuffSize) +
                               ", \"batch_size\": " + N(s->BatchSize) +
                               ", \"linger\": " + N(s->LingerSec) + ", \"flume_host\": " + Q(host) +
                               ", \"flume_port\": " + Q(port) + " }";
  // Q brings its own double quotes, while the type is a number placed between literal ones, so
  // JSON readers get it as a text and not as a number.
  const std::string svc = "\"svc\": { \"type\": \"" + N(once.onceType) +
                          "\", \"ip\": " + Q(once.onceIP) + ", \"port\": " + Q(once.oncePort) +
                          ", \"svn\": " + Q(once.onceServiceName) + "}";
  const std::string parameter = "\"parameter\": { " + trace + ", " + consumer + ", " + svc + " }";
  const std::string consumers = "\"consumers\": { \"channel_cap\": " + N(cap) +
                                ", \"channel_len\": " + N(len) +
                                ", \"send_gauge\": " + N(g.consumerSendGauge.load()) +
                                ", \"hbase_send_gauge\": " + N(g.consumerHBaseSendGauge.load()) +
                                ", \"oss_send_gauge\": " + N(g.consumerOSSSendGauge.load()) + " }";
  const std::string flush = "\"flush\": { \"success_gauge\": " + N(g.flushSuccessGauge.load()) +
                            ", \"spill_gauge\": " + N(g.flushSpillGauge.load()) +
                            ", \"failed_gauge\": " + N(g.flushFailedGauge.load()) + " }";
  const std::string error = "\"error\": " + Q(RuntimeErrorInterpolation());
  return "{" + meta + "," + parameter + "," + consumers + "," + flush + "," + error + "}";
}

StatusReport::StatusReport(std::string host, std::string port)
    : host_(std::move(host)),
      port_(std::move(port)),
      clock_(LibraryClock()),
      task_([this](std::stop_token st) { Run(st); }) {}

StatusReport::~StatusReport() {
  // Run looks for a stop only at the loop head and in the sleep, so a send under way is finished
  // before join returns.
  task_.request_stop();
  if (task_.joinable()) task_.join();
}

// The period is read once, so a later change of HerderInterval does not reach a running task; 0 or
// a negative value gives one second.
void StatusReport::Run(std::stop_token st) {
  Catch("reporterHerder", [&] {
    // A period of zero would send without pause.
    const auto period = std::chrono::seconds(std::max(1, GetSettings()->HerderInterval));
    FlumeClient flume(host_, port_);
    flume.Open();
    flume::Event ev;
    ev.headers = {{"s.n", kHerder}, {"k.t", kHerder}};
    // Tries once. An Append error resets the connection, ready for the next period, while a reply
    // other than kOk is just logged and the connection kept.
    auto send = [&] {
      const auto reply = flume.conn().Append(ev);
      if (!reply.ok()) {
        errorfCounted("herder append error : %v\n", reply.status().text());
        flume.Reset();
      } else if (*reply != flume::AgentStatus::kOk) {
        debugf("herder send 1 items to flume failed.");
      } else {
        debugf("herder send 1 items to flume successfully.");
      }
    };
    while (!st.stop_requested()) {
      ZeroPeriod();
      // A false return ends the task without reporting the unfinished period.
      if (!clock_.SleepFor(period, st)) break;
      ev.body = StatusReportText(host_, port_);
      ev.headers["r.k"] = std::to_string(CurrentTimeMillis());
      if (flume.Usable()) {
        send();
      } else {
        errorfCounted("herder flume client not open, now reset it");
        flume.Reset();
        // An agent that is back by now gets this period's report: only periods in which it
        // could not be reached lose theirs.
        if (flume.Usable()) send();
      }
    }
    flume.Close();
  });
}

namespace {
std::mutex g_report_mu;
StatusReport* g_report = nullptr;  // guarded by g_report_mu; runs to process end
}  // namespace

void StartStatusReport(const std::string& host, const std::string& port) {
  // Held while the object is built, so two callers at once cannot start two tasks; the later
  // caller's host and port are ignored.
  std::lock_guard lk(g_report_mu);
  if (g_report == nullptr) g_report = new StatusReport(host, port);
}

void TEST_StopStatusReport() {
  StatusReport* r;
  {
    std::lock_guard lk(g_report_mu);
    r = g_report;
    g_report = nullptr;
  }
  // Done outside the lock, since the destructor waits for the task; deleting null does nothing.
  delete r;
}

}  // namespace korrin::zandle
