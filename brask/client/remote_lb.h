#pragma once
// remoteLB: the balancer of mode 2. It asks a load-balancer service, found through a round-robin
// balancer of its own under the lookup's `name`, which providers to use: "getServer" to one of its
// instances, each answer's data items being the candidate addresses in order. Attempts cycle the
// instances found ("lb-retry" of them; "lb-retry" + 1 attempts), each bounded by "lb-timeout"
// and by the call's deadline. An answer item that is not a provider address (host name or IP,
// ":", port 1 to 65535; IPv6 in brackets) is refused before anything dials it; an answer of
// only such items is a refusal ("RemoteLB: can't find valued addr"). What the balancer sent is
// cut in the log lines.
//
// Thread-safety: Find runs on any number of calling tasks; nothing is kept between calls. The
// connection pool is the front's, shared. Blocking: at most the attempts' dials and time-outs.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "brask/client/balancer.h"
#include "brask/client/conn_pool.h"

namespace brask::client {

// Whether an answer item names a provider: "host:port" with a host name or IPv4 address, or
// "[v6]:port", the port 1 to 65535, once the test-node marker "_TmpNode" is taken out; at most
// 512 bytes.
bool IsProviderAddr(std::string_view item);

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
