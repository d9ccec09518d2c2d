// vemor: the engine service process. Reads its flags and the two process settings, binds to a
// NUMA node when asked, opens the engine plug-in, registers its actions with the engine service
// and runs the framework server until SIGTERM or SIGINT. A start failure is printed as one line
// on standard output and ends the process with status 1.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "brask/server/flags.h"
#include "korrin/internal/flume/thrift_output.h"
#include "vemor/catch/catcher.h"
#include "vemor/catch/event.h"
#include "vemor/conf/conf.h"
#include "vemor/env/env.h"
#include "vemor/service/eng_service.h"
#include "vemor/utils/numa.h"
#include "vemor/utils/thread_caches.h"
#include "vemor/widget/call_bracket.h"
#include "vemor/widget/widget.h"

namespace {

void PrintLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

[[noreturn]] void usage() {
  std::printf("TODO:加载器参数说明\n");
  std::fflush(stdout);
  std::exit(0);
}

// Runs `fn` when the scope ends, on every way out.
template <typename F>
struct AtExit {
  F fn;
  ~AtExit() { fn(); }
};
template <typename F>
AtExit(F) -> AtExit<F>;

// The deadlock detector behind the plug-in call brackets.
class DetectorBracket final : public vemor::widget::CallBracketHook {
 public:
  // No id while the catcher is off: nothing would record it, and making one costs a clock read
  // under the library's lock on every plug-in call.
  std::string GenerateUuid() override {
    return vemor::catching::On() ? vemor::catching::GenerateUuid() : std::string();
  }
  void CallCgo(const std::string& id, vemor::widget::CallType kind) override {
    vemor::catching::CallCgo(
        id, kind == vemor::widget::Begin ? vemor::catching::kBegin : vemor::catching::kEnd);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Thrift's process-wide output is set here once, before anything that uses Thrift is loaded
  // or started: its lines pass a repeat limit into the program's logger, and the libraries of
  // the process (librulk among them) leave the setting alone.
  korrin::flume::RouteThriftOutput();
  vemor::utils::BoundThreadCaches();
  auto& cl = brask::server::CommandLine();
  bool* ver = cl.Bool("v", false, "vemor version info");
  std::string* plugin = cl.String("plugin", "c", "plugin mode, c/go is supported");
  brask::server::ParseCommandLine(argc, argv);

  vemor::env::ProcessEnv pe = vemor::env::ReadProcessEnv();
  vemor::catching::ReloadIdentity();  // the EVENT_ identity of the dumps and notifications
  vemor::catching::SetHostSource([] { return vemor::conf::Get().CatchSvcIP; });
  // Process-wide: the deadlock detector watches the whole process until its end.
  static DetectorBracket bracket;
  vemor::widget::SetCallBracketHook(&bracket);
  if (argc <= 1) usage();
  if (*ver) {
    PrintLine(vemor::service::kVersion);
    return 0;
  }
  if (base::Status st = vemor::utils::NumaBind(pe.numa); !st.ok()) {
    PrintLine(st.text());
    return 1;
  }

  auto eng = std::make_unique<vemor::service::EngService>();
  vemor::widget::ActionOptions ao;
  ao.async_mode = [] { return vemor::conf::Get().WrapperAsync; };
  ao.on_start_failed = [] { vemor::catching::StartFailedOccur(); };  // catcher on or off
  std::unique_ptr<vemor::widget::WidgetInner> widget = vemor::widget::NewWidget(*plugin, ao);
  eng->SetPluginAsyncPath(widget->HasAsyncPath());
  if (base::Status st = widget->Open(); !st.ok()) {
    PrintLine(st.text());
    return 1;
  }
  AtExit close_plugin{[&] { widget->Close(); }};
  if (base::Status st = eng->Init(pe.usr_version); !st.ok()) {
    PrintLine(st.text());
    return 1;
  }
  AtExit fini_service{[&] { eng->Fini(); }};
  if (base::Status st = widget->Register(*eng); !st.ok()) {
    PrintLine(st.text());
    return 1;
  }
  const base::Status run = eng->Run();
  if (!run.ok()) PrintLine(run.text());
  if (eng->engine_abandoned()) {
    // A call is still inside the engine: its code stays mapped, and nothing it may return into
    // is torn down. The process ends here, without closing the plug-in or running destructors.
    std::fflush(nullptr);
    std::_Exit(run.ok() ? 0 : 1);
  }
  return run.ok() ? 0 : 1;
}
