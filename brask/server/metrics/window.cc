/*
 * Counts calls over a sliding time window in a ring of time slices. The wall clock picks the
 * current slice; a caller that moves the cursor, whether it records or reads, clears the slice it
 * enters and those skipped. Recording then updates the current slice, and reading sums winSize
 * slices. A background thread empties the ring after a whole window without a recorded call. The
 * base class holds the cursor, clock and thread, and the two windows supply the storage, which
 * must exist before that thread starts.
 */
#include "brask/server/metrics/window.h"

#include <limits>
#include <mutex>

#include "base/format.h"

namespace brask::server {
namespace {

int64_t SteadyNanos(base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch())
      .count();
}

void StoreMax(std::atomic<int64_t>& a, int64_t v) {
  int64_t cur = a.load();
  while (v > cur && !a.compare_exchange_weak(cur, v)) {
  }
}
void StoreMin(std::atomic<int64_t>& a, int64_t v) {
  int64_t cur = a.load();
  while (v < cur && !a.compare_exchange_weak(cur, v)) {
  }
}

}  // namespace

// ---- ring mechanics ----

slidingWindowBase::~slidingWindowBase() { StopReset(); }

// Can be called repeatedly. The derived destructors call it too, since the thread clears slices
// through the derived class, which is gone when the base destructor runs.
void slidingWindowBase::StopReset() {
  if (reset_.joinable()) {
    reset_.request_stop();
    reset_.join();
  }
}

base::Status slidingWindowBase::InitBase(std::chrono::nanoseconds timePerSlice, int64_t winSize,
                                         base::Clock& clock) {
  if (timePerSlice.count() <= 0)
    return base::Status(base::Sprintf("timePerSlice must be greater than 0, got %v", timePerSlice));
  if (winSize <= 0)
    return base::Status(base::Sprintf("winSize must be greater than 0, got %v", winSize));
  if (winSize > kMaxWinSize)
    return base::Status(base::Sprintf("winSize must be at most %v, got %v", kMaxWinSize, winSize));
  if (timePerSlice.count() > std::numeric_limits<int64_t>::max() / winSize)
    return base::Status(
        base::Sprintf("timePerSlice %v times winSize %v is too long", timePerSlice, winSize));
  // The old thread has to end before the ring it clears is replaced. Arguments are checked first,
  // so a refused Init leaves a running window alone.
  StopReset();
  clock_ = &clock;
  timePerSlice_ = timePerSlice;
  winSize_ = winSize;
  timeSliceSize_ = 2 * winSize + 1;
  winDur_ = timePerSlice * winSize;
  ResizeRing(timeSliceSize_);
  cursor_.store(0);
  TouchPreTs();
  reset_ = std::jthread([this](std::stop_token st) { ResetLoop(st); });
  return base::Status();
}

int64_t slidingWindowBase::locationIndex() const {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->WallNow().time_since_epoch())
          .count();
  int64_t slice = now / timePerSlice_.count();
  // With 1 s slices and winSize 5 the ring has 11 slices; second 100 falls into slice 100 % 11 =
  // 1.
  int64_t idx = slice % timeSliceSize_;
  return idx < 0 ? idx + timeSliceSize_ : idx;  // a wall clock before 1970
}

slidingWindowBase::Move slidingWindowBase::MoveCursor() {
  const int64_t index = locationIndex();
  // One exchange gives the earlier index to a single caller; others arriving in the same slice get
  // index back as old and need not clear.
  const int64_t old = cursor_.exchange(index);
  return Move{index, old};
}

// Both ends are left out: in a ring of 11, from 9 to 1 clears 10 and 0. b must be a valid index,
// or the loop would not end.
void slidingWindowBase::ClearBetween(int64_t a, int64_t b) {
  for (int64_t i = (a + 1) % timeSliceSize_; i != b; i = (i + 1) % timeSliceSize_) ClearSlice(i);
}

void slidingWindowBase::TouchPreTs() { preTs_.store(SteadyNanos(*clock_)); }

void slidingWindowBase::ResetLoop(std::stop_token st) {
  while (clock_->SleepFor(winDur_, st)) {
    // Needed because the cursor cannot tell full turns apart: after 12 idle slices in a ring of 11
    // it has moved by one, and old counts would pass as recent.
    if (SteadyNanos(*clock_) - preTs_.load() >= winDur_.count()) {
      for (int64_t i = 0; i < timeSliceSize_; ++i) ClearSlice(i);
    }
  }
}

// ---- delay window ----

delayWindow::~delayWindow() { StopReset(); }

base::Status delayWindow::Init(std::chrono::nanoseconds timePerSlice, int64_t winSize,
                               base::Clock& clock) {
  return InitBase(timePerSlice, winSize, clock);
}

void delayWindow::ResizeRing(int64_t n) {
  timeSlices_ = std::make_unique<delayBucket[]>(static_cast<std::size_t>(n));
  for (int64_t i = 0; i < n; ++i) ClearSlice(i);
}

