/*
 * Turns log calls into one-line JSON entries and hands them to a rolling file writer. NewLocalLog
 * applies the options, checks the level, starts the writer and records a named file in a
 * process-wide table that FindLocalLog reads. The logging entry points filter by level, build a
 * message or already encoded members, and end in Emit, which adds the common members and makes one
 * Write call. Text is built in per-thread buffers, so encoding takes no lock. Emit has a buffer of
 * its own, because its callers pass it views into theirs.
 */
#include "brask/utils/logger.h"
#include "brask/utils/log_registry.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/json.h"
#include "brask/utils/logroll/logroll.h"
#include "brask/utils/std_logger.h"

namespace brask::utils {
namespace {

// Read once during static initialisation, so a child made by fork without exec keeps logging its
// parent's number.
const int64_t kGlobalPid = static_cast<int64_t>(::getpid());
// Above this many bytes a thread's entry buffer is given back after the entry (bounded memory).
constexpr std::size_t kKeptBuffer = 16384;

// A thread's reusable text buffer, emptied; given back to the heap at the end when an entry made
// it large.
struct ThreadBuffer {
  std::string& text;
  // Clearing at the start also drops text left behind by an entry that ended in an exception.
  explicit ThreadBuffer(std::string& t) : text(t) { text.clear(); }
  ~ThreadBuffer() {
    // clear() would keep the capacity; swapping with an empty temporary is what frees the memory.
    if (text.capacity() > kKeptBuffer) std::string().swap(text);
  }
};

const char* LevelText(LogLevel l) {
  switch (l) {
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kWarn:
      return "warn";
    case LogLevel::kError:
      return "error";
    case LogLevel::kDPanic:
      return "dpanic";
    default:
      return "none";
  }
}

// Logger lines keep "<", ">" and "&" as they are.
void AppendJsonString(std::string& out, std::string_view s) {
  base::AppendJsonString(out, s, /*html_safe=*/false);
}

// JSON has no literal for NaN or the infinities, so these become quoted strings. Finite values use
// fixed notation with no exponent: 1e21 comes out as 1000000000000000000000.
void AppendFloat(std::string& out, double f) {
  if (std::isnan(f)) {
    out += "\"NaN\"";
  } else if (std::isinf(f)) {
    out += f > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else {
    // Fixed notation of a double can need over 300 characters, for the largest values as well as
    // the smallest; 512 holds them, so the result's error code is not consulted.
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
    out.append(buf, r.ptr);
  }
}

std::string CallerText(const LogSite& loc) {
  std::string_view file = loc.file_name();
  auto last = file.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    auto prev = file.rfind('/', last - 1);
    file = prev == std::string_view::npos ? file : file.substr(prev + 1);
  }
  std::string out(file);
  out += ':';
  out += std::to_string(loc.line_no());
  return out;
}

// A write failure: reported on standard error, never to the caller.
void ReportWriteError(const base::Status& st) {
  WriteStderr(base::FormatTime(std::chrono::system_clock::now(),
                               "2006-01-02 15:04:05.000000000 -0700 MST") +
              " write error: " + st.text() + "\n");
}

}  // namespace

std::string FormatLogTime(std::chrono::system_clock::time_point t) {
  return base::FormatTime(t, "2006-01-02T15:04:05.000Z0700");
}

namespace {

// Appends FormatLogTime(t). Only the milliseconds change within a second, so each thread keeps
// the text of the last second it wrote (date and time, and the zone offset) and converts the
// calendar time once a second instead of on every entry.
void AppendLogTime(std::string& out, std::chrono::system_clock::time_point t) {
  struct Second {
    // No millisecond count divided by 1000 can reach this value, so a thread's first entry always
    // fills the cache.
    int64_t secs = INT64_MIN;
    std::string head;  // "2006-01-02T15:04:05"
    std::string zone;  // "Z" or "+0700"
  };
  thread_local Second last;
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  int64_t secs = ms / 1000, frac = ms % 1000;
  // Division truncates towards zero, so times before the epoch are moved down to the second they
  // fall in: -1 ms gives secs 0 and frac -1, corrected to secs -1 and frac 999.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  if (secs != last.secs) {
    const std::string whole = FormatLogTime(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(secs))));
    const std::size_t dot = whole.find('.');
    // The split relies on a dot followed by three digits. Text of another shape is written
    // uncached, through the full conversion.
    if (dot == std::string::npos || whole.size() < dot + 4) {
      out += FormatLogTime(t);
      return;
    }
    last.head = whole.substr(0, dot);
    // Skips the dot and three digits: with the dot at index 19, head is the first 19 characters
    // and the zone starts at index 23.
    last.zone = whole.substr(dot + 4);
    last.secs = secs;
  }
  out += last.head;
  out += '.';
  base::AppendLastDigits(out, static_cast<uint64_t>(frac), 3);
  out += last.zone;
}

}  // namespace

