#pragma once
// Configure: the framework's configuration object. One parsed TOML document (the file table) plus
// an optional TOML document of defaults, read by section and key through typed getters that answer
// from the file first and from the defaults when the file holds no acceptable value.
//
// Built by NewCfg from a mode and a CfgOption: modes 0 ("Native") and 2 ("Custom") read a local
// file, mode 1 ("Centre") subscribes to the file in the configuration centre through the discovery
// client (find_manger.h) and then follows every push of it.
//
// Thread-safety: getters may run on any thread at any time. The raw text and the file table are
// one immutable snapshot, validated before it is published and exchanged as a whole by
// OnConfigFileChanged (and SetAsObject): a reader sees the old or the new snapshot, never a mix.
// Ownership: a Configure is shared (std::shared_ptr) by whoever reads it and by the centre's push
// callbacks; it shares its CfgOption with the caller that built it. Nothing here blocks except the
// file read during construction.
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "base/status.h"

namespace brask::utils {

class Configure;
class Logger;      // brask/utils/logger.h
class FindManger;  // the discovery client's manager wrapper (find_manger.h)

// Configuration mode; any other value is "Invalid-CfgMode" and refused by NewCfg.
enum CfgMode : int { kCfgNative = 0, kCfgCentre = 1, kCfgCustom = 2 };
std::string CfgModeString(int mode);  // "Native", "Centre", "Custom", "Invalid-CfgMode"

// The options record. Filled by option functions (With...) in the order given; shared between
// the builder and the Configure it builds (NewCfg writes `mode`, the centre binding writes `fm`).
struct CfgOption {
  std::string uuid;                    // instance identity; GetSvcPort falls back to it
  std::string name;                    // file path (modes 0, 2) or centre file name (mode 1)
  std::function<bool(Configure&)> cb;  // run after a pushed file was taken over
  std::string def;                     // defaults: a whole TOML document (may be empty)
  std::shared_ptr<FindManger> fm;      // centre manager wrapper (mode 1)
  std::string prj, group, srv, ver;    // centre identity
  std::string url;                     // companion URL of the centre
  std::string cache_path;              // discovery client cache directory
  bool cache_config = false, cache_service = false;
  std::chrono::nanoseconds tick{0};                 // discovery refresh tick
  std::chrono::nanoseconds stmout{0};               // discovery expiry time-out
  std::chrono::nanoseconds zkcontm{0}, zksleep{0};  // reserved
  int zkretry = 0;                                  // reserved
  int mode = kCfgNative;                            // written by NewCfg
  std::shared_ptr<Logger> log;                      // logger handed to the discovery client
  std::string svc_ip;                               // own service address
  int32_t svc_port = 0;                             // own service port
  std::string local_ip;                             // local address

  void SetDef(bool cache_service_v, bool cache_config_v, std::string cache_path_v,
              std::string uuid_v);
  void SetLocalIp(std::string ip) { local_ip = std::move(ip); }
  // "name:%v,def:%v,prj:%v,group:%v,srv:%v,ver:%v,url:%v,mode:%v"
  std::string String() const;
};

using CfgOpt = std::function<void(CfgOption&)>;

CfgOpt WithCfgCacheService(bool v);
CfgOpt WithCfgCacheConfig(bool v);
CfgOpt WithCfgCachePath(std::string v);
CfgOpt WithCfgName(std::string v);
CfgOpt WithCfgDefault(std::string v);
CfgOpt WithCfgPrj(std::string v);
CfgOpt WithCfgGroup(std::string v);
CfgOpt WithCfgService(std::string v);
CfgOpt WithCfgSvcIp(std::string v);
CfgOpt WithCfgSvcPort(int32_t v);
CfgOpt WithCfgVersion(std::string v);
CfgOpt WithCfgURL(std::string v);
CfgOpt WithCfgCB(std::function<bool(Configure&)> cb);
CfgOpt WithCfgReader(std::shared_ptr<FindManger> fm);
CfgOpt WithCfgLog(std::shared_ptr<Logger> log);
CfgOpt WithCfgTick(std::chrono::nanoseconds v);
CfgOpt WithCfgSessionTimeOut(std::chrono::nanoseconds v);

// A new option record with the options applied in order.
std::shared_ptr<CfgOption> NewCfgOption(std::initializer_list<CfgOpt> opts);

// Source of a configuration text.
class CfgReader {
 public:
  virtual ~CfgReader() = default;
  virtual base::Result<std::string> Read(const std::string& name) = 0;
};

// Error values of the package, compared with == on the constant.
const base::Status& ECFGNOTFOUND();     // "File not found"
const base::Status& ECFGINVALREADER();  // "Invaled cfg reader"

// Builds a Configure. Modes 0 and 2: NewNative. Mode 1: the discovery manager is made first when
// the option holds none (NewPelkin; kept in the option's `fm`, so a second NewCfg with the same
// option reuses it), then NewCentreWithPelkin (find_manger.h). Else "NewCfg | CfgMode Not Support".
base::Result<std::shared_ptr<Configure>> NewCfg(int mode, std::shared_ptr<CfgOption> opt);
base::Result<std::shared_ptr<Configure>> NewCfg(int mode, std::initializer_list<CfgOpt> opts);
base::Result<std::shared_ptr<Configure>> NewNative(std::shared_ptr<CfgOption> opt);
// A Configure over a text held in memory (no name, no defaults).
base::Result<std::shared_ptr<Configure>> newBytesReader(std::string text);

class Configure {
 public:
  // An immutable pair of raw text and its parsed table.
  struct Snapshot {
    std::string raw;
    toml::table table;
  };

