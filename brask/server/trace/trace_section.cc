/*
 * Turns the [trace] section into a running tracer, or into a decision not to start one. All keys
 * are read first with their defaults, then able chooses between leaving everything untouched,
 * switching tracing off, and passing the options to InitTracer.
 */
#include "brask/server/trace/trace_section.h"

#include "base/format.h"
#include "brask/utils/std_logger.h"
#include "brask/utils/trace.h"

namespace brask::server {
namespace {

// A missing key and a value that cannot be read as an integer both give def, so a mistyped value
// is not reported. StrOr works the same way for strings.
int64_t IntOr(const utils::Configure& cfg, std::string_view k, int64_t def) {
  auto r = cfg.GetInt("trace", k);
  return r.ok() ? *r : def;
}
std::string StrOr(const utils::Configure& cfg, std::string_view k, std::string def) {
  auto r = cfg.GetString("trace", k);
  return r.ok() ? *r : def;
}

}  // namespace

base::Status SetUpTracing(const utils::Configure& c, const TraceSetup& setup) {
  const int64_t able = IntOr(c, "able", 1);
  const std::string host = StrOr(c, "host", "127.0.0.1");
  const int64_t port = IntOr(c, "port", 4545);
  const int64_t backend = IntOr(c, "backend", 4);
  auto deliver_r = c.GetInt("trace", "deliver");
  // Absent or unreadable means on, but a readable value must be exactly 1: deliver = 2 switches
  // delivery off.
  const bool deliver = !deliver_r.ok() || *deliver_r == 1;
  const bool dump = IntOr(c, "dump", 0) == 1;
  const std::string spill = StrOr(c, "spill", "/log/spill");
  const int64_t buffer = IntOr(c, "buffer", 100000);
  const int64_t batch = IntOr(c, "batch", 100);
  const int64_t linger = IntOr(c, "linger", 5);
  const bool watch = IntOr(c, "watch", 0) == 1;
  const std::string bcluster = StrOr(c, "bcluster", "3s");
  const std::string idc = StrOr(c, "idc", "dz");
  const int64_t watchport = IntOr(c, "watchport", 12331);
  const int64_t spillsize = IntOr(c, "spillsize", 1);
  const int64_t loadts = IntOr(c, "loadts", 100);
  // Must come before SetEnableTrace, or -1 would overwrite the switch it promises to leave alone.
  if (able == -1) return base::Status();

  const bool on = able == 1;
  utils::SetEnableTrace(on);
  utils::loggerStd().Output_(base::Sprintf("fn:AbleTrace,able:%v\n", on));
  if (!on) return base::Status();

  // The section's host and port are not among these options; they go to InitTracer separately.
  // WithSvcIp and WithSvcPort carry the service's own address.
  std::vector<utils::TraceOpt> opts = {
      utils::WithLowLoadSleepTs(static_cast<int>(loadts)),
      utils::WithMaxSpillContentSize(spillsize),
      utils::WithWatchPort(static_cast<int>(watchport)),
      utils::WithWatch(watch),
      utils::WithSvcName(setup.service),
      utils::WithSvcPort(setup.port),
      utils::WithSvcIp(setup.ip),
      utils::WithBufferSize(static_cast<int>(buffer)),
      utils::WithBatchSize(static_cast<int>(batch)),
      utils::WithLinger(static_cast<int>(linger)),
      utils::WithTraceSpill(spill),
      utils::WithBackend(static_cast<int>(backend)),
      utils::WithDeliver(deliver),
      utils::WithDump(dump),
      utils::WithSvcBCluster(bcluster),
      utils::WithSvcIDC(idc),
      utils::WithTraceLogger(setup.log),
  };
  korrin::vrindle::Library& lib = setup.lib ? *setup.lib : korrin::vrindle::Library::Process();
  base::Status st = utils::InitTracer(lib, host, std::to_string(port), opts);
  if (!st.ok()) {
    // Prints the values in effect, defaults included, so a setting absent from the file still
    // shows in the message.
    return base::Status(base::Sprintf(
        "InitTracer failed -> able:%v,ip:%v,port:%v,backend:%v,deliver:%v,dump:%v -> traceErr:%v",
        on, host, port, backend, deliver, dump, st));
  }
  return base::Status();
}

}  // namespace brask::server