std::string LogValue::Base64(const unsigned char* p, std::size_t n) {
  static const char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  // Each step turns up to three bytes into four characters, with '=' in place of absent bytes.
  // Four bytes give one full group and one ending in "==", eight characters, matching the reserve
  // of (4 + 2) / 3 * 4.
  for (std::size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t{p[i]} << 16;
    if (i + 1 < n) v |= uint32_t{p[i + 1]} << 8;
    if (i + 2 < n) v |= p[i + 2];
    out += kTable[(v >> 18) & 63];
    out += kTable[(v >> 12) & 63];
    out += i + 1 < n ? kTable[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kTable[v & 63] : '=';
  }
  return out;
}

void LogValue::AppendJson(std::string& out) const {
  switch (kind_) {
    case Kind::kText:
      AppendJsonString(out, text());
      break;
    case Kind::kInt:
      out += std::to_string(i_);
      break;
    case Kind::kUint:
      out += std::to_string(u_);
      break;
    case Kind::kFloat:
      AppendFloat(out, f_);
      break;
    case Kind::kBool:
      out += b_ ? "true" : "false";
      break;
    case Kind::kNull:
      out += "null";
      break;
    case Kind::kTime:
      // For this kind i_ holds nanoseconds since the epoch, as set by the constructor, and must be
      // cast to the clock's own duration.
      AppendJsonString(out, FormatLogTime(std::chrono::system_clock::time_point(
                                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                    std::chrono::nanoseconds(i_)))));
      break;
  }
}

std::string LogValue::Plain() const {
  switch (kind_) {
    case Kind::kText:
      return std::string(text());
    case Kind::kInt:
      return std::to_string(i_);
    case Kind::kUint:
      return std::to_string(u_);
    case Kind::kFloat:
      return base::FormatFloat(f_);
    case Kind::kBool:
      return b_ ? "true" : "false";
    case Kind::kNull:
      return "<nil>";
    case Kind::kTime: {
      std::string s;
      AppendJson(s);
      // Strips the surrounding quotes that AppendJson added.
      return s.substr(1, s.size() - 2);
    }
  }
  return {};
}

// Each of these setters only captures its value; the returned function writes it when NewLocalLog
// runs. If a setting is given twice, the later one wins.
LogOption SetCaller(bool v) {
  return [v](LoggerCfg& c) { c.caller = v; };
}
LogOption SetAsync(bool v) {
  return [v](LoggerCfg& c) { c.async = v; };
}
LogOption SetLevel(std::string v) {
  // The captured string is const inside the lambda and is copied into the settings, so one option
  // can serve to build several loggers.
  return [v = std::move(v)](LoggerCfg& c) { c.log_level = v; };
}
LogOption SetFileName(std::string v) {
  return [v = std::move(v)](LoggerCfg& c) { c.file_name = v; };
}
LogOption SetMaxSize(int v) {
  return [v](LoggerCfg& c) { c.max_size = v; };
}
LogOption SetMaxBackups(int v) {
  return [v](LoggerCfg& c) { c.max_backups = v; };
}
LogOption SetMaxAge(int v) {
  return [v](LoggerCfg& c) { c.max_age = v; };
}
LogOption SetCacheMaxCount(int v) {
  return [v](LoggerCfg& c) { c.cache_max_count = v; };
}
LogOption SetBatchSize(int v) {
  return [v](LoggerCfg& c) { c.batch_size = v; };
}
LogOption SetWash(int v) {
  return [v](LoggerCfg& c) { c.wash = v; };
}

