#include "brask/client/backoff.h"
#include "brask/client/test_peer.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

namespace brask::client {

namespace {

// `length` doubled, at most `most`; a length already past `most` stays as it is.
std::chrono::milliseconds Doubled(std::chrono::milliseconds length,
                                  std::chrono::milliseconds most) {
  return std::min(length * 2, std::max(length, most));
}

// The first wait of an address set aside at `level`: kFirst doubled `level` times; past
// kLongestDoubled it is kLongestOut at once, so that a provider that keeps failing the calls it
// accepts costs at most one call per kLongestOut.
std::chrono::milliseconds FirstWait(int level) {
  auto length = addrBackoff::kFirst;
  for (int i = 0; i < level && length <= addrBackoff::kLongestDoubled; ++i) length *= 2;
  return length > addrBackoff::kLongestDoubled ? addrBackoff::kLongestOut : length;
}

// How often the entries not met for kForget are looked for.
constexpr std::chrono::seconds kSweepEvery{1};

}  // namespace

addrBackoff::Entry& addrBackoff::EntryLocked(const std::string& addr, base::Clock::time_point now) {
  auto it = m_.find(addr);
  if (it == m_.end()) {
    if (m_.size() >= kMax) {
      // Room for one more: the entry met longest ago goes (one on trial stays; its trial ends
      // within a dial time-out).
      auto oldest = m_.end();
      for (auto o = m_.begin(); o != m_.end(); ++o)
        if (o->second.state != AddrState::kOnTrial &&
            (oldest == m_.end() || o->second.seen < oldest->second.seen))
          oldest = o;
      if (oldest != m_.end()) m_.erase(oldest);
    }
    it = m_.emplace(addr, Entry{}).first;
  }
  it->second.seen = now;
  return it->second;
}

// The operation's state at the address, made when missing (null: no room, the address's
// operations are all set aside).
addrBackoff::Op* addrBackoff::OpLocked(Entry& e, const std::string& op,
                                       base::Clock::time_point now) {
  auto it = e.ops.find(op);
  if (it == e.ops.end()) {
    if (e.ops.size() >= kOpsPerAddr) {
      // The operation in use met longest ago goes.
      auto oldest = e.ops.end();
      for (auto o = e.ops.begin(); o != e.ops.end(); ++o)
        if (o->second.state == OpState::kInUse &&
            (oldest == e.ops.end() || o->second.seen < oldest->second.seen))
          oldest = o;
      if (oldest == e.ops.end()) return nullptr;
      e.ops.erase(oldest);
    }
    it = e.ops.emplace(op, Op{}).first;
  }
  it->second.seen = now;
  return &it->second;
}

const addrBackoff::Op* addrBackoff::FindOpLocked(const std::string& addr,
                                                 const std::string& op) const {
  if (op.empty()) return nullptr;
  auto it = m_.find(addr);
  if (it == m_.end()) return nullptr;
  auto o = it->second.ops.find(op);
  return o == it->second.ops.end() ? nullptr : &o->second;
}

uint64_t addrBackoff::LastAnswerLocked(const std::string& op) const {
  auto it = last_.find(op);
  return it == last_.end() ? 0 : it->second.seq;
}

// kInUse → kSetAside.
void addrBackoff::SetAsideLocked(Entry& e, base::Clock::time_point now) {
  e.state = AddrState::kSetAside;
  e.length = FirstWait(e.level);
  e.until = now + e.length;
  e.dialed = now;  // the failure that set it aside was this wait's dial
  ++added_;
  cv_.notify_all();
}

void addrBackoff::Refused(const std::string& addr) {
  const auto now = clock_.Now();
  std::lock_guard lk(mu_);
  Entry& e = EntryLocked(addr, now);
  e.ops.clear();  // its trials say when it is back, for every operation
  switch (e.state) {
    case AddrState::kInUse:
      SetAsideLocked(e, now);
      return;
    case AddrState::kSetAside:
      if (now < e.until) return;  // in flight together with the one that set it aside
      e.length = Doubled(e.length, kLongest);
      e.until = now + e.length;
      return;
    case AddrState::kOnTrial:
      return;  // its trial decides
  }
}

void addrBackoff::Answered(const std::string& addr, const std::string& op) {
  const auto now = clock_.Now();
  std::lock_guard lk(mu_);
  Entry& e = EntryLocked(addr, now);
  e.state = AddrState::kInUse;
  e.level = 0;
  e.answered = now;
  if (op.empty()) return;
  e.ops.erase(op);
  ++answers_;
  auto it = last_.find(op);
  if (it == last_.end()) {
    if (last_.size() >= kOps) {
      auto oldest = last_.begin();
      for (auto o = last_.begin(); o != last_.end(); ++o)
        if (o->second.seen < oldest->second.seen) oldest = o;
      last_.erase(oldest);
    }
    it = last_.emplace(op, OpAnswer{}).first;
  }
  it->second = OpAnswer{answers_, now};
}

void addrBackoff::Forget(const std::string& addr) {
  std::lock_guard lk(mu_);
  auto it = m_.find(addr);
  if (it == m_.end()) return;
  it->second.state = AddrState::kInUse;
  it->second.ops.clear();
}

bool addrBackoff::Missed(const std::string& addr, const std::string& op,
                         std::chrono::milliseconds wait) {
  const auto now = clock_.Now();
  std::lock_guard lk(mu_);
  Entry& e = EntryLocked(addr, now);
  if (e.state != AddrState::kInUse || op.empty()) return false;
  Op* m = OpLocked(e, op, now);
  if (!m) return false;
  if (auto l = last_.find(op); l != last_.end()) l->second.seen = now;
  switch (m->state) {
    case OpState::kInUse:
      if (m->misses++ == 0) m->answers_then = LastAnswerLocked(op);
      // Only while others answer the operation: when every address misses, the calls' time-out
      // is short (or the operation slow everywhere), not this provider slow.
      if (m->misses < kMissesInARow || LastAnswerLocked(op) == m->answers_then) return false;
      m->misses = 0;
      m->state = OpState::kSetAside;
      m->length = kFirst;
      m->until = now + m->length;
      return true;
    case OpState::kSetAside:
      return false;  // in flight together with the ones that set it aside
    case OpState::kOnTrial:
      // A call sent before its trial was (one in flight as its wait ended) changes nothing.
      if (now - wait < m->trial_from) return false;
      m->state = OpState::kSetAside;
      m->length = Doubled(m->length, kLongestSlow);
      m->until = now + m->length;
      return false;
  }
  return false;
}

void addrBackoff::TrialEnded(const std::string& addr, bool answered) {
  const auto now = clock_.Now();
  std::lock_guard lk(mu_);
  ++trials_ended_;
  auto it = m_.find(addr);
  if (it == m_.end()) return;
  Entry& e = it->second;
  if (e.state != AddrState::kOnTrial) return;  // in use meanwhile (an answer, a discovery insert)
  if (answered) {
    e.state = AddrState::kInUse;
    e.level = std::min(e.level + 1, 16);  // cleared only by an answered call
    return;
  }
  e.state = AddrState::kSetAside;
  e.length = Doubled(e.length, kLongest);
  e.until = now + e.length;
}

addrBackoff::AddrState addrBackoff::State(const std::string& addr) const {
  std::lock_guard lk(mu_);
  auto it = m_.find(addr);
  return it == m_.end() ? AddrState::kInUse : it->second.state;
}

addrBackoff::OpState addrBackoff::State(const std::string& addr, const std::string& op) const {
  const auto now = clock_.Now();
  std::lock_guard lk(mu_);
  const Op* m = FindOpLocked(addr, op);
  if (!m) return OpState::kInUse;
  // A trial whose call never told its outcome ended with its deadline.
  if (m->state == OpState::kOnTrial && now >= m->held) return OpState::kSetAside;
  return m->state;
}

bool addrBackoff::SetAside(const std::string& addr) const {
  const auto now = clock_.Now();
  std::lock_guard lk(mu_);
  auto it = m_.find(addr);
  if (it == m_.end()) return false;
  it->second.seen = now;
  return it->second.state != AddrState::kInUse;
}

bool addrBackoff::SetAside(const std::string& addr, const std::string& op) const {
  std::lock_guard lk(mu_);
  const Op* m = FindOpLocked(addr, op);
  return m && m->state != OpState::kInUse;
}

std::vector<std::string> addrBackoff::InUseOf(const std::vector<std::string>& addrs,
                                              const std::string& op) const {
  const auto now = clock_.Now();
  std::vector<std::string> out;
  std::unordered_set<std::string_view> taken;
  std::lock_guard lk(mu_);
  for (const auto& a : addrs) {
    if (auto it = m_.find(a); it != m_.end()) {
      Entry& e = it->second;
      e.seen = now;
      if (e.state != AddrState::kInUse) continue;
      if (!op.empty())
        if (auto o = e.ops.find(op); o != e.ops.end() && o->second.state != OpState::kInUse)
          continue;
    }
    if (taken.insert(a).second) out.push_back(a);
  }
  return out;
}

std::optional<base::Clock::time_point> TEST_Peer::WaitEnds(const addrBackoff& b,
                                                           const std::string& addr) {
  std::lock_guard lk(b.mu_);
  auto it = b.m_.find(addr);
  if (it == b.m_.end() || it->second.state != addrBackoff::AddrState::kSetAside)
    return std::nullopt;
  return it->second.until;
}

std::optional<base::Clock::time_point> TEST_Peer::WaitEnds(const addrBackoff& b,
                                                           const std::string& addr,
                                                           const std::string& op) {
  const auto now = b.clock_.Now();
  std::lock_guard lk(b.mu_);
  const addrBackoff::Op* m = b.FindOpLocked(addr, op);
  if (!m || m->state == addrBackoff::OpState::kInUse) return std::nullopt;
  if (m->state == addrBackoff::OpState::kOnTrial) {
    if (now < m->held) return std::nullopt;
    return m->held;
  }
  return m->until;
}

bool addrBackoff::MayDial(const std::string& addr) {
  const auto now = clock_.Now();
  std::lock_guard lk(mu_);
  auto it = m_.find(addr);
  if (it == m_.end() || it->second.state == AddrState::kInUse) return true;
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
      if (e.state != AddrState::kInUse) {
        later.emplace_back(e.state == AddrState::kSetAside ? e.until : now, c);
        continue;
      }
      auto o = op.empty() ? e.ops.end() : e.ops.find(op);
      if (o == e.ops.end() || o->second.state == OpState::kInUse) {
        fresh.push_back(c);
        continue;
      }
      Op& m = o->second;
      m.seen = now;
      // Its trial's call never told its outcome: it ended with that call's deadline.
      if (m.state == OpState::kOnTrial && now >= m.held) {
        m.state = OpState::kSetAside;
        m.until = m.held;
      }
      // Wait's end: a call whose first candidate it is (in the hash modes, a call of its own
      // key) is its trial.
      if (i == 0 && m.state == OpState::kSetAside && now >= m.until) {
        m.state = OpState::kOnTrial;
        m.trial_from = now;
        m.held = hold ? *hold : now + kForget;
        fresh.push_back(c);
        continue;
      }
      later.emplace_back(m.state == OpState::kSetAside ? m.until : m.held, c);
    }
  }
  std::stable_sort(later.begin(), later.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [until, c] : later) fresh.push_back(std::move(c));
  return fresh;
}

