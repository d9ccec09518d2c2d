#include "korrin/zandle/spill.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>

#include "korrin/zandle/avro.h"
#include "korrin/zandle/delivery.h"
#include "korrin/zandle/log.h"
#include "korrin/zandle/settings.h"

namespace korrin::zandle {
namespace {

std::string Errno(const std::string& op, const std::string& path) {
  return op + " " + path + ": " + std::strerror(errno);
}

// The 12 bytes as a length; false when they are not all decimal digits.
bool ParseTrailer(const std::uint8_t* p, std::int64_t* out) {
  std::int64_t v = 0;
  for (std::size_t i = 0; i < kTrailerBytes; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + (p[i] - '0');
  }
  *out = v;
  return true;
}

bool PRead(int fd, void* buf, std::size_t n, std::int64_t off) {
  auto* p = static_cast<std::uint8_t*>(buf);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, p + done, n - done, static_cast<off_t>(off) + done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

base::Status MakeDirs(const std::string& dir, unsigned mode) {
  std::string path;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    path = dir.substr(0, pos);
    if (path.empty() || path == "." || path == "..") continue;
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 || errno == EEXIST) {
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      errno = ENOTDIR;
    }
    return base::Status(Errno("mkdir", path));
  }
  return base::Status();
}

// ---- SpillFile ------------------------------------------------------------------------------

base::Result<std::unique_ptr<SpillFile>> SpillFile::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return base::Status(Errno("open", path));
  std::unique_ptr<SpillFile> f(new SpillFile(fd, path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Status(Errno("stat", path));
  f->size_ = st.st_size;
  f->MendTail();
  return f;
}

SpillFile::~SpillFile() { ::close(fd_); }

// Follows the trailers from the end; when they do not lead exactly to the start, the tail is
// torn. The whole records are then found from the start: a record starting at p ends at the
// first 12 digits at t whose value is t - p and where the bytes from p to t decode as an event
// (digits inside an event's own text are no trailer).
void SpillFile::MendTail() {
  std::int64_t end = size_;
  std::uint8_t trailer[kTrailerBytes];
  while (end >= static_cast<std::int64_t>(kTrailerBytes)) {
    std::int64_t n = 0;
    if (!PRead(fd_, trailer, kTrailerBytes, end - kTrailerBytes) || !ParseTrailer(trailer, &n) ||
        n > end - static_cast<std::int64_t>(kTrailerBytes)) {
      break;
    }
    end -= n + static_cast<std::int64_t>(kTrailerBytes);
  }
  if (end == 0) return;

  std::int64_t whole = 0;  // end of the last whole record
  void* map = ::mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ, MAP_PRIVATE, fd_, 0);
  if (map == MAP_FAILED) {
    errorf("spill file %s unreadable, left as it is : %v", path_, std::strerror(errno));
    return;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(map);
  std::int64_t start = 0;
  for (std::int64_t t = 1; t + static_cast<std::int64_t>(kTrailerBytes) <= size_; ++t) {
    std::int64_t n = 0;
    if (bytes[t] >= '0' && bytes[t] <= '9' && ParseTrailer(bytes + t, &n) && n == t - start &&
        Deserialize(std::span<const std::uint8_t>(bytes + start, static_cast<std::size_t>(n)))) {
      start = t + static_cast<std::int64_t>(kTrailerBytes);
      whole = start;
      t = start;  // the next record's body has at least one byte
    }
  }
  ::munmap(map, static_cast<std::size_t>(size_));
  if (::ftruncate(fd_, static_cast<off_t>(whole)) != 0) {
    errorf("cut torn spill record of %s failed : %v", path_, std::strerror(errno));
    return;
  }
  errorf("spill file %s ends with a torn record of %d bytes, cut off", path_, size_ - whole);
  size_ = whole;
}

base::Status SpillFile::Append(std::span<const std::uint8_t> body) {
  char trailer[kTrailerBytes + 1];
  std::snprintf(trailer, sizeof trailer, "%012zu", body.size());
  struct iovec iov[2] = {
      {const_cast<std::uint8_t*>(body.data()), body.size()},
      {trailer, kTrailerBytes},
  };
  const std::size_t want = body.size() + kTrailerBytes;
  std::size_t done = 0;
  base::Status error;
  while (done < want) {
    ssize_t r;
    if (done < body.size()) {
      struct iovec part[2] = {{iov[0].iov_base, body.size()}, iov[1]};
      part[0].iov_base = static_cast<std::uint8_t*>(part[0].iov_base) + done;
      part[0].iov_len -= done;
      r = ::pwritev(fd_, part, 2, static_cast<off_t>(size_ + done));
    } else {
      const std::size_t off = done - body.size();
      r = ::pwrite(fd_, trailer + off, kTrailerBytes - off, static_cast<off_t>(size_ + done));
    }
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      error = base::Status(r < 0 ? Errno("write", path_) : "write " + path_ + ": short write");
      break;
    }
    done += static_cast<std::size_t>(r);
  }
  if (error.ok()) {
    size_ += static_cast<std::int64_t>(want);
    return error;
  }
  if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
    errorfCounted("cut spill file %s back failed : %v", path_, std::strerror(errno));
  }
  return error;
}

