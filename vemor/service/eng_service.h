#pragma once
// EngService: the engine service object of the process. It collects the engine actions that the
// plug-in form registers, hands its aiService to the framework server as the user service and
// waits until the server ends.
//
// Thread-safety: Init, Register and Run are called from the main task in that order; Run starts
// one server task and blocks until it has ended (the whole life of the service). Fields are
// written before the server task starts and only read afterwards.
#include <map>
#include <string>

#include "base/status.h"
#include "base/wait_group.h"
#include "brask/server/server.h"
#include "vemor/instance/act.h"
#include "vemor/service/ai_service.h"

namespace vemor::service {

// The event's name in registration errors: "EventUsrInit" (1) ... "EventUsrResUnload" (1024);
// any other value (256 included) has an empty name.
std::string EventName(int event);

class EngService : public instance::ActionRegistry {
 public:
  EngService() = default;
  EngService(const EngService&) = delete;
  EngService& operator=(const EngService&) = delete;

  // Keeps the engine version text (also as the program setting SvcVersion). Never fails.
  base::Status Init(const std::string& srvVer);
  // Event 1 takes an ActionInit, event 2 an ActionFini, any other an ActionUser (a second
  // registration of an event replaces the first). Another kind:
  // "EngService.Register: invalid action, event <name>".
  base::Status Register(int event, instance::AnyAction action) override;
  // Runs the framework server on a task of its own; returns its result once that task ended.
  // Prints "EngService exit" when the server returns.
  base::Status Run();
  void Fini() {}
  // After Run: an engine call was still running at shutdown; the plug-in must not be closed.
  bool engine_abandoned() const { return aiInst.engine_abandoned(); }
  // Whether the opened plug-in has the asynchronous result path; handed to the session workers.
  // Before Run.
  void SetPluginAsyncPath(bool has_async_path) { pluginAsyncPath = has_async_path; }
  std::string Version() const { return kVersion; }

 private:
  friend struct TEST_Peer;  // tests read what the plug-in registered (eng_service_testing.h)
  // Declared before the server: the server (and its toolbox users) go first at destruction.
  aiService aiInst;
  brask::server::BraskServer braskInst;
  base::WaitGroup wg;
  std::string usrVersion;
  std::map<int, instance::ActionUser> usrActions;
  instance::ActionInit initAction;
  instance::ActionFini finiAction;
  bool pluginAsyncPath = true;
};

}  // namespace vemor::service
