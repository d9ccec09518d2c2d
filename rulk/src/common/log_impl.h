#pragma once
// Log_Impl_T<IO, LOCK, CFG>: the template log of the resource store library and of the
// configuration-centre SDK. One line per call: filtered by level and by the include and exclude
// lists, prefixed by time, level, process, thread and subject as the style bits say, appended to
// the log file under the log's lock (rolled into dated backups past maxsize), optionally echoed
// on standard output; the file is framed by a banner and a trailer.
//
// Each instantiation is a process singleton (instance()), made by create_log_singleton; code that
// logs reads the pointer and does nothing while it is null. Any thread may log. The file, its
// size check, rollover, flushes and the settings re-read run under the log's lock; the level and
// filter checks and the console echo do not: the settings a re-read may change are atomics,
// read once per line. open, close and the singleton's creation and release are not locked: their
// owners run them once from start-up and shutdown.
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <memory>
#include <pthread.h>
#include <string>
#include <vector>

#include "base/clock.h"
#include "rulk/src/common/log_cfg.h"
#include "rulk/src/common/log_io.h"

namespace rulk::common {

// Size of the line and format buffers, terminator included: longer texts are cut.
inline constexpr std::size_t kLogLineBuffer = 81920;

// Level name of a level value: 0 and 1 "CRT", a single bit its own name, several bits the name of
// the smallest bit value not below it, above 256 (or negative) "UNK".
const char* log_level_name(int level);
// Local time texts: for a file name "%Y-%m-%d_%H-%M-%S", else "%y/%m/%d-%H:%M:%S mmm" (long) or
// "%H:%M:%S mmm" (short).
std::string log_time_text(base::Clock::wall_time_point t, bool for_file_name, bool short_form);
// The wide and narrow forms of a text in the current locale; a character that does not convert
// is carried one byte per character.
std::wstring log_widen(const char* text);
std::string log_narrow(const wchar_t* text);
// Backup name of a log file at time t: the name up to the extension of its last component,
// "_", the file-name time text, ".log".
std::string log_backup_name(const std::string& file, base::Clock::wall_time_point t);

template <typename IO, typename LOCK, typename CFG>
class Log_Impl_T {
 public:
  // clock: of time texts, settings checks and nothing else; it outlives the log.
  explicit Log_Impl_T(base::Clock& clock)
      : cfg_(std::make_unique<CFG>("qorv.log", "Running Information", 0)), clock_(&clock) {}
  Log_Impl_T(const Log_Impl_T&) = delete;
  Log_Impl_T& operator=(const Log_Impl_T&) = delete;
  virtual ~Log_Impl_T() { close(); }

  // The process singleton of this instantiation, null until created.
  static Log_Impl_T* instance() { return singleton_.load(std::memory_order_acquire); }

  // Creates and opens the singleton with a copy of cfg (and io, when given). A second call
  // while one exists returns 0 and changes nothing. 0 or the error of open.
  static int create_log_singleton(const CFG& cfg, IO* io = nullptr, void* word = nullptr) {
    if (instance() != nullptr) return 0;
    CFG copy(cfg);
    auto* log = new Log_Impl_T(base::Clock::Real());
    singleton_.store(log, std::memory_order_release);
    ++open_count_;
    return log->open(&copy, io, word);
  }
  // Counts one owner off; the last one closes the singleton's file and clears the pointer. The
  // object itself is kept (retired, never freed): a thread that read the pointer just before
  // may still be logging through it, and such lines are simply dropped. The remaining count.
  static int release_log_singleton() {
    Log_Impl_T* log = instance();
    if (log == nullptr) return 0;
    if (--open_count_ > 0) return open_count_;
    open_count_ = 0;
    singleton_.store(nullptr, std::memory_order_release);
    log->retire();
    static auto* retired = new std::vector<Log_Impl_T*>();  // reachable until the process ends
    retired->push_back(log);
    return 0;
  }

