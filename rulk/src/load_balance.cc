/*
 * Keeps a group's gateways in two maps over the same Endpoint objects: one by name for lookups,
 * one by time whose first entry is handed out next. Handing out, failing and recovering all re-key
 * an entry, so under the mutex due_time has to equal its key in the time map. GatewaySigns only
 * gives a verdict on calls that ran out of time; the rotation changes through report().
 */
#include "rulk/src/load_balance.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "rulk/src/config.h"
#include "rulk/src/log.h"

namespace halcor::rulk {

std::shared_ptr<Endpoint> ParseEndpoint(const std::string& text) {
  auto e = std::make_shared<Endpoint>();
  if (text.empty()) return e;
  std::vector<std::string> pieces;
  split_tokens(text, pieces, ":", true, true);
  if (pieces.size() != 2) return e;
  const std::string& p = pieces[1];
  std::size_t i = (p[0] == '+' || p[0] == '-') ? 1 : 0;
  // Refuses a lone sign and also an empty port, for which p[0] reads the terminator.
  if (i == p.size()) return e;
  for (std::size_t j = i; j < p.size(); ++j) {
    if (p[j] < '0' || p[j] > '9') return e;
  }
  // strtol sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  const long port = std::strtol(p.c_str(), nullptr, 10);
  if (errno != 0 || port < INT_MIN || port > INT_MAX) return e;
  e->host = pieces[0];
  e->port = static_cast<int>(port);
  e->name = text;
  e->usable = true;
  return e;
}

// A completed connect ends the silence but not the run of misses, so a gateway that accepts
// connections and never replies can still reach kMissesInARow.
void GatewaySigns::connected() {
  if (!missing_.load(std::memory_order_relaxed)) return;  // every call: no lock then
  std::lock_guard lk(mu_);
  quiet_since_ = -1;
}

void GatewaySigns::answered() {
  if (!missing_.load(std::memory_order_relaxed)) return;
  std::lock_guard lk(mu_);
  quiet_since_ = -1;
  missed_since_ = -1;
  misses_ = 0;
  missing_.store(false, std::memory_order_relaxed);
}

bool GatewaySigns::missed(int64_t began, int64_t now, bool connecting, int connect_ms,
                          int recv_ms) {
  std::lock_guard lk(mu_);
  missing_.store(true, std::memory_order_relaxed);
  // Calls overlap and may end out of order, so the earliest start is kept.
  if (quiet_since_ < 0 || began < quiet_since_) quiet_since_ = began;
  if (missed_since_ < 0 || began < missed_since_) missed_since_ = began;
  ++misses_;
  if (now - quiet_since_ > (connecting ? connect_ms : recv_ms)) return true;
  // With recv_ms 3000, misses that began at 0, 1500 and 3000, each after a fresh connect, give
  // true when the third ends at 3200: its own silence is 200 ms, but the run has lasted 3200.
  return misses_ >= kMissesInARow && now - missed_since_ > recv_ms;
}

RoundRobin::RoundRobin(int sleep_interval_ms, base::Clock& clock)
    : sleep_interval_(sleep_interval_ms), clock_(clock) {}

int64_t RoundRobin::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.WallNow().time_since_epoch())
      .count();
}

void RoundRobin::InsertLocked(std::shared_ptr<Endpoint> e) {
  if (by_name_.count(e->name)) return;  // the first entry of a name stays
  by_name_.emplace(e->name, e);
  by_time_.emplace(e->due_time, std::move(e));  // after entries of an equal time
}

void RoundRobin::MoveLocked(const std::shared_ptr<Endpoint>& e, int64_t due) {
  // The search uses the old due_time, so it must come before the new one is stored. Several
  // entries can share a millisecond, hence the comparison by pointer.
  auto [b, end] = by_time_.equal_range(e->due_time);
  for (auto it = b; it != end; ++it) {
    if (it->second == e) {
      by_time_.erase(it);
      break;
    }
  }
  e->due_time = due;
  by_time_.emplace(due, e);
}

// Builds new Endpoint objects, so set-aside marks and signs start afresh. All get the same time,
// which makes the order of the list the first order of the rotation.
void RoundRobin::update_all(const std::vector<std::string>& texts) {
  RULK_TRACE("RoundRobin::update_all");
  std::lock_guard lk(mu_);
  const int64_t now = NowMs();
  by_name_.clear();
  by_time_.clear();
  for (const auto& text : texts) {
    RULK_WAN("RoundRobin::update_all | found server(%s)", text.c_str());
    auto e = ParseEndpoint(text);
    if (!e->usable) continue;
    e->due_time = now;
    InsertLocked(std::move(e));
  }
}

