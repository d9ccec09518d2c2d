#include "brask/client/backoff.h"

#include <algorithm>

namespace brask::client {

void addrBackoff::Failed(const std::string& addr) {
  const auto now = clock_.Now();
  std::lock_guard lk(mu_);
  auto it = m_.find(addr);
  if (it != m_.end() && now - it->second.until >= 2 * kLongest) {
    m_.erase(it);  // idle for long: a fresh start
    it = m_.end();
  }
  if (it == m_.end()) {
    if (m_.size() >= kMax) MakeRoomLocked(now);
    m_.emplace(addr, Entry{now + kFirst, kFirst});
    return;
  }
  Entry& e = it->second;
  if (now < e.until) return;  // failed together with the one that started this back-off
  e.length = std::min(e.length * 2, kLongest);
  e.until = now + e.length;
}

void addrBackoff::Succeeded(const std::string& addr) {
  std::lock_guard lk(mu_);
  m_.erase(addr);
}

bool addrBackoff::PassedOver(const std::string& addr) const {
  const auto now = clock_.Now();
  std::lock_guard lk(mu_);
  auto it = m_.find(addr);
  return it != m_.end() && now < it->second.until;
}

std::vector<std::string> addrBackoff::Order(const std::vector<std::string>& candidates) const {
  const auto now = clock_.Now();
  std::vector<std::string> fresh;
  std::vector<std::pair<base::Clock::time_point, std::string>> later;
  {
    std::lock_guard lk(mu_);
    if (m_.empty()) return candidates;
    for (const auto& c : candidates) {
      auto it = m_.find(c);
      if (it != m_.end() && now < it->second.until) {
        later.emplace_back(it->second.until, c);
      } else {
        fresh.push_back(c);
      }
    }
  }
  std::stable_sort(later.begin(), later.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [until, c] : later) fresh.push_back(std::move(c));
  return fresh;
}

std::chrono::milliseconds addrBackoff::Current(const std::string& addr) const {
  const auto now = clock_.Now();
  std::lock_guard lk(mu_);
  auto it = m_.find(addr);
  if (it == m_.end() || now >= it->second.until) return std::chrono::milliseconds(0);
  return it->second.length;
}

std::size_t addrBackoff::Size() const {
  std::lock_guard lk(mu_);
  return m_.size();
}

void addrBackoff::MakeRoomLocked(base::Clock::time_point now) {
  std::erase_if(m_, [&](const auto& kv) { return now - kv.second.until >= 2 * kLongest; });
  if (m_.size() < kMax) return;
  auto soonest = std::min_element(m_.begin(), m_.end(), [](const auto& a, const auto& b) {
    return a.second.until < b.second.until;
  });
  m_.erase(soonest);
}

}  // namespace brask::client
