#include "korrin/mulvo/mulvo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <stop_token>
#include <thread>

#include "base/backoff.h"
#include "base/clock.h"
#include "base/format.h"
#include "korrin/internal/flume/connection.h"

namespace korrin::mulvo {

namespace {

constexpr char kBufferTimeout[] = "Save one log to buffer timeout";
constexpr int kFinalDrainFailures = 3;
constexpr int64_t kDropNotice = 10000;
constexpr int kMostProbeTicks = 8;  // the longest wait between two probes, in LingerSec ticks

// Creates dir with missing parents (0755); the error text, or "" on success.
std::string MakeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return ec.message();
  if (!std::filesystem::is_directory(dir, ec)) return "not a directory: " + dir;
  ::chmod(dir.c_str(), 0755);
  return "";
}

flume::Event MetricEvent(const MetricData& m, const std::string& topic) {
  flume::Event e;
  e.headers["timestamp"] = std::to_string(m.timestamp());
  e.headers["k.t"] = topic;
  e.headers["r.k"] = Md5(PK(m.endpoint(), m.metric(), m.tagsMap()));
  e.headers["s.v"] = "1";
  e.headers["s.n"] = "nerrit";
  e.headers["flush.ts"] = std::to_string(CurrentTimeMillis());
  e.body = m.ToString();
  return e;
}

}  // namespace

// One sender task: takes records from the shared queue into its own queue (at most BuffSize)
// and delivers them, oldest first. Everything here but the stop request runs on its task.
//
// A batch the agent does not take (an answer other than OK, a failed call) marks the sender
// down: its records stay queued, it sends nothing record by record, and on each LingerSec tick
// an empty batch asks the agent; an OK answer ends it and what is queued goes at once. A failed
// call closes the connection; the next one is made by the next probe (through the back-off). An
// agent that answers the probe OK and then refuses the batch again doubles the wait before the
// next probe, up to kMostProbeTicks ticks; a batch taken resets it.
class Library::Sender {
 public:
  Sender(Library& lib, std::string host, std::string port)
      : lib_(lib),
        conn_(std::move(host), std::move(port),
              flume::Connection::Options{lib.settings_.socket_timeout, 16384000}) {}
  ~Sender() { Fini(); }

  // Prepares the connection (not connected) and starts the task.
  base::Status Init() {
    if (base::Status s = conn_.Prepare(); !s.ok()) {
      lib_.Debug(base::Sprintf("transport err : %v", s));
      return base::Status("thrfit transport build err");
    }
    lastDeliveryTs_ = clock().Now();
    task_ = std::jthread([this](std::stop_token st) { appendMetrics(st); });
    return {};
  }

  void RequestStop() { task_.request_stop(); }
  void Fini() {
    task_.request_stop();
    if (task_.joinable()) task_.join();
    conn_.Close();
  }

 private:
  const Settings& s() const { return lib_.settings_; }
  base::Clock::duration Linger() const { return s().linger_unit * s().LingerSec; }

  base::Clock& clock() const { return s().clock ? *s().clock : base::Clock::Real(); }

  // Connected, or connects when the back-off allows an attempt.
  bool IsOpen() {
    if (conn_.IsOpen()) return true;
    const auto now = clock().Now();
    if (!backoff_.Ready(now)) return false;
    base::Status st = conn_.Connect();  // prepares again when the last close discarded it
    if (st.ok()) {
      backoff_.Succeeded();
      return true;
    }
    backoff_.Failed(now);
    lib_.Debug(base::V(st));
    return false;
  }

  // One appendBatch of up to BatchSize records from the front; true when the agent took them.
  // Anything else marks the sender down (the records stay queued).
  bool sendLogs() {
    const int64_t begin = CurrentTimeMillis();
    const std::size_t bound = std::min<std::size_t>(s().BatchSize, metricQueue_.size());
    std::vector<flume::Event> events;
    events.reserve(bound);
    for (std::size_t i = 0; i < bound; ++i)
      events.push_back(MetricEvent(*metricQueue_[i], s().Topic));
    auto r = conn_.AppendBatch(events);
    if (!r.ok()) {
      lib_.Debug(base::V(r.status()));
      conn_.Close();  // the next probe connects again
      MarkDown();
      return false;
    }
    if (*r != flume::AgentStatus::kOk) {
      lib_.Info(base::Sprintf("send %d spsns to flume failed, will try again later.", bound));
      MarkDown();
      return false;
    }
    lib_.Debug(base::Sprintf("send %d spans to flume successfully, use %d ms.", bound,
                             CurrentTimeMillis() - begin));
    metricQueue_.erase(metricQueue_.begin(), metricQueue_.begin() + static_cast<long>(bound));
    lastDeliveryTs_ = clock().Now();
    probeTicks_ = 1;
    probed_ = false;
    return true;
  }

