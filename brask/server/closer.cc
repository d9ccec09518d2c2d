#include "brask/server/closer.h"

#include <mutex>
#include <vector>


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

bool CloserRegistry::first_done() const {
  std::lock_guard lk(seq_mu_);
  return first_done_;
}

// Called with mu_ held for reading.
void CloserRegistry::RunPriority(const std::string& marker, const char* name) {
  sink_(std::string("deal with ") + name + "\n");
  for (const auto& [key, k] : list_) {
    if (key.find(marker) != std::string::npos && k) k->Closeout();
  }
}

void CloserRegistry::DeathSentence() {
  std::lock_guard seq(seq_mu_);
  std::shared_lock lk(mu_);
  bool first = !first_done_;
  first_done_ = true;
  if (first) {
    RunPriority(kKillerFirst, "killerFirstPriority");
    RunPriority(kKillerHigh, "killerHighPriority");
  }
  RunPriority(kKillerNormal, "killerNormalPriority");
  if (first) RunPriority(kKillerLow, "killerLowPriority");
  RunPriority(kKillerLast, "killerLastPriority");
}

}  // namespace brask::server
