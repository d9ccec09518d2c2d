/*
 * Appends log data to a file, moves the file aside when it would grow too large, and cleans up or
 * compresses the old ones. A synchronous Write goes straight to WriteFile; an asynchronous one
 * adds to a memory buffer that the flush thread, launched by Start, swaps out and hands to
 * WriteBatch. Opening and rotating the file signal a second thread, which works on the backups
 * outside the file lock. mu_ guards the buffer and file_mu_ the descriptor and size, and mu_ is
 * released before file_mu_ is taken, so a slow disk does not block asynchronous writers. Stop
 * drains the buffer and the destructor ends both threads.
 */
#include "brask/utils/logroll/logroll.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>

#include "base/format.h"

namespace brask::utils::logroll {
namespace {

constexpr char kCompressSuffix[] = ".gz";

// Error text in the form "op path: reason", reason in lower case.
std::string SysErr(std::string_view op, std::string_view path, int err) {
  std::string why = std::strerror(err);
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  std::string out(op);
  out += ' ';
  out += path;
  out += ": ";
  out += why;
  return out;
}

// An unset or empty TMPDIR falls back to /tmp. With TMPDIR=/var/tmp/ and the program /usr/bin/app
// the result is /var/tmp/app-logroll.log.
std::string DefaultFilename() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = (tmp && *tmp) ? tmp : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::string prog = program_invocation_name ? program_invocation_name : "program";
  auto slash = prog.rfind('/');
  if (slash != std::string::npos) prog = prog.substr(slash + 1);
  return dir + "/" + prog + "-logroll.log";
}

// "app.log" gives ".", "/app.log" gives "/" and "/a/app.log" gives "/a", so the result is never
// empty.
std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The last dot decides: "a.b.log" gives ".log", and a name without a dot gives an empty extension.
std::string ExtOf(const std::string& base) {
  auto dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : base.substr(dot);
}

// mkdir -p with the given permissions; the error text of the failing step.
base::Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Status();
    return base::Status(SysErr("mkdir", dir, ENOTDIR));
  }
  std::size_t pos = 0;
  while (true) {
    // Searching from pos + 1 skips a leading slash, so "/a/b" is made as "/a" and then "/a/b".
    // When no slash is left, pos is npos and the part is the whole path.
    pos = dir.find('/', pos + 1);
    std::string part = dir.substr(0, pos);
    if (!part.empty() && ::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      int err = errno;
      // mkdir can fail for another reason, such as missing rights on the parent, although the
      // directory is already there; that counts as success. err was saved because this stat may
      // change errno.
      if (::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return base::Status(SysErr("mkdir", part, err));
    }
    if (pos == std::string::npos) break;
  }
  // EEXIST was accepted above without looking at what exists, so a last check makes sure that the
  // path really leads to a directory.
  if (::stat(dir.c_str(), &st) != 0) return base::Status(SysErr("mkdir", dir, errno));
  if (!S_ISDIR(st.st_mode)) return base::Status(SysErr("mkdir", dir, ENOTDIR));
  return base::Status();
}