  void MarkDown() {
    // Refused again right after a probe was answered OK: the probe does not tell, so wait longer.
    if (probed_) probeTicks_ = std::min(probeTicks_ * 2, kMostProbeTicks);
    probed_ = false;
    nextProbe_ = clock().Now() + Linger() * probeTicks_;
    if (down_) return;
    down_ = true;
    lib_.Info(
        base::Sprintf("flume agent does not take metrics, %d wait for it", metricQueue_.size()));
  }

  // A down sender's tick: an empty batch; OK takes the sender back and sends what it holds.
  void Probe(std::stop_token st) {
    nextProbe_ = clock().Now() + Linger() * probeTicks_;
    if (!IsOpen()) return;  // the back-off decides when to connect again
    auto r = conn_.AppendBatch(std::vector<flume::Event>());
    if (!r.ok()) {
      lib_.Debug(base::V(r.status()));
      conn_.Close();
      return;
    }
    if (*r != flume::AgentStatus::kOk) return;
    down_ = false;
    probed_ = true;
    lib_.Info(base::Sprintf("flume agent takes metrics again, %d to send", metricQueue_.size()));
    while (!down_ && !metricQueue_.empty() && !st.stop_requested()) sendLogs();
  }

  void sendTest() {
    if (!IsOpen()) {
      lib_.Debug("Thrift Server can not connect, retry later");
      return;
    }
    if (metricQueue_.size() >= static_cast<std::size_t>(s().BatchSize) ||
        clock().Now() - lastDeliveryTs_ > Linger()) {
      sendLogs();
    }
  }

  void appendMetrics(std::stop_token st) {
    try {
      Loop(st);
    } catch (const std::exception& e) {
      lib_.Debug(base::Sprintf("Error occur [%v] at [%s]", e.what(), "appendMetrics"));
    }
  }

  void Loop(std::stop_token st) {
    lib_.Info("Start append routine");
    base::Clock& clk = clock();
    const std::size_t cap = static_cast<std::size_t>(s().BuffSize);
    while (!st.stop_requested()) {
      // Up: each wait is LingerSec long, a record starts the next. Down: the wait ends at the
      // probe's tick, however many records come.
      const base::Clock::time_point deadline = down_ ? nextProbe_ : clk.Now() + Linger();
      bool got = false;
      if (metricQueue_.size() < cap) {
        std::shared_ptr<const MetricData> rec;
        if (lib_.chSpanBuff_.PopUntil(rec, clk, deadline, st) == base::PopStatus::kOk) {
          metricQueue_.push_back(std::move(rec));
          got = true;
        }
      } else {
        // Full: take nothing more (the shared queue fills and Flush spills); wait and retry.
        (void)clk.SleepUntil(deadline, st);
      }
      if (st.stop_requested()) break;
      if (down_) {
        if (clk.Now() >= nextProbe_) Probe(st);
        continue;
      }
      if (got) {
        sendTest();
        continue;
      }
      if (s().DeliverEnable) {
        if (metricQueue_.empty()) {
          lib_.Debug(base::Sprintf("sleep %d sec, wait for span arriving", s().LingerSec));
          continue;
        }
        lib_.Info(base::Sprintf("sleep %d sec, with num = %d", s().LingerSec, metricQueue_.size()));
        if (IsOpen()) sendLogs();
      }
      if (!down_) sendTest();
    }
    lib_.Info("Exit");
    // What is still in the shared queue is not left behind.
    while (metricQueue_.size() < cap) {
      auto rec = lib_.chSpanBuff_.TryPop();
      if (!rec) break;
      metricQueue_.push_back(std::move(*rec));
    }
    for (int failures = 0; !metricQueue_.empty() && failures < kFinalDrainFailures && IsOpen();) {
      if (!sendLogs()) ++failures;
    }
    lib_.Info("Fini");
  }

  Library& lib_;  // outlives the sender
  flume::Connection conn_;
  base::Backoff backoff_{lib_.settings_.backoff_first, lib_.settings_.backoff_most};
  std::deque<std::shared_ptr<const MetricData>> metricQueue_;  // oldest first
  base::Clock::time_point lastDeliveryTs_{};                   // the last delivery, on clock()
  bool down_ = false;                    // the agent did not take the last batch or probe
  bool probed_ = false;                  // back by a probe, and no batch taken since
  int probeTicks_ = 1;                   // LingerSec ticks between two probes
  base::Clock::time_point nextProbe_{};  // while down
  std::jthread task_;                    // last member: stops before the others go
};

Library::Library(Settings settings)
    : settings_(std::move(settings)),
      chSpanBuff_(static_cast<std::size_t>(std::max<int32_t>(settings_.BuffSize, 1))) {}

