/*
 * Passes log entries on to the framework's logger and formats wall times for log texts. The four
 * level methods differ only in the level they give to Emit, which does the checking and the
 * writing.
 */
#include "brask/server/session/session_log.h"

#include <cstdio>
#include <ctime>
#include <span>

#include "base/format.h"
#include "brask/utils/logger.h"
#include "brask/utils/std_logger.h"

namespace brask::server {
namespace {

void Emit(brask::utils::Logger* logger, brask::utils::LogLevel level, std::string_view msg,
          std::initializer_list<LogKV> kv) {
  // Checked before the message is built, so a null logger or a switched-off level costs no
  // formatting here.
  if (logger == nullptr || !logger->Enabled(level)) return;
  // The span refers to the caller's braced list, which lives until this call has returned.
  logger->LogPairs(level, brask::utils::LogMsg(msg),
                   std::span<const brask::utils::LogField>(kv.begin(), kv.size()));
}

}  // namespace

bool SessionLog::DebugOn() const {
  return logger_ != nullptr && logger_->Enabled(brask::utils::LogLevel::kDebug);
}

bool SessionLog::InfoOn() const {
  return logger_ != nullptr && logger_->Enabled(brask::utils::LogLevel::kInfo);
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

std::string FormatWallTime(base::Clock::wall_time_point t) {
  // Fixed to UTC, so the offset and zone print as +0000 UTC.
  return base::FormatTime(t, "2006-01-02 15:04:05.999999999 -0700 MST", /*utc=*/true);
}

}  // namespace brask::server
