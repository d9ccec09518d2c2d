#pragma once
// DataBuf: the frame reorder buffer between a session's request tasks and its worker.
// Writes carry a sequence number; writes that arrive early are held aside (at most orderSize of
// them) and released strictly in sequence order to the reader; a reader that waits in vain gives up
// on the gap and continues with the lowest number held.
// Thread-safe: one writing side and one reading side on different tasks. Writes and non-blocking
// reads never wait; ReadDataWithTime waits at most its wait time; Signal waits while its one slot
// is full. Init, SetBase and Fini are for moments when no other task uses the buffer. Waits are on
// an injected base::Clock (the real one by default) and end early when their stop token is stopped.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <vector>

#include "base/clock.h"
#include "base/cond_var.h"
#include "vemor/buffer/data_meta.h"
#include "vemor/frame/errors.h"

namespace vemor::buffer {

// The outcome of a read: a released list (err_num 0), or 10300 / 10301 with their shared errors.
struct ReadResult {
  std::vector<DataMeta> list;
  int err_num = 0;
  frame::Error err;  // ErrorSeqBufferEmpty or ErrorSeqChanClosed; nil on success
  bool ok() const { return frame::PairOk(err_num, err); }
};

class DataBuf {
 public:
  DataBuf() = default;
  DataBuf(const DataBuf&) = delete;
  DataBuf& operator=(const DataBuf&) = delete;

  // Note the argument order: the default wait first, then the capacity, then the base number.
  void Init(uint64_t time_ms, uint64_t size, uint64_t base);
  // Closes the buffer: waiting readers return 10301; later writes and signals are dropped.
  void Fini();
  // The next expected sequence number; only before the reader starts.
  void SetBase(uint64_t base);

  // Payload bytes the buffer holds at most (released and early writes together): a write that
  // would pass them is dropped with 10302, unless the buffer holds nothing else.
  static constexpr uint64_t kMaxHeldBytes = 64ull << 20;

  // Stores one write and returns 0. A write below the next expected number is dropped (still 0);
  // an early write when orderSize writes are already held, or any write past kMaxHeldBytes, is
  // dropped too, logged through the warn sink and answered with 10302 (ErrorSeqBufferFull), so
  // its writer learns it was lost.
  int WriteData(uint64_t seq, std::vector<DataMeta> input);
  ReadResult ReadDataNonBlock();
  // Waits up to timeout_ms (or the default wait) for the next released list; a stop of st ends
  // the wait at once, as if its time had passed.
  ReadResult ReadDataWithTime(std::optional<uint64_t> timeout_ms = std::nullopt,
                              std::stop_token st = {});
  // Empties the buffer for the next session; a waiting reader returns 10301.
  void Release();
  // Wakes a reader waiting in ReadDataWithTime (it returns 10301).
  void Signal();

  // Where dropped early writes are reported (default: nowhere). Set before use.
  void SetWarnSink(std::function<void(const std::string&)> sink) { warn_ = std::move(sink); }
  // The clock of the read waits (default: the real clock; not owned). Set before use.
  void SetClock(base::Clock& clock) { clock_ = &clock; }

 private:
  void HandOverLocked();  // wakes the readers when a write moved
  bool MoveDueLocked();   // the hand-over itself; true when a write moved to the ordered queue
  void DegradeLocked();
  ReadResult TakeLocked();  // one list from order_, or 10301 / 10300
  ReadResult NonBlockLocked();

  std::function<void(const std::string&)> warn_;
  base::Clock* clock_ = &base::Clock::Real();
  mutable std::mutex mu_;
  base::CondVar cv_;                                    // readers and signallers wait on mu_
  std::deque<std::vector<DataMeta>> order_;             // guarded by mu_; released lists
  std::map<uint64_t, std::vector<DataMeta>> disorder_;  // guarded by mu_; held writes
  uint64_t next_frame_ = 0;                             // guarded by mu_
  uint64_t held_bytes_ = 0;                             // guarded by mu_; payload of both queues
  uint64_t order_size_ = 0;
  uint64_t base_cache_ = 0;
  uint64_t wait_time_ms_ = 0;
  bool closed_ = false;       // guarded by mu_; after Fini
  bool signal_full_ = false;  // guarded by mu_; the one slot of the signal queue
  uint64_t generation_ = 0;   // guarded by mu_; Release replaces the queues
};

// The smallest held sequence number (unsigned order), none for an empty map.
std::optional<uint64_t> minFrame(const std::map<uint64_t, std::vector<DataMeta>>& held);

}  // namespace vemor::buffer