// An empty slice holds cnt 0 and the extreme markers, so that the first call of a slice sets
// both its maximum and its minimum, whatever its duration.
void delayWindow::ClearSlice(int64_t i) {
  delayBucket& b = timeSlices_[i];
  b.cnt.store(0);
  b.sum.store(0);
  b.max.store(std::numeric_limits<int64_t>::min());
  b.min.store(std::numeric_limits<int64_t>::max());
}

void delayWindow::setDur(int64_t dur) {
  if (!timeSlices_) return;
  const Move m = MoveCursor();
  if (m.moved()) {
    ClearSlice(m.index);
    ClearBetween(m.old, m.index);
  }
  delayBucket& b = timeSlices_[m.index];
  b.sum.fetch_add(dur);
  StoreMax(b.max, dur);
  StoreMin(b.min, dur);
  b.cnt.fetch_add(1);  // last: a reader that sees the call also sees its extremes
  TouchPreTs();
}

DelayStats delayWindow::getStats() {
  DelayStats s{std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 0, 0};
  if (!timeSlices_) return s;
  // Reading moves the cursor as well, so slices that aged out are cleared without new calls. It
  // leaves preTs_ alone and so does not put off the idle reset.
  const Move m = MoveCursor();
  if (m.moved()) {
    ClearSlice(m.index);
    ClearBetween(m.old, m.index);
  }
  int64_t sum = 0, cnt = 0, rate = 0;
  for (int64_t i = 0; i < winSize_; ++i) {
    delayBucket& b = timeSlices_[SliceAt(m.index, i)];
    const int64_t c = b.cnt.load();
    if (c <= 0) continue;
    rate += c;
    const int64_t mx = b.max.load(), mn = b.min.load();
    if (mx >= mn) {  // both set (a clear may race with this reading)
      s.max = std::max(s.max, mx);
      s.min = std::min(s.min, mn);
      sum += b.sum.load();
      cnt += c;
    }
  }
  s.avg = cnt > 0 ? sum / cnt : 0;
  // Whole seconds: a 1500 ms window counts as 1, and one under a second gives qps 0 instead of a
  // division by zero.
  const int64_t seconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(winDur_).count() / 1000;
  s.qps = seconds > 0 ? rate / seconds : 0;
  return s;
}

// ---- error-code window ----

errCodeWindow::~errCodeWindow() { StopReset(); }

base::Status errCodeWindow::Init(std::chrono::nanoseconds timePerSlice, int64_t winSize,
                                 base::Clock& clock) {
  return InitBase(timePerSlice, winSize, clock);
}

void errCodeWindow::ResizeRing(int64_t n) {
  timeSlices_ = std::make_unique<errCodeBucket[]>(static_cast<std::size_t>(n));
}

void errCodeWindow::ClearSlice(int64_t i) {
  std::unique_ptr<CodeMap> old;
  {
    std::unique_lock lk(timeSlices_[i].mu);
    old.swap(timeSlices_[i].errCodeMap);
  }
  // the old map is freed outside the lock
}

void errCodeWindow::setErrCode(int64_t code) {
  if (!timeSlices_) return;
  const Move m = MoveCursor();
  if (m.moved()) {
    ClearSlice(m.index);
    ClearBetween(m.old, m.index);
  }
  errCodeBucket& b = timeSlices_[m.index];
  bool counted = false;
  {
    // Known codes need only the shared lock: the map keeps its shape and the counter is atomic.
    std::shared_lock lk(b.mu);
    if (b.errCodeMap) {
      auto it = b.errCodeMap->find(code);
      if (it != b.errCodeMap->end()) {
        it->second.fetch_add(1);
        counted = true;
      }
    }
  }
  if (!counted) {
    // No lock was held in between, so another thread may have added the code or cleared the map;
    // both are looked at again, and a new code starts at 1.
    std::unique_lock lk(b.mu);
    if (!b.errCodeMap) b.errCodeMap = std::make_unique<CodeMap>();
    auto [it, inserted] = b.errCodeMap->try_emplace(code, 1);
    if (!inserted) it->second.fetch_add(1);
  }
  TouchPreTs();
}

std::map<int64_t, int64_t> errCodeWindow::getStats(std::chrono::nanoseconds) {
  std::map<int64_t, int64_t> out;
  if (!timeSlices_) return out;
  const Move m = MoveCursor();
  if (m.moved()) {
    ClearSlice(m.index);
    ClearBetween(m.old, m.index);
  }
  for (int64_t i = 0; i < winSize_; ++i) {
    errCodeBucket& b = timeSlices_[SliceAt(m.index, i)];
    // Keeps ClearSlice from taking the map away during the loop.
    std::shared_lock lk(b.mu);
    if (!b.errCodeMap) continue;
    for (const auto& [code, n] : *b.errCodeMap) out[code] += n.load();
  }
  return out;
}

}  // namespace brask::server
