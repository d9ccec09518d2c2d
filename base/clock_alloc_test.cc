// Timed waits on the real clock take nothing from the heap: they run on every timed channel push
// and pop. The program replaces the global operator new to count what the waiting task asks for
// (its own program, so that the other tests keep the sanitizers' own operator new).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <stop_token>
#include <string>

#include "base/chan.h"
#include "base/clock.h"
#include "base/cond_var.h"

namespace {
thread_local bool counting = false;
thread_local int allocations = 0;

// Out of line: inlined into a caller, free() would meet the operator new that made the pointer,
// which g++ reports as a mismatched pair.
[[gnu::noinline]] void Release(void* p) noexcept { std::free(p); }
}  // namespace

// Every plain form, so that what one form allocates another never frees (the aligned forms stay
// the runtime's own, in pairs).
void* operator new(std::size_t n) {
  if (counting) ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (counting) ++allocations;
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }

namespace base {
namespace {

using namespace std::chrono_literals;

// The allocations of body on this task.
int Allocations(const std::function<void()>& body) {
  allocations = 0;
  counting = true;
  body();
  counting = false;
  return allocations;
}

TEST(ClockAllocTest, TimedWaitsOnTheRealClockAllocateNothing) {
  Clock& real = Clock::Real();
  std::mutex mu;
  std::condition_variable_any any_cv;
  CondVar cv;
  std::stop_source live;  // a token that can be stopped, made before counting
  Chan<int> empty(4), full(1);
  ASSERT_TRUE(full.TryPush(1));
  int out = 0;
  struct Case {
    std::string name;
    std::function<void()> wait;
  };
  const Case cases[] = {
      {"condition_variable_any, deadline",
       [&] {
         std::unique_lock lk(mu);
         EXPECT_FALSE(real.WaitUntil(any_cv, lk, real.Now() + 1ms, {}, [] { return false; }));
       }},
      {"condition_variable_any, deadline and stop token",
       [&] {
         std::unique_lock lk(mu);
         EXPECT_FALSE(
             real.WaitUntil(any_cv, lk, real.Now() + 1ms, live.get_token(), [] { return false; }));
       }},
      {"CondVar, deadline and stop token",
       [&] {
         std::unique_lock lk(mu);
         EXPECT_FALSE(
             real.WaitUntil(cv, lk, real.Now() + 1ms, live.get_token(), [] { return false; }));
       }},
      {"predicate already true",
       [&] {
         std::unique_lock lk(mu);
         EXPECT_TRUE(
             real.WaitUntil(cv, lk, real.Now() + 1h, live.get_token(), [] { return true; }));
       }},
      {"channel pop",
       [&] {
         EXPECT_EQ(empty.PopUntil(out, real, real.Now() + 1ms, live.get_token()),
                   PopStatus::kTimeout);
       }},
      {"channel push", [&] { EXPECT_FALSE(full.PushUntil(2, real, real.Now() + 1ms)); }},
      {"sleep with a stop token", [&] { EXPECT_TRUE(real.SleepFor(1ms, live.get_token())); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Allocations(c.wait), 0);
  }
  // The count sees an allocation where there is one.
  EXPECT_GE(Allocations([] { std::stop_source fresh; }), 1);
}

}  // namespace
}  // namespace base
