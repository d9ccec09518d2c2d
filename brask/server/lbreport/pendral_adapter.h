#pragma once
// brask/server/lbreport/pendral_adapter.h: second-generation load reporting. The server reports
// its capacity to the balancer service with one "setServer" call to every instance of it; the
// instances are found and followed through the discovery client by one detector per balancer
// service name. Section lbv2 switches it on; the session manager (strategy 2) calls report on its
// reporting and update tasks and offline at shutdown. A balancer may answer with a move
// instruction ("moveToSvc", "moveToSubSvc"): later reports go out under the new pair and name the
// old one as "moveFromSvc"/"moveFromSubSvc" until a move brings the server back to its
// configured pair.
//
//   auto a = std::make_shared<pendralAdapter>();
//   a->SetAble(true);
//   a->Init({WithPendralAdapterLbName("lb"), WithPendralAdapterBootConfig(bc), ...});
//   a->report([] { return AuthInfo{8, 3, 8}; });   // queues one send per balancer address
//
// Threads: report and offline only read the detectors' caches and queue send tasks without
// waiting; `backend` consumer tasks make the calls, each bounded by 1 s. Every balancer instance
// has a queue of its own ("task" sends; a full one drops that address's report: "taskInChan
// overflow"), and the consumers take the instances one send of an instance at a time, so that an
// instance that does not answer holds one consumer and its own queue, never the sends of the
// others. Instances whose last send succeeded are served first, then those not sent to yet, then
// those whose last send failed, and the latter never hold every consumer at once (one is kept for
// the others when there are two or more), so a healthy instance never waits behind dead ones. An
// instance whose connection failed is passed over (no send) until the client's background trial
// finds it back. offline then waits for its own sends, at
// most 1 s, so that the "live 0" report is out before the process ends. The detectors' caches are
// written by the discovery client's watch tasks. The current pair is guarded by one lock, so each
// report reads a consistent pair. Init runs once on the start task; the destructor stops the
// consumers (waiting for a call in progress) and the detectors' discovery managers.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/status.h"
#include "base/wait_group.h"
#include "brask/server/boot_config.h"
#include "brask/server/session/session_report.h"
#include "pelkin/common/common.h"

namespace brask::utils {
class FindManger;
class Logger;
class Res;
}  // namespace brask::utils

namespace brask::client {
class Client;
class Caller;
}  // namespace brask::client

namespace brask::server {

// The "from" pair of one report.
struct SvcUnit {
  std::string Svc;
  std::string SubSvc;
};

// The instances of one balancer service. An address is in the cache exactly while it is a valid
// instance. The change callbacks run on the discovery client's watch tasks (under its service
// lock: they never call back into it); getAll may run on any task.
class detector : public pelkin::common::ServiceChangedHandler {
 public:
  // pelkinInst: the discovery manager that feeds this detector (null: fed by the caller).
  explicit detector(std::shared_ptr<utils::FindManger> pelkinInst = nullptr);
  ~detector() override;  // ends the manager's storage connection
  detector(const detector&) = delete;
  detector& operator=(const detector&) = delete;

  std::vector<std::string> getAll() const;  // the cached addresses, sorted
  // The subscription's answer: every instance of every service in it. Changes that arrived
  // before it (on a watch task) are applied again after it, so none is lost.
  void Fill(const std::vector<std::string>& addrs);

  bool OnServiceConfigChanged(const std::string& name, const std::string& version,
                              const pelkin::common::ServiceConfig& config) override;
  bool OnServiceInstanceChanged(
      const std::string& name, const std::string& version,
      const std::vector<pelkin::common::ServiceInstanceChangedEvent>& events) override;
  bool OnServiceInstanceConfigChanged(const std::string& name, const std::string& version,
                                      const std::string& instance,
                                      const pelkin::common::ServiceInstanceConfig& config) override;

 private:
  void Apply(const std::string& addr, bool add);

