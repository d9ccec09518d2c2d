#pragma once
// The metering client: counts billable usage and sends one record per call to the metering
// message service, without the caller ever waiting on the network.
//
//   if (auto st = calc::Init(url, "p", "g", "calc-client", "2.3.0", false, ""); !st.ok()) ...;
//   auto [code, err] = calc::Calc("appid", "channel", "func", 3);  // queued, or refused at once
//   calc::Fini();                                                  // drains for up to ~10 s
//
// Settings come from "calc.toml" (calc/config.h): a local file (isNative) or the file of that
// name in the configuration centre, subscribed once; a pushed file that flips "enable" stops or
// starts the core. The free functions act on the process client (Default()); tests make their
// own Client with injected clock, wire, centre and logger.
//
// Threads: the Calc functions may run on any task at once and take no lock of this object
// (enable, inited and isStop are atomic). Init, Fini and the centre's change handler are
// serialised by cfg_mu_.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/repeat_limit.h"
#include "base/status.h"
#include "calc/config.h"
#include "calc/core.h"
#include "calc/errors.h"
#include "calc/internal/logger/logger.h"
#include "pelkin/common/common.h"

namespace calc {

inline constexpr char kConfigName[] = "calc.toml";

struct CalcResult {
  int code = 0;
  std::optional<CalcError> err;
};

// Who looks "calc.toml" up in the configuration centre.
struct CentreIdentity {
  std::string url, project, group, service, version;
};

// The configuration centre as the client uses it: subscribe "calc.toml" once; later versions go
// to handler. The value is the file when the subscription's result holds it.
class CentreSource {
 public:
  virtual ~CentreSource() = default;
  virtual base::Result<std::optional<std::string>> Subscribe(
      const CentreIdentity& id, std::shared_ptr<pelkin::common::ConfigChangedHandler> handler) = 0;
};

// The centre through a discovery manager of the client's own (its own logger; the program's
// discovery managers are left alone).
std::shared_ptr<CentreSource> NewPelkinCentre();

// The first address of hostname; an error 20005 naming the host when it does not resolve.
base::Result<std::string> ResolveOwnAddress(const std::string& hostname);

struct ClientOptions {
  base::Clock* clock = nullptr;          // null: the real clock; outlives the client
  LinkFactory links;                     // null: the Thrift wire
  std::shared_ptr<CentreSource> centre;  // null: NewPelkinCentre()
  std::shared_ptr<logger::Logger> log;   // null: the process logger made by Init
};

class Client {
 public:
  explicit Client(ClientOptions o = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Status Init(const std::string& url, const std::string& pro, const std::string& gro,
                    const std::string& service, const std::string& version, bool isNative,
                    const std::string& nativeLogPath);
  // Returns the number of records it dropped (left unsent after its wait); logged once.
  int64_t Fini();

  CalcResult Calc(const std::string& appid, const std::string& channel, const std::string& funcs,
                  int64_t c);
  CalcResult CalcWithSubId(const std::string& appid, const std::string& subId,
                           const std::string& channel, const std::string& funcs, int64_t c);
  CalcResult CalcMultiTenancy(const std::string& appid, const std::string& cloudid,
                              const std::string& composeid, const std::string& serviceid,
                              const std::string& funcs, int64_t c);
  CalcResult CalWithSubIdMultiTenancy(const std::string& appid, const std::string& subId,
                                      const std::string& cloudid, const std::string& composeid,
                                      const std::string& serviceid, const std::string& funcs,
                                      int64_t c);

  // The centre's change handler.
  bool OnConfigFileChanged(const pelkin::common::Config& config);
  void OnError(const pelkin::common::ConfigErrInfo& info);

 private:
  logger::Logger* log();
  base::Status LoadLocked();
  void load();  // record_ into the settings
  void FlushLog();

  const ClientOptions opts_;
  base::Clock& clock_;
  std::atomic<bool> enable_{false};
  std::atomic<bool> inited_{false};
  std::atomic<bool> isStop_{false};

  std::mutex cfg_mu_;                     // Init, Fini and the change handler
  CalcTomlConfig record_;                 // guarded by cfg_mu_
  bool norvaneInited_ = false;            // guarded by cfg_mu_
  bool isNative_ = false;                 // guarded by cfg_mu_
  std::string nativeLogPath_;             // guarded by cfg_mu_
  CentreIdentity id_;                     // guarded by cfg_mu_
  int64_t qSize_ = 0, pNumber_ = 0;       // guarded by cfg_mu_
  std::string topic_;                     // guarded by cfg_mu_
  std::chrono::nanoseconds timeout_{0};   // guarded by cfg_mu_
  std::shared_ptr<CentreSource> centre_;  // guarded by cfg_mu_; made at the first centre load
  std::shared_ptr<pelkin::common::ConfigChangedHandler> handler_;  // guarded by cfg_mu_

  CalcCore core_;
  // Refused records: logged once, then once per 10 s with the count left out.
  base::RepeatLimit refused_;
  std::atomic<bool> refusing_{false};  // the last record was refused
};

// generateChannel: the channel of a cloud id, compose id and service id.
std::pair<std::string, std::optional<CalcError>> generateChannel(const std::string& cloudId,
                                                                 const std::string& composeId,
                                                                 const std::string& serviceId);

// The process client (made on first use, lives to process end) and its free functions.
Client& Default();
base::Status Init(const std::string& url, const std::string& pro, const std::string& gro,
                  const std::string& service, const std::string& version, bool isNative,
                  const std::string& nativeLogPath);
int64_t Fini();
CalcResult Calc(const std::string& appid, const std::string& channel, const std::string& funcs,
                int64_t c);
CalcResult CalcWithSubId(const std::string& appid, const std::string& subId,
                         const std::string& channel, const std::string& funcs, int64_t c);
CalcResult CalcMultiTenancy(const std::string& appid, const std::string& cloudid,
                            const std::string& composeid, const std::string& serviceid,
                            const std::string& funcs, int64_t c);
CalcResult CalWithSubIdMultiTenancy(const std::string& appid, const std::string& subId,
                                    const std::string& cloudid, const std::string& composeid,
                                    const std::string& serviceid, const std::string& funcs,
                                    int64_t c);

}  // namespace calc