// Drops the addresses, and the operations at them and of the front, that nothing met for
// kForget; at most once per kSweepEvery.
void addrBackoff::SweepLocked(base::Clock::time_point now) {
  if (now - swept_ < kSweepEvery) return;
  swept_ = now;
  for (auto it = m_.begin(); it != m_.end();) {
    Entry& e = it->second;
    if (e.state != AddrState::kOnTrial && now - e.seen >= kForget) {
      it = m_.erase(it);  // nobody asks for it: no more trials
      continue;
    }
    for (auto o = e.ops.begin(); o != e.ops.end();)
      o = now - o->second.seen >= kForget ? e.ops.erase(o) : std::next(o);
    ++it;
  }
  for (auto o = last_.begin(); o != last_.end();)
    o = now - o->second.seen >= kForget ? last_.erase(o) : std::next(o);
}

std::vector<std::string> addrBackoff::TakeDue(std::size_t max) {
  const auto now = clock_.Now();
  std::vector<std::string> due;
  std::lock_guard lk(mu_);
  SweepLocked(now);
  if (!trials_) return due;
  for (auto& [addr, e] : m_) {
    if (due.size() >= max) break;
    if (e.state == AddrState::kSetAside && now >= e.until) {
      e.state = AddrState::kOnTrial;
      due.push_back(addr);
    }
  }
  return due;
}

