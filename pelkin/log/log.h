#pragma once
// The discovery client's log sink. Logger is what every operation of the client writes through;
// the process-wide one is GetLog(). DefaultLogger writes through the one line writer of the
// process, DefaultStd(): standard error until NewDefaultLogger points it at "pelkingo.log" in the
// working directory, which it restarts (truncated) once 2 MiB are written.
//
//   auto log = pelkin::log::NewDefaultLogger();
//   log->Infof("recover temp path %v ", path);
//   // pelkingo  ---- 2024/05/01 10:00:00.123456 zk_manager.cc:88: recover temp path /a
//
// Thread-safety: every operation may run on any thread; a line is built and written under the
// line writer's mutex, so lines never interleave and never split. The caller's source position
// is taken at the call site (SourceLocation) outside the lock. Logging never throws.
#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/format.h"
#include "base/status.h"
#include "base/source_location.h"

namespace pelkin::log {

// A format together with the source position of the code that passed it.
struct Fmt {
  template <typename S>
  requires std::is_convertible_v<const S&, std::string_view> Fmt(
      const S& s,  // NOLINT: implicit on purpose
      base::SourceLocation at = base::SourceLocation::current())
      : text(s), loc(at) {}
  std::string_view text;
  base::SourceLocation loc;
};

enum class Level { kDebug, kError, kInfo, kPrint, kWarn };

class Logger {
 public:
  virtual ~Logger() = default;
  template <typename... A>
  void Debugf(Fmt f, const A&... a) {
    Emit(Level::kDebug, f, a...);
  }
  template <typename... A>
  void Errorf(Fmt f, const A&... a) {
    Emit(Level::kError, f, a...);
  }
  template <typename... A>
  void Infof(Fmt f, const A&... a) {
    Emit(Level::kInfo, f, a...);
  }
  // For lines that arrive with a level of their own (the ZooKeeper client's warnings).
  template <typename... A>
  void Warnf(Fmt f, const A&... a) {
    Emit(Level::kWarn, f, a...);
  }
  template <typename... A>
  void Printf(Fmt f, const A&... a) {
    Emit(Level::kPrint, f, a...);
  }

  // One entry: the operation called, the caller's position, the format and its n arguments.
  virtual void Write(Level level, const base::SourceLocation& at, std::string_view format,
                     const base::FmtArg* args, std::size_t n) = 0;

 private:
  template <typename... A>
  void Emit(Level level, const Fmt& f, const A&... a) {
    const base::FmtArg list[] = {base::FmtArg(a)..., base::FmtArg("")};
    Write(level, f.loc, f.text, list, sizeof...(A));
  }
};

// Where a line writer puts its bytes.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Status Write(std::string_view bytes) = 0;
};
std::shared_ptr<Writer> StderrWriter();

// Header flags of a line writer.
inline constexpr int Ldate = 1;          // 2009/01/23
inline constexpr int Ltime = 2;          // 01:23:23
inline constexpr int Lmicroseconds = 4;  // 01:23:23.123123; implies Ltime
inline constexpr int Llongfile = 8;      // /a/b/c/d.cc:23
inline constexpr int Lshortfile = 16;    // d.cc:23; wins over Llongfile
inline constexpr int LUTC = 32;          // date and time in UTC
inline constexpr int LstdFlags = Ldate | Ltime;

// A line writer: prefix, header, text, line feed.
class defaultLogger {
 public:
  defaultLogger(std::string prefix, int flag, std::shared_ptr<Writer> out);
  defaultLogger(const defaultLogger&) = delete;
  defaultLogger& operator=(const defaultLogger&) = delete;

  void SetOutput(std::shared_ptr<Writer> out);
  int Flags();
  void SetFlags(int flag);
  std::string Prefix();
  void SetPrefix(std::string prefix);

  // Writes one line. at null: the position is unknown ("???", 0). Returns the write's error.
  base::Status Output(const base::SourceLocation* at, std::string_view text);

  template <typename... A>
  base::Status Printf(Fmt f, const A&... a) {
    return Output(&f.loc, base::Sprintf(f.text, a...));
  }
  // The arguments in their %v forms, a blank between two operands when neither is text.
  base::Status Print(std::initializer_list<base::FmtArg> args,
                     base::SourceLocation at = base::SourceLocation::current());
  // The arguments separated by single blanks.
  base::Status Println(std::initializer_list<base::FmtArg> args,
                       base::SourceLocation at = base::SourceLocation::current());
  // As Print and Println, then the process ends with status 1. Nothing in the client calls them.
  [[noreturn]] void Fatal(std::initializer_list<base::FmtArg> args,
                          base::SourceLocation at = base::SourceLocation::current());
  [[noreturn]] void Fatalln(std::initializer_list<base::FmtArg> args,
                            base::SourceLocation at = base::SourceLocation::current());
  // As Print and Println, then std::runtime_error with the same text. Nothing in the client
  // calls them.
  [[noreturn]] void Panic(std::initializer_list<base::FmtArg> args,
                          base::SourceLocation at = base::SourceLocation::current());
  [[noreturn]] void Panicln(std::initializer_list<base::FmtArg> args,
                            base::SourceLocation at = base::SourceLocation::current());

  // Opens "pelkingo.log" in the working directory (created 0666 before the mask, truncated) and
  // makes it the output. On failure the output is left as it is and the error returned.
  base::Status OpenLogFile();

 private:
  base::Status OpenLogFileLocked();

  std::mutex mu_;
  std::string prefix_;           // guarded by mu_
  int flag_;                     // guarded by mu_
  std::shared_ptr<Writer> out_;  // guarded by mu_
  long long writeLen_ = 0;       // guarded by mu_: bytes written since the output was opened
  std::string buf_;              // guarded by mu_: the line being built
};

// The process's one line writer of the client (standard error, no prefix, LstdFlags at start).
defaultLogger& DefaultStd();
// The process's standard error log (flags Ldate|Ltime|Lshortfile), where the route and service
// parsing print their lines.
defaultLogger& StdLog();

// A Logger over a line writer; the four operations differ only in name.
class DefaultLogger : public Logger {
 public:
  explicit DefaultLogger(defaultLogger* log) : defaultLog(log) {}
  void Write(Level level, const base::SourceLocation& at, std::string_view format,
             const base::FmtArg* args, std::size_t n) override;
  void Info(std::initializer_list<base::FmtArg> args,
            base::SourceLocation at = base::SourceLocation::current());
  void Debug(std::initializer_list<base::FmtArg> args,
             base::SourceLocation at = base::SourceLocation::current());
  void Error(std::initializer_list<base::FmtArg> args,
             base::SourceLocation at = base::SourceLocation::current());

 private:
  defaultLogger* defaultLog;  // not owned; the process's DefaultStd()
};

// Points DefaultStd() at a fresh "pelkingo.log" with prefix "pelkingo  ---- " and flags
// Ldate|Lmicroseconds|Lshortfile. When the file cannot be created, "create log err ：" and the
// error go to standard error and the writer keeps writing there.
std::shared_ptr<Logger> NewDefaultLogger();

// The process-wide logger of the client: a DefaultLogger over DefaultStd().
std::shared_ptr<Logger> GetLog();
// Replaces DefaultStd()'s output.
void SetOutput(std::shared_ptr<Writer> out);

}  // namespace pelkin::log
