/*
 * Turns a log call into one text line, JSON or tab-separated, and hands it to a list of sinks. An
 * entry passes the sampler first, so a dropped one costs no formatting; then its fields, time and
 * caller are rendered and the line goes to the sinks in turn. The process-wide logger is built
 * once under a mutex and published through an atomic pointer, so readers take no lock.
 */
#include "calc/internal/logger/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

namespace calc::logger {
namespace {

constexpr uint64_t kFirst = 100;       // entries per second and key written in full
constexpr uint64_t kThereafter = 100;  // then every 100th

const char* LevelName(Level l) {
  switch (l) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
  }
  return "info";
}

// "2026-05-01T10:00:00.123+0200"
std::string IsoTime(base::Clock::wall_time_point t) {
  const auto since = t.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  // since - secs is the part below one second, so 10:00:00.007 gives 7, which %03d pads to 007.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  // localtime_r fills this local tm; localtime would share one buffer between threads that log at
  // once.
  localtime_r(&tt, &tm);
  char date[32];
  char zone[8];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z", &tm);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03d%s", date, static_cast<int>(ms), zone);
  return out;
}

// The last directory and the file name of a source path, and the line.
std::string Caller(const base::SourceLocation& at) {
  std::string_view f = at.file_name();
  std::size_t cut = f.rfind('/');
  // For a/logger/x.cc, cut is 8 and the second search finds 1, leaving logger/x.cc. With fewer
  // than two slashes the path stays whole; cut > 0 keeps cut - 1 from wrapping round.
  if (cut != std::string_view::npos && cut > 0) {
    std::size_t dir = f.rfind('/', cut - 1);
    if (dir != std::string_view::npos) f = f.substr(dir + 1);
  }
  return std::string(f) + ":" + std::to_string(at.line());
}

void PutField(nlohmann::ordered_json& obj, const Field& f) {
  const std::string key(f.key);
  if (auto* s = std::get_if<std::string>(&f.value)) {
    obj[key] = *s;
  } else if (auto* i = std::get_if<int64_t>(&f.value)) {
    obj[key] = *i;
  } else if (auto* b = std::get_if<bool>(&f.value)) {
    obj[key] = *b;
  } else {
    const auto& raw = std::get<RawJson>(f.value).text;
    // The false turns exceptions off: text that is not valid JSON comes back discarded and is
    // stored as a plain string.
    auto parsed = nlohmann::ordered_json::parse(raw, nullptr, false);
    if (parsed.is_discarded())
      obj[key] = raw;
    else
      obj[key] = std::move(parsed);
  }
}

class FdSink final : public Sink {
 public:
  FdSink(int fd, bool own) : fd_(fd), own_(own) {}
  ~FdSink() override {
    if (own_) ::close(fd_);
  }
  base::Status Write(std::string_view line) override {
    // Held over the whole loop, so that after a partial write no other thread's line lands inside
    // this one.
    std::lock_guard lk(mu_);
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Status(std::string("write: ") + std::strerror(errno));
      }
      // write may take less than asked: after 40 of 100 bytes the loop goes on with the last 60.
      line.remove_prefix(static_cast<std::size_t>(n));
    }
    return base::Status();
  }
  base::Status Sync() override {
    std::lock_guard lk(mu_);
    // Standard error is not synced: it may be a pipe or terminal, where fsync fails.
    if (own_ && ::fsync(fd_) != 0) {
      return base::Status(std::string("sync: ") + std::strerror(errno));
    }
    return base::Status();
  }

 private:
  std::mutex mu_;
  const int fd_;
  const bool own_;
};

std::mutex g_mu;
std::shared_ptr<Logger> g_logger;  // guarded by g_mu; set once
std::atomic<Logger*> g_current{nullptr};

}  // namespace

Level ParseLevel(std::string_view text) {
  if (text == "debug") return Level::kDebug;
  if (text == "info") return Level::kInfo;
  if (text == "warn") return Level::kWarn;
  if (text == "error") return Level::kError;
  return Level::kInfo;
}

Logger::Logger(Level min, LogFormat format, std::vector<std::shared_ptr<Sink>> sinks,
               base::Clock* clock)
    : min_(min),
      format_(format),
      sinks_(std::move(sinks)),
      clock_(clock ? *clock : base::Clock::Real()) {}

