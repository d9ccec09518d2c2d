#include "brask/client/backoff.h"

#include <algorithm>

namespace brask::client {

void addrBackoff::Failed(const std::string& addr) {
  const auto now = clock_.Now();
  std::lock_guard lk(mu_);
  auto it = m_.find(addr);
  if (it == m_.end()) {
    if (m_.size() >= kMax) MakeRoomLocked();
    m_.emplace(addr, Entry{now + kFirst, kFirst, now, false});
    ++added_;
    cv_.notify_all();
    return;
  }
  Entry& e = it->second;
  e.seen = now;
  // Failed together with the one that started this back-off, or while a trial runs.
  if (e.trying || now < e.until) return;
  e.length = std::min(e.length * 2, std::chrono::milliseconds(kLongest));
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
  if (it == m_.end()) return false;
  it->second.seen = now;
  return true;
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
      if (it != m_.end()) {
        it->second.seen = now;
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

std::vector<std::string> addrBackoff::TakeDue(std::size_t max) {
  const auto now = clock_.Now();
  std::vector<std::string> due;
  std::lock_guard lk(mu_);
  for (auto it = m_.begin(); it != m_.end();) {
    Entry& e = it->second;
    if (!e.trying && now - e.seen >= kForget) {
      it = m_.erase(it);  // nobody asks for it: no more trials
      continue;
    }
    if (!e.trying && now >= e.until && due.size() < max) {
      e.trying = true;
      due.push_back(it->first);
    }
    ++it;
  }
  return due;
}

void addrBackoff::TrialEnded(const std::string& addr, bool ok) {
  const auto now = clock_.Now();
  std::lock_guard lk(mu_);
  auto it = m_.find(addr);
  if (it == m_.end()) return;  // cleared meanwhile (an answer, a discovery insert)
  if (ok) {
    m_.erase(it);
    return;
  }
  Entry& e = it->second;
  e.trying = false;
  e.length = std::min(e.length * 2, std::chrono::milliseconds(kLongest));
  e.until = now + e.length;
}

std::optional<base::Clock::time_point> addrBackoff::NextDue() const {
  std::lock_guard lk(mu_);
  return NextDueLocked();
}

std::optional<base::Clock::time_point> addrBackoff::NextDueLocked() const {
  std::optional<base::Clock::time_point> next;
  for (const auto& [addr, e] : m_)
    if (!e.trying && (!next || e.until < *next)) next = e.until;
  return next;
}

bool addrBackoff::WaitDue(std::stop_token st, base::Clock::time_point bound) {
  std::unique_lock lk(mu_);
  const uint64_t seen = added_;
  const auto next = NextDueLocked();
  clock_.WaitUntil(cv_, lk, next ? std::min(*next, bound) : bound, st,
                   [&] { return added_ != seen || st.stop_requested(); });
  return !st.stop_requested();
}

std::chrono::milliseconds addrBackoff::Current(const std::string& addr) const {
  std::lock_guard lk(mu_);
  auto it = m_.find(addr);
  if (it == m_.end()) return std::chrono::milliseconds(0);
  return it->second.length;
}

std::size_t addrBackoff::Size() const {
  std::lock_guard lk(mu_);
  return m_.size();
}

// Room for one more: the entry met longest ago goes (one held by a trial stays; its trial ends
// within a dial time-out).
void addrBackoff::MakeRoomLocked() {
  auto oldest = m_.end();
  for (auto it = m_.begin(); it != m_.end(); ++it)
    if (!it->second.trying && (oldest == m_.end() || it->second.seen < oldest->second.seen))
      oldest = it;
  if (oldest != m_.end()) m_.erase(oldest);
}

}  // namespace brask::client
