#include "rulk/src/service_router.h"

#include <boost/algorithm/string/join.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>

#include "base/repeat_limit.h"
#include "base/replace_file.h"

#include "rulk/src/config.h"
#include "rulk/src/log.h"
#include "rulk/src/rulk.h"

namespace halcor::rulk {
namespace {

namespace pt = boost::property_tree;

class Builtin final : public CentreApi {
 public:
  int TarvelInit(const std::string&, const std::string&, const std::string&) override {
    return kCentreNotStarted;
  }
  void* TarvelAlloc(const std::string&, const std::string&, const std::string&) override {
    return nullptr;
  }
  int TarvelGetSrvNodes(void*, const std::string&, const std::string&,
                        std::vector<std::string>&) override {
    return kCentreNotStarted;
  }
  int TarvelNodesHandler(void*, NodesCallback, void*) override { return kCentreNotStarted; }
  int TarvelFini() override { return kCentreNotStarted; }
  int TarveldeAlloc(void*) override { return kCentreNotStarted; }
};

using UpdateFn = std::function<int(const std::string&, const std::string&,
                                   const std::vector<std::string>&, void*)>;

// Guards "service.conf" and the update table, for every router of the process.
std::mutex& RouterLock() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

std::map<std::string, UpdateFn>& UpdateTable() {  // guarded by RouterLock()
  static auto* table = new std::map<std::string, UpdateFn>();
  return *table;
}

// The save failures of every router (they share the file).
base::RepeatLimit& SaveFailures() {
  static auto* limit = new base::RepeatLimit();
  return *limit;
}

std::string Get(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

CentreApi& BuiltinCentre() {
  static Builtin* centre = new Builtin();
  return *centre;
}

TarvelRouter::TarvelRouter(std::shared_ptr<LoadBalance> lb, CentreApi& centre, base::Clock& clock)
    : ServiceRouter(std::move(lb)), centre_(centre), clock_(clock) {}

namespace {

// Set while the SDK's thread delivers a change to the routers.
thread_local bool t_in_dispatch = false;

// Handles of routers that ended on the SDK's own thread (the last reference went in a
// delivery), given back by the next init: a release waits for the handle's running callbacks.
std::vector<std::pair<CentreApi*, void*>>& Unreleased() {  // guarded by RouterLock()
  static auto* handles = new std::vector<std::pair<CentreApi*, void*>>();
  return *handles;
}

void ReleaseUnreleased() {
  std::vector<std::pair<CentreApi*, void*>> handles;
  {
    std::lock_guard lk(RouterLock());
    handles.swap(Unreleased());
  }
  for (auto& [centre, handle] : handles) centre->TarveldeAlloc(handle);
}

}  // namespace

TarvelRouter::~TarvelRouter() {
  // The retry thread takes the file's lock: stopped and joined with none held.
  retry_.request_stop();
  if (retry_.joinable()) retry_.join();
  if (handle_ == nullptr) return;
  if (t_in_dispatch) {
    std::lock_guard lk(RouterLock());
    Unreleased().emplace_back(&centre_, handle_);
    return;
  }
  // The release waits for a running callback of the handle and ends its retries.
  centre_.TarveldeAlloc(handle_);
}

int TarvelRouter::init(const std::map<std::string, std::string>& params) {
  ReleaseUnreleased();
  const std::string name = Get(params, "service_name");
  const std::string tag = Get(params, "service_tag");
  const std::string http = Get(params, "service_http");
  const std::string host = Get(params, "service_host");
  if (name.empty() || tag.empty() || (http.empty() && host.empty())) {
    RULK_ERR("TarvelRouter::init | service name is null");
    return RULK_NO_BALANCER;
  }
  service_name_ = name;
  service_tag_ = tag;
  std::vector<std::string> nodes;
  const int rc = centre_.TarvelInit(host, http, "tarvel.cfg");
  if (rc != 0) {
    RULK_ERR("TarvelRouter::init | TarvelInit fail with err:%d\n", rc);
    if (load_local_ervice(name, tag, nodes) != 0) return rc;
  } else if ((handle_ = centre_.TarvelAlloc(name, "localhost", tag)) == nullptr) {
    RULK_ERR("TarvelRouter::init | TarvelAlloc handle fail with localHost:%s\n", "localhost");
    if (load_local_ervice(name, tag, nodes) != 0) return RULK_NO_BALANCER;
  } else {
    RULK_INF("TarvelRouter::init | TarvelAlloc handle success with localHost:%s\n", "localhost");
    const int q = centre_.TarvelGetSrvNodes(handle_, name, tag, nodes);
    if (q != 0) {
      RULK_ERR("TarvelRouter::init | TarvelGetSrvNodes fail with err:%d\n", q);
      if (load_local_ervice(name, tag, nodes) != 0) return RULK_NO_BALANCER;
    } else {
      RULK_INF("TarvelRouter::init | TarvelGetSrvNodes success\n");
      Keep(nodes);
      for (const auto& n : nodes) RULK_INF("TarvelRouter::init | Service Node: %s\n", n.c_str());
    }
    // Subscribed also when the node list could not be read: a handle whose ZooKeeper was down
    // keeps trying and delivers the list once its session comes, and the cache serves until
    // then.
    lb_->update_all(nodes);
    Subscribe(tag);
    return 0;
  }
  lb_->update_all(nodes);
  return 0;
}

void TarvelRouter::Subscribe(const std::string& tag) {
  {
    std::lock_guard lk(RouterLock());
    // Weakly: a later start replaces this router while the SDK still calls back.
    std::weak_ptr<TarvelRouter> self = weak_from_this();
    UpdateTable()[tag] = [self](const std::string& n, const std::string& t,
                                const std::vector<std::string>& l, void* u) {
      auto router = self.lock();
      return router ? router->on_nodes_update(n, t, l, u) : -1;
    };
  }
  centre_.TarvelNodesHandler(handle_, &TarvelRouter::nodes_update_dispatch, nullptr);
}

void TarvelRouter::fini() {
  centre_.TarvelFini();
  handle_ = nullptr;
}

int TarvelRouter::save_local_ervice(const std::string& name, const std::string& tag,
                                    const std::vector<std::string>& nodes) {
  std::lock_guard lk(RouterLock());
  return SaveLocked(name, tag, nodes);
}

void TarvelRouter::Keep(const std::vector<std::string>& nodes) {
  std::lock_guard lk(RouterLock());
  if (SaveLocked(service_name_, service_tag_, nodes) == 0) {
    unsaved_.reset();
    retry_cv_.notify_all();
    return;
  }
  // A name or tag that can never fit the file is not tried again.
  if (service_name_.find('.') != std::string::npos || service_tag_.find('.') != std::string::npos)
    return;
  unsaved_ = nodes;
  if (retrying_) return;
  // An earlier retry thread has ended (it let go of the lock for the last time).
  if (retry_.joinable()) retry_.join();
  retrying_ = true;
  retry_ = std::jthread([this](std::stop_token st) { RetrySaves(st); });
}

void TarvelRouter::RetrySaves(std::stop_token st) {
  std::unique_lock lk(RouterLock());
  while (unsaved_ && !st.stop_requested()) {
    clock_.WaitUntil(retry_cv_, lk, clock_.Now() + kSaveRetry, st, [&] { return !unsaved_; });
    if (!unsaved_ || st.stop_requested()) break;
    if (SaveLocked(service_name_, service_tag_, *unsaved_) == 0) {
      RULK_WAN("TarvelRouter::save_local_ervice | saved server file(%s) again.", kServiceCacheFile);
      unsaved_.reset();
    }
  }
  retrying_ = false;
}

int TarvelRouter::SaveLocked(const std::string& name, const std::string& tag,
                             const std::vector<std::string>& nodes) {
  try {
    if (name.find('.') != std::string::npos || tag.find('.') != std::string::npos) {
      throw std::runtime_error("a service name or tag holds \".\"");
    }
    pt::ptree tree;
    try {
      pt::read_ini(kServiceCacheFile, tree);
    } catch (const std::exception&) {
      tree.clear();  // missing or unreadable: start from nothing
    }
    const std::string path = name + "." + tag;
    // A list that became empty keeps the last non-empty one: starts rely on it.
    if (!nodes.empty() || !tree.get_optional<std::string>(path)) {
      tree.put(path, boost::algorithm::join(nodes, ","));
    }
    std::ostringstream text;
    pt::write_ini(text, tree);
    if (const int err = base::ReplaceFile(kServiceCacheFile, text.str()); err != 0) {
      throw std::runtime_error(std::strerror(err));
    }
    return 0;
  } catch (const std::exception& e) {
    // A full disk fails every save the same way: one line, then a count every 10 s.
    const std::int64_t left = SaveFailures().Admit("save", std::chrono::steady_clock::now());
    if (left >= 0) {
      const std::string more =
          left > 0 ? " (" + std::to_string(left) + " more like it not logged)" : std::string();
      RULK_ERR("TarvelRouter::save_local_ervice | save server file(%s) failed err:%s%s",
               kServiceCacheFile, e.what(), more.c_str());
    }
    return RULK_NO_BALANCER;
  }
}

void TEST_ClearSaveFailureLimit() { SaveFailures().Clear(); }

int TarvelRouter::load_local_ervice(const std::string& name, const std::string& tag,
                                    std::vector<std::string>& nodes) {
  std::lock_guard lk(RouterLock());
  pt::ptree tree;
  try {
    pt::read_ini(kServiceCacheFile, tree);
  } catch (const std::exception& e) {
    RULK_ERR("TarvelRouter::load_local_ervice | load server file(%s) failed err:%s",
             kServiceCacheFile, e.what());
    return RULK_NO_BALANCER;
  }
  std::optional<std::string> value;
  if (name.find('.') == std::string::npos && tag.find('.') == std::string::npos) {
    auto v = tree.get_optional<std::string>(name + "." + tag);
    if (v) value = *v;
  }
  if (!value) {
    RULK_ERR("TarvelRouter::load_local_ervice | get sercie.tag(%s) failed err:%s", tag.c_str(),
             "no such key");
    return RULK_NO_BALANCER;
  }
  nodes.clear();
  split_tokens(*value, nodes, ",", false, false);
  return 0;
}

int TarvelRouter::on_nodes_update(const std::string& name, const std::string& tags,
                                  const std::vector<std::string>& nodes, void*) {
  if (name != service_name_) return -1;
  std::vector<std::string> pieces;
  split_tokens(tags, pieces, ",", true, false);
  for (const auto& t : pieces) {
    if (t != service_tag_) continue;
    if (nodes.empty()) {
      // A centre that lists no gateway (all re-registering, a wiped node) leaves the last ones
      // in service, as the cache file does; the next list that names any replaces them.
      RULK_WAN("TarvelRouter::on_nodes_update | empty node list for %s.%s, endpoints kept.",
               service_name_.c_str(), service_tag_.c_str());
      break;
    }
    lb_->update_all(nodes);
    Keep(nodes);
    break;
  }
  return 0;
}

int TarvelRouter::nodes_update_dispatch(const std::string& name, const std::string& tags,
                                        const std::vector<std::string>& nodes, void* user) {
  std::vector<std::string> pieces;
  split_tokens(tags, pieces, ",", true, false);
  for (const auto& t : pieces) {
    UpdateFn fn;
    {
      std::lock_guard lk(RouterLock());
      auto it = UpdateTable().find(t);
      if (it == UpdateTable().end()) continue;
      fn = it->second;
    }
    t_in_dispatch = true;
    fn(name, tags, nodes, user);  // outside the lock: the router saves under it
    t_in_dispatch = false;
  }
  return 0;
}

std::shared_ptr<ServiceRouter> create_service_router(int, std::shared_ptr<LoadBalance> lb,
                                                     CentreApi& centre) {
  return std::make_shared<TarvelRouter>(std::move(lb), centre);
}

}  // namespace halcor::rulk
