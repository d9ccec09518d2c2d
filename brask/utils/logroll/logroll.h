#pragma once
// Rolling log writer (namespace brask::utils::logroll): appends to one log file, moves it aside
// under a time-stamped backup name (name-YYYY-MM-DDTHH-MM-SS.mmm.ext, UTC unless local_time) and
// starts a new file when a write would make it exceed the maximum size; a background mill task
// deletes old backups by count and age and optionally gzips them. In asynchronous mode writes
// land in a memory buffer that a flush task writes in batches: once more than batch_size entries
// wait, every `wash` seconds, and at Stop.
//
// Thread-safety: Write may be called from any thread; entries are never interleaved. Start once
// before the first Write; Stop may be called more than once. Rotate and Close are safe in every
// mode. Blocking: a synchronous Write does file I/O under the file lock; an asynchronous Write
// only appends to the buffer. Ownership: the writer owns its file and its two tasks; the
// destructor stops the flush task (writing the buffer), ends the mill task and closes the file.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/status.h"

namespace brask::utils::logroll {

inline constexpr int64_t kMegabyte = 1048576;
inline constexpr int kDefaultBatchSize = 16384;
inline constexpr int kDefaultWash = 60;  // seconds
inline constexpr int kMaxEvent = 10;     // pending flush signals at most

struct Options {
  std::string filename;     // empty: $TMPDIR (or /tmp) / <program>-logroll.log
  int max_size = 0;         // megabytes before rotation; 0 means 100
  int max_age = 0;          // days a backup survives (by the time in its name); 0 keeps all
  int max_backups = 0;      // backups kept (a file and its .gz twin count once); 0 keeps all
  bool local_time = false;  // backup names in local time instead of UTC
  bool compress = false;    // gzip backups
  int cache_max_count = 0;  // async: bytes in the buffer beyond which writes are refused;
                            // negative: no limit; Start turns 0 into -1
  int batch_size = 0;       // async: entries beyond which the flush task is woken; <1: 16384
  bool async = false;       // asynchronous mode
  int wash = 0;             // async: seconds between timed flushes; <1: 60
  // Where failures of batch writes are reported ("Logger write: <error>"); default standard output.
  std::function<void(std::string_view line)> report;
};

class Logger {
 public:
  explicit Logger(Options opts, base::Clock& clock = base::Clock::Real());
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Start();
  // Synchronous: the bytes reach the file (or the error says why not). Asynchronous: buffered, or
  // refused with "log buf not enough". *written (optional) gets the count accepted.
  base::Status Write(std::string_view p, std::size_t* written = nullptr);
  // Ends the flush task (first call) and writes whatever is buffered; the file stays open.
  void Stop();
  base::Status Rotate();
  base::Status Close();

  const Options& options() const { return opts_; }
  std::string filename() const { return filename_; }
  int64_t max_bytes() const;
  // One clean-up of old backups, as the mill task runs it.
  base::Status MillRunOnce();

  // Pure helpers of the backup naming, exposed for tests.
  std::string BackupName(base::Clock::wall_time_point t) const;
  // The time encoded in a backup name with the given prefix and extension.
  static base::Result<base::Clock::wall_time_point> TimeFromName(std::string_view name,
                                                                 std::string_view prefix,
                                                                 std::string_view ext);

 private:
  // File operations; file_mu_ held by the caller.
  base::Status WriteFile(std::string_view p, std::size_t* written);
  base::Status OpenExistingOrNew(std::size_t len);
  base::Status OpenNew();
  base::Status RotateFile();
  base::Status CloseFile();
  // Writes a taken batch, split at entry boundaries when it exceeds the maximum size.
  void WriteBatch(const std::string& batch, const std::vector<std::size_t>& ends);
  void Report(const base::Status& st);
  void FlushLoop();
  void Mill();
  void MillLoop(std::stop_token st);
  void StopFlushTask();

  Options opts_;
  base::Clock& clock_;  // not owned; outlives the writer
  const std::string filename_, dir_, prefix_, ext_;

  std::mutex file_mu_;  // guards fd_ and size_ in every mode
  int fd_ = -1;         // guarded by file_mu_
  int64_t size_ = 0;    // guarded by file_mu_

  std::mutex mu_;                  // guards the buffer state below
  std::string buffer_;             // guarded by mu_
  std::vector<std::size_t> ends_;  // guarded by mu_: end offset of each buffered entry
  int64_t cache_size_ = 0;         // guarded by mu_
  int events_ = 0;                 // guarded by mu_: pending flush signals (<= kMaxEvent)
  bool stop_ = false;              // guarded by mu_
  std::stop_source wake_;          // guarded by mu_: wakes the flush task's timed wait
  bool started_ = false;           // guarded by mu_

  std::mutex stop_mu_;  // serialises Stop
  std::thread flush_;   // joined by the first Stop

  std::once_flag mill_once_;
  std::mutex mill_mu_;
  std::condition_variable_any mill_cv_;
  bool mill_pending_ = false;  // guarded by mill_mu_
  std::jthread mill_;          // started at the first open; stopped by the destructor
};

}  // namespace brask::utils::logroll
