#include "brask/client/backoff.h"

#include <algorithm>

namespace brask::client {

addrBackoff::Entry& addrBackoff::EntryLocked(const std::string& addr, base::Clock::time_point now) {
  auto it = m_.find(addr);
  if (it == m_.end()) {
    if (m_.size() >= kMax) MakeRoomLocked();
    it = m_.emplace(addr, Entry{}).first;
  }
  it->second.seen = now;
  return it->second;
}

// The first back-off after a trial took the address back lasts twice the one before.
void addrBackoff::PassOverLocked(Entry& e, base::Clock::time_point now) {
  e.passed = true;
  e.length = std::min<std::chrono::milliseconds>(kFirst * (int64_t{1} << std::min(e.level, 16)),
                                                 kLongestOut);
  e.until = now + e.length;
  ++added_;
  cv_.notify_all();
}

void addrBackoff::Failed(const std::string& addr, bool trial) {
  const auto now = clock_.Now();
  std::lock_guard lk(mu_);
  Entry& e = EntryLocked(addr, now);
  e.deadlines = 0;
  e.untried = !trial;
  if (!e.passed) {
    SetSlowLocked(e, false);
    PassOverLocked(e, now);
    return;
  }
  // Failed together with the one that started this back-off, or while a trial runs.
  if (e.trying || now < e.until) return;
  SetSlowLocked(e, false);
  e.length = std::min(e.length * 2, std::max(e.length, std::chrono::milliseconds(kLongest)));
  e.until = now + e.length;
}

void addrBackoff::Succeeded(const std::string& addr) {
  const auto now = clock_.Now();
  std::lock_guard lk(mu_);
  ++answers_;
  Entry& e = EntryLocked(addr, now);
  e.passed = false;
  SetSlowLocked(e, false);
  e.level = 0;
  e.deadlines = 0;
  e.answered = now;
}

void addrBackoff::Forget(const std::string& addr) {
  std::lock_guard lk(mu_);
  auto it = m_.find(addr);
  if (it == m_.end()) return;
  it->second.passed = false;
  SetSlowLocked(it->second, false);
  it->second.deadlines = 0;
}

bool addrBackoff::DeadlineEnded(const std::string& addr, const std::string& svc) {
  const auto now = clock_.Now();
  std::lock_guard lk(mu_);
  Entry& e = EntryLocked(addr, now);
  if (e.passed) return false;
  if (e.deadlines++ == 0) e.answers_then = answers_;
  // Only while others answer: when every address runs out of time the calls' time-out is short,
  // not this provider slow.
  if (e.deadlines < kSlowInARow || answers_ == e.answers_then) return false;
  e.deadlines = 0;
  SetSlowLocked(e, true);
  e.svc = svc;
  PassOverLocked(e, now);
  return true;
}

bool addrBackoff::Reached(const std::string& addr, std::chrono::milliseconds within) const {
  const auto now = clock_.Now();
  std::lock_guard lk(mu_);
  auto it = m_.find(addr);
  return it != m_.end() && it->second.answered && now - *it->second.answered <= within;
}

bool addrBackoff::PassedOver(const std::string& addr) const {
  const auto now = clock_.Now();
  std::lock_guard lk(mu_);
  auto it = m_.find(addr);
  if (it == m_.end()) return false;
  it->second.seen = now;
  return it->second.passed;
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
      if (it != m_.end()) it->second.seen = now;
      if (it != m_.end() && it->second.passed) {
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
      SetSlowLocked(e, false);
      it = m_.erase(it);  // nobody asks for it: no more trials
      continue;
    }
    if (e.passed && !e.slow && !e.untried && !e.trying && now >= e.until && due.size() < max) {
      e.trying = true;
      due.push_back(it->first);
    }
    ++it;
  }
  return due;
}

void addrBackoff::SetSlowLocked(Entry& e, bool slow) {
  if (e.slow != slow) slow_.fetch_add(slow ? 1 : -1);
  e.slow = slow;
}

std::string addrBackoff::TakeSlowDue(const std::string& svc) {
  if (slow_.load() == 0) return std::string();  // the common case, without the lock
  const auto now = clock_.Now();
  std::lock_guard lk(mu_);
  for (auto& [addr, e] : m_) {
    if (e.passed && e.slow && !e.trying && now >= e.until && e.svc == svc) {
      e.trying = true;
      return addr;
    }
  }
  return std::string();
}

void addrBackoff::TrialEnded(const std::string& addr, bool ok) {
  const auto now = clock_.Now();
  std::lock_guard lk(mu_);
  auto it = m_.find(addr);
  if (it == m_.end()) return;
  Entry& e = it->second;
  const bool held = e.trying;
  e.trying = false;
  if (!held || !e.passed) return;  // cleared meanwhile (an answer, a discovery insert)
  if (ok) {
    e.passed = false;
    SetSlowLocked(e, false);
    e.level = std::min(e.level + 1, 16);  // cleared only by an answered call
    return;
  }
  if (e.slow) {
    e.length = kFirst;  // a slow provider's trials cost no caller anything
  } else {
    e.length = std::min(e.length * 2, std::max(e.length, std::chrono::milliseconds(kLongest)));
  }
  e.until = now + e.length;
}

std::optional<base::Clock::time_point> addrBackoff::NextDue() const {
  std::lock_guard lk(mu_);
  return NextDueLocked();
}

std::optional<base::Clock::time_point> addrBackoff::NextDueLocked() const {
  std::optional<base::Clock::time_point> next;
  for (const auto& [addr, e] : m_)
    if (e.passed && !e.slow && !e.untried && !e.trying && (!next || e.until < *next))
      next = e.until;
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

void addrBackoff::Wake() {
  std::lock_guard lk(mu_);
  ++added_;
  cv_.notify_all();
}

std::chrono::milliseconds addrBackoff::Current(const std::string& addr) const {
  std::lock_guard lk(mu_);
  auto it = m_.find(addr);
  if (it == m_.end() || !it->second.passed) return std::chrono::milliseconds(0);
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
  if (oldest == m_.end()) return;
  SetSlowLocked(oldest->second, false);
  m_.erase(oldest);
}

}  // namespace brask::client