  // Closes what was open and opens with cfg (copied) and io (not owned), either may be null.
  // 0 or the system error number of the file open; the log lives on without a file then.
  virtual int open(const CFG* cfg, IO* io, void* word);
  // Writes the trailer, closes and forgets the file and the lock it owns. 0.
  virtual int close();
  virtual int lock() { return lock_ != nullptr ? lock_->lock(-1) : -1; }
  virtual int unlock() { return lock_ != nullptr ? lock_->unlock() : -1; }
  virtual void log_msg_i(const char* subject, int level, int style, const char* text);
  virtual void log_msg_i_w(const wchar_t* subject, int level, int style, const wchar_t* text);
  virtual void log(int level, const char* text) { log_msg_i(nullptr, level, 0, text); }
  virtual void log_w(int level, const wchar_t* text) { log_msg_i_w(nullptr, level, 0, text); }
  // Bytes written as they are; -1 without a file object.
  virtual long write_raw(const void* bytes, std::size_t length);
  virtual void write_separator(char c);
  virtual char* format_hex(unsigned value, char* buffer, std::size_t length) {
    if (length > 8) std::snprintf(buffer, length, "%8x", value);
    return buffer;
  }
  virtual const char* level_name(int level) { return log_level_name(level); }
  virtual std::size_t mask_bytes(void*, std::size_t length) { return length; }
  virtual bool subject_enabled(int bit) {
    return bit >= 32 || bit < 0 || ((static_cast<unsigned>(cfg_->subjects) >> bit) & 1u) != 0;
  }
  virtual int available() { return 1; }
  virtual void write_header(bool created);
  virtual void write_trailer(bool end);
  virtual void rollover();
  virtual std::string time_text(bool for_file_name, bool short_form) {
    return log_time_text(clock_->WallNow(), for_file_name, short_form);
  }
  virtual void check_config();

  // The live settings, as the filters read them (a settings re-read may change them).
  int output() const { return output_.load(std::memory_order_relaxed); }
  int level() const { return level_.load(std::memory_order_relaxed); }
  int console_level() const { return console_level_.load(std::memory_order_relaxed); }
  int style() const { return style_.load(std::memory_order_relaxed); }
  bool flush_each_line() const { return flush_.load(std::memory_order_relaxed); }
  int perfthres() const { return perfthres_.load(std::memory_order_relaxed); }
  // The record as opened; the six live settings above may have moved on since. Not for use
  // while other threads log.
  const CFG& cfg() const { return *cfg_; }
  // Writes the trailer and closes the file under the lock, and stops every output; the lock
  // stays, so that writers still holding the object stay safe.
  void retire() {
    output_.store(0, std::memory_order_relaxed);
    level_.store(0, std::memory_order_relaxed);
    close_file();
  }
  // Writes the trailer of a file the log owns, closes it and forgets it, under the lock.
  void close_file() {
    if (io_ == nullptr) return;
    lock();
    if (own_io_) {
      if (cfg_->head) write_trailer(true);
      io_->close();
      if (!io_->external()) delete io_;
    }
    io_ = nullptr;
    own_io_ = false;
    unlock();
  }
  // Flushes the file under the lock (the error, warning and critical front-ends do).
  void flush_file() {
    lock();
    if (io_ != nullptr) io_->flush();
    unlock();
  }

 private:
  void load_live() {
    output_.store(cfg_->output, std::memory_order_relaxed);
    level_.store(cfg_->level, std::memory_order_relaxed);
    console_level_.store(cfg_->console_level, std::memory_order_relaxed);
    style_.store(cfg_->style, std::memory_order_relaxed);
    flush_.store(cfg_->flush, std::memory_order_relaxed);
    perfthres_.store(cfg_->perfthres, std::memory_order_relaxed);
  }
  bool filtered_out(const char* subject, const char* text) const;
  // Writes a built line to the file (rolling over first when it would pass maxsize) and flushes
  // when configured; under the lock.
  void write_line(const char* line, std::size_t length, bool wide);
  // One entry of log_msg_i (wide false) or log_msg_i_w (wide true, its texts narrowed), after
  // the settings check: filtered, formatted and written to the outputs.
  void log_entry(const char* subject, int level, int style, const char* text, bool wide);
  void write_text(const char* text);  // banner and trailer texts

