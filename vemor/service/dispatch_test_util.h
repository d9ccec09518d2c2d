#pragma once
// An engine service in the test's own process, over a real engine library: the framework's
// toolbox from a written configuration (capacity management on, every outside component off),
// the engine's actions registered as the program does, and aiService::Init. Requests go straight
// to aiService::Call. For the dispatcher's tests and its fuzz target.
//
// One per process: the program settings and the instance pool are process-wide. Not thread-safe
// itself; Call may run on many threads at once, as in the service.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "brask/server/records.h"
#include "brask/server/toolbox.h"
#include "vemor/conf/conf.h"
#include "vemor/instance/act.h"
#include "vemor/service/ai_service.h"
#include "vemor/widget/widget.h"
#include "test/support/temp_dir.h"

namespace vemor::service::testing {

class Dispatcher : public instance::ActionRegistry {
 public:
  Dispatcher() = default;
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;
  ~Dispatcher() override {
    if (started_) (void)svc_.Finit();
    widget_.Close();
  }

  // lib: the engine library's path; max: sessions at once; ttl_ms: the session time-out (also
  // the longest wait of a request); extra: more configuration lines (sections after the
  // built-in ones; a section named again is an error of the file).
  base::Status Start(const std::string& lib, int max = 2, const std::string& log_level = "info",
                     int ttl_ms = 2000, const std::string& extra = "") {
    tmp_ = std::make_unique<test::TempDir>("vemor_dispatch");
    if (tmp_->path().empty()) return base::Status("no scratch directory");
    dir_ = tmp_->path();
    const std::string cfg = dir_ + "/vemor.toml";
    std::ofstream(cfg) << "[log]\nlevel = \"" << log_level << "\"\nfile = \"" << dir_
                       << "/vemor.log\"\nasync = 0\n"
                       << "[svc]\nhost = \"127.0.0.1\"\nport = 0\n"
                       << "[fc]\nable = 1\nrouter = \"sessionManager\"\nmax = " << max
                       << "\nttl = " << ttl_ms << "\n"
                       << "[trace]\nable = 0\n[mulvo]\nable = 0\n"
                       << "[vemor]\ncatchOn = false\nwrapperTrace = false\n"
                       << "[auth]\nsprellCtrl = false\nmeterCtrl = false\n"
                       << "[resource]\nable = false\n"
                       << extra;
    brask::server::BootConfig bc;
    bc.CfgMode = 0;
    bc.CfgData.CfgName = cfg;
    bc.CfgData.Service = "svc";
    bc.CfgData.Project = "p";
    bc.CfgData.Group = "g";
    bc.CfgData.CompanionUrl = "http://127.0.0.1:1";
    brask::server::ToolBoxOptions to;
    to.settle_wait = std::chrono::milliseconds(0);
    if (base::Status st = box_.Init(bc, to); !st.ok()) return st;
    if (base::Status st = widget_.OpenPath(lib); !st.ok()) return st;
    if (base::Status st = widget_.Register(*this); !st.ok()) return st;
    svc_.SetCallbacks(init_, fini_, user_);
    base::Status st = svc_.Init(box_);
    started_ = st.ok();
    return st;
  }

  const std::string& dir() const { return dir_; }  // the scratch folder, after Start

  base::Status Register(int event, instance::AnyAction action) override {
    if (auto* a = std::get_if<instance::ActionInit>(&action)) {
      init_ = std::move(*a);
    } else if (auto* f = std::get_if<instance::ActionFini>(&action)) {
      fini_ = std::move(*f);
    } else {
      user_[event] = std::get<instance::ActionUser>(std::move(action));
    }
    return base::Status();
  }

  brask::utils::Res Call(brask::utils::Req& req) { return *svc_.Call(req, nullptr); }
  aiService& svc() { return svc_; }

  // The service's log so far.
  std::string LogText() const {
    std::ifstream f(dir_ + "/vemor.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  std::unique_ptr<test::TempDir> tmp_;  // removed after the service's end
  std::string dir_;
  widget::WidgetC widget_{widget::ActionOptions{[] { return conf::Get().WrapperAsync; }, nullptr}};
  brask::server::ToolBox box_;
  aiService svc_;
  instance::ActionInit init_;
  instance::ActionFini fini_;
  std::map<int, instance::ActionUser> user_;
  bool started_ = false;
};

// A "call" request: operation, session handle, parameters and the engine message as the data of
// its first item (none when bytes is empty and no_data is set).
inline brask::utils::Req Request(const std::string& op, const std::string& handle,
                                 const std::map<std::string, std::string>& params,
                                 const std::string& bytes, bool no_data = false) {
  brask::utils::Req r = brask::server::NewReq();
  r.SetOp(op);
  r.SetHandle(handle);
  for (const auto& [k, v] : params) r.SetParam(k, v);
  if (!no_data) r.Append(bytes);
  return r;
}

}  // namespace vemor::service::testing
