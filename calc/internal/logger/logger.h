#pragma once
// The metering client's own levelled, structured logger.
//
//   calc::logger::ConfigOption o{.Level = "info", .LogPath = "calc.log"};
//   if (auto st = calc::logger::L(o); !st.ok()) ...;
//   if (auto* log = calc::logger::Current()) log->Info("calc sdk init success");
//
// One entry per line, either a JSON object (keys "level", "ts", "logger", "caller", "msg", then
// the fields) or a console line (the same values separated by tabs, fields as one JSON object).
// "ts" is ISO-8601 local time with milliseconds and zone offset; "caller" is the last directory
// and file name of the code that called the log function, and its line. Within each second, of
// the entries with the same level and message the first 100 are written, then every 100th.
// Output: the file LogPath (appended, created when missing) and, with ConsolePrint, standard
// error; a failed write goes to standard error.
// Thread-safety: every operation may run on any thread; a line is written under one mutex.
// The process logger (L, Current, Flush) is made once and lives to process end.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include "base/source_location.h"
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/status.h"

namespace calc::logger {

enum class LogFormat : uint8_t { kJSON = 0, kConsole = 1 };

struct ConfigOption {
  std::string Level;          // "debug", "info", "warn", "error"; anything else: info
  std::string LogPath;        // log file; must be openable (an empty path fails)
  bool ConsolePrint = false;  // also write to standard error
  LogFormat Format = LogFormat::kJSON;
};

enum class Level { kDebug = 0, kInfo, kWarn, kError, kFatal };

// A JSON text written as it stands (an object or array that was encoded elsewhere).
struct RawJson {
  std::string text;
};

struct Field {
  std::string_view key;
  std::variant<std::string, int64_t, bool, RawJson> value;
  Field(std::string_view k, std::string v) : key(k), value(std::move(v)) {}
  Field(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  Field(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  Field(std::string_view k, int64_t v) : key(k), value(v) {}
  Field(std::string_view k, int v) : key(k), value(int64_t{v}) {}
  Field(std::string_view k, bool v) : key(k), value(v) {}
  Field(std::string_view k, RawJson v) : key(k), value(std::move(v)) {}
};
using Fields = std::initializer_list<Field>;

// Where lines go. Write gets one whole line with its line feed.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual base::Status Write(std::string_view line) = 0;
  virtual base::Status Sync() = 0;
};

class Logger {
 public:
  // clock: for "ts" and sampling; null: the real clock (it outlives the logger).
  Logger(Level min, LogFormat format, std::vector<std::shared_ptr<Sink>> sinks,
         base::Clock* clock = nullptr);

  bool Enabled(Level l) const { return l >= min_; }
  void Log(Level l, std::string_view msg, Fields fields, const base::SourceLocation& at);

  void Debug(std::string_view msg, Fields f = {},
             base::SourceLocation at = base::SourceLocation::current()) {
    if (Enabled(Level::kDebug)) Log(Level::kDebug, msg, f, at);
  }
  void Info(std::string_view msg, Fields f = {},
            base::SourceLocation at = base::SourceLocation::current()) {
    if (Enabled(Level::kInfo)) Log(Level::kInfo, msg, f, at);
  }
  void Warn(std::string_view msg, Fields f = {},
            base::SourceLocation at = base::SourceLocation::current()) {
    if (Enabled(Level::kWarn)) Log(Level::kWarn, msg, f, at);
  }
  void Error(std::string_view msg, Fields f = {},
             base::SourceLocation at = base::SourceLocation::current()) {
    if (Enabled(Level::kError)) Log(Level::kError, msg, f, at);
  }
  // Writes at fatal level; the process goes on (nothing in the client calls it).
  void Fatal(std::string_view msg, Fields f = {},
             base::SourceLocation at = base::SourceLocation::current()) {
    Log(Level::kFatal, msg, f, at);
  }

  // Writes out what the sinks buffer; the first failure is returned.
  base::Status Sync();

 private:
  bool Sampled(Level l, std::string_view msg, base::Clock::time_point now);

  const Level min_;
  const LogFormat format_;
  const std::vector<std::shared_ptr<Sink>> sinks_;
  base::Clock& clock_;
  std::mutex mu_;
  base::Clock::time_point window_{};                // guarded by mu_
  std::unordered_map<std::string, uint64_t> seen_;  // guarded by mu_; level+msg -> count
};

// The level a configured text gives: exact lower-case names, anything else info.
Level ParseLevel(std::string_view text);

// A file opened for appending (created 0644 when missing).
base::Result<std::shared_ptr<Sink>> FileSink(const std::string& path);
std::shared_ptr<Sink> StderrSink();

// Builds a logger from cfg: the file LogPath plus standard error with ConsolePrint.
base::Result<std::shared_ptr<Logger>> NewLogger(const ConfigOption& cfg,
                                                base::Clock* clock = nullptr);

// The process logger: L makes it once (later settings are ignored); Current is null before.
base::Status L(const ConfigOption& cfg);
Logger* Current();
// Syncs the process logger; on failure writes "logger sync error : <err>" to standard output.
base::Status Flush();

}  // namespace calc::logger
