/*
 * Keeps the closers in one map and runs a sequence by scanning it once per priority for keys that
 * contain the marker. DeathSentence takes seq_mu_ before mu_, so sequences queue behind each other
 * while lookups can still read the map. First-priority closers are copied out to a thread, since
 * that is the one step a sequence may leave unfinished.
 */
#include "brask/server/closer.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/stop_bound.h"

namespace brask::server {

void CloserRegistry::Add(const std::string& priority, const std::string& handle,
                         std::shared_ptr<Killer> k) {
  std::unique_lock lk(mu_);
  list_[handle + priority] = std::move(k);
}

void CloserRegistry::Add(const std::string& priority, const std::string& handle,
                         std::function<void()> fn) {
  Add(priority, handle, std::make_shared<killerWrapper>(std::move(fn)));
}

std::size_t CloserRegistry::size() const {
  std::shared_lock lk(mu_);
  return list_.size();
}

bool CloserRegistry::Has(const std::string& key) const {
  std::shared_lock lk(mu_);
  return list_.count(key) != 0;
}

// Called with mu_ held for reading.
void CloserRegistry::RunPriority(const std::string& marker, const char* name) {
  sink_(std::string("deal with ") + name + "\n");
  for (const auto& [key, k] : list_) {
    if (key.find(marker) != std::string::npos && k) k->Closeout();
  }
}

// Called with mu_ held for reading.
void CloserRegistry::RunFirstPriority(const std::function<bool()>& hurry) {
  sink_("deal with killerFirstPriority\n");
  std::vector<std::shared_ptr<Killer>> closers;  // owned by the task: it may outlive the sequence
  for (const auto& [key, k] : list_) {
    if (key.find(kKillerFirst) != std::string::npos && k) closers.push_back(k);
  }
  if (closers.empty()) return;
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
  };
  // Shared with the task, which may still lock and signal it after this function has returned.
  auto d = std::make_shared<Done>();
  std::thread task([d, closers = std::move(closers)] {
    {
      base::StopBound::Scope bound(kFirstPriorityBound);
      for (const auto& k : closers) k->Closeout();
    }
    std::lock_guard lk(d->mu);
    d->done = true;
    d->cv.notify_all();
  });
  bool done = false;
  {
    // A stop signal does not notify cv, so the wait wakes every 10 ms to ask hurry again.
    std::unique_lock lk(d->mu);
    while (!d->done && !(hurry && hurry())) d->cv.wait_for(lk, std::chrono::milliseconds(10));
    // Read under the lock: a task that finished just as hurry turned true is still joined.
    done = d->done;
  }
  if (done) {
    task.join();
  } else {
    task.detach();
    sink_("a further stop signal: not waiting for killerFirstPriority any more\n");
  }
}

void CloserRegistry::DeathSentence(const std::function<bool()>& hurry) {
  std::lock_guard seq(seq_mu_);
  std::shared_lock lk(mu_);
  bool first = !first_done_;
  first_done_ = true;
  if (first) {
    RunFirstPriority(hurry);
    RunPriority(kKillerHigh, "killerHighPriority");
  }
  RunPriority(kKillerNormal, "killerNormalPriority");
  if (first) RunPriority(kKillerLow, "killerLowPriority");
  RunPriority(kKillerLast, "killerLastPriority");
}

}  // namespace brask::server
