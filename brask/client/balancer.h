#pragma once
// The balancers' side of the client: the mode (LBMode), the lookup request (LBParams), the
// balancer interface (LBI) and the round-robin, hash and consistent-hash balancers, each over a
// discovery of its own.
//
// Thread-safety: Find runs on any number of calling tasks at once; an LBParams belongs to the
// lookup that fills it. Nothing blocks beyond the discovery's and the rings' locks.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/status.h"
#include "brask/client/chash.h"
#include "brask/client/discovery.h"

namespace brask::utils {
class Logger;
class Span;
}  // namespace brask::utils

namespace brask::client {

enum LBMode : int { kRoundRobin = 0, kHash = 1, kRemote = 2, kConHash = 3, kTopKHash = 4 };
// "RoundRobin", "Hash", "Remote", "ConHash", "TopKHash"; any other value "Invalid-LBMode".
std::string LBModeString(int mode);

struct LBParams {
  std::string version;                     // API version of the wanted service
  std::string name;                        // name to look up (service or remote balancer)
  std::string svc;                         // the wanted service
  std::string catgory;                     // category for the remote balancer
  std::map<std::string, std::string> ext;  // extra parameters for the remote balancer
  int64_t nbest = 0;                       // addresses wanted
  int64_t try_ = 0;                        // attempt count; shown by String only
  utils::Logger* log = nullptr;            // the client's logger; not owned
  utils::Span* span = nullptr;             // the call span; not owned
  std::string logId;
  std::string hashKey;
  bool retry = false;   // this lookup is a retry
  std::string localIp;  // own address, for the local preference
  std::string directEngIp;
  std::string peerIp;
  std::string failed;  // the address whose call just failed
  // Candidates the front would like, for its attempts (0: nbest only). The balancers answer as
  // many distinct candidates where they can, the first ones being those nbest alone gives.
  int64_t want = 0;
  // When the whole call must be done; the lookup's dials get at most the time left.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The operation of the call (the front moves addresses set aside for it last).
  std::string op;

  LBParams& WithVersion(std::string v) {
    version = std::move(v);
    return *this;
  }
  LBParams& WithName(std::string v) {
    name = std::move(v);
    return *this;
  }
  LBParams& WithSvc(std::string v) {
    svc = std::move(v);
    return *this;
  }
  LBParams& WithCatgory(std::string v) {
    catgory = std::move(v);
    return *this;
  }
  LBParams& WithExtend(std::map<std::string, std::string> v) {
    ext = std::move(v);
    return *this;
  }
  // 0 becomes 1 when the lookup is already a retry.
  LBParams& WithNBest(int64_t v) {
    nbest = (v == 0 && retry) ? 1 : v;
    return *this;
  }
  LBParams& WithLog(utils::Logger* v) {
    log = v;
    return *this;
  }
  LBParams& WithTracer(utils::Span* v) {
    span = v;
    return *this;
  }
  LBParams& WithLogId(std::string v) {
    logId = std::move(v);
    return *this;
  }
  LBParams& WithHashKey(std::string v) {
    hashKey = std::move(v);
    return *this;
  }
  LBParams& WithRetry(bool v) {
    retry = v;
    return *this;
  }
  LBParams& WithLocalIp(std::string v) {
    localIp = std::move(v);
    return *this;
  }
  LBParams& WithDirectEngIp(std::string v) {
    directEngIp = std::move(v);
    return *this;
  }
  LBParams& WithPeerIp(std::string v) {
    peerIp = std::move(v);
    return *this;
  }
  LBParams& WithFailed(std::string v) {
    failed = std::move(v);
    return *this;
  }
  LBParams& WithWant(int64_t v) {
    want = v;
    return *this;
  }
  LBParams& WithDeadline(std::optional<std::chrono::steady_clock::time_point> v) {
    deadline = v;
    return *this;
  }
  LBParams& WithOp(std::string v) {
    op = std::move(v);
    return *this;
  }
  // "name:%v,svc:%v,catgory:%v,nbest:%v,try:%v"
  std::string String() const;
};

// What a balancer answers: the candidates in order of preference and every address it knows of
// the service (may be empty).
struct FindResult {
  std::vector<std::string> candidates;
  std::vector<std::string> all;
};

class LBI {
 public:
  virtual ~LBI() = default;
  // A balancer that finds nothing fails or answers no candidate.
  virtual base::Result<FindResult> Find(const LBParams& p) = 0;
};

// Round robin over the service's ring: nbest addresses from the ring's next starting point.
class rrLB final : public LBI {
 public:
  explicit rrLB(std::shared_ptr<serviceDiscovery> sd) : sd_(std::move(sd)) {}
  base::Result<FindResult> Find(const LBParams& p) override;

 private:
  const std::shared_ptr<serviceDiscovery> sd_;
};

// Hash of the key over the service's ring: the key's byte sum modulo the ring size picks the
// first of nbest consecutive addresses; an empty key is round robin.
class hashLB final : public LBI {
 public:
  explicit hashLB(std::shared_ptr<serviceDiscovery> sd) : sd_(std::move(sd)), rr_(sd_) {}
  base::Result<FindResult> Find(const LBParams& p) override;

 private:
  const std::shared_ptr<serviceDiscovery> sd_;
  rrLB rr_;
};

// Consistent hashing: one ring per service, filled by the discovery's change callbacks; the key's
// member is the one candidate.
class consistencyHashLB final : public LBI {
 public:
  explicit consistencyHashLB(std::shared_ptr<serviceDiscovery> sd);
  base::Result<FindResult> Find(const LBParams& p) override;
  void updateHashCircle(const std::string& svc, const std::string& event,
                        const std::vector<std::string>& addrs);

 private:
  const std::shared_ptr<serviceDiscovery> sd_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<ConsistentRing>> hashCircles_;  // guarded by mu_
};

}  // namespace brask::client
