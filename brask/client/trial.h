#pragma once
// addrTrials: the background trials of a front's passed-over addresses. One task takes the
// addresses whose back-off ended (addrBackoff::TakeDue, at most kAtOnce at a time) and dials
// each on a channel of its own without blocking on it, then pings it ("ping", which the
// framework server answers itself): an answered ping within the dial time-out ("conn-timeout",
// at least kShortest) is a success; a channel that fails to connect (TransientFailure), is not
// up in time, or a ping refused or unanswered is a failure; the outcome goes back to the
// back-off. A slow address (its calls ran out of time) is tried with a copy of a real call
// instead (RealCall, handed over by a caller as the address's back-off ended): only an answer
// within that call's own time-out takes it back. No call of a caller is spent on finding out
// whether a passed-over address is back.
// A call that ran out of its own time does not pass its address over (the provider may only be
// slow on that operation): Suspect has a second task ping the address ("ping", which the
// framework server answers itself) on a pooled connection within the dial time-out, and only a
// ping that gets no answer passes it over (a provider that stopped answering altogether). At
// most kAtOnce addresses wait for a ping; one already waiting is not queued twice.
//
// Thread-safety: Suspect may run on any task; the tasks are the trials' only other users. Stop
// (also the destructor) ends them within about kStep and a ping's time-out. The back-off and
// the pool outlive the runner.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "brask/client/backoff.h"
#include "brask/client/conn_pool.h"

namespace brask::client {

class addrTrials {
 public:
  static constexpr std::size_t kAtOnce = 64;
  static constexpr std::chrono::milliseconds kShortest{100};
  static constexpr std::chrono::milliseconds kStep{100};  // the longest wait between checks

  // Starts the tasks; the pool's options give the dial settings.
  addrTrials(addrBackoff& backoff, connPool& pool);
  ~addrTrials();
  addrTrials(const addrTrials&) = delete;
  addrTrials& operator=(const addrTrials&) = delete;
  void Stop();  // idempotent
  // A call to the address ended on its own deadline: ping it in the background.
  void Suspect(const std::string& addr);
  // The trial of a slow address held by the caller (addrBackoff::TakeSlowDue): sends `request`
  // (a marshalled ReqData) in the background with the time-out tm; the outcome goes to the
  // back-off.
  void RealCall(const std::string& addr, std::string request, std::chrono::nanoseconds tm);

  // Trials ended so far, and those that succeeded (tests, probes).
  int64_t ended() const { return ended_.load(); }
  int64_t succeeded() const { return succeeded_.load(); }
  // Pings ended, and those that got no answer (tests, probes).
  int64_t pings() const { return pings_.load(); }
  int64_t unanswered() const { return unanswered_.load(); }

 private:
  void Run(std::stop_token st);
  void Ping(std::stop_token st);
  std::chrono::milliseconds DialTimeOut() const;

  addrBackoff& backoff_;
  connPool& pool_;
  const conOption o_;
  std::atomic<int64_t> ended_{0}, succeeded_{0}, pings_{0}, unanswered_{0};
  std::mutex ping_mu_;
  std::condition_variable_any ping_cv_;
  std::deque<std::string> suspects_;  // guarded by ping_mu_
  std::set<std::string> queued_;      // guarded by ping_mu_; the addresses in suspects_
  struct Copy {
    std::string addr, request;
    std::chrono::nanoseconds tm;
  };
  std::mutex copies_mu_;
  std::deque<Copy> copies_;        // guarded by copies_mu_; at most kAtOnce
  std::jthread task_, ping_task_;  // declared last: started after the fields they read
};

}  // namespace brask::client
