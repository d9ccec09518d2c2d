#pragma once
// Logger: the framework's JSON file logger. Each entry is one JSON object on one line
// ("level", "ts", "caller" when on, "msg", "pid", then the call's pairs), written through the
// rolling writer (brask/utils/logroll) to a size-rotated file. Built only by NewLocalLog.
//
//   auto log = NewLocalLog({SetLevel("info"), SetFileName("/log/server/brask.log")});
//   (*log)->Infof("listening on %v:%d", ip, port);
//   (*log)->Infow("session done", {{"hdl", hdl}, {"errNum", 5}});   // pairs
//   (*log)->Errorw("failed", "sid", sid, "errInfo", st);             // alternating keys, values
//
// Thread-safety: every operation may run on any thread at once; each entry reaches the writer as
// one write, so lines never interleave. Logging never fails towards the caller, never throws and
// never blocks on the file in the default asynchronous mode (a failed write is reported on
// standard error, or by the writer on standard output in asynchronous mode). An entry below the
// configured level costs a comparison: nothing is formatted or encoded.
// Ownership: shared (std::shared_ptr); lives as long as its last holder. Closeout / StopLocalLog
// stop the writer's flush task and write out what is buffered; they do not close the file.
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/status.h"

namespace brask::utils {

namespace logroll {
class Logger;
}

enum class LogLevel : int {
  kDebug = -1,
  kInfo = 0,
  kWarn = 1,
  kError = 2,
  kDPanic = 3,
  kNone = 100
};

// Settings collected before the logger is built; the defaults are the values shown.
struct LoggerCfg {
  std::string log_level;     // "debug", "info", "warn", "error", "none" in any case (required)
  std::string file_name;     // empty: the writer's default name
  int max_size = 0;          // megabytes before rotation; 0 means 100
  int max_backups = 0;       // rotated files kept; 0 keeps all
  int max_age = 0;           // days a rotated file survives; 0 keeps them
  bool async = true;         // buffered writing through the writer's flush task
  int cache_max_count = -1;  // asynchronous buffer limit in bytes; -1 no limit
  int batch_size = 16384;    // flush once more than this many entries wait
  int wash = 60;             // seconds after which the buffer is written anyway
  bool caller = false;       // add "caller" to every entry
};
using LogOption = std::function<void(LoggerCfg&)>;

LogOption SetCaller(bool v);
LogOption SetAsync(bool v);
LogOption SetLevel(std::string v);
LogOption SetFileName(std::string v);
LogOption SetMaxSize(int v);
LogOption SetMaxBackups(int v);
LogOption SetMaxAge(int v);
LogOption SetCacheMaxCount(int v);
LogOption SetBatchSize(int v);
LogOption SetWash(int v);

// A source location (file and line) taken at the call site; works with g++ and clang alike.
struct LogSite {
  const char* file = "";
  unsigned line = 0;
  const char* file_name() const { return file; }
  unsigned line_no() const { return line; }
};

// The message (or template) of a log call together with the caller's source location.
struct LogMsg {
  template <typename S>
  requires std::is_convertible_v<const S&, std::string_view> LogMsg(
      const S& s, const char* file = __builtin_FILE(),  // NOLINT: implicit on purpose
      unsigned line = __builtin_LINE())
      : text(s), loc{file, line} {}
  std::string_view text;
  LogSite loc;
};

// One value of a key/value pair: text, numbers and booleans as JSON values, durations as seconds,
// points in time like "ts", errors as their text ("<nil>" absent), byte lists as Base64, anything
// else in its %v text form. Text arguments are referred to, not copied: a LogValue lives only
// for the call it is made for.
class LogValue {
 public:
  enum class Kind { kText, kInt, kUint, kFloat, kBool, kNull, kTime };

