// The SDK's exported functions over TarvelService.
#include "tarvel/tarvel.h"

#include <atomic>
#include <cstdio>

#include "tarvel/tarvel_errors.h"
#include "tarvel/tarvel_log.h"
#include "tarvel/tarvel_options.h"
#include "tarvel/tarvel_service.h"
#include "tarvel/tarvel_util.h"

namespace tarvel {
namespace {

// Puts a C boundary around TarvelService and holds the SDK's one started flag. Init reads the
// options, opens the log, fills the process-wide tarvel_hosts() and sets the flag as its last
// step; TarvelFini clears it. The exports run their bodies inside Guard, which turns an exception
// into a result, and those that take a handle test the flag and the handle before they forward the
// call. Error codes of the register and read calls are passed on unchanged.
std::atomic<bool> g_started{false};

// Runs an export's body; an exception becomes an ERR line and the result on_throw.
template <typename R, typename Body>
R Guard(const char* name, R on_throw, Body body) {
  try {
    return body();
  } catch (const std::exception& e) {
    tarvel_log_error("%s | caught exception: %s", name, e.what());
  } catch (...) {
    tarvel_log_error("%s | caught exception", name);
  }
  // Reached only after a catch; a normal return leaves from inside the try.
  return on_throw;
}

// A step that fails returns its own code with g_started still false, so the handle exports keep
// refusing and a later call runs the steps again.
int Init(const std::string& zoo_hosts, const std::string& http_hosts, const char* options_file) {
  if (g_started) return 0;
  if (options_file != nullptr) {
    const int err = parse_options(options_file);
    if (err != 0) return err;
  }
  if (const int err = start_sdk_log(); err != 0) {
    // The log could not be opened, so the message goes to stdout instead.
    std::printf("TarvelInit | Tarvellog open fail with err:%d\n", err);
    std::fflush(stdout);
    return err;
  }
  tarvel_log_critical("TarvelInit");
  TarvelHosts& hosts = tarvel_hosts();
  // Read only after parse_options, which may have changed service_url.
  const std::string http = http_hosts.empty() ? tarvel_options().service_url : http_hosts;
  if (const int err = TarvelGetHttpHost(http, hosts.http); err != 0) {
    tarvel_log_error("TarvelInit | TarvelGetHttpHost fail with err:%d", err);
    return err;
  }
  if (!zoo_hosts.empty()) {
    if (const int err = TarvelGetZooHost(zoo_hosts, hosts.zoo); err != 0) {
      tarvel_log_error("TarvelInit | TarvelGetZooHost fail with err:%d", err);
      return err;
    }
  } else {
    // Stays the result when hosts.http is empty and the loop body does not run.
    int last = kTarvelBadArgument;
    bool found = false;
    // The first HTTP host that answers wins. With hosts A and B, a failing A leaves its code in
    // last and the loop goes on; B answering "x:1" and "y:2" makes hosts.zoo "x:1,y:2". When all
    // fail, the caller gets the code of the last one asked.
    for (const std::string& h : hosts.http) {
      std::vector<std::string> addrs;
      last = TarvelGetZooHost(h, addrs);
      if (last != 0) continue;
      for (const std::string& a : addrs) {
        if (!hosts.zoo.empty()) hosts.zoo += ",";
        hosts.zoo += a;
      }
      found = true;
      break;
    }
    if (!found) {
      tarvel_log_error("TarvelInit | get zookeeper server from http service fail.");
      return last;
    }
  }
  // Catches an HTTP host that answered with no addresses: found is true then, but nothing was
  // added to hosts.zoo.
  if (hosts.http.empty() || hosts.zoo.empty()) return kTarvelBadArgument;
  tarvel_log_critical("TarvelInit | zooHost:%s", hosts.zoo.c_str());
  for (const std::string& h : hosts.http)
    tarvel_log_critical("TarvelInit | httpHost:%s", h.c_str());
  g_started = true;
  return 0;
}

}  // namespace

}  // namespace tarvel

using namespace tarvel;

