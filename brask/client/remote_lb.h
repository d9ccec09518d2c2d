#pragma once
// remoteLB: the balancer of mode 2. It asks a load-balancer service, found through a round-robin
// balancer of its own under the lookup's `name`, which providers to use: "getServer" to one of its
// instances, each answer's data items being the candidate addresses in order. Attempts cycle the
// instances found ("lb-retry" of them; "lb-retry" + 1 attempts), each bounded by "lb-timeout".
//
// Thread-safety: Find runs on any number of calling tasks; nothing is kept between calls. The
// connection pool is the front's, shared. Blocking: at most the attempts' dials and time-outs.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "brask/client/balancer.h"
#include "brask/client/conn_pool.h"

namespace brask::client {

class remoteLB final : public LBI {
 public:
  // pool is not owned and outlives the balancer.
  remoteLB(std::shared_ptr<serviceDiscovery> sd, connPool& pool, int64_t retry, int64_t timeout_ms)
      : lbi_(std::move(sd)), conns_(pool), retry_(retry < 1 ? 1 : retry), timeout_(timeout_ms) {}
  base::Result<FindResult> Find(const LBParams& p) override;

 private:
  struct Answer {
    std::vector<std::string> addrs;
    base::Status err;
    bool transport = false;  // the error is the transport's (no answer)
  };
  Answer callLB(const std::string& lb_addr, const LBParams& p);

  rrLB lbi_;
  connPool& conns_;
  const int64_t retry_;
  const int64_t timeout_;
};

}  // namespace brask::client
