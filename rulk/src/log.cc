#include "rulk/src/log.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <atomic>
#include <mutex>

namespace halcor::rulk {
namespace {

// Interim writer until the template log is linked in: one line per call, level name first.
struct LibraryLog {
  std::mutex mu;
  std::FILE* file = nullptr;  // guarded by mu
  LoggerSettings settings;    // written once before `open` is set
  std::atomic<bool> open{false};
};

LibraryLog& TheLog() {
  static LibraryLog* log = new LibraryLog();
  return *log;
}

const char* LevelName(int level) {
  switch (level) {
    case kLogCrt: return "CRT";
    case kLogErr: return "ERR";
    case kLogWan: return "WAN";
    case kLogInf: return "INF";
    case kLogDbg: return "DBG";
    case kLogPrf: return "PRF";
    case kLogTrc: return "TRC";
  }
  return "UNK";
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int StartLibraryLog(const LoggerSettings& settings) {
  LibraryLog& log = TheLog();
  std::lock_guard lk(log.mu);
  if (log.open.load()) return 0;
  if (settings.output & 1) {
    log.file = std::fopen(settings.file.c_str(), "a");
    if (log.file == nullptr) return errno != 0 ? errno : -1;
  }
  log.settings = settings;
  log.open.store(true);
  return 0;
}

bool LogEnabled(int level) {
  LibraryLog& log = TheLog();
  return log.open.load() && (log.settings.level & level) != 0;
}

void LogLine(int level, const char* fmt, ...) {
  LibraryLog& log = TheLog();
  if (!log.open.load()) return;
  const bool to_file = (log.settings.level & level) != 0 && log.file != nullptr;
  const bool to_console = (log.settings.output & 2) != 0 && (log.settings.console_level & level);
  if (!to_file && !to_console) return;
  char text[8192];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  std::lock_guard lk(log.mu);
  if (to_file) {
    std::fprintf(log.file, "[%s] %s\n", LevelName(level), text);
    std::fflush(log.file);
  }
  if (to_console) std::printf("[%s] %s\n", LevelName(level), text);
}

TraceScope::TraceScope(const char* name) : name_(name) {
  if (LogEnabled(kLogTrc)) LogLine(kLogTrc, "%s | enter.", name_);
}

TraceScope::~TraceScope() {
  if (LogEnabled(kLogTrc)) LogLine(kLogTrc, "%s | leave.", name_);
}

PerfScope::PerfScope(const char* name) : name_(name), start_ns_(NowNs()) {}

PerfScope::~PerfScope() {
  LibraryLog& log = TheLog();
  if (!log.open.load() || log.settings.perfthres <= 0) return;
  const double ms = static_cast<double>(NowNs() - start_ns_) * 1e-6;
  if (ms > log.settings.perfthres) LogLine(kLogPrf, "%s %s %.03f msec.", name_, "", ms);
}

}  // namespace halcor::rulk
