#pragma once
// Logging helpers of the capacity components: entries for the framework's file logger (which may
// be absent, then nothing is written) and plain lines on standard error with a date and time
// prefix. Thread-safe; never fails towards the caller; never blocks beyond the logger's write.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "brask/utils/std_logger.h"

#include "brask/utils/logger.h"

namespace brask::server {

// Key and value; integers are written as JSON numbers, durations as seconds, text as text.
using LogKV = brask::utils::LogField;

class SessionLog {
 public:
  explicit SessionLog(brask::utils::Logger* logger) : logger_(logger) {}

  void Debugw(std::string_view msg, std::initializer_list<LogKV> kv = {}) const;
  void Infow(std::string_view msg, std::initializer_list<LogKV> kv = {}) const;
  void Warnw(std::string_view msg, std::initializer_list<LogKV> kv = {}) const;
  void Errorw(std::string_view msg, std::initializer_list<LogKV> kv = {}) const;

  brask::utils::Logger* logger() const { return logger_; }
  bool DebugOn() const;  // debug entries would be written
  bool InfoOn() const;   // info entries would be written

 private:
  brask::utils::Logger* logger_;  // not owned; may be null; outlives this
};

// One line on standard error: "YYYY/MM/DD HH:MM:SS " then text (a trailing "\n" is not doubled).
using brask::utils::StdLine;

// Wall time in the plain form of log texts ("2006-01-02 15:04:05.999999999 +0000 UTC").
std::string FormatWallTime(base::Clock::wall_time_point t);

}  // namespace brask::server