std::optional<base::Clock::time_point> TEST_Peer::NextDue(const addrBackoff& b) {
  std::lock_guard lk(b.mu_);
  return b.NextDueLocked();
}

std::optional<base::Clock::time_point> addrBackoff::NextDueLocked() const {
  if (!trials_) return std::nullopt;
  std::optional<base::Clock::time_point> next;
  for (const auto& [addr, e] : m_) {
    if (e.state == AddrState::kSetAside && (!next || e.until < *next)) next = e.until;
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

std::chrono::milliseconds TEST_Peer::Current(const addrBackoff& b, const std::string& addr) {
  std::lock_guard lk(b.mu_);
  auto it = b.m_.find(addr);
  if (it == b.m_.end() || it->second.state == addrBackoff::AddrState::kInUse)
    return std::chrono::milliseconds(0);
  return it->second.length;
}

uint64_t TEST_Peer::TrialsEnded(const addrBackoff& b) {
  std::lock_guard lk(b.mu_);
  return b.trials_ended_;
}

std::size_t TEST_Peer::Size(const addrBackoff& b) {
  std::lock_guard lk(b.mu_);
  return b.m_.size();
}

std::size_t TEST_Peer::OpsKept(const addrBackoff& b) {
  std::lock_guard lk(b.mu_);
  std::size_t n = b.last_.size();
  for (const auto& [addr, e] : b.m_) n += e.ops.size();
  return n;
}

}  // namespace brask::client