// Continues after short writes until everything is out. *n holds the bytes written even when it
// fails, which lets WriteFile keep its size count right; *err is set only on failure.
bool WriteAll(int fd, std::string_view p, std::size_t* n, int* err) {
  *n = 0;
  while (*n < p.size()) {
    ssize_t w = ::write(fd, p.data() + *n, p.size() - *n);
    if (w < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    *n += static_cast<std::size_t>(w);
  }
  return true;
}

// The caller must have checked that pos + len lies within s. *out is left alone if a character is
// not a digit.
bool ParseDigits(std::string_view s, std::size_t pos, std::size_t len, int* out) {
  int v = 0;
  for (std::size_t i = pos; i < pos + len; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// gzip src to dst, keeping permissions and owner; removes src on success.
base::Status CompressLogFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Status("failed to open log file: " + SysErr("open", src, errno));
  struct stat st;
  if (::fstat(in, &st) != 0) {
    int err = errno;
    ::close(in);
    return base::Status("failed to stat log file: " + SysErr("stat", src, err));
  }
  mode_t mode = st.st_mode & 07777;
  // The target is created and given its owner while it is still empty; the log data goes in only
  // after the second open below.
  int pre = ::open(dst.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, mode);
  if (pre < 0 || ::fchown(pre, st.st_uid, st.st_gid) != 0) {
    int err = errno;
    if (pre >= 0) ::close(pre);
    ::close(in);
    return base::Status("failed to chown compressed log file: " + SysErr("chown", dst, err));
  }
  ::close(pre);
  int out = ::open(dst.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return base::Status("failed to open compressed log file: " + SysErr("open", dst, err));
  }
  std::string fail;
  z_stream zs{};
  // Adding 16 to the window size of 15 bits makes zlib write a gzip header and trailer instead of
  // its own format.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    fail = "deflate init failed";
  } else {
    char ibuf[65536], obuf[65536];
    bool eof = false;
    while (fail.empty() && !eof) {
      ssize_t r = ::read(in, ibuf, sizeof ibuf);
      if (r < 0) {
        if (errno == EINTR) continue;
        fail = SysErr("read", src, errno);
        break;
      }
      // A read of 0 bytes marks the end, and the Z_FINISH call that follows writes out what zlib
      // still holds plus the trailer. An empty source therefore also gives a complete gzip file.
      eof = r == 0;
      zs.next_in = reinterpret_cast<Bytef*>(ibuf);
      zs.avail_in = static_cast<uInt>(r);
      // A completely filled output buffer means that more may be waiting, so deflate runs again
      // until it leaves room.
      do {
        zs.next_out = reinterpret_cast<Bytef*>(obuf);
        zs.avail_out = sizeof obuf;
        deflate(&zs, eof ? Z_FINISH : Z_NO_FLUSH);
        std::size_t have = sizeof obuf - zs.avail_out, n = 0;
        int err = 0;
        if (have > 0 && !WriteAll(out, std::string_view(obuf, have), &n, &err)) {
          fail = SysErr("write", dst, err);
          break;
        }
      } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
  }
  // A delayed write error can surface at close, so it counts as a failure as long as no earlier
  // one was found.
  if (::close(out) != 0 && fail.empty()) fail = SysErr("close", dst, errno);
  ::close(in);
  // The source is removed only after the target has been written and closed without error. On
  // failure the target is deleted instead, so the source remains and a later run can try again.
  if (fail.empty() && ::unlink(src.c_str()) != 0) fail = SysErr("remove", src, errno);
  if (!fail.empty()) {
    ::unlink(dst.c_str());
    return base::Status("failed to compress log file: " + fail);
  }
  return base::Status();
}

}  // namespace

// The later members are derived from filename_, so it must be initialised before them.
// "/var/log/app.log" gives the directory "/var/log", the prefix "app-" and the extension ".log".
// No thread is started and no file is opened here.
Logger::Logger(Options opts, base::Clock& clock)
    : opts_(std::move(opts)),
      clock_(clock),
      filename_(opts_.filename.empty() ? DefaultFilename() : opts_.filename),
      dir_(DirOf(filename_)),
      prefix_(
          BaseOf(filename_).substr(0, BaseOf(filename_).size() - ExtOf(BaseOf(filename_)).size()) +
          "-"),
      ext_(ExtOf(BaseOf(filename_))) {}

Logger::~Logger() {
  // This comes first because the last batch may open or rotate the file, which can itself start
  // the mill thread. That thread is joined next, and the descriptor is closed when nobody can use
  // it any more.
  Stop();
  mill_.request_stop();
  mill_cv_.notify_all();
  if (mill_.joinable()) mill_.join();
  std::lock_guard lk(file_mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// A max_size of 0 stands for 100 megabytes. The operands are widened before multiplying, so large
// settings do not overflow an int.
int64_t Logger::max_bytes() const {
  return opts_.max_size == 0 ? int64_t{100} * kMegabyte : int64_t{opts_.max_size} * kMegabyte;
}

void Logger::Start() {
  std::lock_guard sl(stop_mu_);
  {
    std::lock_guard lk(mu_);
    // started_ is not reset by Stop, so a later Start does nothing and a stopped logger gets no
    // new flush thread.
    if (started_) return;
    started_ = true;
    // Write reads -1 as no limit, so a setting of 0 means an unlimited buffer.
    if (opts_.cache_max_count == 0) opts_.cache_max_count = -1;
    if (opts_.batch_size < 1) opts_.batch_size = kDefaultBatchSize;
    if (opts_.wash < 1) opts_.wash = kDefaultWash;
    buffer_.reserve(1024);
  }
  flush_ = std::thread([this] { FlushLoop(); });
}

// In asynchronous mode success means that the entry was buffered; a later failure to write it
// reaches Report, not this caller.
base::Status Logger::Write(std::string_view p, std::size_t* written) {
  if (written) *written = 0;
  if (opts_.async) {
    std::lock_guard lk(mu_);
    // The limit is compared with what is already buffered, before the entry is added. With a limit
    // of 100 and 100 bytes waiting, a 50-byte entry is still taken and the next one is refused.
    if (opts_.cache_max_count > -1 &&
        buffer_.size() > static_cast<std::size_t>(opts_.cache_max_count))
      return base::Status("log buf not enough");
    buffer_.append(p);
    // Each element is the offset just past an entry, so entries of 3 and 5 bytes give 3 and 8.
    // WriteBatch needs these to cut between entries.
    ends_.push_back(buffer_.size());
    ++cache_size_;
    // With a batch size of 10 the 11th entry raises the first event. Further entries raise more
    // until kMaxEvent are pending.
    if (cache_size_ > opts_.batch_size && events_ < kMaxEvent) {
      ++events_;
      wake_.request_stop();
    }
    if (written) *written = p.size();
    return base::Status();
  }
  std::lock_guard lk(file_mu_);
  return WriteFile(p, written);
}

// The caller must hold file_mu_. Data longer than a whole file is refused before the file is
// touched, since no rotation could make room for it.
base::Status Logger::WriteFile(std::string_view p, std::size_t* written) {
  if (written) *written = 0;
  const int64_t max = max_bytes();
  const int64_t len = static_cast<int64_t>(p.size());
  if (len > max)
    return base::Status(base::Sprintf("write length %d exceeds maximum file size %d", len, max));
  if (fd_ < 0) {
    base::Status st = OpenExistingOrNew(p.size());
    if (!st.ok()) return st;
  }
  // An exact fit stays in the current file: with a maximum of 100, 60 bytes plus 40 do not rotate,
  // but 60 plus 41 do.
  if (size_ + len > max) {
    base::Status st = RotateFile();
    if (!st.ok()) return st;
  }
  std::size_t n = 0;
  int err = 0;
  bool ok = WriteAll(fd_, p, &n, &err);
  // Bytes of a failed, partial write are counted too, because they are in the file.
  size_ += static_cast<int64_t>(n);
  if (written) *written = n;
  if (!ok) return base::Status(SysErr("write", filename_, err));
  return base::Status();
}

base::Status Logger::OpenExistingOrNew(std::size_t len) {
  // Signalling here as well lets backups left by an earlier run be handled even if this one never
  // rotates.
  Mill();
  struct stat st;
  if (::stat(filename_.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return base::Status(
        base::Sprintf("error getting log file info: %s", SysErr("stat", filename_, errno)));
  }
  // Unlike in WriteFile, reaching the maximum exactly is enough to rotate when an existing file is
  // picked up.
  if (st.st_size + static_cast<int64_t>(len) >= max_bytes()) return RotateFile();
  int fd = ::open(filename_.c_str(), O_APPEND | O_WRONLY | O_CLOEXEC);
  if (fd < 0) return OpenNew();  // e.g. unreadable permissions: start a fresh file instead
  fd_ = fd;
  size_ = st.st_size;
  return base::Status();
}

// Expects the old descriptor to be closed already. An existing file becomes a backup and passes
// its permissions and owner on to the new one; without one the mode is 0644.
base::Status Logger::OpenNew() {
  base::Status st = MkdirAll(dir_, 0744);
  if (!st.ok())
    return base::Status(base::Sprintf("can't make directories for new logfile: %s", st.text()));
  mode_t mode = 0644;
  struct stat info;
  if (::stat(filename_.c_str(), &info) == 0) {
    mode = info.st_mode & 07777;
    // Two rotations within one millisecond would give the same backup name and the rename would
    // overwrite the earlier backup: move the time on by a millisecond until the name is free.
    auto when = clock_.WallNow();
    std::string backup = BackupName(when);
    struct stat taken;
    // lstat also finds a symbolic link whose target is gone, so its name counts as taken. If the
    // name ending in .123 exists, .124 is tried next, and the loop is bounded so that it must end.
    for (int i = 0; i < 100000 && ::lstat(backup.c_str(), &taken) == 0; ++i) {
      when += std::chrono::milliseconds(1);
      backup = BackupName(when);
    }
    if (::rename(filename_.c_str(), backup.c_str()) != 0)
      return base::Status(base::Sprintf("can't rename log file: %s",
                                        SysErr("rename", filename_ + " " + backup, errno)));
    int fd = ::open(filename_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return base::Status(SysErr("open", filename_, errno));
    int err = 0;
    // The umask may have removed bits from the mode given to open, so the mode is set again
    // explicitly.
    if (::fchmod(fd, mode) != 0) err = errno;
    if (err == 0 && ::fchown(fd, info.st_uid, info.st_gid) != 0) err = errno;
    ::close(fd);
    if (err != 0) return base::Status(SysErr("chown", filename_, err));
  }
  int fd = ::open(filename_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0)
    return base::Status(
        base::Sprintf("can't open new logfile: %s", SysErr("open", filename_, errno)));
  fd_ = fd;
  size_ = 0;
  return base::Status();
}

base::Status Logger::CloseFile() {
  if (fd_ < 0) return base::Status();
  int rc = ::close(fd_);
  // The descriptor is forgotten even if close failed, because its number may soon belong to
  // another file. The next write then opens the file again.
  fd_ = -1;
  if (rc != 0) return base::Status(SysErr("close", filename_, errno));
  return base::Status();
}

// The caller must hold file_mu_. If OpenNew fails, fd_ stays -1 and the next write starts by
// opening again; the mill is signalled only after success.
base::Status Logger::RotateFile() {
  base::Status st = CloseFile();
  if (!st.ok()) return st;
  st = OpenNew();
  if (!st.ok()) return st;
  Mill();
  return base::Status();
}

base::Status Logger::Rotate() {
  std::lock_guard lk(file_mu_);
  return RotateFile();
}

// This does not end the logger: the next write, or the next batch of the flush thread, reopens the
// file.
base::Status Logger::Close() {
  std::lock_guard lk(file_mu_);
  return CloseFile();
}

// WriteBatch calls this while holding file_mu_, so the callback must not call Rotate, Close or a
// synchronous Write on the same logger, or it would wait for itself.
void Logger::Report(const base::Status& st) {
  std::string line = "Logger write: " + st.text() + "\n";
  if (opts_.report) {
    opts_.report(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

void Logger::WriteBatch(const std::string& batch, const std::vector<std::size_t>& ends) {
  std::lock_guard lk(file_mu_);
  const auto max = static_cast<std::size_t>(max_bytes());
  if (batch.size() <= max || ends.empty()) {
    base::Status st = WriteFile(batch, nullptr);
    if (!st.ok()) Report(st);
    return;
  }
  // Larger than one file: write it in pieces that each fit, cut between entries, so that only an
  // entry that is itself larger than the maximum is refused.
  std::size_t piece_start = 0, prev = 0;
  // The start moves on even when the write failed, so a lost piece is reported once and not
  // retried.
  auto flush_piece = [&](std::size_t end) {
    if (end > piece_start) {
      base::Status st =
          WriteFile(std::string_view(batch).substr(piece_start, end - piece_start), nullptr);
      if (!st.ok()) Report(st);
    }
    piece_start = end;
  };
  // Take a maximum of 100 and ends 40, 90, 130 and 250. At 130 the piece 0 to 90 is written; at
  // 250 the entry is 120 long, so 90 to 130 goes out first to keep the order, and the long entry
  // is then refused and reported.
  for (std::size_t end : ends) {
    if (end - prev > max) {  // a single oversized entry
      flush_piece(prev);
      base::Status st = WriteFile(std::string_view(batch).substr(prev, end - prev), nullptr);
      if (!st.ok()) Report(st);
      piece_start = end;
    } else if (end - piece_start > max) {
      flush_piece(prev);
    }
    prev = end;
  }
  flush_piece(prev);
}

void Logger::FlushLoop() {
  // The batch and the buffer trade places under the lock instead of being copied, so writers
  // wait only for a swap; each keeps its capacity for the next round.
  std::string batch;
  std::vector<std::size_t> ends;
  for (;;) {
    // A stop request cannot be taken back, so each round needs a new source.
    std::stop_source wake;
    {
      std::lock_guard lk(mu_);
      // The check and the handover of wake_ share one lock, so an event raised between them cannot
      // be missed. With work already pending the sleep ends at once.
      if (stop_ || events_ > 0) {
        wake.request_stop();
      } else {
        wake_ = wake;
      }
    }
    bool timer =
        clock_.SleepUntil(clock_.Now() + std::chrono::seconds(opts_.wash), wake.get_token());
    batch.clear();
    ends.clear();
    {
      std::lock_guard lk(mu_);
      // What is still buffered is left for Stop, which writes it after joining this thread.
      if (stop_) return;
      // An event is used up whether or not the timer ran out. Without one, a flush needs both an
      // elapsed timer and a buffer with content.
      if (events_ > 0) {
        --events_;
      } else if (!timer || buffer_.empty()) {
        continue;
      }
      batch.swap(buffer_);
      ends.swap(ends_);
      cache_size_ = 0;
    }
    // One swap can take the entries behind several events, so a later event may find nothing to
    // write.
    if (!batch.empty()) WriteBatch(batch, ends);
  }
}

void Logger::StopFlushTask() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    wake_.request_stop();
  }
  // mu_ must be free here, because FlushLoop takes it before it can see stop_. The join also waits
  // for a batch that is being written.
  if (flush_.joinable()) flush_.join();
}

// The rest is taken after the flush thread has ended, so it lands behind the last batch of that
// thread. A repeated call finds no thread to join and writes just what was added since.
void Logger::Stop() {
  std::lock_guard sl(stop_mu_);
  StopFlushTask();
  std::string batch;
  std::vector<std::size_t> ends;
  {
    std::lock_guard lk(mu_);
    batch.assign(buffer_);
    buffer_.clear();
    ends.swap(ends_);
    cache_size_ = 0;
  }
  if (!batch.empty()) WriteBatch(batch, ends);
}

void Logger::Mill() {
  // The thread is created on the first signal, so a logger that never opens its file has none.
  std::call_once(mill_once_,
                 [this] { mill_ = std::jthread([this](std::stop_token st) { MillLoop(st); }); });
  std::lock_guard lk(mill_mu_);
  mill_pending_ = true;  // a signal offered while one is pending is dropped
  mill_cv_.notify_all();
}

void Logger::MillLoop(std::stop_token st) {
  for (;;) {
    {
      std::unique_lock lk(mill_mu_);
      // This gives false only when a stop is requested and nothing is pending, so a signal given
      // before the stop is still served.
      if (!mill_cv_.wait(lk, st, [&] { return mill_pending_; })) return;
      // Cleared before the run, so a rotation during the run leads to another one.
      mill_pending_ = false;
    }
    (void)MillRunOnce();  // failures are ignored; the next rotation tries again
  }
}

std::string Logger::BackupName(base::Clock::wall_time_point t) const {
  // The stamp has to keep the shape that TimeFromName parses, or backups would no longer be
  // recognised and cleaned up.
  const std::string stamp = base::FormatTime(t, "2006-01-02T15-04-05.000", !opts_.local_time);
  std::string base = prefix_.substr(0, prefix_.size() - 1);
  return dir_ + "/" + base + "-" + stamp + ext_;
}

base::Result<base::Clock::wall_time_point> Logger::TimeFromName(std::string_view name,
                                                                std::string_view prefix,
                                                                std::string_view ext) {
  if (!name.starts_with(prefix)) return base::Status("mismatched prefix");
  // The length test keeps prefix and extension from overlapping, which would make the subtraction
  // below wrap around.
  if (!name.ends_with(ext) || name.size() < prefix.size() + ext.size())
    return base::Status("mismatched extension");
  std::string_view ts = name.substr(prefix.size(), name.size() - prefix.size() - ext.size());
  // 2006-01-02T15-04-05.000
  const auto bad = base::Status(base::Sprintf("cannot parse %q as a backup time", ts));
  // The length and separators are checked first, so the digit reads below stay within the 23
  // characters.
  if (ts.size() != 23 || ts[4] != '-' || ts[7] != '-' || ts[10] != 'T' || ts[13] != '-' ||
      ts[16] != '-' || ts[19] != '.')
    return bad;
  int y, mo, d, h, mi, s, ms;
  if (!ParseDigits(ts, 0, 4, &y) || !ParseDigits(ts, 5, 2, &mo) || !ParseDigits(ts, 8, 2, &d) ||
      !ParseDigits(ts, 11, 2, &h) || !ParseDigits(ts, 14, 2, &mi) || !ParseDigits(ts, 17, 2, &s) ||
      !ParseDigits(ts, 20, 3, &ms))
    return bad;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return bad;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  std::time_t secs = timegm(&tm);
  // timegm turns 31 April into 1 May without an error, so the day and month are read back and
  // compared.
  std::tm back{};
  gmtime_r(&secs, &back);
  if (back.tm_mday != d || back.tm_mon != mo - 1) return bad;  // e.g. 31 April
  return std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(ms);
}

base::Status Logger::MillRunOnce() {
  if (opts_.max_backups == 0 && opts_.max_age == 0 && !opts_.compress) return base::Status();
  struct Backup {
    std::string name;
    base::Clock::wall_time_point t;
  };
  std::vector<Backup> files;
  {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir_, ec);
    if (ec)
      return base::Status(
          base::Sprintf("can't read log file directory: %s", SysErr("open", dir_, ec.value())));
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code dec;
      if (it->is_directory(dec)) continue;
      std::string name = it->path().filename().string();
      auto t = TimeFromName(name, prefix_, ext_);
      // Compressed backups are listed as well. The live file "app.log" is not, since it lacks the
      // prefix "app-".
      if (!t.ok()) t = TimeFromName(name, prefix_, ext_ + kCompressSuffix);
      if (t.ok()) files.push_back({name, *t});
    }
  }
  // Newest first, so the counting below keeps the latest backups.
  std::stable_sort(files.begin(), files.end(),
                   [](const Backup& a, const Backup& b) { return a.t > b.t; });

  std::vector<Backup> remove, compress;
  if (opts_.max_backups > 0 && static_cast<std::size_t>(opts_.max_backups) < files.size()) {
    std::set<std::string> preserved;
    std::vector<Backup> remaining;
    for (auto& f : files) {
      std::string fn = f.name;
      // A backup and its compressed copy share one name in the set and count once. With
      // max_backups 2 and the files a.log, a.log.gz, b.log and c.log in that order, the first
      // three stay and c.log is removed.
      if (fn.ends_with(kCompressSuffix)) fn.resize(fn.size() - std::strlen(kCompressSuffix));
      preserved.insert(fn);
      if (preserved.size() > static_cast<std::size_t>(opts_.max_backups)) {
        remove.push_back(f);
      } else {
        remaining.push_back(f);
      }
    }
    files.swap(remaining);
  }
  if (opts_.max_age > 0) {
    auto cutoff = clock_.WallNow() - std::chrono::hours(24) * opts_.max_age;
    std::vector<Backup> remaining;
    for (auto& f : files) {
      // A backup exactly max_age days old is still kept.
      if (f.t < cutoff) {
        remove.push_back(f);
      } else {
        remaining.push_back(f);
      }
    }
    files.swap(remaining);
  }
  // Files chosen for removal have already been taken out of the list, so none is compressed just
  // to be deleted.
  if (opts_.compress) {
    for (auto& f : files)
      if (!f.name.ends_with(kCompressSuffix)) compress.push_back(f);
  }
  // Only the first error is returned, and the work goes on with the remaining files.
  base::Status first;
  for (auto& f : remove) {
    std::string path = dir_ + "/" + f.name;
    if (::unlink(path.c_str()) != 0 && first.ok())
      first = base::Status(SysErr("remove", path, errno));
  }
  for (auto& f : compress) {
    std::string path = dir_ + "/" + f.name;
    base::Status st = CompressLogFile(path, path + kCompressSuffix);
    if (!st.ok() && first.ok()) first = st;
  }
  return first;
}

}  // namespace brask::utils::logroll