base::Result<std::optional<std::vector<std::uint8_t>>> SpillFile::Last() {
  const auto tb = static_cast<std::int64_t>(kTrailerBytes);
  if (size_ < tb) return std::optional<std::vector<std::uint8_t>>();
  std::uint8_t trailer[kTrailerBytes];
  if (!PRead(fd_, trailer, kTrailerBytes, size_ - tb)) {
    return std::optional<std::vector<std::uint8_t>>();
  }
  std::int64_t n = 0;
  if (!ParseTrailer(trailer, &n)) {
    const std::string text(reinterpret_cast<const char*>(trailer), kTrailerBytes);
    errorf("length buffer with 012d to int error : %s, %v", text,
           "parsing \"" + text + "\": invalid syntax");
    return base::Status("damaged trailer");
  }
  if (n > size_ - tb) {  // never follow a trailer past the file start
    errorf("seed to start position error : %v", "invalid argument");
    return base::Status("damaged trailer");
  }
  std::vector<std::uint8_t> body(static_cast<std::size_t>(n));
  if (!PRead(fd_, body.data(), body.size(), size_ - tb - n)) {
    return std::optional<std::vector<std::uint8_t>>();
  }
  return std::optional<std::vector<std::uint8_t>>(std::move(body));
}

base::Status SpillFile::CutLast(std::size_t n) {
  const std::int64_t next = size_ - static_cast<std::int64_t>(n + kTrailerBytes);
  if (::ftruncate(fd_, static_cast<off_t>(next)) != 0)
    return base::Status(Errno("truncate", path_));
  size_ = next;
  return base::Status();
}

// ---- SpillTask ------------------------------------------------------------------------------

base::Result<std::unique_ptr<SpillTask>> SpillTask::Start(
    std::string flume_host, std::string flume_port, std::int64_t max_bytes, base::WaitGroup* wg,
    std::shared_ptr<const std::atomic<int>> agent_down, std::chrono::milliseconds flume_timeout) {
  const auto settings = GetSettings();
  const std::string& dir = settings->SpillDir;
  if (dir.empty()) {
    errorf("unvalid spill dir : %v", dir);
    return base::Status("unvalid spiil dir : " + dir);
  }
  std::unique_ptr<SpillTask> t(new SpillTask());
  t->dir_ = dir;
  t->path_ = dir + "/event_spill";
  infof("mkdir spill dir");
  (void)t->EnsureOpen();  // logged there; tried again while the task runs
  const std::size_t cap = static_cast<std::size_t>(std::max(0, settings->BuffSize));
  t->queue_ = std::make_shared<EventQueue>(cap);
  t->pending_cap_ = std::max<std::size_t>(1, cap);
  t->agent_down_ = std::move(agent_down);
  t->flume_ =
      std::make_unique<FlumeClient>(std::move(flume_host), std::move(flume_port), flume_timeout);
  t->event_.headers = {{"k.t", settings->Topic}, {"s.v", "1"}, {"s.n", "event"}};
  t->hbase_ = NewHbaseUtil();
  t->s3_ = NewS3Util();
  t->delay_ms_ = static_cast<std::int64_t>(settings->DelayTime) * 86400000;
  t->max_bytes_ = max_bytes >= 0 ? max_bytes : settings->MaxSpillContentSize * 1073741824LL;
  t->batch_size_ = static_cast<std::size_t>(std::max(1, settings->BatchSize));
  t->linger_ns_ = static_cast<std::int64_t>(std::max(1, settings->LingerSec)) * 1000000000LL;
  t->wg_ = wg;
  if (wg) wg->Add(1);
  t->task_ = std::jthread([p = t.get()] { p->Run(); });
  t->timer_ = std::jthread([p = t.get()](std::stop_token st) { p->Timer(st); });
  return t;
}

