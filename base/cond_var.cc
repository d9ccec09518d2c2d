#include "base/cond_var.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace base::futex {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex word is 32 bits");

void Wait(std::atomic<uint32_t>& word, uint32_t expected,
          std::optional<std::chrono::steady_clock::time_point> deadline) {
  timespec ts{};
  timespec* at = nullptr;
  if (deadline) {
    // steady_clock is CLOCK_MONOTONIC, the clock of an absolute FUTEX_WAIT_BITSET.
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
    if (ns <= 0) return;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    at = &ts;
  }
  // EAGAIN (the word moved on), EINTR and ETIMEDOUT all mean: look again.
  (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, expected,
                at, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void Wake(std::atomic<uint32_t>& word, int n) {
  (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, n, nullptr,
                nullptr, 0);
}

}  // namespace base::futex