  const std::shared_ptr<utils::FindManger> pelkinInst;
  mutable std::mutex mu_;
  std::set<std::string> addrCache;                   // guarded by mu_
  bool filled_ = false;                              // guarded by mu_
  std::vector<std::pair<std::string, bool>> early_;  // guarded by mu_; (addr, add)
};

// A discovery manager for (companion cfgUrl, project cfgPrj, group cfgGroup) with a 1 s refresh
// tick and session time-out, caches on in ".", subscribed to cfgName "1.0.0" with the detector
// as handler. The discovery client's error is returned.
base::Result<std::shared_ptr<detector>> newDetector(const std::string& cfgUrl,
                                                    const std::string& cfgPrj,
                                                    const std::string& cfgGroup,
                                                    const std::string& cfgName,
                                                    std::shared_ptr<utils::Logger> log);

class pendralAdapter;
using PendralAdapterCfgOpt = std::function<void(pendralAdapter&)>;

using DetectorFactory = std::function<base::Result<std::shared_ptr<detector>>(
    const std::string& url, const std::string& prj, const std::string& group,
    const std::string& name, std::shared_ptr<utils::Logger> log)>;

// What the adapter is given besides its options.
struct PendralSeams {
  std::atomic<int64_t>* report_flag = nullptr;  // outcome of the last call; null: the adapter's
  DetectorFactory new_detector;                 // empty: newDetector
};

class pendralAdapter final : public PendralReporter {
 public:
  using Seams = PendralSeams;

  explicit pendralAdapter(Seams seams = {});
  ~pendralAdapter() override;
  pendralAdapter(const pendralAdapter&) = delete;
  pendralAdapter& operator=(const pendralAdapter&) = delete;

  bool able() const override { return able_; }
  void SetAble(bool v) { able_ = v; }

  // Applies the options; when able, builds the client "lbv2", its caller, the queue, the
  // detectors and the consumers. Errors: "InitClient fail err:%v", "init detector fail err:%v".
  base::Status Init(const std::vector<PendralAdapterCfgOpt>& opts);
  base::Status report(AuthInfoFn getAuthInfo) override;
  base::Status offline() override;
  // Queues one send task per known balancer address. done (optional) counts the tasks queued.
  base::Status setServer(const SvcUnit& from, const std::string& svc, const std::string& subsvc,
                         const std::string& addr, AuthInfoFn getAuthInfo, const std::string& live,
                         const std::shared_ptr<base::WaitGroup>& done = nullptr);
  // A move instruction of a "setServer" answer.
  void FilterMoveTo(const utils::Res& res);

  // The pair reported now and the pair moved away from.
  struct Pair {
    std::string svc, subsvc, fromSvc, fromSubSvc;
  };
  Pair Current() const;
  friend struct TEST_PendralPeer;  // tests reach its client (pendral_adapter_testing.h)

 private:
  struct Task {
    SvcUnit from;
    std::string svc, subsvc, addr, live;
    AuthInfoFn getAuthInfo;
    std::string target;  // the balancer's address
    std::shared_ptr<base::WaitGroup> done;
  };
  bool Send(const Task& t);  // true: answered with code 0 and no error
  void Consume(std::stop_token st);
  bool Queue(Task t);  // false: the instance's queue is full
  // One balancer instance's waiting sends; `busy` while a consumer sends one of them. A lane is
  // in one of ready_ exactly while it has sends and no consumer.
  struct Lane {
    std::deque<Task> q;
    bool busy = false;
  };
  // The ready queue a lane waits in: 0 its last send succeeded, 1 not sent yet, 2 it failed.
  enum Tier : int { kGood = 0, kNew = 1, kFailing = 2 };
  int TierLocked(const std::string& target) const;
  bool TakeLocked(std::string& target, int& tier);  // the next lane a consumer may serve

