#pragma once
// Standard-error line loggers of the framework: every line is the prefix, the local date and time
// ("2006/01/02 15:04:05 ") and the message, written whole (one write per line).
//   loggerStd()     progress of start-up and shutdown; never switched off.
//   dbgLoggerStd()  debug lines, written only when the environment variable BRASK-DEBUG holds
//                   exactly "1" at process start (prefix "debug=>").
// Thread-safe; a line is one write(2) to standard error (or the output set with SetOutput), which
// blocks only as long as that write. The two process-wide loggers live to process end.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/format.h"

namespace brask::utils {

class LoggerStderr {
 public:
  using Output = std::function<void(std::string_view line)>;
  explicit LoggerStderr(std::string prefix = "") : prefix_(std::move(prefix)) {}
  LoggerStderr& Init(std::string prefix) {
    SetPrefix(std::move(prefix));
    return *this;
  }

  template <typename... A>
  void Printf(std::string_view format, const A&... a) {
    Output_(base::Sprintf(format, a...));
  }
  // Operands joined with blanks.
  template <typename... A>
  void Println(const A&... a) {
    Output_(JoinLn({base::FmtArg(a)...}));
  }
  // Operands run together, with a blank between two operands that are not texts.
  template <typename... A>
  void Print(const A&... a) {
    Output_(Join({base::FmtArg(a)...}));
  }
  // Prints, then ends the process with exit status 1.
  template <typename... A>
  [[noreturn]] void Fatalf(std::string_view format, const A&... a) {
    Output_(base::Sprintf(format, a...));
    Exit();
  }

  void SetPrefix(std::string prefix);
  std::string Prefix() const;
  // nullptr: back to standard error.
  void SetOutput(Output out);
  // Writes one line: prefix, date and time, the message, a line feed unless it ends in one.
  void Output_(std::string_view msg);

  static std::string JoinLn(std::initializer_list<base::FmtArg> args);
  static std::string Join(std::initializer_list<base::FmtArg> args);

 private:
  [[noreturn]] static void Exit();
  mutable std::mutex mu_;
  std::string prefix_;  // guarded by mu_
  Output out_;          // guarded by mu_; empty: standard error
};

class DbgLoggerStd {
 public:
  DbgLoggerStd(bool able, std::string prefix) : logger_(std::move(prefix)), able_(able) {}
  template <typename... A>
  void Printf(std::string_view format, const A&... a) {
    if (able_) logger_.Printf(format, a...);
  }
  template <typename... A>
  void Println(const A&... a) {
    if (able_) logger_.Println(a...);
  }
  bool able() const { return able_; }
  LoggerStderr& logger() { return logger_; }

 private:
  LoggerStderr logger_;
  const bool able_;
};

LoggerStderr& loggerStd();

// Writes the text to standard error as it is, whole (the one place that does).
void WriteStderr(std::string_view text);
// One line through loggerStd(): "YYYY/MM/DD HH:MM:SS " then the text, a trailing "\n" not
// doubled. The start-up, shutdown and capacity lines of the server all go through here.
void StdLine(std::string_view text);
DbgLoggerStd& dbgLoggerStd();
// The debug switch: true only for exactly "1" (null: unset).
bool DebugSwitchOn(const char* value);

}  // namespace brask::utils