  static inline std::atomic<Log_Impl_T*> singleton_{nullptr};
  static inline int open_count_ = 0;

  std::unique_ptr<CFG> cfg_;
  IO* io_ = nullptr;
  bool own_io_ = false;
  Log_Mutex* lock_ = nullptr;
  bool own_lock_ = false;
  std::atomic<std::time_t> last_check_{0};  // written under the lock
  base::Clock* clock_;                      // not owned
  std::atomic<int> output_{0};
  std::atomic<int> level_{0};
  std::atomic<int> console_level_{0};
  std::atomic<int> style_{0};
  std::atomic<bool> flush_{false};
  std::atomic<int> perfthres_{0};
};

// The line buffer of this thread, kLogLineBuffer bytes (the format buffer is a second one).
char* log_line_buffer();
char* log_format_buffer();

// Level front-ends: nothing when log is null, its output is 0 or the level is not in its level
// set; else the text, formatted printf-wise (cut to kLogLineBuffer - 1 bytes), is logged with
// no subject. CRT, ERR and WAN flush the file.
template <typename Log>
void log_v(Log* log, int level, const char* format, va_list args) {
  if (log == nullptr || log->output() == 0) return;
  char* buf = log_format_buffer();
  buf[0] = '\0';
  if ((level & log->level()) != 0) std::vsnprintf(buf, kLogLineBuffer, format, args);
  log->log_msg_i(nullptr, level, 0, buf);
  if (level == LOG_CRT || level == LOG_ERR || level == LOG_WAN) log->flush_file();
}

// True when a line of level would be written: the cheap test callers make before they build
// the line's arguments. It runs the settings re-read first, as writing a line does.
template <typename Log>
bool log_enabled(Log* log, int level) {
  if (log == nullptr || log->output() == 0) return false;
  if (!log->cfg().cf_asyn) log->check_config();
  return log->output() != 0 && (level & log->level()) != 0;
}

#define RULK_LOG_FRONT_END(name, bit)                                                  \
  template <typename Log>                                                              \
  __attribute__((format(printf, 2, 3))) void name(Log* log, const char* format, ...) { \
    if (log == nullptr) return;                                                        \
    va_list args;                                                                      \
    va_start(args, format);                                                            \
    log_v(log, bit, format, args);                                                     \
    va_end(args);                                                                      \
  }
RULK_LOG_FRONT_END(log_critical, LOG_CRT)
RULK_LOG_FRONT_END(log_error, LOG_ERR)
RULK_LOG_FRONT_END(log_warning, LOG_WAN)
RULK_LOG_FRONT_END(log_info, LOG_INF)
RULK_LOG_FRONT_END(log_debug, LOG_DBG)
RULK_LOG_FRONT_END(log_perf, LOG_PRF)
RULK_LOG_FRONT_END(log_trace, LOG_TRC)
#undef RULK_LOG_FRONT_END

// Writes "<name> | enter." at construction and "<name> | leave." at destruction (every way
// out) through Log's singleton, at the trace level; nothing while the singleton is null.
template <typename Log>
class trace_scope {
 public:
  explicit trace_scope(const char* name) : name_(name) {
    Log* log = Log::instance();
    if (log_enabled(log, LOG_TRC)) log_trace(log, "%s | enter.", name_);
  }
  ~trace_scope() { trace_leave(); }
  trace_scope(const trace_scope&) = delete;
  trace_scope& operator=(const trace_scope&) = delete;
  void trace_leave() {
    if (left_) return;
    left_ = true;
    Log* log = Log::instance();
    if (log_enabled(log, LOG_TRC)) log_trace(log, "%s | leave.", name_);
  }

