/*
 * Collects tracing options into one record, starts the tracing library from it, and wraps library
 * spans in handles that do nothing while tracing is off. Each option is a closure that writes one
 * field; InitTracer runs them over the defaults, prints the record and copies it into the
 * library's settings. The watch setting takes another path: WithWatch writes a process-wide atomic
 * as soon as it is called, and InitTracer reads that atomic. The tracing switch is tested when a
 * span is made and again on each operation, so a change also affects spans that already exist.
 */
#include "brask/utils/trace.h"

#include <atomic>
#include <cstdio>

#include "base/format.h"
#include "brask/utils/library_log.h"
#include "brask/utils/logger.h"
#include "brask/utils/std_logger.h"

namespace brask::utils {
namespace {

// The static is built on first call, which C++ makes thread-safe, so other static initialisers can
// use the switch whatever the order of start-up.
std::atomic<bool>& EnableTrace() {
  // Process-wide: the tracing library it switches is one per process.
  static std::atomic<bool> on{true};
  return on;
}

// The library's watch switch as WithWatch last set it (the library's default until then).
std::atomic<bool>& WatchSwitch() {
  // Process-wide, as the library's own switch is.
  static std::atomic<bool> on{korrin::vrindle::Settings().WatchLogEnable};
  return on;
}

// The tracing library's log lines go to the framework logger.
using VrindleLog = LibraryLog<korrin::vrindle::CustomLogInterface>;

// Null gets fixed text because what %p prints for it differs between platforms. A 64-bit address
// needs about 19 bytes with its prefix and terminator, so the buffer has room.
std::string PointerText(const void* p) {
  if (!p) return "<nil>";
  char b[32];
  std::snprintf(b, sizeof b, "%p", p);
  return b;
}

}  // namespace

// Relaxed order is enough since the flag guards no other data. Another thread may see the change a
// little late.
void SetEnableTrace(bool on) { EnableTrace().store(on, std::memory_order_relaxed); }
bool TraceEnabled() { return EnableTrace().load(std::memory_order_relaxed); }

TraceOpt WithDump(bool v) {
  return [v](TracerOption& o) { o.dump = v; };
}
TraceOpt WithDeliver(bool v) {
  return [v](TracerOption& o) { o.deliver = v; };
}
TraceOpt WithBackend(int v) {
  return [v](TracerOption& o) { o.b = v; };
}
// The closure shares ownership of the logger and copies the pointer on each call, so one option
// can be applied to several records.
TraceOpt WithTraceLogger(std::shared_ptr<Logger> v) {
  return [v = std::move(v)](TracerOption& o) { o.log = v; };
}
TraceOpt WithTraceSpill(std::string v) {
  return [v = std::move(v)](TracerOption& o) { o.spill = v; };
}
TraceOpt WithBufferSize(int v) {
  return [v](TracerOption& o) { o.buffer = v; };
}
TraceOpt WithBatchSize(int v) {
  return [v](TracerOption& o) { o.batch = v; };
}
TraceOpt WithLinger(int v) {
  return [v](TracerOption& o) { o.linger = v; };
}
TraceOpt WithSpillAble(bool v) {
  return [v](TracerOption& o) { o.spillAble = v; };
}
// The store happens when the option is built, not when it is applied, so the latest call decides
// even if its option is never passed on. The field set by the closure only shows up in the record
// text.
TraceOpt WithWatch(bool v) {
  WatchSwitch().store(v);
  return [v](TracerOption& o) { o.watchAble = v; };
}
TraceOpt WithWatchPort(int v) {
  return [v](TracerOption& o) { o.watchPort = v; };
}
TraceOpt WithMaxSpillContentSize(int64_t v) {
  return [v](TracerOption& o) { o.MaxSpillContentSize = v; };
}
TraceOpt WithLowLoadSleepTs(int v) {
  return [v](TracerOption& o) { o.LowLoadSleepTs = v; };
}
TraceOpt WithSvcIp(std::string v) {
  return [v = std::move(v)](TracerOption& o) { o.svcIp = v; };
}
TraceOpt WithSvcPort(int32_t v) {
  return [v](TracerOption& o) { o.svcPort = v; };
}
TraceOpt WithSvcName(std::string v) {
  return [v = std::move(v)](TracerOption& o) { o.svcName = v; };
}
TraceOpt WithSvcBCluster(std::string v) {
  return [v = std::move(v)](TracerOption& o) { o.bcluster = v; };
}
TraceOpt WithSvcIDC(std::string v) {
  return [v = std::move(v)](TracerOption& o) { o.idc = v; };
}

// The order of these calls is the order of the printed text, which the tests compare word for
// word.
std::string TracerOptionText(const TracerOption& o) {
  base::Record r;
  auto add = [&r](const char* name, std::string v) { r.fields.emplace_back(name, std::move(v)); };
  add("dump", base::V(o.dump));
  add("deliver", base::V(o.deliver));
  add("b", base::V(o.b));
  add("log", PointerText(o.log.get()));
  add("spill", o.spill);
  add("buffer", base::V(o.buffer));
  add("batch", base::V(o.batch));
  add("linger", base::V(o.linger));
  add("spillAble", base::V(o.spillAble));
  add("watchAble", base::V(o.watchAble));
  add("watchPort", base::V(o.watchPort));
  add("MaxSpillContentSize", base::V(o.MaxSpillContentSize));
  add("LowLoadSleepTs", base::V(o.LowLoadSleepTs));
  add("svcIp", o.svcIp);
  add("svcPort", base::V(o.svcPort));
  add("svcName", o.svcName);
  add("bcluster", o.bcluster);
  add("idc", o.idc);
  add("abandon", base::V(o.abandon));
  return r.PlusV();
}

base::Status InitTracer(korrin::vrindle::Library& lib, const std::string& host,
                        const std::string& port, const std::vector<TraceOpt>& opts) {
  TracerOption o;
  // Options run in list order, so the later of two for the same field wins. An empty std::function
  // is skipped because calling it would throw.
  for (const TraceOpt& opt : opts) {
    if (opt) opt(o);
  }
  // Leaves before the line is printed and before the library is touched, so its logger and
  // settings stay as they were.
  if (o.svcName == "lbv2") return base::Status();
  loggerStd().Printf("fn:InitTracer,TracerOption:%s\n", TracerOptionText(o));
  // Set before Init so that messages from Init already go to this logger. Without one in the
  // options, a logger set by an earlier call stays.
  if (o.log) lib.SetLogger(std::make_shared<VrindleLog>(o.log));

  korrin::vrindle::Settings s;
  s.DumpEnable = o.dump;
  s.DeliverEnable = o.deliver;
  s.SpillDir = o.spill;
  s.BuffSize = o.buffer;
  s.BatchSize = o.batch;
  s.LingerSec = o.linger;
  s.SpillEnable = o.spillAble;
  s.WatchLogPort = o.watchPort;
  s.WatchLogEnable = WatchSwitch().load();
  s.MaxSpillContentSize = o.MaxSpillContentSize;
  s.LowLoadSleepTs = o.LowLoadSleepTs;
  // Init takes the port as text, and zero, meaning no port, becomes an empty string instead of
  // "0".
  std::string own_port = o.svcPort != 0 ? std::to_string(o.svcPort) : std::string();
  return lib.Init(s, host, port, o.b, o.bcluster, o.idc, o.svcIp, own_port, o.svcName);
}

base::Status InitTracer(const std::string& host, const std::string& port,
                        const std::vector<TraceOpt>& opts) {
  return InitTracer(korrin::vrindle::Library::Process(), host, port, opts);
}

// Returns the handle even when nothing is done, so a chain of calls works the same with tracing
// off. Each call tests the switch for itself, so turning it off midway drops only the rest of the
// chain.
Span& Span::WithName(std::string_view name) {
  if (on()) sp_->WithName(name);
  return *this;
}
Span& Span::WithTag(std::string_view key, std::string_view value) {
  if (on()) sp_->WithTag(key, value);
  return *this;
}
Span& Span::Start() {
  if (on()) sp_->Start();
  return *this;
}
Span& Span::End() {
  if (on()) sp_->End();
  return *this;
}
Span& Span::Send() {
  if (on()) sp_->Send();
  return *this;
}
Span& Span::Recv() {
  if (on()) sp_->Recv();
  return *this;
}

// Can return null, so callers must test the result before chaining on it.
std::unique_ptr<Span> Span::Next(int32_t spanType) {
  if (!on()) return nullptr;
  return std::make_unique<Span>(sp_->Next(spanType));
}

std::string Span::Meta() { return on() ? sp_->Meta() : std::string(); }
std::string Span::ToString() const { return on() ? sp_->ToString() : std::string(); }

// With tracing off the span stays in the handle and can still be flushed after the switch is
// turned on again. Otherwise it is moved out first, so the handle is already empty when the
// library gets it, and the local pointer keeps it alive during the call.
void Span::Flush() {
  if (!on()) return;
  korrin::vrindle::SpanPtr sp = std::move(sp_);
  (void)sp->library().Flush(sp);
}

std::unique_ptr<Span> NewSpan(int32_t spanType) {
  if (!TraceEnabled()) return nullptr;
  korrin::vrindle::SpanPtr sp = korrin::vrindle::NewSpan(spanType, false);
  // Null is passed on instead of being wrapped, so a handle returned from here starts out with a
  // span in it.
  if (!sp) return nullptr;
  return std::make_unique<Span>(std::move(sp));
}

std::unique_ptr<Span> FromMeta(std::string_view meta, std::string_view, int, std::string_view,
                               int32_t spanType) {
  if (!TraceEnabled()) return nullptr;
  korrin::vrindle::SpanPtr sp = korrin::vrindle::FromMeta(meta, spanType);
  if (!sp) return nullptr;
  return std::make_unique<Span>(std::move(sp));
}

}  // namespace brask::utils
