#pragma once
// brask/server/metrics/window.h: sliding windows over the calls the server answered recently.
//
// Time is cut into slices of `timePerSlice`, aligned to the Unix epoch; a ring of
// 2 x winSize + 1 slices keeps them, and a reading covers the current slice and the
// winSize - 1 before it.
//   delayWindow    records call durations (nanoseconds from the pipeline) and reads as
//                  (max, min, avg, qps); an empty reading is (INT64_MIN, INT64_MAX, 0, 0).
//   errCodeWindow  counts response codes and reads as code -> count.
// A slice counts for max/min/avg as soon as it holds a call, zero durations included.
// Each window runs a `reset` task that empties the whole ring after a window of silence (no
// update for winDur); the task stops when the window is destroyed.
//
// Thread-safety: every operation may be called from many tasks at once. The delay window is
// lock-free (atomics; figures are statistics: an update racing with a move to a new slice may
// be lost); the error-code window guards each slice's map with a read-write lock. Nothing
// blocks except that lock. The clock is injected (not owned; it must outlive the window).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/status.h"

namespace brask::server {

// Ring mechanics shared by both windows: slice index, cursor, clearing, the reset task.
class slidingWindowBase {
 public:
  slidingWindowBase() = default;
  slidingWindowBase(const slidingWindowBase&) = delete;
  slidingWindowBase& operator=(const slidingWindowBase&) = delete;
  virtual ~slidingWindowBase();

  // Index of the current slice in the ring.
  int64_t locationIndex() const;

  // Largest accepted winSize (the ring holds 2 x winSize + 1 slices).
  static constexpr int64_t kMaxWinSize = 1 << 20;

 protected:
  // Sets the fields, zeroes the ring (through ResizeRing) and starts the reset task.
  // Refuses a timePerSlice or winSize of 0 or less, naming the key.
  base::Status InitBase(std::chrono::nanoseconds timePerSlice, int64_t winSize, base::Clock& clock);
  // Stops the reset task; derived destructors call it before their ring goes away.
  void StopReset();

  struct Move {
    int64_t index;
    int64_t old;
    bool moved() const { return index != old; }
  };
  Move MoveCursor();
  // Clears the slices a+1 ... b-1 (mod ring size).
  void ClearBetween(int64_t a, int64_t b);
  void TouchPreTs();
  int64_t SliceAt(int64_t index, int64_t back) const {
    return (index - back + timeSliceSize_) % timeSliceSize_;
  }

  virtual void ResizeRing(int64_t n) = 0;
  virtual void ClearSlice(int64_t i) = 0;

  int64_t timeSliceSize_ = 0;
  std::chrono::nanoseconds timePerSlice_{0};
  int64_t winSize_ = 0;
  std::atomic<int64_t> cursor_{0};
  std::atomic<int64_t> preTs_{0};  // steady-clock nanoseconds of the last update
  std::chrono::nanoseconds winDur_{0};
  base::Clock* clock_ = nullptr;  // not owned

 private:
  void ResetLoop(std::stop_token st);
  std::jthread reset_;
};

struct DelayStats {
  int64_t max = 0;
  int64_t min = 0;
  int64_t avg = 0;
  int64_t qps = 0;
  bool operator==(const DelayStats&) const = default;
};

class delayWindow final : public slidingWindowBase {
 public:
  delayWindow() = default;
  ~delayWindow() override;

  // Call once before use.
  base::Status Init(std::chrono::nanoseconds timePerSlice, int64_t winSize,
                    base::Clock& clock = base::Clock::Real());
  void setDur(int64_t dur);  // records one call of `dur` (any unit; the pipeline gives ns)
  DelayStats getStats();

 private:
  struct delayBucket {
    std::atomic<int64_t> max{0};
    std::atomic<int64_t> min{0};
    std::atomic<int64_t> sum{0};
    std::atomic<int64_t> cnt{0};  // 0: the slice is empty
  };
  void ResizeRing(int64_t n) override;
  void ClearSlice(int64_t i) override;
  std::unique_ptr<delayBucket[]> timeSlices_;
};

class errCodeWindow final : public slidingWindowBase {
 public:
  errCodeWindow() = default;
  ~errCodeWindow() override;

  base::Status Init(std::chrono::nanoseconds timePerSlice, int64_t winSize,
                    base::Clock& clock = base::Clock::Real());
  void setErrCode(int64_t code);  // counts one response code
  // Counts per code over the window; codes seen in no covered slice are absent. The unit has
  // no effect.
  std::map<int64_t, int64_t> getStats(std::chrono::nanoseconds unit = std::chrono::nanoseconds(0));

 private:
  using CodeMap = std::unordered_map<int64_t, std::atomic<int64_t>>;
  struct errCodeBucket {
    std::shared_mutex mu;
    std::unique_ptr<CodeMap> errCodeMap;  // guarded by mu; null: empty
  };
  void ResizeRing(int64_t n) override;
  void ClearSlice(int64_t i) override;
  std::unique_ptr<errCodeBucket[]> timeSlices_;
};

}  // namespace brask::server