 private:
  const char* name_;
  bool left_ = false;
};

// Times a scope on clock. At its end (or at stop(), which fixes the value), while Log's
// singleton exists, "<name> <detail> <ms> msec." is logged at level when threshold_ms > 0 and
// the time exceeds it, and with log_perf when the log's perfthres > 0 and the time exceeds that.
// out, when given, receives the nanoseconds.
template <typename Log>
class perf_scope {
 public:
  perf_scope(const char* name, const char* detail, int level, int threshold_ms,
             std::int64_t* out = nullptr, base::Clock& clock = base::Clock::Real())
      : detail_(detail != nullptr ? detail : ""),
        level_(level),
        threshold_ms_(threshold_ms),
        out_(out),
        clock_(clock),
        start_(clock.Now()) {
    std::snprintf(name_, sizeof name_, "%s", name != nullptr ? name : "");
  }
  ~perf_scope() { perf_leave(); }
  perf_scope(const perf_scope&) = delete;
  perf_scope& operator=(const perf_scope&) = delete;

  // Stops the clock; later calls change nothing. The nanoseconds measured.
  std::int64_t stop() {
    if (!stopped_) {
      stopped_ = true;
      const auto us =
          std::chrono::duration_cast<std::chrono::microseconds>(clock_.Now() - start_).count();
      nanos_ = static_cast<std::int64_t>(us) * 1000;
    }
    return nanos_;
  }
  void perf_leave() {
    if (left_) return;
    left_ = true;
    const std::int64_t ns = stop();
    if (out_ != nullptr) *out_ = ns;
    Log* log = Log::instance();
    if (log == nullptr) return;
    const double ms = static_cast<double>(ns) * 1e-6;
    const bool at_level = threshold_ms_ > 0 && ms > threshold_ms_;
    const bool at_perf = log->perfthres() > 0 && ms > log->perfthres();
    if (!at_level && !at_perf) return;  // the line is formatted only when it is written
    char line[256];
    std::snprintf(line, sizeof line, "%s %s %.03f msec.", name_, detail_, ms);
    if (at_level) log->log(level_, line);
    if (at_perf) log_perf(log, "%s", line);
  }

 private:
  char name_[60];
  const char* detail_;
  int level_;
  int threshold_ms_;
  std::int64_t* out_;
  base::Clock& clock_;
  base::Clock::time_point start_;
  bool stopped_ = false;
  bool left_ = false;
  std::int64_t nanos_ = 0;
};

// The two logs of the resource store library: its own ("qorv.log") and the SDK's.
struct __LOG_TOK_Log_IO_FILE_sr_logLog_IO_FILE__ {};
struct __LOG_TOK_Log_IO_FILE_tarvel_logLog_IO_FILE__ {};
using Log_Cfg_Rec = Log_Cfg_T<Log_Cfg_Heap_Reg, Log_Cfg>;
using Rulk_Log_IO = Log_Uni_Type<Log_IO_FILE, __LOG_TOK_Log_IO_FILE_sr_logLog_IO_FILE__>;
using Tarvel_Log_IO = Log_Uni_Type<Log_IO_FILE, __LOG_TOK_Log_IO_FILE_tarvel_logLog_IO_FILE__>;
using Rulk_Log = Log_Impl_T<Rulk_Log_IO, Log_Thread_Mutex, Log_Cfg_Rec>;
using Tarvel_Log = Log_Impl_T<Tarvel_Log_IO, Log_Thread_Mutex, Log_Cfg_Rec>;
// The only two instantiations: their members are defined in log_impl.cc.
extern template class Log_Impl_T<Rulk_Log_IO, Log_Thread_Mutex, Log_Cfg_Rec>;
extern template class Log_Impl_T<Tarvel_Log_IO, Log_Thread_Mutex, Log_Cfg_Rec>;

}  // namespace rulk::common