SpillTask::~SpillTask() { Stop(); }

void SpillTask::RequestStop() {
  stop_ = true;
  queue_->Close();
}

void SpillTask::Interrupt() { flume_->conn().Interrupt(); }

void SpillTask::Reap() {
  timer_.request_stop();
  if (timer_.joinable()) timer_.join();
  if (ended_ && task_.joinable()) task_.join();
}

void SpillTask::Stop() {
  RequestStop();
  if (task_.joinable()) task_.join();
  timer_.request_stop();
  if (timer_.joinable()) timer_.join();
}

bool SpillTask::EnsureOpen() {
  if (file_) return true;
  const auto now = LibraryClock().Now();
  if (!reopen_.Ready(now)) return false;
  const base::Status made = MakeDirs(dir_, 0755);
  if (!made.ok()) {
    errorfCounted("mkdir spillDir err : %v", made.text());
    reopen_.Failed(now);
    return false;
  }
  auto file = SpillFile::Open(path_);
  if (!file.ok()) {
    errorfCounted("open spill file %s failed : %v", path_, file.status().text());
    reopen_.Failed(now);
    return false;
  }
  file_ = std::move(*file);
  reopen_.Succeeded();
  return true;
}

void SpillTask::Keep(std::shared_ptr<EventData> ev) {
  if (pending_.size() >= pending_cap_) {
    pending_.pop_front();
    gauges().flushFailedGauge.fetch_add(1);
    errorfCounted("spill file not open, oldest waiting event dropped");
  }
  pending_.push_back(std::move(ev));
}

bool SpillTask::WritePending() {
  while (!pending_.empty() && file_) {
    if (file_->size() < max_bytes_ && !SpillEvent(*pending_.front())) return false;
    pending_.pop_front();
  }
  return file_ != nullptr;
}

// Wakes the task for a read-back every LingerSec, whether or not events keep being spilled.
void SpillTask::Timer(std::stop_token st) {
  base::Ticker ticker(LibraryClock(), std::chrono::nanoseconds(linger_ns_));
  while (ticker.Wait(st)) Wake();
}

void SpillTask::Wake() {
  if (!tick_pending_.exchange(true) && !queue_->TryPush(nullptr)) tick_pending_ = false;
}

void SpillTask::Run() {
  struct Done {
    SpillTask* t;
    ~Done() {
      t->queue_->Close();  // a task that a fault ended takes no more events
      t->ended_ = true;
      if (t->wg_) t->wg_->Done();
    }
  } done{this};
  Catch("spill and reverse send", [&] {
    infof("spill and reverse send task started");
    flume_->Open();
    while (auto item = queue_->Pop()) {
      // A folder or file that failed is tried again (at most once per period) on every wake-up.
      if (!file_ && EnsureOpen()) (void)WritePending();
      if (*item == nullptr) {
        tick_pending_ = false;
        const bool agent_down = agent_down_ && agent_down_->load() > 0;
        if (stop_ || agent_down) continue;
        // One turn of at most kTurnRecords sends; when more are left, the next turn comes
        // after the events spilled meanwhile have been written.
        const bool more = file_ ? ReverseSend() : SendPending();
        if (more) Wake();
        continue;
      }
      if (!file_ || !pending_.empty()) {
        Keep(std::move(*item));
      } else if (file_->size() < max_bytes_ && !SpillEvent(**item)) {
        Keep(std::move(*item));
      }
    }
    // Stopped: the queue is closed and everything it held has been written.
    debugf("==========spill exit==========");
    if (!file_) {
      reopen_.Succeeded();  // a last try, whatever the period says
      if (EnsureOpen()) (void)WritePending();
    }
    // What the file could not take goes to the agent, unless the senders find it down.
    if (!pending_.empty() && !(agent_down_ && agent_down_->load() > 0)) {
      while (!pending_.empty() && SendPending()) {
      }
    }
    if (!pending_.empty()) {
      errorf("%d events not spilled: the spill file %s could not be written", pending_.size(),
             path_);
    }
    flume_->Close();
    file_.reset();
    infof("spill and reverse send task ended");
  });
}

bool SpillTask::SpillEvent(const EventData& ev) {
  auto bytes = Serialize(ev);
  if (!bytes.ok()) {
    errorf("spill serialize error : %v", bytes.status().text());
    return true;  // it can never be written
  }
  const base::Status st = file_->Append(*bytes);
  if (st.ok()) return true;
  // A full disk fails every write: counted, not one line each; the file is opened again later.
  errorfCounted("spill write error : %v", st.text());
  file_.reset();
  reopen_.Failed(LibraryClock().Now());
  return false;
}

