#pragma once
// HbaseThrift: the process-wide dispatcher between the entry points and the gateways. Per group
// ("default", "vip") a balancer picks the gateway and a service router keeps its list; each call
// takes a pooled connection to the chosen gateway, sets the three time-outs, opens it when
// needed, runs one operation and maps every failure to a status. Thread-safe: handle() runs on
// any number of threads; init() runs inside rulk_initialize with no calls in flight; the
// time-outs are atomics that rulk_timeout overwrites at any time.
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/repeat_limit.h"
#include "rulk/src/hcall.h"

namespace halcor::rulk {

class LoadBalance;
struct Endpoint;
class ServiceRouter;
class CentreApi;
class TConnectionPool;

class HbaseThrift {
 public:
  HbaseThrift();
  ~HbaseThrift();
  HbaseThrift(const HbaseThrift&) = delete;
  HbaseThrift& operator=(const HbaseThrift&) = delete;

  // Reads the time-outs, builds the balancers and routers: 0, or the failing router's code.
  int init();
  int check_keys(const char* table, const char* row, const char* family, const char* qualifier);
  int check_data(const void* data, int size);
  int handle(HCall& call);
  int handle_async(std::shared_ptr<HCall> call);  // 0, or 30134
  void set_timeout(int ms);                       // connect 500, send and receive ms/2 (at least 1)

  int recv_timeout() const { return recv_timeout_.load(); }

 private:
  int hbase_get(HCall& call);
  int hbase_put(HCall& call);
  int hbase_delete(HCall& call);
  int get_timestamp(HCall& call);
  // A call that ran out its caller's budget: true (logged) when the gateway is to be set aside
  // for its silence all the same.
  bool Silent(Endpoint& ep, int64_t began, int64_t now, bool connecting) const;

  std::atomic<int> conn_timeout_{500};
  std::atomic<int> send_timeout_{3000};
  std::atomic<int> recv_timeout_{3000};
  CentreApi& centre_;  // the configuration-centre SDK; lives until the process ends
  mutable base::RepeatLimit silent_log_;  // the lines of gateways set aside for their silence

  mutable std::shared_mutex mu_;           // guards the five below; init() writes, calls read
  std::shared_ptr<TConnectionPool> pool_;  // made anew by each init(): it reads its max size
  std::shared_ptr<LoadBalance> default_lb_, vip_lb_;
  std::shared_ptr<ServiceRouter> default_router_, vip_router_;
};

}  // namespace halcor::rulk
