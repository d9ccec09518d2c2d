#pragma once
// The library's log, as the rest of librulk calls it: level front-ends, trace scopes ("%s |
// enter." / "%s | leave." at TRC) and performance scopes ("%s %s %.03f msec." at PRF past the
// log's threshold). Every call does nothing until StartLibraryLog has opened the log, so the
// library works without one. Thread-safe.
#include <cstdint>
#include <string>

namespace halcor::rulk {

enum LogLevel : int {
  kLogCrt = 1,
  kLogErr = 2,
  kLogWan = 4,
  kLogInf = 8,
  kLogDbg = 32,
  kLogPrf = 64,
  kLogTrc = 128,
};

// The settings the library's log starts from (the section "logger" of "rulk.cfg").
struct LoggerSettings {
  int level = 4;          // level bits written to the file
  int console_level = 4;  // level bits echoed on standard output
  int output = 1;         // 1 file, 2 console
  int perfthres = 1;      // ms; API calls slower than this are logged at PRF; 0 or less: never
  std::string file = "qorv.log";
  std::string title = "Qorv RULK Library Log";
  int64_t maxsize = 10485760;  // bytes before rollover
  int maxcount = 20;           // dated backups kept
};

// Opens the library's log once per process: 0, or the system error number of the file's open.
// A later call returns 0 and keeps the first settings.
int StartLibraryLog(const LoggerSettings& settings);

bool LogEnabled(int level);
void LogLine(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

class TraceScope {
 public:
  explicit TraceScope(const char* name);
  ~TraceScope();
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  const char* name_;
};

class PerfScope {
 public:
  explicit PerfScope(const char* name);
  ~PerfScope();
  PerfScope(const PerfScope&) = delete;
  PerfScope& operator=(const PerfScope&) = delete;

 private:
  const char* name_;
  int64_t start_ns_;
};

}  // namespace halcor::rulk

#define RULK_CRT(...) ::halcor::rulk::LogLine(::halcor::rulk::kLogCrt, __VA_ARGS__)
#define RULK_ERR(...) ::halcor::rulk::LogLine(::halcor::rulk::kLogErr, __VA_ARGS__)
#define RULK_WAN(...) ::halcor::rulk::LogLine(::halcor::rulk::kLogWan, __VA_ARGS__)
#define RULK_INF(...) ::halcor::rulk::LogLine(::halcor::rulk::kLogInf, __VA_ARGS__)
#define RULK_DBG(...) ::halcor::rulk::LogLine(::halcor::rulk::kLogDbg, __VA_ARGS__)
#define RULK_TRACE(name) ::halcor::rulk::TraceScope rulk_trace_scope_(name)
#define RULK_PERF(name) ::halcor::rulk::PerfScope rulk_perf_scope_(name)