namespace {

struct LogTable {
  std::mutex mu;
  // Weak references: the table never keeps a logger alive.
  std::map<std::string, std::weak_ptr<Logger>> logs;  // guarded by mu; by normalised path
};

LogTable& Logs() {
  // Never deleted, so the table remains usable while static objects are destroyed at exit.
  static LogTable* t = new LogTable;  // process-wide: loggers of every component
  return *t;
}

// Normalises by text alone: "/a/./b/../c.log" becomes "/a/c.log", while symbolic links are not
// resolved. A relative name depends on the working directory at the time of the call. If no
// absolute path can be formed, the name itself is the key.
std::string NormalPath(const std::string& name) {
  std::error_code ec;
  auto p = std::filesystem::absolute(name, ec);
  if (ec) return name;
  return p.lexically_normal().string();
}

void RecordLocalLog(const std::string& name, const std::shared_ptr<Logger>& log) {
  LogTable& t = Logs();
  std::lock_guard lk(t.mu);
  std::erase_if(t.logs, [](const auto& e) { return e.second.expired(); });
  // A second logger on the same path replaces the first in the table, even if the first is still
  // alive.
  t.logs[NormalPath(name)] = log;
}

}  // namespace

std::shared_ptr<Logger> FindLocalLog(const std::string& file_name) {
  if (file_name.empty()) return nullptr;
  LogTable& t = Logs();
  std::lock_guard lk(t.mu);
  auto it = t.logs.find(NormalPath(file_name));
  // An entry may outlive its logger until the next RecordLocalLog; lock() then yields nullptr.
  return it == t.logs.end() ? nullptr : it->second.lock();
}

