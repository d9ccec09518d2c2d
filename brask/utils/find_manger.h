#pragma once
// FindManger: the framework's thin wrapper over a discovery manager, shared by the server's
// registration adapter (and later the configuration centre and service discovery). Its methods
// pass straight through to the manager and return its errors unchanged; they may run on any
// thread (the manager guards its own state). NewPelkin builds it from a CfgOption, with the
// framework logger as the discovery client's logger.
#include <memory>
#include <string>

#include "base/status.h"
#include "brask/utils/config.h"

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

  pelkin::PelkinManager& manager() const { return *fm; }

 private:
  const std::shared_ptr<pelkin::PelkinManager> fm;  // never null
};

// A tick of 0 becomes 50 s and a session time-out of 0 becomes 5 s (both written back into opt);
// the discovery manager is made for the option's identity, companion URL and cache settings,
// logging through opt.log. The discovery client's error is returned unchanged.
base::Result<std::shared_ptr<FindManger>> NewPelkin(CfgOption& opt);

// Closes the wrapped manager's storage (ZooKeeper) connection.
void DestroyPelkin(FindManger& fm);

// The framework logger as the discovery client's logger: debug, error and info entries at
// their levels, Printf at info. Null for a null logger (the client then uses its own).
std::shared_ptr<pelkin::log::Logger> NewPelkinLogger(std::shared_ptr<Logger> log);

}  // namespace brask::utils
