#pragma once
// The spill file and the task that owns it. The file "<SpillDir>/event_spill" is a run of
// records, each the Avro body of an event followed by its length as 12 decimal digits; records
// are appended at the end and read back from the end (newest first), each cut off once sent.
// The file outlives the process: the next start continues with what is left.
//
// SpillFile: one open file; not thread-safe. SpillTask: the task writes spilled events and,
// every LingerSec (LibraryClock), sends the records back to the Flume agent by append, storing
// their media again first (not while the senders find the agent down). A read-back goes in turns
// of at most kTurnRecords records, with the events spilled meanwhile written between turns, so
// that a steady trickle of new events does not hold it up. Only the task touches the file. A
// spill folder or file that cannot be made, opened or written is tried again at most once per
// kReopenPeriod (LibraryClock), with one line per period per kind; the events meanwhile wait in
// memory (at most BuffSize of them besides the queue; beyond that the oldest are dropped and
// counted) and are sent to the agent from there, in batches of BatchSize (one per turn), on the
// ticks and at the stop, when the senders do not find it down.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/backoff.h"
#include "base/status.h"
#include "base/wait_group.h"
#include "korrin/zandle/flume_client.h"
#include "korrin/zandle/hbase_util.h"
#include "korrin/zandle/s3_util.h"
#include "korrin/zandle/state.h"

namespace korrin::zandle {

inline constexpr std::size_t kTrailerBytes = 12;
inline constexpr std::chrono::seconds kReopenPeriod{10};
inline constexpr int kTurnRecords = 100;  // sends per read-back turn

// Makes dir and its missing parents with mode (less the umask). The error reads
// "mkdir <path>: <reason>".
base::Status MakeDirs(const std::string& dir, unsigned mode);

class SpillFile {
 public:
  // Opens (creating with mode 0666, never truncating) the file. A torn last record (cut short,
  // or ending in a trailer that is not 12 digits) is cut off and logged; the whole records
  // before it stay.
  static base::Result<std::unique_ptr<SpillFile>> Open(const std::string& path);
  ~SpillFile();
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  std::int64_t size() const { return size_; }
  // Appends body and trailer; after a failed or short write the file is cut back to its size
  // before the record and the error returned.
  base::Status Append(std::span<const std::uint8_t> body);
  // The newest record's body: nullopt when the file holds none; an error for a damaged trailer.
  base::Result<std::optional<std::vector<std::uint8_t>>> Last();
  // Cuts the newest record (of body length n) off the end.
  base::Status CutLast(std::size_t n);

 private:
  SpillFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  void MendTail();
  int fd_;
  std::string path_;
  std::int64_t size_ = 0;
};

class SpillTask {
 public:
  // Opens the file under SpillDir and starts the task (counted in wg). Fails, with nothing
  // started, when SpillDir is empty; a folder or file that cannot be made or opened is logged
  // and tried again later. agent_down, when given, counts the senders that find the agent down.
  static base::Result<std::unique_ptr<SpillTask>> Start(
      std::string flume_host, std::string flume_port, std::int64_t max_bytes, base::WaitGroup* wg,
      std::shared_ptr<const std::atomic<int>> agent_down = nullptr,
      std::chrono::milliseconds flume_timeout = std::chrono::seconds(10));
  ~SpillTask();  // Stop
  SpillTask(const SpillTask&) = delete;
  SpillTask& operator=(const SpillTask&) = delete;

  std::shared_ptr<EventQueue> queue() const { return queue_; }
  // Closes the queue; the task ends a read-back after the record in flight, writes what the
  // queue holds (within the size limit) and ends. Does not wait.
  void RequestStop();
  // RequestStop, then waits for the task.
  void Stop();
  // Thread-safe: a read-back send waiting on the agent fails now (its record stays).
  void Interrupt();
  // After RequestStop: ends the timer; joins the task only when it has ended.
  void Reap();

 private:
  enum class Sent { kSent, kKeep, kCut };
  SpillTask() = default;
  void Run();
  void Timer(std::stop_token st);
  // Writes one event; false (file closed, to be opened again later) when the write failed.
  bool SpillEvent(const EventData& ev);
  // Makes the folder and opens the file when it is closed and the period has passed.
  bool EnsureOpen();
  // Writes what waited for the file; false when the file failed again.
  bool WritePending();
  void Keep(std::shared_ptr<EventData> ev);  // waits for the file
  void Wake();                               // a read-back turn, unless one is queued
  // One turn each; true when records or events are left after a full turn.
  bool ReverseSend();
  bool SendPending();  // one appendBatch of at most BatchSize held events
  Sent SendLog(std::span<const std::uint8_t> bytes);
  Sent SendEvent(EventData& ev);
  // Stores the event's media and fills out with its body and headers; false when it can never
  // be sent (an unreadable sid time, an event that does not encode).
  bool Prepare(EventData& ev, flume::Event& out);

  std::string dir_;
  std::string path_;
  std::unique_ptr<SpillFile> file_;  // null while it could not be opened or written
  base::Backoff reopen_{kReopenPeriod, kReopenPeriod};  // after a failure: the next try to open
  std::deque<std::shared_ptr<EventData>> pending_;      // events waiting for the file
  std::size_t pending_cap_ = 0;
  std::shared_ptr<const std::atomic<int>> agent_down_;
  std::shared_ptr<EventQueue> queue_;
  std::unique_ptr<FlumeClient> flume_;
  std::unique_ptr<hbaseUtil> hbase_;
  std::unique_ptr<s3Util> s3_;
  flume::Event event_;               // reused for every send
  std::vector<flume::Event> batch_;  // reused for every batch of held events
  std::size_t batch_size_ = 100;
  std::int64_t delay_ms_ = 0;
  std::int64_t max_bytes_ = 0;
  std::int64_t linger_ns_ = 0;
  base::WaitGroup* wg_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> tick_pending_{false};  // a read-back wake-up is in the queue
  std::jthread task_;
  std::jthread timer_;
};

}  // namespace korrin::zandle
