/*
 * Turns log calls into single lines and writes them to a replaceable output, restarting the log
 * file when enough bytes have gone out. The print operations and the Logger adapter first render
 * their arguments to text, then meet in defaultLogger::Output, which adds prefix, time and
 * position and writes under mu_. OpenLogFileLocked expects mu_ to be held already, since Output
 * calls it in the middle of a line. DefaultStd() and StdLog() are separate line writers, so
 * changing the output, prefix or flags of one leaves the other alone.
 */
#include "pelkin/log/log.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace pelkin::log {
namespace {

constexpr char kLogFile[] = "pelkingo.log";
constexpr long long kRestartBytes = 2 * 1024 * 1024;

// Writes to a file descriptor and closes it on destruction only when owned; descriptor 2 is passed
// as not owned, so standard error stays open.
class FdWriter : public Writer {
 public:
  FdWriter(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdWriter() override {
    if (owned_) ::close(fd_);
  }
  base::Status Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      // write may take fewer bytes than offered, so the loop goes on with the rest; an interrupted
      // call is repeated. Another error ends the loop, and bytes written before it stay written.
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Status(std::string("write: ") + std::strerror(errno));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return base::OkStatus();
  }

 private:
  const int fd_;
  const bool owned_;
};

// Pads with zeros on the left: 7 at width 2 gives "07", while a value already wide enough, such as
// 2024 at width 4, is kept whole.
void AppendPadded(std::string& out, long v, int width) {
  std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

// A blank goes only between two neighbours that are both not text: {"a", 1, 2, "b", true} gives
// "a1 2btrue", with the one blank between 1 and 2.
std::string Sprint(std::initializer_list<base::FmtArg> args) {
  std::string out;
  bool prev_text = true;
  bool first = true;
  for (const auto& a : args) {
    const bool is_text = a.kind() == base::FmtArg::Kind::kText;
    if (!first && !is_text && !prev_text) out.push_back(' ');
    out += a.v();
    prev_text = is_text;
    first = false;
  }
  return out;
}

std::string Sprintln(std::initializer_list<base::FmtArg> args) {
  std::string out;
  bool first = true;
  for (const auto& a : args) {
    if (!first) out.push_back(' ');
    out += a.v();
    first = false;
  }
  return out + "\n";
}

}  // namespace

std::shared_ptr<Writer> StderrWriter() {
  static const std::shared_ptr<Writer> w = std::make_shared<FdWriter>(2, false);
  return w;
}

defaultLogger::defaultLogger(std::string prefix, int flag, std::shared_ptr<Writer> out)
    : prefix_(std::move(prefix)), flag_(flag), out_(std::move(out)) {}

void defaultLogger::SetOutput(std::shared_ptr<Writer> out) {
  std::lock_guard lk(mu_);
  out_ = std::move(out);
}

int defaultLogger::Flags() {
  std::lock_guard lk(mu_);
  return flag_;
}

void defaultLogger::SetFlags(int flag) {
  std::lock_guard lk(mu_);
  flag_ = flag;
}

std::string defaultLogger::Prefix() {
  std::lock_guard lk(mu_);
  return prefix_;
}

void defaultLogger::SetPrefix(std::string prefix) {
  std::lock_guard lk(mu_);
  prefix_ = std::move(prefix);
}

base::Status defaultLogger::OpenLogFileLocked() {
  // O_TRUNC empties the file, which is why the byte count starts again at 0 below.
  int fd = ::open(kLogFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::Status(std::string("open ") + kLogFile + ": " + std::strerror(errno));
  out_ = std::make_shared<FdWriter>(fd, true);  // closes a log file opened before
  writeLen_ = 0;
  return base::OkStatus();
}

base::Status defaultLogger::OpenLogFile() {
  std::lock_guard lk(mu_);
  return OpenLogFileLocked();
}

base::Status defaultLogger::Output(const base::SourceLocation* at, std::string_view text) {
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  std::string file = "???";
  long line = 0;
  if (at != nullptr && at->file_name() != nullptr && at->file_name()[0] != '\0') {
    file = at->file_name();
    line = static_cast<long>(at->line());
  }

  std::lock_guard lk(mu_);
  buf_.clear();
  buf_ += prefix_;
  if (flag_ & (Ldate | Ltime | Lmicroseconds)) {
    struct tm tm;
    time_t secs = tv.tv_sec;
    if (flag_ & LUTC) {
      ::gmtime_r(&secs, &tm);
    } else {
      ::localtime_r(&secs, &tm);
    }
    if (flag_ & Ldate) {
      // tm_year counts from 1900 and tm_mon from 0, so May 2024 arrives as 124 and 4 and is
      // written "2024/05/".
      AppendPadded(buf_, tm.tm_year + 1900, 4);
      buf_.push_back('/');
      AppendPadded(buf_, tm.tm_mon + 1, 2);
      buf_.push_back('/');
      AppendPadded(buf_, tm.tm_mday, 2);
      buf_.push_back(' ');
    }
    if (flag_ & (Ltime | Lmicroseconds)) {
      AppendPadded(buf_, tm.tm_hour, 2);
      buf_.push_back(':');
      AppendPadded(buf_, tm.tm_min, 2);
      buf_.push_back(':');
      AppendPadded(buf_, tm.tm_sec, 2);
      if (flag_ & Lmicroseconds) {
        buf_.push_back('.');
        AppendPadded(buf_, static_cast<long>(tv.tv_usec), 6);
      }
      buf_.push_back(' ');
    }
  }
  if (flag_ & (Lshortfile | Llongfile)) {
    if (flag_ & Lshortfile) {
      // "/a/b/d.cc" has its last slash at index 4, so five characters go and "d.cc" is left; a
      // name without a slash stays as it is.
      auto slash = file.rfind('/');
      if (slash != std::string::npos) file.erase(0, slash + 1);
    }
    buf_ += file;
    buf_.push_back(':');
    buf_ += std::to_string(line);
    buf_ += ": ";
  }
  buf_.append(text);
  // Text that already ends in a line feed, as from Println, gets no second one.
  if (text.empty() || text.back() != '\n') buf_.push_back('\n');

  // Checked before the write, so the line that reaches the limit stays whole in the old file and
  // the next one starts the new file.
  if (writeLen_ >= kRestartBytes) {  // writeLen / 1 MiB greater than 1
    if (base::Status st = OpenLogFileLocked(); !st.ok()) {
      // Rather than losing every later line, fall back to standard error.
      std::string msg = "create log err ： " + st.text() + "\n";
      (void)StderrWriter()->Write(msg);
      out_ = StderrWriter();
      // With the count back at 0, the next attempt to create the file comes after another 2 MiB,
      // not with the next line.
      writeLen_ = 0;
    }
  }
  base::Status st = out_ ? out_->Write(buf_) : base::Status("no output");
  if (st.ok()) writeLen_ += static_cast<long long>(buf_.size());
  return st;
}

base::Status defaultLogger::Print(std::initializer_list<base::FmtArg> args,
                                  base::SourceLocation at) {
  return Output(&at, Sprint(args));
}

base::Status defaultLogger::Println(std::initializer_list<base::FmtArg> args,
                                    base::SourceLocation at) {
  return Output(&at, Sprintln(args));
}

void defaultLogger::Fatal(std::initializer_list<base::FmtArg> args, base::SourceLocation at) {
  (void)Output(&at, Sprint(args));
  std::exit(1);
}

void defaultLogger::Fatalln(std::initializer_list<base::FmtArg> args, base::SourceLocation at) {
  (void)Output(&at, Sprintln(args));
  std::exit(1);
}

void defaultLogger::Panic(std::initializer_list<base::FmtArg> args, base::SourceLocation at) {
  std::string text = Sprint(args);
  (void)Output(&at, text);
  throw std::runtime_error(text);
}

void defaultLogger::Panicln(std::initializer_list<base::FmtArg> args, base::SourceLocation at) {
  std::string text = Sprintln(args);
  (void)Output(&at, text);
  throw std::runtime_error(text);
}

defaultLogger& DefaultStd() {
  static defaultLogger* std_ = new defaultLogger("", LstdFlags, StderrWriter());  // lives to exit
  return *std_;
}

defaultLogger& StdLog() {
  static defaultLogger* log = new defaultLogger("", Ldate | Ltime | Lshortfile, StderrWriter());
  return *log;
}

// The level is not used: lines of all levels look alike.
void DefaultLogger::Write(Level, const base::SourceLocation& at, std::string_view format,
                          const base::FmtArg* args, std::size_t n) {
  (void)defaultLog->Output(&at, base::SprintfArgs(format, args, n));
}

void DefaultLogger::Info(std::initializer_list<base::FmtArg> args, base::SourceLocation at) {
  (void)defaultLog->Println(args, at);
}
void DefaultLogger::Debug(std::initializer_list<base::FmtArg> args, base::SourceLocation at) {
  (void)defaultLog->Println(args, at);
}
void DefaultLogger::Error(std::initializer_list<base::FmtArg> args, base::SourceLocation at) {
  (void)defaultLog->Println(args, at);
}

// Works on the shared DefaultStd(), so the logger from GetLog() takes on the new file, prefix and
// flags too, and a second call empties the file again.
std::shared_ptr<Logger> NewDefaultLogger() {
  defaultLogger& d = DefaultStd();
  if (base::Status st = d.OpenLogFile(); !st.ok()) {
    (void)StdLog().Println({"create log err ：", st.text()});
    // A failed open leaves the earlier output in place, which need not be standard error, so it is
    // set explicitly.
    d.SetOutput(StderrWriter());
  }
  d.SetPrefix("pelkingo  ---- ");
  d.SetFlags(Ldate | Lmicroseconds | Lshortfile);
  return std::make_shared<DefaultLogger>(&d);
}

std::shared_ptr<Logger> GetLog() {
  // Never destroyed: threads may still log while the process exits.
  static const auto* log =
      new std::shared_ptr<Logger>(std::make_shared<DefaultLogger>(&DefaultStd()));
  return *log;
}

void SetOutput(std::shared_ptr<Writer> out) { DefaultStd().SetOutput(std::move(out)); }

}  // namespace pelkin::log