base::Result<std::shared_ptr<Logger>> NewLocalLog(const std::vector<LogOption>& opts) {
  LoggerCfg cfg;
  for (const auto& o : opts)
    if (o) o(cfg);
  std::string lvl = cfg.log_level;
  std::transform(lvl.begin(), lvl.end(), lvl.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  cfg.log_level = lvl;
  LogLevel level;
  if (lvl == "debug") {
    level = LogLevel::kDebug;
  } else if (lvl == "info") {
    level = LogLevel::kInfo;
  } else if (lvl == "warn") {
    level = LogLevel::kWarn;
  } else if (lvl == "error") {
    level = LogLevel::kError;
  } else if (lvl == "none") {
    level = LogLevel::kNone;
  } else {
    // An unset level lands here too, since its default is the empty string. Nothing has been
    // created or started at this point.
    return base::Status("params is illegal");
  }
  logroll::Options ro;
  ro.filename = cfg.file_name;
  ro.max_size = cfg.max_size;
  ro.max_backups = cfg.max_backups;
  ro.max_age = cfg.max_age;
  ro.async = cfg.async;
  ro.cache_max_count = cfg.cache_max_count;
  ro.batch_size = cfg.batch_size;
  ro.wash = cfg.wash;
  auto roll = std::make_unique<logroll::Logger>(std::move(ro));
  roll->Start();
  // The constructor is private and open to this friend function, but not to std::make_shared,
  // hence the plain new.
  auto log = std::shared_ptr<Logger>(new Logger(std::move(roll), level, cfg.caller));
  if (!cfg.file_name.empty()) RecordLocalLog(cfg.file_name, log);
  return log;
}

void StopLocalLog(Logger& log) { log.roll_->Stop(); }

Logger::Logger(std::unique_ptr<logroll::Logger> roll, LogLevel level, bool caller)
    : roll_(std::move(roll)), level_(level), caller_(caller) {}

// Defined here because the header only declares logroll::Logger, and unique_ptr needs the complete
// type to delete it.
Logger::~Logger() = default;

void Logger::Closeout() {
  loggerStd().Println("about to close logroll.");
  roll_->Stop();
}

// Does no level check; callers have done it. The members text goes in unescaped and must be empty
// or start with a comma. With the caller off, ,"hdl":7 ends an entry as ,"msg":"session
// done","pid":42,"hdl":7} and a newline.
void Logger::Emit(LogLevel l, const LogSite& loc, std::string_view msg, std::string_view members) {
  try {
    // Each thread encodes its entries into a buffer of its own that keeps its room between
    // entries. Nothing below logs through this logger again while the buffer is in use.
    thread_local std::string buffer;
    ThreadBuffer held(buffer);
    std::string& line = held.text;
    line.reserve(96 + msg.size() + members.size());
    line += "{\"level\":\"";
    line += LevelText(l);
    line += "\",\"ts\":\"";
    AppendLogTime(line, std::chrono::system_clock::now());
    line += '"';
    if (caller_) {
      line += ",\"caller\":";
      AppendJsonString(line, CallerText(loc));
    }
    line += ",\"msg\":";
    AppendJsonString(line, msg);
    line += ",\"pid\":";
    line += std::to_string(kGlobalPid);
    line += members;
    line += "}\n";
    base::Status st = roll_->Write(line);
    if (!st.ok()) ReportWriteError(st);
  } catch (...) {
    // Logging never fails towards its caller (allocation failure is the only source here).
  }
}

// Checks the level again because adapters such as LibraryLog call it directly.
void Logger::LogfArgs(LogLevel l, const LogMsg& t, const base::FmtArg* args, std::size_t n) {
  if (!Enabled(l)) return;
  std::string msg;
  try {
    if (n == 0) {
      // Without arguments the template is not parsed, so a message holding a literal "%" stays as
      // it is.
      msg.assign(t.text);
    } else if (t.text.empty()) {
      for (std::size_t i = 0; i < n; ++i) msg += args[i].v();
    } else {
      msg = base::SprintfArgs(t.text, args, n);
    }
  } catch (...) {
    msg.assign(t.text);
  }
  Emit(l, t.loc, msg, {});
}

void Logger::LogPairs(LogLevel l, const LogMsg& m, std::span<const LogField> kv) {
  if (!Enabled(l)) return;
  try {
    // Emit is the last step inside, so an exception while encoding the pairs drops the whole entry
    // and never writes half of one.
    LogPairsImpl(l, m, kv);
  } catch (...) {
    // Logging never fails towards its caller.
  }
}

void Logger::LogPairsImpl(LogLevel l, const LogMsg& m, std::span<const LogField> kv) {
  thread_local std::string buffer;
  ThreadBuffer held(buffer);
  std::string& members = held.text;
  for (const auto& f : kv) {
    members += ',';
    AppendJsonString(members, f.key);
    members += ':';
    f.value.AppendJson(members);
  }
  Emit(l, m.loc, m.text, members);
}

void Logger::LogAltArgs(LogLevel l, const LogMsg& m, std::span<const LogValue> kv) {
  if (!Enabled(l)) return;
  try {
    LogAltArgsImpl(l, m, kv);
  } catch (...) {
    // Logging never fails towards its caller.
  }
}

// Walks the list two at a time. For "sid", "s1", 7, true, "x" the first pair becomes a member, the
// pair at position 2 goes to the invalid list, and "x" at index 4 is the lone key. That writes two
// dpanic entries, then the entry itself with only sid.
void Logger::LogAltArgsImpl(LogLevel l, const LogMsg& m, std::span<const LogValue> kv) {
  thread_local std::string buffer;
  ThreadBuffer held(buffer);
  std::string& members = held.text;
  std::string invalid;
  bool odd = false;
  std::size_t odd_index = 0;
  for (std::size_t i = 0; i < kv.size();) {
    if (i == kv.size() - 1) {
      odd = true;
      odd_index = i;
      break;
    }
    const LogValue& key = kv[i];
    const LogValue& val = kv[i + 1];
    // Values the LogValue constructor turned into text, such as a Status, also count as text keys.
    if (key.kind() != LogValue::Kind::kText) {
      // The first bad pair opens the array; the closing bracket is added when the entry is
      // emitted.
      invalid += invalid.empty() ? "[" : ",";
      invalid += "{\"position\":" + std::to_string(i) + ",\"key\":";
      key.AppendJson(invalid);
      invalid += ",\"value\":";
      val.AppendJson(invalid);
      invalid += '}';
    } else {
      members += ',';
      AppendJsonString(members, key.text());
      members += ':';
      val.AppendJson(members);
    }
    i += 2;
  }
  // Level 3 passes for each level NewLocalLog accepts except "none".
  if (odd && Enabled(LogLevel::kDPanic)) {
    std::string ignored = ",\"ignored\":";
    kv[odd_index].AppendJson(ignored);
    Emit(LogLevel::kDPanic, m.loc, "Ignored key without a value.", ignored);
  }
  if (!invalid.empty() && Enabled(LogLevel::kDPanic)) {
    Emit(LogLevel::kDPanic, m.loc, "Ignored key-value pairs with non-string keys.",
         ",\"invalid\":" + invalid + "]");
  }
  Emit(l, m.loc, m.text, members);
}

// Takes only the call site from m. Written as an error so that it appears at each configurable
// level except "none".
void Logger::StartEntry(const LogMsg& m) {
  if (!Enabled(LogLevel::kError)) return;
  Emit(LogLevel::kError, m.loc, " Ostrane log file start", {});
}

}  // namespace brask::utils