bool Logger::Sampled(Level l, std::string_view msg, base::Clock::time_point now) {
  std::lock_guard lk(mu_);
  // A window starts with the first entry a second or more after the last start, not on whole clock
  // seconds. Clearing here also keeps seen_ from growing over the logger's life.
  if (now - window_ >= std::chrono::seconds(1) || now < window_) {
    window_ = now;
    seen_.clear();
  }
  // The leading digit keeps levels apart: "same" at info counts under 1same, at warn under 2same.
  std::string key(1, static_cast<char>('0' + static_cast<int>(l)));
  key.append(msg);
  const uint64_t n = ++seen_[key];
  // Entries 1 to 100 pass, then 200, 300 and so on; 150 is dropped because 50 % 100 is not 0.
  return n <= kFirst || (n - kFirst) % kThereafter == 0;
}

// Does not compare l with min_; the inline wrappers do that before calling, except Fatal.
void Logger::Log(Level l, std::string_view msg, Fields fields, const base::SourceLocation& at) {
  if (!Sampled(l, msg, clock_.Now())) return;
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();
  for (const Field& f : fields) PutField(extra, f);
  const std::string ts = IsoTime(clock_.WallNow());
  const std::string caller = Caller(at);
  std::string line;
  if (format_ == LogFormat::kJSON) {
    nlohmann::ordered_json obj = nlohmann::ordered_json::object();
    obj["level"] = LevelName(l);
    obj["ts"] = ts;
    obj["logger"] = "calc";
    obj["caller"] = caller;
    obj["msg"] = std::string(msg);
    for (auto& [k, v] : extra.items()) obj[k] = v;
    // The replace handler substitutes invalid UTF-8; the default one would throw out of the log
    // call.
    line = obj.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } else {
    line = ts + "\t" + LevelName(l) + "\tcalc\t" + caller + "\t" + std::string(msg);
    if (!extra.empty()) {
      line += "\t" + extra.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
  }
  line += '\n';
  for (const auto& s : sinks_) {
    if (base::Status st = s->Write(line); !st.ok()) {
      std::fprintf(stderr, "calc logger write error: %s\n", st.text().c_str());
    }
  }
}

base::Status Logger::Sync() {
  base::Status first;
  for (const auto& s : sinks_) {
    base::Status st = s->Sync();
    if (!st.ok() && first.ok()) first = st;
  }
  return first;
}

base::Result<std::shared_ptr<Sink>> FileSink(const std::string& path) {
  if (path.empty()) return base::Status("open : no such file or directory");
  // O_APPEND puts each write at the file's current end, also when another process has added to it.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::Status("open " + path + ": " + std::strerror(errno));
  return std::shared_ptr<Sink>(std::make_shared<FdSink>(fd, true));
}

std::shared_ptr<Sink> StderrSink() { return std::make_shared<FdSink>(2, false); }

base::Result<std::shared_ptr<Logger>> NewLogger(const ConfigOption& cfg, base::Clock* clock) {
  auto file = FileSink(cfg.LogPath);
  if (!file.ok()) return file.status();
  std::vector<std::shared_ptr<Sink>> sinks{*file};
  if (cfg.ConsolePrint) sinks.push_back(StderrSink());
  return std::make_shared<Logger>(ParseLevel(cfg.Level), cfg.Format, std::move(sinks), clock);
}

base::Status L(const ConfigOption& cfg) {
  std::lock_guard lk(g_mu);
  // A later call succeeds without looking at cfg. After a failed one g_logger is still empty, so L
  // can be tried again.
  if (g_logger) return base::Status();
  auto made = NewLogger(cfg);
  if (!made.ok()) return made.status();
  g_logger = *made;
  // Release here pairs with acquire in Current: a thread that sees the pointer also sees the
  // finished logger.
  g_current.store(g_logger.get(), std::memory_order_release);
  return base::Status();
}

Logger* Current() { return g_current.load(std::memory_order_acquire); }

base::Status Flush() {
  Logger* l = Current();
  if (!l) return base::Status();
  base::Status st = l->Sync();
  if (!st.ok()) std::printf("logger sync error : %s\n", st.text().c_str());
  return st;
}

}  // namespace calc::logger