  template <typename T>
  requires(!std::is_same_v<std::decay_t<T>, LogValue>)
      LogValue(const T& v) {  // NOLINT: implicit on purpose
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, bool>) {
      kind_ = Kind::kBool;
      b_ = v;
    } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
      kind_ = Kind::kNull;
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      kind_ = Kind::kText;
      if constexpr (std::is_pointer_v<std::remove_cvref_t<T>>) {
        sv_ = v ? std::string_view(v) : std::string_view();
      } else {
        sv_ = std::string_view(v);
      }
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
      kind_ = Kind::kInt;
      i_ = v;
    } else if constexpr (std::is_integral_v<D>) {
      kind_ = Kind::kUint;
      u_ = v;
    } else if constexpr (std::is_floating_point_v<D>) {
      kind_ = Kind::kFloat;
      f_ = static_cast<double>(v);
    } else if constexpr (IsDuration<D>::value) {
      kind_ = Kind::kFloat;
      f_ = std::chrono::duration<double>(v).count();
    } else if constexpr (std::is_same_v<D, std::chrono::system_clock::time_point>) {
      kind_ = Kind::kTime;
      i_ = std::chrono::duration_cast<std::chrono::nanoseconds>(v.time_since_epoch()).count();
    } else if constexpr (std::is_same_v<D, base::Status>) {
      Own(v.ToString());
    } else if constexpr (std::is_same_v<D, std::vector<uint8_t>> ||
                         std::is_same_v<D, std::vector<std::byte>>) {
      Own(Base64(reinterpret_cast<const unsigned char*>(v.data()), v.size()));
    } else {
      Own(base::V(v));
    }
  }

  Kind kind() const { return kind_; }
  std::string_view text() const { return owned_ ? std::string_view(own_) : sv_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  bool b() const { return b_; }
  // The value as a JSON value (text escaped, non-UTF-8 bytes as U+FFFD).
  void AppendJson(std::string& out) const;
  // The value in its plain text form (as %v prints it).
  std::string Plain() const;

  static std::string Base64(const unsigned char* p, std::size_t n);

 private:
  template <typename X>
  struct IsDuration : std::false_type {};
  template <typename R, typename P>
  struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

  void Own(std::string s) {
    kind_ = Kind::kText;
    own_ = std::move(s);
    owned_ = true;
  }

  Kind kind_ = Kind::kNull;
  bool owned_ = false;
  bool b_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string_view sv_;
  std::string own_;
};

struct LogField {
  std::string_view key;
  LogValue value;
};

class Logger {
 public:
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool Enabled(LogLevel l) const { return static_cast<int>(l) >= static_cast<int>(level_); }

  // Formatted entries: no values -> the template as is; empty template -> the values' text forms
  // run together; else the template formatted with the values (%v %d %s ... as base::Sprintf).
  template <typename... A>
  void Debugf(LogMsg t, const A&... a) {
    Logf(LogLevel::kDebug, t, a...);
  }
  template <typename... A>
  void Infof(LogMsg t, const A&... a) {
    Logf(LogLevel::kInfo, t, a...);
  }
  template <typename... A>
  void Warnf(LogMsg t, const A&... a) {
    Logf(LogLevel::kWarn, t, a...);
  }
  template <typename... A>
  void Errorf(LogMsg t, const A&... a) {
    Logf(LogLevel::kError, t, a...);
  }
  template <typename... A>
  void Printf(LogMsg t, const A&... a) {
    Logf(LogLevel::kInfo, t, a...);
  }

  // Key/value entries, either as pairs {{"k", v}, ...} or as alternating keys and values. In the
  // alternating form a lone last key and keys that are not text are reported in a "dpanic" entry
  // written just before the entry itself.
  void Debugw(LogMsg m, std::initializer_list<LogField> kv) { Logw(LogLevel::kDebug, m, kv); }
  void Infow(LogMsg m, std::initializer_list<LogField> kv) { Logw(LogLevel::kInfo, m, kv); }
  void Warnw(LogMsg m, std::initializer_list<LogField> kv) { Logw(LogLevel::kWarn, m, kv); }
  void Errorw(LogMsg m, std::initializer_list<LogField> kv) { Logw(LogLevel::kError, m, kv); }
  template <typename... A>
  void Debugw(LogMsg m, const A&... kv) {
    LogAlt(LogLevel::kDebug, m, kv...);
  }
  template <typename... A>
  void Infow(LogMsg m, const A&... kv) {
    LogAlt(LogLevel::kInfo, m, kv...);
  }
  template <typename... A>
  void Warnw(LogMsg m, const A&... kv) {
    LogAlt(LogLevel::kWarn, m, kv...);
  }
  template <typename... A>
  void Errorw(LogMsg m, const A&... kv) {
    LogAlt(LogLevel::kError, m, kv...);
  }

  // One "error" entry " Ostrane log file start"; message and pairs are ignored.
  template <typename... A>
  void Start(LogMsg m, const A&...) {
    StartEntry(m);
  }

