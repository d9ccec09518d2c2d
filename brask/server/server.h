#pragma once
// brask/server/server.h: BraskServer::Run, the framework server's one blocking entry point.
//
//   int main(int argc, char** argv) {
//     brask::server::ParseCommandLine(argc, argv);   // flags (add your own to CommandLine() first)
//     MyService svc;                                 // implements UserInterface
//     brask::server::BraskServer server;
//     base::Status st = server.Run({}, svc);         // blocks until SIGTERM/SIGINT shut it down
//     if (!st.ok()) { std::printf("%s\n", st.text().c_str()); return 1; }
//   }
//
// Run completes the boot configuration from the flags, builds the ToolBox, calls the service's
// Init, starts the gRPC server ("utils.BraskCall", "utils.ToolBox", server reflection) on the
// toolbox's listener, checks its own health (3 s), and writes the status-file phases
// "brask_initializing", "user_initializing", "bvt_checking", "brask_done". Calls are served
// through gRPC's callback API and run on a fixed pool of request tasks (GrpcOpt::callTasks, as
// many more may wait); a call beyond that fails at once with RESOURCE_EXHAUSTED and kBusyText.
// The admin service and reflection share a fixed quota of 8 threads. It returns an error
// when the start fails before serving; otherwise it returns after the shutdown sequence:
//   __0 registration, capacity component; __1 stop taking calls, drain the calls in flight
//   (at most 10 s, or until a further SIGTERM/SIGINT; then the calls left are cancelled and
//   handlers that do not return are abandoned), then the service's Finit; __2 gRPC graceful
//   stop; __3 logger; __4 release.
// A self health check that fails, or a failing deferred capacity task, ends the process with
// status 2.
//
// Thread-safety: call Run once per process, from one task. gRPC headers stay out of this header.
#include <memory>
#include <vector>

#include "base/status.h"
#include "brask/server/boot_config.h"
#include "brask/server/user_interface.h"

namespace brask::server {

class ToolBox;

class BraskServer {
 public:
  BraskServer();
  ~BraskServer();
  BraskServer(const BraskServer&) = delete;
  BraskServer& operator=(const BraskServer&) = delete;

  base::Status Run(BootConfig bc, UserInterface& handler, std::vector<ServerOption> opts = {});

  std::shared_ptr<ToolBox> Toolbox;  // set once ToolBox construction succeeded
  UserInterface* UserImpl = nullptr;
  std::shared_ptr<options> Opts;
  BootConfig Bc;  // after completion by bcCheck

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // the closers hold it weakly: a late signal finds it gone
};

}  // namespace brask::server
