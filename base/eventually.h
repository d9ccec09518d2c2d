#pragma once
// Eventually: for tests, polls a condition that another thread makes true, generously and in real
// time; true as soon as it holds, false if it still does not once the limit has passed.
#include <chrono>
#include <thread>

namespace base {

template <typename F>
bool Eventually(F&& cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

}  // namespace base
