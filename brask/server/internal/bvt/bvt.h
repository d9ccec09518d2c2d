#pragma once
// Deployment verification: a freshly deployed service takes part in the deployment platform's
// verification run.
//
// While the toolbox is built, NewVerifier reads the verification file from the configuration
// centre, asks the deployment status service whether this deployment is verified (and how), and
// remembers the answer. After the self health check the start-up calls Check: it posts the
// verification request and judges the answer, on the start task (synchronous) or on a task of
// its own while the service serves (asynchronous). Every failure on the way ends the process at
// once (no closers) with an exit status from 100 to 104; a verification that is off or declined
// lets the start go on.
//
// Messages go to the standard-error logger bvtLogger (date and time, no prefix), one per line.
//
// Spellings such as "parase", "replay body" and "bvtVerifierInst" are the platform's log texts
// and are kept as they are, since operators search for them.
//
// Thread-safety: construction and a synchronous Check run on the start task; an asynchronous
// Check reads the verifier from its own task, after construction has written every field.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <cstdint>

#include "base/clock.h"
#include "base/status.h"

namespace brask::utils {
class Configure;
}

namespace brask::server::bvt {

// What the toolbox hands over (fields before the flags are applied).
struct Args {
  std::string gProject, gGroup, gService, gVersion, gCfgFile, gCompanionUrl;
  std::chrono::milliseconds timeout{0};
  std::string platformAddr, id, engIp, callback;
  bool async = false;
  std::string serviceAddress;
  int64_t licMax = 0;
  std::string service;
};

// The thirteen command-line flags (registered on the process's command line at start, see
// brask/server/flags.cc). A text flag overrides its field only when it is not empty; timeout (ms)
// when not 0; async: -1 keeps the field, 0 sets false, any other value (2 included) true.
struct Overrides {
  std::string project, group, service, version, cfgFile, companionUrl;
  int64_t timeout_ms = 0;
  std::string platform, id, engIp, cb;
  int64_t async = -1;
  std::string serviceAddress;
};

// Seams for tests. Defaults: the configuration centre, the process environment, the real clock,
// standard error, and an exit without closers.
struct Env {
  // Fetches the verification file (name args.gCfgFile) for the identity of args.
  std::function<base::Result<std::string>(const Args& args)> fetch_cfg;
  std::function<std::string(const char* name)> getenv;
  base::Clock* clock = nullptr;
  std::function<void(const std::string& line)> log;
  // Ends the process with the status. A test's exit may return (it records the status); the
  // verifier then stops what it was doing.
  std::function<void(int status)> exit;
  std::chrono::milliseconds status_get_limit{10000};  // bound of the deployment status GET
  Overrides flags;                                    // the command line's values
};

class Verifier : public std::enable_shared_from_this<Verifier> {
 public:
  // "ready:%v,gAble:%v,gProject:%v,gGroup:%v,gService:%v,gVersion:%v,gCfgFile:%v,
  //  gCompanionUrl:%v,timeout:%v,platformAddr:%v,id:%v,engIp:%v,serviceAddress:%v"
  std::string String() const;

  // Synchronous mode: verifies now; the error is a verdict whose code is not 0 (the caller logs
  // "bvtCheck:" with it and ends with 104). Asynchronous mode: starts the verification task and
  // succeeds at once; a failing verdict there ends the process with 100.
  base::Status Check();

  bool ready() const { return ready_; }
  bool async_mode() const { return bvtAsync_; }

 private:
  friend std::shared_ptr<Verifier> NewVerifier(Args, Env);
  struct Failure;
  void Construct();
  base::Status Verify();
  // Applies the failure rule: logs, then ends the process. Returns only under a test's exit.
  void CheckErr(const std::string& fn, const Failure& f);
  void Log(const std::string& line) const;

  Args a_;
  Env env_;
  std::chrono::steady_clock::time_point deadline_;
  std::shared_ptr<brask::utils::Configure> gConfigure_;
  bool ready_ = false;
  bool gAble_ = false;
  bool bvtAsync_ = false;
  std::atomic<bool> ended_{false};  // a test's exit returned: nothing more is done (any task)
};

// The default fetch: a discovery manager of its own (tick 1 s, session time-out 1 s, cache
// "pelkinCache" for files and services, the identity of args) subscribes to args.gCfgFile; while
// the centre's storage is unreachable the cached copy answers. The manager lives to process end.
base::Result<std::string> CentreFetch(const Args& args);

// Builds the verifier and runs its construction (fetch, the global switch, the deployment
// status). May end the process through the failure rule.
std::shared_ptr<Verifier> NewVerifier(Args args, Env env = {});

// The start-up's call: with no verifier, "bvtVerifierInst is disable,ignore..." and success.
base::Status Check(Verifier* v, const Env& env = {});

}  // namespace brask::server::bvt
