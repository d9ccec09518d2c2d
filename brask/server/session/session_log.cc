#include "brask/server/session/session_log.h"

#include <cstdio>
#include <ctime>
#include <vector>

#include "brask/utils/logger.h"
#include "brask/utils/std_logger.h"

namespace brask::server {
namespace {

void Emit(brask::utils::Logger* logger, brask::utils::LogLevel level, std::string_view msg,
          std::initializer_list<LogKV> kv) {
  if (logger == nullptr || !logger->Enabled(level)) return;
  std::vector<brask::utils::LogField> fields;
  fields.reserve(kv.size());
  for (const auto& [k, v] : kv) fields.push_back({k, brask::utils::LogValue(v)});
  logger->LogPairs(level, brask::utils::LogMsg(msg), fields);
}

}  // namespace

bool SessionLog::DebugOn() const {
  return logger_ != nullptr && logger_->Enabled(brask::utils::LogLevel::kDebug);
}

void SessionLog::Debugw(std::string_view msg, std::initializer_list<LogKV> kv) const {
  Emit(logger_, brask::utils::LogLevel::kDebug, msg, kv);
}
void SessionLog::Infow(std::string_view msg, std::initializer_list<LogKV> kv) const {
  Emit(logger_, brask::utils::LogLevel::kInfo, msg, kv);
}
void SessionLog::Warnw(std::string_view msg, std::initializer_list<LogKV> kv) const {
  Emit(logger_, brask::utils::LogLevel::kWarn, msg, kv);
}
void SessionLog::Errorw(std::string_view msg, std::initializer_list<LogKV> kv) const {
  Emit(logger_, brask::utils::LogLevel::kError, msg, kv);
}

void StdErrLine(std::string_view text) { brask::utils::loggerStd().Output_(text); }

std::string FormatWallTime(base::Clock::wall_time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09ld", frac);
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  out += " +0000 UTC";
  return out;
}

}  // namespace brask::server
