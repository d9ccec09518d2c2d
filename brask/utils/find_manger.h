#pragma once
// FindManger: the framework's thin wrapper over a discovery manager, shared by the server's
// registration adapter and the configuration centre. Its methods pass straight through to the
// manager and return its errors unchanged; they may run on any thread (the manager guards its own
// state). NewPelkin builds it from a CfgOption, with the framework logger as the discovery
// client's logger.
//
// The configuration centre (mode 1 of NewCfg): NewCentreWithPelkin subscribes to the option's file
// through the wrapper in `fm` and builds a Configure over the file it got; every later push of the
// file goes to that Configure's OnConfigFileChanged (its answer is the load status reported to the
// companion) and the discovery client's error reports to its OnError.
#include <memory>
#include <string>

#include "base/status.h"
#include "brask/utils/config.h"
#include "pelkin/config_pelkin.h"
#include "pelkin/service_pelkin.h"

namespace pelkin {
class PelkinManager;
namespace log {
class Logger;
}
}  // namespace pelkin

namespace brask::utils {

class Logger;

class FindManger {
 public:
  explicit FindManger(std::shared_ptr<pelkin::PelkinManager> fm);

  base::Status RegisterSrv(const std::string& version);  // the own address
  base::Status RegisterSrvWithAddr(const std::string& addr, const std::string& version);
  base::Status UnRegisterSrv(const std::string& version);  // the own address
  base::Status UnRegisterSrvWithAddr(const std::string& version, const std::string& addr);
  // The configuration file name, read once / read and subscribed with handler.
  base::Result<pelkin::ConfigMap> UseCfg(const std::string& name);
  base::Result<pelkin::ConfigMap> UseCfgAndSub(const std::string& name,
                                               pelkin::ConfigHandler handler);

  // The providers of service name under version, subscribed with handler (one item).
  base::Result<pelkin::ServiceMap> UseSrvAndSub(const std::string& version, const std::string& name,
                                                pelkin::ServiceHandler handler);
  // Forgets the subscription whose key "<name>_<version>" is key.
  base::Status UnSubSrv(const std::string& key);
  base::Result<pelkin::QueryResult> QueryService(const std::string& project,
                                                 const std::string& group);
  base::Result<pelkin::QueryResult> QueryServiceWatch(const std::string& project,
                                                      const std::string& group,
                                                      pelkin::ServiceHandler handler);

  pelkin::PelkinManager& manager() const { return *fm; }

 private:
  const std::shared_ptr<pelkin::PelkinManager> fm;  // never null
};

// A tick of 0 becomes 50 s and a session time-out of 0 becomes 5 s (both written back into opt);
// the discovery manager is made for the option's identity, companion URL and cache settings,
// logging through opt.log. The discovery client's error is returned unchanged.
base::Result<std::shared_ptr<FindManger>> NewPelkin(CfgOption& opt);

// The reader of the centre mode: the files a subscription returned. A name it does not hold, or
// holds without a file (storage down and no cached copy), is "File not found".
// Not thread-safe: the files are set once, before the Configure reads through it.
class centerReader final : public CfgReader {
 public:
  explicit centerReader(std::shared_ptr<FindManger> fm) : fm_(std::move(fm)) {}
  void SetFiles(pelkin::ConfigMap f) { f_ = std::move(f); }
  base::Result<std::string> Read(const std::string& name) override;

 private:
  const std::shared_ptr<FindManger> fm_;
  pelkin::ConfigMap f_;
};

// A centre-mode Configure for opt.name: no manager in opt.fm: "Invaled cfg reader"; the discovery
// client's error (10101 for a file missing in the centre, for instance) unchanged; then the
// set-up's error ("File not found", a TOML error).
base::Result<std::shared_ptr<Configure>> NewCentreWithPelkin(std::shared_ptr<CfgOption> opt);

// Closes the wrapped manager's storage (ZooKeeper) connection.
void DestroyPelkin(FindManger& fm);

// The framework logger as the discovery client's logger: debug, error and info entries at
// their levels, Printf at info. Null for a null logger (the client then uses its own).
std::shared_ptr<pelkin::log::Logger> NewPelkinLogger(std::shared_ptr<Logger> log);

}  // namespace brask::utils
