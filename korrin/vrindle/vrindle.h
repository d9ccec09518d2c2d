#pragma once
// korrin/vrindle: trace spans and their hand-over.
//
// A Span is one timed unit of work (client call 1, server call 2, anything else a message). Spans
// are made by a Library (NewSpan, FromMeta, Next), timed (Start/End, Send/Recv), tagged, carried
// to the next process as their Meta bytes and finally handed to Flush.
//
// Library is the tracer state of one process: the identity that enters every trace id and
// endpoint, the trace-id sequence, the once-only Init, the settings and the logger. It is a
// process-wide singleton (Library::Process(), used by the free functions at the bottom) because
// spans are made in every layer without a handle to pass around and Init runs once per process;
// tests build Library objects of their own with an injected clock.
//
// Ids:
//   trace id (32 bytes): bcluster and idc right-aligned in 4 bytes each ('0' fill), creation
//     milliseconds (13 digits), sequence modulo 10000 (4 digits), marker 'n' or 'a' (abandoned:
//     dumped, not delivered unless forced), own port right-aligned in 6 bytes.
//   span id: spanIdTs (the record's address in lowercase hex, then its creation microseconds)
//     followed by the hierarchy ("0", "0.1", "0.1.2", ...).
//   Meta: trace id, one raw byte holding the length of spanIdTs, spanIdTs, hierarchy.
//
// Threads: a span is changed by one thread at a time, and not at all once flushed; Next may be
// called on one parent from several threads (the child counter is atomic). Library operations
// are thread-safe: the identity is an immutable snapshot swapped atomically, the settings are
// fixed by the first Init, the logger and the last error text sit under small locks.
// Delivery: the first Init starts the consumers that send spans in batches to a Flume agent, the
// status report task and the spill task (delivery.h, spill.h); they run until the Library is
// destroyed (the process's Library never is). Flush only makes non-blocking puts on their
// bounded queues.
// Ownership: spans are shared (SpanPtr); Flush may keep a reference for delivery. The Library
// must outlive its spans.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "base/repeat_limit.h"
#include "base/status.h"

namespace korrin::vrindle {

class Library;
class Span;
struct Delivery;
class SpillTask;
using SpanPtr = std::shared_ptr<Span>;

// Span types.
inline constexpr int32_t kClientSpan = 1;
inline constexpr int32_t kServerSpan = 2;

// Separators of the annotation and tag texts.
inline constexpr char kEntrySep = '\x1e';
inline constexpr char kValueSep = '\x1d';

// The logging interface the library writes through; each call gets a format (already prefixed
// with "vrindle: ") and its values. Implementations must be thread-safe.
class CustomLogInterface {
 public:
  virtual ~CustomLogInterface() = default;
  virtual void Debugf(std::string_view format, std::span<const base::FmtArg> args) = 0;
  virtual void Errorf(std::string_view format, std::span<const base::FmtArg> args) = 0;
  virtual void Infof(std::string_view format, std::span<const base::FmtArg> args) = 0;
};

// Settings, fixed by the first Init (defaults until then).
struct Settings {
  bool DeliverEnable = true;         // hand flushed spans to delivery at all
  bool ForceDeliver = false;         // deliver spans of abandoned traces too
  bool DumpEnable = false;           // append each flushed span to its dump file
  std::string DumpDir = "./trace";   // dump directory; made by Init when dumping is on
  bool SpillEnable = true;           // spill spans that find every delivery queue full
  std::string SpillDir = "./spill";  // spill directory; empty: no spill files
  int64_t MaxSpillContentSize = 1;   // GiB per spill data file
  int32_t BuffSize = 100000;         // capacity of each delivery queue and of the spill queue
  int BatchSize = 1000;              // spans per sent batch
  int LingerSec = 5;                 // longest a span waits in a batch, seconds
  int FlushRetryCount = 10;          // tries to place a span on a delivery queue
  int HerderInterval = 1;            // seconds between status reports
  std::string Topic = "trace-v2";    // topic header of span events
  bool WatchLogEnable = true;        // accepted; no effect
  int WatchLogPort = 12331;          // accepted; no effect
  int LowLoadSleepTs = 100;          // accepted; no effect
};

// What a Library takes from its surroundings besides the clock; tests replace them.
struct Environment {
  // Local broken-down time of a calendar second (names the spill files' hours); empty: the
  // process's time zone.
  std::function<std::tm(std::time_t)> localTime;
  // Connect, read and write time-out of every Flume connection.
  std::chrono::milliseconds flumeTimeout{10000};
};

class Span {
  struct Key {};  // only the Library makes spans

 public:
  Span(Key, Library* lib);
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  Span& WithName(std::string_view name);
  Span& Start();  // timestamp = now; start annotation
  Span& End();    // duration = now - timestamp; end annotation
  Span& Send();   // as Start, and duration 0
  Span& Recv();   // timestamp = now, duration 0; end annotation

