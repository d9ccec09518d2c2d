#pragma once
// brask/utils/trace.h: the framework's tracing adapter over korrin::vrindle.
//
// InitTracer configures and starts the tracing library once per process from a TracerOption
// record built by the With... options. Span is a handle over one library span: every operation
// does nothing while tracing is switched off (SetEnableTrace) or the handle holds no span, so a
// switched-off process pays one test per call. Absent spans are null pointers: NewSpan, FromMeta
// and Next return nullptr when tracing is off or the library gives none.
//
// A span travels between processes as its Meta bytes (the "t" of the session record).
// Threads: a Span belongs to the task that made it (no locks); Next may be called from several
// tasks. The switch is one atomic value. Flush hands the library span over and leaves the handle
// empty, so that nothing changes a span the library owns; later operations do nothing.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "korrin/vrindle/vrindle.h"

namespace brask::utils {

class Logger;

// The process-wide tracing switch, on at process start.
void SetEnableTrace(bool on);
bool TraceEnabled();

// Tracer settings; the fields' order is the order of InitTracer's start-up line.
struct TracerOption {
  bool dump = false;                 // WithDump: write finished spans to dump files
  bool deliver = true;               // WithDeliver: send spans to the collector
  int b = 4;                         // WithBackend: sender tasks of the library
  std::shared_ptr<Logger> log;       // WithTraceLogger: logger the library writes through
  std::string spill = "/log/spill";  // WithTraceSpill: spill directory
  int buffer = 1000000;              // WithBufferSize: span buffer size
  int batch = 100;                   // WithBatchSize: spans per send
  int linger = 5;                    // WithLinger: seconds before a partial batch is sent
  bool spillAble = true;             // WithSpillAble: spill spans that cannot be sent
  bool watchAble = false;            // WithWatch: recorded only
  int watchPort = 0;                 // WithWatchPort: port of the library's watch listener
  int64_t MaxSpillContentSize = 0;   // WithMaxSpillContentSize: size cap of spill content
  int LowLoadSleepTs = 0;            // WithLowLoadSleepTs: idle sleep of the sender tasks
  std::string svcIp;                 // WithSvcIp: own IP written into spans
  int32_t svcPort = 0;               // WithSvcPort: own port (0: none)
  std::string svcName;               // WithSvcName: own service name ("lbv2": no tracer)
  std::string bcluster;              // WithSvcBCluster: cluster label
  std::string idc;                   // WithSvcIDC: data-centre label
  bool abandon = false;              // not read
};
using TraceOpt = std::function<void(TracerOption&)>;

TraceOpt WithDump(bool v);
TraceOpt WithDeliver(bool v);
TraceOpt WithBackend(int v);
TraceOpt WithTraceLogger(std::shared_ptr<Logger> v);
TraceOpt WithTraceSpill(std::string v);
TraceOpt WithBufferSize(int v);
TraceOpt WithBatchSize(int v);
TraceOpt WithLinger(int v);
TraceOpt WithSpillAble(bool v);
// Also sets the library's watch switch at once (taken by the next InitTracer).
TraceOpt WithWatch(bool v);
TraceOpt WithWatchPort(int v);
TraceOpt WithMaxSpillContentSize(int64_t v);
TraceOpt WithLowLoadSleepTs(int v);
TraceOpt WithSvcIp(std::string v);
TraceOpt WithSvcPort(int32_t v);
TraceOpt WithSvcName(std::string v);
TraceOpt WithSvcBCluster(std::string v);
TraceOpt WithSvcIDC(std::string v);

// Applies the options to the defaults; "lbv2" returns at once. Otherwise writes
// "fn:InitTracer,TracerOption:%+v" on loggerStd(), lets the library log through the logger when
// one is given, copies the settings and starts the library (once per process; its error is
// returned unchanged).
base::Status InitTracer(const std::string& host, const std::string& port,
                        const std::vector<TraceOpt>& opts);
// The same against the given library (the server's trace section passes the one it was set up
// with: the process's, or a test's).
base::Status InitTracer(korrin::vrindle::Library& lib, const std::string& host,
                        const std::string& port, const std::vector<TraceOpt>& opts);
// The start-up line's record text.
std::string TracerOptionText(const TracerOption& o);

class Span {
 public:
  explicit Span(korrin::vrindle::SpanPtr sp) : sp_(std::move(sp)) {}

  Span& WithName(std::string_view name);
  Span& WithTag(std::string_view key, std::string_view value);
  Span& WithFuncTag(std::string_view value) { return WithTag("func", value); }
  Span& WithRetTag(std::string_view value) { return WithTag("ret", value); }
  Span& WithErrorTag(std::string_view value) { return WithTag("error", value); }
  Span& WithRpcComponent() { return WithTag("rpc", "true"); }
  Span& WithRpcCallType() { return WithTag("call.type", "rpc"); }
  Span& WithLocalComponent() { return WithTag("lc", "true"); }
  Span& WithClientAddr() { return WithTag("ca", "true"); }
  Span& WithServerAddr() { return WithTag("sa", "true"); }
  Span& WithMessageAddr() { return WithTag("ma", "true"); }
  Span& Start();
  Span& End();
  Span& Send();
  Span& Recv();
  // A handle over a child of this span; nullptr when off or empty.
  std::unique_ptr<Span> Next(int32_t spanType);
  std::string Meta();            // "" when off or empty
  std::string ToString() const;  // "" when off or empty
  // Hands the span to the library (dump, delivery); the handle is empty afterwards.
  void Flush();

  const korrin::vrindle::SpanPtr& sp() const { return sp_; }

 private:
  bool on() const { return sp_ && TraceEnabled(); }
  korrin::vrindle::SpanPtr sp_;
};

// A new root span of the type (never abandoned); nullptr when tracing is off.
std::unique_ptr<Span> NewSpan(int32_t spanType);
// The span continuing the caller's span from its Meta bytes; nullptr when tracing is off or the
// bytes are unusable. ip, port and serviceName do not influence the result.
std::unique_ptr<Span> FromMeta(std::string_view meta, std::string_view ip, int port,
                               std::string_view serviceName, int32_t spanType);

}  // namespace brask::utils