bool SpillTask::ReverseSend() {
  bool more = false;
  Catch("reverse send error", [&] {
    for (int turn = 0; !stop_; ++turn) {  // a stop ends the read-back after the record in flight
      if (!file_) return;
      auto last = file_->Last();
      if (!last.ok() || !last->has_value()) return;
      if (turn == kTurnRecords) {
        more = true;
        return;
      }
      const auto& body = **last;
      const Sent sent = SendLog(body);
      if (sent == Sent::kKeep) return;
      const base::Status st = file_->CutLast(body.size());
      if (!st.ok()) {
        errorf("cut spill record error : %v", st.text());
        return;
      }
    }
  });
  return more;
}

bool SpillTask::SendPending() {
  bool more = false;
  Catch("reverse send error", [&] {
    if (pending_.empty()) return;
    const std::size_t bound = std::min(pending_.size(), batch_size_);
    if (batch_.size() < bound) batch_.resize(bound, event_);
    std::size_t filled = 0;
    for (std::size_t i = 0; i < bound; ++i) {
      // A copy: storing the media changes the event, and a refused batch tries it again.
      auto ev = CopyWithMedia(*pending_[i]);
      if (Prepare(*ev, batch_[filled])) ++filled;
    }
    if (filled > 0) {
      if (!flume_->Usable()) {
        errorfCounted("flume client not open, now reset it");
        flume_->Reset();
        // An agent that is back by now takes this turn's batch: the senders found it back and
        // woke this task for it.
        if (!flume_->Usable()) return;
      }
      const auto reply =
          flume_->conn().AppendBatch(std::span<const flume::Event>(batch_.data(), filled));
      if (!reply.ok()) {
        errorfCounted("append batch error : %v", reply.status().text());
        flume_->Reset();
        return;
      }
      if (*reply != flume::AgentStatus::kOk) {
        infof("reverseSpill send %d logs to flume failed, will try again later.", filled);
        return;
      }
      infof("reverseSpill send %d logs successful.", filled);
    }
    // Sent, or left out because they can never be sent.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(bound));
    more = !pending_.empty();
  });
  return more;
}

SpillTask::Sent SpillTask::SendLog(std::span<const std::uint8_t> bytes) {
  Sent result = Sent::kKeep;
  Catch("send log", [&] {
    auto ev = Deserialize(bytes);
    if (!ev) {
      errorf("reverse spill de-serialize record failed");
      result = Sent::kCut;  // it can never be read: it would strand every older record
      return;
    }
    result = SendEvent(*ev);
  });
  return result;
}

bool SpillTask::Prepare(EventData& ev, flume::Event& out) {
  const auto sid_time = SidTime(ev.Sid);
  if (!sid_time.ok()) {
    errorf("parse sid timestamp error : %v", sid_time.status().text());
    return false;
  }
  const base::Status stored =
      CurrentTimeMillis() - *sid_time < delay_ms_ ? hbase_->UploadMedia(ev) : s3_->UploadMedia(ev);
  (void)stored;  // the record is sent either way
  auto encoded = Serialize(ev);
  if (!encoded.ok()) {
    errorf("reverse spill serialize error : %v", encoded.status().text());
    return false;
  }
  out.body.assign(reinterpret_cast<const char*>(encoded->data()), encoded->size());
  out.headers["timestamp"] = std::to_string(ev.Timestamp);
  out.headers["r.k"] = ev.Sid;
  return true;
}

SpillTask::Sent SpillTask::SendEvent(EventData& ev) {
  Sent result = Sent::kKeep;
  Catch("send log", [&] {
    if (!Prepare(ev, event_)) {
      result = Sent::kCut;
      return;
    }
    if (!flume_->Usable()) {
      errorfCounted("flume client not open, now reset it");
      flume_->Reset();
      if (!flume_->Usable()) return;  // an agent that is back by now takes the record
    }
    const auto reply = flume_->conn().Append(event_);
    if (!reply.ok()) {
      errorfCounted("append batch error : %v", reply.status().text());
      flume_->Reset();
      return;
    }
    if (*reply != flume::AgentStatus::kOk) {
      infof("reverseSpill send 1 log to flume failed, will try again later.");
      return;
    }
    infof("reverseSpill send 1 log successful.");
    result = Sent::kSent;
  });
  return result;
}

}  // namespace korrin::zandle