  // Prints "about to close logroll." on standard error, then stops the writer (writes the buffer).
  void Closeout();

  // Used by the entry points above; public so that adapters can forward pre-built argument lists.
  void LogfArgs(LogLevel l, const LogMsg& t, const base::FmtArg* args, std::size_t n);
  void LogPairs(LogLevel l, const LogMsg& m, std::span<const LogField> kv);
  void LogAltArgs(LogLevel l, const LogMsg& m, std::span<const LogValue> kv);

 private:
  friend base::Result<std::shared_ptr<Logger>> NewLocalLog(const std::vector<LogOption>& opts);
  friend void StopLocalLog(Logger& log);
  Logger(std::unique_ptr<logroll::Logger> roll, LogLevel level, bool caller);

  template <typename... A>
  void Logf(LogLevel l, const LogMsg& t, const A&... a) {
    if (!Enabled(l)) return;
    if constexpr (sizeof...(A) == 0) {
      LogfArgs(l, t, nullptr, 0);
    } else {
      const base::FmtArg list[] = {base::FmtArg(a)...};
      LogfArgs(l, t, list, sizeof...(A));
    }
  }
  void Logw(LogLevel l, const LogMsg& m, std::initializer_list<LogField> kv) {
    if (!Enabled(l)) return;
    LogPairs(l, m, std::span<const LogField>(kv.begin(), kv.size()));
  }
  template <typename... A>
  void LogAlt(LogLevel l, const LogMsg& m, const A&... kv) {
    if (!Enabled(l)) return;
    if constexpr (sizeof...(A) == 0) {
      LogAltArgs(l, m, {});
    } else {
      const LogValue list[] = {LogValue(kv)...};
      LogAltArgs(l, m, std::span<const LogValue>(list, sizeof...(A)));
    }
  }
  void StartEntry(const LogMsg& m);
  void LogPairsImpl(LogLevel l, const LogMsg& m, std::span<const LogField> kv);
  void LogAltArgsImpl(LogLevel l, const LogMsg& m, std::span<const LogValue> kv);
  // Encodes and writes one entry; extra members are already-encoded ,"k":v text.
  void Emit(LogLevel l, const LogSite& loc, std::string_view msg, std::string_view members);

  const std::unique_ptr<logroll::Logger> roll_;
  const LogLevel level_;
  const bool caller_;
};

// Builds a logger from the options, applied in order. "params is illegal" for a bad level.
base::Result<std::shared_ptr<Logger>> NewLocalLog(const std::vector<LogOption>& opts);
template <typename... O>
requires(std::is_convertible_v<O, LogOption>&&...)
    base::Result<std::shared_ptr<Logger>> NewLocalLog(O&&... opts) {
  return NewLocalLog(std::vector<LogOption>{LogOption(std::forward<O>(opts))...});
}
// Stops the logger's writer without printing anything.
void StopLocalLog(Logger& log);

// The "ts" text of a point in time: local time with milliseconds and the zone offset (or Z).
std::string FormatLogTime(std::chrono::system_clock::time_point t);

// Adapter that lets the telemetry libraries log through a framework Logger.
class customLogImpl {
 public:
  explicit customLogImpl(std::shared_ptr<Logger> log) : log_(std::move(log)) {}
  template <typename... A>
  void Infof(LogMsg t, const A&... a) {
    if (log_) log_->Infof(t, a...);
  }
  template <typename... A>
  void Debugf(LogMsg t, const A&... a) {
    if (log_) log_->Debugf(t, a...);
  }
  template <typename... A>
  void Errorf(LogMsg t, const A&... a) {
    if (log_) log_->Errorf(t, a...);
  }
  // The arguments joined in their plain form, without a format.
  template <typename... A>
  void Info(const A&... a) {
    if (log_) log_->Infof("", a...);
  }
  template <typename... A>
  void Debug(const A&... a) {
    if (log_) log_->Debugf("", a...);
  }
  template <typename... A>
  void Error(const A&... a) {
    if (log_) log_->Errorf("", a...);
  }
  const std::shared_ptr<Logger>& logger() const { return log_; }

 private:
  std::shared_ptr<Logger> log_;
};
inline customLogImpl NewLogImpl(std::shared_ptr<Logger> log) {
  return customLogImpl(std::move(log));
}

}  // namespace brask::utils
