#include "vemor/buffer/data_buf.h"

#include <algorithm>
#include <utility>

#include "base/format.h"

namespace vemor::buffer {

std::optional<uint64_t> minFrame(const std::map<uint64_t, std::vector<DataMeta>>& held) {
  if (held.empty()) return std::nullopt;
  return held.begin()->first;  // the map is ordered by the unsigned number
}

void DataBuf::Init(uint64_t time_ms, uint64_t size, uint64_t base) {
  std::lock_guard lk(mu_);
  order_size_ = size;
  base_cache_ = base;
  next_frame_ = base;
  wait_time_ms_ = time_ms;
  order_.clear();
  disorder_.clear();
  held_bytes_ = 0;
  closed_ = false;
  signal_full_ = false;
  ++generation_;
  cv_.notify_all();
}

void DataBuf::Fini() {
  std::lock_guard lk(mu_);
  closed_ = true;
  order_.clear();
  disorder_.clear();
  held_bytes_ = 0;
  cv_.notify_all();
}

void DataBuf::SetBase(uint64_t base) {
  std::lock_guard lk(mu_);
  next_frame_ = base;
}

// Moves the due writes from disorder_ to order_ while there is room; empty lists only advance
// the sequence.
namespace {
// Payload bytes of one write.
uint64_t BytesOf(const std::vector<DataMeta>& items) {
  uint64_t n = 0;
  for (const auto& m : items) n += m.Data ? m.Data->size() : 0;
  return n;
}
}  // namespace

bool DataBuf::MoveDueLocked() {
  bool moved = false;
  for (;;) {
    auto it = disorder_.find(next_frame_);
    if (it == disorder_.end()) return moved;
    if (!it->second.empty()) {
      if (closed_ || order_.size() >= order_size_) return moved;
      order_.push_back(std::move(it->second));
      moved = true;
    }
    disorder_.erase(it);
    ++next_frame_;
  }
}

void DataBuf::HandOverLocked() {
  if (MoveDueLocked()) cv_.notify_all();
}

int DataBuf::WriteData(uint64_t seq, std::vector<DataMeta> input) {
  std::string dropped;
  bool moved = false;
  {
    std::lock_guard lk(mu_);
    if (closed_ || seq < next_frame_) return 0;  // late, repeated, or after Fini: dropped
    auto it = disorder_.find(seq);
    const uint64_t bytes = BytesOf(input);
    const uint64_t replaced = it != disorder_.end() ? BytesOf(it->second) : 0;
    if (held_bytes_ > replaced && held_bytes_ - replaced + bytes > kMaxHeldBytes) {
      // The bytes a session holds are bounded whatever frame sizes and pace the client sends
      // (in-order frames too, when the reader falls behind); a frame alone is always taken.
      dropped = base::Sprintf("reorder buffer holds %d bytes, dropping seq %d (next %d)",
                              held_bytes_, seq, next_frame_);
    } else if (it != disorder_.end()) {
      held_bytes_ = held_bytes_ - replaced + bytes;
      it->second = std::move(input);
    } else if (disorder_.size() >= order_size_ && seq != next_frame_) {
      dropped = base::Sprintf("reorder buffer holds %d early writes, dropping seq %d (next %d)",
                              disorder_.size(), seq, next_frame_);
    } else {
      held_bytes_ += bytes;
      disorder_.emplace(seq, std::move(input));
    }
    if (dropped.empty()) moved = MoveDueLocked();
  }
  // Woken once the lock is free: a reader woken under it would only wait for it again, two more
  // task switches for every write on a busy core. The buffer lives as long as its session record.
  if (moved) cv_.notify_all();
  if (dropped.empty()) return 0;
  if (warn_) warn_(dropped);
  return frame::kSeqBufferFull;
}

void DataBuf::DegradeLocked() {
  if (!order_.empty() || disorder_.empty()) return;
  next_frame_ = *minFrame(disorder_);  // the missing numbers below are given up
  HandOverLocked();
}

ReadResult DataBuf::TakeLocked() {
  ReadResult r;
  if (!order_.empty()) {
    r.list = std::move(order_.front());
    order_.pop_front();
    held_bytes_ -= std::min(held_bytes_, BytesOf(r.list));
    HandOverLocked();  // a held write may move into the freed slot
    return r;
  }
  if (closed_) {
    r.err_num = frame::kSeqChanClosed;
    r.err = frame::ErrorSeqChanClosed;
    return r;
  }
  r.err_num = frame::kSeqBufferEmpty;
  r.err = frame::ErrorSeqBufferEmpty;
  return r;
}

ReadResult DataBuf::NonBlockLocked() {
  HandOverLocked();
  if (!order_.empty() || closed_) return TakeLocked();
  DegradeLocked();
  return TakeLocked();
}

ReadResult DataBuf::ReadDataNonBlock() {
  std::lock_guard lk(mu_);
  return NonBlockLocked();
}

ReadResult DataBuf::ReadDataWithTime(std::optional<uint64_t> timeout_ms, std::stop_token st) {
  std::unique_lock lk(mu_);
  HandOverLocked();
  const uint64_t wait = timeout_ms ? *timeout_ms : wait_time_ms_;
  const uint64_t gen = generation_;
  auto ready = [&] { return generation_ != gen || closed_ || !order_.empty() || signal_full_; };
  // A wait no clock can hold is cut to a day: far beyond any session's time-out.
  constexpr uint64_t kLongestWaitMs = 24ull * 60 * 60 * 1000;
  const auto deadline = clock_->Now() + std::chrono::milliseconds(std::min(wait, kLongestWaitMs));
  const bool woke = clock_->WaitUntil(cv_, lk, deadline, std::move(st), ready);
  if (!woke) return NonBlockLocked();
  ReadResult r;
  if (generation_ == gen && !order_.empty()) return TakeLocked();
  if (generation_ == gen && signal_full_ && !closed_) {
    signal_full_ = false;  // the signal is consumed
    cv_.notify_all();
  }
  r.err_num = frame::kSeqChanClosed;
  r.err = frame::ErrorSeqChanClosed;
  return r;
}

void DataBuf::Release() {
  std::lock_guard lk(mu_);
  ++generation_;  // wakes readers of the old queues with 10301
  order_.clear();
  disorder_.clear();
  held_bytes_ = 0;
  signal_full_ = false;
  next_frame_ = base_cache_;
  cv_.notify_all();
}

void DataBuf::Signal() {
  std::unique_lock lk(mu_);
  const uint64_t gen = generation_;
  cv_.wait(lk, [&] { return closed_ || generation_ != gen || !signal_full_; });
  if (closed_ || generation_ != gen) return;  // the queue it waited on is gone
  signal_full_ = true;
  cv_.notify_all();
}

}  // namespace vemor::buffer
