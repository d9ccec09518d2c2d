/*
 * Passes each CentreApi call on to the SDK function of the same name and returns its result
 * unchanged. The handle from TarvelAlloc travels through callers as a plain void pointer and comes
 * back to the node calls and TarveldeAlloc.
 */
#include "rulk/src/tarvel_centre.h"

#include "tarvel/tarvel.h"

namespace halcor::rulk {
namespace {

class Sdk final : public CentreApi {
 public:
  int TarvelInit(const std::string& zk_hosts, const std::string& http_hosts,
                 const std::string& options_file) override {
    // The leading :: reaches the SDK's function; without it the call would resolve to this method
    // and recurse without end.
    return ::TarvelInit(zk_hosts, http_hosts, options_file.c_str());
  }
  void* TarvelAlloc(const std::string& name, const std::string& local_host,
                    const std::string& tag) override {
    return ::TarvelAlloc(name, local_host, tag);
  }
  int TarvelGetSrvNodes(void* handle, const std::string& name, const std::string& tag,
                        std::vector<std::string>& nodes) override {
    // The cast is unchecked, so the handle must be one that TarvelAlloc returned.
    return ::TarvelGetSrvNodes(static_cast<TarvelHandle>(handle), name, tag, nodes);
  }
  int TarvelNodesHandler(void* handle, NodesCallback cb, void* user) override {
    return ::TarvelNodesHandler(static_cast<TarvelHandle>(handle), cb, user);
  }
  int TarvelFini() override { return ::TarvelFini(); }
  int TarveldeAlloc(void* handle) override {
    return ::TarveldeAlloc(static_cast<TarvelHandle>(handle));
  }
};

}  // namespace

CentreApi& SdkCentre() {
  static Sdk* centre = new Sdk();
  return *centre;
}

}  // namespace halcor::rulk