  // Tags: 0x1E key 0x1D value appended as given (keys and values must hold neither byte).
  Span& WithTag(std::string_view key, std::string_view value);
  Span& WithRetTag(std::string_view value) { return WithTag("ret", value); }
  Span& WithErrorTag(std::string_view value) { return WithTag("error", value); }
  Span& WithLocalComponent() { return WithTag("lc", "true"); }
  Span& WithRpcComponent() { return WithTag("rpc", "true"); }
  Span& WithRpcCallType() { return WithTag("call.type", "rpc"); }
  Span& WithClientAddr() { return WithTag("ca", "true"); }
  Span& WithServerAddr() { return WithTag("sa", "true"); }
  Span& WithMessageAddr() { return WithTag("ma", "true"); }
  // Accepts a description and changes nothing.
  template <typename... A>
  Span& WithDescf(std::string_view, const A&...) {
    return *this;
  }

  // A child of this span: same trace id, hierarchy extended by "." and the next child number.
  SpanPtr Next(int32_t spanType);
  // The propagation bytes (built in the span's scratch buffer, returned as a copy).
  std::string Meta();
  // The span as one JSON object (the dump line).
  std::string ToString() const;
  // Appends ToString and a line feed to "<dir>/<trace id>_<span id>" (file-name-safe bytes).
  void dump(const std::string& dir) const;

  const std::string& traceId() const { return traceId_; }
  const std::string& name() const { return name_; }
  const std::string& spanIdTs() const { return spanIdTs_; }
  const std::string& spanIdHierarchy() const { return spanIdHierarchy_; }
  int64_t timestamp() const { return timestamp_; }
  int64_t duration() const { return duration_; }
  const std::string& annos() const { return annos_; }
  const std::string& tags() const { return tags_; }
  int32_t spanType() const { return spanType_; }
  // The library that made the span (its Flush takes the span).
  Library& library() const { return *lib_; }

 private:
  friend class Library;
  void Annotate(bool start, int64_t t);
  // Back to the state of a span just constructed; the texts keep their buffers.
  void Clear();

  Library* const lib_;   // not owned; outlives the span
  std::string traceId_;  // 32 bytes
  std::string name_;
  std::string spanIdTs_;
  std::string spanIdHierarchy_;
  int64_t timestamp_ = 0;  // µs since the epoch
  int64_t duration_ = 0;   // µs
  std::string annos_;
  std::string tags_;
  int32_t spanType_ = kServerSpan;
  std::atomic<int32_t> currentChildId_{0};
  std::string tmpMeta_;  // scratch of Meta / copy of the parsed upstream bytes
};

class Library {
 public:
  explicit Library(base::Clock& clock = base::Clock::Real(), Environment env = {});
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The process's tracer (lives to process end).
  static Library& Process();

  // A new root span (hierarchy "0"), marker 'a' when abandon, else 'n'.
  SpanPtr NewSpan(int32_t spanType, bool abandon);
  // The span continuing an upstream span from its Meta bytes; null when they are unusable
  // (shorter than 34 bytes, a length byte past the end, a span id over 255 bytes).
  SpanPtr FromMeta(std::string_view meta, int32_t spanType);

  // Stores the identity parts (every call), then starts the library once. The first call fixes
  // the settings and starts spilling, the status report and cNum consumers (8 below 1) that
  // send to the Flume agent flumeHost:flumePort (127.0.0.1:4545 when either is empty); later
  // calls only log "already init vrindle, ignore this operation.". Refused before anything
  // changes: a service port text over 6 characters (it does not fit the trace id) and LingerSec,
  // BatchSize or BuffSize below 1.
  base::Status Init(const Settings& settings, const std::string& flumeHost,
                    const std::string& flumePort, int cNum, const std::string& bcluster,
                    const std::string& idc, const std::string& serviceIP,
                    const std::string& servicePort, const std::string& serviceName);
  // Hands a finished span over: "span is nil"; "invalid span with no anno or no tag" (after
  // tagging it "invalid"); else dumps it when dumping is on, keeps abandoned traces back unless
  // forced, and passes it to delivery when delivery is on: a consumer queue, else the spill
  // queue, else a counted drop. Never blocks.
  base::Status Flush(const SpanPtr& span);
  // The status report body as it would be sent now ("" before Init started delivery).
  std::string StatusReport();
  // Takes back sent spans (the consumers call it with each sent batch): a span that nothing
  // else holds is cleared and kept, with its buffers, for a later span of this library (up to
  // 1024 of them); the others are only let go. `spans` is empty afterwards.
  void Recycle(std::vector<SpanPtr>& spans);

  void setGlobalConfig(const std::string& bcluster, const std::string& idc,
                       const std::string& serviceIP, const std::string& servicePort,
                       const std::string& serviceName);
  // Installs the logger (nullptr: no logging).
  void SetLogger(std::shared_ptr<CustomLogInterface> logger);
  // The last error text logged, cleared by the call.
  std::string TakeRuntimeError();
  // A change of state (a connection works again): the next error line of every format is
  // logged at once; the counts still left out are logged now.
  void ClearRepeats();

