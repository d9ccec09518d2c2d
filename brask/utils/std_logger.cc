/*
 * Builds each log line and writes it out under the logger's lock, so lines from several threads do
 * not mix. The printing templates in the header turn their operands into text, with JoinLn and
 * Join for the unformatted ones, and pass it to Output_. The process-wide loggers are created on
 * first use and never deleted, which keeps them usable while static objects are being destroyed.
 */
#include "brask/utils/std_logger.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace brask::utils {

void LoggerStderr::SetPrefix(std::string prefix) {
  std::lock_guard lk(mu_);
  prefix_ = std::move(prefix);
}

std::string LoggerStderr::Prefix() const {
  std::lock_guard lk(mu_);
  return prefix_;
}

void LoggerStderr::SetOutput(Output out) {
  std::lock_guard lk(mu_);
  out_ = std::move(out);
}

void LoggerStderr::Output_(std::string_view msg) {
  const std::string ts = base::FormatTime(std::chrono::system_clock::now(), "2006/01/02 15:04:05 ");
  std::lock_guard lk(mu_);
  std::string line = prefix_;
  line += ts;
  line += msg;
  if (line.empty() || line.back() != '\n') line += '\n';
  if (out_) {
    // Runs with mu_ held, so the callback must not use this logger again.
    out_(line);
    return;
  }
  WriteStderr(line);
}

void StdLine(std::string_view text) { loggerStd().Output_(text); }

// Continues after a partial write and retries when a signal interrupts. On other errors the rest
// of the text is dropped.
void WriteStderr(std::string_view text) {
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t w = ::write(2, text.data() + off, text.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    off += static_cast<std::size_t>(w);
  }
}

std::string LoggerStderr::JoinLn(std::initializer_list<base::FmtArg> args) {
  std::string out;
  bool first = true;
  for (const auto& a : args) {
    if (!first) out += ' ';
    out += a.v();
    first = false;
  }
  return out;
}

// ("a", 1, 2, "b") gives "a1 2b": only 1 and 2 are neighbours that are both not text.
std::string LoggerStderr::Join(std::initializer_list<base::FmtArg> args) {
  std::string out;
  const base::FmtArg* prev = nullptr;
  for (const auto& a : args) {
    if (prev && prev->kind() != base::FmtArg::Kind::kText && a.kind() != base::FmtArg::Kind::kText)
      out += ' ';
    out += a.v();
    prev = &a;
  }
  return out;
}

void LoggerStderr::Exit() { std::exit(1); }

bool DebugSwitchOn(const char* value) { return value != nullptr && std::strcmp(value, "1") == 0; }

LoggerStderr& loggerStd() {
  // Process-wide: standard error is the process's; lives to process end.
  static LoggerStderr* l = new LoggerStderr("");  // lives to process end
  return *l;
}

// The variable is read once, at the first call; later changes have no effect.
DbgLoggerStd& dbgLoggerStd() {
  // Process-wide: switched by the process's environment ("BRASK-DEBUG").
  static DbgLoggerStd* d = DebugSwitchOn(std::getenv("BRASK-DEBUG"))
                               ? new DbgLoggerStd(true, "debug=>")
                               : new DbgLoggerStd(false, "");
  return *d;
}

}  // namespace brask::utils
