/*
 * Runs a Boost.Asio event loop on one thread that can be stopped and started again. Each Timer is
 * bound to that loop's io_context, so the loop must outlive it.
 */
#include "rulk/src/timer.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>

namespace halcor::rulk {

struct TimerManager::State {
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::thread thread;  // guarded by TimerManager::mu_
};

TimerManager::TimerManager() : state_(std::make_unique<State>()) {}

TimerManager::~TimerManager() { stop(); }

void TimerManager::start() {
  std::lock_guard lk(mu_);
  if (state_->thread.joinable()) return;
  // A stopped io_context stays stopped: without this, run() would return at once after an earlier
  // stop().
  state_->io.restart();
  // Taken before the thread starts, since run() returns as soon as no work is left.
  state_->guard.emplace(state_->io.get_executor());
  state_->thread = std::thread([io = &state_->io] { io->run(); });
}

void TimerManager::stop() {
  std::lock_guard lk(mu_);
  if (!state_->thread.joinable()) return;
  state_->guard.reset();
  // Ends run() even with waits pending. The join holds mu_, so a handler on the loop must not call
  // start() or stop().
  state_->io.stop();
  state_->thread.join();
}

boost::asio::io_context& TimerManager::io() { return state_->io; }

struct Timer::State {
  explicit State(boost::asio::io_context& io) : timer(io) {}
  std::atomic<bool> armed{false};
  boost::asio::steady_timer timer;
};

Timer::Timer(boost::asio::io_context& io) : state_(std::make_unique<State>(io)) {}

Timer::~Timer() { cancel(); }

void Timer::cancel() {
  if (state_->armed.exchange(false)) state_->timer.cancel();
}

}  // namespace halcor::rulk