extern "C" {

int TarvelInit(const std::string& zoo_hosts, const std::string& http_hosts,
               const char* options_file) {
  return Guard("TarvelInit", kTarvelBadArgument,
               [&] { return Init(zoo_hosts, http_hosts, options_file); });
}

int TarvelFini() {
  return Guard("TarvelFini", kTarvelNotStarted, [] {
    if (!g_started) return kTarvelNotStarted;
    // Has to come before release_sdk_log, while the log is still held.
    tarvel_log_critical("TarvelFini");
    release_sdk_log();
    g_started = false;
    return 0;
  });
}

TarvelHandle TarvelAlloc(const std::string& name, const std::string& local_host,
                         const std::string& tag) {
  // The cast makes Guard deduce TarvelHandle as its result type; a bare nullptr would give
  // std::nullptr_t, to which the body's handle does not convert.
  return Guard("TarvelAlloc", static_cast<TarvelHandle>(nullptr), [&]() -> TarvelHandle {
    if (!g_started) return nullptr;
    auto* service = new TarvelService();
    const int err = service->init(name, tag, tarvel_options().zk_timeout, local_host);
    if (err != 0) tarvel_log_error("TarvelAlloc | service initialize fail with err:%d", err);
    // A failed init still yields the handle, since TarvelGetCfg can answer from the local dumps
    // without ZooKeeper.
    return service;
  });
}

int TarveldeAlloc(TarvelHandle handle) {
  return Guard("TarveldeAlloc", kTarvelNotStarted, [&] {
    if (!g_started || handle == nullptr) return kTarvelNotStarted;
    // Reached only while the SDK is started, so handles have to be released before TarvelFini.
    delete handle;
    return 0;
  });
}

int TarvelRegister(TarvelHandle handle) {
  return Guard("TarvelRegister", kTarvelNotStarted, [&] {
    if (!g_started || handle == nullptr) return kTarvelNotStarted;
    const int err = handle->TarvelRegister();
    if (err != 0) tarvel_log_error("TarvelRegister | service register fail with err:%d", err);
    return err;
  });
}

int TarveldisRegister(TarvelHandle handle) {
  return Guard("TarveldisRegister", kTarvelNotStarted, [&] {
    if (!g_started || handle == nullptr) return kTarvelNotStarted;
    handle->unregister();
    return 0;
  });
}

int TarvelNodesHandler(TarvelHandle handle, TarvelNodesCallback callback, void* context) {
  return Guard("TarvelNodesHandler", kTarvelNotStarted, [&] {
    if (!g_started || handle == nullptr) return kTarvelNotStarted;
    handle->SetNodesCallback(callback, context);
    return 0;
  });
}

int TarvelCfgHandler(TarvelHandle handle, TarvelCfgCallback callback, void* context) {
  return Guard("TarvelCfgHandler", kTarvelNotStarted, [&] {
    if (!g_started || handle == nullptr) return kTarvelNotStarted;
    handle->SetCfgCallback(callback, context);
    return 0;
  });
}

int TarvelGetCfg(TarvelHandle handle, std::vector<std::pair<std::string, std::string>>& cfgs) {
  return Guard("TarvelGetCfg", kTarvelNotStarted, [&] {
    if (!g_started || handle == nullptr) return kTarvelNotStarted;
    std::vector<zkConfigUnit> units;
    const int err = handle->TarvelGetCfg(units);
    if (err != 0) tarvel_log_error("TarvelGetCfg | service get config fail with err:%d", err);
    // A failure may come with the files of the nodes that passed: they are delivered too.
    for (zkConfigUnit& u : units) cfgs.emplace_back(std::move(u.name), std::move(u.content));
    return err;
  });
}

int TarvelGetSrvNodes(TarvelHandle handle, const std::string& name, const std::string& tag,
                      std::vector<std::string>& nodes) {
  return Guard("TarvelGetSrvNodes", kTarvelNotStarted, [&] {
    if (!g_started || handle == nullptr) return kTarvelNotStarted;
    std::vector<std::string> found;
    const int err = handle->TarvelSrvNodes(name, tag, found);
    // A failure empties the caller's list, so nodes of an earlier call cannot pass for a current
    // answer.
    nodes = err == 0 ? std::move(found) : std::vector<std::string>();
    if (err != 0)
      tarvel_log_error("TarvelGetSrvNodes | service get srv nodes fail with err:%d", err);
    return err;
  });
}

}  // extern "C"
