#pragma once
// Service routers: each keeps one balancer's gateway list equal to the configuration centre's
// node list of a service (name and tag). TarvelRouter asks the centre at start, subscribes to
// changes, and keeps the last good list in "service.conf" ([<name>] <tag>=n1,n2), from which it
// starts when the centre cannot be reached. The centre is reached through CentreApi, its five
// calls: SdkCentre() (tarvel_centre.h) binds them to the configuration-centre SDK;
// BuiltinCentre() stands for a centre that is never there (TarvelInit answers 10007).
//
// Threads: init runs on the start-up thread; node changes arrive on the centre's event thread
// through nodes_update_dispatch. One process-wide lock serialises every read and write of
// "service.conf" and guards the update table. A save writes the whole file aside with checked
// writes and an fsync and renames it over the old one only when all of that succeeded: a full
// disk leaves the last good file (and one error line, repeat-limited to one per 10 s). After a
// failed save the router keeps the list it could not write and tries it again every 9 s (on
// a thread of its own that ends with the first success), and at the next change with that
// change's list, so the file names the current list as soon as the disk takes it again.
#include <condition_variable>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"

#include "rulk/src/load_balance.h"

namespace halcor::rulk {

// The configuration-centre calls the router makes, in the order it makes them.
class CentreApi {
 public:
  using NodesCallback = int (*)(const std::string& name, const std::string& tags,
                                const std::vector<std::string>& nodes, void* user);
  virtual ~CentreApi() = default;
  virtual int TarvelInit(const std::string& zk_hosts, const std::string& http_hosts,
                         const std::string& options_file) = 0;
  virtual void* TarvelAlloc(const std::string& name, const std::string& local_host,
                            const std::string& tag) = 0;
  virtual int TarvelGetSrvNodes(void* handle, const std::string& name, const std::string& tag,
                                std::vector<std::string>& nodes) = 0;
  virtual int TarvelNodesHandler(void* handle, NodesCallback cb, void* user) = 0;
  virtual int TarvelFini() = 0;
  virtual int TarveldeAlloc(void* handle) = 0;
};

// The code of a centre that was never started.
inline constexpr int kCentreNotStarted = 10007;
CentreApi& BuiltinCentre();

class ServiceRouter {
 public:
  explicit ServiceRouter(std::shared_ptr<LoadBalance> lb) : lb_(std::move(lb)) {}
  virtual ~ServiceRouter() = default;
  virtual int init(const std::map<std::string, std::string>& params) = 0;
  virtual void fini() = 0;

 protected:
  std::shared_ptr<LoadBalance> lb_;
};

class TarvelRouter final : public ServiceRouter, public std::enable_shared_from_this<TarvelRouter> {
 public:
  // Made through make_shared: the update table holds it weakly (a later start replaces it).
  // The clock times the retries of a failed save.
  TarvelRouter(std::shared_ptr<LoadBalance> lb, CentreApi& centre,
               base::Clock& clock = base::Clock::Real());
  // Gives its handle back (the SDK waits for a callback of the handle that runs).
  ~TarvelRouter() override;
  int init(const std::map<std::string, std::string>& params) override;
  void fini() override;
  int save_local_ervice(const std::string& name, const std::string& tag,
                        const std::vector<std::string>& nodes);
  int load_local_ervice(const std::string& name, const std::string& tag,
                        std::vector<std::string>& nodes);
  int on_nodes_update(const std::string& name, const std::string& tags,
                      const std::vector<std::string>& nodes, void* user);

  // How long after a failed save it is tried again.
  static constexpr std::chrono::seconds kSaveRetry{9};  // under 10 s with the write itself

  // The one callback given to the centre: hands a change to the routers of its tags.
  static int nodes_update_dispatch(const std::string& name, const std::string& tags,
                                   const std::vector<std::string>& nodes, void* user);

 private:
  // Puts this router in the update table under the tag and registers the SDK callback.
  void Subscribe(const std::string& tag);
  // Saves the router's current list; a failure keeps it for the retries.
  void Keep(const std::vector<std::string>& nodes);
  // With the file's lock held.
  int SaveLocked(const std::string& name, const std::string& tag,
                 const std::vector<std::string>& nodes);
  void RetrySaves(std::stop_token st);

  CentreApi& centre_;   // not owned; lives until the process ends
  base::Clock& clock_;  // not owned
  void* handle_ = nullptr;
  std::string service_name_, service_tag_;
  // Guarded by the file's lock: the list a save could not write, and whether the retry
  // thread runs.
  std::optional<std::vector<std::string>> unsaved_;
  bool retrying_ = false;
  std::condition_variable_any retry_cv_;  // unsaved_ was written (with the file's lock)
  std::jthread retry_;                    // started and joined under the file's lock
};

// The cache file's name, relative to the working directory.
inline constexpr const char* kServiceCacheFile = "service.conf";

std::shared_ptr<ServiceRouter> create_service_router(int type, std::shared_ptr<LoadBalance> lb,
                                                     CentreApi& centre);

}  // namespace halcor::rulk
