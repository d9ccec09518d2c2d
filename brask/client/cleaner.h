#pragma once
// cleaner: the idle-address cleaner of a balancing front. Every connection a lookup hands out is
// recorded as a visit of its address (a queue of 1024; a full queue makes the lookup wait). Its
// runner keeps the addresses in order of their last visit and, once per life cycle
// ("conn-life-cycle"), drops every address whose last visit is older than the life cycle,
// closing all its pooled connections; the next lookup dials anew. Visit times are Unix seconds
// from a clock step every 5 s (0 until the first step).
//
// Thread-safety: Visit may run on any task; only the runner touches the visit list. The clock is
// injected (tests drive it). Stop (also the destructor) ends the runner and the clock step; a
// Visit after Stop records nothing and does not wait.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <shared_mutex>
#include <unordered_map>
#include <memory>
#include <string>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "brask/client/conn_pool.h"

namespace brask::utils {
class Logger;
}

namespace brask::client {

inline constexpr std::chrono::seconds precision{5};  // the clock step
inline constexpr std::size_t updateChan = 1024;      // visits that may wait for the runner

class cleaner final : public VisitRecorder {
 public:
  // pool is not owned and outlives the cleaner.
  cleaner(std::chrono::nanoseconds life_cycle, connPool& pool, std::shared_ptr<utils::Logger> log,
          base::Clock& clock = base::Clock::Real());
  ~cleaner() override;
  cleaner(const cleaner&) = delete;
  cleaner& operator=(const cleaner&) = delete;

  void Visit(const std::string& addr) override;
  void Stop();

 private:
  struct addrVist {
    std::string addr;
    int64_t vtm = 0;
  };
  void updateTime(std::stop_token st);
  void runner(std::stop_token st);
  void cleanWioutLock(const std::string& log_id);

  const std::chrono::nanoseconds tm_;
  connPool& pool_;
  const std::shared_ptr<utils::Logger> log_;
  base::Clock& clock_;
  std::atomic<int64_t> now_{0};
  base::Chan<addrVist> chan_{updateChan};
  // The clock reading of each address's last queued visit: a visit within the same reading
  // changes nothing the runner keeps, so it is not queued again (no wake-up of the runner per
  // call).
  std::shared_mutex queued_mu_;
  std::unordered_map<std::string, int64_t> queued_;  // guarded by queued_mu_
  // Runner only: most recent visit at the front; the table finds an address's entry.
  struct clData {
    std::string addr;
    int64_t tm = 0;
  };
  std::list<clData> l_;
  std::map<std::string, std::list<clData>::iterator> m_;
  std::jthread clock_task_, runner_task_;
};

}  // namespace brask::client
