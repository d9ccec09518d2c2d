/*
 * Collects the plug-in's actions and hands them to the framework server. Register matches the kind
 * held in the variant against the event number and stores it; Run passes the stored actions, the
 * plug-in flag and the version on from a second thread, then blocks until that thread ends. No
 * lock guards these fields, so Init and Register must be finished before Run.
 */
#include "vemor/service/eng_service.h"
#include "vemor/service/eng_service_testing.h"

#include <cstdio>
#include <thread>

#include "vemor/conf/conf.h"

namespace vemor::service {

std::string EventName(int event) {
  switch (event) {
    case instance::EventUsrInit:
      return "EventUsrInit";
    case instance::EventUsrFini:
      return "EventUsrFini";
    case instance::EventUsrNew:
      return "EventUsrNew";
    case instance::EventUsrDel:
      return "EventUsrDel";
    case instance::EventUsrExcp:
      return "EventUsrExcp";
    case instance::EventUsrDebug:
      return "EventUsrDebug";
    case instance::EventUsrRead:
      return "EventUsrRead";
    case instance::EventUsrWrite:
      return "EventUsrWrite";
    case instance::EventUsrResLoad:
      return "EventUsrResLoad";
    case instance::EventUsrResUnload:
      return "EventUsrResUnload";
    default:
      return "";
  }
}

base::Status EngService::Init(const std::string& srvVer) {
  usrVersion = srvVer;
  conf::SetSvcVersion(srvVer);
  // Only the user map is emptied, so Init has to come before Register or the user actions given
  // earlier are lost.
  usrActions.clear();
  return base::Status();
}

base::Status EngService::Register(int event, instance::AnyAction action) {
  // Built only on a mismatch; an event without a name, such as 3, leaves the text ending in "event
  // ".
  auto invalid = [&] {
    return base::Status("EngService.Register: invalid action, event " + EventName(event));
  };
  if (event == instance::EventUsrInit) {
    // get_if yields null for another kind instead of throwing, so a rejected call leaves the
    // stored action as it was.
    auto* a = std::get_if<instance::ActionInit>(&action);
    if (a == nullptr) return invalid();
    initAction = std::move(*a);
  } else if (event == instance::EventUsrFini) {
    auto* a = std::get_if<instance::ActionFini>(&action);
    if (a == nullptr) return invalid();
    finiAction = std::move(*a);
  } else {
    auto* a = std::get_if<instance::ActionUser>(&action);
    if (a == nullptr) return invalid();
    usrActions[event] = std::move(*a);
  }
  return base::Status();
}

base::Status EngService::Run() {
  base::Status result;
  wg.Add(1);
  std::thread server([this, &result] {
    // Its destructor runs after result is assigned, so the exit line is flushed before Done lets
    // Run go on.
    struct Exit {
      base::WaitGroup& wg;
      ~Exit() {
        std::printf("EngService exit\n");
        std::fflush(stdout);
        wg.Done();
      }
    } exit_action{wg};
    aiInst.SetCallbacks(initAction, finiAction, usrActions);
    aiInst.SetPluginAsyncPath(pluginAsyncPath);
    brask::server::BootConfig bc;
    bc.CfgMode = -1;
    bc.CfgData.Version = usrVersion;
    bc.CfgData.CallBack = [](brask::utils::Configure& cfg) { return conf::Update(cfg); };
    result = braskInst.Run(bc, aiInst);
  });
  wg.Wait();
  // Destroying a joinable std::thread terminates the process, and result may be read only once its
  // writer has ended.
  server.join();
  return result;
}

const std::map<int, instance::ActionUser>& TEST_Peer::usr_actions(const EngService& e) {
  return e.usrActions;
}

bool TEST_Peer::has_init(const EngService& e) { return static_cast<bool>(e.initAction); }

}  // namespace vemor::service
