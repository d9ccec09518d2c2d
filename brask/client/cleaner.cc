/*
 * Closes the pooled connections of addresses left unused for longer than the life cycle. Visit
 * queues an address with the current clock reading; the runner moves it to the front of its list
 * and, once per period, drops stale entries from the back. A second task refreshes the shared
 * reading, so ages are only as fine as the clock step.
 */
#include "brask/client/cleaner.h"

#include <vector>

#include "brask/client/log_ids.h"
#include "brask/utils/host.h"
#include "brask/utils/logger.h"
#include "brask/utils/masked.h"

namespace brask::client {

utils::LogSidGenerator& logSidGeneratorInst() {
  static utils::LogSidGenerator* g = new utils::LogSidGenerator();  // lives to process end
  return *g;
}

cleaner::cleaner(std::chrono::nanoseconds life_cycle, connPool& pool,
                 std::shared_ptr<utils::Logger> log, base::Clock& clock)
    : tm_(life_cycle), pool_(pool), log_(std::move(log)), clock_(clock) {
  clock_task_ = std::jthread([this](std::stop_token st) { updateTime(st); });
  runner_task_ = std::jthread([this](std::stop_token st) { runner(st); });
}

cleaner::~cleaner() { Stop(); }

void cleaner::Stop() {
  chan_.Close();  // visits no longer wait
  clock_task_.request_stop();
  runner_task_.request_stop();
  if (clock_task_.joinable()) clock_task_.join();
  if (runner_task_.joinable()) runner_task_.join();
}

void cleaner::Visit(const std::string& addr) {
  // Repeats within one reading end under the shared lock. Two callers may both pass the check and
  // queue the same visit, which merely moves the entry to the front twice.
  const int64_t now = now_.load();
  {
    std::shared_lock lk(queued_mu_);
    auto it = queued_.find(addr);
    if (it != queued_.end() && it->second == now) return;
  }
  {
    std::unique_lock lk(queued_mu_);
    queued_[addr] = now;
  }
  chan_.Push(addrVist{addr, now});
}

void cleaner::updateTime(std::stop_token st) {
  while (clock_.SleepFor(precision, st)) {
    now_.store(std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch())
                   .count());
  }
}

void cleaner::runner(std::stop_token st) {
  // With a zero period a round would be due at once, again and again.
  const auto period = tm_.count() > 0 ? tm_ : std::chrono::nanoseconds(precision);
  auto next = clock_.Now() + period;
  for (;;) {
    const std::string log_id = logSidGeneratorInst().GenerateSid("runner");
    addrVist v;
    switch (chan_.PopUntil(v, clock_, next, st)) {
      case base::PopStatus::kOk: {
        if (log_)
          log_->Infow("recv data from c.updateChan", "logId", log_id, "addr",
                      utils::PeerText(v.addr));
        auto it = m_.find(v.addr);
        if (it != m_.end()) {
          l_.erase(it->second);
          l_.push_front(clData{v.addr, now_.load()});
        } else {
          l_.push_front(clData{v.addr, v.vtm});
        }
        // Erasing the old entry invalidated its iterator, so the table must take the new one.
        m_[v.addr] = l_.begin();
        break;
      }
      case base::PopStatus::kTimeout:
        if (log_) log_->Infow("recv data from tc.C", "logId", log_id);
        cleanWioutLock(log_id);
        next += period;
        // With a 120 s period, a round due at 120 and finished at 250 gives 240, already past, so
        // the next is 370.
        if (next < clock_.Now()) next = clock_.Now() + period;  // a slow round skips ticks
        break;
      default:  // stopped or closed
        return;
    }
  }
}

// Drops every address idle longer than the life cycle, walking from the least recent visit, so
// that an address in use never keeps an idle one alive.
void cleaner::cleanWioutLock(const std::string& log_id) {
  if (log_) log_->Infow("enter cleanWioutLock", "logId", log_id);
  const int64_t lc = std::chrono::duration_cast<std::chrono::seconds>(tm_).count();
  const int64_t now = now_.load();
  std::vector<std::string> gone;
  while (!l_.empty()) {
    if (log_) log_->Infow("finding addrs who timeout", "logId", log_id);
    const clData& oldest = l_.back();
    // At reading 240 with a life cycle of 120, a visit at 120 stays and one at 5 goes.
    if (now - oldest.tm <= lc) break;
    if (log_)
      log_->Infow("found addrs who timeout", "logId", log_id, "addr", utils::PeerText(oldest.addr));
    gone.push_back(oldest.addr);
    // Reads the address inside the list entry, so it must come before pop_back.
    m_.erase(oldest.addr);
    l_.pop_back();
  }
  // If the old reading stayed, a visit within the same clock step would be skipped and the runner
  // would not track the address.
  if (!gone.empty()) {
    std::unique_lock lk(queued_mu_);
    for (const auto& a : gone) queued_.erase(a);  // the next visit is queued again
  }
  for (const auto& a : gone)
    if (!a.empty()) pool_.remove(a);
}

}  // namespace brask::client
