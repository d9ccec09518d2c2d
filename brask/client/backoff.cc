#include "brask/client/backoff.h"

#include <algorithm>

namespace brask::client {

namespace {

// `length` doubled `times` times, at most `most`; a length already past `most` stays as it is.
std::chrono::milliseconds Doubled(std::chrono::milliseconds length, int times,
                                  std::chrono::milliseconds most) {
  return std::min(length * (int64_t{1} << std::min(times, 16)), std::max(length, most));
}

}  // namespace

// When the address is due for a trial of the front's own: passed over, taken back by a trial, and
// no trial holds it now; then from the end of its back-off.
std::optional<base::Clock::time_point> addrBackoff::TrialDueLocked(const Entry& e) {
  if (!e.passed || e.untried || e.trying) return std::nullopt;
  return e.until;
}

addrBackoff::Entry& addrBackoff::EntryLocked(const std::string& addr, base::Clock::time_point now) {
  auto it = m_.find(addr);
  if (it == m_.end()) {
    if (m_.size() >= kMax) MakeRoomLocked();
    it = m_.emplace(addr, Entry{}).first;
  }
  it->second.seen = now;
  return it->second;
}

// The first back-off after a trial took the address back lasts twice the one before; past
// kLongestDoubled it is kLongestOut at once, so that a provider that keeps failing its calls
// costs at most one a minute.
void addrBackoff::PassOverLocked(Entry& e, base::Clock::time_point now) {
  e.passed = true;
  e.length = Doubled(kFirst, e.level, kLongestOut);
  if (e.length > kLongestDoubled) e.length = kLongestOut;
  e.until = now + e.length;
  e.dialed = now;  // the failure that passed it over was this period's dial
  ++added_;
  cv_.notify_all();
}

void addrBackoff::Failed(const std::string& addr, bool trial) {
  const auto now = clock_.Now();
  std::lock_guard lk(mu_);
  Entry& e = EntryLocked(addr, now);
  e.ops.clear();  // its trials say when it is back, for every operation
  e.untried = !trial;
  if (!e.passed) {
    PassOverLocked(e, now);
    return;
  }
  // Failed together with the one that started this back-off, or while a trial runs.
  if (e.trying || now < e.until) return;
  e.length = Doubled(e.length, 1, kLongest);
  e.until = now + e.length;
}

void addrBackoff::Succeeded(const std::string& addr, const std::string& op) {
  const auto now = clock_.Now();
  std::lock_guard lk(mu_);
  ++answers_;
  Entry& e = EntryLocked(addr, now);
  e.passed = false;
  e.level = 0;
  e.answered = now;
  if (op.empty()) return;
  e.ops.erase(op);
  if (auto it = op_answers_.find(op); it != op_answers_.end()) {
    ++it->second;
  } else if (op_answers_.size() < kOps) {
    op_answers_.emplace(op, 1);
  }
}

void addrBackoff::Forget(const std::string& addr) {
  std::lock_guard lk(mu_);
  auto it = m_.find(addr);
  if (it == m_.end()) return;
  it->second.passed = false;
  it->second.ops.clear();
}

bool addrBackoff::DeadlineEnded(const std::string& addr, const std::string& op,
                                std::chrono::milliseconds wait) {
  const auto now = clock_.Now();
  std::lock_guard lk(mu_);
  Entry& e = EntryLocked(addr, now);
  if (e.passed || op.empty()) return false;
  auto it = e.ops.find(op);
  if (it == e.ops.end()) {
    if (e.ops.size() >= kOps) return false;
    it = e.ops.emplace(op, OpMiss{}).first;
  }
  OpMiss& m = it->second;
  if (wait.count() > 0) m.wait = std::clamp(wait, kProbeShortest, kLongestSlow);
  auto answers = [&] {
    auto a = op_answers_.find(op);
    return a == op_answers_.end() ? uint64_t{0} : a->second;
  };
  if (m.slow) {
    // Its trial (or a call that was in flight as it turned slow) ran out of time as well: the
    // next trial waits twice as long, from the end of this one.
    if (m.held) {
      m.held.reset();
      m.length = Doubled(m.length, 1, kLongestSlow);
      m.until = now + m.length;
    }
    return false;
  }
  if (m.deadlines++ == 0) m.answers_then = answers();
  // Only while others answer the operation: when every address runs out of time the calls'
  // time-out is short (or the operation slow everywhere), not this provider slow.
  if (m.deadlines < kSlowInARow || answers() == m.answers_then) return false;
  m.deadlines = 0;
  m.slow = true;
  m.length = kFirst;
  m.until = now + m.length;
  m.probed = !m.probe_took_back;  // and until it answers a probe as a plain ping
  m.next_probe = now;
  if (m.wait.count() == 0) m.wait = kFirst;
  return true;
}

std::vector<addrBackoff::Probe> addrBackoff::TakeProbes(std::size_t max) {
  const auto now = clock_.Now();
  std::vector<Probe> due;
  std::lock_guard lk(mu_);
  for (auto& [addr, e] : m_) {
    if (e.passed || e.ops.empty()) continue;  // a failed address has its trials instead
    for (auto& [op, m] : e.ops) {
      if (due.size() >= max) return due;
      if (!m.slow || !m.probed || m.probing >= kProbesAtOnce || now < m.next_probe) continue;
      ++m.probing;
      m.next_probe = now + kProbeEvery;
      due.push_back(Probe{addr, op, m.wait});
    }
  }
  return due;
}

void addrBackoff::ProbeEnded(const Probe& p, ProbeOutcome outcome) {
  std::lock_guard lk(mu_);
  auto it = m_.find(p.addr);
  if (it == m_.end()) return;
  auto op = it->second.ops.find(p.op);
  if (op == it->second.ops.end()) return;  // taken back or failed meanwhile
  OpMiss& m = op->second;
  if (m.probing > 0) --m.probing;
  if (!m.slow) return;
  if (outcome == ProbeOutcome::kAnswered) {
    // Back: its calls of the operation go to it again; an answered one clears the history.
    m.slow = false;
    m.deadlines = 0;
    m.held.reset();
    m.probe_took_back = true;
  } else if (outcome == ProbeOutcome::kPlainPing) {
    m.probed = false;  // callers' own calls try it, from the end of its back-off
  }
}

bool addrBackoff::SlowLocked(const Entry& e, const std::string& op) const {
  if (op.empty() || e.ops.empty()) return false;
  auto it = e.ops.find(op);
  return it != e.ops.end() && it->second.slow;
}

bool addrBackoff::Slow(const std::string& addr, const std::string& op) const {
  std::lock_guard lk(mu_);
  auto it = m_.find(addr);
  return it != m_.end() && SlowLocked(it->second, op);
}

bool addrBackoff::MayDial(const std::string& addr) {
  const auto now = clock_.Now();
  std::lock_guard lk(mu_);
  auto it = m_.find(addr);
  if (it == m_.end() || !it->second.passed) return true;
  Entry& e = it->second;
  e.seen = now;
  if (now < e.dialed + e.length) return false;
  e.dialed = now;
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

std::vector<std::string> addrBackoff::Order(const std::vector<std::string>& candidates,
                                            const std::string& op,
                                            std::optional<base::Clock::time_point> hold) {
  const auto now = clock_.Now();
  std::vector<std::string> fresh;
  std::vector<std::pair<base::Clock::time_point, std::string>> later;
  {
    std::lock_guard lk(mu_);
    if (m_.empty()) return candidates;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const std::string& c = candidates[i];
      auto it = m_.find(c);
      if (it == m_.end()) {
        fresh.push_back(c);
        continue;
      }
      Entry& e = it->second;
      e.seen = now;
      if (e.passed) {
        later.emplace_back(e.until, c);
        continue;
      }
      auto slow = op.empty() ? e.ops.end() : e.ops.find(op);
      if (slow == e.ops.end() || !slow->second.slow) {
        fresh.push_back(c);
        continue;
      }
      OpMiss& m = slow->second;
      if (m.held && now >= *m.held) m.held.reset();  // that call never told its outcome
      // Its trial: a call whose first choice it is (in the hash modes, a call of its own key).
      if (i == 0 && !m.probed && !m.held && now >= m.until) {
        m.held = hold ? *hold : now + kForget;
        fresh.push_back(c);
        continue;
      }
      later.emplace_back(m.until, c);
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
    if (const auto at = TrialDueLocked(e); at && now >= *at && due.size() < max) {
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
  if (it == m_.end()) return;
  Entry& e = it->second;
  const bool held = e.trying;
  e.trying = false;
  if (!held || !e.passed) return;  // cleared meanwhile (an answer, a discovery insert)
  if (ok) {
    e.passed = false;
    e.level = std::min(e.level + 1, 16);  // cleared only by an answered call
    return;
  }
  e.length = Doubled(e.length, 1, kLongest);
  e.until = now + e.length;
}

std::optional<base::Clock::time_point> addrBackoff::NextDue() const {
  std::lock_guard lk(mu_);
  return NextDueLocked();
}

std::optional<base::Clock::time_point> addrBackoff::NextDueLocked() const {
  std::optional<base::Clock::time_point> next;
  for (const auto& [addr, e] : m_) {
    if (const auto at = TrialDueLocked(e); at && (!next || *at < *next)) next = at;
  }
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
  m_.erase(oldest);
}

}  // namespace brask::client