  int64_t CurrentTimeMillis() { return CurrentTimeMicros() / 1000; }
  int64_t CurrentTimeMicros();
  base::Clock& clock() { return clock_; }
  std::tm LocalTime(std::time_t t) const;

  // Identity parts as stored (empty until set).
  std::string onceBCluster() const { return id()->bcluster; }
  std::string onceIDC() const { return id()->idc; }
  std::string onceIPRune() const { return id()->ipRune; }
  std::string oncePort() const { return id()->port; }
  std::string onceServiceName() const { return id()->serviceName; }
  std::string endpointString() const { return id()->endpoint; }
  // The settings in force: the first Init's, defaults before it.
  const Settings& settings() const;

  // Library log lines: "vrindle: " + format to the installed logger; errorf also keeps the
  // formatted text as the last error. errorfCounted is errorf for failures that repeat while a
  // peer or the disk is away: logged once, then at most once per 10 s (library clock) with the
  // count of lines of its format left out (ClearRepeats: a change of state).
  template <typename... A>
  void debugf(std::string_view format, const A&... a) {
    Log(0, format, Args(a...).data(), sizeof...(A));
  }
  template <typename... A>
  void infof(std::string_view format, const A&... a) {
    Log(1, format, Args(a...).data(), sizeof...(A));
  }
  template <typename... A>
  void errorf(std::string_view format, const A&... a) {
    Log(2, format, Args(a...).data(), sizeof...(A));
  }
  template <typename... A>
  void errorfCounted(std::string_view format, const A&... a) {
    Log(3, format, Args(a...).data(), sizeof...(A));
  }

 private:
  friend class Span;
  friend struct Delivery;
  friend class SpillTask;
  struct Identity {
    std::string bcluster, idc, ipRune, port, serviceName, endpoint;
    std::string prefix;     // bytes 0-7 of trace ids
    std::string portField;  // bytes 26-31 of trace ids
  };
  template <typename... A>
  static std::vector<base::FmtArg> Args(const A&... a) {
    std::vector<base::FmtArg> v;
    v.reserve(sizeof...(A) + 1);
    (v.emplace_back(a), ...);
    v.emplace_back("");
    return v;
  }
  const Identity* id() const { return identity_.load(std::memory_order_acquire); }
  SpanPtr getSpan();
  void Log(int level, std::string_view format, const base::FmtArg* args, std::size_t n);
  // Hands the span to delivery; before Init started it the span is dropped.
  void Deliver(const SpanPtr& span);
  // Runs f; an exception escaping it is logged with the site name and swallowed.
  template <typename F>
  void Guard(std::string_view site, F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      errorf("Error occur [%v] at [%s] with \n%s.", e.what(), site, "");
    } catch (...) {
      errorf("Error occur [%v] at [%s] with \n%s.", "unknown exception", site, "");
    }
  }

  base::Clock& clock_;
  const Environment env_;
  std::atomic<uint64_t> atomicTraceId_{0};
  std::atomic<const Identity*> identity_;
  std::mutex identity_mu_;                             // serialises setGlobalConfig
  std::vector<std::unique_ptr<Identity>> identities_;  // every snapshot; guarded by identity_mu_
  std::atomic<int32_t> atomicInitInteger_{0};
  Settings settings_;  // written once before configured_
  std::atomic<bool> configured_{false};
  mutable std::mutex log_mu_;
  std::shared_ptr<CustomLogInterface> logger_;  // guarded by log_mu_
  std::string runtimeErrorInterpolation_;       // guarded by log_mu_
  base::RepeatLimit repeats_;
  std::unique_ptr<Delivery> delivery_;             // made by the first Init
  std::atomic<Delivery*> deliveryReady_{nullptr};  // published once the tasks run
  // Sent spans kept for reuse: a traced call makes several, and the consumer that frees them
  // is another task than the one that makes them, which costs the allocator more each time.
  std::mutex spare_mu_;
  std::vector<SpanPtr> spare_;  // guarded by spare_mu_
};

// Free functions over Library::Process().
inline SpanPtr NewSpan(int32_t spanType, bool abandon) {
  return Library::Process().NewSpan(spanType, abandon);
}
inline SpanPtr FromMeta(std::string_view meta, int32_t spanType) {
  return Library::Process().FromMeta(meta, spanType);
}
inline base::Status Flush(const SpanPtr& span) { return Library::Process().Flush(span); }

// IPv4 text to a signed 32-bit number: parts shifted in by 8 bits each, non-numbers count 0.
int32_t IPv4toRune(std::string_view ip);
// Bytes outside [0-9A-Za-z._-] as %XX, so that ids from other processes are safe file names.
std::string FileNameSafe(std::string_view s);

}  // namespace korrin::vrindle
