#pragma once
// addrTrials: the front's own trials of its set-aside addresses (see the tables in backoff.h).
// One task takes the addresses whose wait ended (addrBackoff::TakeDue, at most kAtOnce at a
// time) and dials each on a channel of its own without blocking on it, then sends it the front's
// "ping" (which a framework server answers where it arrives, without the handler, and which
// changes nothing there): an answered ping within the dial time-out ("conn-timeout", at least
// kShortest) is its trial answered; a channel that fails to connect (TransientFailure), is not
// up in time, or a ping refused or unanswered is its trial refused. No call of a caller is spent
// on finding out whether a set-aside address is back, and no caller's call is ever sent anywhere
// by the trials.
// A call that missed its deadline does not set its address aside (the provider may only be slow
// on that operation): Suspect has a second task ping the address on a pooled connection within
// the dial time-out, and only a ping that gets no answer sets it aside (a provider that stopped
// answering altogether). At most kAtOnce addresses wait for a ping; one already waiting is not
// queued twice.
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

  // Starts the tasks; the pool's options give the dial settings. transient: the front's
  // addresses are a remote balancer's (its pings' pooled connections are kept only while used).
  addrTrials(addrBackoff& backoff, connPool& pool, bool transient = false);
  ~addrTrials();
  addrTrials(const addrTrials&) = delete;
  addrTrials& operator=(const addrTrials&) = delete;
  void Stop();  // idempotent
  // A call to the address ended on its own deadline: ping it in the background.
  void Suspect(const std::string& addr);

 private:
  void Run(std::stop_token st);
  void Ping(std::stop_token st);
  std::chrono::milliseconds DialTimeOut() const;

  addrBackoff& backoff_;
  connPool& pool_;
  const conOption o_;
  const bool transient_;
  std::mutex ping_mu_;
  std::condition_variable_any ping_cv_;
  std::deque<std::string> suspects_;  // guarded by ping_mu_
  std::set<std::string> queued_;      // guarded by ping_mu_; the addresses in suspects_
  std::jthread task_, ping_task_;     // last: started after the fields they read
};

}  // namespace brask::client