Library::~Library() { Fini(); }

void Library::Debug(const std::string& text) const {
  if (settings_.Logger) settings_.Logger->Debugf(text);
}

void Library::Info(const std::string& text) const {
  if (settings_.Logger) settings_.Logger->Infof(text);
}

base::Status Library::Init(const std::string& host, const std::string& port, int num) {
  int32_t expected = 0;
  if (!atomicInitInteger_.compare_exchange_strong(expected, 1)) {
    return base::Status("already init, ignore this");
  }
  if (num < 1 || num > 10) num = settings_.FlumeClientNum;
  if (num < 1 || num > 10) num = 4;
  struct Bound {
    const char* name;
    int64_t value;
  };
  for (const Bound& b :
       {Bound{"BatchSize", settings_.BatchSize}, Bound{"LingerSec", settings_.LingerSec},
        Bound{"BuffSize", settings_.BuffSize}}) {
    if (b.value < 1) {
      return base::Status(
          base::Sprintf("mulvo setting %s must be at least 1, got %d", b.name, b.value));
    }
  }
  if (settings_.DumpEnable && !settings_.DumpDir.empty()) {
    Info("mkdir dumpdir");
    if (std::string err = MakeDirs(settings_.DumpDir); !err.empty()) {
      Debug(base::Sprintf("mkdir dumpdir err: %v", err));
      return base::Status(err);
    }
  }
  std::string h = host, p = port;
  for (int i = 0; i < num; ++i) {
    if (host.empty() || port.empty()) {
      Info("No flume agent address provided, will use default");
      h = "127.0.0.1";
      p = "4545";
    }
    auto sender = std::make_unique<Sender>(*this, h, p);
    if (base::Status s = sender->Init(); !s.ok()) {
      Debug(base::Sprintf("Plunger init err: %v", s));
      continue;  // no task for this one
    }
    clients_.push_back(std::move(sender));
  }
  started_.store(true, std::memory_order_release);
  return {};
}

void Library::Dump(const std::string& dir, const MetricData& record) const {
  const std::string name = base::Sprintf("%s%s%s_%s_%d", dir, "/", record.endpoint(),
                                         record.metric(), record.timestamp());
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    Debug(base::Sprintf("open %s failed: %v", name, std::strerror(errno)));
    return;
  }
  const std::string line = record.ToString() + "\n";
  ssize_t w = ::write(fd, line.data(), line.size());
  (void)w;
  ::close(fd);
}

void Library::Spill(const MetricData& record) {
  const int64_t size = static_cast<int64_t>(record.ToString().size()) + 1;
  if (spilled_bytes_.fetch_add(size) + size > settings_.spill_limit_bytes) {
    spilled_bytes_.fetch_sub(size);
    if (dropped_.fetch_add(1) + 1 >= kDropNotice) {
      dropped_.store(0);
      Info(base::Sprintf("spill limit of %d bytes reached, %d metric records dropped",
                         settings_.spill_limit_bytes, kDropNotice));
    }
    return;
  }
  if (std::string err = MakeDirs(settings_.spill_dir); !err.empty()) {
    Debug(base::Sprintf("mkdir dumpdir err: %v", err));
    return;
  }
  Dump(settings_.spill_dir, record);
}

base::Status Library::Flush(MetricData record) {
  try {
    if (settings_.DumpEnable) Dump(settings_.DumpDir, record);
    if (settings_.DeliverEnable) {
      bool room = !finished_.load() && started_.load(std::memory_order_acquire);
      if (room && held_.fetch_add(1) >= settings_.held_limit) {
        held_.fetch_sub(1);
        room = false;
      }
      if (!room) {
        Spill(record);
        Debug(kBufferTimeout);
        return base::Status(kBufferTimeout);
      }
      // The count goes back when the record leaves memory (delivered, or the library ends).
      std::shared_ptr<const MetricData> rec(new MetricData(std::move(record)),
                                            [held = &held_](const MetricData* r) {
                                              delete r;
                                              held->fetch_sub(1);
                                            });
      if (!chSpanBuff_.TryPush(rec)) {
        Spill(*rec);
        Debug(kBufferTimeout);
        return base::Status(kBufferTimeout);
      }
    }
  } catch (const std::exception& e) {
    Debug(base::Sprintf("Error occur [%v] at [%s]", e.what(), "flush"));
  }
  return {};
}

void Library::Fini() {
  if (finished_.exchange(true)) return;
  for (auto& c : clients_) c->RequestStop();
  chSpanBuff_.Close();  // wakes the senders' waits
  for (auto& c : clients_) c->Fini();
}

}  // namespace korrin::mulvo
