#pragma once
// brask/server/register/pelkin_adapter.h: the server's registration with the discovery client.
// Toolbox construction notes the address to register and its manager (AddRegister); Run
// registers it after the self check (Register); the shutdown closer "pelkin" removes every
// noted address (Closeout). One adapter per server, owned by its ToolBox.
//
// Thread-safety: the maps are written under the write lock and read under the read lock;
// Register and Closeout hold the read lock while they call the discovery client (Register is
// bounded by its ZooKeeper requests, Closeout as said there).
#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/status.h"
#include "brask/server/boot_config.h"

namespace brask::utils {
class FindManger;
}

namespace brask::server {

class pelkinAdapter {
 public:
  // Notes addr for registration under version through fm; replaces an earlier note of addr.
  void AddRegister(const std::string& version, const std::string& addr,
                   std::shared_ptr<utils::FindManger> fm);
  // Registers a noted addr under version (the one given here). Not noted: (false, no error);
  // a failure: (true, "pelkin.RegisterSrvWithAddr fail -> addr:…,version:…").
  std::pair<bool, base::Status> Register(const std::string& addr, const std::string& version);
  // Removes every noted address under its noted version; failures are ignored. Bounded for the
  // stop: an address whose manager has no ZooKeeper session is skipped at once ("… skipped:
  // zookeeper not connected"), and the removals take at most kUnRegisterBound together, or the
  // stop's shared deadline (base::StopBound) when that comes first.
  void Closeout();
  static constexpr std::chrono::milliseconds kUnRegisterBound{3000};

 private:
  std::shared_mutex pelkinRWMU;
  std::map<std::string, std::string> versionMap;                        // guarded by pelkinRWMU
  std::map<std::string, std::shared_ptr<utils::FindManger>> pelkinMap;  // guarded by pelkinRWMU
};

// bc as "%+v" renders it, the defaults text (which may hold secrets) shown only by its size and
// the companion URL's password as "***".
std::string MaskedBootConfig(const BootConfig& bc);

}  // namespace brask::server