  friend PendralAdapterCfgOpt WithPendralAdapterMode(int);
  friend PendralAdapterCfgOpt WithPendralAdapterLbApiVersion(std::string);
  friend PendralAdapterCfgOpt WithPendralAdapterLbName(std::string);
  friend PendralAdapterCfgOpt WithPendralAdapterLbPrj(std::string);
  friend PendralAdapterCfgOpt WithPendralAdapterLbGro(std::string);
  friend PendralAdapterCfgOpt WithPendralAdapterAddr(std::string);
  friend PendralAdapterCfgOpt WithPendralAdapterSvcAndSubSvc(std::string, std::string);
  friend PendralAdapterCfgOpt WithPendralAdapterSubsvc(std::string);
  friend PendralAdapterCfgOpt WithPendralAdapterPelkinTtl(std::chrono::nanoseconds);
  friend PendralAdapterCfgOpt WithPendralAdapterBackEnd(int);
  friend PendralAdapterCfgOpt WithPendralAdapterTimeout(std::chrono::nanoseconds);
  friend PendralAdapterCfgOpt WithPendralAdapterBootConfig(BootConfig);
  friend PendralAdapterCfgOpt WithPendralAdapterSvcIp(std::string);
  friend PendralAdapterCfgOpt WithPendralAdapterCloudId(std::string);
  friend PendralAdapterCfgOpt WithPendralAdapterTask(int64_t);
  friend PendralAdapterCfgOpt WithPendralAdapterSvcPort(int32_t);

  const Seams seams_;
  std::atomic<int64_t> own_flag_{-1};
  std::atomic<int64_t>* const flag_;  // seams_.report_flag or own_flag_

  // Set by the options before Init; read-only afterwards.
  int mode_ = 0;
  bool able_ = false;
  std::string originalSvc, originalSubSvc;
  std::string extra_;
  std::string addr;
  std::string lbname, lbprj, lbgro;
  std::string apiversion;
  std::chrono::nanoseconds pelkinTtl{std::chrono::seconds(60)};
  int backend = 4;
  std::chrono::nanoseconds timeout_{std::chrono::seconds(1)};
  BootConfig bc;
  int64_t pendralTask = 10;
  std::string svcIp;
  int32_t svcPort = 0;
  std::string cloud = "0";

  mutable std::mutex pair_mu_;
  std::string svc, subsvc;          // guarded by pair_mu_
  std::string fromSvc, fromSubSvc;  // guarded by pair_mu_

  std::shared_ptr<client::Client> cli;
  std::shared_ptr<client::Caller> caller;
  std::vector<std::shared_ptr<detector>> detectors_;  // fixed by Init
  std::mutex lanes_mu_;
  std::condition_variable_any lanes_cv_;
  std::map<std::string, Lane> lanes_;  // guarded by lanes_mu_; instances with sends
  std::deque<std::string> ready_[3];   // guarded by lanes_mu_; lanes waiting, by Tier
  std::map<std::string, bool> last_;   // guarded by lanes_mu_; last send's outcome by instance
  int failing_busy_ = 0;               // guarded by lanes_mu_; consumers on kFailing lanes
  bool closed_ = false;                // guarded by lanes_mu_
  std::once_flag setServerOnce;
  std::vector<std::jthread> consumers_;  // declared last: stopped first
};

PendralAdapterCfgOpt WithPendralAdapterMode(int v);
PendralAdapterCfgOpt WithPendralAdapterLbApiVersion(std::string v);
PendralAdapterCfgOpt WithPendralAdapterLbName(std::string v);
PendralAdapterCfgOpt WithPendralAdapterLbPrj(std::string v);
PendralAdapterCfgOpt WithPendralAdapterLbGro(std::string v);
PendralAdapterCfgOpt WithPendralAdapterAddr(std::string v);
// svc and subSvc as the reported and the configured pair; "extra" {"rawSubSvc":…,"rawSvc":…}.
PendralAdapterCfgOpt WithPendralAdapterSvcAndSubSvc(std::string svc, std::string subSvc);
PendralAdapterCfgOpt WithPendralAdapterSubsvc(std::string v);
PendralAdapterCfgOpt WithPendralAdapterPelkinTtl(std::chrono::nanoseconds v);
PendralAdapterCfgOpt WithPendralAdapterBackEnd(int v);
PendralAdapterCfgOpt WithPendralAdapterTimeout(std::chrono::nanoseconds v);
PendralAdapterCfgOpt WithPendralAdapterBootConfig(BootConfig v);
PendralAdapterCfgOpt WithPendralAdapterSvcIp(std::string v);
PendralAdapterCfgOpt WithPendralAdapterCloudId(std::string v);
PendralAdapterCfgOpt WithPendralAdapterTask(int64_t v);
PendralAdapterCfgOpt WithPendralAdapterSvcPort(int32_t v);

}  // namespace brask::server
