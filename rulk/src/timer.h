#pragma once
// TimerManager: the library's timer service, one event loop (Boost.Asio) kept busy by a work
// guard and run by one thread; rulk_initialize starts it, rulk_uninitialize stops it. Timer: an
// armed mark and a deadline timer on that loop, one per connection; nothing arms it yet, so
// fetching, returning and destroying a connection only cancel it. Thread-safe.
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace boost::asio {
class io_context;
}

namespace halcor::rulk {

class TimerManager {
 public:
  TimerManager();
  ~TimerManager();
  TimerManager(const TimerManager&) = delete;
  TimerManager& operator=(const TimerManager&) = delete;

  void start();  // a new loop thread; no-op while one runs
  void stop();   // stops the loop and joins its thread; no-op when stopped
  boost::asio::io_context& io();

 private:
  struct State;
  std::unique_ptr<State> state_;
  mutable std::mutex mu_;
};

class Timer {
 public:
  explicit Timer(boost::asio::io_context& io);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  // Clears the armed mark and cancels a pending wait.
  void cancel();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace halcor::rulk
