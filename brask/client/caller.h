#pragma once
// Caller: what components use to call other framework services through a Client. It carries the
// per-use call settings (retries, remote balancer parameters, API version, hash key) and offers
// one-shot calls through load balancing (Call, CallAll), session calls that create a session,
// continue it by its handle or run once (SessionCall), calls to a fixed address (CallWithAddr)
// and address queries (GetSrv, GetHashAddr). Every call sends the request over
// "/utils.BraskCall/call" on a pooled connection, bounded by the call's time-out, and records a
// client span while tracing is on.
//
// A call's time-out bounds the whole call: the lookup (every dial gets at most the time left),
// the transport call and, with retries, every further attempt; a time-out of 0 or less fails at
// once. Each call's outcome is reported to the front: an address whose connection failed
// (unavailable: refused, reset, not connected) is set aside until a background trial finds it
// back or a call to it is answered; calls of one operation that miss their deadline at one
// address while others answer it set that address aside for the operation (the states and
// moves are in backoff.h). A call is sent once, to one address: nothing is copied or sent on its
// behalf. A one-shot or create call whose lookup failed is retried too when retries are set. In the
// hash modes a retry looks up with an advanced copy of the key; the Caller's key stays as it was.
//
//   auto caller = NewCaller(client);
//   caller->WithRetry(2);
//   CallResult r = caller->Call("echo", "hello", req, std::chrono::seconds(1));
//   if (!r.err.ok()) ... r.code ...
//
// Thread-safety: the setters are used before the first call; after that a Caller may be shared
// by any number of tasks (the hash key is replaced atomically). A call blocks at most for its
// time-out.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/status.h"
#include "brask/client/client.h"
#include "brask/utils/handler.h"

namespace brask::client {

inline constexpr char defaultApiVersion[] = "1.0.0";
// The balancer service's operation that takes a server's load report.
inline constexpr char LBOPSET[] = "setServer";

// A call's outcome: the answer (no message when there is none), the code and the error.
struct CallResult {
  utils::Res res;
  int32_t code = 0;
  base::Status err;
};

// Session states of SessionCall.
enum SessStat : int { kSessCreate = 0, kSessContinue = 1, kSessOnce = 2 };

class Caller {
 public:
  explicit Caller(std::shared_ptr<Client> cli);

  Caller& TimeOut(int64_t tm) {
    tm_ = tm;
    return *this;
  }
  Caller& WithLBParams(std::string lbname, std::string catgory,
                       std::map<std::string, std::string> ext);
  Caller& WithApiVersion(std::string v) {
    apiVersion_ = std::move(v);
    return *this;
  }
  Caller& WithRetry(int64_t n) {
    retry_ = n;
    return *this;
  }
  Caller& WithHashKey(std::string key);
  std::string GetHashKey() const;

  // One-shot call through load balancing; an empty operation is (10139, "Invaild Op Params").
  CallResult Call(const std::string& svc, const std::string& op, utils::Req& req,
                  std::chrono::nanoseconds tm);
  CallResult CallAll(const std::string& svc, const std::string& op, utils::Req& req,
                     std::chrono::nanoseconds tm) {
    return Call(svc, op, req, tm);
  }
  // State 0 creates a session, 1 continues the one the request's handle names, 2 runs once.
  // No request (nullptr): (10141, "Invaild Data").
  CallResult SessionCall(int state, const std::string& svc, const std::string& op, utils::Req* req,
                         std::chrono::nanoseconds tm);
  // A call to a fixed "ip:port": no balancing and no retry.
  CallResult CallWithAddr(const std::string& svc, const std::string& op, const std::string& addr,
                          utils::Req& req, std::chrono::nanoseconds tm);

  // Protected one-shot calls (circuit.h): CallWrapper gives the call a context that expires after
  // tm; CallCtx takes the caller's. A pair without a fallback is a plain one-shot call.
  CallResult CallWrapper(const std::string& svc, const std::string& op, utils::Req& req,
                         std::chrono::nanoseconds tm);
  CallResult CallCtx(const CallContext& ctx, const std::string& svc, const std::string& op,
                     utils::Req& req);

  base::Result<std::vector<std::string>> GetSrv(const std::string& svc);
  base::Result<std::string> GetHashAddr(const std::string& key, const std::string& svc);

  Client& client() { return *cli_; }

 private:
  struct callCfg {
    std::string failed;
    base::Status failedMsg;
    bool retry = false;
    // A retry's own key: the Caller's key advanced once per retry round. The Caller's stored
    // key is never changed by a retry, so that the key returns to its member.
    std::string retryKey;
    std::string logId;
    utils::Req* req = nullptr;
    std::chrono::steady_clock::time_point deadline{};  // the whole call's
  };
  struct Proxy {
    bool tmp = false;
    SFConn conn;
  };
  base::Result<Proxy> getPrxy(const std::string& svc, utils::Span* span, const callCfg& cfg);
  // balanced: the address came from a lookup (its operation's misses count towards setting the
  // address aside for it).
  CallResult doCall(const SFConn& conn, utils::Req& req,
                    std::chrono::steady_clock::time_point deadline, bool balanced = false);
  CallResult oneShortCall(const std::string& svc, utils::Req& req, std::chrono::nanoseconds tm);
  CallResult createCall(const std::string& svc, utils::Req& req, std::chrono::nanoseconds tm);
  CallResult routedCall(const std::string& svc, utils::Req& req, std::chrono::nanoseconds tm,
                        bool oneShot);
  CallResult continueCall(const std::string& svc, utils::Req& req, std::chrono::nanoseconds tm);
  CallResult retryCall(const std::string& svc, utils::Req& req, utils::Span* parent, callCfg cfg,
                       CallResult first);
  std::unique_ptr<utils::Span> CallSpan(const std::string& svc, utils::Req& req,
                                        std::unique_ptr<utils::Span>& root);

  const std::shared_ptr<Client> cli_;
  int64_t retry_ = 0;
  int64_t tm_ = 0;
  std::string lbname_, catgory_;
  std::string apiVersion_ = defaultApiVersion;
  std::map<std::string, std::string> lbExt_;
  mutable std::mutex key_mu_;
  std::string hashKey_;  // guarded by key_mu_
};

// A Caller over the client; nullptr without a client.
std::shared_ptr<Caller> NewCaller(std::shared_ptr<Client> cli);
// A request with an empty operation and an empty session record.
inline utils::Req NewReq() { return utils::NewReq(); }

}  // namespace brask::client