void RoundRobin::add(const std::string& text) {
  RULK_TRACE("RoundRobin::add");
  RULK_WAN("RoundRobin::add | add server(%s)", text.c_str());
  std::lock_guard lk(mu_);
  auto e = ParseEndpoint(text);
  if (!e->usable) return;
  e->due_time = NowMs();
  InsertLocked(std::move(e));
}

void RoundRobin::remove(const std::string& name) {
  RULK_TRACE("RoundRobin::remove");
  RULK_WAN("RoundRobin::remove | remove server(%s)", name.c_str());
  std::lock_guard lk(mu_);
  auto it = by_name_.find(name);
  if (it == by_name_.end()) {
    RULK_ERR("RoundRobin::remove | not found endpoint(%s)", name.c_str());
    return;
  }
  // Holds the endpoint past the erase, since its due_time is needed to find the second entry.
  auto e = it->second;
  by_name_.erase(it);
  auto [b, end] = by_time_.equal_range(e->due_time);
  for (auto t = b; t != end; ++t) {
    if (t->second == e) {
      by_time_.erase(t);
      break;
    }
  }
}

// Takes the earliest entry without comparing its time to the clock, so a group whose gateways are
// all set aside still gets one.
std::shared_ptr<Endpoint> RoundRobin::get_endpoint() {
  RULK_TRACE("RoundRobin::get_endpoint");
  std::lock_guard lk(mu_);
  if (by_time_.empty()) {
    RULK_ERR("RoundRobin::get_endpoint | get endpoind error");
    return nullptr;
  }
  // The entry moves to the back with its new time; its node is reused. A set-aside one is on
  // trial: it stays set aside while its call runs, so that no other caller follows it there.
  auto node = by_time_.extract(by_time_.begin());
  std::shared_ptr<Endpoint> e = node.mapped();
  e->due_time = NowMs();
  if (e->set_aside.load(std::memory_order_relaxed)) e->due_time += sleep_interval_;
  node.key() = e->due_time;
  by_time_.insert(std::move(node));
  RULK_INF("RoundRobin::get_endpoint | get endpoind(%s)", e->name.c_str());
  return e;
}

void RoundRobin::report(std::shared_ptr<Endpoint>& endpoint, unsigned status) {
  RULK_TRACE("RoundRobin::report");
  if (!endpoint) return;
  if (status == 0) {
    // A success of a gateway on trial brings it back; others change nothing.
    if (!endpoint->set_aside.load(std::memory_order_relaxed)) return;
    std::lock_guard lk(mu_);
    auto it = by_name_.find(endpoint->name);
    // Checked again under the lock: a refill may have put another object under this name, or
    // another success may have come first.
    if (it == by_name_.end() || it->second != endpoint || !endpoint->set_aside.load()) return;
    endpoint->set_aside.store(false);
    MoveLocked(endpoint, NowMs());
    RULK_WAN("RoundRobin::report | endpoint(%s) answers again", endpoint->name.c_str());
    return;
  }
  RULK_ERR("RoundRobin::report | endpoint(%s) ret=%u", endpoint->name.c_str(), status);
  const int64_t now = NowMs();
  std::lock_guard lk(mu_);
  auto it = by_name_.find(endpoint->name);
  if (it == by_name_.end()) return;
  // A failed trial sets its gateway aside again whatever the others' times: it was set aside
  // already when they were counted.
  if (!it->second->set_aside.load()) {
    auto middle = by_time_.begin();
    // With four gateways, two of them set aside until 15000, the middle entry at index 2 lies
    // ahead of a now of 10000, so a third failure changes nothing. A lone gateway is its own
    // middle and can be set aside.
    std::advance(middle, static_cast<long>(by_time_.size() / 2));
    if (now < middle->first) return;
  }
  // The caller's pointer is switched to the entry now listed under the name, which may differ from
  // the one handed out before a refill.
  endpoint = it->second;
  endpoint->set_aside.store(true);
  MoveLocked(endpoint, now + sleep_interval_);
  RULK_WAN("RoundRobin::report | degrade endpoind(%s) to %lld", endpoint->name.c_str(),
           static_cast<long long>(endpoint->due_time));
}

void RoundRobin::clear() {
  std::lock_guard lk(mu_);
  by_name_.clear();
  by_time_.clear();
}

// The interval is read once here and stays fixed for the balancer's life.
std::shared_ptr<LoadBalance> create_load_balance(int) {
  return std::make_shared<RoundRobin>(Settings().get_int_val("rulk.endpoint_sleep_interval", 5000),
                                      base::Clock::Real());
}

}  // namespace halcor::rulk