  // Not yet loaded (the defaults are parsed already): for the centre mode, which subscribes
  // before Load. Others use NewCfg.
  static std::shared_ptr<Configure> Create(std::shared_ptr<CfgOption> opt,
                                           std::shared_ptr<CfgReader> reader);
  // Reads the option's name through the reader and parses it. Call once. A push taken over
  // before (between the subscription and Load) is newer than the text read: it stays.
  base::Status Load();

  Configure(const Configure&) = delete;
  Configure& operator=(const Configure&) = delete;

  base::Result<std::string> GetString(std::string_view s, std::string_view k) const;
  base::Result<int64_t> GetInt(std::string_view s, std::string_view k) const;
  base::Result<int64_t> GetInt64(std::string_view s, std::string_view k) const;
  base::Result<bool> GetBool(std::string_view s, std::string_view k) const;
  // The stored value whatever its kind, or nullptr. The pointer keeps its snapshot alive.
  std::shared_ptr<const toml::node> GetAsObject(std::string_view s, std::string_view k) const;
  std::shared_ptr<const toml::node> GetSection(std::string_view s) const;
  std::vector<std::string> GetSecs() const;  // section names of the file table, no fixed order
  toml::table GetTopSecs() const;            // plain top-level keys of the file table
  // Replaces the value of an existing key of an existing section (publishes a new snapshot).
  template <typename T>
  base::Status SetAsObject(std::string_view s, std::string_view k, T&& value) {
    return SetAsObjectImpl(
        s, k, [&](toml::table& sec) { sec.insert_or_assign(k, std::forward<T>(value)); });
  }

  std::string GetRawCfg() const;
  std::shared_ptr<const Snapshot> snapshot() const;
  const CfgOption& Option() const { return *opt_; }
  std::string GetLocalIp() const { return opt_->local_ip; }
  std::string GetSvcIp() const { return opt_->svc_ip; }
  std::string GetSvcPort() const;

  // Another centre-mode object for another file of the same identity.
  base::Result<std::shared_ptr<Configure>> GenNewCfg(std::shared_ptr<CfgOption> opt) const;

  // Centre push callbacks (run on the discovery client's watch task).
  // A pushed file: validated, then text and table replaced at once; false keeps the old ones.
  bool OnConfigFileChanged(std::string_view pushed);
  bool OnConfigFilesAdded() { return true; }
  bool OnConfigFilesRemoved() { return true; }
  void OnError(std::string file_name, int err_code, std::string err_msg);
  struct ErrorInfo {
    std::string file_name;
    int err_code = 0;
    std::string err_msg;
  };
  ErrorInfo LastError() const;

 private:
  Configure(std::shared_ptr<CfgOption> opt, std::shared_ptr<CfgReader> reader);
  base::Status SetAsObjectImpl(std::string_view s, std::string_view k,
                               const std::function<void(toml::table&)>& set);

  const std::shared_ptr<CfgOption> opt_;
  const std::shared_ptr<CfgReader> r_;
  void Publish(std::shared_ptr<const Snapshot> next);

  // The current snapshot: readers copy the reference under snap_mu_ (held only for that copy)
  // and then read the immutable snapshot without any lock.
  mutable std::mutex snap_mu_;
  std::shared_ptr<const Snapshot> snap_;   // guarded by snap_mu_; never null once loaded
  std::shared_ptr<const toml::table> dv_;  // defaults; set by the constructor, then constant
  std::mutex write_mu_;                    // serialises snapshot replacements
  mutable std::mutex err_mu_;
  ErrorInfo err_;  // guarded by err_mu_
};

}  // namespace brask::utils
